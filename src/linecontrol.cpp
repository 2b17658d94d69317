#include "linecontrol.h"

#include <string>

#include "logger.h"

const char kComSignature[] = "serialgate";

namespace {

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

// An output line's state: read back where the device has modem lines, else
// the state this session holds for it.
Err OutputState(SerialPort& port, ModemLine line, bool held, bool* on) {
  unsigned lines = 0;
  Err err = port.GetModemLines(&lines);
  if (err.Is(ErrKind::kUnsupported)) {
    *on = held;
    return Err{};
  }
  if (err) return err;
  *on = (lines & line) != 0;
  return Err{};
}

// SET-CONTROL for DTR (7-9) or RTS (10-12): query, on, off.
Err ControlOutput(ComSession& com, SerialPort& port, ModemLine line, unsigned offset,
                  std::string* out) {
  bool& held = line == kLineDtr ? com.dtr : com.rts;
  const unsigned char query = line == kLineDtr ? comport::kDtrQuery : comport::kRtsQuery;
  if (offset != 0) {
    const bool want = offset == 1;
    Err err = port.SetModemLine(line, want);
    if (!err) held = want;
    if (err && !err.Is(ErrKind::kUnsupported)) return err;
  }
  bool on = false;
  if (Err err = OutputState(port, line, held, &on)) return err;
  if (offset != 0) LogChange(line == kLineDtr ? "DTR" : "RTS", OnOff(on), OnOff(offset == 1));
  AppendComReply(comport::kSetControl, static_cast<unsigned>(query + (on ? 1 : 2)), out);
  return Err{};
}

Err SetControl(ComSession& com, SerialPort& port, unsigned v, std::string* out) {
  using namespace comport;
  if (v >= kDtrQuery && v <= kDtrOff) return ControlOutput(com, port, kLineDtr, v - kDtrQuery, out);
  if (v >= kRtsQuery && v <= kRtsOff) return ControlOutput(com, port, kLineRts, v - kRtsQuery, out);
  if (v == kBreakOn || v == kBreakOff) {
    const bool want = v == kBreakOn;
    Err err = port.SetBreak(want);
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
    if (Err err = ReadFormat(com, port)) return err;
  }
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

unsigned char ModemStateBits(unsigned lines) {
  unsigned char state = 0;
  if ((lines & kLineCts) != 0) state |= comport::kModemCts;
  if ((lines & kLineDsr) != 0) state |= comport::kModemDsr;
  if ((lines & kLineRi) != 0) state |= comport::kModemRi;
  if ((lines & kLineCd) != 0) state |= comport::kModemCd;
  return state;
}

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
  const unsigned value = ModemNotification(com, lines);
  const unsigned changed = ModemStateBits(before ^ lines) | (value & 0x0Fu);
  const unsigned mask = com.modemMask.load();
  if (com.agreed.load() && (changed & mask) != 0)
    AppendComReply(comport::kNotifyModemState, value & mask, out);
}

void AppendLineEvents(const ComSession& com, unsigned events, std::string* out) {
  const unsigned bits = LineStateBits(events) & com.lineMask.load();
  if (com.agreed.load() && bits != 0) AppendComReply(comport::kNotifyLineState, bits, out);
}

Err ApplyComCommand(ComSession& com, SerialPort& port, const ComCommand& cmd, std::string* out) {
  using namespace comport;
  const uint32_t v = cmd.value;
  switch (cmd.code) {
    case kSignature:
      // A client's own signature needs no answer; an empty one asks for ours.
      if (cmd.textLen == 0) AppendComText(kSignature, kComSignature, out);
      return Err{};
    case kSetBaudRate: {
      LineFormat want = com.format;
      want.baud = v;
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
      AppendComReply(kNotifyModemState, ModemNotification(com, err ? 0 : lines), out);
      return Err{};
    }
    case kFlowControlSuspend:
    case kFlowControlResume:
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
