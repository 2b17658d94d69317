#include "logger.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "stop.h"
#include "sys.h"
#include "tuning.h"

namespace {

// Loggers only queue their lines; a thread of the log's own writes them, in
// one call per batch. Whatever the writer waits for (room in standard error)
// it waits for alone. Lines queued while it writes leave with its next
// write without waking it, so a burst of lines costs a wake-up or two, not
// one per line.
struct LogQueue {
  std::mutex mu;
  std::condition_variable work;     // the writer waits for lines
  std::condition_variable written;  // FlushLog callers
  std::string pending;
  std::string batch;     // touched only by the thread that is writing
  bool writing = false;  // a thread is in WriteQueued
  enum class Writer { kNone, kThread, kCallers } mode = Writer::kNone;
  uint64_t queued = 0;  // bytes ever queued
  uint64_t done = 0;    // bytes ever handed to the writer and returned
  int flushWaiters = 0;
  // Lines dropped since the log last took a write, and where in pending the
  // first of them would have stood: the line that tells of them goes there.
  uint64_t dropped = 0;
  size_t droppedAt = 0;
  LogWriter writer = &WriteStderr;
};

// Never destroyed: detached workers may still log while the process exits.
LogQueue& Queue() {
  static LogQueue* queue = new LogQueue;
  return *queue;
}

size_t FormatLine(const char* message, size_t len, char* out);

// The line that tells how many lines the log could not take.
std::string DroppedLine(uint64_t dropped) {
  char message[96];
  std::snprintf(message, sizeof message, "Log: %llu %s dropped, standard error was not taking them",
                static_cast<unsigned long long>(dropped), dropped == 1 ? "line" : "lines");
  std::string line(kMaxStampLen + sizeof message + 1, '\0');
  line.resize(FormatLine(message, std::strlen(message), &line[0]));
  return line;
}

// Writes out what is queued, batch after batch, until nothing is left;
// called with the lock held by the one thread that set q.writing.
void WriteQueued(LogQueue& q, std::unique_lock<std::mutex>& lock) {
  do {
    q.batch.swap(q.pending);
    LogWriter writer = q.writer;
    lock.unlock();
    writer(q.batch.data(), q.batch.size());
    lock.lock();
    q.done += q.batch.size();
    q.batch.clear();
    // The log took a write again: the gap is told where it fell.
    if (q.dropped > 0) {
      const std::string line = DroppedLine(q.dropped);
      q.pending.insert(q.droppedAt, line);
      q.queued += line.size();
      q.dropped = 0;
    }
    if (q.flushWaiters > 0) q.written.notify_all();
  } while (!q.pending.empty());
  q.writing = false;
}

void WriterThread() {
  LogQueue& q = Queue();
  std::unique_lock<std::mutex> lock(q.mu);
  for (;;) {
    q.work.wait(lock, [&] { return !q.pending.empty(); });
    q.writing = true;
    WriteQueued(q, lock);
  }
}

// Starts the writer on first use, kept from the stop requests like every
// other thread. Where the system will not start one, loggers write
// themselves, as the one thing left.
void StartWriter(LogQueue& q) {
  StartWithoutStopRequests(
      [](void* arg) {
        auto* queue = static_cast<LogQueue*>(arg);
        try {
          std::thread(WriterThread).detach();
          queue->mode = LogQueue::Writer::kThread;
        } catch (const std::system_error&) {
          queue->mode = LogQueue::Writer::kCallers;
        }
      },
      &q);
}

size_t CountLines(const char* lines, size_t len) {
  const size_t n = static_cast<size_t>(std::count(lines, lines + len, '\n'));
  return n > 0 ? n : 1;
}

// Queues whole lines; past the bound they are dropped, unless `always` (a
// fatal error's line, the last word before the process ends).
void Append(const char* line, size_t len, bool always = false) {
  LogQueue& q = Queue();
  std::unique_lock<std::mutex> lock(q.mu);
  // A line longer than the bound still goes, alone.
  if (!always && !q.pending.empty() && q.pending.size() + len > kLogQueueLimit) {
    if (q.dropped == 0) q.droppedAt = q.pending.size();
    q.dropped += CountLines(line, len);
    return;
  }
  q.pending.append(line, len);
  q.queued += len;
  if (q.writing) return;
  if (q.mode == LogQueue::Writer::kNone) StartWriter(q);
  if (q.mode == LogQueue::Writer::kThread) {
    lock.unlock();
    q.work.notify_one();
    return;
  }
  q.writing = true;
  WriteQueued(q, lock);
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

void LogBytes(const char* message, size_t len, bool always = false) {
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
  Append(line, FormatLine(message, len, line), always);
}

}  // namespace

void LogText(const std::string& message) { LogBytes(message.data(), message.size()); }

void Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatMessage(format, args, [](const char* text, size_t len) { LogBytes(text, len); });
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
  LogBytes(message.data(), message.size(), /*always=*/true);
  // The line is worth a wait, but a log that takes nothing must not keep a
  // failed process alive.
  StopWaitingForLog(std::chrono::steady_clock::now() + kLogStopGrace);
  FlushLog();
  std::_Exit(1);
}
