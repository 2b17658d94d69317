// What SerialPort does alike on every platform: its locks, the close
// protocol, the rules of line control and the line a session starts with;
// the system calls are the serial twin's, reached through serial_platform.h.
#include "serial.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "logger.h"
#include "opgate.h"
#include "serial_platform.h"
#include "sys.h"

SerialPort::SerialPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SerialPort::SerialPort() = default;
SerialPort::~SerialPort() = default;

Err SerialSysErr(long code) {
  return MakeErr(SystemMessage(code), SerialSysGone(code) ? ErrKind::kGone : ErrKind::kOther);
}

Err SerialControlErr(long code) {
  return SerialSysNoSuchControl(code) ? MakeErr(SystemMessage(code), ErrKind::kUnsupported)
                                      : SerialSysErr(code);
}

void AwaitTransmitterEmpty(const std::function<Transmitter()>& look,
                           std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (look() == Transmitter::kSending) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, end - now));
  }
}

std::chrono::milliseconds TransmitterLimit(uint32_t baud, size_t bytes) {
  const uint64_t ms = baud == 0 ? 0 : uint64_t{bytes} * 10 * 1000 / baud;
  return std::chrono::milliseconds(ms) + kDrainMargin;
}

Err SerialPort::Read(char* buf, size_t len, size_t* n, BeforeWait beforeWait) {
  *n = 0;
  Impl& p = *impl_;
  std::lock_guard<std::mutex> lock(p.readMutex);
  GateScope<Impl> op(p);
  if (!op) return SerialSysClosed();
  return SerialSysRead(p, buf, len, n, beforeWait);
}

Err SerialPort::Write(const char* buf, size_t len, size_t* n) {
  *n = 0;
  Impl& p = *impl_;
  std::lock_guard<std::mutex> lock(p.writeMutex);
  GateScope<Impl> op(p);
  if (!op) return SerialSysClosed();
  return SerialSysWrite(p, buf, len, n);
}

Err SerialPort::WriteSome(const char* buf, size_t len, size_t* n,
                          std::chrono::milliseconds maxWait) {
  *n = 0;
  Impl& p = *impl_;
  std::lock_guard<std::mutex> lock(p.writeMutex);
  GateScope<Impl> op(p);
  if (!op) return SerialSysClosed();
  return SerialSysWriteSome(p, buf, len, n, maxWait);
}

size_t SerialPort::OutputQueued() {
  Impl& p = *impl_;
  GateScope<Impl> op(p);
  if (!op) return 0;
  return SerialSysOutputQueued(p);
}

// A driver closes a port with output queued only once the line has sent it
// (on Linux: after its closing wait, 30 s by default), and the next session
// waits for that close.
size_t SerialPort::DiscardOutput() {
  Impl& p = *impl_;
  if (p.keepsOutput) return 0;
  const size_t queued = OutputQueued();
  GateScope<Impl> op(p);
  if (!op || !SerialSysDiscardOutput(p)) return 0;
  return queued;
}

// Takes neither lock. The descriptor or handle itself is closed once no
// operation is using it any more, at once when none is: closing it under a
// thread that is just about to use it could hand that thread a reused
// number.
Err SerialPort::Close() { return SerialSysClose(*impl_) ? Err{} : SerialSysClosed(); }

namespace {

// Every line-control call holds the control lock, then passes the gate;
// control is then the twin's call, giving 0 or an error code that fail
// turns into the call's error.
template <typename Control>
Err UnderControl(SerialPort::Impl& p, Err (*fail)(long), Control control) {
  SerializedGateScope<SerialPort::Impl> op(p, p.controlMutex);
  if (!op) return SerialSysClosed();
  if (long code = control()) return fail(code);
  return Err{};
}

}  // namespace

// A value the driver refuses, for whatever reason, is answered with what the
// line has: only a line that cannot be read back has failed.
Err SerialPort::SetFormat(const LineFormat& want, LineFormat* now) {
  Impl& p = *impl_;
  return UnderControl(p, SerialSysErr, [&] {
    long code = SerialSysApplyFormat(p, want);
    return code != 0 ? code : SerialSysReadFormat(p, now);
  });
}

Err SerialPort::GetFormat(LineFormat* now) {
  Impl& p = *impl_;
  return UnderControl(p, SerialSysErr, [&] { return SerialSysReadFormat(p, now); });
}

Err SerialPort::SetModemLine(ModemLine line, bool on) {
  Impl& p = *impl_;
  return UnderControl(p, SerialControlErr, [&] { return SerialSysSetModemLine(p, line, on); });
}

Err SerialPort::SetModemLines(unsigned which, unsigned on) {
  Impl& p = *impl_;
  which &= kLineDtr | kLineRts;
  return UnderControl(p, SerialControlErr,
                      [&] { return which == 0 ? 0 : SerialSysSetModemLines(p, which, on); });
}

Err SerialPort::SetBreak(bool on) {
  Impl& p = *impl_;
  return UnderControl(p, SerialControlErr, [&] { return SerialSysSetBreak(p, on); });
}

Err SerialPort::Purge(bool input, bool output) {
  Impl& p = *impl_;
  return UnderControl(p, SerialSysErr,
                      [&] { return input || output ? SerialSysPurge(p, input, output) : 0; });
}

// A device that cannot tell its receiver's errors has none to report.
Err SerialPort::TakeLineEvents(unsigned* events) {
  *events = 0;
  Impl& p = *impl_;
  return UnderControl(p, SerialSysErr, [&] {
    long code = SerialSysTakeLineEvents(p, events);
    return SerialSysNoSuchControl(code) ? 0 : code;
  });
}

Err SerialPort::GetModemLines(unsigned* lines) {
  Impl& p = *impl_;
  GateScope<Impl> op(p);
  if (!op) return SerialSysClosed();
  if (long code = SerialSysModemLines(p, lines)) return SerialControlErr(code);
  return Err{};
}

Err SerialPort::WaitModemChange(unsigned mask, unsigned* lines, std::chrono::milliseconds maxWait) {
  Impl& p = *impl_;
  std::lock_guard<std::mutex> lock(p.waitMutex);
  GateScope<Impl> op(p);
  if (!op) return SerialSysClosed();
  return SerialSysWaitModemChange(p, mask, lines, maxWait);
}

Err OpenSerial(const SerialConfig& config, std::shared_ptr<SerialPort>* out) {
  LineFormat format;
  format.baud = LineBaud(config.baud);
  return OpenSerialAs(config, format, kOpenOutputs, out);
}

Err OpenSerialAs(const SerialConfig& config, const LineFormat& format, unsigned outputs,
                 std::shared_ptr<SerialPort>* out) {
  std::unique_ptr<SerialPort::Impl> impl;
  if (Err err =
          SerialSysOpen(SerialDevicePath(config.name), format, outputs, config.readTimeout, &impl))
    return err;
  *out = std::make_shared<SerialPort>(std::move(impl));
  return Err{};
}

std::shared_ptr<SerialPort> ConnectComm(const SerialConfig& config) {
  std::shared_ptr<SerialPort> port;
  Err err = OpenSerial(config, &port);
  if (err) {
    LogText(SerialDevicePath(config.name) + ": " + err.text);
    return nullptr;
  }
  return port;
}
