// The serial twin for POSIX (Linux): the system calls behind
// serial_platform.h.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <utility>

#include "gate_posix.h"
#include "opgate.h"
#include "serial.h"
#include "serial_baud.h"
#include "serial_platform.h"
#include "sys.h"
#include "uucplock.h"

namespace {

// A UART driver's close waits for the transmitter for only about twice the
// FIFO's time and then resets the FIFO: bytes the FIFO still held when a
// line went slower than that (a device's flow control, a loaded virtual
// machine) were lost though counted as written. So the
// transmitter is waited for before the close, as long as the line needs
// for the FIFO and what the driver still queues, and kDrainMargin more. A
// driver that tells no FIFO is left to its own close: a USB adapter's
// waits for its chip there (and QEMU's FTDI model never reports its
// transmitter empty); a pseudo-terminal has neither.
void AwaitFifoSent(int fd) {
  serial_struct info{};
  if (ioctl(fd, TIOCGSERIAL, &info) != 0 || info.xmit_fifo_size <= 0) return;
  auto look = [fd] {
    unsigned lsr = 0;
    if (ioctl(fd, TIOCSERGETLSR, &lsr) != 0) return Transmitter::kUnknown;
    return (lsr & TIOCSER_TEMT) != 0 ? Transmitter::kEmpty : Transmitter::kSending;
  };
  uint32_t baud = 0;
  int queued = 0;
  if (GetBaudRate(fd, &baud) != 0) baud = 0;
  if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  const size_t bytes = static_cast<size_t>(info.xmit_fifo_size) + static_cast<size_t>(queued);
  // A look about every byte's time, within 1 to 10 ms.
  const auto byteTime = std::chrono::milliseconds(baud == 0 ? 10 : 10 * 1000 / baud);
  AwaitTransmitterEmpty(
      look, TransmitterLimit(baud, bytes),
      std::clamp(byteTime, std::chrono::milliseconds(1), std::chrono::milliseconds(10)));
}

struct SysPort : SerialPort::Impl {
  int fd = -1;
  std::string lockFile;  // the UUCP lock held from open to close
  WakeFd wake;
  // The receiver's error counts at the last look (under controlMutex).
  serial_icounter_struct counts{};
  std::chrono::milliseconds readTimeout = kReadTimeout;
  // The last read found little (under readMutex): the device is slower than
  // we are, so the next read waits before it reads, which saves a read that
  // would find nothing. After a large read the next one reads at once, as a
  // device that fast has usually sent more by then.
  bool drained = false;
  // The last write could not take everything (under writeMutex): the line's
  // room is most likely gone, so the next write waits for room first rather
  // than fail on it.
  bool full = false;
  // The line's settings as the port had them before this program opened
  // it: put back at the close, so that other programs using the port
  // between sessions find it as they left it. Empty where they could not be
  // read.
  std::string found;

  ~SysPort() override { Release(); }
  void Release() override {
    if (fd >= 0) {
      // The session has already let the line send what it could from the
      // driver's queue; what a UART's FIFO still holds goes out first, at
      // the session's speed.
      if (!keepsOutput) AwaitFifoSent(fd);
      // Then at once rather than after the output drains: a line held by
      // flow control would never drain.
      if (!found.empty()) RestoreLineSettings(fd, found);
      // The exclusive flag belongs to the tty, not to this descriptor, and
      // outlives the close wherever the other side stays open (a
      // pseudo-terminal): left set, it would keep every later opener but
      // root out.
      ioctl(fd, TIOCNXCL);
      close(fd);  // also drops the flock and, with HUPCL, DTR
    }
    fd = -1;
    UnlockDevice(std::exchange(lockFile, std::string()));
    wake.Release();
  }
};

SysPort& Sys(SerialPort::Impl& p) { return static_cast<SysPort&>(p); }

// Waits until the port is ready for events (*hangup tells whether it hung
// up or failed). Nothing on readiness or after timeoutMs; an error when the
// port was closed meanwhile or poll failed.
Err AwaitReady(SysPort& p, short events, int timeoutMs, bool* hangup) {
  switch (WaitFd(p.fd, events, p.wake, timeoutMs, hangup)) {
    case Woken::kClosed:
      return SerialSysCanceled();
    case Woken::kFailed:
      return SerialSysErr(errno);
    default:
      return Err{};
  }
}

// Raw: no echo, no line editing, no signal characters, no CR/LF
// translation, modem status ignored. The format is SetFormat's.
int MakeRaw(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return errno;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXANY | INPCK);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return errno;
  return 0;
}

constexpr tcflag_t kFormatCflags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
constexpr tcflag_t kFormatIflags = IXON | IXOFF;

// The fields of f other than the baud, written into t; a field termios
// cannot express (1.5 stop bits, a data size outside 5-8) keeps t's value.
void PutFormat(const LineFormat& f, termios* t) {
  static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  if (f.dataBits >= 5 && f.dataBits <= 8) {
    t->c_cflag = (t->c_cflag & ~static_cast<tcflag_t>(CSIZE)) | kSizes[f.dataBits - 5];
  }
  tcflag_t parity = 0;
  switch (f.parity) {
    case Parity::kNone:
      break;
    case Parity::kOdd:
      parity = PARENB | PARODD;
      break;
    case Parity::kEven:
      parity = PARENB;
      break;
    case Parity::kMark:
      parity = PARENB | CMSPAR | PARODD;
      break;
    case Parity::kSpace:
      parity = PARENB | CMSPAR;
      break;
  }
  t->c_cflag = (t->c_cflag & ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR)) | parity;
  if (f.stopBits == StopBits::kOne) t->c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  if (f.stopBits == StopBits::kTwo) t->c_cflag |= CSTOPB;
  t->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  t->c_iflag &= ~kFormatIflags;
  if (f.flow == FlowControl::kHardware) t->c_cflag |= CRTSCTS;
  if (f.flow == FlowControl::kXonXoff) t->c_iflag |= kFormatIflags;
}

LineFormat TakeFormat(const termios& t, uint32_t baud) {
  LineFormat f;
  f.baud = baud;
  switch (t.c_cflag & CSIZE) {
    case CS5:
      f.dataBits = 5;
      break;
    case CS6:
      f.dataBits = 6;
      break;
    case CS7:
      f.dataBits = 7;
      break;
    default:
      f.dataBits = 8;
  }
  const tcflag_t parity = t.c_cflag & (PARENB | PARODD | CMSPAR);
  if ((parity & PARENB) == 0) {
    f.parity = Parity::kNone;
  } else if ((parity & CMSPAR) != 0) {
    f.parity = (parity & PARODD) != 0 ? Parity::kMark : Parity::kSpace;
  } else {
    f.parity = (parity & PARODD) != 0 ? Parity::kOdd : Parity::kEven;
  }
  f.stopBits = (t.c_cflag & CSTOPB) != 0 ? StopBits::kTwo : StopBits::kOne;
  if ((t.c_cflag & CRTSCTS) != 0) {
    f.flow = FlowControl::kHardware;
  } else if ((t.c_iflag & IXON) != 0) {
    f.flow = FlowControl::kXonXoff;
  } else {
    f.flow = FlowControl::kNone;
  }
  return f;
}

// 0 or the errno of the first step the driver refused.
int ApplyFormat(int fd, const LineFormat& want) {
  // Speed 0 tells a POSIX tty to hang up the line (drop DTR), which is not
  // a speed at all; the Windows driver refuses it as well.
  if (want.baud == 0) return EINVAL;
  termios t;
  if (tcgetattr(fd, &t) != 0) return errno;
  const termios before = t;
  PutFormat(want, &t);
  // Only the format's flags are written: the speed stays as it is, as
  // tcsetattr keeps a speed that only termios2 can express.
  if ((t.c_cflag != before.c_cflag || t.c_iflag != before.c_iflag) &&
      tcsetattr(fd, TCSANOW, &t) != 0)
    return errno;
  uint32_t baud = 0;
  if (int e = GetBaudRate(fd, &baud)) return e;
  if (baud != want.baud) return SetBaudRate(fd, want.baud);
  return 0;
}

int ReadFormat(int fd, LineFormat* now) {
  termios t;
  uint32_t baud = 0;
  if (tcgetattr(fd, &t) != 0) return errno;
  if (int e = GetBaudRate(fd, &baud)) return e;
  *now = TakeFormat(t, baud);
  return 0;
}

unsigned FromTiocm(int bits) {
  unsigned lines = 0;
  if ((bits & TIOCM_DTR) != 0) lines |= kLineDtr;
  if ((bits & TIOCM_RTS) != 0) lines |= kLineRts;
  if ((bits & TIOCM_CTS) != 0) lines |= kLineCts;
  if ((bits & TIOCM_DSR) != 0) lines |= kLineDsr;
  if ((bits & TIOCM_RI) != 0) lines |= kLineRi;
  if ((bits & TIOCM_CD) != 0) lines |= kLineCd;
  return lines;
}

int ModemBits(int fd, unsigned* lines) {
  int bits = 0;
  if (ioctl(fd, TIOCMGET, &bits) != 0) return errno;
  *lines = FromTiocm(bits);
  return 0;
}

int SetLine(int fd, ModemLine line, bool on) {
  int bit = line == kLineDtr ? TIOCM_DTR : TIOCM_RTS;
  return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0 ? 0 : errno;
}

// Both outputs in one TIOCMSET, so the driver changes them in one write of
// its control register (one request on a USB adapter).
int SetLines(int fd, unsigned which, unsigned on) {
  int bits = 0;
  if (ioctl(fd, TIOCMGET, &bits) != 0) return errno;
  for (auto [line, bit] : {std::pair{kLineDtr, TIOCM_DTR}, std::pair{kLineRts, TIOCM_RTS}}) {
    if ((which & line) == 0) continue;
    bits = (on & line) != 0 ? bits | bit : bits & ~bit;
  }
  return ioctl(fd, TIOCMSET, &bits) == 0 ? 0 : errno;
}

}  // namespace

// What a port that was closed under an operation, or before it, reports:
// the same either way, as a session's end is the same whichever it met.
Err SerialSysClosed() { return SerialSysCanceled(); }
Err SerialSysCanceled() { return MakeErr(SystemMessage(ECANCELED), ErrKind::kClosed); }

bool SerialSysNoSuchControl(long code) { return code == ENOTTY || code == EINVAL; }

// A USB adapter unplugged fails with EIO (or ENODEV, ENXIO once its node is
// gone); a hung-up tty reads 0, which the read turns into EIO.
bool SerialSysGone(long code) { return code == EIO || code == ENXIO || code == ENODEV; }

Err SerialSysRead(SerialPort::Impl& port, char* buf, size_t len, size_t* n, BeforeWait beforeWait) {
  SysPort& p = Sys(port);
  // Like the Windows time-out conversion: none at all means "practically never".
  const auto timeout =
      p.readTimeout.count() > 0 ? p.readTimeout : std::chrono::milliseconds(0xFFFFFFFE);
  const auto end = std::chrono::steady_clock::now() + timeout;
  bool hangup = false;
  bool waitFirst = p.drained;
  while (len > 0) {
    if (!waitFirst) {
      ssize_t r = read(p.fd, buf, len);
      if (r > 0) {
        *n = static_cast<size_t>(r);
        p.drained = *n <= kChunk;
        break;
      }
      // A tty whose other end went away reads 0 or fails with EIO, at once
      // and for ever: that is the device's end, not a quiet line.
      if (r == 0) return SerialSysErr(EIO);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SerialSysErr(errno);
      if (hangup) return SerialSysErr(EIO);  // poll reported a hang-up yet nothing can be read
    }
    waitFirst = false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now() + std::chrono::microseconds(999));
    if (left.count() <= 0) break;  // time-out: 0 bytes and no error
    int waitMs = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
    beforeWait();
    if (Err err = AwaitReady(p, POLLIN, waitMs, &hangup)) return err;
  }
  return Err{};
}

Err SerialSysWrite(SerialPort::Impl& port, const char* buf, size_t len, size_t* n) {
  SysPort& p = Sys(port);
  bool hangup = false;
  while (*n < len) {
    ssize_t r = write(p.fd, buf + *n, len - *n);
    if (r > 0) {
      *n += static_cast<size_t>(r);
      hangup = false;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SerialSysErr(errno);
    if (hangup) return SerialSysErr(EIO);
    if (Err err = AwaitReady(p, POLLOUT, -1, &hangup)) return err;
  }
  return Err{};
}

Err SerialSysWriteSome(SerialPort::Impl& port, const char* buf, size_t len, size_t* n,
                       std::chrono::milliseconds maxWait) {
  SysPort& p = Sys(port);
  bool waited = false, hangup = false;
  const int waitMs =
      maxWait.count() > INT_MAX ? INT_MAX : static_cast<int>(std::max<int64_t>(0, maxWait.count()));
  if (p.full && len > 0) {
    if (Err err = AwaitReady(p, POLLOUT, waitMs, &hangup)) return err;
    waited = true;
  }
  while (len > 0) {
    ssize_t r = write(p.fd, buf, len);
    if (r > 0) {
      *n = static_cast<size_t>(r);
      p.full = *n < len;
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SerialSysErr(errno);
    if (hangup) return SerialSysErr(EIO);
    if (waited) break;  // no room within maxWait: 0 bytes, no error
    if (Err err = AwaitReady(p, POLLOUT, waitMs, &hangup)) return err;
    waited = true;
  }
  return Err{};
}

size_t SerialSysOutputQueued(SerialPort::Impl& p) {
  int n = 0;
  if (ioctl(Sys(p).fd, TIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

bool SerialSysDiscardOutput(SerialPort::Impl& p) { return tcflush(Sys(p).fd, TCOFLUSH) == 0; }

bool SerialSysClose(SerialPort::Impl& p) { return ShutAndWake(Sys(p)); }

// A value the driver refuses is no failure here (SetFormat reads the line
// back); at the open it is.
long SerialSysApplyFormat(SerialPort::Impl& p, const LineFormat& want) {
  ApplyFormat(Sys(p).fd, want);
  return 0;
}

long SerialSysReadFormat(SerialPort::Impl& p, LineFormat* now) {
  return ReadFormat(Sys(p).fd, now);
}

long SerialSysSetModemLine(SerialPort::Impl& p, ModemLine line, bool on) {
  return SetLine(Sys(p).fd, line, on);
}

long SerialSysSetModemLines(SerialPort::Impl& p, unsigned which, unsigned on) {
  return SetLines(Sys(p).fd, which, on);
}

// Linux fails a break's start with EINTR whenever a signal is pending, even
// one that comes and goes within the call and has SA_RESTART (a profiler's
// or a fuzzer's timer, a stop and continue under a debugger), before it
// touches the line: asked again, it succeeds.
long SerialSysSetBreak(SerialPort::Impl& p, bool on) {
  for (;;) {
    if (ioctl(Sys(p).fd, on ? TIOCSBRK : TIOCCBRK) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

long SerialSysPurge(SerialPort::Impl& p, bool input, bool output) {
  const int queue = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
  return tcflush(Sys(p).fd, queue) == 0 ? 0 : errno;
}

long SerialSysTakeLineEvents(SerialPort::Impl& p, unsigned* events) {
  SysPort& s = Sys(p);
  serial_icounter_struct now{};
  if (ioctl(s.fd, TIOCGICOUNT, &now) != 0) return errno;
  if (now.brk != s.counts.brk) *events |= kEventBreak;
  if (now.frame != s.counts.frame) *events |= kEventFraming;
  if (now.parity != s.counts.parity) *events |= kEventParity;
  if (now.overrun != s.counts.overrun || now.buf_overrun != s.counts.buf_overrun)
    *events |= kEventOverrun;
  s.counts = now;
  return 0;
}

long SerialSysModemLines(SerialPort::Impl& p, unsigned* lines) {
  return ModemBits(Sys(p).fd, lines);
}

// Linux can wait for a change (TIOCMIWAIT), but nothing wakes that wait but
// the change itself or a signal: Close could not end it. So the lines are
// looked at every kModemPoll, sleeping on the wake descriptor in between.
Err SerialSysWaitModemChange(SerialPort::Impl& p, unsigned mask, unsigned* lines,
                             std::chrono::milliseconds maxWait) {
  SysPort& s = Sys(p);
  const auto end = std::chrono::steady_clock::now() + maxWait;
  for (;;) {
    unsigned now = 0;
    if (int e = ModemBits(s.fd, &now)) return SerialControlErr(e);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (((now ^ *lines) & mask) != 0 || left.count() <= 0) {
      *lines = now;
      return Err{};
    }
    const int waitMs = static_cast<int>(std::min<int64_t>(left.count(), kModemPoll.count()));
    switch (WaitFd(s.wake.fd, POLLIN, s.wake, waitMs)) {
      case Woken::kFailed:
        return SerialSysErr(errno);
      case Woken::kTimeout:
        break;
      default:
        return SerialSysCanceled();  // only the wake descriptor is watched
    }
  }
}

std::string SerialDevicePath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  // COM1 is the first serial port, /dev/ttyS0.
  if (name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
      (name[2] == 'M' || name[2] == 'm')) {
    bool digits = true;
    for (size_t i = 3; i < name.size(); i++)
      digits = digits && std::isdigit(static_cast<unsigned char>(name[i]));
    if (digits && name[3] != '0' && name.size() <= 12) {
      return "/dev/ttyS" + std::to_string(std::stoull(name.substr(3)) - 1);
    }
  }
  return "/dev/" + name;
}

namespace {

// The slave side of a Unix 98 pseudo-terminal (/dev/pts/N) or of a legacy
// one (/dev/ttyp*).
bool IsPseudoTerminal(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return (m >= 136 && m <= 143) || m == 3;
}

}  // namespace

Err SerialSysOpen(const std::string& path, const LineFormat& format, unsigned outputs,
                  std::chrono::milliseconds readTimeout, std::unique_ptr<SerialPort::Impl>* out) {
  // The lock comes first: a device that another program holds is not even
  // opened, as an open alone raises DTR.
  auto port = std::make_unique<SysPort>();
  if (Err err = LockDevice(path, &port->lockFile)) return err;
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SerialSysErr(errno);  // port's destructor removes the lock
  auto fail = [fd](int code) {
    close(fd);
    return SerialSysErr(code);
  };
  // Only one opener at a time. TIOCEXCL keeps other openers out but not
  // root; the lock also stops another instance of this program run as root.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
  // Only root gets past another program's exclusive open; it must not share
  // the line with that program, nor clear the program's flag when it leaves.
  int held = 0;
  if (ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0) return fail(EBUSY);
  if (ioctl(fd, TIOCEXCL) != 0) return fail(errno);
  // Read before anything is changed, to be put back at the close, or at
  // once when the open fails half-way.
  std::string found;
  if (SaveLineSettings(fd, &found) != 0) found.clear();
  auto failExcl = [fd, &fail, &found](int code) {
    if (!found.empty()) RestoreLineSettings(fd, found);
    ioctl(fd, TIOCNXCL);
    return fail(code);
  };
  if (int e = MakeRaw(fd)) return failExcl(e);
  if (int e = ApplyFormat(fd, format)) return failExcl(e);
  // One line at a time: a device without modem lines (a pseudo-terminal)
  // refuses each, which is no reason to refuse the port.
  for (ModemLine line : {kLineDtr, kLineRts}) {
    int e = SetLine(fd, line, (outputs & line) != 0);
    if (e != 0 && !SerialSysNoSuchControl(e)) return failExcl(e);
  }
  // Bytes the device sent before this session (a reply the last client did
  // not wait for, chatter between sessions) are not this client's.
  if (tcflush(fd, TCIFLUSH) != 0) return failExcl(errno);
  // The driver's queues size themselves; there is no request for 64-byte
  // input and output queues to make here.
  port->fd = fd;
  port->found = std::move(found);
  port->readTimeout = readTimeout;
  port->keepsOutput = IsPseudoTerminal(fd);
  // Errors counted before this session are not its events.
  ioctl(fd, TIOCGICOUNT, &port->counts);
  if (!port->wake.Open()) {
    int e = errno;
    return SerialSysErr(e);  // port's destructor closes fd
  }
  *out = std::move(port);
  return Err{};
}
