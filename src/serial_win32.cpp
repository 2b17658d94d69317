#include "serial.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "gate_win32.h"
#include "opgate.h"
#include "sys.h"

static_assert(sizeof(DCB) == 28, "DCBlength must be 28");

namespace {

constexpr DWORD kQueueSize = 64;

// A write the device does not finish within this time completes with the
// part it took, so a stalled device never holds a write for long and the
// count of what went out stays exact.
constexpr DWORD kWriteGiveUpMs = 100;

// WriteFile completes only when the driver has taken the whole request:
// each write asks for little enough that it ends soon on a flowing line.
constexpr size_t kMaxWriteSlice = 256;
constexpr uint64_t kSliceLineMs = 50;

Err SysErr(DWORD code) { return MakeErr(SystemMessage(static_cast<long>(code))); }

// A port closed under an operation reports the operation cancelled; one
// closed before it, a handle that is gone.
Err CanceledErr() { return MakeErr(SystemMessage(ERROR_OPERATION_ABORTED), ErrKind::kClosed); }
Err ClosedErr() { return MakeErr(SystemMessage(ERROR_INVALID_HANDLE), ErrKind::kClosed); }

// What the line carries in about kSliceLineMs at this rate (10 bits a byte).
size_t WriteSliceFor(uint32_t baud) {
  uint64_t bytes = static_cast<uint64_t>(baud) / 10 * kSliceLineMs / 1000;
  return static_cast<size_t>(std::clamp<uint64_t>(bytes, 1, kMaxWriteSlice));
}

DWORD MsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left.count());
}

}  // namespace

struct SerialPort::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE readEvent = nullptr;
  HANDLE writeEvent = nullptr;
  WakeEvent wake;
  size_t writeSlice = kMaxWriteSlice;
  OpGate gate;
  std::mutex readMutex;
  std::mutex writeMutex;

  ~Impl() { Release(); }
  void Release() {
    CloseIfOpen(&handle);
    CloseIfOpen(&readEvent);
    CloseIfOpen(&writeEvent);
    wake.Release();
  }

  // One overlapped ReadFile or WriteFile, to be called inside the gate.
  // Waits up to waitMs (INFINITE for no limit) for it; one still running then,
  // or when the wake event is set, is cancelled, and its own result still counts: bytes
  // moved just before the cancel are not lost. Returns 0 or the system's
  // error code; *closed tells whether Close cut the wait short.
  DWORD Overlapped(bool write, char* buf, DWORD want, DWORD waitMs, DWORD* done, bool* closed) {
    *done = 0;
    *closed = false;
    OVERLAPPED ov{};
    ov.hEvent = write ? writeEvent : readEvent;
    ResetEvent(ov.hEvent);
    BOOL ok =
        write ? WriteFile(handle, buf, want, done, &ov) : ReadFile(handle, buf, want, done, &ov);
    if (!ok) {
      DWORD code = GetLastError();
      if (code != ERROR_IO_PENDING) return code;
    }
    HANDLE waits[2] = {ov.hEvent, wake.event};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, waitMs);
    if (w != WAIT_OBJECT_0) {
      *closed = w == WAIT_OBJECT_0 + 1;
      CancelIoEx(handle, &ov);
    }
    *done = 0;
    if (GetOverlappedResult(handle, &ov, done, TRUE)) return 0;
    return GetLastError();
  }

  // The bytes the driver holds for us; false when the device is gone.
  bool Queued(DWORD* inQueue, DWORD* outQueue, DWORD* code) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(handle, &errors, &stat)) {
      *code = GetLastError();
      return false;
    }
    *inQueue = stat.cbInQue;
    if (outQueue != nullptr) *outQueue = stat.cbOutQue;
    return true;
  }

  // Never asks the driver for more than it holds, or for one byte when it
  // holds none: how a driver treats a large request that it cannot fill
  // differs (some hold it until it is full); a request it fills at once, or
  // with the first byte, ends the same way on every driver.
  Err Read(char* buf, size_t len, size_t* n, BeforeWait beforeWait) {
    *n = 0;
    if (len == 0) return Err{};
    DWORD inQueue = 0, code = 0, got = 0;
    bool closed = false;
    if (!Queued(&inQueue, nullptr, &code)) return SysErr(code);
    const DWORD room = len > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(len);
    const bool waiting = inQueue == 0;
    if (waiting) beforeWait();
    code = Overlapped(false, buf, waiting ? 1 : std::min(inQueue, room), INFINITE, &got, &closed);
    *n = got;
    // The time-out ran out with no byte: Windows calls that success, Wine
    // ERROR_TIMEOUT.
    if (code == ERROR_TIMEOUT && got == 0) return Err{};
    if (code != 0) return SysErr(code);
    // The first byte woke us: what came with it goes out with it.
    if (waiting && got > 0 && room > got) {
      if (!Queued(&inQueue, nullptr, &code)) return SysErr(code);
      if (inQueue > 0) {
        DWORD more = 0;
        code =
            Overlapped(false, buf + got, std::min(inQueue, room - got), INFINITE, &more, &closed);
        *n += more;
        if (code != 0) return SysErr(code);
      }
    }
    return Err{};
  }

  // Slices of the buffer until one is taken at least in part or the time
  // is up. The driver gives a slice up after kWriteGiveUpMs and says how much
  // it took (Windows: success; Wine: ERROR_TIMEOUT); a driver that ignores
  // its time-outs is cancelled at the deadline and says the same.
  Err WriteSome(const char* buf, size_t len, size_t* n, DWORD maxWaitMs) {
    *n = 0;
    const bool forever = maxWaitMs == INFINITE;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : maxWaitMs);
    while (len > 0) {
      const DWORD want = static_cast<DWORD>(std::min(len, writeSlice));
      DWORD done = 0;
      bool closed = false;
      // WriteFile only reads the buffer.
      DWORD code = Overlapped(true, const_cast<char*>(buf), want,
                              forever ? INFINITE : MsUntil(deadline), &done, &closed);
      *n = done;
      if (closed) return CanceledErr();
      if (code != 0 && code != ERROR_TIMEOUT && code != ERROR_OPERATION_ABORTED)
        return SysErr(code);
      if (done > 0 || (!forever && MsUntil(deadline) == 0)) break;
    }
    return Err{};
  }
};

SerialPort::SerialPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SerialPort::~SerialPort() = default;

Err SerialPort::Read(char* buf, size_t len, size_t* n, BeforeWait beforeWait) {
  *n = 0;
  Impl& p = *impl_;
  std::lock_guard<std::mutex> lock(p.readMutex);
  GateScope<Impl> op(p);
  if (!op) return ClosedErr();
  return p.Read(buf, len, n, beforeWait);
}

Err SerialPort::Write(const char* buf, size_t len, size_t* n) {
  *n = 0;
  Impl& p = *impl_;
  std::lock_guard<std::mutex> lock(p.writeMutex);
  GateScope<Impl> op(p);
  if (!op) return ClosedErr();
  while (*n < len) {
    size_t done = 0;
    Err err = p.WriteSome(buf + *n, len - *n, &done, INFINITE);
    *n += done;
    if (err) return err;
  }
  return Err{};
}

Err SerialPort::WriteSome(const char* buf, size_t len, size_t* n,
                          std::chrono::milliseconds maxWait) {
  *n = 0;
  Impl& p = *impl_;
  const int64_t ms = std::clamp<int64_t>(maxWait.count(), 0, INFINITE - 1);
  std::lock_guard<std::mutex> lock(p.writeMutex);
  GateScope<Impl> op(p);
  if (!op) return ClosedErr();
  return p.WriteSome(buf, len, n, static_cast<DWORD>(ms));
}

size_t SerialPort::OutputQueued() {
  Impl& p = *impl_;
  GateScope<Impl> op(p);
  if (!op) return 0;
  DWORD inQueue = 0, outQueue = 0, code = 0;
  return p.Queued(&inQueue, &outQueue, &code) ? outQueue : 0;
}

// A driver closes a port with output queued only once the line has sent it.
void SerialPort::DiscardOutput() {
  Impl& p = *impl_;
  GateScope<Impl> op(p);
  if (op) PurgeComm(p.handle, PURGE_TXABORT | PURGE_TXCLEAR);
}

// Takes neither lock. The handle itself is closed once no operation is using
// it any more, at once when none is: closing it under a thread that is just
// about to call ReadFile could hand that thread a reused handle value.
Err SerialPort::Close() {
  Impl& p = *impl_;
  return ShutAndWake(p) ? Err{} : ClosedErr();
}

std::string SerialDevicePath(const std::string& name) {
  if (name.empty() || name[0] == '\\') return name;
  return "\\\\.\\" + name;
}

namespace {

// Nanoseconds to whole milliseconds, as SetCommTimeouts wants them: never 0
// (that would mean "no time-out") and never MAXDWORD (a value some drivers
// give a meaning of its own).
DWORD CommTimeoutMs(std::chrono::nanoseconds timeout) {
  constexpr int64_t kMax = 0xFFFFFFFE;
  if (timeout.count() <= 0) return static_cast<DWORD>(kMax);
  int64_t ms = timeout.count() / 1000000;
  if (ms < 1) ms = 1;
  if (ms > kMax) ms = kMax;
  return static_cast<DWORD>(ms);
}

}  // namespace

Err OpenSerial(const SerialConfig& config, std::shared_ptr<SerialPort>* out) {
  // Names are UTF-8 here; the system's own names for devices and paths are
  // UTF-16, and the ANSI code page cannot spell every one of them.
  const std::wstring path = WideFromUtf8(SerialDevicePath(config.name));
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SysErr(GetLastError());
  auto fail = [h]() {
    DWORD code = GetLastError();
    CloseHandle(h);
    return SysErr(code);
  };

  // Everything not set here stays 0: no parity check, no CTS, DSR or
  // XON/XOFF flow control, RTS off, no special characters.
  const uint32_t baud = static_cast<uint32_t>(static_cast<uint64_t>(config.baud));
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = baud;
  dcb.fBinary = 1;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  if (!SetCommState(h, &dcb)) return fail();
  if (!SetupComm(h, kQueueSize, kQueueSize)) return fail();

  // A read asks for bytes already queued, which it gets at once, or for one
  // byte, which it waits for until the time-out and then returns none. A
  // plain total time-out says that for every driver; Wine 8 never times out
  // a read whose interval time-out is MAXDWORD.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = 0;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = CommTimeoutMs(config.readTimeout);
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = kWriteGiveUpMs;
  if (!SetCommTimeouts(h, &timeouts)) return fail();
  if (!SetCommMask(h, EV_RXCHAR)) return fail();
  // What the device sent before this session (a reply the last client did
  // not wait for, chatter in between) is not this client's.
  if (!PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR)) return fail();

  auto impl = std::make_unique<SerialPort::Impl>();
  impl->handle = h;  // from here on the destructor closes it
  impl->writeSlice = WriteSliceFor(baud);
  impl->readEvent = NewManualEvent();
  impl->writeEvent = NewManualEvent();
  if (impl->readEvent == nullptr || impl->writeEvent == nullptr || !impl->wake.Open()) {
    return SysErr(GetLastError());
  }
  *out = std::make_shared<SerialPort>(std::move(impl));
  return Err{};
}
