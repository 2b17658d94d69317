#include "logger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sys.h"

namespace {

std::mutex logMutex;
std::atomic<LogWriter> logWriter{&WriteStderr};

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

void SetLogWriter(LogWriter writer) { logWriter.store(writer ? writer : &WriteStderr); }

void LogBytes(const char* message, size_t len) {
  // Lines are assembled before taking the lock so that the lock only covers
  // the write; the usual line fits on the stack.
  char small[512];
  std::string large;
  char* line = small;
  size_t need = kMaxStampLen + len + 1;
  if (need > sizeof small) {
    large.resize(need);
    line = &large[0];
  }
  size_t n = CurrentStamp(line);
  if (len > 0) std::memcpy(line + n, message, len);
  n += len;
  if (len == 0 || message[len - 1] != '\n') line[n++] = '\n';
  std::lock_guard<std::mutex> lock(logMutex);
  logWriter.load()(line, n);
}

void LogText(const std::string& message) { LogBytes(message.data(), message.size()); }

void Logf(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    LogBytes(small, static_cast<size_t>(n));
    return;
  }
  std::string large(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(&large[0], large.size(), format, args);
  va_end(args);
  LogBytes(large.data(), static_cast<size_t>(n));
}

void Fatal(const std::string& message) {
  LogText(message);
  std::_Exit(1);
}
