// The acceptor: which clients are served, when, and in which session. A
// client beyond the session's places waits in the listening socket's queue,
// or with take-over ends the session's oldest stay; one place is one client
// at a time.
#include <cstring>
#include <thread>

#include "admit.h"
#include "heldport.h"
#include "logger.h"
#include "relay.h"
#include "runstate.h"
#include "session.h"
#include "workers.h"

namespace {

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

// Opens the port and starts a session for its first client; null when the
// client was turned away.
SessionPtr Serve(const std::shared_ptr<Listener>& listener, const std::shared_ptr<Conn>& conn,
                 const RelaySettings& settings) {
  std::shared_ptr<SerialPort> port = ConnectComm(settings.serial);
  if (!port) {
    RejectClient(*conn);
    return nullptr;
  }
  if (settings.hold.count() > 0) {
    const SerialConfig config = settings.serial;
    port = std::make_shared<HeldPort>(
        port, config.name, settings.hold,
        [config](const LineFormat& format, unsigned outputs, std::shared_ptr<SerialPort>* out) {
          return OpenSerialAs(config, format, outputs, out);
        });
  }
  auto session = std::make_shared<Session>(settings, std::move(port));
  session->clientWaiting = [listener] { return listener->ClientWaiting(); };
  RegisterSession(session);
  StartSession(session, conn);
  return session;
}

}  // namespace

void ListenThread(const std::shared_ptr<Listener>& listener, const RelaySettings& settings) {
  EnterThread("Listen");
  RefusalLog refusals;
  const auto places = static_cast<size_t>(std::max<int64_t>(1, settings.clients));
  SessionPtr current;
  // Waits for the session's workers (taking a stop request meanwhile), so
  // the port is closed before another session opens it.
  auto finish = [&] {
    if (!current) return;
    current->Supervise();
    UnregisterSession(current.get());
    current.reset();
  };
  // The first accept is tried even when a stop came before this thread got
  // here: the listening socket is closed by then, so the accept fails at
  // once and a stop leaves the same lines in the log however early it came.
  for (bool first = true; first || forever.load(); first = false) {
    // Waiting: the next client stays in the listening socket's queue until
    // a place is free; one place is free once its session has ended.
    if (current && !settings.takeover) {
      if (places == 1) {
        finish();
      } else {
        current->WaitForPlace(places);
      }
    }
    std::shared_ptr<Conn> conn = AcceptClient(*listener, settings, refusals);
    if (!conn) continue;
    if (places == 1) {
      // Take-over of the one place: the running session ends and is waited
      // for, and the newcomer's session opens the port anew.
      if (current && current->Running() && current->First()) {
        LogText("Take over: " + conn->RemoteAddr() + " replaces " + current->First()->name);
        current->Abort();
      }
      finish();
      LogText("Accepted");
      if (!DropIfGone(*conn)) current = Serve(listener, conn, settings);
      continue;
    }
    LogText("Accepted");
    if (DropIfGone(*conn)) continue;
    if (current) {
      if (ClientPtr oldest = current->ReplaceOldest(places))
        LogText("Take over: " + conn->RemoteAddr() + " replaces " + oldest->name);
      if (JoinSession(current, conn)) continue;
    }
    // The session's last client has left: its port closes before the
    // newcomer's session opens it.
    finish();
    current = Serve(listener, conn, settings);
  }
  finish();
  for (const auto& line : refusals.Flush()) LogText(line);
  ExitThread("Listen");
}
