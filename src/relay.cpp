#include "relay.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "admit.h"
#include "comport.h"
#include "linecontrol.h"
#include "logger.h"
#include "runstate.h"
#include "telnet.h"
#include "workers.h"

const char kOpenFailureLine[] = "Open serial port failure\n";

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The live sessions. Never destroyed: a detached worker may let go of its
// session while the process exits.
std::mutex& registryMutex = *new std::mutex;
std::vector<std::shared_ptr<Session>>& registry = *new std::vector<std::shared_ptr<Session>>;

// Logs that a client's worker cannot start: the system has no thread, or
// no memory for one, to give.
void LogNoThread(const std::string& client, const char* worker, const Err& err) {
  LogText("Client " + client + " turned away: thread " + worker + " cannot start: " + err.text);
}

// The line for a client dropped because its answers and notifications
// passed their bound while it read none of them.
std::string UnreadAnswersLine(const std::string& client, size_t queued) {
  return "Client " + client + " dropped: it does not read its answers, " + std::to_string(queued) +
         " bytes queued";
}

}  // namespace

Session::Session(const RelaySettings& settings, std::shared_ptr<Conn> conn,
                 std::shared_ptr<SerialPort> port)
    : settings(settings),
      conn(std::move(conn)),
      port(std::move(port)),
      baud(LineBaud(settings.serial.baud)),
      com(settings.rfc2217 ? std::make_shared<ComSession>(settings.controlBatch) : nullptr) {}

void Session::Touch() { lastByteNs.store(NowNs()); }

void Session::Announce() {
  { std::lock_guard<std::mutex> lock(mutex_); }
  changed_.notify_all();
}

void Session::AddPump() {
  std::lock_guard<std::mutex> lock(mutex_);
  pumps_++;
}

void Session::EndPump() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pumps_--;
  }
  changed_.notify_all();
}

bool Session::EndOnPortError(const std::string& text) {
  if (portFailed_.exchange(true)) return false;
  LogText(text);
  conn->Close();
  Announce();
  return true;
}

void Session::QueueForClient(const std::string& bytes) {
  if (bytes.empty()) return;
  size_t overflow = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (outboxClosed_ || Ended()) return;
    if (outbox_.size() + bytes.size() > kOutboxLimit) {
      overflow = outbox_.size() + bytes.size();
      outboxClosed_ = true;
      outbox_.clear();
    } else {
      outbox_ += bytes;
    }
  }
  changed_.notify_all();
  // Waiting for room would stop the client's stream being read, its end
  // included, for as long as the client does not read: the port would be
  // held by a client that has gone.
  if (overflow > 0) {
    LogText(UnreadAnswersLine(conn->RemoteAddr(), overflow));
    Abort();
  }
}

std::string Session::TakeForClient(Clock::time_point until) {
  std::string out;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [&] { return !outbox_.empty() || Ended() || portReadDone.load(); };
    if (until == Clock::time_point::max()) {
      changed_.wait(lock, ready);
    } else {
      changed_.wait_until(lock, until, ready);
    }
    out.swap(outbox_);
  }
  changed_.notify_all();
  return out;
}

void Session::CloseOutbox() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outboxClosed_ = true;
    outbox_.clear();
  }
  changed_.notify_all();
}

bool Session::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pumps_ > 0;
}

void Session::Abort() {
  stop.store(true);
  conn->Close();
  Announce();
}

void Session::Supervise() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (pumps_ > 0) {
    if (sigReadConn.TryTake()) {
      lock.unlock();
      LogText("receive sigReadConn");
      stop.store(true);
      conn->Close();
      Announce();
      lock.lock();
      continue;
    }
    changed_.wait(lock);
  }
}

void RegisterSession(const std::shared_ptr<Session>& session) {
  std::lock_guard<std::mutex> lock(registryMutex);
  registry.push_back(session);
}

void UnregisterSession(const Session* session) {
  std::lock_guard<std::mutex> lock(registryMutex);
  registry.erase(
      std::remove_if(registry.begin(), registry.end(),
                     [&](const std::shared_ptr<Session>& s) { return s.get() == session; }),
      registry.end());
}

namespace {

// Adds a "format" line per chunk of what a write took, stamped when it was
// taken; whoever commits the batch does so before waiting on anything, so
// the log never falls behind what the other side has. When a write takes a
// whole read, as it usually does, the lines are the read's chunks.
void AddTaken(LogBatch& batch, const char* format, size_t taken) {
  for (size_t at = 0; at < taken; at += kChunk) {
    batch.Addf(format, static_cast<int>(std::min(kChunk, taken - at)));
  }
}

// The device-to-client chunk line, and the client-to-device one.
constexpr char kToClientLine[] = "Serail->TCP %d bytes";
constexpr char kToDeviceLine[] = "TCP->Serial %d bytes";

void CommitHeld(void* batch) { static_cast<LogBatch*>(batch)->Commit(); }

// Payload bytes whose escaped form lies wholly in escaped[0, k): each 0xFF
// went out as two.
size_t PayloadIn(const char* escaped, size_t k) {
  const auto iacs =
      static_cast<size_t>(std::count(escaped, escaped + k, static_cast<char>(telnet::kIac)));
  return k - iacs + iacs / 2;
}

// One write for the whole read where the connection takes it. The chunk
// lines join those held in *held, which are written out before the
// connection is waited for. A client that reads slowly still takes bytes:
// each take counts as movement for the wind-down. In RFC 2217 mode
// (escaped non-null) the bytes go out with every 0xFF doubled, and the send
// path is held for the whole read, so no answer lands between the two
// halves of a doubled byte; the chunk lines count the device's bytes, not
// the doubling.
Err SendToClient(Session& session, const char* buf, size_t n, char* escaped, LogBatch* held) {
  Conn& conn = *session.conn;
  // Most reads have no 0xFF at all: they go out as they lie, uncopied.
  size_t len = n;
  if (escaped != nullptr && std::memchr(buf, telnet::kIac, n) != nullptr) {
    len = TelnetEscape(buf, n, escaped);
    buf = escaped;
  }
  // Raw mode's writes need no hold: nothing else writes the client.
  std::unique_lock<std::recursive_mutex> sending;
  if (escaped != nullptr) sending = conn.HoldSend();
  size_t taken = 0, logged = 0;
  Err err;
  while (taken < len && !err) {
    size_t k = 0;
    err = conn.WriteSome(buf + taken, len - taken, &k, BeforeWait{CommitHeld, held});
    taken += k;
    if (k > 0) session.Touch();
    const size_t payload = len == n ? taken : PayloadIn(buf, taken);
    AddTaken(*held, kToClientLine, payload - logged);
    logged = payload;
  }
  return err;
}

// Waits while the client has asked for the device's bytes to be held back,
// until it resumes (true) or the session ends (false). The port is not read
// meanwhile, so whether the device is still there is looked at once a check
// period: one that went away ends the session all the same.
bool AwaitResume(Session& session) {
  const auto step = session.settings.windDown.writeCheck;
  for (;;) {
    const bool resumed = session.WaitUntil(Clock::now() + step, [&] {
      return !session.com->suspended.load() || session.Ended() || session.portReadDone.load();
    });
    if (session.Ended()) return false;
    if (resumed) return true;
    unsigned lines = 0;
    Err err = session.port->GetModemLines(&lines);
    if (err && !err.Is(ErrKind::kUnsupported)) {
      if (!err.Is(ErrKind::kClosed)) session.EndOnPortError(err.text);
      return false;
    }
  }
}

// The time the line needs to send this many bytes at the session's baud
// rate (start, 8 data and stop bits a byte), plus a margin.
std::chrono::milliseconds LineTime(const Session& session, size_t bytes) {
  const uint64_t baud = session.baud.load();
  uint64_t ms = baud == 0 ? 0 : static_cast<uint64_t>(bytes) * 10 * 1000 / baud;
  return std::chrono::milliseconds(ms) + session.settings.windDown.drainMargin;
}

// Runs while a write to the device takes nothing (flow control holds the
// line); true when the rest of that write is to be dropped (purged).
using WhileHeld = std::function<bool()>;

// One write for the whole read where the device takes it. A device that
// takes nothing is waited for as long as the client stays, as a line
// without flow control cannot refuse bytes for good. *abandoned is set when
// the rest is given up, and the rest is counted as dropped: a stop request
// came, or the client has left and the device has stalled, or has had the
// time its line needs and the wind-down's limit both. A device slower than
// its line (a reader of a pseudo-terminal) gets the wind-down's time.
Err SendToDevice(Session& session, const char* buf, size_t n, bool* abandoned,
                 const WhileHeld* whileHeld = nullptr) {
  SerialPort& port = *session.port;
  Conn& conn = *session.conn;
  const WindDown& wind = session.settings.windDown;
  size_t taken = 0;
  Err err;
  Clock::time_point progress = Clock::now();
  Clock::time_point leftBy = Clock::time_point::max();
  Clock::time_point looked = progress;
  size_t queued = SIZE_MAX;
  while (taken < n) {
    size_t k = 0;
    err = port.WriteSome(buf + taken, n - taken, &k, wind.writeCheck);
    taken += k;
    // Written out at once: a write that did not take everything is
    // followed by a wait for room.
    LogBatch batch;
    AddTaken(batch, kToDeviceLine, k);
    batch.Commit();
    if (err || taken == n) break;
    if (session.stop.load()) {
      *abandoned = true;
      session.dropped += n - taken;
      break;
    }
    if (k == 0 && whileHeld != nullptr && (*whileHeld)()) break;
    // The device is slower than the client. While it takes bytes, what its
    // line holds and whether the client is still there are looked at only
    // once a check period: each look is a system call, and a fast device
    // takes a read in many small writes.
    Clock::time_point now = Clock::now();
    if (k > 0) {
      progress = now;
      if (now - looked < wind.writeCheck) continue;
    }
    looked = now;
    // A slow line takes nothing for a while yet empties its queue: that is
    // progress too.
    size_t nowQueued = port.OutputQueued();
    if (nowQueued < queued) progress = now;
    queued = nowQueued;
    if (leftBy == Clock::time_point::max() && conn.PeerLeft()) {
      leftBy =
          now + std::max(wind.replyLimit, LineTime(session, n - taken + conn.Unread() + nowQueued));
    }
    if (leftBy != Clock::time_point::max() && (now - progress >= wind.stall || now >= leftBy)) {
      *abandoned = true;
      session.dropped += n - taken;
      break;
    }
  }
  return err;
}

// Commands that change how the line sends bytes wait for the bytes before
// them; every other command (flow control, break, the modem lines, purge)
// is applied the moment it is read, as a local program could from another
// thread while its write is held.
bool WaitsForData(unsigned char code) {
  return code == comport::kSetBaudRate || code == comport::kSetDataSize ||
         code == comport::kSetParity || code == comport::kSetStopSize;
}

// RFC 2217 mode's SendToDevice: the client's bytes taken apart into payload
// for the device and telnet commands. Each com-port command is applied the
// moment it is parsed, after the payload before it has reached the device
// and before the payload after it; nothing of a command ever reaches the
// device. While a write is held by the line, what follows it (the rest of
// the read, then the client's stream, up to kHeldInputLimit bytes of
// payload) is taken apart into a queue, so that a command which releases
// the line is not stuck behind it; the queue is then taken in its order.
// Answers go to the connection's output path; none waits for the client to
// read.
class ClientDecoder {
 public:
  explicit ClientDecoder(Session& session)
      : session_(session), com_(*session.com), whileHeld_([this] { return ReadWhileHeld(); }) {
    payload_.reserve(kReadAhead);
  }

  // What the server opens the negotiation with, and the line as it is.
  Err Start() {
    com_.options.Start(&answers_);
    LineFormat now;
    if (Err err = session_.port->GetFormat(&now)) return err;
    com_.format = now;
    SendAnswers();
    return Err{};
  }

  Err Take(const char* buf, size_t n, bool* abandoned) {
    in_ = buf;
    inLen_ = n;
    inAt_ = 0;
    while (inAt_ < inLen_ && !*abandoned) {
      TelnetEvent ev;
      inAt_ += NextClientEvent(com_, in_ + inAt_, inLen_ - inAt_, &ev);
      if (ev.kind == TelnetEvent::Kind::kData && payload_.empty() && inAt_ == inLen_) {
        // Bulk data with no command in it goes to the device as it lies.
        if (Err err = Write(ev.data, ev.len, abandoned)) return err;
        break;
      }
      if (ev.kind == TelnetEvent::Kind::kData) {
        payload_.append(ev.data, ev.len);
        continue;
      }
      // A command waits in the queue for the payload before it.
      const bool command = Decode(ev);
      if (command && !payload_.empty()) {
        if (Err err = FlushPayload(abandoned)) return err;
      }
      if (Err err = Run(abandoned)) return err;
    }
    Err err = FlushPayload(abandoned);
    if (!err) err = Run(abandoned);
    // What was given up with the write under way: the rest of the read, and
    // the payload taken apart but not written.
    if (*abandoned) session_.dropped += (inLen_ - inAt_) + payload_.size() + queuedPayload_;
    SendAnswers();
    return err;
  }

  // A client read error met while a write was held: the session goes on to
  // end as it would had the pump read it itself.
  bool TakeClientErr(Err* err) {
    if (!clientErr_) return false;
    *err = clientErr_;
    return true;
  }

 private:
  struct Item {
    bool command = false;
    bool brk = false;   // the command is telnet's BRK, not cmd
    std::string bytes;  // payload, or SIGNATURE's text
    ComCommand cmd;
  };

  void SendAnswers() {
    session_.QueueForClient(answers_);
    answers_.clear();
  }

  // A DTR or RTS change held for its pair goes to the line before anything
  // that came after it.
  void ReleaseHeld() {
    if (!portErr_) portErr_ = ReleaseHeldOutputs(com_, *session_.port);
  }

  // Queues what the event calls for; true for a com-port command.
  bool Decode(const TelnetEvent& ev) {
    switch (ev.kind) {
      case TelnetEvent::Kind::kData:
        if (items_.empty() || items_.back().command) items_.emplace_back();
        items_.back().bytes.append(ev.data, ev.len);
        queuedPayload_ += ev.len;
        return false;
      case TelnetEvent::Kind::kOption:
        ReleaseHeld();
        com_.options.Receive(ev.verb, ev.option, &answers_);
        com_.agreed.store(com_.options.ComPortAgreed());
        // The modem state once, at agreement: a client reads the lines from
        // it without asking.
        if (!portErr_) portErr_ = AnnounceModemState(com_, *session_.port, &answers_);
        return false;
      case TelnetEvent::Kind::kSubneg: {
        ComCommand cmd;
        if (ev.option != telnet::kComPort || !ParseComCommand(ev.data, ev.len, &cmd)) return false;
        Item item;
        item.command = true;
        item.bytes.assign(cmd.text != nullptr ? cmd.text : "", cmd.textLen);
        item.cmd = cmd;
        item.cmd.text = nullptr;
        items_.push_back(std::move(item));
        return true;
      }
      case TelnetEvent::Kind::kBreak: {
        Item item;
        item.command = true;
        item.brk = true;
        items_.push_back(std::move(item));
        return true;
      }
      case TelnetEvent::Kind::kNone:
        break;
    }
    return false;
  }

  void DecodeAll(const char* buf, size_t n) {
    size_t at = 0;
    while (at < n) {
      TelnetEvent ev;
      at += NextClientEvent(com_, buf + at, n - at, &ev);
      Decode(ev);
    }
  }

  Err FlushPayload(bool* abandoned) {
    if (payload_.empty() || *abandoned) return Err{};
    Err err = Write(payload_.data(), payload_.size(), abandoned);
    payload_.clear();
    return err;
  }

  // Takes the queue in its order: payload to the device, commands to the
  // port.
  Err Run(bool* abandoned) {
    while (!items_.empty() && !*abandoned && !portErr_) {
      Item item = std::move(items_.front());
      items_.pop_front();
      if (item.command) {
        Apply(item);
        continue;
      }
      queuedPayload_ -= item.bytes.size();
      if (Err err = Write(item.bytes.data(), item.bytes.size(), abandoned)) return err;
    }
    return portErr_;
  }

  // Answers go out before anything is waited for: never behind bytes for a
  // slow device.
  Err Write(const char* data, size_t len, bool* abandoned) {
    SendAnswers();
    ReleaseHeld();
    if (portErr_) return portErr_;
    purged_ = false;
    Err err = SendToDevice(session_, data, len, abandoned, &whileHeld_);
    if (!err) err = portErr_;
    return err;
  }

  // A port error ends the session after the write under way; the answer is
  // then not sent. True when the command purged the output.
  bool Apply(const Item& item) {
    if (portErr_) return false;
    if (item.brk) {
      portErr_ = SendTelnetBreak(com_, *session_.port);
      return false;
    }
    ComCommand cmd = item.cmd;
    cmd.text = item.bytes.data();
    if (Err err = ApplyComCommand(com_, *session_.port, cmd, &answers_)) {
      portErr_ = err;
      return false;
    }
    session_.baud.store(com_.format.baud);
    if (cmd.code == comport::kFlowControlResume) session_.Announce();
    return cmd.code == comport::kPurgeData && cmd.value != comport::kPurgeReceive;
  }

  // While a write is held: every queued command that need not wait for the
  // payload before it is applied now, in its order. A purge of the output
  // drops what the client sent before it and the device has not taken yet:
  // the rest of the write under way, and the payload queued before it.
  void ApplyWhatNeedNotWait() {
    for (size_t i = 0; i < items_.size();) {
      if (!items_[i].command || WaitsForData(items_[i].cmd.code)) {
        i++;
        continue;
      }
      Item item = std::move(items_[i]);
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
      if (!Apply(item)) continue;
      purged_ = true;
      for (size_t j = 0; j < i;) {
        if (items_[j].command) {
          j++;
          continue;
        }
        queuedPayload_ -= items_[j].bytes.size();
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(j));
        i--;
      }
    }
    SendAnswers();
  }

  // What follows the held write: the rest of the read under way, then what
  // the client sent meanwhile, read without waiting; past kHeldInputLimit
  // bytes of payload the client waits.
  bool ReadWhileHeld() {
    DecodeAll(in_ + inAt_, inLen_ - inAt_);
    inAt_ = inLen_;
    Conn& conn = *session_.conn;
    while (!clientErr_ && queuedPayload_ < kHeldInputLimit) {
      conn.SetReadDeadline(Clock::now());
      size_t n = 0;
      Err err =
          conn.Read(heldBuf_.get(), std::min(kReadAhead, kHeldInputLimit - queuedPayload_), &n);
      if (err) {
        if (!err.Is(ErrKind::kTimeout)) clientErr_ = err;
        break;
      }
      session_.Touch();
      DecodeAll(heldBuf_.get(), n);
    }
    ApplyWhatNeedNotWait();
    return purged_ || portErr_;
  }

  Session& session_;
  ComSession& com_;
  const WhileHeld whileHeld_;
  // The read being taken apart, and how far.
  const char* in_ = nullptr;
  size_t inLen_ = 0, inAt_ = 0;
  // Payload of the read not yet written.
  std::string payload_;
  // What follows the payload under way, in its order.
  std::deque<Item> items_;
  size_t queuedPayload_ = 0;  // payload bytes in items_
  bool purged_ = false;
  Err portErr_;
  Err clientErr_;
  std::string answers_;
  const std::unique_ptr<char[]> heldBuf_{new char[kReadAhead]};
};

// The error a connection ends on, once whatever it still holds is thrown
// away and counted as dropped; bounded in time, as the peer may go on
// sending.
Err DiscardUntilEnd(Session& session) {
  Conn& conn = *session.conn;
  conn.SetReadDeadline(Clock::now() + session.settings.windDown.stall);
  char sink[kChunk * 16];
  for (;;) {
    size_t n = 0;
    Err err = conn.Read(sink, sizeof sink, &n);
    if (err) return err;
    session.dropped += n;
  }
}

// Bytes that never reach the device are said so, with their count, as the
// chunk lines have counted only what was written.
void LogDropped(size_t n) {
  if (n > 0)
    Logf("Dropped %d bytes meant for the device", static_cast<int>(std::min<size_t>(n, INT32_MAX)));
}

// How often a wait looks at a line that is still sending what it holds.
std::chrono::milliseconds LineLookStep(const Session& session) {
  return std::min(session.settings.windDown.writeCheck, std::chrono::milliseconds(50));
}

// The quiet that ends a wind-down while another client waits: a reply
// still on the line (about kHandOverQuietBytes byte times) keeps it, a
// client that only closed does not.
std::chrono::milliseconds HandOverQuiet(const Session& session) {
  const uint64_t baud = session.baud.load();
  const std::chrono::milliseconds quiet = session.settings.windDown.quiet;
  auto ms = std::chrono::milliseconds(
      baud == 0 ? quiet.count()
                : static_cast<int64_t>(uint64_t{kHandOverQuietBytes} * 10 * 1000 / baud));
  return std::min(quiet, std::max(kHandOverQuietMin, ms));
}

// After the client's end of stream: a client that sent a query and shut its
// sending side still wants the reply, however it comes: in parts, late, or
// as an echo of a large upload still on its way back. The session lives
// while bytes move either way (the line sending the client's last bytes
// included), until they have been quiet for windDown.quiet, and no longer
// than windDown.replyLimit after the end of stream. Once another client
// waits for the port, a much shorter quiet ends it (HandOverQuiet): a client
// that closed rather than half-closed cannot be told from one that waits for
// more, and must not keep the next one out. A client that never exchanged a
// byte has nothing to wait for.
void AwaitReplies(Session& session) {
  if (session.lastByteNs.load() == 0) return;
  SerialPort& port = *session.port;
  const WindDown& wind = session.settings.windDown;
  const Clock::time_point limit = Clock::now() + wind.replyLimit;
  size_t queued = port.OutputQueued();
  bool othersWait = false;
  for (;;) {
    if (session.stop.load() || session.portReadDone.load()) return;
    if (queued > 0) {
      size_t nowQueued = port.OutputQueued();
      if (nowQueued < queued) session.Touch();
      queued = nowQueued;
    }
    othersWait = othersWait || (session.clientWaiting && session.clientWaiting());
    const int64_t last = session.lastByteNs.load();
    Clock::time_point quietAt = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::nanoseconds(last))) +
                                (othersWait ? HandOverQuiet(session) : wind.quiet);
    Clock::time_point now = Clock::now();
    if (now >= quietAt || now >= limit) return;
    Clock::time_point until = std::min(quietAt, limit);
    if (queued > 0) until = std::min(until, now + LineLookStep(session));
    if (!othersWait && session.clientWaiting) until = std::min(until, now + kHandOverLook);
    session.WaitUntil(until, [&] { return session.stop.load() || session.portReadDone.load(); });
  }
}

// Lets the line send what the client's last bytes left queued, for as long
// as the device keeps taking them and no longer than the line needs. True
// when nothing is left queued, as far as the system tells.
bool DrainDevice(Session& session) {
  SerialPort& port = *session.port;
  size_t queued = port.OutputQueued();
  if (queued == 0) return true;
  const Clock::time_point limit = Clock::now() + LineTime(session, queued);
  Clock::time_point progress = Clock::now();
  while (queued > 0 && !session.stop.load()) {
    Clock::time_point now = Clock::now();
    if (now >= limit || now - progress >= session.settings.windDown.stall) return false;
    session.WaitUntil(now + LineLookStep(session), [&] { return session.stop.load(); });
    size_t nowQueued = port.OutputQueued();
    if (nowQueued < queued) progress = Clock::now();
    queued = nowQueued;
  }
  return queued == 0;
}

// A client that leaves the line in break would hold it there until the
// next opener: some drivers keep break across a close. A line in break
// cannot send what the session left queued either.
void ClearBreak(Session& session) {
  if (!session.com || !session.com->breakOn) return;
  if (Err err = session.port->SetBreak(false)) return;
  session.com->breakOn = false;
  LogText("Line break off");
}

// A queued client that reset has given up: whatever it left unread must not
// reach the device (a request it already counts as failed), which is not
// even opened for it, as that toggles DTR and resets many boards. One that
// closed with nothing to relay is dropped too; one that only ended its
// stream after sending is served, as it may be waiting for the reply.
bool DropIfGone(Conn& conn) {
  if (!conn.PeerLeft()) return false;
  Err err = conn.PeerReset();
  if (!err) {
    if (conn.Unread() != 0) return false;
    conn.SetReadDeadline(Clock::now());
    char sink[1];
    size_t n = 0;
    err = conn.Read(sink, sizeof sink, &n);
    if (!err || err.Is(ErrKind::kTimeout)) return false;
  }
  LogText(err.text);
  conn.Close();
  return true;
}

// Tells the client why it is turned away. Closing a socket that still holds
// unread input sends a reset, and a reset can make the client's system throw
// the line away: so end our side first and drain theirs for a moment. The
// bounds hold even while the client keeps sending.
void RejectClient(Conn& conn) {
  size_t n = 0;
  conn.Write(kOpenFailureLine, std::strlen(kOpenFailureLine), &n);
  conn.CloseWrite();
  const Clock::time_point end = Clock::now() + kRejectDrain;
  conn.SetReadDeadline(end);
  char sink[kChunk * 16];
  size_t drained = 0;
  while (drained < kRejectDrainBytes && Clock::now() < end) {
    if (conn.Read(sink, sizeof sink, &n)) break;
    drained += n;
  }
  conn.Close();
}

// The port opened for an accepted client; null when the client was dropped
// (DropIfGone) or turned away because the port cannot be opened.
std::shared_ptr<SerialPort> OpenForClient(Conn& conn, const RelaySettings& settings) {
  if (DropIfGone(conn)) return nullptr;
  std::shared_ptr<SerialPort> port = ConnectComm(settings.serial);
  if (!port) RejectClient(conn);
  return port;
}

// A shared port (-clients above 1): one device reader fans each read out to
// every client's bounded queue; each client has a writer that drains its
// queue and a reader whose chunks reach the device whole, under the
// device-write lock. The port opens with the first client and closes after
// the last has left. In RFC 2217 mode each client has a codec of its own
// (negotiation, masks, suspend), and the line's one state is changed by the
// client connected longest.
}  // namespace

namespace {

// How far a client of a shared port may fall behind the device, in bytes:
// what the line sends in kShareQueueSeconds, within kShareQueueMin and
// kShareQueueMax.
size_t ClientQueueLimit(uint64_t baud) {
  const uint64_t atLineRate = baud / 10 * kShareQueueSeconds;
  return static_cast<size_t>(
      std::min<uint64_t>(kShareQueueMax, std::max<uint64_t>(kShareQueueMin, atLineRate)));
}

// Queued for a client and not yet sent by its socket: past the limit, it
// has fallen behind.
bool FallsBehind(size_t queued, size_t unsent, size_t limit) { return queued + unsent > limit; }

}  // namespace

struct SharedMember {
  std::shared_ptr<Conn> conn;
  std::string name;
  // RFC 2217 mode: this client's codec (null in raw mode); its decoder and
  // options are its reader's alone.
  std::unique_ptr<ComSession> codec;
  // Device reads not yet written to the client, each shared by every client
  // it went to. This and what follows are guarded by Shared::mutex.
  std::deque<std::shared_ptr<const std::string>> queue;
  size_t queued = 0;  // bytes in queue
  // Answers and notifications, written before the next read.
  std::string answers;
  bool gone = false;
  // A newcomer took its place: what it sent and the device has not taken
  // never reaches the device.
  std::atomic<bool> replaced{false};
  // The client ended its stream and only waits for replies: it sends no
  // more commands, so it controls the line no longer.
  bool windingDown = false;
  // A line change it may not make was logged; its reader's alone.
  bool refusalLogged = false;
  // Its writer waits here, so that a read fanned out wakes each writer
  // once, not every thread of the session.
  std::condition_variable ready;

  bool Suspended() const { return codec && codec->suspended.load(); }
};

using MemberPtr = std::shared_ptr<SharedMember>;

struct Shared {
  Shared(const RelaySettings& s, std::shared_ptr<SerialPort> p)
      : settings(s),
        port(std::move(p)),
        limit(ClientQueueLimit(LineBaud(s.serial.baud))),
        line(s.rfc2217 ? std::make_unique<ComSession>(s.controlBatch) : nullptr) {}
  const RelaySettings settings;
  const std::shared_ptr<SerialPort> port;
  const size_t limit;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<MemberPtr> members;  // in the order they joined
  bool closing = false;            // the last client left
  bool readDone = false;           // the device reader has ended
  int workers = 0;
  bool readerWaits = false;  // FanOut waits for room
  std::mutex deviceWrite;
  std::atomic<bool> stop{false};
  // When the device's last read came (steady clock, ns).
  std::atomic<int64_t> lastReadNs{0};
  // RFC 2217 mode: the line's one state (format, output lines, break, the
  // control batch), changed by the controlling client's commands alone.
  std::mutex lineMutex;
  const std::unique_ptr<ComSession> line;

  // Wakes every writer and every other wait (a client left, a stop).
  void WakeAll() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& m : members) m->ready.notify_all();
    }
    changed.notify_all();
  }

  void EndWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      workers--;
    }
    changed.notify_all();
  }

  // The client whose commands change the line: the one connected longest
  // that still sends. Under mutex.
  const SharedMember* Controller() const {
    for (const MemberPtr& m : members)
      if (!m->gone && !m->windingDown) return m.get();
    return nullptr;
  }
};

namespace {

using SharedPtr = std::shared_ptr<Shared>;

// A client that fell behind gives up its place; under the lock. The log
// line, written once the lock is let go, is returned.
std::string Drop(SharedMember& m, std::string line) {
  m.gone = true;
  m.queue.clear();
  m.queued = 0;
  m.answers.clear();
  m.conn->Close();
  m.ready.notify_all();
  return line;
}

std::string DropBehind(SharedMember& m, size_t missed) {
  return Drop(m, "Client " + m.name + " dropped: it fell behind the device, " +
                     std::to_string(missed) + " bytes missed");
}

// Answers and notifications for one client, bounded as in a session of
// one client: a client that never reads cannot grow them for ever. The
// device's bytes have a bound of their own, as a lone client that falls
// behind is waited for, not dropped. Under the lock; the log line of a drop
// is returned, empty when there is none.
std::string QueueAnswers(SharedMember& m, const std::string& bytes) {
  if (m.gone || bytes.empty()) return {};
  const size_t total = m.answers.size() + bytes.size();
  if (total > kOutboxLimit) return Drop(m, UnreadAnswersLine(m.name, total));
  m.answers += bytes;
  m.ready.notify_one();
  return {};
}

// Gives every client the read. A client whose queue would overflow is
// dropped, but only while another keeps up: one whose queue has room and
// whose socket holds little unsent, as a link that stalled still takes
// bytes into its socket for a while and would otherwise look better than
// one that only fell behind for a moment. While no client keeps up, the
// device is read at the pace of the fastest, as with one client.
void FanOut(Shared& sh, const std::shared_ptr<const std::string>& read) {
  const size_t n = read->size();
  std::vector<std::string> dropped;
  {
    std::unique_lock<std::mutex> lock(sh.mutex);
    // What the socket has not sent counts too, but a socket is asked only
    // once its client is half way there: one system call a client a read
    // would cost every client.
    auto overflows = [&](const SharedMember& m) {
      const size_t queued = m.queued + n;
      return FallsBehind(queued, queued > sh.limit / 2 ? m.conn->Unsent() : 0, sh.limit);
    };
    auto mayGoOn = [&] {
      if (sh.stop.load()) return true;
      bool any = false;
      for (const MemberPtr& m : sh.members) {
        if (m->gone) continue;
        any = any || overflows(*m);
      }
      if (!any) return true;
      // Only on this rare path is a socket asked what it holds.
      for (const MemberPtr& m : sh.members) {
        if (!m->gone && !FallsBehind(m->queued + n, m->conn->Unsent(), sh.limit)) return true;
      }
      return false;
    };
    sh.readerWaits = true;
    // A socket that drains wakes nobody until its writer's next write ends:
    // looked at again a check period later.
    while (!mayGoOn()) sh.changed.wait_for(lock, sh.settings.windDown.writeCheck);
    sh.readerWaits = false;
    // At a stop nobody is dropped for falling behind: every client ends.
    if (sh.stop.load()) return;
    for (const MemberPtr& m : sh.members) {
      if (m->gone) continue;
      if (overflows(*m)) {
        dropped.push_back(DropBehind(*m, m->queued + n));
        continue;
      }
      m->queue.push_back(read);
      m->queued += n;
      m->ready.notify_one();
    }
  }
  for (const auto& line : dropped) LogText(line);
}

// QueueAnswers for a worker that does not hold the lock; *bytes is taken.
void Answer(Shared& sh, SharedMember& m, std::string* bytes) {
  if (bytes->empty()) return;
  std::string dropped;
  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    dropped = QueueAnswers(m, *bytes);
  }
  bytes->clear();
  if (!dropped.empty()) LogText(dropped);
}

void SharedPortRead(const SharedPtr& shared) {
  EnterThread("ReadComm");
  Shared& sh = *shared;
  std::unique_ptr<char[]> buf(new char[kReadAhead]);
  // RFC 2217 mode: room for a read with every byte doubled, done once for
  // every client.
  std::unique_ptr<char[]> escaped;
  if (sh.line) escaped.reset(new char[2 * kReadAhead]);
  LogBatch held;
  Err err;
  for (;;) {
    size_t n = 0;
    err = sh.port->Read(buf.get(), kReadAhead, &n, BeforeWait{CommitHeld, &held});
    if (n > 0) {
      sh.lastReadNs.store(NowNs());
      AddTaken(held, kToClientLine, n);
      if (held.Count() >= kHeldLines) held.Commit();
      const char* out = buf.get();
      size_t len = n;
      if (escaped && std::memchr(out, telnet::kIac, n) != nullptr) {
        len = TelnetEscape(out, n, escaped.get());
        out = escaped.get();
      }
      FanOut(sh, std::make_shared<const std::string>(out, len));
    }
    if (err) break;
    if (n == 0) {
      held.Addf(kToClientLine, 0);
      held.Commit();
    }
  }
  held.Commit();
  LogText(err.text);
  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    sh.readDone = true;
    // A device that went away ends every client's session.
    if (!err.Is(ErrKind::kClosed))
      for (const MemberPtr& m : sh.members) m->conn->Close();
  }
  ExitThread("ReadComm");
  sh.EndWorker();
}

// RFC 2217 mode: tells every client that asked of changes of the modem
// lines and of the receiver's errors, each under its own mask.
void SharedWatchLine(const SharedPtr& shared) {
  EnterThread("WatchLine");
  Shared& sh = *shared;
  unsigned lines = 0;
  const bool modem = !sh.port->GetModemLines(&lines);
  std::unique_lock<std::mutex> lock(sh.mutex);
  auto over = [&] { return sh.closing || sh.readDone || sh.stop.load(); };
  Clock::time_point next = Clock::now() + kModemPoll;
  while (!over()) {
    if (!modem) {
      sh.changed.wait(lock, over);
      break;
    }
    sh.changed.wait_until(lock, next, over);
    if (over()) break;
    if (Clock::now() < next) continue;
    next = Clock::now() + kModemPoll;
    lock.unlock();
    const unsigned before = lines;
    // The device reader ends the session when the device went away.
    Err err = sh.port->GetModemLines(&lines);
    unsigned events = 0;
    const bool haveEvents = !err && !sh.port->TakeLineEvents(&events);
    lock.lock();
    if (err) break;
    std::vector<std::string> dropped;
    for (const MemberPtr& m : sh.members) {
      if (m->gone) continue;
      std::string out;
      AppendModemChange(*m->codec, before, lines, &out);
      if (haveEvents) AppendLineEvents(*m->codec, events, &out);
      std::string line = QueueAnswers(*m, out);
      if (!line.empty()) dropped.push_back(std::move(line));
    }
    if (dropped.empty()) continue;
    lock.unlock();
    for (const auto& line : dropped) LogText(line);
    lock.lock();
  }
  lock.unlock();
  ExitThread("WatchLine");
  sh.EndWorker();
}

void SharedWrite(const SharedPtr& shared, const MemberPtr& member) {
  EnterThread("WriteTCP");
  Shared& sh = *shared;
  SharedMember& m = *member;
  for (;;) {
    std::string answers;
    std::shared_ptr<const std::string> read;
    {
      std::unique_lock<std::mutex> lock(sh.mutex);
      m.ready.wait(lock, [&] {
        return m.gone || !m.answers.empty() || (!m.queue.empty() && !m.Suspended());
      });
      if (m.gone) break;
      answers.swap(m.answers);
      if (answers.empty()) read = m.queue.front();
    }
    const std::string& out = answers.empty() ? *read : answers;
    size_t n = 0;
    Err err = m.conn->Write(out.data(), out.size(), &n);
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(sh.mutex);
      // A purge, or a drop, may have emptied the queue meanwhile.
      if (read && !m.queue.empty() && m.queue.front() == read) {
        m.queue.pop_front();
        m.queued -= read->size();
      }
      wake = sh.readerWaits;
    }
    if (wake) sh.changed.notify_all();
    if (err) {
      m.conn->Close();
      break;
    }
  }
  ExitThread("WriteTCP");
  sh.EndWorker();
}

// A client's chunk to the device whole: no other client's bytes between
// its parts. Given up on a stop, or once the device takes nothing for the
// stall time after the client has gone; what is given up is returned.
size_t SharedSendToDevice(Shared& sh, SharedMember& m, const char* buf, size_t n) {
  Conn& conn = *m.conn;
  std::lock_guard<std::mutex> lock(sh.deviceWrite);
  const WindDown& wind = sh.settings.windDown;
  size_t taken = 0;
  Clock::time_point progress = Clock::now();
  while (taken < n) {
    size_t k = 0;
    Err err = sh.port->WriteSome(buf + taken, n - taken, &k, wind.writeCheck);
    taken += k;
    LogBatch batch;
    AddTaken(batch, kToDeviceLine, k);
    batch.Commit();
    if (err) break;
    const Clock::time_point now = Clock::now();
    if (k > 0) progress = now;
    if (sh.stop.load() || m.replaced.load() || (conn.PeerLeft() && now - progress >= wind.stall))
      break;
  }
  return n - taken;
}

// The query form of a command that would change the line; false for one
// that changes nothing of it (a query, or what is the client's own).
bool LineQuery(const ComCommand& cmd, ComCommand* query) {
  using namespace comport;
  *query = cmd;
  switch (cmd.code) {
    case kSetBaudRate:
    case kSetDataSize:
    case kSetParity:
    case kSetStopSize:
      query->value = kQuery;
      return cmd.value != kQuery;
    case kSetControl: {
      // Each SET-CONTROL value's query: flow control, break, DTR, RTS,
      // inbound flow control.
      static const unsigned char kQueryOf[] = {0,  0,  0,  0,  4,  4,  4,  7, 7,  7,
                                               10, 10, 10, 13, 13, 13, 13, 0, 13, 0};
      if (cmd.value >= sizeof kQueryOf) return false;
      query->value = kQueryOf[cmd.value];
      return query->value != cmd.value;
    }
    default:
      return false;
  }
}

// One client's com-port command. Its masks, its suspend and its purge of
// what it has not yet received are its own; a change of the line is made
// for the controlling client only, and anyone else is answered with the
// line as it is.
Err ApplySharedCommand(Shared& sh, SharedMember& m, const ComCommand& cmd, std::string* out) {
  using namespace comport;
  std::string controller;
  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    const SharedMember* c = sh.Controller();
    if (c != nullptr && c != &m) controller = c->name;
    if (!controller.empty() && cmd.code == kPurgeData &&
        (cmd.value == kPurgeReceive || cmd.value == kPurgeBoth)) {
      m.queue.clear();
      m.queued = 0;
    }
  }
  const bool controls = controller.empty();
  switch (cmd.code) {
    case kSignature:
    case kNotifyLineState:
    case kNotifyModemState:
    case kSetLineStateMask:
    case kSetModemStateMask:
    case kFlowControlSuspend:
    case kFlowControlResume: {
      Err err = ApplyComCommand(*m.codec, *sh.port, cmd, out);
      std::lock_guard<std::mutex> lock(sh.mutex);
      m.ready.notify_all();
      return err;
    }
    case kPurgeData:
      if (controls) break;
      if (cmd.value >= kPurgeReceive && cmd.value <= kPurgeBoth)
        AppendComReply(kPurgeData, cmd.value, out);
      return Err{};
    default:
      break;
  }
  ComCommand query;
  const bool refused = LineQuery(cmd, &query) && !controls;
  const size_t answered = out->size();
  Err err;
  {
    std::lock_guard<std::mutex> lock(sh.lineMutex);
    err = ApplyComCommand(*sh.line, *sh.port, refused ? query : cmd, out);
  }
  // Asking for what the line already has is no refusal worth a line.
  std::string asked;
  AppendComReply(cmd.code, cmd.value, &asked);
  if (!err && refused && !m.refusalLogged &&
      out->compare(answered, std::string::npos, asked) != 0) {
    m.refusalLogged = true;
    Logf("Line change from %s refused: %s controls the line", m.name.c_str(), controller.c_str());
  }
  return err;
}

// A telnet BRK: a break on the line from the controlling client; anyone
// else's is refused as its SET-CONTROL break on would be. Neither asks for
// an answer.
Err ApplySharedBreak(Shared& sh, SharedMember& m) {
  bool controls = false;
  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    const SharedMember* c = sh.Controller();
    controls = c == nullptr || c == &m;
  }
  std::string unasked;
  if (!controls)
    return ApplySharedCommand(sh, m, ComCommand{comport::kSetControl, comport::kBreakOn}, &unasked);
  std::lock_guard<std::mutex> lock(sh.lineMutex);
  return SendTelnetBreak(*sh.line, *sh.port);
}

// RFC 2217 mode: the client's read taken apart. Payload goes to the device
// whole between commands, each command is applied after the payload
// before it, and answers go out before any write is waited for. Returns
// what was given up; a port error is *err.
size_t TakeShared(Shared& sh, SharedMember& m, const char* buf, size_t n, Err* err) {
  ComSession& codec = *m.codec;
  std::string payload, answers;
  size_t dropped = 0, at = 0;
  auto flush = [&] {
    Answer(sh, m, &answers);
    if (payload.empty()) return;
    {
      // A DTR or RTS change held for its pair goes to the line first.
      std::lock_guard<std::mutex> lock(sh.lineMutex);
      *err = ReleaseHeldOutputs(*sh.line, *sh.port);
    }
    if (*err) return;
    dropped += SharedSendToDevice(sh, m, payload.data(), payload.size());
    payload.clear();
  };
  while (at < n && dropped == 0 && !*err) {
    TelnetEvent ev;
    at += NextClientEvent(codec, buf + at, n - at, &ev);
    if (ev.kind == TelnetEvent::Kind::kData) {
      payload.append(ev.data, ev.len);
    } else if (ev.kind == TelnetEvent::Kind::kOption) {
      codec.options.Receive(ev.verb, ev.option, &answers);
      codec.agreed.store(codec.options.ComPortAgreed());
      *err = AnnounceModemState(codec, *sh.port, &answers);
    } else if (ev.kind == TelnetEvent::Kind::kSubneg) {
      ComCommand cmd;
      if (ev.option != telnet::kComPort || !ParseComCommand(ev.data, ev.len, &cmd)) continue;
      flush();
      if (dropped == 0 && !*err) *err = ApplySharedCommand(sh, m, cmd, &answers);
    } else if (ev.kind == TelnetEvent::Kind::kBreak) {
      flush();
      if (dropped == 0 && !*err) *err = ApplySharedBreak(sh, m);
    }
  }
  if (dropped == 0 && !*err) flush();
  Answer(sh, m, &answers);
  return dropped + payload.size() + (n - at);
}

// A client that ended its stream may still want the reply to its last
// query: it stays, receiving, until the device has been quiet for the
// wind-down's quiet time and its queue has gone out, and no longer than the
// reply limit.
void AwaitSharedReplies(Shared& sh, SharedMember& m) {
  const WindDown& wind = sh.settings.windDown;
  const Clock::time_point limit = Clock::now() + wind.replyLimit;
  const int64_t endNs = NowNs();
  std::unique_lock<std::mutex> lock(sh.mutex);
  m.windingDown = true;
  for (;;) {
    if (m.gone || sh.stop.load() || sh.readDone) return;
    const int64_t last = std::max(endNs, sh.lastReadNs.load());
    const Clock::time_point quietAt = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::nanoseconds(last))) +
                                      wind.quiet;
    const Clock::time_point now = Clock::now();
    if (now >= limit || (now >= quietAt && m.queue.empty())) return;
    Clock::time_point until = std::min(limit, quietAt);
    if (now >= quietAt) until = std::min(limit, now + std::chrono::milliseconds(50));
    sh.changed.wait_until(lock, until);
  }
}

// The last client's end: what the line still holds is sent as the line's
// time allows, then the port closes, which ends the device reader.
void CloseSharedPort(Shared& sh) {
  SerialPort& port = *sh.port;
  if (sh.line) {
    std::lock_guard<std::mutex> lock(sh.lineMutex);
    if (sh.line->breakOn && !port.SetBreak(false)) {
      sh.line->breakOn = false;
      LogText("Line break off");
    }
  }
  size_t queued = port.OutputQueued();
  const uint64_t baud = LineBaud(sh.settings.serial.baud);
  const Clock::time_point limit =
      Clock::now() + std::chrono::milliseconds(baud == 0 ? 0 : queued * 10 * 1000 / baud) +
      sh.settings.windDown.drainMargin;
  while (queued > 0 && !sh.stop.load() && Clock::now() < limit) {
    std::this_thread::sleep_for(
        std::min(sh.settings.windDown.writeCheck, std::chrono::milliseconds(50)));
    queued = port.OutputQueued();
  }
  if (queued > 0) LogDropped(port.DiscardOutput());
  port.Close();
}

void SharedTcpRead(const SharedPtr& shared, const MemberPtr& member) {
  EnterThread("ReadTCP");
  Shared& sh = *shared;
  SharedMember& m = *member;
  Conn& conn = *m.conn;
  std::unique_ptr<char[]> buf(new char[kReadAhead]);
  size_t dropped = 0;
  Err err;
  if (m.codec) {
    std::string opening;
    m.codec->options.Start(&opening);
    Answer(sh, m, &opening);
  }
  while (!err) {
    // A DTR or RTS change held for its pair is applied when its time is up,
    // by whichever client's reader wakes first.
    Clock::time_point held = Clock::time_point::max();
    if (sh.line) {
      std::lock_guard<std::mutex> lock(sh.lineMutex);
      held = HeldOutputsDue(*sh.line);
    }
    const Clock::time_point timeout = Clock::now() + sh.settings.tcpReadTimeout;
    conn.SetReadDeadline(std::min(held, timeout));
    size_t n = 0;
    err = conn.Read(buf.get(), kReadAhead, &n);
    if (err.Is(ErrKind::kTimeout)) {
      if (held < timeout) {
        std::lock_guard<std::mutex> lock(sh.lineMutex);
        err = ExpireHeldOutputs(*sh.line, *sh.port, Clock::now());
        continue;
      }
      LogText("timeout read tcp");
      err = Err{};
      continue;
    }
    if (err) break;
    dropped +=
        m.codec ? TakeShared(sh, m, buf.get(), n, &err) : SharedSendToDevice(sh, m, buf.get(), n);
    if (dropped > 0) break;
  }
  LogText(err.text);
  LogDropped(dropped);
  if (err.Is(ErrKind::kEndOfStream) && dropped == 0) AwaitSharedReplies(sh, m);
  conn.Close();
  size_t left = 0;
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    m.gone = true;
    // One replaced by a newcomer has already given up its place.
    auto at = std::find(sh.members.begin(), sh.members.end(), member);
    last = at != sh.members.end() && sh.members.size() == 1;
    if (at != sh.members.end()) sh.members.erase(at);
    left = sh.members.size();
    if (last) sh.closing = true;
  }
  // A change the client held for its pair is its last word on the line.
  if (sh.line) {
    std::lock_guard<std::mutex> lock(sh.lineMutex);
    ReleaseHeldOutputs(*sh.line, *sh.port);
  }
  m.ready.notify_all();
  sh.WakeAll();
  Logf("Client %s left; clients: %d", m.name.c_str(), static_cast<int>(left));
  if (last) CloseSharedPort(sh);
  ExitThread("ReadTCP");
  sh.EndWorker();
}

}  // namespace

bool JoinShared(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Conn>& conn) {
  auto member = std::make_shared<SharedMember>();
  member->conn = conn;
  member->name = conn->RemoteAddr();
  if (shared->line) member->codec = std::make_unique<ComSession>();
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->closing) return false;
    shared->members.push_back(member);
    count = shared->members.size();
    shared->workers += 2;
  }
  Logf("Client %s joined; clients: %d", member->name.c_str(), static_cast<int>(count));
  // A worker that cannot start ends the client's stay as if it had left,
  // with its line; the reader, which would have ended it, starts last.
  Err e = StartWorker(SharedWrite, shared, member);
  const char* failed = e ? "WriteTCP" : nullptr;
  if (!failed) {
    e = StartWorker(SharedTcpRead, shared, member);
    if (e) failed = "ReadTCP";
  } else {
    shared->EndWorker();
  }
  if (failed) {
    LogNoThread(member->name, failed, e);
    conn->Close();
    bool last = false;
    size_t left = 0;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      member->gone = true;
      shared->members.erase(std::remove(shared->members.begin(), shared->members.end(), member),
                            shared->members.end());
      left = shared->members.size();
      last = left == 0;
      if (last) shared->closing = true;
    }
    member->ready.notify_all();
    Logf("Client %s left; clients: %d", member->name.c_str(), static_cast<int>(left));
    if (last) shared->port->Close();
    shared->EndWorker();
  }
  shared->WakeAll();
  return true;
}

void AwaitShared(Shared& sh) {
  std::unique_lock<std::mutex> lock(sh.mutex);
  sh.changed.wait(lock, [&] { return sh.workers == 0; });
}

void StopShared(Shared& sh) {
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    if (sh.workers == 0) return;
    sh.stop.store(true);
    for (const MemberPtr& m : sh.members) m->conn->Close();
    empty = sh.members.empty();
    if (empty) sh.closing = true;
  }
  // With no client left to close it, the port is closed here: that ends
  // the device reader.
  if (empty) sh.port->Close();
  sh.WakeAll();
  LogText("receive sigReadConn");
  AwaitShared(sh);
}

std::shared_ptr<Shared> StartShared(const RelaySettings& settings, std::shared_ptr<SerialPort> port,
                                    const std::string& client) {
  auto shared = std::make_shared<Shared>(settings, std::move(port));
  if (shared->line) {
    if (Err err = shared->port->GetFormat(&shared->line->format)) {
      LogText(err.text);
      shared->port->Close();
      return nullptr;
    }
  }
  using Worker = void (*)(const SharedPtr&);
  const Worker workers[] = {SharedPortRead, SharedWatchLine};
  const char* const names[] = {"ReadComm", "WatchLine"};
  const size_t count = shared->line ? 2 : 1;
  for (size_t i = 0; i < count; i++) {
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->workers++;
    }
    if (Err e = StartWorker(workers[i], shared)) {
      LogNoThread(client, names[i], e);
      shared->EndWorker();
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->closing = true;
      }
      shared->port->Close();
      shared->WakeAll();
      AwaitShared(*shared);
      return nullptr;
    }
  }
  return shared;
}

namespace {

// Opens the port for the first client of a shared session; null when the
// client was dropped or turned away.
std::shared_ptr<Shared> OpenShared(const std::shared_ptr<Conn>& conn,
                                   const RelaySettings& settings) {
  std::shared_ptr<SerialPort> port = OpenForClient(*conn, settings);
  if (!port) return nullptr;
  std::shared_ptr<Shared> shared = StartShared(settings, std::move(port), conn->RemoteAddr());
  if (!shared) RejectClient(*conn);
  return shared;
}
}  // namespace

void RequestSessionStop() {
  sigReadConn.TryPut();
  std::lock_guard<std::mutex> lock(registryMutex);
  for (const auto& session : registry) session->Announce();
}

void RequestStop(Listener& listener) {
  forever.store(false);
  listener.Close();
  RequestSessionStop();
}

void DrainWorkers(std::chrono::milliseconds period) {
  LogText("waiting others exit.");
  for (;;) {
    int64_t count = ThreadCount();
    if (count <= 0) break;
    // Done as soon as the last worker exits; a line for each full period.
    if (WaitThreadCount(0, period) <= 0) break;
    Logf("waiting...%lld", static_cast<long long>(count));
  }
}

void PortRead(const std::shared_ptr<Session>& session) {
  EnterThread("ReadComm");
  Session& s = *session;
  char buf[kReadAhead];
  // RFC 2217 mode: room for a read with every byte doubled.
  std::unique_ptr<char[]> escaped;
  if (s.com) escaped.reset(new char[2 * sizeof buf]);
  // While the device streams, read follows read with no wait between them,
  // and one log write serves many; the held lines go out before any wait.
  LogBatch held;
  Err err;
  bool portErr = false;
  // FLOWCONTROL-SUSPEND: the device's bytes wait in the driver, and what a
  // read under way when it came waits here, until the client resumes. False
  // when the session ended meanwhile: what was read is nobody's then, and
  // the next read fails as the port closes.
  auto awaitResume = [&] {
    if (!s.com || !s.com->suspended.load()) return true;
    held.Commit();
    return AwaitResume(s);
  };
  for (;;) {
    awaitResume();
    size_t n = 0;
    err = s.port->Read(buf, sizeof buf, &n, BeforeWait{CommitHeld, &held});
    portErr = static_cast<bool>(err);
    // Bytes that came with an error are still the device's: pass them on.
    if (n > 0 && awaitResume()) {
      s.Touch();
      if (Err werr = SendToClient(s, buf, n, escaped.get(), &held)) {
        err = werr;
        portErr = false;
        break;
      }
      if (held.Count() >= kHeldLines) held.Commit();
    }
    if (err) break;
    // A read of 0 bytes (the device's silence) is a chunk of 0 too.
    if (n == 0) {
      held.Addf(kToClientLine, 0);
      held.Commit();
    }
  }
  held.Commit();
  // A device that went away, or a client that cannot be written to, ends
  // the session; the first worker to meet a port error logs it. At a
  // normal session end the close is a no-op.
  if (portErr && !err.Is(ErrKind::kClosed)) {
    s.EndOnPortError(err.text);
  } else {
    LogText(err.text);
  }
  s.conn->Close();
  s.portReadDone.store(true);
  s.Announce();
  ExitThread("ReadComm");
  s.EndPump();
}

void TcpRead(const std::shared_ptr<Session>& session) {
  EnterThread("ReadTCP");
  Session& s = *session;
  Conn& conn = *s.conn;
  char buf[kReadAhead];
  Err err;
  bool abandoned = false;
  std::unique_ptr<ClientDecoder> decoder;
  if (s.com) {
    decoder = std::make_unique<ClientDecoder>(s);
    err = decoder->Start();
  }
  while (!err) {
    if (decoder && decoder->TakeClientErr(&err)) break;
    // A DTR or RTS change held for its pair is applied when its time is up,
    // whether the client sends more or not.
    const Clock::time_point held = s.com ? HeldOutputsDue(*s.com) : Clock::time_point::max();
    const Clock::time_point timeout = Clock::now() + s.settings.tcpReadTimeout;
    conn.SetReadDeadline(std::min(held, timeout));
    size_t n = 0;
    err = conn.Read(buf, sizeof buf, &n);
    if (err) {
      if (err.Is(ErrKind::kTimeout)) {
        if (held < timeout) {
          err = ExpireHeldOutputs(*s.com, *s.port, Clock::now());
          if (err) break;
          continue;
        }
        LogText("timeout read tcp");
        err = Err{};
        continue;
      }
      break;
    }
    s.Touch();
    // The client's bytes cannot reach the device: end the session rather
    // than drop them silently.
    err = decoder ? decoder->Take(buf, n, &abandoned) : SendToDevice(s, buf, n, &abandoned);
    s.Touch();
    if (err) break;
    if (abandoned) {
      err = DiscardUntilEnd(s);
      break;
    }
  }
  LogText(err.text);
  LogDropped(s.dropped);
  // A change held for its pair is the client's last word on the line.
  if (s.com) ReleaseHeldOutputs(*s.com, *s.port);
  ClearBreak(s);
  if (err.Is(ErrKind::kEndOfStream) && !abandoned) AwaitReplies(s);
  conn.Close();
  // Every byte logged as written reaches the device: what the line still
  // holds is thrown away only when it could not be sent in time (a stop
  // request, a stalled line, the time the line needs), as a port closed
  // with output queued waits for the line.
  if (abandoned || !DrainDevice(s)) LogDropped(s.port->DiscardOutput());
  s.port->Close();
  s.tcpReadDone.store(true);
  s.Announce();
  ExitThread("ReadTCP");
  s.EndPump();
}

void WatchLine(const std::shared_ptr<Session>& session) {
  EnterThread("WatchLine");
  Session& s = *session;
  ComSession& com = *s.com;
  unsigned lines = 0;
  Err err = s.port->GetModemLines(&lines);
  // The state at the start is the base that changes are reported against.
  if (!err) ModemNotification(com, lines);
  const bool modem = !err;
  // Answers go out the moment they are queued; the modem lines are looked
  // at every kModemPoll, where the device has them. A device without them
  // is answered on request only.
  while (!s.Ended() && !s.portReadDone.load()) {
    std::string out = s.TakeForClient(modem ? Clock::now() + kModemPoll : Clock::time_point::max());
    if (modem) {
      const unsigned before = lines;
      if (Err e = s.port->GetModemLines(&lines)) {
        // The device went away: the session ends, whatever the client asked.
        if (!e.Is(ErrKind::kClosed)) s.EndOnPortError(e.text);
        break;
      }
      AppendModemChange(com, before, lines, &out);
      unsigned events = 0;
      if (!s.port->TakeLineEvents(&events)) AppendLineEvents(com, events, &out);
    }
    size_t n = 0;
    if (!out.empty() && s.conn->Write(out.data(), out.size(), &n)) break;
  }
  // Nothing more reaches the client from here: a worker that queues an
  // answer does not wait for room.
  s.CloseOutbox();
  s.Wait([&] { return s.Ended() || s.portReadDone.load(); });
  ExitThread("WatchLine");
  s.EndPump();
}

std::shared_ptr<Session> AdmitClient(const std::shared_ptr<Conn>& conn,
                                     const RelaySettings& settings) {
  std::shared_ptr<SerialPort> port = OpenForClient(*conn, settings);
  if (!port) return nullptr;
  return std::make_shared<Session>(settings, conn, std::move(port));
}

void StartSession(const std::shared_ptr<Session>& session) {
  using Worker = void (*)(const std::shared_ptr<Session>&);
  const Worker workers[] = {PortRead, TcpRead, WatchLine};
  const char* const names[] = {"ReadComm", "ReadTCP", "WatchLine"};
  const size_t count = session->com ? 3 : 2;
  for (size_t i = 0; i < count; i++) {
    session->AddPump();
    if (Err e = StartWorker(workers[i], session)) {
      // Those that started end as on a stop.
      session->EndPump();
      LogNoThread(session->conn->RemoteAddr(), names[i], e);
      session->CloseOutbox();
      session->conn->Close();
      session->port->Close();
      return;
    }
  }
}

namespace {

// Accepts one client the allow list lets in; null when none came (the
// listener's error is logged).
std::shared_ptr<Conn> AcceptClient(Listener& listener, const RelaySettings& settings,
                                   RefusalLog& refusals) {
  std::shared_ptr<Conn> conn;
  Err err = listener.Accept(&conn, settings.tcp);
  if (err) {
    LogText(err.text);
    if (!err.Is(ErrKind::kClosed) && forever.load()) std::this_thread::sleep_for(kAcceptRetryPause);
    return nullptr;
  }
  if (!LetIn(*conn, settings.allow, refusals)) return nullptr;
  return conn;
}

// Opens and starts the session for conn; null when the client was dropped
// or turned away.
std::shared_ptr<Session> Serve(const std::shared_ptr<Listener>& listener,
                               const std::shared_ptr<Conn>& conn, const RelaySettings& settings) {
  LogText("Accepted");
  std::shared_ptr<Session> session = AdmitClient(conn, settings);
  if (!session) return nullptr;
  session->clientWaiting = [listener] { return listener->ClientWaiting(); };
  RegisterSession(session);
  StartSession(session);
  return session;
}

// Take-over: the listener never waits for a session. A newcomer ends the
// running one, whose workers are waited for so that the port is closed
// (and what it held thrown away) before the newcomer's session opens it.
// At a stop, the last session is supervised as in the default mode.
void ListenTakingOver(const std::shared_ptr<Listener>& listener, const RelaySettings& settings,
                      RefusalLog& refusals) {
  std::shared_ptr<Session> current;
  auto finish = [&] {
    if (!current) return;
    current->Supervise();
    UnregisterSession(current.get());
    current.reset();
  };
  for (bool first = true; first || forever.load(); first = false) {
    std::shared_ptr<Conn> conn = AcceptClient(*listener, settings, refusals);
    if (!conn) continue;
    if (current && current->Running()) {
      LogText("Take over: " + conn->RemoteAddr() + " replaces " + current->conn->RemoteAddr());
      current->Abort();
    }
    finish();
    current = Serve(listener, conn, settings);
  }
  finish();
}

// Several clients at once: a client beyond the places waits in the
// listening socket's queue (with take-over, replaces the oldest). A stop is
// looked for once a poll period while every place is taken.
void ListenSharing(const std::shared_ptr<Listener>& listener, const RelaySettings& settings,
                   RefusalLog& refusals) {
  SharedPtr shared;
  const auto places = static_cast<size_t>(settings.clients);
  for (bool first = true; first || forever.load(); first = false) {
    if (shared && !settings.takeover) {
      std::unique_lock<std::mutex> lock(shared->mutex);
      while (shared->members.size() >= places && !shared->closing && forever.load())
        shared->changed.wait_for(lock, kPollPeriod);
    }
    std::shared_ptr<Conn> conn = AcceptClient(*listener, settings, refusals);
    if (!conn) continue;
    LogText("Accepted");
    if (shared) {
      std::unique_lock<std::mutex> lock(shared->mutex);
      if (shared->members.size() >= places) {
        const MemberPtr oldest = shared->members.front();
        shared->members.erase(shared->members.begin());
        oldest->gone = true;
        oldest->replaced.store(true);
        oldest->conn->Close();
        lock.unlock();
        oldest->ready.notify_all();
        shared->WakeAll();
        LogText("Take over: " + conn->RemoteAddr() + " replaces " + oldest->name);
      }
    }
    if (shared && JoinShared(shared, conn)) continue;
    if (shared) AwaitShared(*shared);
    shared = OpenShared(conn, settings);
    if (shared) JoinShared(shared, conn);
  }
  if (shared) StopShared(*shared);
}

// One client at a time: the next client waits in the listening socket's
// queue until the session has ended.
void ListenOneAtATime(const std::shared_ptr<Listener>& listener, const RelaySettings& settings,
                      RefusalLog& refusals) {
  // The first accept is tried even when a stop came before this thread got
  // here: the listening socket is closed by then, so the accept fails at
  // once and a stop leaves the same lines in the log however early it came.
  for (bool first = true; first || forever.load(); first = false) {
    std::shared_ptr<Conn> conn = AcceptClient(*listener, settings, refusals);
    if (!conn) continue;
    std::shared_ptr<Session> session = Serve(listener, conn, settings);
    if (!session) continue;
    session->Supervise();
    UnregisterSession(session.get());
  }
}

}  // namespace

void ListenThread(const std::shared_ptr<Listener>& listener, const RelaySettings& settings) {
  EnterThread("Listen");
  RefusalLog refusals;
  if (settings.clients > 1) {
    ListenSharing(listener, settings, refusals);
  } else if (settings.takeover) {
    ListenTakingOver(listener, settings, refusals);
  } else {
    ListenOneAtATime(listener, settings, refusals);
  }
  for (const auto& line : refusals.Flush()) LogText(line);
  ExitThread("Listen");
}
