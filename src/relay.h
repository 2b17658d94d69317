// What every session starts from, the listener that serves clients, and
// the stop sequence. The session itself is in session.h.
#ifndef SERIALGATE_RELAY_H_
#define SERIALGATE_RELAY_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "allow.h"
#include "net.h"
#include "serial.h"
#include "tuning.h"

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

// What every session starts from: the command line's values and the
// tuning, fixed for the process's life (tests shorten the tuning per
// session). A session's own line settings start here and may change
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
  // A client read's deadline, renewed before every read.
  std::chrono::milliseconds tcpReadTimeout = kReadTimeout;
  WindDown windDown;
  // What every accepted connection gets.
  TcpTimers tcp;
  // A client that arrives while a session runs ends that session and is
  // served at once, rather than waiting for it to end.
  bool takeover = false;
  // Up to this many clients share one session; 1 is one client at a time.
  int64_t clients = 1;
  // A session whose device goes away keeps its clients this long while the
  // device is opened again by its name (HeldPort); 0 ends the session.
  std::chrono::nanoseconds hold{0};
};

// Worker "Listen": accepts clients and serves each in a session of
// settings.clients places: a client beyond them waits in the listening
// socket's queue, or with take-over ends the oldest stay (acceptor.cpp).
void ListenThread(const std::shared_ptr<Listener>& listener, const RelaySettings& settings);

// Tells every live session to end: puts the entry into sigReadConn and
// wakes the supervisors at once.
void RequestSessionStop();

// The stop sequence, in its order: the running flag is cleared before the
// listening socket is closed, so the listener finds it cleared when its
// accept fails, and only then are the sessions told to end.
void RequestStop(Listener& listener);

// Waits until every worker has ended, logging "waiting others exit." first
// and "waiting...N" for each full period it waits.
void DrainWorkers(std::chrono::milliseconds period = kPollPeriod);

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
