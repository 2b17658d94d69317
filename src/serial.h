// The serial port of a session: opened with its line settings, shared by the
// two pumps, closed by one of them.
#ifndef SERIALGATE_SERIAL_H_
#define SERIALGATE_SERIAL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "err.h"
#include "tuning.h"
#include "waithook.h"

struct SerialConfig {
  std::string name;       // as given on the command line
  int64_t baud = 115200;  // only the low 32 bits reach the device
  // A read with no byte for this long returns 0 bytes and no error.
  std::chrono::milliseconds readTimeout = kReadTimeout;
};

// One Read and one Write may run at the same time on two threads; Close
// takes neither lock and wakes both. After Close every operation fails at
// once; the object stays valid until its last owner lets go.
class SerialPort {
 public:
  struct Impl;
  explicit SerialPort(std::unique_ptr<Impl> impl);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Returns at once with the bytes already received (up to len), else waits
  // for the first byte and returns what has arrived by then, or 0 bytes and
  // no error after the read time-out. A device that hung up is an error.
  // beforeWait runs each time the read is about to wait.
  Err Read(char* buf, size_t len, size_t* n, BeforeWait beforeWait = {});
  // Writes all len bytes or fails; no time-out.
  Err Write(const char* buf, size_t len, size_t* n);
  // Writes what the device takes now; when it takes nothing, waits up to
  // maxWait for room and tries once more. *n may be 0 with no error when the
  // wait ran out, so the caller can look around (a stop, a stalled device).
  Err WriteSome(const char* buf, size_t len, size_t* n, std::chrono::milliseconds maxWait);
  // Bytes written but not yet sent down the line, as far as the system
  // tells; 0 when it cannot tell.
  size_t OutputQueued();
  // Throws away output not yet sent down the line: a port closed with
  // output queued waits until the line has sent it.
  void DiscardOutput();
  // Leaves the port free for the next opener; output still queued is
  // sent first by the system.
  Err Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// The device the platform opens for a port name.
std::string SerialDevicePath(const std::string& name);

// Opens and configures the port, with whatever the device sent before this
// moment discarded; on failure the error is the system's text.
Err OpenSerial(const SerialConfig& config, std::shared_ptr<SerialPort>* out);

// The serial read time-out of every session.
extern std::chrono::milliseconds serialReadTimeout;

// Opens the port named by the command line for a new session; logs why and
// returns null when it cannot.
std::shared_ptr<SerialPort> ConnectComm();

#endif  // SERIALGATE_SERIAL_H_
