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

// The line speed when the command line names none.
constexpr uint32_t kDefaultBaud = 115200;

// The speed a configured baud gives the line: its low 32 bits (the command
// line takes only 1 to 2^32-1).
inline uint32_t LineBaud(int64_t baud) {
  return static_cast<uint32_t>(static_cast<uint64_t>(baud));
}

struct SerialConfig {
  std::string name;             // as given on the command line
  int64_t baud = kDefaultBaud;  // only LineBaud(baud) reaches the device
  // A read with no byte for this long returns 0 bytes and no error.
  std::chrono::milliseconds readTimeout = kReadTimeout;
};

// The line's format and flow control. A port opens with the configured
// baud, 8 data bits, no parity, 1 stop bit and no flow control; a client in
// RFC 2217 mode may change any of them for its session.
enum class Parity { kNone, kOdd, kEven, kMark, kSpace };
enum class StopBits { kOne, kTwo, kOneAndHalf };
enum class FlowControl { kNone, kXonXoff, kHardware };

struct LineFormat {
  uint32_t baud = kDefaultBaud;
  int dataBits = 8;  // 5 to 8
  Parity parity = Parity::kNone;
  StopBits stopBits = StopBits::kOne;
  FlowControl flow = FlowControl::kNone;

  bool operator==(const LineFormat& o) const {
    return baud == o.baud && dataBits == o.dataBits && parity == o.parity &&
           stopBits == o.stopBits && flow == o.flow;
  }
  bool operator!=(const LineFormat& o) const { return !(*this == o); }
};

// The modem lines as bits: the outputs DTR and RTS, the inputs CTS, DSR, RI
// and CD.
enum ModemLine : unsigned {
  kLineDtr = 1,
  kLineRts = 2,
  kLineCts = 4,
  kLineDsr = 8,
  kLineRi = 16,
  kLineCd = 32,
};
constexpr unsigned kModemInputs = kLineCts | kLineDsr | kLineRi | kLineCd;
// The outputs a port opens with, and every session starts from: DTR up, RTS
// down (the ModemLine bits of those that are up).
constexpr unsigned kOpenOutputs = kLineDtr;

// What the receiver met on the line, as bits.
enum LineEvent : unsigned {
  kEventBreak = 1,    // a break arrived
  kEventFraming = 2,  // a byte without its stop bit
  kEventParity = 4,   // a byte with the wrong parity
  kEventOverrun = 8,  // bytes lost because the receiver was full
};

// One Read and one Write may run at the same time on two threads; Close
// takes neither lock and wakes both. After Close every operation fails at
// once; the object stays valid until its last owner lets go.
//
// The platform's port (Impl: serial_platform.h, and the twin CMake picks) is
// what OpenSerial makes. Every operation is virtual so that a test can
// hand the relay a device of its own (tests/fakeport.h) with modem lines,
// line events, errors and writes that stall, which no pseudo-terminal has.
class SerialPort {
 public:
  struct Impl;
  explicit SerialPort(std::unique_ptr<Impl> impl);
  virtual ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Returns at once with the bytes already received (up to len), else waits
  // for the first byte and returns what has arrived by then, or 0 bytes and
  // no error after the read time-out. A device that hung up is an error.
  // beforeWait runs each time the read is about to wait.
  virtual Err Read(char* buf, size_t len, size_t* n, BeforeWait beforeWait = {});
  // Writes all len bytes or fails; no time-out.
  virtual Err Write(const char* buf, size_t len, size_t* n);
  // Writes what the device takes now; when it takes nothing, waits up to
  // maxWait for room and tries once more. *n may be 0 with no error when the
  // wait ran out, so the caller can look around (a stop, a stalled device).
  virtual Err WriteSome(const char* buf, size_t len, size_t* n, std::chrono::milliseconds maxWait);
  // Bytes written but not yet sent down the line, as far as the system
  // tells; 0 when it cannot tell.
  virtual size_t OutputQueued();
  // Throws away output not yet sent down the line, as a port closed with
  // output queued waits until the line has sent it; returns how many bytes
  // went, as far as the system tells. A device whose driver keeps no output
  // queue of its own (a pseudo-terminal) loses nothing: what was written
  // waits for its reader, and its close never waits.
  virtual size_t DiscardOutput();
  // Leaves the port free for the next opener; output still queued is
  // sent first by the system. The port gets back the settings it had
  // before OpenSerial changed them (termios with both speeds on POSIX, the
  // DCB on Windows), so other programs that use it between sessions find
  // it as they left it.
  virtual Err Close();

  // Line control. Each call acts on the line at once: it waits neither for
  // output to drain nor for a Read or Write in progress on another thread,
  // and it may run beside them. Line-control calls are serialised among
  // themselves. After Close each fails with ErrKind::kClosed.
  //
  // A value the driver does not take is no error: the call succeeds and
  // reports what the line has, so the caller can answer with the truth. An
  // error means the port is closed, the device has gone, or (kUnsupported)
  // the device has no such control at all, as a pseudo-terminal has no modem
  // lines; the port stays usable then.

  // Applies the format; *now is read back from the driver afterwards, so a
  // field the driver refused shows the line's former value and a rate it
  // rounded shows rounded. A baud of 0 is always refused: on a POSIX tty it
  // means "hang up", not a speed.
  virtual Err SetFormat(const LineFormat& want, LineFormat* now);
  virtual Err GetFormat(LineFormat* now);
  // Raises (on) or drops one output line: kLineDtr or kLineRts.
  virtual Err SetModemLine(ModemLine line, bool on);
  // Sets the output lines among which (kLineDtr, kLineRts) to their bits in
  // on, in one change of the lines: a reset circuit wired to both sees them
  // move together.
  virtual Err SetModemLines(unsigned which, unsigned on);
  // Holds the transmit line in the break state while on.
  virtual Err SetBreak(bool on);
  // Throws away what the driver holds: received bytes not yet read (input),
  // bytes written but not yet sent (output), or both.
  virtual Err Purge(bool input, bool output);
  // The modem lines as they stand now (ModemLine bits; the outputs as far as
  // the system tells).
  virtual Err GetModemLines(unsigned* lines);
  // Waits until one of the input lines in mask differs from *lines, Close
  // is called, or maxWait passes; *lines is then the lines as they stand.
  // Returns within a few tens of milliseconds of a change, waiting on the
  // driver where the system allows it to be woken and looking at the lines
  // periodically where it does not.
  virtual Err WaitModemChange(unsigned mask, unsigned* lines, std::chrono::milliseconds maxWait);
  // The LineEvent bits met since the last call (or the open); 0 where the
  // system cannot tell.
  virtual Err TakeLineEvents(unsigned* events);

 protected:
  // A port of the test's own, with no platform port inside.
  SerialPort();

 private:
  std::unique_ptr<Impl> impl_;
};

// The device the platform opens for a port name.
std::string SerialDevicePath(const std::string& name);

// Opens and configures the port, with whatever the device sent before this
// moment discarded; on failure the error is the system's text. The line
// starts raw (nothing translated, nothing echoed) in the configured baud
// and 8N1 with no flow control; the outputs are kOpenOutputs where the
// device has them.
Err OpenSerial(const SerialConfig& config, std::shared_ptr<SerialPort>* out);
// The same with the line and the outputs given: a device that comes back
// (-hold) goes straight to the line its session had, with no moment in the
// command line's (a DTR that went up and down again resets many boards).
Err OpenSerialAs(const SerialConfig& config, const LineFormat& format, unsigned outputs,
                 std::shared_ptr<SerialPort>* out);

// Opens the port for a new session; logs why and returns null when it
// cannot.
std::shared_ptr<SerialPort> ConnectComm(const SerialConfig& config);

#endif  // SERIALGATE_SERIAL_H_
