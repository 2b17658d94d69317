// A session (one client, one port, its workers and its state), the listener
// that admits clients one at a time, and the stop sequence.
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
};

struct ComSession;

// One client's session: it owns its connection, its port, its settings and
// the state its workers share, with the lock and condition variable that
// guard and announce it. Workers hold it through std::shared_ptr, so it
// lives until the last of them has let go.
class Session {
 public:
  using Clock = std::chrono::steady_clock;

  Session(const RelaySettings& settings, std::shared_ptr<Conn> conn,
          std::shared_ptr<SerialPort> port);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const RelaySettings settings;
  const std::shared_ptr<Conn> conn;
  const std::shared_ptr<SerialPort> port;
  // The line's speed now, for the time the line needs to send a queue.
  std::atomic<uint32_t> baud;
  // RFC 2217 mode's codec and line state, used by every worker of the
  // session; null in raw mode.
  const std::shared_ptr<ComSession> com;
  // The network-to-serial pump has closed the port: nothing more reaches
  // the device.
  std::atomic<bool> tcpReadDone{false};
  // A stop request reached the session: nothing more is waited for.
  std::atomic<bool> stop{false};
  // The serial-to-network pump has ended: no more replies can come.
  std::atomic<bool> portReadDone{false};
  // When a byte last moved either way (steady clock, ns); 0 while none has.
  std::atomic<int64_t> lastByteNs{0};
  // Whether another client waits for the port; a wind-down that only
  // lingers for late replies then ends sooner. Empty: nobody can wait.
  std::function<bool()> clientWaiting;
  // Client bytes given up on at the session's end, never written to the
  // device; the network-to-serial pump's alone.
  size_t dropped = 0;

  // Bytes moved: read from either side, or taken by either side.
  void Touch();
  // Wakes every wait of this session's workers and supervisor.
  void Announce();
  // Waits until pred() holds (checked under the session's lock) or the
  // time is up; true when pred() held.
  template <typename Pred>
  bool WaitUntil(Clock::time_point until, Pred pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, until, pred);
  }
  // The same with no time limit.
  template <typename Pred>
  void Wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, pred);
  }
  // The session has ended for its workers: a stop, or the port closed.
  bool Ended() const { return stop.load() || tcpReadDone.load(); }

  // A worker is counted in before its thread starts, so the supervisor can
  // never take "not yet started" for "ended", and out as its last step.
  void AddPump();
  void EndPump();

  // A worker that met a port error (the device went away) ends the
  // session: the first to meet one logs it and closes the connection, so
  // the client learns of it and the network-to-serial pump closes the
  // port. False when another worker had already done so.
  bool EndOnPortError(const std::string& text);

  // The connection's output path for what is not the device's bytes
  // (RFC 2217's answers and notifications): queued here, and written by
  // the worker that writes the client (WatchLine), so that no worker that
  // only needs to answer waits for the client to read. Bounded: a client
  // whose answers would pass kOutboxLimit is dropped (Abort).
  void QueueForClient(const std::string& bytes);
  // Takes what is queued, waiting until there is some, the session ends or
  // the time is up; empty when there is none.
  std::string TakeForClient(Clock::time_point until);
  // The writer has gone: what is queued and what comes is dropped.
  void CloseOutbox();

  // Whether a worker of the session still runs.
  bool Running();

  // Ends the session at once, for a newcomer (take-over) or a client
  // dropped: what its client sent and the device has not taken is dropped,
  // what the device sent and its client has not taken is thrown away with
  // its connection.
  void Abort();

  // Waits until every worker has ended. A stop request is taken the moment
  // it comes: "receive sigReadConn", then the session's stop flag is set
  // and its connection closed.
  void Supervise();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int pumps_ = 0;              // guarded by mutex_
  std::string outbox_;         // guarded by mutex_
  bool outboxClosed_ = false;  // guarded by mutex_
  std::atomic<bool> portFailed_{false};
};

// The live sessions: how a stop request reaches each of them.
// Registered by the supervisor for as long as it supervises.
void RegisterSession(const std::shared_ptr<Session>& session);
void UnregisterSession(const Session* session);

// A port shared by several clients (-clients above 1): one session whose
// device reader fans each read out to every client's bounded queue; a
// client that falls behind the others is dropped. Opaque outside relay.cpp.
struct Shared;

// Starts a shared session on an open port: its device reader, and in
// RFC 2217 mode the worker that watches the line. Null when one cannot
// start (logged as client's, the first client; the port is closed).
std::shared_ptr<Shared> StartShared(const RelaySettings& settings, std::shared_ptr<SerialPort> port,
                                    const std::string& client);
// Lets a client in, with a writer and a reader of its own; false once the
// session's last client has left (the port is closed or about to be).
bool JoinShared(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Conn>& conn);
// Waits until every worker of the shared session has ended.
void AwaitShared(Shared& shared);
// Ends every client's stay (a stop request) and waits for the workers.
void StopShared(Shared& shared);

// The workers run on threads of their own (StartWorker), which hold what
// they are given for as long as they run.

// Worker "Listen": accepts clients, admits one at a time (the next client
// is accepted only once the last session has ended), and supervises each.
// With take-over it keeps accepting while a session runs: a newcomer ends
// the running session, which is waited for, and is then served.
void ListenThread(const std::shared_ptr<Listener>& listener, const RelaySettings& settings);

// Worker "ReadComm": serial port to client.
void PortRead(const std::shared_ptr<Session>& session);

// Worker "ReadTCP": client to serial port; ends the session.
void TcpRead(const std::shared_ptr<Session>& session);

// Worker "WatchLine", RFC 2217 mode only: writes the answers the other
// workers queued, and tells the client of changes of the modem lines and of
// the receiver's errors, as its masks ask, once it agreed to
// COM-PORT-OPTION.
void WatchLine(const std::shared_ptr<Session>& session);

// Opens the session for an accepted client: a dead queued connection is
// dropped, a port that cannot be opened turns the client away; null then.
std::shared_ptr<Session> AdmitClient(const std::shared_ptr<Conn>& conn,
                                     const RelaySettings& settings);

// Starts the session's workers (in RFC 2217 mode WatchLine too). When one
// cannot start, the system's refusal is logged and the session is ended;
// the supervisor still waits for those that did start.
void StartSession(const std::shared_ptr<Session>& session);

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
