/*
 * Stands in for a serial port in memory: a test feeds input, sets line states or failures, and
 * inspects what the code under test wrote or changed. One mutex guards the shared state, and one
 * condition variable wakes blocked reads, writes and modem waits when that state changes. Port
 * operations check for closure or an injected failure before touching data, so either one ends a
 * blocked call with an error.
 */
#include "fakeport.h"

#include <algorithm>
#include <cstring>

void FakePort::Feed(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  in_ += bytes;
  changed_.notify_all();
}

void FakePort::SetReadChunk(size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  readChunk_ = n;
}

void FakePort::HoldReads() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = true;
}

void FakePort::ReleaseReads() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = false;
  changed_.notify_all();
}

size_t FakePort::Reads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

void FakePort::SetInputs(unsigned lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  // DTR and RTS keep their current state because the port's user drives them; only bits in
  // kModemInputs are taken from the argument.
  lines_ = (lines_ & (kLineDtr | kLineRts)) | (lines & kModemInputs);
  changed_.notify_all();
}

void FakePort::AddEvents(unsigned events) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_ |= events;
}

// The failure persists until replaced; empty text clears it, since Broken() tests fail_ for
// emptiness.
void FakePort::Fail(const std::string& text, ErrKind kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_ = text;
  failKind_ = kind;
  changed_.notify_all();
}

void FakePort::RemoveModemLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  noModem_ = true;
}

void FakePort::StallWrites(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  stall_ = on;
  changed_.notify_all();
}

std::string FakePort::Written() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::vector<bool> FakePort::Breaks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return breaks_;
}

std::vector<FakePort::BreakChange> FakePort::BreakChanges() {
  std::lock_guard<std::mutex> lock(mutex_);
  return breakChanges_;
}

bool FakePort::Closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// Takes no lock itself, so callers must already hold mutex_. Closure takes precedence over an
// injected failure.
Err FakePort::Broken() const {
  if (closed_) return MakeErr("Operation canceled", ErrKind::kClosed);
  if (!fail_.empty()) return MakeErr(fail_, failKind_);
  return Err{};
}

Err FakePort::Read(char* buf, size_t len, size_t* n, BeforeWait beforeWait) {
  *n = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  if (in_.empty() && !hold_ && !Broken()) {
    // The callback runs unlocked so it can call back into this port, for example Feed(), without
    // deadlocking.
    lock.unlock();
    beforeWait();
    lock.lock();
  }
  // The predicate is tested before sleeping, so bytes fed during the callback are not missed.
  changed_.wait(lock, [&] { return !in_.empty() || Broken(); });
  // A failure wins over queued input, which then stays unread.
  if (Err err = Broken()) return err;
  *n = std::min({len, in_.size(), readChunk_});
  std::memcpy(buf, in_.data(), *n);
  in_.erase(0, *n);
  reads_++;
  return Err{};
}

Err FakePort::Write(const char* buf, size_t len, size_t* n) {
  *n = 0;
  // Retries in 50 ms slices while writes are stalled, so it returns only when everything is
  // accepted or the port breaks.
  while (*n < len) {
    size_t k = 0;
    if (Err err = WriteSome(buf + *n, len - *n, &k, std::chrono::milliseconds(50))) return err;
    *n += k;
  }
  return Err{};
}

Err FakePort::WriteSome(const char* buf, size_t len, size_t* n, std::chrono::milliseconds maxWait) {
  *n = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, maxWait, [&] { return !stall_ || Broken(); });
  if (Err err = Broken()) return err;
  // A stall that outlasts maxWait is not an error: the caller sees success with *n at 0.
  if (stall_) return Err{};
  out_.append(buf, len);
  *n = len;
  return Err{};
}

Err FakePort::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return MakeErr("Operation canceled", ErrKind::kClosed);
  closed_ = true;
  changed_.notify_all();
  return Err{};
}

Err FakePort::SetFormat(const LineFormat& want, LineFormat* now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Err err = Broken()) return err;
  // A baud of 0 makes this a pure query: the stored format stays and is still reported.
  if (want.baud != 0) format_ = want;
  *now = format_;
  return Err{};
}

Err FakePort::GetFormat(LineFormat* now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Err err = Broken()) return err;
  *now = format_;
  return Err{};
}

Err FakePort::SetModemLine(ModemLine line, bool on) {
  return SetModemLines(line, on ? static_cast<unsigned>(line) : 0u);
}

Err FakePort::SetModemLines(unsigned which, unsigned on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Err err = Broken()) return err;
  if (noModem_) return MakeErr("Inappropriate ioctl for device", ErrKind::kUnsupported);
  // Only bits in which change. With which = DTR|RTS and on = DTR, DTR is raised and RTS dropped in
  // one recorded step.
  lines_ = (lines_ & ~which) | (on & which);
  // The size of out_ places the change within the written stream: 5 means it came after five
  // bytes.
  outputs_.push_back({which, on & which, out_.size()});
  return Err{};
}

std::vector<FakePort::OutputChange> FakePort::OutputChanges() {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputs_;
}

Err FakePort::SetBreak(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Err err = Broken()) return err;
  breaks_.push_back(on);
  breakChanges_.push_back({on, out_.size(), std::chrono::steady_clock::now()});
  return Err{};
}

Err FakePort::Purge(bool input, bool /*output*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Err err = Broken()) return err;
  if (input) in_.clear();
  return Err{};
}

Err FakePort::GetModemLines(unsigned* lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Err err = Broken()) return err;
  if (noModem_) return MakeErr("Inappropriate ioctl for device", ErrKind::kUnsupported);
  *lines = lines_;
  return Err{};
}

// On entry *lines holds the state the caller last saw; on success it receives the current one. A
// timeout also returns success, so callers must compare the masked bits to detect a change.
Err FakePort::WaitModemChange(unsigned mask, unsigned* lines, std::chrono::milliseconds maxWait) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, maxWait, [&] { return ((lines_ ^ *lines) & mask) != 0 || Broken(); });
  if (Err err = Broken()) return err;
  *lines = lines_;
  return Err{};
}

Err FakePort::TakeLineEvents(unsigned* events) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Err err = Broken()) return err;
  *events = events_;
  // Reading consumes the events, so each accumulated bit is reported once until AddEvents() sets
  // it again.
  events_ = 0;
  return Err{};
}
