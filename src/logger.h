// The process-wide log on standard error: "YYYY/MM/DD HH:MM:SS message",
// one whole line per call, never interleaved between threads.
//
// Logging never waits for standard error: lines are queued and a thread of
// the log's own writes them, several lines per write. While standard error
// takes nothing (a pipe nobody reads, a stalled journal) the queue fills up
// to a bound; lines past it are dropped whole and counted, and once a write
// goes through again one line tells how many ("Log: 12 lines dropped,
// standard error was not taking them"), where they would have stood. A
// process that ends other than through Fatal must call FlushLog first.
#ifndef SERIALGATE_LOGGER_H_
#define SERIALGATE_LOGGER_H_

#include <chrono>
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

// Lines that go to the log together, one after another with no line of
// another thread between them, and in as few writes as one line: for a
// thread that logs many lines at once (a line per chunk of a large write).
// Each line is stamped when it is added; nothing is logged before Commit,
// which the destructor calls for lines not yet committed.
class LogBatch {
 public:
  LogBatch() = default;
  ~LogBatch() { Commit(); }
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  void Addf(const char* format, ...) SG_PRINTF(2, 3);
  void Add(const char* message, size_t len);
  void Commit();
  // Lines added and not yet committed.
  size_t Count() const { return count_; }

 private:
  std::string lines_;
  size_t count_ = 0;
};

// What the log queues for standard error at most; lines past it are
// dropped. The relay at full speed logs a few MB a second (a line per 256
// bytes each way): a reader that pauses for a moment loses nothing, one
// that takes nothing costs no more memory than this.
constexpr size_t kLogQueueLimit = size_t{1} << 20;

// Logs the message, never dropped, writes out every queued line and ends
// the process with exit status 1. A standard error that takes nothing is
// waited for as long as after a stop request (StopWaitingForLog).
[[noreturn]] void Fatal(const std::string& message);

// Returns once every line logged before the call has been written (or
// dropped, see StopWaitingForLog). Waits as long as standard error takes
// nothing, until a stop.
void FlushLog();

// For a stop: from deadline on the log's writes no longer wait for a
// standard error that takes nothing, and what it cannot take is dropped, so
// that FlushLog, and with it the stop, ends. Until then only the log's own
// thread waits for it.
void StopWaitingForLog(std::chrono::steady_clock::time_point deadline);

// Where finished lines go; standard error unless a test captures them.
// The writer gets one or more whole lines per call, in order, and is never
// called from two threads at once. Lines queued for the old writer are
// written to it before the new one takes over.
using LogWriter = void (*)(const char* lines, size_t len);
void SetLogWriter(LogWriter writer);

// Writes the stamp for t ("2021/03/07 09:04:05 ") into out and returns its
// length; out must hold at least kMaxStampLen bytes.
constexpr size_t kMaxStampLen = 40;
size_t FormatStamp(std::time_t t, char* out);

#endif  // SERIALGATE_LOGGER_H_
