#include "relay.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "comport.h"
#include "linecontrol.h"
#include "logger.h"
#include "runstate.h"
#include "telnet.h"
#include "workers.h"

std::chrono::milliseconds tcpReadTimeout = kReadTimeout;
WindDown windDown;

const char kOpenFailureLine[] = "Open serial port failure\n";

namespace {

using Clock = std::chrono::steady_clock;

// Session hand-over and wind-down wait on this; the pumps, the supervisor
// and a stop request all announce themselves through it.
// Never destroyed: a detached pump announces its end after ExitThread, and
// so possibly while the process is already exiting.
std::mutex& sessionMutex = *new std::mutex;
std::condition_variable& sessionChanged = *new std::condition_variable;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Bytes moved: read from either side, or taken by either side.
void Touch(Session& session) { session.lastByteNs.store(NowNs()); }

void Announce() {
  { std::lock_guard<std::mutex> lock(sessionMutex); }
  sessionChanged.notify_all();
}

void EndPump(Session& session) {
  {
    std::lock_guard<std::mutex> lock(sessionMutex);
    session.pumps--;
  }
  sessionChanged.notify_all();
}

// Waits until the deadline, a stop request, or the end of the device side.
void WaitSession(Session& session, Clock::time_point until) {
  std::unique_lock<std::mutex> lock(sessionMutex);
  sessionChanged.wait_until(lock, until,
                            [&] { return session.stop.load() || session.portReadDone.load(); });
}

// Adds a "format" line per chunk of what a write took, stamped when it was
// taken; whoever commits the batch does so before waiting on anything, so
// the log never falls behind what the other side has. When a write takes a
// whole read, as it usually does, the lines are the read's chunks.
void AddTaken(LogBatch& batch, const char* format, size_t taken) {
  for (size_t at = 0; at < taken; at += kChunk) {
    batch.Addf(format, static_cast<int>(std::min(kChunk, taken - at)));
  }
}

void CommitHeld(void* batch) { static_cast<LogBatch*>(batch)->Commit(); }

// One write for the whole read where the connection takes it. The chunk
// lines join those held in *held, which are written out before the
// connection is waited for. A client that reads slowly still takes bytes:
// each take counts as movement for the wind-down.
Err SendToClient(Conn& conn, Session& session, const char* buf, size_t n, LogBatch* held) {
  size_t taken = 0;
  Err err;
  while (taken < n && !err) {
    size_t k = 0;
    err = conn.WriteSome(buf + taken, n - taken, &k, BeforeWait{CommitHeld, held});
    taken += k;
    if (k > 0) Touch(session);
    AddTaken(*held, "Serail->TCP %d bytes", k);
  }
  return err;
}

// Payload bytes whose escaped form lies wholly in escaped[0, k): each 0xFF
// went out as two.
size_t PayloadIn(const char* escaped, size_t k) {
  const auto iacs =
      static_cast<size_t>(std::count(escaped, escaped + k, static_cast<char>(telnet::kIac)));
  return k - iacs + iacs / 2;
}

// RFC 2217 mode's SendToClient: the bytes go out with every 0xFF doubled,
// and the send path is held for the whole read, so no answer from the other
// pump lands between the two halves of a doubled byte. The chunk lines
// count the device's bytes, not the doubling.
Err SendEscapedToClient(Conn& conn, Session& session, const char* buf, size_t n, char* escaped,
                        LogBatch* held) {
  // Most reads have no 0xFF at all: they go out as they lie, uncopied.
  size_t len = n;
  if (std::memchr(buf, telnet::kIac, n) != nullptr) {
    len = TelnetEscape(buf, n, escaped);
    buf = escaped;
  }
  auto sending = conn.HoldSend();
  size_t taken = 0, logged = 0;
  Err err;
  while (taken < len && !err) {
    size_t k = 0;
    err = conn.WriteSome(buf + taken, len - taken, &k, BeforeWait{CommitHeld, held});
    taken += k;
    if (k > 0) Touch(session);
    const size_t payload = len == n ? taken : PayloadIn(buf, taken);
    AddTaken(*held, "Serail->TCP %d bytes", payload - logged);
    logged = payload;
  }
  return err;
}

// Waits while the client has asked for the device's bytes to be held back,
// until it resumes or the session ends.
void AwaitResume(Session& session) {
  std::unique_lock<std::mutex> lock(sessionMutex);
  sessionChanged.wait(lock, [&] {
    return !session.com->suspended.load() || session.stop.load() || session.tcpReadDone.load();
  });
}

// The time the line needs to send this many bytes at the session's baud
// rate (start, 8 data and stop bits a byte), plus a margin.
std::chrono::milliseconds LineTime(const Session& session, size_t bytes) {
  const uint64_t baud = session.baud.load();
  uint64_t ms = baud == 0 ? 0 : static_cast<uint64_t>(bytes) * 10 * 1000 / baud;
  return std::chrono::milliseconds(ms) + windDown.drainMargin;
}

// One write for the whole read where the device takes it. A device that
// takes nothing is waited for as long as the client stays, as a line
// without flow control cannot refuse bytes for good. *abandoned is set when
// the rest is given up, and the rest is counted as dropped: a stop request
// came, or the client has left and the device has stalled, or has had the
// time its line needs and the wind-down's limit both. A device slower than
// its line (a reader of a pseudo-terminal) gets the wind-down's time.
Err SendToDevice(SerialPort& port, Conn& conn, Session& session, const char* buf, size_t n,
                 bool* abandoned) {
  size_t taken = 0;
  Err err;
  Clock::time_point progress = Clock::now();
  Clock::time_point leftBy = Clock::time_point::max();
  Clock::time_point looked = progress;
  size_t queued = SIZE_MAX;
  while (taken < n) {
    size_t k = 0;
    err = port.WriteSome(buf + taken, n - taken, &k, windDown.writeCheck);
    taken += k;
    // Written out at once: a write that did not take everything is
    // followed by a wait for room.
    LogBatch batch;
    AddTaken(batch, "TCP->Serial %d bytes", k);
    batch.Commit();
    if (err || taken == n) break;
    if (session.stop.load()) {
      *abandoned = true;
      session.dropped += n - taken;
      break;
    }
    // The device is slower than the client. While it takes bytes, what its
    // line holds and whether the client is still there are looked at only
    // once a check period: each look is a system call, and a fast device
    // takes a read in many small writes.
    Clock::time_point now = Clock::now();
    if (k > 0) {
      progress = now;
      if (now - looked < windDown.writeCheck) continue;
    }
    looked = now;
    // A slow line takes nothing for a while yet empties its queue: that is
    // progress too.
    size_t nowQueued = port.OutputQueued();
    if (nowQueued < queued) progress = now;
    queued = nowQueued;
    if (leftBy == Clock::time_point::max() && conn.PeerLeft()) {
      leftBy = now + std::max(windDown.replyLimit,
                              LineTime(session, n - taken + conn.Unread() + nowQueued));
    }
    if (leftBy != Clock::time_point::max() && (now - progress >= windDown.stall || now >= leftBy)) {
      *abandoned = true;
      session.dropped += n - taken;
      break;
    }
  }
  return err;
}

// Answers go out as soon as what was read has been taken apart, and before
// anything is waited for: never behind bytes for a slow device.
Err SendAnswers(Conn& conn, std::string* answers) {
  if (answers->empty()) return Err{};
  size_t n = 0;
  Err err = conn.Write(answers->data(), answers->size(), &n);
  answers->clear();
  return err;
}

// RFC 2217 mode's SendToDevice: the client's bytes taken apart into payload
// for the device and telnet commands. Each com-port command is applied the
// moment it is parsed, after the payload before it has reached the device
// and before the payload after it; nothing of a command ever reaches the
// device. The answers of one read are sent together.
class ClientDecoder {
 public:
  ClientDecoder(SerialPort& port, Conn& conn, Session& session)
      : port_(port), conn_(conn), session_(session), com_(*session.com) {
    payload_.reserve(kReadAhead);
  }

  // What the server opens the negotiation with, and the line as it is.
  Err Start() {
    com_.options.Start(&answers_);
    LineFormat now;
    if (Err err = port_.GetFormat(&now)) return err;
    com_.format = now;
    return SendAnswers(conn_, &answers_);
  }

  Err Take(const char* buf, size_t n, bool* abandoned) {
    size_t at = 0;
    while (at < n && !*abandoned) {
      TelnetEvent ev;
      at += NextClientEvent(com_, buf + at, n - at, &ev);
      switch (ev.kind) {
        case TelnetEvent::Kind::kData:
          // Bulk data with no command in it goes to the device as it lies.
          if (payload_.empty() && at == n) {
            if (Err err = SendAnswers(conn_, &answers_)) return err;
            return SendToDevice(port_, conn_, session_, ev.data, ev.len, abandoned);
          }
          payload_.append(ev.data, ev.len);
          break;
        case TelnetEvent::Kind::kOption:
          com_.options.Receive(ev.verb, ev.option, &answers_);
          if (Err err = AnnounceModemState(com_, port_, &answers_)) return err;
          break;
        case TelnetEvent::Kind::kSubneg:
          if (Err err = Command(ev, abandoned)) return err;
          break;
        case TelnetEvent::Kind::kNone:
          break;
      }
    }
    // What was not taken apart yet goes with the rest.
    if (*abandoned) session_.dropped += n - at;
    if (Err err = SendAnswers(conn_, &answers_)) return err;
    return Flush(abandoned);
  }

 private:
  Err Flush(bool* abandoned) {
    if (payload_.empty() || *abandoned) return Err{};
    Err err = SendToDevice(port_, conn_, session_, payload_.data(), payload_.size(), abandoned);
    payload_.clear();
    return err;
  }

  Err Command(const TelnetEvent& ev, bool* abandoned) {
    ComCommand cmd;
    if (ev.option != telnet::kComPort || !ParseComCommand(ev.data, ev.len, &cmd)) return Err{};
    if (!payload_.empty()) {
      if (Err err = SendAnswers(conn_, &answers_)) return err;
      if (Err err = Flush(abandoned)) return err;
      if (*abandoned) return Err{};
    }
    if (Err err = ApplyComCommand(com_, port_, cmd, &answers_)) return err;
    session_.baud.store(com_.format.baud);
    if (cmd.code == comport::kFlowControlResume) Announce();
    return Err{};
  }

  SerialPort& port_;
  Conn& conn_;
  Session& session_;
  ComSession& com_;
  std::string payload_;
  std::string answers_;
};

// The error a connection ends on, once whatever it still holds is thrown
// away and counted in *dropped; bounded in time, as the peer may go on
// sending.
Err DiscardUntilEnd(Conn& conn, size_t* dropped) {
  conn.SetReadDeadline(Clock::now() + windDown.stall);
  char sink[kChunk * 16];
  for (;;) {
    size_t n = 0;
    Err err = conn.Read(sink, sizeof sink, &n);
    if (err) return err;
    *dropped += n;
  }
}

// Bytes that never reach the device are said so, with their count, as the
// chunk lines have counted only what was written.
void LogDropped(size_t n) {
  if (n > 0)
    Logf("Dropped %d bytes meant for the device", static_cast<int>(std::min<size_t>(n, INT32_MAX)));
}

// How often a wait looks at a line that is still sending what it holds.
std::chrono::milliseconds LineLookStep() {
  return std::min(windDown.writeCheck, std::chrono::milliseconds(50));
}

// The quiet that ends a wind-down while another client waits: a reply
// still on the line (about kHandOverQuietBytes byte times) keeps it, a
// client that only closed does not.
std::chrono::milliseconds HandOverQuiet(const Session& session) {
  const uint64_t baud = session.baud.load();
  auto ms = std::chrono::milliseconds(
      baud == 0 ? windDown.quiet.count()
                : static_cast<int64_t>(uint64_t{kHandOverQuietBytes} * 10 * 1000 / baud));
  return std::min(windDown.quiet, std::max(kHandOverQuietMin, ms));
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
void AwaitReplies(SerialPort& port, Session& session) {
  if (session.lastByteNs.load() == 0) return;
  const Clock::time_point limit = Clock::now() + windDown.replyLimit;
  size_t queued = port.OutputQueued();
  bool othersWait = false;
  for (;;) {
    if (session.stop.load() || session.portReadDone.load()) return;
    if (queued > 0) {
      size_t nowQueued = port.OutputQueued();
      if (nowQueued < queued) Touch(session);
      queued = nowQueued;
    }
    othersWait = othersWait || (session.clientWaiting && session.clientWaiting());
    const int64_t last = session.lastByteNs.load();
    Clock::time_point quietAt = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::nanoseconds(last))) +
                                (othersWait ? HandOverQuiet(session) : windDown.quiet);
    Clock::time_point now = Clock::now();
    if (now >= quietAt || now >= limit) return;
    Clock::time_point until = std::min(quietAt, limit);
    if (queued > 0) until = std::min(until, now + LineLookStep());
    if (!othersWait && session.clientWaiting) until = std::min(until, now + kHandOverLook);
    WaitSession(session, until);
  }
}

// Lets the line send what the client's last bytes left queued, for as long
// as the device keeps taking them and no longer than the line needs. True
// when nothing is left queued, as far as the system tells.
bool DrainDevice(SerialPort& port, Session& session) {
  size_t queued = port.OutputQueued();
  if (queued == 0) return true;
  const Clock::time_point limit = Clock::now() + LineTime(session, queued);
  Clock::time_point progress = Clock::now();
  while (queued > 0 && !session.stop.load()) {
    Clock::time_point now = Clock::now();
    if (now >= limit || now - progress >= windDown.stall) return false;
    std::unique_lock<std::mutex> lock(sessionMutex);
    sessionChanged.wait_for(lock, LineLookStep(), [&] { return session.stop.load(); });
    lock.unlock();
    size_t nowQueued = port.OutputQueued();
    if (nowQueued < queued) progress = Clock::now();
    queued = nowQueued;
  }
  return queued == 0;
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

}  // namespace

void AddPump(Session& session) {
  std::lock_guard<std::mutex> lock(sessionMutex);
  session.pumps++;
}

void RequestSessionStop() {
  sigReadConn.TryPut();
  Announce();
}

void RequestStop(Listener& listener) {
  forever.store(false);
  listener.Close();
  RequestSessionStop();
}

void DrainWorkers() {
  LogText("waiting others exit.");
  for (;;) {
    int64_t count = ThreadCount();
    if (count <= 0) break;
    // Done as soon as the last worker exits; a line for each full period.
    if (WaitThreadCount(0, pollPeriod) <= 0) break;
    Logf("waiting...%lld", static_cast<long long>(count));
  }
}

void PortRead(const std::shared_ptr<SerialPort>& port, const std::shared_ptr<Conn>& conn,
              const std::shared_ptr<Session>& session) {
  EnterThread("ReadComm");
  char buf[kReadAhead];
  // RFC 2217 mode: room for a read with every byte doubled.
  std::unique_ptr<char[]> escaped;
  if (session->com) escaped.reset(new char[2 * sizeof buf]);
  // While the device streams, read follows read with no wait between them,
  // and one log write serves many; the held lines go out before any wait.
  LogBatch held;
  Err err;
  // FLOWCONTROL-SUSPEND: the device's bytes wait in the driver, and what a
  // read under way when it came waits here, until the client resumes.
  auto awaitResume = [&] {
    if (!session->com || !session->com->suspended.load()) return;
    held.Commit();
    AwaitResume(*session);
  };
  for (;;) {
    awaitResume();
    size_t n = 0;
    err = port->Read(buf, sizeof buf, &n, BeforeWait{CommitHeld, &held});
    // Bytes that came with an error are still the device's: pass them on.
    if (n > 0) {
      awaitResume();
      Touch(*session);
      if (Err werr = escaped ? SendEscapedToClient(*conn, *session, buf, n, escaped.get(), &held)
                             : SendToClient(*conn, *session, buf, n, &held)) {
        err = werr;
        break;
      }
      if (held.Count() >= kHeldLines) held.Commit();
    }
    if (err) break;
    // A read of 0 bytes (the device's silence) is a chunk of 0 too.
    if (n == 0) {
      held.Addf("Serail->TCP %d bytes", 0);
      held.Commit();
    }
  }
  held.Commit();
  LogText(err.text);
  // A device that went away, or a client that cannot be written to, ends
  // the session. At a normal session end this is a no-op.
  conn->Close();
  session->portReadDone.store(true);
  Announce();
  ExitThread("ReadComm");
  EndPump(*session);
}

void TcpRead(const std::shared_ptr<Conn>& conn, const std::shared_ptr<SerialPort>& port,
             const std::shared_ptr<Session>& session) {
  EnterThread("ReadTCP");
  char buf[kReadAhead];
  Err err;
  bool abandoned = false;
  std::unique_ptr<ClientDecoder> decoder;
  if (session->com) {
    decoder = std::make_unique<ClientDecoder>(*port, *conn, *session);
    err = decoder->Start();
  }
  while (!err) {
    conn->SetReadDeadline(Clock::now() + tcpReadTimeout);
    size_t n = 0;
    err = conn->Read(buf, sizeof buf, &n);
    if (err) {
      if (err.Is(ErrKind::kTimeout)) {
        LogText("timeout read tcp");
        err = Err{};
        continue;
      }
      break;
    }
    Touch(*session);
    // The client's bytes cannot reach the device: end the session rather
    // than drop them silently.
    err = decoder ? decoder->Take(buf, n, &abandoned)
                  : SendToDevice(*port, *conn, *session, buf, n, &abandoned);
    Touch(*session);
    if (err) break;
    if (abandoned) {
      err = DiscardUntilEnd(*conn, &session->dropped);
      break;
    }
  }
  LogText(err.text);
  LogDropped(session->dropped);
  // A client that leaves the line in break would hold it there until the
  // next opener: some drivers keep break across a close. A line in break
  // cannot send what the session left queued either.
  if (session->com && session->com->breakOn && !port->SetBreak(false)) {
    session->com->breakOn = false;
    LogText("Line break off");
  }
  if (err.Is(ErrKind::kEndOfStream) && !abandoned) AwaitReplies(*port, *session);
  conn->Close();
  // Every byte logged as written reaches the device: what the line still
  // holds is thrown away only when it could not be sent in time (a stop
  // request, a stalled line, the time the line needs), as a port closed
  // with output queued waits for the line.
  if (abandoned || !DrainDevice(*port, *session)) LogDropped(port->DiscardOutput());
  session->tcpReadDone.store(true);
  Announce();
  port->Close();
  ExitThread("ReadTCP");
  EndPump(*session);
}

void WatchLine(const std::shared_ptr<SerialPort>& port, const std::shared_ptr<Conn>& conn,
               const std::shared_ptr<Session>& session) {
  EnterThread("WatchLine");
  ComSession& com = *session->com;
  unsigned lines = 0;
  Err err = port->GetModemLines(&lines);
  // The state at the start is the base that changes are reported against.
  if (!err) ModemNotification(com, lines);
  const bool modem = !err;
  while (modem && !session->tcpReadDone.load() && !session->stop.load()) {
    const unsigned before = lines;
    if (port->WaitModemChange(kModemInputs, &lines, kModemPoll)) break;  // closed or gone
    std::string out;
    if (((before ^ lines) & kModemInputs) != 0) {
      const unsigned value = ModemNotification(com, lines);
      // Reported when a bit the client asked for changed: a line's state,
      // or the change bit beside it.
      const unsigned changed = ModemStateBits(before ^ lines) | (value & 0x0Fu);
      const unsigned mask = com.modemMask.load();
      if ((changed & mask) != 0) AppendComReply(comport::kNotifyModemState, value & mask, &out);
    }
    unsigned events = 0;
    if (!port->TakeLineEvents(&events) && events != 0) {
      const unsigned bits = LineStateBits(events) & com.lineMask.load();
      if (bits != 0) AppendComReply(comport::kNotifyLineState, bits, &out);
    }
    size_t n = 0;
    if (!out.empty() && conn->Write(out.data(), out.size(), &n)) break;
  }
  // A device without modem lines has nothing to watch: its state is
  // answered on request only. Either way the worker lasts as long as the
  // session.
  {
    std::unique_lock<std::mutex> lock(sessionMutex);
    sessionChanged.wait(lock, [&] {
      return session->stop.load() || session->tcpReadDone.load() || session->portReadDone.load();
    });
  }
  ExitThread("WatchLine");
  EndPump(*session);
}

void ListenThread(const std::shared_ptr<Listener>& listener, const RelaySettings& settings) {
  EnterThread("Listen");
  // The first accept is tried even when a stop came before this thread got
  // here: the listening socket is closed by then, so the accept fails at
  // once and a stop leaves the same lines in the log however early it came.
  for (bool first = true; first || forever.load(); first = false) {
    std::shared_ptr<Conn> conn;
    Err err = listener->Accept(&conn);
    if (err) {
      LogText(err.text);
      if (!err.Is(ErrKind::kClosed) && forever.load())
        std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    if (!AdmitClient(*conn, settings.allow)) continue;
    LogText("Accepted");
    if (DropIfGone(*conn)) continue;
    std::shared_ptr<SerialPort> port = ConnectComm(settings.serial);
    if (!port) {
      RejectClient(*conn);
      continue;
    }
    auto session = std::make_shared<Session>(settings);
    session->clientWaiting = [listener] { return listener->ClientWaiting(); };
    if (settings.rfc2217) session->com = std::make_shared<ComSession>();
    AddPump(*session);
    if (Err e = StartWorker(PortRead, port, conn, session)) {
      EndPump(*session);
      LogText(e.text);
      conn->Close();
      port->Close();
      continue;
    }
    AddPump(*session);
    if (Err e = StartWorker(TcpRead, conn, port, session)) {
      // PortRead is running: closing the port ends it, and the supervisor
      // below waits for that as for any session.
      EndPump(*session);
      LogText(e.text);
      conn->Close();
      port->Close();
    } else if (session->com) {
      AddPump(*session);
      if (Err e = StartWorker(WatchLine, port, conn, session)) {
        // A session that cannot report the modem lines ends as on a stop.
        EndPump(*session);
        LogText(e.text);
        conn->Close();
      }
    }
    port.reset();
    std::unique_lock<std::mutex> lock(sessionMutex);
    while (session->pumps > 0) {
      if (sigReadConn.TryTake()) {
        lock.unlock();
        LogText("receive sigReadConn");
        session->stop.store(true);
        conn->Close();
        Announce();
        lock.lock();
        continue;
      }
      sessionChanged.wait(lock);
    }
  }
  ExitThread("Listen");
}
