// A session: the port object. It owns the open device, the line's state and
// 1..N clients in the order they joined, the workers that serve them and
// the stop. One client (-clients 1) is the case N = 1: its client is
// written directly by the device reader; with more places each client has
// a queue and a writer of its own. Whether a newcomer waits or takes over
// is the acceptor's policy (acceptor.cpp), not the session's.
#ifndef SERIALGATE_SESSION_H_
#define SERIALGATE_SESSION_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devicewrite.h"
#include "linecontrol.h"
#include "logger.h"
#include "net.h"
#include "relay.h"
#include "serial.h"

using Clock = std::chrono::steady_clock;

// Now on the steady clock, in ns: what the wind-down's quiet is measured
// from.
int64_t NowNs();

// One client of a session: its connection, its codec, its output path and
// its counts.
struct Client {
  Client(std::shared_ptr<Conn> conn, bool rfc2217, bool queued);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::shared_ptr<Conn> conn;
  const std::string name;
  // RFC 2217 mode: the client's own side of the protocol (negotiation, its
  // masks, its suspend); the line itself is the session's. Null in raw mode.
  const std::unique_ptr<ComSession> codec;
  // The output path: queued, with a writer of its own (several places), or
  // written directly by the device reader (one place).
  const bool queued;

  // Guarded by the session's lock. Device reads not yet written to the
  // client, each shared by every client it went to.
  std::deque<std::shared_ptr<const std::string>> queue;
  size_t queuedBytes = 0;  // what of queue is still to be written
  // The front read's bytes written already: the device reader wrote its
  // start itself, and its rest goes out before anything else.
  size_t frontSent = 0;
  // The device reader is writing to the client itself (FanOut): the writer
  // waits.
  bool busy = false;
  // Answers and notifications, written before the next device read.
  std::string answers;
  // Its place is free: it left, was dropped or replaced.
  bool gone = false;
  // It ended its stream and only waits for replies: it sends no commands,
  // so it owns the line no longer.
  bool windingDown = false;
  // WatchLine has taken the modem state as this client's base.
  bool modemBased = false;
  // The answers' writer has gone: what is queued and what comes is dropped.
  bool answersClosed = false;
  // Its writer waits here, so a read fanned out wakes each writer once.
  std::condition_variable ready;

  // Ended for a newcomer or dropped: what it sent and the device has not
  // taken never reaches the device.
  std::atomic<bool> aborted{false};
  // Nothing more can be written to it (a write failed): a wind-down waits
  // for no reply.
  std::atomic<bool> outputFailed{false};
  // When a byte of this client last moved (read from it, or taken by it).
  std::atomic<int64_t> lastByteNs{0};

  // Its reader's alone: bytes given up on, never written to the device; and
  // whether a refused line change was logged.
  size_t dropped = 0;
  bool refusalLogged = false;

  void Touch() { lastByteNs.store(NowNs()); }
  bool Suspended() const { return codec && codec->suspended.load(); }
};

using ClientPtr = std::shared_ptr<Client>;

class Session {
 public:
  Session(const RelaySettings& settings, std::shared_ptr<SerialPort> port);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const RelaySettings settings;
  const std::shared_ptr<SerialPort> port;
  // One place: the device reader writes the client itself.
  const bool direct;
  // The line's speed now, for the time the line needs to send a queue and
  // the bound of a client's queue.
  std::atomic<uint32_t> baud;
  // RFC 2217 mode: the line's one state (format, output lines, break, held
  // DTR/RTS changes) under lineMutex, changed by its owner's commands alone.
  // Null in raw mode.
  const std::unique_ptr<ComSession> line;
  std::mutex lineMutex;
  // The client that put the line in break, under lineMutex: its stay's end
  // takes the line out of it.
  const Client* breakBy = nullptr;
  // Turns at the device for the clients' writes.
  DeviceTurns turns;
  // A stop request (or a take-over of the one place) reached the session:
  // nothing more is waited for.
  std::atomic<bool> stop{false};
  // The device reader has ended: no more replies can come.
  std::atomic<bool> portReadDone{false};
  // The last client has closed the port.
  std::atomic<bool> portClosed{false};
  // When the device's last read came (ns); 0 while none has.
  std::atomic<int64_t> lastReadNs{0};
  // The device reader waits for room in a client's queue (FanOut); under
  // the session's lock.
  bool readerWaits = false;
  // Whether another client waits to be served; a wind-down that only
  // lingers for late replies then ends sooner. Empty: nobody can wait.
  std::function<bool()> clientWaiting;

  // The client of the one place (direct); null with several places.
  ClientPtr First() const { return first_; }

  // Lets a client in (no worker is started); null once the last client
  // has left and the port is closed or about to be. *count: the clients
  // now.
  ClientPtr Add(const std::shared_ptr<Conn>& conn, size_t* count = nullptr);
  // Takes the client out, true when it was the last. Logs its leaving with
  // several places.
  bool Leave(const ClientPtr& client);
  // The client of the several places that joined first, ended for a
  // newcomer when every place is taken; null while a place is free.
  ClientPtr ReplaceOldest(size_t places);
  // Waits until fewer than places clients are in, the session is closing
  // or a stop came (looked for once a poll period).
  void WaitForPlace(size_t places);

  // The client whose commands change the line (lineowner.h); null when
  // none sends any more.
  std::shared_ptr<Client> Owner();

  // Queues answers and notifications for the client, bounded by
  // kOutboxLimit: a client that would pass it is dropped (one place: the
  // session ends).
  void QueueAnswers(Client& client, const std::string& bytes);
  // Takes what is queued for the one place's client, waiting until there is
  // some, the session ends or the time is up.
  std::string TakeAnswers(Client& client, Clock::time_point until);
  // The answers' writer has gone: what is queued and what comes is dropped.
  void CloseAnswers(Client& client);

  // Drops a client: its place is free, its connection closed, what it
  // sent and the device has not taken never reaches the device. Under the
  // lock; returns line, to be logged once the lock is let go.
  std::string DropLocked(Client& client, std::string line);
  // The clients in join order; under the lock.
  const std::vector<ClientPtr>& ClientsLocked() const { return clients_; }

  // A worker that met a port error (the device went away) ends the
  // session: the first to meet one logs it and closes every connection.
  // False when another worker had already done so.
  bool EndOnPortError(const std::string& text);

  // Ends the session at once (the one place taken over, a client of it
  // dropped): what the clients sent and the device has not taken is
  // dropped, what the device sent and they have not taken is thrown away
  // with their connections.
  void Abort();

  // The session has ended for its readers: a stop, or the port closed.
  bool Ended() const { return stop.load() || portClosed.load(); }

  // Wakes every wait of the session's workers and supervisor.
  void Announce();
  template <typename Pred>
  bool WaitUntil(Clock::time_point until, Pred pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, until, pred);
  }
  template <typename Pred>
  void Wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, pred);
  }
  std::mutex& Mutex() { return mutex_; }
  std::condition_variable& Changed() { return changed_; }

  // A worker is counted in before its thread starts, so the supervisor can
  // never take "not yet started" for "ended", and out as its last step.
  void AddWorker();
  void EndWorker();
  bool Running();

  // Waits until every worker has ended. A stop request is taken the moment
  // it comes: "receive sigReadConn", then the stop flag is set and every
  // connection closed.
  void Supervise();

  // A stop request: every client's stay ends, and the port closes.
  void Stop();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ClientPtr> clients_;  // guarded by mutex_, in join order
  ClientPtr first_;
  bool closing_ = false;  // guarded by mutex_
  int workers_ = 0;       // guarded by mutex_
  std::atomic<bool> portFailed_{false};
};

using SessionPtr = std::shared_ptr<Session>;

// The live sessions: how a stop request reaches each of them. Registered
// by the acceptor for as long as it supervises them.
void RegisterSession(const SessionPtr& session);
void UnregisterSession(const Session* session);
// Wakes every live session's waits, for a stop request.
void AnnounceToSessions();

// Starts a session for its first client: the device reader, the client's
// workers and, in RFC 2217 mode, WatchLine. When one cannot start, the
// system's refusal is logged and the session ended; the supervisor still
// waits for those that did start. False then.
bool StartSession(const SessionPtr& session, const std::shared_ptr<Conn>& conn);
// Lets one more client in, with its workers; false once the session's last
// client has left (the port is closed or about to be).
bool JoinSession(const SessionPtr& session, const std::shared_ptr<Conn>& conn);

// The workers, each on a thread of its own (StartWorker).
// "ReadComm": the device to the clients.
void PortRead(const SessionPtr& session);
// "ReadTCP": one client to the device; its end is the client's leaving, and
// the last client's closes the port.
void TcpRead(const SessionPtr& session, const ClientPtr& client);
// "WriteTCP", with several places: one client's queue to its connection.
void WriteTcp(const SessionPtr& session, const ClientPtr& client);
// "WatchLine", RFC 2217 mode: the modem lines and the receiver's errors
// told to each client under its masks; with one place, the writer of its
// client's answers.
void WatchLine(const SessionPtr& session);

// The device-to-client chunk line, and the client-to-device one.
extern const char kToClientLine[];
extern const char kToDeviceLine[];

// Adds a "format" line per chunk of what a write took, stamped when it was
// taken; whoever commits the batch does so before waiting on anything, so
// the log never falls behind what the other side has. When a write takes a
// whole read, as it usually does, the lines are the read's chunks.
void AddTaken(LogBatch& batch, const char* format, size_t taken);

// The line for a client dropped because its answers and notifications
// passed their bound while it read none of them.
std::string UnreadAnswersLine(const std::string& client, size_t queued);

#endif  // SERIALGATE_SESSION_H_
