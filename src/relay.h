// The listener and session supervisor, and the two pumps of a session.
#ifndef SERIALGATE_RELAY_H_
#define SERIALGATE_RELAY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "net.h"
#include "serial.h"

// Read deadline of the network-to-serial pump, renewed before every read.
extern std::chrono::milliseconds tcpReadTimeout;

// The 25 bytes a client receives when the serial port cannot be opened.
extern const char kOpenFailureLine[];

// Bytes move and are logged in chunks of at most this many.
constexpr size_t kChunk = 256;
// A read takes whatever is waiting, up to this much, and passes it on in one
// write; the log still has a line per chunk.
constexpr size_t kReadAhead = 64 * 1024;

// How a session winds down; the values are the defaults.
struct WindDown {
  // After the client's end of stream the device's replies still reach the
  // client until the exchange has been quiet this long...
  std::chrono::milliseconds quiet{500};
  // ...but for no longer than this.
  std::chrono::milliseconds replyLimit{5000};
  // A device that has taken no byte for this long is stalled.
  std::chrono::milliseconds stall{1000};
  // How often a write to a device that takes nothing looks around.
  std::chrono::milliseconds writeCheck{200};
  // Added to the time the baud rate needs to send what is queued.
  std::chrono::milliseconds drainMargin{1000};
};
extern WindDown windDown;

// What the supervisor and the two pumps of one session share.
struct Session {
  explicit Session(int64_t baud) : baud(baud) {}
  const int64_t baud;
  // A stop request reached the session: nothing more is waited for.
  std::atomic<bool> stop{false};
  // The serial-to-network pump has ended: no more replies can come.
  std::atomic<bool> portReadDone{false};
  // When a byte last moved either way (steady clock, ns); 0 while none has.
  std::atomic<int64_t> lastByteNs{0};
  // Pumps not yet ended; guarded by the session lock in relay.cpp.
  int pumps = 0;
};

// Worker "Listen": accepts clients one at a time and supervises each session.
void ListenThread(std::shared_ptr<Listener> listener);

// Worker "ReadComm": serial port to client.
void PortRead(std::shared_ptr<SerialPort> port, std::shared_ptr<Conn> conn,
              std::shared_ptr<Session> session);

// Worker "ReadTCP": client to serial port; ends the session.
void TcpRead(std::shared_ptr<Conn> conn, std::shared_ptr<SerialPort> port,
             std::shared_ptr<Session> session);

// Counts a pump in before it starts.
void AddPump(Session& session);

// Waits until every pump of the session has ended.
void WaitPumps(Session& session);

// Tells the running session, if any, to end: puts the entry into
// sigReadConn and wakes the supervisor at once.
void RequestSessionStop();

#endif  // SERIALGATE_RELAY_H_
