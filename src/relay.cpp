#include "relay.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "logger.h"
#include "runstate.h"
#include "workers.h"

std::chrono::milliseconds tcpReadTimeout{600000};

const char kOpenFailureLine[] = "Open serial port failure\n";

namespace {

constexpr size_t kChunk = 256;

// A read takes whatever is waiting, up to this much, so that a busy stream
// costs one read per several chunks; the bytes still go on and are logged
// chunk by chunk.
constexpr size_t kReadAhead = 16 * kChunk;

// How long a rejected client may keep sending before the connection is
// closed anyway.
constexpr auto kRejectDrain = std::chrono::milliseconds(1000);

// A failing accept (no descriptors left, say) fails again at once; a short
// pause keeps that from becoming a busy loop that floods the log.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

template <typename Fn, typename... Args>
Err StartWorker(Fn fn, Args... args) {
  try {
    std::thread(fn, std::move(args)...).detach();
  } catch (const std::system_error& e) {
    return MakeErr(e.what());
  }
  return Err{};
}

// Tells the client why it is turned away. Closing a socket that still holds
// unread input sends a reset, and a reset can make the client's system throw
// the line away: so end our side first and drain theirs for a moment.
void RejectClient(Conn& conn) {
  size_t n = 0;
  conn.Write(kOpenFailureLine, std::strlen(kOpenFailureLine), &n);
  conn.CloseWrite();
  conn.SetReadDeadline(std::chrono::steady_clock::now() + kRejectDrain);
  char sink[kChunk];
  while (!conn.Read(sink, sizeof sink, &n)) {
  }
  conn.Close();
}

}  // namespace

void PortRead(std::shared_ptr<SerialPort> port, std::shared_ptr<Conn> conn) {
  EnterThread("ReadComm");
  char buf[kReadAhead];
  Err err;
  for (;;) {
    size_t n = 0;
    err = port->Read(buf, sizeof buf, &n);
    if (err) break;
    // A read of 0 bytes (the device's silence) is a chunk of 0 too.
    size_t at = 0;
    do {
      size_t len = std::min(kChunk, n - at);
      size_t written = 0;
      // The chunks of one read leave together; a gone client is noticed by
      // the other pump.
      conn->Write(buf + at, len, &written, at + len < n);
      Logf("Serail->TCP %d bytes", static_cast<int>(len));
      at += len;
    } while (at < n);
  }
  LogText(err.text);
  // A device that went away ends the session, so the client is not left
  // talking to nothing. At a normal session end this is a no-op.
  conn->Close();
  ExitThread("ReadComm");
}

void TcpRead(std::shared_ptr<Conn> conn, std::shared_ptr<SerialPort> port) {
  EnterThread("ReadTCP");
  char buf[kReadAhead];
  Err err;
  for (;;) {
    conn->SetReadDeadline(std::chrono::steady_clock::now() + tcpReadTimeout);
    size_t n = 0;
    err = conn->Read(buf, sizeof buf, &n);
    if (err) {
      if (err.timeout) {
        LogText("timeout read tcp");
        continue;
      }
      break;
    }
    for (size_t at = 0; at < n && !err; at += kChunk) {
      size_t len = std::min(kChunk, n - at);
      size_t written = 0;
      err = port->Write(buf + at, len, &written);
      if (!err) Logf("TCP->Serial %d bytes", static_cast<int>(len));
    }
    // The client's bytes cannot reach the device: end the session rather
    // than drop them silently.
    if (err) break;
  }
  LogText(err.text);
  conn->Close();
  port->Close();
  ExitThread("ReadTCP");
}

void ListenThread(std::shared_ptr<Listener> listener) {
  EnterThread("Listen");
  while (forever.load()) {
    std::shared_ptr<Conn> conn;
    Err err = listener->Accept(&conn);
    if (err) {
      LogText(err.text);
      if (!err.closed && forever.load()) std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    LogText("Accepted");
    std::shared_ptr<SerialPort> port = ConnectComm();
    if (!port) {
      RejectClient(*conn);
      continue;
    }
    if (Err e = StartWorker(PortRead, port, conn)) {
      LogText(e.text);
      conn->Close();
      port->Close();
      continue;
    }
    if (Err e = StartWorker(TcpRead, conn, port)) {
      // PortRead is running: closing the port ends it, and the supervisor
      // below waits for that as for any session.
      LogText(e.text);
      conn->Close();
      port->Close();
    }
    port.reset();
    bool supervising = true;
    while (supervising) {
      int entry;
      if (sigReadConn.TryTake(&entry)) {
        LogText("receive sigReadConn");
        conn->Close();
        continue;
      }
      std::this_thread::sleep_for(pollPeriod);
      if (ThreadCount() <= 1) supervising = false;
    }
  }
  ExitThread("Listen");
}
