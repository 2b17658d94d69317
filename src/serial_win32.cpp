#include "serial.h"

#include <windows.h>

#include <cstdint>
#include <mutex>

#include "gate_win32.h"
#include "opgate.h"
#include "sys.h"

static_assert(sizeof(DCB) == 28, "DCBlength must be 28");

namespace {

constexpr DWORD kQueueSize = 64;

Err SysErr(DWORD code) { return MakeErr(SystemMessage(static_cast<long>(code))); }

}  // namespace

struct SerialPort::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE readEvent = nullptr;
  HANDLE writeEvent = nullptr;
  // Set by Close, never reset: wakes every wait on this port for good.
  HANDLE closeEvent = nullptr;
  OpGate gate;
  std::mutex readMutex;
  std::mutex writeMutex;

  ~Impl() { Release(); }
  void Release() {
    CloseIfOpen(&handle);
    CloseIfOpen(&readEvent);
    CloseIfOpen(&writeEvent);
    CloseIfOpen(&closeEvent);
  }

  // One overlapped ReadFile or WriteFile, waited for to the end. Close
  // cancels it; the driver then completes it with ERROR_OPERATION_ABORTED.
  Err Transfer(bool write, char* buf, size_t len, size_t* n) {
    *n = 0;
    // A closed port: what the system says of a handle that is gone.
    if (!gate.Enter()) return SysErr(ERROR_INVALID_HANDLE);
    OVERLAPPED ov{};
    ov.hEvent = write ? writeEvent : readEvent;
    ResetEvent(ov.hEvent);
    const DWORD want = len > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(len);
    DWORD done = 0;
    BOOL ok = write ? WriteFile(handle, buf, want, &done, &ov) : ReadFile(handle, buf, want, &done, &ov);
    Err err;
    DWORD code = ok ? 0 : GetLastError();
    if (!ok && code != ERROR_IO_PENDING) {
      err = SysErr(code);
    } else {
      HANDLE waits[2] = {ov.hEvent, closeEvent};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIoEx(handle, &ov);
      // Whatever woke us, the operation's own result is the answer: bytes
      // that arrived just before a cancel are not lost.
      if (!GetOverlappedResult(handle, &ov, &done, TRUE)) err = SysErr(GetLastError());
    }
    *n = done;
    if (gate.Leave()) Release();
    return err;
  }
};

SerialPort::SerialPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SerialPort::~SerialPort() = default;

Err SerialPort::Read(char* buf, size_t len, size_t* n) {
  std::lock_guard<std::mutex> lock(impl_->readMutex);
  return impl_->Transfer(false, buf, len, n);
}

Err SerialPort::Write(const char* buf, size_t len, size_t* n) {
  std::lock_guard<std::mutex> lock(impl_->writeMutex);
  // WriteFile only reads the buffer.
  return impl_->Transfer(true, const_cast<char*>(buf), len, n);
}

// Takes neither lock. The handle itself is closed once no operation is using
// it any more, at once when none is: closing it under a thread that is just
// about to call ReadFile could hand that thread a reused handle value.
Err SerialPort::Close() {
  Impl& p = *impl_;
  bool release = false;
  bool first = ShutAndSignal(p.gate, p.closeEvent, &release);
  if (release) p.Release();
  if (!first) return SysErr(ERROR_INVALID_HANDLE);
  return Err{};
}

std::string SerialDevicePath(const std::string& name) {
  if (name.empty() || name[0] == '\\') return name;
  return "\\\\.\\" + name;
}

namespace {

// Nanoseconds to whole milliseconds, as SetCommTimeouts wants them: never 0
// (that would mean "return at once") and never MAXDWORD (which, with the
// other two read values, changes the meaning again).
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
  const std::string path = SerialDevicePath(config.name);
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SysErr(GetLastError());
  auto fail = [h]() {
    DWORD code = GetLastError();
    CloseHandle(h);
    return SysErr(code);
  };

  // Everything not set here stays 0: no parity check, no CTS, DSR or
  // XON/XOFF flow control, RTS off, no special characters.
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = static_cast<DWORD>(static_cast<uint64_t>(config.baud));
  dcb.fBinary = 1;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  if (!SetCommState(h, &dcb)) return fail();
  if (!SetupComm(h, kQueueSize, kQueueSize)) return fail();

  // Bytes already there come back at once; otherwise the read waits for
  // the first one, or for the whole time-out and then returns none.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = CommTimeoutMs(config.readTimeout);
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 0;
  if (!SetCommTimeouts(h, &timeouts)) return fail();
  if (!SetCommMask(h, EV_RXCHAR)) return fail();

  auto impl = std::make_unique<SerialPort::Impl>();
  impl->handle = h;  // from here on the destructor closes it
  impl->readEvent = NewManualEvent();
  impl->writeEvent = NewManualEvent();
  impl->closeEvent = NewManualEvent();
  if (impl->readEvent == nullptr || impl->writeEvent == nullptr || impl->closeEvent == nullptr) {
    return SysErr(GetLastError());
  }
  *out = std::make_shared<SerialPort>(std::move(impl));
  return Err{};
}
