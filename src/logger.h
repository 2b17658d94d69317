// The process-wide log on standard error: "YYYY/MM/DD HH:MM:SS message",
// one whole line per call, never interleaved between threads.
#ifndef SERIALGATE_LOGGER_H_
#define SERIALGATE_LOGGER_H_

#include <cstddef>
#include <ctime>
#include <string>

#if defined(__GNUC__)
#define SG_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define SG_PRINTF(f, a)
#endif

// printf-style message.
void Logf(const char* format, ...) SG_PRINTF(1, 2);

// A message logged as it stands (an error's text, a fixed line).
void LogText(const std::string& message);
void LogBytes(const char* message, size_t len);

// Logs the message and ends the process with exit status 1.
[[noreturn]] void Fatal(const std::string& message);

// Where finished lines go; standard error unless a test captures them.
// The writer is called under the logger's lock with one whole line.
using LogWriter = void (*)(const char* line, size_t len);
void SetLogWriter(LogWriter writer);

// Writes the stamp for t ("2021/03/07 09:04:05 ") into out and returns its
// length; out must hold at least kMaxStampLen bytes.
constexpr size_t kMaxStampLen = 40;
size_t FormatStamp(std::time_t t, char* out);

#endif  // SERIALGATE_LOGGER_H_
