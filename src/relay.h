// The listener and session supervisor, and the two pumps of a session.
#ifndef SERIALGATE_RELAY_H_
#define SERIALGATE_RELAY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "allow.h"
#include "net.h"
#include "serial.h"
#include "tuning.h"

// Read deadline of the network-to-serial pump, renewed before every read.
extern std::chrono::milliseconds tcpReadTimeout;

// The 25 bytes a client receives when the serial port cannot be opened.
extern const char kOpenFailureLine[];

// How a session winds down (see tuning.h).
struct WindDown {
  std::chrono::milliseconds quiet = kReplyQuiet;
  std::chrono::milliseconds replyLimit = kReplyLimit;
  std::chrono::milliseconds stall = kStall;
  std::chrono::milliseconds writeCheck = kWriteCheck;
  std::chrono::milliseconds drainMargin = kDrainMargin;
};
extern WindDown windDown;

// What every session starts from: the command line's values, fixed for the
// process's life. A session's own line settings start here and may change
// (RFC 2217 mode); they never reach the next session.
struct RelaySettings {
  SerialConfig serial;  // the port, its baud and read time-out
  // Each session speaks the access server's side of RFC 2217 rather than
  // relaying raw bytes.
  bool rfc2217 = false;
  // RFC 2217 mode: how long a DTR or RTS change is held for the other
  // line's, so that both reach the line in one change; 0 applies each at
  // once.
  std::chrono::nanoseconds controlBatch{0};
  // The clients let in (-allow); every client when empty.
  std::vector<AllowNet> allow;
};

struct ComSession;

// What the supervisor and the pumps of one session share.
struct Session {
  explicit Session(const RelaySettings& settings)
      : settings(settings),
        baud(static_cast<uint32_t>(static_cast<uint64_t>(settings.serial.baud))) {}
  const RelaySettings settings;
  // The line's speed now, for the time the line needs to send a queue.
  std::atomic<uint32_t> baud;
  // RFC 2217 mode's state; null in raw mode.
  std::shared_ptr<ComSession> com;
  // The network-to-serial pump is about to close the port: nothing more
  // reaches the device.
  std::atomic<bool> tcpReadDone{false};
  // A stop request reached the session: nothing more is waited for.
  std::atomic<bool> stop{false};
  // The serial-to-network pump has ended: no more replies can come.
  std::atomic<bool> portReadDone{false};
  // When a byte last moved either way (steady clock, ns); 0 while none has.
  std::atomic<int64_t> lastByteNs{0};
  // Pumps not yet ended; guarded by the session lock in relay.cpp.
  int pumps = 0;
  // Whether another client waits for the port; a wind-down that only
  // lingers for late replies then ends sooner. Empty: nobody can wait.
  std::function<bool()> clientWaiting;
  // Client bytes given up on at the session's end, never written to the
  // device; the network-to-serial pump's alone.
  size_t dropped = 0;
};

// The workers run on threads of their own (StartWorker), which hold what
// they are given for as long as they run.

// Worker "Listen": accepts clients one at a time and supervises each session.
void ListenThread(const std::shared_ptr<Listener>& listener, const RelaySettings& settings);

// Worker "ReadComm": serial port to client.
void PortRead(const std::shared_ptr<SerialPort>& port, const std::shared_ptr<Conn>& conn,
              const std::shared_ptr<Session>& session);

// Worker "ReadTCP": client to serial port; ends the session.
void TcpRead(const std::shared_ptr<Conn>& conn, const std::shared_ptr<SerialPort>& port,
             const std::shared_ptr<Session>& session);

// Worker "WatchLine", RFC 2217 mode only: tells the client of changes of
// the modem lines and of the receiver's errors, as its masks ask.
void WatchLine(const std::shared_ptr<SerialPort>& port, const std::shared_ptr<Conn>& conn,
               const std::shared_ptr<Session>& session);

// Counts a pump in before it starts.
void AddPump(Session& session);

// Tells the running session, if any, to end: puts the entry into
// sigReadConn and wakes the supervisor at once.
void RequestSessionStop();

// The stop sequence, in its order: the running flag is cleared before the
// listening socket is closed, so the listener finds it cleared when its
// accept fails, and only then is the session told to end.
void RequestStop(Listener& listener);

// Waits until every worker has ended, logging "waiting others exit." first
// and "waiting...N" for each full poll period it waits.
void DrainWorkers();

// Runs fn(args...) on a detached thread of its own; the system's refusal to
// start one is the error.
template <typename Fn, typename... Args>
Err StartWorker(Fn fn, Args... args) {
  try {
    std::thread(fn, std::move(args)...).detach();
  } catch (const std::system_error& e) {
    return MakeErr(e.what());
  }
  return Err{};
}

#endif  // SERIALGATE_RELAY_H_
