// The pumps that move the bytes: the device reader, each client's reader
// and, with several places, writer, and in RFC 2217 mode the line watcher;
// and the stop sequence.
#include "relay.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "decoder.h"
#include "fanout.h"
#include "linecontrol.h"
#include "logger.h"
#include "runstate.h"
#include "session.h"
#include "telnet.h"
#include "winddown.h"
#include "workers.h"

const char kOpenFailureLine[] = "Open serial port failure\n";

namespace {

void CommitHeld(void* batch) { static_cast<LogBatch*>(batch)->Commit(); }

// Payload bytes whose escaped form lies wholly in escaped[0, k): each 0xFF
// went out as two.
size_t PayloadIn(const char* escaped, size_t k) {
  const auto iacs =
      static_cast<size_t>(std::count(escaped, escaped + k, static_cast<char>(telnet::kIac)));
  return k - iacs + iacs / 2;
}

// The one place's client written from the device reader: one write for the
// whole read where the connection takes it. The chunk lines join those held
// in *held, which are written out before the connection is waited for. A
// client that reads slowly still takes bytes: each take counts as movement
// for the wind-down. In RFC 2217 mode (escaped non-null) the bytes go out
// with every 0xFF doubled, and the send path is held for the whole read, so
// no answer lands between the two halves of a doubled byte; the chunk lines
// count the device's bytes, not the doubling.
Err SendToClient(Client& client, const char* buf, size_t n, char* escaped, LogBatch* held) {
  Conn& conn = *client.conn;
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
    if (k > 0) client.Touch();
    const size_t payload = len == n ? taken : PayloadIn(buf, taken);
    AddTaken(*held, kToClientLine, payload - logged);
    logged = payload;
  }
  return err;
}

// Waits while the one place's client has asked for the device's bytes to
// be held back, until it resumes (true) or the session ends (false). The
// port is not read meanwhile, so whether the device is still there is
// looked at once a check period: one that went away ends the session all
// the same.
bool AwaitResume(Session& session, Client& client) {
  const auto step = session.settings.windDown.writeCheck;
  for (;;) {
    const bool resumed = session.WaitUntil(Clock::now() + step, [&] {
      return !client.Suspended() || session.Ended() || session.portReadDone.load();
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

// WatchLine's view of the modem lines at a client's start: the base its
// changes are reported against.
void BaseModemState(Session& session, unsigned lines) {
  std::lock_guard<std::mutex> lock(session.Mutex());
  for (const ClientPtr& c : session.ClientsLocked()) {
    if (c->modemBased) continue;
    ModemNotification(*c->codec, lines);
    c->modemBased = true;
  }
}

}  // namespace

void PortRead(const SessionPtr& session) {
  EnterThread("ReadComm");
  Session& s = *session;
  const ClientPtr first = s.First();
  std::unique_ptr<char[]> buf(new char[kReadAhead]);
  // RFC 2217 mode: room for a read with every byte doubled, done once for
  // every client.
  std::unique_ptr<char[]> escaped;
  if (s.line) escaped.reset(new char[2 * kReadAhead]);
  // While the device streams, read follows read with no wait between them,
  // and one log write serves many; the held lines go out before any wait.
  LogBatch held;
  Err err;
  bool portErr = false;
  // FLOWCONTROL-SUSPEND with one place: the device's bytes wait in the
  // driver, and what a read under way when it came waits here, until the
  // client resumes. False when the session ended meanwhile: what was read
  // is nobody's then, and the next read fails as the port closes. With
  // several places each client's writer holds its own queue back instead.
  auto awaitResume = [&] {
    if (!first || !first->Suspended()) return true;
    held.Commit();
    return AwaitResume(s, *first);
  };
  for (;;) {
    awaitResume();
    size_t n = 0;
    err = s.port->Read(buf.get(), kReadAhead, &n, BeforeWait{CommitHeld, &held});
    portErr = static_cast<bool>(err);
    // Bytes that came with an error are still the device's: pass them on.
    if (n > 0) {
      s.lastReadNs.store(NowNs());
      if (first) {
        if (awaitResume()) {
          if (Err werr = SendToClient(*first, buf.get(), n, escaped.get(), &held)) {
            err = werr;
            portErr = false;
            break;
          }
        }
      } else {
        AddTaken(held, kToClientLine, n);
        const char* out = buf.get();
        size_t len = n;
        if (escaped && std::memchr(out, telnet::kIac, n) != nullptr) {
          len = TelnetEscape(out, n, escaped.get());
          out = escaped.get();
        }
        FanOut(s, out, len, &held);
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
  // A device that went away, or the one client that cannot be written to,
  // ends the session; the first worker to meet a port error logs it. At a
  // normal session end the close is a no-op.
  if (portErr && !err.Is(ErrKind::kClosed)) {
    s.EndOnPortError(err.text);
  } else {
    LogText(err.text);
  }
  if (first) first->conn->Close();
  s.portReadDone.store(true);
  s.Announce();
  ExitThread("ReadComm");
  s.EndWorker();
}

void TcpRead(const SessionPtr& session, const ClientPtr& client) {
  EnterThread("ReadTCP");
  Session& s = *session;
  Client& c = *client;
  Conn& conn = *c.conn;
  std::unique_ptr<char[]> buf(new char[kReadAhead]);
  Err err;
  bool abandoned = false;
  std::unique_ptr<ClientDecoder> decoder;
  if (c.codec) {
    decoder = std::make_unique<ClientDecoder>(s, c);
    decoder->Start();
  }
  while (!err) {
    if (decoder && decoder->TakeClientErr(&err)) break;
    // A DTR or RTS change held for its pair is applied when its time is up,
    // whether the client sends more or not, by whichever client's reader
    // wakes first.
    Clock::time_point held = Clock::time_point::max();
    if (s.line) {
      std::lock_guard<std::mutex> lock(s.lineMutex);
      held = HeldOutputsDue(*s.line);
    }
    const Clock::time_point timeout = Clock::now() + s.settings.tcpReadTimeout;
    conn.SetReadDeadline(std::min(held, timeout));
    size_t n = 0;
    err = conn.Read(buf.get(), kReadAhead, &n);
    if (err) {
      if (err.Is(ErrKind::kTimeout)) {
        if (held < timeout) {
          std::lock_guard<std::mutex> lock(s.lineMutex);
          err = ExpireHeldOutputs(*s.line, *s.port, Clock::now());
          continue;
        }
        LogText("timeout read tcp");
        err = Err{};
        continue;
      }
      break;
    }
    c.Touch();
    // The client's bytes cannot reach the device: end its stay rather than
    // drop them silently.
    err = decoder ? decoder->Take(buf.get(), n, &abandoned)
                  : SendToDevice(s, c, buf.get(), n, &abandoned);
    c.Touch();
    if (err) break;
    if (abandoned) {
      err = DiscardUntilEnd(s, c);
      break;
    }
  }
  LogText(err.text);
  LogDropped(c.dropped);
  // A change the owner held for its pair is its last word on the line, and
  // a break it left on would hold the line for whoever comes next.
  if (s.line && s.Owner() == client) {
    std::lock_guard<std::mutex> lock(s.lineMutex);
    ReleaseHeldOutputs(*s.line, *s.port);
  }
  ClearBreak(s, &c);
  if (err.Is(ErrKind::kEndOfStream) && !abandoned) AwaitReplies(s, c);
  conn.Close();
  if (s.Leave(client)) CloseForLastClient(s, abandoned);
  ExitThread("ReadTCP");
  s.EndWorker();
}

void WriteTcp(const SessionPtr& session, const ClientPtr& client) {
  EnterThread("WriteTCP");
  Session& s = *session;
  Client& c = *client;
  std::unique_lock<std::mutex> lock(s.Mutex());
  for (;;) {
    // A read whose start the device reader wrote goes on first: an answer
    // must not land inside it (between the halves of a doubled 0xFF).
    auto partial = [&] { return !c.queue.empty() && c.frontSent > 0; };
    c.ready.wait(lock, [&] {
      return c.gone ||
             (!c.busy && (partial() || !c.answers.empty() || (!c.queue.empty() && !c.Suspended())));
    });
    if (c.gone) break;
    std::string answers;
    std::shared_ptr<const std::string> read;
    size_t from = 0;
    if (partial() || c.answers.empty()) {
      read = c.queue.front();
      from = c.frontSent;
    } else {
      answers.swap(c.answers);
    }
    lock.unlock();
    const char* out = read ? read->data() + from : answers.data();
    const size_t len = read ? read->size() - from : answers.size();
    size_t n = 0;
    Err err = c.conn->Write(out, len, &n);
    if (n > 0) c.Touch();
    lock.lock();
    // A purge, or a drop, may have emptied the queue meanwhile.
    if (read && !c.queue.empty() && c.queue.front() == read) {
      c.queue.pop_front();
      c.queuedBytes -= read->size() - from;
      c.frontSent = 0;
    }
    if (err) {
      c.outputFailed.store(true);
      // Closed here (dropped, replaced, a stop) says nothing new.
      if (!err.Is(ErrKind::kClosed)) LogText(err.text);
    }
    // The device reader may wait for room, a wind-down for the queue to go
    // out or for a client that can no longer be written to; nobody else is
    // woken by a write (the acceptor waits on the same condition).
    if (err || s.readerWaits || (c.windingDown && c.queue.empty())) s.Changed().notify_all();
    if (err) break;
  }
  lock.unlock();
  c.conn->Close();
  ExitThread("WriteTCP");
  s.EndWorker();
}

void WatchLine(const SessionPtr& session) {
  EnterThread("WatchLine");
  Session& s = *session;
  const ClientPtr first = s.First();
  unsigned lines = 0;
  const bool modem = !s.port->GetModemLines(&lines);
  auto over = [&] { return s.Ended() || s.portReadDone.load(); };
  // Answers to the one place's client go out the moment they are queued;
  // the modem lines are looked at every kModemPoll, where the device has
  // them. A device without them is answered on request only.
  Clock::time_point next = Clock::now() + kModemPoll;
  while (!over()) {
    if (modem) BaseModemState(s, lines);
    std::string out;
    if (first) {
      out = s.TakeAnswers(*first, modem ? Clock::now() + kModemPoll : Clock::time_point::max());
    } else if (!modem) {
      s.Wait(over);
      break;
    } else {
      s.WaitUntil(next, over);
      if (over()) break;
      if (Clock::now() < next) continue;
      next = Clock::now() + kModemPoll;
    }
    if (modem) {
      const unsigned before = lines;
      if (Err e = s.port->GetModemLines(&lines)) {
        // The device went away: the session ends, whatever the clients asked.
        if (!e.Is(ErrKind::kClosed)) s.EndOnPortError(e.text);
        break;
      }
      unsigned events = 0;
      const bool haveEvents = !s.port->TakeLineEvents(&events);
      if (first) {
        AppendModemChange(*first->codec, before, lines, &out);
        if (haveEvents) AppendLineEvents(*first->codec, events, &out);
      } else {
        std::vector<ClientPtr> clients;
        {
          std::lock_guard<std::mutex> lock(s.Mutex());
          clients = s.ClientsLocked();
        }
        for (const ClientPtr& c : clients) {
          std::string theirs;
          AppendModemChange(*c->codec, before, lines, &theirs);
          if (haveEvents) AppendLineEvents(*c->codec, events, &theirs);
          s.QueueAnswers(*c, theirs);
        }
      }
    }
    size_t n = 0;
    if (first && !out.empty() && first->conn->Write(out.data(), out.size(), &n)) break;
  }
  // Nothing more reaches the one client from here: a worker that queues an
  // answer does not wait for room.
  if (first) s.CloseAnswers(*first);
  s.Wait(over);
  ExitThread("WatchLine");
  s.EndWorker();
}

void RequestSessionStop() {
  sigReadConn.TryPut();
  AnnounceToSessions();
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
