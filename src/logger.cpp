#include "logger.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sys.h"

namespace {

// Lines queued beyond this make their loggers wait for the writer, so a
// stalled standard error holds back the threads rather than eating memory.
constexpr size_t kMaxPending = size_t{64} * 1024;

// Loggers queue their lines; the first to find nobody writing writes what is
// queued, in one call per batch, until nothing is left. This keeps the lock
// off the system call and turns a burst of lines into a few writes, without a
// thread of its own that would have to be woken for every line.
struct LogQueue {
  std::mutex mu;
  std::condition_variable room;     // loggers waiting for the queue to shrink
  std::condition_variable written;  // FlushLog callers
  std::string pending;
  std::string batch;     // touched only by the thread that is writing
  bool writing = false;  // whenever false, pending is empty
  uint64_t queued = 0;   // bytes ever queued
  uint64_t done = 0;     // bytes ever handed to the writer and returned
  int roomWaiters = 0;
  int flushWaiters = 0;
  // Past this, a line that finds the queue full is dropped.
  std::chrono::steady_clock::time_point giveUpAt = std::chrono::steady_clock::time_point::max();
  LogWriter writer = &WriteStderr;
};

// Never destroyed: detached workers may still log while the process exits.
LogQueue& Queue() {
  static LogQueue* queue = new LogQueue;
  return *queue;
}

void Append(const char* line, size_t len) {
  LogQueue& q = Queue();
  std::unique_lock<std::mutex> lock(q.mu);
  // A line longer than the bound still goes, alone.
  while (!q.pending.empty() && q.pending.size() + len > kMaxPending) {
    const bool limited = q.giveUpAt != std::chrono::steady_clock::time_point::max();
    if (limited && std::chrono::steady_clock::now() >= q.giveUpAt) return;
    q.roomWaiters++;
    if (limited) {
      q.room.wait_until(lock, q.giveUpAt);
    } else {
      q.room.wait(lock);
    }
    q.roomWaiters--;
  }
  q.pending.append(line, len);
  q.queued += len;
  if (q.writing) return;
  q.writing = true;
  do {
    q.batch.swap(q.pending);
    LogWriter writer = q.writer;
    if (q.roomWaiters > 0) q.room.notify_all();
    lock.unlock();
    writer(q.batch.data(), q.batch.size());
    lock.lock();
    q.done += q.batch.size();
    q.batch.clear();
    if (q.flushWaiters > 0) q.written.notify_all();
  } while (!q.pending.empty());
  q.writing = false;
}

// Formatting the local time costs far more than a relayed chunk; every
// thread keeps the stamp of the last second it logged in.
struct StampCache {
  std::time_t second = static_cast<std::time_t>(-1);
  size_t len = 0;
  char text[kMaxStampLen];
};
thread_local StampCache stampCache;

size_t CurrentStamp(char* out) {
  std::time_t now = std::time(nullptr);
  StampCache& cache = stampCache;
  if (now != cache.second) {
    cache.len = FormatStamp(now, cache.text);
    cache.second = now;
  }
  std::memcpy(out, cache.text, cache.len);
  return cache.len;
}

}  // namespace

size_t FormatStamp(std::time_t t, char* out) {
  std::tm tm{};
  if (!LocalTime(t, &tm)) std::memset(&tm, 0, sizeof tm);
  int n = std::snprintf(out, kMaxStampLen, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) >= kMaxStampLen) n = kMaxStampLen - 1;
  return static_cast<size_t>(n);
}

void FlushLog() {
  LogQueue& q = Queue();
  std::unique_lock<std::mutex> lock(q.mu);
  // Only what is queued now: under steady traffic the queue may never be
  // empty, and the caller is not waiting for lines logged after it.
  const uint64_t target = q.queued;
  q.flushWaiters++;
  q.written.wait(lock, [&] { return q.done >= target; });
  q.flushWaiters--;
}

void StopWaitingForLog(std::chrono::steady_clock::time_point deadline) {
  LogQueue& q = Queue();
  {
    std::lock_guard<std::mutex> lock(q.mu);
    q.giveUpAt = deadline;
  }
  q.room.notify_all();
  LimitStderrWaits(deadline);
}

void SetLogWriter(LogWriter writer) {
  FlushLog();
  LogQueue& q = Queue();
  std::lock_guard<std::mutex> lock(q.mu);
  q.writer = writer ? writer : &WriteStderr;
}

namespace {

// Writes "stamp message\n" (no second line feed) into out, which holds at
// least kMaxStampLen + len + 1 bytes; returns the line's length.
size_t FormatLine(const char* message, size_t len, char* out) {
  size_t n = CurrentStamp(out);
  if (len > 0) std::memcpy(out + n, message, len);
  n += len;
  if (len == 0 || message[len - 1] != '\n') out[n++] = '\n';
  return n;
}

// Formats a printf-style message and hands it to sink(text, len).
template <typename Sink>
void FormatMessage(const char* format, va_list args, Sink sink) {
  char small[256];
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    sink(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    std::string large(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&large[0], large.size(), format, again);
    sink(large.data(), static_cast<size_t>(n));
  }
  va_end(again);
}

void LogBytes(const char* message, size_t len) {
  // The line, stamp included, is assembled before the logger's lock is
  // taken; the usual line fits on the stack.
  char small[512];
  std::string large;
  char* line = small;
  size_t need = kMaxStampLen + len + 1;
  if (need > sizeof small) {
    large.resize(need);
    line = &large[0];
  }
  Append(line, FormatLine(message, len, line));
}

}  // namespace

void LogText(const std::string& message) { LogBytes(message.data(), message.size()); }

void Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatMessage(format, args, LogBytes);
  va_end(args);
}

void LogBatch::Add(const char* message, size_t len) {
  size_t at = lines_.size();
  lines_.resize(at + kMaxStampLen + len + 1);
  lines_.resize(at + FormatLine(message, len, &lines_[at]));
  count_++;
}

void LogBatch::Addf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatMessage(format, args, [this](const char* text, size_t len) { Add(text, len); });
  va_end(args);
}

void LogBatch::Commit() {
  if (lines_.empty()) return;
  Append(lines_.data(), lines_.size());
  lines_.clear();
  count_ = 0;
}

void Fatal(const std::string& message) {
  LogText(message);
  FlushLog();
  std::_Exit(1);
}
