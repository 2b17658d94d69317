#include "serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <mutex>

#include "gate_posix.h"
#include "opgate.h"
#include "serial_baud.h"
#include "sys.h"

struct SerialPort::Impl {
  int fd = -1;
  WakeFd wake;
  OpGate gate;
  std::mutex readMutex;
  std::mutex writeMutex;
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

  ~Impl() { Release(); }
  void Release() {
    if (fd >= 0) {
      // The exclusive flag belongs to the tty, not to this descriptor, and
      // outlives the close wherever the other side stays open (a
      // pseudo-terminal): left set, it would keep every later opener but
      // root out.
      ioctl(fd, TIOCNXCL);
      close(fd);  // also drops the flock and, with HUPCL, DTR
    }
    fd = -1;
    wake.Release();
  }
};

SerialPort::SerialPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SerialPort::~SerialPort() = default;

namespace {

Err SysErr(int code) { return MakeErr(SystemMessage(code)); }

// What a port that was closed under an operation, or before it, reports:
// the same either way, as a session's end is the same whichever it met.
Err CanceledErr() { return SysErr(ECANCELED); }
Err ClosedErr() { return CanceledErr(); }

// Waits until the port is ready for events (*hangup tells whether it hung
// up or failed). Nothing on readiness or after timeoutMs; an error when the
// port was closed meanwhile or poll failed.
Err AwaitReady(SerialPort::Impl& p, short events, int timeoutMs, bool* hangup) {
  switch (WaitFd(p.fd, events, p.wake, timeoutMs, hangup)) {
    case Woken::kClosed:
      return CanceledErr();
    case Woken::kFailed:
      return SysErr(errno);
    default:
      return Err{};
  }
}

}  // namespace

Err SerialPort::Read(char* buf, size_t len, size_t* n, BeforeWait beforeWait) {
  *n = 0;
  Impl& p = *impl_;
  std::lock_guard<std::mutex> lock(p.readMutex);
  GateScope<Impl> op(p);
  if (!op) return ClosedErr();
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
      if (r == 0) return SysErr(EIO);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SysErr(errno);
      if (hangup) return SysErr(EIO);  // poll reported a hang-up yet nothing can be read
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

Err SerialPort::Write(const char* buf, size_t len, size_t* n) {
  *n = 0;
  Impl& p = *impl_;
  std::lock_guard<std::mutex> lock(p.writeMutex);
  GateScope<Impl> op(p);
  if (!op) return ClosedErr();
  bool hangup = false;
  while (*n < len) {
    ssize_t r = write(p.fd, buf + *n, len - *n);
    if (r > 0) {
      *n += static_cast<size_t>(r);
      hangup = false;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SysErr(errno);
    if (hangup) return SysErr(EIO);
    if (Err err = AwaitReady(p, POLLOUT, -1, &hangup)) return err;
  }
  return Err{};
}

Err SerialPort::WriteSome(const char* buf, size_t len, size_t* n,
                          std::chrono::milliseconds maxWait) {
  *n = 0;
  Impl& p = *impl_;
  std::lock_guard<std::mutex> lock(p.writeMutex);
  GateScope<Impl> op(p);
  if (!op) return ClosedErr();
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
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SysErr(errno);
    if (hangup) return SysErr(EIO);
    if (waited) break;  // no room within maxWait: 0 bytes, no error
    if (Err err = AwaitReady(p, POLLOUT, waitMs, &hangup)) return err;
    waited = true;
  }
  return Err{};
}

size_t SerialPort::OutputQueued() { return QueuedCount(*impl_, TIOCOUTQ); }

// A driver closes a port with output queued only after its closing wait
// (30 s by default), and the next session waits for that close.
void SerialPort::DiscardOutput() {
  Impl& p = *impl_;
  GateScope<Impl> op(p);
  if (op) tcflush(p.fd, TCOFLUSH);
}

// Takes neither lock. The descriptor itself is closed once no operation is
// using it any more, at once when none is.
Err SerialPort::Close() {
  Impl& p = *impl_;
  return ShutAndWake(p) ? Err{} : ClosedErr();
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

// Raw 8N1: no echo, no line editing, no signal characters, no CR/LF
// translation, no software or hardware flow control, modem status ignored.
int ConfigureLine(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return errno;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
#if defined(CRTSCTS)
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return errno;
  return 0;
}

// DTR up, RTS down. Devices without modem lines (pseudo-terminals among
// them) refuse the request, which is no reason to refuse the port.
int SetModemLines(int fd) {
  int dtr = TIOCM_DTR, rts = TIOCM_RTS;
  if (ioctl(fd, TIOCMBIS, &dtr) != 0 && errno != ENOTTY && errno != EINVAL) return errno;
  if (ioctl(fd, TIOCMBIC, &rts) != 0 && errno != ENOTTY && errno != EINVAL) return errno;
  return 0;
}

}  // namespace

Err OpenSerial(const SerialConfig& config, std::shared_ptr<SerialPort>* out) {
  const std::string path = SerialDevicePath(config.name);
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SysErr(errno);
  auto fail = [fd](int code) {
    close(fd);
    return SysErr(code);
  };
  // Only one opener at a time. TIOCEXCL keeps other openers out but not
  // root; the lock also stops another instance of this program run as root.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
  // Only root gets past another program's exclusive open; it must not share
  // the line with that program, nor clear the program's flag when it leaves.
  int held = 0;
  if (ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0) return fail(EBUSY);
  if (ioctl(fd, TIOCEXCL) != 0) return fail(errno);
  auto failExcl = [fd, &fail](int code) {
    ioctl(fd, TIOCNXCL);
    return fail(code);
  };
  const uint32_t baud = static_cast<uint32_t>(static_cast<uint64_t>(config.baud));
  // Speed 0 tells a POSIX tty to hang up the line (drop DTR), which is not
  // a speed at all; the Windows driver refuses it as well.
  if (baud == 0) return failExcl(EINVAL);
  if (int e = ConfigureLine(fd)) return failExcl(e);
  if (int e = SetBaudRate(fd, baud)) return failExcl(e);
  if (int e = SetModemLines(fd)) return failExcl(e);
  // Bytes the device sent before this session (a reply the last client did
  // not wait for, chatter between sessions) are not this client's.
  if (tcflush(fd, TCIFLUSH) != 0) return failExcl(errno);
  // The driver's queues size themselves; there is no request for 64-byte
  // input and output queues to make here.
  auto impl = std::make_unique<SerialPort::Impl>();
  impl->fd = fd;
  impl->readTimeout = config.readTimeout;
  if (!impl->wake.Open()) {
    int e = errno;
    return SysErr(e);  // impl's destructor closes fd
  }
  *out = std::make_shared<SerialPort>(std::move(impl));
  return Err{};
}
