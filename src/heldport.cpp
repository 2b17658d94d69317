#include "heldport.h"

#include <algorithm>

#include "flags.h"
#include "logger.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the device was away, to the millisecond, as Go prints it.
std::string Took(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return FormatDuration(ms * 1000000);
}

}  // namespace

HeldPort::HeldPort(std::shared_ptr<SerialPort> device, std::string name,
                   std::chrono::nanoseconds hold, Opener open)
    : name_(std::move(name)), hold_(hold), open_(std::move(open)), device_(std::move(device)) {
  // The line as the device opened: what it opens with again unless a
  // client changes it.
  LineFormat now;
  if (device_ && !device_->GetFormat(&now)) format_ = now;
}

std::shared_ptr<SerialPort> HeldPort::Device() {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_;
}

bool HeldPort::Away() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !device_ && !closed_;
}

bool HeldPort::Gone(const std::shared_ptr<SerialPort>& device, const Err& err) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    // Closed under the call by whoever saw it go first.
    if (err.Is(ErrKind::kClosed)) return device_ != device;
    if (!err.Is(ErrKind::kGone)) return false;
    if (device_ != device) return true;
    device_.reset();
    last_ = device;
    awaySince_ = Clock::now();
    cause_ = err.text;
    LogText("Serial device " + name_ + " gone: " + err.text + "; its clients are held for up to " +
            FormatDuration(hold_.count()));
  }
  // Its descriptor goes, and with it the lock on the name, so the device
  // can be opened again when it is back.
  device->Close();
  changed_.notify_all();
  return true;
}

void HeldPort::LogDroppedLocked() {
  if (dropped_ == 0) return;
  LogText("Dropped " + std::to_string(dropped_) + " bytes sent while the device was away");
  dropped_ = 0;
}

Err HeldPort::Reopen(BeforeWait beforeWait) {
  beforeWait();
  std::unique_lock<std::mutex> lock(mutex_);
  auto retry = kFirstRetry;
  bool told = false;
  while (!closed_) {
    const Clock::time_point until = awaySince_ + std::chrono::duration_cast<Clock::duration>(hold_);
    if (Clock::now() >= until) {
      LogDroppedLocked();
      return MakeErr("Serial device " + name_ + " did not come back within " +
                         FormatDuration(hold_.count()) + ": " + cause_,
                     ErrKind::kGone);
    }
    LineFormat format = format_;
    const unsigned outputs = outputs_;
    lock.unlock();
    std::shared_ptr<SerialPort> device;
    // Straight into the line the session had: no moment in the command
    // line's, no second setting of it.
    Err err = open_(format, outputs, &device);
    lock.lock();
    if (closed_) {
      if (device) {
        lock.unlock();
        device->Close();
        lock.lock();
      }
      break;
    }
    if (!err) {
      device_ = device;
      changed_.notify_all();
      LogText("Serial device " + name_ + " back after " + Took(Clock::now() - awaySince_));
      LogDroppedLocked();
      return Err{};
    }
    if (!told) {
      // Once: the same refusal every half second says nothing new.
      LogText("Serial device " + name_ + " away: " + err.text);
      told = true;
    }
    const auto left = until - Clock::now();
    changed_.wait_for(lock, std::min<Clock::duration>(retry, left), [&] { return closed_; });
    retry = std::min(retry * 2, std::chrono::milliseconds(kLastRetry));
  }
  std::shared_ptr<SerialPort> last = last_;
  lock.unlock();
  // What a closed port's read reports, in the platform's words.
  size_t n = 0;
  char byte;
  return last->Read(&byte, 1, &n, {});
}

Err HeldPort::Read(char* buf, size_t len, size_t* n, BeforeWait beforeWait) {
  for (;;) {
    *n = 0;
    std::shared_ptr<SerialPort> device = Device();
    if (!device) {
      if (Err err = Reopen(beforeWait)) return err;
      continue;
    }
    Err err = device->Read(buf, len, n, beforeWait);
    if (!err || !Gone(device, err)) return err;
    // Bytes that came with the error are still the device's.
    if (*n > 0) return Err{};
  }
}

Err HeldPort::Write(const char* buf, size_t len, size_t* n) {
  *n = 0;
  std::shared_ptr<SerialPort> device = Device();
  Err err = device ? device->Write(buf, len, n) : Err{};
  if (device && (!err || !Gone(device, err))) return err;
  std::lock_guard<std::mutex> lock(mutex_);
  dropped_ += len - *n;
  return MakeErr("Serial device " + name_ + " away", ErrKind::kAway);
}

Err HeldPort::WriteSome(const char* buf, size_t len, size_t* n, std::chrono::milliseconds maxWait) {
  *n = 0;
  std::shared_ptr<SerialPort> device = Device();
  Err err = device ? device->WriteSome(buf, len, n, maxWait) : Err{};
  if (device && (!err || !Gone(device, err))) return err;
  std::lock_guard<std::mutex> lock(mutex_);
  dropped_ += len - *n;
  return MakeErr("Serial device " + name_ + " away", ErrKind::kAway);
}

size_t HeldPort::OutputQueued() {
  std::shared_ptr<SerialPort> device = Device();
  return device ? device->OutputQueued() : 0;
}

size_t HeldPort::DiscardOutput() {
  std::shared_ptr<SerialPort> device = Device();
  return device ? device->DiscardOutput() : 0;
}

Err HeldPort::Close() {
  std::shared_ptr<SerialPort> device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Err{};
    closed_ = true;
    device = device_;
    // The hold ends with the session: what was dropped is said once.
    LogDroppedLocked();
  }
  changed_.notify_all();
  return device ? device->Close() : Err{};
}

Err HeldPort::SetFormat(const LineFormat& want, LineFormat* now) {
  std::shared_ptr<SerialPort> device = Device();
  if (device) {
    Err err = device->SetFormat(want, now);
    if (!err) {
      std::lock_guard<std::mutex> lock(mutex_);
      format_ = *now;
      return err;
    }
    if (!Gone(device, err)) return err;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A baud of 0 is refused here as by every port.
  LineFormat taken = want;
  if (taken.baud == 0) taken.baud = format_.baud;
  format_ = taken;
  *now = taken;
  return Err{};
}

Err HeldPort::GetFormat(LineFormat* now) {
  std::shared_ptr<SerialPort> device = Device();
  if (device) {
    Err err = device->GetFormat(now);
    if (!err) {
      std::lock_guard<std::mutex> lock(mutex_);
      format_ = *now;
      return err;
    }
    if (!Gone(device, err)) return err;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  *now = format_;
  return Err{};
}

Err HeldPort::SetModemLine(ModemLine line, bool on) {
  std::shared_ptr<SerialPort> device = Device();
  if (device) {
    Err err = device->SetModemLine(line, on);
    if (err && !err.Is(ErrKind::kUnsupported) && !Gone(device, err)) return err;
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_ = on ? (outputs_ | line) : (outputs_ & ~static_cast<unsigned>(line));
    if (err.Is(ErrKind::kUnsupported)) return err;
    return Err{};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  outputs_ = on ? (outputs_ | line) : (outputs_ & ~static_cast<unsigned>(line));
  return Err{};
}

Err HeldPort::SetModemLines(unsigned which, unsigned on) {
  std::shared_ptr<SerialPort> device = Device();
  Err err;
  if (device) {
    err = device->SetModemLines(which, on);
    if (err && !err.Is(ErrKind::kUnsupported) && !Gone(device, err)) return err;
    if (!err.Is(ErrKind::kUnsupported)) err = Err{};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  outputs_ = (outputs_ & ~which) | (on & which);
  return err;
}

Err HeldPort::SetBreak(bool on) {
  std::shared_ptr<SerialPort> device = Device();
  if (!device) return Err{};
  Err err = device->SetBreak(on);
  return err && Gone(device, err) ? Err{} : err;
}

Err HeldPort::Purge(bool input, bool output) {
  std::shared_ptr<SerialPort> device = Device();
  if (!device) return Err{};
  Err err = device->Purge(input, output);
  return err && Gone(device, err) ? Err{} : err;
}

Err HeldPort::GetModemLines(unsigned* lines) {
  std::shared_ptr<SerialPort> device = Device();
  if (device) {
    Err err = device->GetModemLines(lines);
    if (!err) return err;
    if (err.Is(ErrKind::kUnsupported)) {
      std::lock_guard<std::mutex> lock(mutex_);
      *lines = outputs_ | kLineCd | kLineDsr;
      return Err{};
    }
    if (!Gone(device, err)) return err;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  *lines = outputs_;
  return Err{};
}

Err HeldPort::WaitModemChange(unsigned mask, unsigned* lines, std::chrono::milliseconds maxWait) {
  std::shared_ptr<SerialPort> device = Device();
  if (device) {
    Err err = device->WaitModemChange(mask, lines, maxWait);
    if (!err || !Gone(device, err)) return err;
  }
  // Away: the lines change when the device is back, which Read sees.
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, maxWait, [&] { return closed_ || device_ != nullptr; });
  *lines = outputs_;
  return Err{};
}

Err HeldPort::TakeLineEvents(unsigned* events) {
  *events = 0;
  std::shared_ptr<SerialPort> device = Device();
  if (!device) return Err{};
  Err err = device->TakeLineEvents(events);
  return err && Gone(device, err) ? Err{} : err;
}
