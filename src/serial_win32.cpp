// The serial twin for Windows: the system calls behind serial_platform.h.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "gate_win32.h"
#include "opgate.h"
#include "serial.h"
#include "serial_platform.h"
#include "sys.h"

static_assert(sizeof(DCB) == 28, "DCBlength must be 28");

namespace {

constexpr DWORD kQueueSize = 64;

// What ends a modem wait: a change of an input line, and what the receiver
// met (a break; a framing, parity or overrun error), so that a caller that
// takes the line events after each wait hears of them at once. Received
// bytes are not among them: reads ask the driver what it holds and never
// wait on events, and every byte would end the wait.
constexpr DWORD kWaitEvents = EV_CTS | EV_DSR | EV_RING | EV_RLSD | EV_BREAK | EV_ERR;
constexpr DWORD kLineEvents = EV_BREAK | EV_ERR;

// How long a cancelled modem wait may take to let go of its OVERLAPPED
// before the wait is ended by setting the event mask again.
constexpr DWORD kCancelGraceMs = 1000;

// XON and XOFF as every peer expects them.
constexpr char kXon = 0x11;
constexpr char kXoff = 0x13;

// A write the device does not finish within this time completes with the
// part it took, so a stalled device never holds a write for long and the
// count of what went out stays exact.
constexpr DWORD kWriteGiveUpMs = 100;

// WriteFile completes only when the driver has taken the whole request:
// each write asks for little enough that it ends soon on a flowing line.
constexpr size_t kMaxWriteSlice = 256;
constexpr uint64_t kSliceLineMs = 50;

// The output lines as the session asked for them. SetCommState sets both
// from the DCB it is given, so every DCB written carries them: a format
// change must not undo a DTR or RTS change.
struct Outputs {
  bool dtr = false;
  bool rts = false;

  // Those of which (kLineDtr, kLineRts) set to their bits in on.
  Outputs With(unsigned which, unsigned on) const {
    Outputs o = *this;
    if ((which & kLineDtr) != 0) o.dtr = (on & kLineDtr) != 0;
    if ((which & kLineRts) != 0) o.rts = (on & kLineRts) != 0;
    return o;
  }
};

struct SysPort : SerialPort::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE readEvent = nullptr;
  HANDLE writeEvent = nullptr;
  HANDLE modemEvent = nullptr;  // the modem wait's WaitCommEvent
  WakeEvent wake;
  // Follows the baud rate, which line control may change under a write.
  std::atomic<size_t> writeSlice{kMaxWriteSlice};
  // The output lines as the session set them (under controlMutex).
  Outputs outputs;
  // RTS/CTS flow control is on: RTS is the driver's, not ours to set (under
  // controlMutex).
  bool handshake = false;
  // The driver's input queue, for the XON/XOFF limits.
  DWORD rxQueue = kQueueSize;
  bool eventsMasked = false;  // under waitMutex
  // Errors ClearCommError reported to reads (and cleared) that TakeLineEvents
  // has not taken yet.
  std::atomic<DWORD> lineErrors{0};
  // The line's state as the port had it before this program opened it: put
  // back at the close, so that other programs using the port between
  // sessions find it as they left it.
  DCB found{};
  bool haveFound = false;

  ~SysPort() override { Release(); }
  void Release() override {
    if (haveFound && handle != INVALID_HANDLE_VALUE) SetCommState(handle, &found);
    haveFound = false;
    CloseIfOpen(&handle);
    CloseIfOpen(&readEvent);
    CloseIfOpen(&writeEvent);
    CloseIfOpen(&modemEvent);
    wake.Release();
  }
};

SysPort& Sys(SerialPort::Impl& p) { return static_cast<SysPort&>(p); }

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

// One overlapped ReadFile or WriteFile, to be called inside the gate. Waits
// up to waitMs (INFINITE for no limit) for it; one still running then, or
// when the wake event is set, is cancelled, and its own result still counts:
// bytes moved just before the cancel are not lost. Returns 0 or the system's
// error code; *closed tells whether Close cut the wait short.
DWORD Overlapped(SysPort& p, bool write, char* buf, DWORD want, DWORD waitMs, DWORD* done,
                 bool* closed) {
  *done = 0;
  *closed = false;
  OVERLAPPED ov{};
  ov.hEvent = write ? p.writeEvent : p.readEvent;
  ResetEvent(ov.hEvent);
  BOOL ok =
      write ? WriteFile(p.handle, buf, want, done, &ov) : ReadFile(p.handle, buf, want, done, &ov);
  if (!ok) {
    DWORD code = GetLastError();
    if (code != ERROR_IO_PENDING) return code;
  }
  HANDLE waits[2] = {ov.hEvent, p.wake.event};
  DWORD w = WaitForMultipleObjects(2, waits, FALSE, waitMs);
  if (w != WAIT_OBJECT_0) {
    *closed = w == WAIT_OBJECT_0 + 1;
    CancelIoEx(p.handle, &ov);
  }
  *done = 0;
  if (GetOverlappedResult(p.handle, &ov, done, TRUE)) return 0;
  return GetLastError();
}

// The bytes the driver holds for us; false when the device is gone.
bool Queued(SysPort& p, DWORD* inQueue, DWORD* outQueue, DWORD* code) {
  DWORD errors = 0;
  COMSTAT stat{};
  if (!ClearCommError(p.handle, &errors, &stat)) {
    *code = GetLastError();
    return false;
  }
  if (errors != 0) p.lineErrors.fetch_or(errors);
  *inQueue = stat.cbInQue;
  if (outQueue != nullptr) *outQueue = stat.cbOutQue;
  return true;
}

// Writes f and the outputs into d, leaving the rest of d as it is. A baud of
// 0 or a data size outside 5-8 keeps d's. XON/XOFF takes the usual
// characters and sends XOFF when a quarter of the input queue is left;
// its own sending goes on meanwhile, as the peer may need our bytes to
// empty its queue.
void PutFormat(const LineFormat& f, const Outputs& out, DWORD rxQueue, DCB* d) {
  static const BYTE kParity[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
  static const BYTE kStopBits[] = {ONESTOPBIT, TWOSTOPBITS, ONE5STOPBITS};
  d->DCBlength = sizeof *d;
  d->fBinary = 1;
  if (f.baud != 0) d->BaudRate = f.baud;
  if (f.dataBits >= 5 && f.dataBits <= 8) d->ByteSize = static_cast<BYTE>(f.dataBits);
  d->Parity = kParity[static_cast<int>(f.parity)];
  d->fParity = f.parity != Parity::kNone;  // report parity errors as line events
  d->StopBits = kStopBits[static_cast<int>(f.stopBits)];
  const bool hardware = f.flow == FlowControl::kHardware;
  const bool xonXoff = f.flow == FlowControl::kXonXoff;
  d->fOutxCtsFlow = hardware;
  d->fRtsControl = hardware  ? RTS_CONTROL_HANDSHAKE
                   : out.rts ? RTS_CONTROL_ENABLE
                             : RTS_CONTROL_DISABLE;
  d->fDtrControl = out.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  d->fOutX = xonXoff;
  d->fInX = xonXoff;
  if (xonXoff) {
    d->XonChar = kXon;
    d->XoffChar = kXoff;
    const WORD limit = static_cast<WORD>(std::min<DWORD>(rxQueue / 4, 0xFFFF));
    d->XonLim = limit;
    d->XoffLim = limit;
    d->fTXContinueOnXoff = 1;
  }
}

LineFormat TakeFormat(const DCB& d) {
  LineFormat f;
  f.baud = d.BaudRate;
  f.dataBits = d.ByteSize;
  switch (d.Parity) {
    case ODDPARITY:
      f.parity = Parity::kOdd;
      break;
    case EVENPARITY:
      f.parity = Parity::kEven;
      break;
    case MARKPARITY:
      f.parity = Parity::kMark;
      break;
    case SPACEPARITY:
      f.parity = Parity::kSpace;
      break;
    default:
      f.parity = Parity::kNone;
  }
  f.stopBits = d.StopBits == TWOSTOPBITS    ? StopBits::kTwo
               : d.StopBits == ONE5STOPBITS ? StopBits::kOneAndHalf
                                            : StopBits::kOne;
  if (d.fOutxCtsFlow) {
    f.flow = FlowControl::kHardware;
  } else if (d.fOutX || d.fInX) {
    f.flow = FlowControl::kXonXoff;
  } else {
    f.flow = FlowControl::kNone;
  }
  return f;
}

bool SameDcb(const DCB& a, const DCB& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The inputs from the driver, the outputs as last set (Windows does not
// tell them). 0 or the system's error code.
DWORD ModemLines(SysPort& p, unsigned* lines) {
  DWORD status = 0;
  if (!GetCommModemStatus(p.handle, &status)) return GetLastError();
  unsigned l = 0;
  if ((status & MS_CTS_ON) != 0) l |= kLineCts;
  if ((status & MS_DSR_ON) != 0) l |= kLineDsr;
  if ((status & MS_RING_ON) != 0) l |= kLineRi;
  if ((status & MS_RLSD_ON) != 0) l |= kLineCd;
  {
    std::lock_guard<std::mutex> lock(p.controlMutex);
    if (p.outputs.dtr) l |= kLineDtr;
    if (p.outputs.rts) l |= kLineRts;
  }
  *lines = l;
  return 0;
}

// Ends the modem wait's WaitCommEvent, which may still be pending on ov,
// and waits until the driver has let go of ov: it lives on the caller's
// stack. A driver that ignores the cancel ends the wait on a new mask.
void EndWait(SysPort& p, OVERLAPPED* ov) {
  CancelIoEx(p.handle, ov);
  if (WaitForSingleObject(ov->hEvent, kCancelGraceMs) != WAIT_OBJECT_0)
    SetCommMask(p.handle, kWaitEvents);
  DWORD n = 0;
  GetOverlappedResult(p.handle, ov, &n, TRUE);
}

}  // namespace

// A port closed under an operation reports the operation cancelled; one
// closed before it, a handle that is gone.
Err SerialSysClosed() { return MakeErr(SystemMessage(ERROR_INVALID_HANDLE), ErrKind::kClosed); }
Err SerialSysCanceled() {
  return MakeErr(SystemMessage(ERROR_OPERATION_ABORTED), ErrKind::kClosed);
}

// A driver without the control (no modem lines, no events) answers with one
// of these.
bool SerialSysNoSuchControl(long code) {
  return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
         code == ERROR_CALL_NOT_IMPLEMENTED;
}

// A USB adapter unplugged fails its handle's requests with one of these; a
// removed device's name no longer opens.
bool SerialSysGone(long code) {
  return code == ERROR_BAD_COMMAND || code == ERROR_ACCESS_DENIED || code == ERROR_GEN_FAILURE ||
         code == ERROR_DEVICE_NOT_CONNECTED || code == ERROR_DEVICE_REMOVED ||
         code == ERROR_FILE_NOT_FOUND || code == ERROR_OPERATION_ABORTED;
}

// Never asks the driver for more than it holds, or for one byte when it
// holds none: how a driver treats a large request that it cannot fill
// differs (some hold it until it is full); a request it fills at once, or
// with the first byte, ends the same way on every driver.
Err SerialSysRead(SerialPort::Impl& port, char* buf, size_t len, size_t* n, BeforeWait beforeWait) {
  SysPort& p = Sys(port);
  if (len == 0) return Err{};
  DWORD inQueue = 0, code = 0, got = 0;
  bool closed = false;
  if (!Queued(p, &inQueue, nullptr, &code)) return SerialSysErr(code);
  const DWORD room = len > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(len);
  const bool waiting = inQueue == 0;
  if (waiting) beforeWait();
  code = Overlapped(p, false, buf, waiting ? 1 : std::min(inQueue, room), INFINITE, &got, &closed);
  *n = got;
  // The time-out ran out with no byte: Windows calls that success, Wine
  // ERROR_TIMEOUT.
  if (code == ERROR_TIMEOUT && got == 0) return Err{};
  if (code != 0) return SerialSysErr(code);
  // The first byte woke us: what came with it goes out with it.
  if (waiting && got > 0 && room > got) {
    if (!Queued(p, &inQueue, nullptr, &code)) return SerialSysErr(code);
    if (inQueue > 0) {
      DWORD more = 0;
      code =
          Overlapped(p, false, buf + got, std::min(inQueue, room - got), INFINITE, &more, &closed);
      *n += more;
      if (code != 0) return SerialSysErr(code);
    }
  }
  return Err{};
}

namespace {

// Slices of the buffer until one is taken at least in part or the time is
// up. The driver gives a slice up after kWriteGiveUpMs and says how much it
// took (Windows: success; Wine: ERROR_TIMEOUT); a driver that ignores its
// time-outs is cancelled at the deadline and says the same.
Err WriteSlices(SysPort& p, const char* buf, size_t len, size_t* n, DWORD maxWaitMs) {
  *n = 0;
  const bool forever = maxWaitMs == INFINITE;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : maxWaitMs);
  while (len > 0) {
    const DWORD want = static_cast<DWORD>(std::min(len, p.writeSlice.load()));
    DWORD done = 0;
    bool closed = false;
    // WriteFile only reads the buffer.
    DWORD code = Overlapped(p, true, const_cast<char*>(buf), want,
                            forever ? INFINITE : MsUntil(deadline), &done, &closed);
    *n = done;
    if (closed) return SerialSysCanceled();
    if (code != 0 && code != ERROR_TIMEOUT && code != ERROR_OPERATION_ABORTED)
      return SerialSysErr(code);
    if (done > 0 || (!forever && MsUntil(deadline) == 0)) break;
  }
  return Err{};
}

}  // namespace

Err SerialSysWrite(SerialPort::Impl& port, const char* buf, size_t len, size_t* n) {
  SysPort& p = Sys(port);
  while (*n < len) {
    size_t done = 0;
    Err err = WriteSlices(p, buf + *n, len - *n, &done, INFINITE);
    *n += done;
    if (err) return err;
  }
  return Err{};
}

Err SerialSysWriteSome(SerialPort::Impl& port, const char* buf, size_t len, size_t* n,
                       std::chrono::milliseconds maxWait) {
  const int64_t ms = std::clamp<int64_t>(maxWait.count(), 0, INFINITE - 1);
  return WriteSlices(Sys(port), buf, len, n, static_cast<DWORD>(ms));
}

size_t SerialSysOutputQueued(SerialPort::Impl& p) {
  DWORD inQueue = 0, outQueue = 0, code = 0;
  return Queued(Sys(p), &inQueue, &outQueue, &code) ? outQueue : 0;
}

bool SerialSysDiscardOutput(SerialPort::Impl& p) {
  return PurgeComm(Sys(p).handle, PURGE_TXABORT | PURGE_TXCLEAR) != 0;
}

bool SerialSysClose(SerialPort::Impl& p) { return ShutAndWake(Sys(p)); }

// Asks for the whole format in one SetCommState; a driver refuses a DCB as
// a whole, so a refusal is followed by one field at a time, each from the
// line's state, and the line takes what it can.
long SerialSysApplyFormat(SerialPort::Impl& port, const LineFormat& want) {
  SysPort& p = Sys(port);
  DCB now{};
  if (!GetCommState(p.handle, &now)) return GetLastError();
  DCB all = now;
  PutFormat(want, p.outputs, p.rxQueue, &all);
  if (SameDcb(all, now) || SetCommState(p.handle, &all)) return 0;
  for (int field = 0; field < 5; field++) {
    if (!GetCommState(p.handle, &now)) return GetLastError();
    LineFormat one = TakeFormat(now);
    switch (field) {
      case 0:
        one.baud = want.baud;
        break;
      case 1:
        one.dataBits = want.dataBits;
        break;
      case 2:
        one.parity = want.parity;
        break;
      case 3:
        one.stopBits = want.stopBits;
        break;
      default:
        one.flow = want.flow;
    }
    DCB d = now;
    PutFormat(one, p.outputs, p.rxQueue, &d);
    if (!SameDcb(d, now)) SetCommState(p.handle, &d);  // refused: the line stays as it was
  }
  return 0;
}

// The format as the driver holds it, and what follows from it.
long SerialSysReadFormat(SerialPort::Impl& port, LineFormat* now) {
  SysPort& p = Sys(port);
  DCB d{};
  if (!GetCommState(p.handle, &d)) return GetLastError();
  *now = TakeFormat(d);
  p.handshake = now->flow == FlowControl::kHardware;
  p.writeSlice = WriteSliceFor(now->baud);
  return 0;
}

// Under RTS/CTS flow control the driver refuses to set RTS; the line takes
// the wish when flow control ends.
long SerialSysSetModemLine(SerialPort::Impl& port, ModemLine line, bool on) {
  SysPort& p = Sys(port);
  const bool rts = line == kLineRts;
  if (!(rts && p.handshake) &&
      !EscapeCommFunction(p.handle, rts ? (on ? SETRTS : CLRRTS) : (on ? SETDTR : CLRDTR)))
    return GetLastError();
  (rts ? p.outputs.rts : p.outputs.dtr) = on;
  return 0;
}

// One SetCommState carries both, so the driver moves them together. Under
// RTS/CTS flow control RTS is the driver's; the line takes the wish when
// flow control ends.
long SerialSysSetModemLines(SerialPort::Impl& port, unsigned which, unsigned on) {
  SysPort& p = Sys(port);
  const Outputs want = p.outputs.With(which, on);
  DCB d{};
  if (!GetCommState(p.handle, &d)) return GetLastError();
  d.fDtrControl = want.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  if (!p.handshake) d.fRtsControl = want.rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  if (!SetCommState(p.handle, &d)) return GetLastError();
  p.outputs = want;
  return 0;
}

long SerialSysSetBreak(SerialPort::Impl& p, bool on) {
  return EscapeCommFunction(Sys(p).handle, on ? SETBREAK : CLRBREAK) ? 0 : GetLastError();
}

// Only the queues: the ABORT flags would also cancel the pumps' ReadFile and
// WriteFile in flight, ending the session. A write in flight holds at most
// a slice (about 50 ms of line), which still goes out.
long SerialSysPurge(SerialPort::Impl& p, bool input, bool output) {
  const DWORD flags = (input ? PURGE_RXCLEAR : 0) | (output ? PURGE_TXCLEAR : 0);
  return PurgeComm(Sys(p).handle, flags) ? 0 : GetLastError();
}

// Reads clear the driver's error bits too (ClearCommError tells them the
// queue): what they met waits in lineErrors.
long SerialSysTakeLineEvents(SerialPort::Impl& port, unsigned* events) {
  SysPort& p = Sys(port);
  DWORD errors = 0;
  if (!ClearCommError(p.handle, &errors, nullptr)) {
    DWORD code = GetLastError();
    if (!SerialSysNoSuchControl(code)) return code;
  }
  errors |= p.lineErrors.exchange(0);
  if ((errors & CE_BREAK) != 0) *events |= kEventBreak;
  if ((errors & CE_FRAME) != 0) *events |= kEventFraming;
  if ((errors & CE_RXPARITY) != 0) *events |= kEventParity;
  if ((errors & (CE_OVERRUN | CE_RXOVER)) != 0) *events |= kEventOverrun;
  return 0;
}

long SerialSysModemLines(SerialPort::Impl& p, unsigned* lines) { return ModemLines(Sys(p), lines); }

// WaitCommEvent is armed before the lines are read, so a change either shows
// in that reading or ends the wait. A driver without events, or one that
// ends a wait without saying why, is looked at every kModemPoll instead.
Err SerialSysWaitModemChange(SerialPort::Impl& port, unsigned mask, unsigned* lines,
                             std::chrono::milliseconds maxWait) {
  SysPort& p = Sys(port);
  const auto end =
      std::chrono::steady_clock::now() + std::max(maxWait, std::chrono::milliseconds(0));
  unsigned now = 0;
  if (DWORD code = ModemLines(p, &now)) return SerialControlErr(code);
  if (!p.eventsMasked) p.eventsMasked = SetCommMask(p.handle, kWaitEvents) != 0;
  bool events = p.eventsMasked;
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = p.modemEvent;
    ResetEvent(p.modemEvent);
    DWORD seen = 0;
    bool pending = false, ended = false;
    if (events) {
      if (WaitCommEvent(p.handle, &seen, &ov)) {
        ended = true;
      } else if (GetLastError() == ERROR_IO_PENDING) {
        pending = true;
      } else {
        events = false;
      }
    }
    if (DWORD code = ModemLines(p, &now)) {
      if (pending) EndWait(p, &ov);
      return SerialControlErr(code);
    }
    DWORD waitMs = MsUntil(end);
    if (((now ^ *lines) & mask) != 0 || waitMs == 0 || (ended && (seen & kLineEvents) != 0)) {
      if (pending) EndWait(p, &ov);
      *lines = now;
      return Err{};
    }
    if (ended) {
      if (seen == 0) events = false;
      continue;
    }
    DWORD w;
    if (pending) {
      HANDLE waits[2] = {p.modemEvent, p.wake.event};
      w = WaitForMultipleObjects(2, waits, FALSE, waitMs);
    } else {
      w = WaitForSingleObject(p.wake.event, std::min<DWORD>(waitMs, kModemPoll.count()));
      if (w == WAIT_OBJECT_0) w = WAIT_OBJECT_0 + 1;
    }
    if (w == WAIT_OBJECT_0 + 1) {
      if (pending) EndWait(p, &ov);
      return SerialSysCanceled();
    }
    if (w == WAIT_FAILED) {
      DWORD code = GetLastError();
      if (pending) EndWait(p, &ov);
      return SerialSysErr(code);
    }
    bool timeUp = false;
    if (pending && w == WAIT_OBJECT_0) {
      DWORD n = 0;
      if (!GetOverlappedResult(p.handle, &ov, &n, FALSE) || seen == 0) events = false;
    } else if (pending) {
      EndWait(p, &ov);
      timeUp = true;
    }
    if (timeUp || (seen & kLineEvents) != 0) {
      if (DWORD code = ModemLines(p, &now)) return SerialControlErr(code);
      *lines = now;
      return Err{};
    }
  }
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

Err SerialSysOpen(const std::string& path, const LineFormat& format, unsigned outputs,
                  std::chrono::milliseconds readTimeout, std::unique_ptr<SerialPort::Impl>* out) {
  // Names are UTF-8 here; the system's own names for devices and paths are
  // UTF-16, and the ANSI code page cannot spell every one of them.
  const std::wstring wide = WideFromUtf8(path);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SerialSysErr(GetLastError());
  // Read before anything is changed, to be put back at the close, or at
  // once when the open fails half-way.
  DCB found{};
  found.DCBlength = sizeof found;
  const bool haveFound = GetCommState(h, &found) != 0;
  auto fail = [h, &found, haveFound]() {
    DWORD code = GetLastError();
    if (haveFound) SetCommState(h, &found);
    CloseHandle(h);
    return SerialSysErr(code);
  };

  // Everything not set here stays 0: no parity check, no CTS, DSR or
  // XON/XOFF flow control, no special characters. The format and the output
  // lines go in one SetCommState, as every later one carries them too.
  const Outputs lines = Outputs{}.With(kLineDtr | kLineRts, outputs);
  DCB dcb{};
  dcb.BaudRate = format.baud;  // 0 too: the driver decides
  PutFormat(format, lines, kQueueSize, &dcb);
  if (!SetCommState(h, &dcb)) return fail();
  if (!SetupComm(h, kQueueSize, kQueueSize)) return fail();
  // A read asks for bytes already queued, which it gets at once, or for one
  // byte, which it waits for until the time-out and then returns none. A
  // plain total time-out says that for every driver; Wine 8 never times out
  // a read whose interval time-out is MAXDWORD.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = 0;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = CommTimeoutMs(readTimeout);
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = kWriteGiveUpMs;
  if (!SetCommTimeouts(h, &timeouts)) return fail();
  if (!SetCommMask(h, EV_RXCHAR)) return fail();
  // What the device sent before this session (a reply the last client did
  // not wait for, chatter in between) is not this client's.
  if (!PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR)) return fail();
  // Nor are the receiver's errors from before it.
  DWORD errors = 0;
  ClearCommError(h, &errors, nullptr);

  auto port = std::make_unique<SysPort>();
  port->handle = h;  // from here on the destructor closes it
  port->found = found;
  port->haveFound = haveFound;
  port->writeSlice = WriteSliceFor(format.baud);
  port->outputs = lines;
  COMMPROP props{};
  if (GetCommProperties(h, &props) && props.dwCurrentRxQueue != 0)
    port->rxQueue = props.dwCurrentRxQueue;
  port->readEvent = NewManualEvent();
  port->writeEvent = NewManualEvent();
  port->modemEvent = NewManualEvent();
  if (port->readEvent == nullptr || port->writeEvent == nullptr || port->modemEvent == nullptr ||
      !port->wake.Open()) {
    return SerialSysErr(GetLastError());
  }
  *out = std::move(port);
  return Err{};
}
