/*
 * Carries out a client's COM port option commands on the serial port and builds the replies and
 * notifications. ApplyComCommand takes the commands: DTR and RTS changes may be held in com.batch,
 * and what is held goes to the port before any other command runs, which keeps the order the
 * client asked for. Format replies come from com.format, refreshed from the port, so the client
 * learns what the line has. Modem notifications share com.lastModem as the baseline for their
 * change bits. Port errors go back to the caller, but kUnsupported from modem lines or break is
 * answered from the session's state.
 */
#include "linecontrol.h"

#include <string>
#include <thread>

#include "logger.h"

const char kComSignature[] = "serialgate";

namespace {

// Indexed by the enum's value, so the names must stay in the order of Parity; ParityCode relies on
// that order too when it adds the value to kParityNone.
const char* ParityName(Parity p) {
  static const char* const kNames[] = {"none", "odd", "even", "mark", "space"};
  return kNames[static_cast<int>(p)];
}
unsigned char ParityCode(Parity p) {
  return static_cast<unsigned char>(comport::kParityNone + static_cast<int>(p));
}

const char* StopName(StopBits s) {
  static const char* const kNames[] = {"1", "2", "1.5"};
  return kNames[static_cast<int>(s)];
}
unsigned char StopCode(StopBits s) {
  static const unsigned char kCodes[] = {comport::kStopOne, comport::kStopTwo,
                                         comport::kStopOneAndHalf};
  return kCodes[static_cast<int>(s)];
}

const char* FlowName(FlowControl f) {
  static const char* const kNames[] = {"none", "XON/XOFF", "RTS/CTS"};
  return kNames[static_cast<int>(f)];
}
// Outbound (SET-CONTROL 1-3) and inbound (14-16) codes: this line has one
// flow control setting for both directions.
unsigned char FlowCode(FlowControl f) {
  return static_cast<unsigned char>(comport::kFlowNone + static_cast<int>(f));
}
// The same setting counted from the inbound base: RTS/CTS, value 2, is 16 here and 3 from
// FlowCode.
unsigned char InFlowCode(FlowControl f) {
  return static_cast<unsigned char>(comport::kInFlowNone + static_cast<int>(f));
}

const char* OnOff(bool on) { return on ? "on" : "off"; }

// One line per change the client asked for: what the line took and, when
// that is not what was asked, what was.
void LogChange(const char* what, const std::string& took, const std::string& asked) {
  if (took == asked) {
    Logf("Line %s %s", what, took.c_str());
  } else {
    Logf("Line %s %s, asked for %s", what, took.c_str(), asked.c_str());
  }
}

// The format with one field changed; com.format is what the line has after.
Err ChangeFormat(ComSession& com, SerialPort& port, const LineFormat& want) {
  LineFormat now;
  // com.format is replaced only on success, so after an error the session still holds the last
  // format the port reported.
  if (Err err = port.SetFormat(want, &now)) return err;
  com.format = now;
  return Err{};
}

Err ReadFormat(ComSession& com, SerialPort& port) {
  LineFormat now;
  if (Err err = port.GetFormat(&now)) return err;
  com.format = now;
  return Err{};
}

// A device that takes no DTR or RTS change (a pseudo-terminal, a driver
// without the request) has no modem lines to answer from: the client is
// answered with what it asked, as this session holds it, so a client that
// checks the answer (pyserial does) works with virtual devices too.
void NoModemLines(ComSession& com) {
  // Nothing here clears the flag again: the log line appears once, and OutputState stops asking
  // the port.
  if (com.noModemLines) return;
  com.noModemLines = true;
  LogText("Line device has no modem lines: DTR and RTS are answered as asked");
}

// An output line's state: read back where the device has modem lines, else
// the state this session holds for it.
Err OutputState(ComSession& com, SerialPort& port, ModemLine line, bool held, bool* on) {
  unsigned lines = 0;
  Err err;
  if (!com.noModemLines) err = port.GetModemLines(&lines);
  if (com.noModemLines || err.Is(ErrKind::kUnsupported)) {
    *on = held;
    return Err{};
  }
  if (err) return err;
  *on = (lines & line) != 0;
  return Err{};
}

// The outcome of setting output lines: the session's own state takes what
// was asked where the device took it or has no lines to take it.
Err TookOutputs(ComSession& com, Err err, unsigned which, unsigned on) {
  if (err.Is(ErrKind::kUnsupported)) {
    NoModemLines(com);
  } else if (err) {
    return err;
  }
  // Only lines named in which change: which with both bits and on with RTS alone makes com.dtr
  // false and com.rts true, while a line left out of which keeps its state.
  if ((which & kLineDtr) != 0) com.dtr = (on & kLineDtr) != 0;
  if ((which & kLineRts) != 0) com.rts = (on & kLineRts) != 0;
  return Err{};
}

// SET-CONTROL for DTR (7-9) or RTS (10-12): query, on, off.
Err ControlOutput(ComSession& com, SerialPort& port, ModemLine line, unsigned offset,
                  std::string* out) {
  // A reference and not a copy: TookOutputs below may change com.dtr or com.rts, and OutputState
  // must be given the value as it is after that.
  const bool& held = line == kLineDtr ? com.dtr : com.rts;
  const unsigned char query = line == kLineDtr ? comport::kDtrQuery : comport::kRtsQuery;
  // The offset from the query code is 0 for a query, 1 for on and 2 for off, so 9 (DTR off)
  // arrives as 2. The reply is built the same way: RTS found on is 10 + 1 = 11.
  if (offset != 0) {
    const bool want = offset == 1;
    if (Err err = TookOutputs(com, port.SetModemLine(line, want), line,
                              want ? static_cast<unsigned>(line) : 0u))
      return err;
  }
  bool on = false;
  if (Err err = OutputState(com, port, line, held, &on)) return err;
  if (offset != 0) LogChange(line == kLineDtr ? "DTR" : "RTS", OnOff(on), OnOff(offset == 1));
  AppendComReply(comport::kSetControl, static_cast<unsigned>(query + (on ? 1 : 2)), out);
  return Err{};
}

// Works in two steps: first the change or a fresh read of the format, then the choice of an answer
// from what the session now holds. DTR and RTS leave early, as ControlOutput does both steps for
// them.
Err SetControl(ComSession& com, SerialPort& port, unsigned v, std::string* out) {
  using namespace comport;
  if (v >= kDtrQuery && v <= kDtrOff) return ControlOutput(com, port, kLineDtr, v - kDtrQuery, out);
  if (v >= kRtsQuery && v <= kRtsOff) return ControlOutput(com, port, kLineRts, v - kRtsQuery, out);
  if (v == kBreakOn || v == kBreakOff) {
    const bool want = v == kBreakOn;
    Err err = port.SetBreak(want);
    // On a device without break the state stays as it was, so a request for on is logged as "off,
    // asked for on" and answered with kBreakOff.
    if (!err) com.breakOn = want;
    if (err && !err.Is(ErrKind::kUnsupported)) return err;
    LogChange("break", OnOff(com.breakOn), OnOff(want));
  }
  if (v >= kFlowNone && v <= kFlowHardware) {
    LineFormat want = com.format;
    want.flow = static_cast<FlowControl>(v - kFlowNone);
    if (Err err = ChangeFormat(com, port, want)) return err;
    LogChange("flow control", FlowName(com.format.flow), FlowName(want.flow));
  } else if (v == kFlowQuery || v == kInFlowQuery || (v >= kInFlowNone && v <= kFlowDsr)) {
    // Read only: a request for an inbound mode, or for DCD or DSR flow control, leaves the line
    // alone and is answered with the setting in force.
    if (Err err = ReadFormat(com, port)) return err;
  }
  // The order of the tests matters. kFlowDcd (17 in RFC 2217) lies between kInFlowQuery (13) and
  // kInFlowDtr (18), so the outbound test has to catch it before the inbound range does.
  unsigned char answer;
  if (v == kBreakQuery || v == kBreakOn || v == kBreakOff) {
    answer = com.breakOn ? kBreakOn : kBreakOff;
  } else if (v <= kFlowHardware || v == kFlowDcd || v == kFlowDsr) {
    answer = FlowCode(com.format.flow);
  } else if (v >= kInFlowQuery && v <= kInFlowDtr) {
    // Inbound flow control is the line's one setting too: asking for
    // another is answered with it.
    answer = InFlowCode(com.format.flow);
  } else {
    return Err{};  // a value the option does not define: nothing to answer
  }
  AppendComReply(kSetControl, answer, out);
  return Err{};
}

}  // namespace

unsigned char LineStateBits(unsigned events) {
  unsigned char bits = 0;
  if ((events & kEventOverrun) != 0) bits |= comport::kLineOverrun;
  if ((events & kEventParity) != 0) bits |= comport::kLineParityError;
  if ((events & kEventFraming) != 0) bits |= comport::kLineFramingError;
  if ((events & kEventBreak) != 0) bits |= comport::kLineBreak;
  return bits;
}

// Each line maps to its own bit independently, so AppendModemChange can also pass the lines that
// differ and get back the bits that changed.
unsigned char ModemStateBits(unsigned lines) {
  unsigned char state = 0;
  if ((lines & kLineCts) != 0) state |= comport::kModemCts;
  if ((lines & kLineDsr) != 0) state |= comport::kModemDsr;
  if ((lines & kLineRi) != 0) state |= comport::kModemRi;
  if ((lines & kLineCd) != 0) state |= comport::kModemCd;
  return state;
}

// Returns the levels with the change bits since the last call, and makes these levels the next
// baseline, so a change bit is given out once. With CTS up before and CTS and CD up now, the
// result holds both levels and kModemCdChanged; a second call with the same lines gives the levels
// alone. The lock keeps the comparison and the store together, so two threads cannot both report
// one change.
unsigned char ModemNotification(ComSession& com, unsigned lines) {
  const unsigned state = ModemStateBits(lines);
  std::lock_guard<std::mutex> lock(com.modemMutex);
  const unsigned changed = state ^ com.lastModem;
  unsigned deltas = 0;
  if ((changed & comport::kModemCts) != 0) deltas |= comport::kModemCtsChanged;
  if ((changed & comport::kModemDsr) != 0) deltas |= comport::kModemDsrChanged;
  // RI reports its trailing edge only: the ring has ended.
  if ((changed & comport::kModemRi) != 0 && (state & comport::kModemRi) == 0)
    deltas |= comport::kModemRiTrailingEdge;
  if ((changed & comport::kModemCd) != 0) deltas |= comport::kModemCdChanged;
  com.lastModem = state;
  return static_cast<unsigned char>(state | deltas);
}

void AppendModemChange(ComSession& com, unsigned before, unsigned lines, std::string* out) {
  if (((before ^ lines) & kModemInputs) == 0) return;
  // Called before the agreement and the mask are looked at, so the baseline moves on even when
  // nothing is sent.
  const unsigned value = ModemNotification(com, lines);
  // Levels that differ are joined with the change bits in the low four, because a mask may select
  // either. RI going up sets no change bit, yet it is still sent to a client whose mask has the RI
  // level.
  const unsigned changed = ModemStateBits(before ^ lines) | (value & 0x0Fu);
  const unsigned mask = com.modemMask.load();
  if (com.agreed.load() && (changed & mask) != 0)
    AppendComReply(comport::kNotifyModemState, value & mask, out);
}

void AppendLineEvents(const ComSession& com, unsigned events, std::string* out) {
  const unsigned bits = LineStateBits(events) & com.lineMask.load();
  if (com.agreed.load() && bits != 0) AppendComReply(comport::kNotifyLineState, bits, out);
}

Err AnnounceModemState(ComSession& com, SerialPort& port, std::string* out) {
  if (com.modemAnnounced || !com.options.ComPortAgreed()) return Err{};
  unsigned lines = 0;
  Err err = port.GetModemLines(&lines);
  if (err && !err.Is(ErrKind::kUnsupported)) return err;
  // Set only once the port has answered, so a read that fails leaves the announcement to a later
  // call. A device without modem lines is announced with all of them down.
  com.modemAnnounced = true;
  const unsigned value = ModemNotification(com, err ? 0 : lines);
  AppendComReply(comport::kNotifyModemState, value & com.modemMask.load(), out);
  return Err{};
}

size_t NextClientEvent(ComSession& com, const char* in, size_t n, TelnetEvent* ev) {
  // The decoder's count of other commands is compared around one step, which shows whether this
  // step met one. The hint is logged once a session, and not for a client whose negotiation has
  // been heard.
  const size_t before = com.decoder.OtherCommands();
  const size_t used = com.decoder.Next(in, n, ev);
  if (!com.strayCommandsLogged && !com.options.Heard() && com.decoder.OtherCommands() != before) {
    com.strayCommandsLogged = true;
    LogText(
        "Line telnet command from a client that never negotiated: a raw client must double "
        "0xFF (telnet's IAC) or use a port without -rfc2217");
  }
  return used;
}

Err ApplyOutputs(ComSession& com, SerialPort& port, unsigned which, unsigned on) {
  // An empty set is a normal argument: the batch may have nothing to apply, and then the port is
  // not touched.
  which &= kLineDtr | kLineRts;
  if (which == 0) return Err{};
  // Both lines go to the port in one call, so a held DTR and RTS change is not split in two.
  if (Err err = TookOutputs(com, port.SetModemLines(which, on), which, on)) return err;
  for (auto line : {kLineDtr, kLineRts}) {
    if ((which & line) != 0)
      Logf("Line %s %s", line == kLineDtr ? "DTR" : "RTS", OnOff((on & line) != 0));
  }
  return Err{};
}

Err ReleaseHeldOutputs(ComSession& com, SerialPort& port) {
  const OutputChange held = com.batch.Release();
  return ApplyOutputs(com, port, held.which, held.on);
}

std::chrono::steady_clock::time_point HeldOutputsDue(const ComSession& com) {
  return com.batch.Due();
}

// Nothing here runs a timer: the caller has to come back with the time once HeldOutputsDue is
// reached, or the held change waits for the next command that releases it.
Err ExpireHeldOutputs(ComSession& com, SerialPort& port,
                      std::chrono::steady_clock::time_point now) {
  const OutputChange due = com.batch.Expire(now);
  return ApplyOutputs(com, port, due.which, due.on);
}

// Blocks the calling thread for length while the break is on. Held DTR and RTS changes go out
// first, to keep their place before it.
Err SendTelnetBreak(ComSession& com, SerialPort& port, std::chrono::milliseconds length) {
  if (Err err = ReleaseHeldOutputs(com, port)) return err;
  // A break the client switched on itself lasts until the client ends it; going on would switch it
  // off after length.
  if (com.breakOn) return Err{};
  // Takes SetControl's replies and is thrown away, since the client sent a telnet break and no
  // SET-CONTROL to be answered.
  std::string unasked;
  if (Err err = SetControl(com, port, comport::kBreakOn, &unasked)) return err;
  // A device without break has logged so, and has nothing to end.
  if (!com.breakOn) return Err{};
  std::this_thread::sleep_for(length);
  return SetControl(com, port, comport::kBreakOff, &unasked);
}

Err ApplyComCommand(ComSession& com, SerialPort& port, const ComCommand& cmd, std::string* out,
                    std::chrono::steady_clock::time_point now) {
  using namespace comport;
  const uint32_t v = cmd.value;
  const bool output =
      cmd.code == kSetControl && (v == kDtrOn || v == kDtrOff || v == kRtsOn || v == kRtsOff);
  if (output && com.batch.Batching()) {
    const ModemLine line = v == kDtrOn || v == kDtrOff ? kLineDtr : kLineRts;
    const bool on = v == kDtrOn || v == kRtsOn;
    const OutputChange apply = com.batch.Change(line, on, now);
    // What Change hands back is due now and may be nothing. The reply below repeats the value
    // asked without reading the line, which may not have changed yet.
    if (Err err = ApplyOutputs(com, port, apply.which, apply.on)) return err;
    AppendComReply(kSetControl, v, out);
    return Err{};
  }
  if (Err err = ReleaseHeldOutputs(com, port)) return err;
  switch (cmd.code) {
    case kSignature:
      // A client's own signature needs no answer; an empty one asks for ours.
      if (cmd.textLen == 0) AppendComText(kSignature, kComSignature, out);
      return Err{};
    case kSetBaudRate: {
      LineFormat want = com.format;
      want.baud = v;
      // Query and change share one reply, the baud rate in com.format: if 250000 is asked for and
      // the port settles on 230400, the client is told 230400.
      if (Err err = v == kQuery ? ReadFormat(com, port) : ChangeFormat(com, port, want)) return err;
      if (v != kQuery) LogChange("baud", std::to_string(com.format.baud), std::to_string(v));
      AppendComReply(kSetBaudRate, com.format.baud, out);
      return Err{};
    }
    case kSetDataSize: {
      LineFormat want = com.format;
      want.dataBits = static_cast<int>(v);
      if (Err err = v == kQuery ? ReadFormat(com, port) : ChangeFormat(com, port, want)) return err;
      if (v != kQuery)
        LogChange("data size", std::to_string(com.format.dataBits), std::to_string(v));
      AppendComReply(kSetDataSize, static_cast<uint32_t>(com.format.dataBits), out);
      return Err{};
    }
    case kSetParity: {
      // A value outside the range is treated as a query, so the client gets the parity in force.
      // Inside it the offset is the enum's value: kParityNone + 2 is even.
      const bool known = v >= kParityNone && v <= kParitySpace;
      LineFormat want = com.format;
      if (known) want.parity = static_cast<Parity>(v - kParityNone);
      if (Err err = known ? ChangeFormat(com, port, want) : ReadFormat(com, port)) return err;
      if (known) LogChange("parity", ParityName(com.format.parity), ParityName(want.parity));
      AppendComReply(kSetParity, ParityCode(com.format.parity), out);
      return Err{};
    }
    case kSetStopSize: {
      const bool known = v >= kStopOne && v <= kStopOneAndHalf;
      LineFormat want = com.format;
      if (known)
        want.stopBits = v == kStopOne   ? StopBits::kOne
                        : v == kStopTwo ? StopBits::kTwo
                                        : StopBits::kOneAndHalf;
      if (Err err = known ? ChangeFormat(com, port, want) : ReadFormat(com, port)) return err;
      if (known) LogChange("stop size", StopName(com.format.stopBits), StopName(want.stopBits));
      AppendComReply(kSetStopSize, StopCode(com.format.stopBits), out);
      return Err{};
    }
    case kSetControl:
      return SetControl(com, port, v, out);
    case kNotifyLineState: {
      // A request for the state now, whatever the mask.
      unsigned events = 0;
      if (Err err = port.TakeLineEvents(&events)) return err;
      AppendComReply(kNotifyLineState, LineStateBits(events), out);
      return Err{};
    }
    case kNotifyModemState: {
      unsigned lines = 0;
      Err err = port.GetModemLines(&lines);
      if (err && !err.Is(ErrKind::kUnsupported)) return err;
      // This moves the baseline in com.lastModem as well, so a change bit told here is not
      // repeated by the next notification.
      AppendComReply(kNotifyModemState, ModemNotification(com, err ? 0 : lines), out);
      return Err{};
    }
    case kFlowControlSuspend:
    case kFlowControlResume:
      // Only the flag is set here; the code that sends the device's bytes to the client has to
      // heed it. Neither command gets a reply.
      com.suspended.store(cmd.code == kFlowControlSuspend);
      Logf("Line output to client %s", cmd.code == kFlowControlSuspend ? "suspended" : "resumed");
      return Err{};
    case kSetLineStateMask:
      com.lineMask.store(v);
      AppendComReply(kSetLineStateMask, v, out);
      return Err{};
    case kSetModemStateMask:
      com.modemMask.store(v);
      AppendComReply(kSetModemStateMask, v, out);
      return Err{};
    case kPurgeData: {
      if (v < kPurgeReceive || v > kPurgeBoth) return Err{};
      // Each flag is ruled out only by the other side's code, so kPurgeBoth sets both. Values
      // outside the range have already left without a reply, which also keeps the index into kWhat
      // within its three names.
      const bool input = v != kPurgeTransmit, output = v != kPurgeReceive;
      if (Err err = port.Purge(input, output)) return err;
      static const char* const kWhat[] = {"receive", "transmit", "both"};
      Logf("Line purge %s", kWhat[v - kPurgeReceive]);
      AppendComReply(kPurgeData, v, out);
      return Err{};
    }
    default:
      return Err{};
  }
}
