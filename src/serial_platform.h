// The seam between serial.cpp, which has what SerialPort does alike on every
// platform (its locks, the close protocol, the rules of the line-control
// contract, opening with the session's first line state), and the serial
// twin that CMake picks (serial_posix.cpp or serial_win32.cpp): the state
// both sides see, and the SerialSys functions that each twin defines for
// serial.cpp. Nothing here names a system type.
//
// Each twin derives its own port from SerialPort::Impl, adding its
// descriptor or handle, the wake descriptor or event and the Release() of
// the close protocol in opgate.h, and makes it (SerialSysOpen). serial.cpp
// takes the locks and passes the gate; the SerialSys functions below it
// make the system calls, and are called only inside the gate.
//
// Error codes are the system's (errno, GetLastError) as long: 0 is success.
#ifndef SERIALGATE_SERIAL_PLATFORM_H_
#define SERIALGATE_SERIAL_PLATFORM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "err.h"
#include "opgate.h"
#include "serial.h"
#include "waithook.h"

struct SerialPort::Impl {
  // SerialPort deletes the twin's port through this.
  virtual ~Impl() = default;
  // Frees the twin's descriptors or handles: the close protocol's last step.
  virtual void Release() = 0;

  OpGate gate;
  std::mutex readMutex;
  std::mutex writeMutex;
  // Line control: one change at a time, as each reads the settings and
  // writes them back. Also guards what the twin keeps of the line's state.
  std::mutex controlMutex;
  // Modem waits, one at a time: a Windows handle has one event mask and one
  // WaitCommEvent.
  std::mutex waitMutex;
  // What is written to a pseudo-terminal waits for the reader on the other
  // side and never shows as queued: throwing it away would lose bytes that
  // were counted as written.
  bool keepsOutput = false;
};

// Opens path for a session, taking it for this program alone (and, where
// the system has them, its lock file), and sets the line raw in format with
// the output lines among kLineDtr and kLineRts that are in outputs up and
// the others down; a device without modem lines is no reason to refuse the
// port. What the device sent before this moment is discarded. The settings
// the port had are put back at the close, or at once when the open fails
// half-way. A read with no byte for readTimeout returns 0 bytes.
Err SerialSysOpen(const std::string& path, const LineFormat& format, unsigned outputs,
                  std::chrono::milliseconds readTimeout, std::unique_ptr<SerialPort::Impl>* out);

// What an operation on a port closed before it reports, and what one that
// Close cut short reports.
Err SerialSysClosed();
Err SerialSysCanceled();

// Whether an error code means that the device has no such control (no modem
// lines, no line events): the port goes on working.
bool SerialSysNoSuchControl(long code);

// The data path: SerialPort's Read, Write and WriteSome with their
// contracts, under readMutex or writeMutex.
Err SerialSysRead(SerialPort::Impl& p, char* buf, size_t len, size_t* n, BeforeWait beforeWait);
Err SerialSysWrite(SerialPort::Impl& p, const char* buf, size_t len, size_t* n);
Err SerialSysWriteSome(SerialPort::Impl& p, const char* buf, size_t len, size_t* n,
                       std::chrono::milliseconds maxWait);
// Bytes written but not yet sent down the line; 0 when the system cannot
// tell.
size_t SerialSysOutputQueued(SerialPort::Impl& p);
// Throws away the output not yet sent; false when the driver refused.
bool SerialSysDiscardOutput(SerialPort::Impl& p);
// Shuts p's gate and wakes what waits on it (ShutAndWake); false when it was
// closed already.
bool SerialSysClose(SerialPort::Impl& p);

// Line control, under controlMutex. SerialSysApplyFormat makes the line take
// what it can of want; 0, or the error of a line that cannot even be read (a
// value refused is none).
long SerialSysApplyFormat(SerialPort::Impl& p, const LineFormat& want);
long SerialSysReadFormat(SerialPort::Impl& p, LineFormat* now);
long SerialSysSetModemLine(SerialPort::Impl& p, ModemLine line, bool on);
// which has kLineDtr, kLineRts or both.
long SerialSysSetModemLines(SerialPort::Impl& p, unsigned which, unsigned on);
long SerialSysSetBreak(SerialPort::Impl& p, bool on);
// input, output or both.
long SerialSysPurge(SerialPort::Impl& p, bool input, bool output);
// The LineEvent bits met since the last call, added to *events.
long SerialSysTakeLineEvents(SerialPort::Impl& p, unsigned* events);

// Not under controlMutex: the modem lines now, and the wait for their change
// (under waitMutex), with SerialPort's contracts.
long SerialSysModemLines(SerialPort::Impl& p, unsigned* lines);
Err SerialSysWaitModemChange(SerialPort::Impl& p, unsigned mask, unsigned* lines,
                             std::chrono::milliseconds maxWait);

// Defined once in serial.cpp for both twins: a system error code as an Err,
// and the same for a control the device may lack (ErrKind::kUnsupported).
// Whether the system's error code says the device itself went away (as
// opposed to a refused request): it may come back under its name.
bool SerialSysGone(long code);
Err SerialSysErr(long code);
Err SerialControlErr(long code);

// The wait before a port's close for what its transmitter still holds,
// defined once in serial.cpp; the twin that needs it looks at its driver.
// What one look at the transmitter finds: everything sent, bytes still
// going out, or nothing to tell (no such request, a device gone).
enum class Transmitter { kEmpty, kSending, kUnknown };
// Looks every step until the transmitter is empty, cannot tell, or limit
// has passed; never longer, whatever the line does (flow control may hold
// it for good).
void AwaitTransmitterEmpty(const std::function<Transmitter()>& look,
                           std::chrono::milliseconds limit, std::chrono::milliseconds step);
// What that wait allows for bytes still to go out at baud: their time on
// the line (start, 8 data and stop bits each) and kDrainMargin.
std::chrono::milliseconds TransmitterLimit(uint32_t baud, size_t bytes);

#endif  // SERIALGATE_SERIAL_PLATFORM_H_
