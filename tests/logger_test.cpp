#include "logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "logcapture.h"
#include "sys.h"
#include "testutil.h"

namespace {

TEST(LoggerTest, StampIsLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  char buf[kMaxStampLen];
  // 2021-03-07 09:04:05 UTC
  size_t n = FormatStamp(1615107845, buf);
  EXPECT_EQ(std::string(buf, n), "2021/03/07 09:04:05 ");
  setenv("TZ", "EST5", 1);
  tzset();
  n = FormatStamp(1615107845, buf);
  EXPECT_EQ(std::string(buf, n), "2021/03/07 04:04:05 ");
  unsetenv("TZ");
  tzset();
}

TEST(LoggerTest, AppendsNewlineOnlyWhenMissing) {
  LogCapture log;
  LogText("Start exchange data");
  LogText("already ends\n");
  LogText("");
  Logf("Serail->TCP %d bytes", 256);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const auto& l : lines) {
    EXPECT_TRUE(std::regex_search(l, stamp)) << l;
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
  }
  EXPECT_EQ(lines[0].substr(20), "Start exchange data\n");
  EXPECT_EQ(lines[1].substr(20), "already ends\n");
  EXPECT_EQ(lines[2].substr(20), "\n");
  EXPECT_EQ(lines[3].substr(20), "Serail->TCP 256 bytes\n");
}

TEST(LoggerTest, LongMessagesAreWhole) {
  LogCapture log;
  std::string big(5000, 'x');
  LogText(big);
  Logf("%s", big.c_str());
  auto m = log.Messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], big);
  EXPECT_EQ(m[1], big);
}

// One thread's line: a run of its letter, then its sequence number.
std::string ThreadLine(int thread, int seq) {
  return std::string(200 + static_cast<size_t>(thread), static_cast<char>('a' + thread)) + " " +
         std::to_string(seq);
}

// Every thread's lines are all there, whole, and in the order it logged them.
void ExpectAllThreadLines(const std::vector<std::string>& messages, int threads, int perThread) {
  std::vector<int> next(static_cast<size_t>(threads), 0);
  for (const auto& m : messages) {
    ASSERT_FALSE(m.empty());
    int t = m[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < threads) << m;
    ASSERT_EQ(m, ThreadLine(t, next[static_cast<size_t>(t)])) << "thread " << t;
    next[static_cast<size_t>(t)]++;
  }
  for (int t = 0; t < threads; t++)
    EXPECT_EQ(next[static_cast<size_t>(t)], perThread) << "thread " << t;
}

// Logs perThread lines from each of `threads` threads, all starting at once.
void LogFromThreads(int threads, int perThread) {
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      ready++;
      while (ready.load() < threads) std::this_thread::yield();
      for (int i = 0; i < perThread; i++) LogText(ThreadLine(t, i));
    });
  }
  for (auto& w : workers) w.join();
}

TEST(LoggerTest, LinesOfThreadsAreWholeAndInOrder) {
  LogCapture log;
  LogFromThreads(4, 300);
  ExpectAllThreadLines(log.Messages(), 4, 300);
}

// A log writer slower than the loggers, recording each call's lines.
struct SlowSink {
  static std::mutex mu;
  static std::vector<std::string> writes;
  static std::atomic<int> inside;    // writers running now
  static std::atomic<int> overlaps;  // calls that found another running
  static void Write(const char* data, size_t len) {
    if (inside.fetch_add(1) != 0) overlaps++;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    {
      std::lock_guard<std::mutex> lock(mu);
      writes.emplace_back(data, len);
    }
    inside--;
  }
  static void Reset() {
    std::lock_guard<std::mutex> lock(mu);
    writes.clear();
    inside = 0;
    overlaps = 0;
  }
  static size_t Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return writes.size();
  }
  // The messages of one write, or of all of them in order.
  static std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(at + 20, nl - at - 20));
      at = nl + 1;
    }
    return out;
  }
  static std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mu);
    std::string all;
    for (const auto& w : writes) all += w;
    return Split(all);
  }
};
std::mutex SlowSink::mu;
std::vector<std::string> SlowSink::writes;
std::atomic<int> SlowSink::inside{0};
std::atomic<int> SlowSink::overlaps{0};

TEST(LoggerTest, SlowWriterLosesNothingUnderContention) {
  SlowSink::Reset();
  SetLogWriter(&SlowSink::Write);
  LogFromThreads(4, 500);
  // Every logger has returned, so whoever wrote has emptied the queue.
  SetLogWriter(nullptr);
  ExpectAllThreadLines(SlowSink::Messages(), 4, 500);
  EXPECT_EQ(SlowSink::overlaps.load(), 0) << "the writer ran on two threads at once";
  // Lines that queued up behind a write went out together.
  EXPECT_LT(SlowSink::Calls(), 2000u);
}

TEST(LoggerTest, BatchLeavesWholeInOneWriteAmongOtherLines) {
  SlowSink::Reset();
  SetLogWriter(&SlowSink::Write);
  constexpr int kBatches = 40, kPerBatch = 50;
  std::thread batcher([] {
    for (int b = 0; b < kBatches; b++) {
      LogBatch batch;
      for (int i = 0; i < kPerBatch; i++) batch.Addf("batch %d line %d", b, i);
      batch.Commit();
    }
  });
  LogFromThreads(2, 300);
  batcher.join();
  SetLogWriter(nullptr);
  int batchesSeen = 0;
  std::vector<std::string> others;
  std::lock_guard<std::mutex> lock(SlowSink::mu);
  for (const auto& w : SlowSink::writes) {
    auto lines = SlowSink::Split(w);
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].compare(0, 6, "batch ") != 0) {
        others.push_back(lines[i]);
        continue;
      }
      // A batch starts here: all of its lines follow, in the same write.
      ASSERT_EQ(lines[i], "batch " + std::to_string(batchesSeen) + " line 0");
      ASSERT_GE(lines.size() - i, static_cast<size_t>(kPerBatch)) << "batch split across writes";
      for (int k = 0; k < kPerBatch; k++) {
        ASSERT_EQ(lines[i + static_cast<size_t>(k)],
                  "batch " + std::to_string(batchesSeen) + " line " + std::to_string(k));
      }
      i += kPerBatch - 1;
      batchesSeen++;
    }
  }
  EXPECT_EQ(batchesSeen, kBatches);
  ExpectAllThreadLines(others, 2, 300);
}

TEST(LoggerTest, BatchLinesAreFormedLikeSingleLines) {
  SlowSink::Reset();
  SetLogWriter(&SlowSink::Write);
  {
    LogBatch empty;
    empty.Commit();
  }
  EXPECT_EQ(SlowSink::Calls(), 0u) << "an empty batch was written";
  {
    LogBatch batch;
    batch.Addf("TCP->Serial %d bytes", 256);
    batch.Add("ends\n", 5);
    batch.Add("", 0);
    batch.Addf("%s", std::string(5000, 'x').c_str());
    // Not committed: the destructor does it.
  }
  SetLogWriter(nullptr);
  ASSERT_EQ(SlowSink::Calls(), 1u);
  const std::string w = SlowSink::writes[0];
  // Four lines, each with its own stamp and one line feed.
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d $)");
  size_t lines = 0;
  for (size_t at = 0; at < w.size(); at = w.find('\n', at) + 1, lines++) {
    EXPECT_TRUE(std::regex_match(w.substr(at, 20), stamp)) << w.substr(at, 40);
  }
  EXPECT_EQ(lines, 4u);
  EXPECT_EQ(w.back(), '\n');
  EXPECT_EQ(SlowSink::Split(w), (std::vector<std::string>{"TCP->Serial 256 bytes", "ends", "",
                                                          std::string(5000, 'x')}));
}

// A log writer whose first call blocks until the test opens it, so that a
// write is in progress for as long as the test needs.
struct Gate {
  static std::mutex mu;
  static std::condition_variable cv;
  static bool entered, open;
  static std::vector<std::string> lines;
  static void Write(const char* data, size_t len) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [] { return open; });
    size_t at = 0;
    while (at < len) {
      size_t nl = std::string(data + at, len - at).find('\n');
      size_t end = nl == std::string::npos ? len : at + nl + 1;
      lines.emplace_back(data + at + 20, end - at - 21);
      at = end;
    }
    cv.notify_all();
  }
  static void Reset() {
    std::lock_guard<std::mutex> lock(mu);
    entered = open = false;
    lines.clear();
  }
  static void AwaitEntered() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [] { return entered; });
  }
  static void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  // Waits until `line` has been written; false after a few seconds.
  static bool AwaitLine(const std::string& line) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5),
                       [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
};
std::mutex Gate::mu;
std::condition_variable Gate::cv;
bool Gate::entered = false;
bool Gate::open = false;
std::vector<std::string> Gate::lines;

// Starts a thread whose line becomes a write that blocks at the gate.
std::thread BlockedWrite(const std::string& line) {
  Gate::Reset();
  SetLogWriter(&Gate::Write);
  std::thread writer([line] { LogText(line); });
  Gate::AwaitEntered();
  return writer;
}

TEST(LoggerTest, LineQueuedBehindAWriteGoesOutWithoutMoreTraffic) {
  std::thread writer = BlockedWrite("first");
  // Another logger does not wait for the write in progress.
  auto second = std::async(std::launch::async, [] { LogText("second"); });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Gate::Open();
  // Nothing else is logged: the writer itself must take the queued line.
  if (!Gate::AwaitLine("second")) {
    ADD_FAILURE() << "a queued line waited for more traffic";
    LogText("more traffic");
  }
  writer.join();
  SetLogWriter(nullptr);
  EXPECT_EQ(Gate::Lines(), (std::vector<std::string>{"first", "second"}));
}

TEST(LoggerTest, FlushWaitsForTheWriteInProgress) {
  std::thread writer = BlockedWrite("first");
  LogText("second");
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    FlushLog();
    flushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(flushed.load()) << "FlushLog returned while a line was still queued";
  Gate::Open();
  flusher.join();
  // FlushLog returned, so both lines are out.
  EXPECT_EQ(Gate::Lines(), (std::vector<std::string>{"first", "second"}));
  writer.join();
  SetLogWriter(nullptr);
}

// A message of exactly len characters that starts with its index.
std::string Numbered(size_t index, size_t len) {
  std::string m = std::to_string(index) + " ";
  m.resize(std::max(len, m.size()), 'x');
  return m;
}

std::string DroppedMessage(size_t n) {
  return "Log: " + std::to_string(n) + (n == 1 ? " line" : " lines") +
         " dropped, standard error was not taking them";
}

// While a write is held up, lines queue up to the bound and those past it
// are dropped whole: the loggers never wait. Once the write goes through,
// one line tells how many were dropped, where the first of them would have
// stood, and the lines after it follow.
TEST(LoggerTest, LinesPastTheBoundAreDroppedAndCountedOnceTheLogTakesAWrite) {
  constexpr size_t kLine = 1000;
  // Lines of kLine with their stamp and line feed that the queue holds.
  const size_t fit = kLogQueueLimit / (kLine + 21);
  // Room for one more long line is left, not for the longer ones.
  std::vector<size_t> shortAfterLong(fit - 1, kLine);
  shortAfterLong.insert(shortAfterLong.end(), {5000, 10, 5000, 10, 10});
  const struct {
    const char* name;
    std::vector<size_t> lengths;
  } cases[] = {
      {"three times the bound", std::vector<size_t>(3 * fit, kLine)},
      {"one line too many", std::vector<size_t>(fit + 1, kLine)},
      {"short lines that fit after long ones that did not", shortAfterLong},
      {"a line longer than the bound goes alone", {kLogQueueLimit + 100, 10, 10}},
      {"nothing past the bound", std::vector<size_t>(fit, kLine)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What should come out: the queue as it fills, the count where the
    // first dropped line was.
    std::vector<std::string> messages, expected = {"first"};
    size_t queued = 0, dropped = 0, droppedAt = 0;
    for (size_t i = 0; i < c.lengths.size(); i++) {
      messages.push_back(Numbered(i, c.lengths[i]));
      const size_t bytes = 20 + c.lengths[i] + 1;
      if (queued > 0 && queued + bytes > kLogQueueLimit) {
        if (dropped++ == 0) droppedAt = expected.size();
      } else {
        queued += bytes;
        expected.push_back(messages.back());
      }
    }
    if (dropped > 0) {
      expected.insert(expected.begin() + static_cast<long>(droppedAt), DroppedMessage(dropped));
    }
    expected.push_back("after");

    std::thread writer = BlockedWrite("first");
    auto producer = std::async(std::launch::async, [&] {
      for (const auto& m : messages) LogText(m);
    });
    EXPECT_EQ(producer.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a logger waited for the write in progress";
    Gate::Open();
    producer.wait();
    writer.join();
    FlushLog();
    LogText("after");
    FlushLog();
    SetLogWriter(nullptr);
    auto lines = Gate::Lines();
    for (size_t i = 0; i < std::min(lines.size(), expected.size()); i++) {
      ASSERT_EQ(lines[i], expected[i]) << "line " << i;
    }
    ASSERT_EQ(lines.size(), expected.size());
  }
}

// The count starts again after each report: a second stall is told of
// with its own count.
TEST(LoggerTest, EachStallIsCountedOnItsOwn) {
  constexpr size_t kLine = 1000;
  const size_t fit = kLogQueueLimit / (kLine + 21);
  std::vector<std::string> seen;
  for (size_t extra : {size_t{5}, size_t{2}}) {
    std::thread writer = BlockedWrite("stalled");
    for (size_t i = 0; i < fit + extra; i++) LogText(Numbered(i, kLine));
    Gate::Open();
    writer.join();
    FlushLog();
    SetLogWriter(nullptr);
    auto lines = Gate::Lines();
    ASSERT_EQ(lines.size(), fit + 2);
    EXPECT_EQ(lines.back(), DroppedMessage(extra));
  }
}

TEST(LoggerDeathTest, FatalEndsWithStatusOne) {
  // The log's thread would not be in a forked copy of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatal("listen tcp: address 70000: invalid port"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp: address 70000: "
              "invalid port\n$");
}

// The first write is held up; lines logged meanwhile are only queued when
// Fatal is called, and must still come out before the process ends.
void FatalBehindAWrite() {
  static std::atomic<bool> entered{false};
  SetLogWriter([](const char* data, size_t len) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WriteStderr(data, len);
  });
  std::thread([] { LogText("first"); }).detach();
  while (!entered.load()) std::this_thread::yield();
  for (int i = 0; i < 10; i++) Logf("queued %d", i);
  Fatal("last");
}

TEST(LoggerDeathTest, FatalWritesQueuedLinesFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  std::string expected = "^" + stamp + "first\n";
  for (int i = 0; i < 10; i++) expected += stamp + "queued " + std::to_string(i) + "\n";
  expected += stamp + "last\n$";
  EXPECT_EXIT(FatalBehindAWrite(), ::testing::ExitedWithCode(1), expected);
}

// The first write is held up until a moment after Fatal is called, with the
// queue full: Fatal's line is still written, after the count of those
// dropped.
void FatalPastTheBound() {
  static std::atomic<bool> entered{false}, release{false};
  SetLogWriter([](const char* data, size_t len) {
    entered = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    WriteStderr(data, len);
  });
  std::thread([] { LogText("first"); }).detach();
  while (!entered.load()) std::this_thread::yield();
  const size_t fit = kLogQueueLimit / (1000 + 21);
  for (size_t i = 0; i < fit + 3; i++) LogText(Numbered(i, 1000));
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release = true;
  }).detach();
  Fatal("last");
}

TEST(LoggerDeathTest, FatalIsWrittenWhenTheQueueIsFull) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_EXIT(FatalPastTheBound(), ::testing::ExitedWithCode(1),
              stamp + DroppedMessage(3) + "\n" + stamp + "last\n$");
}

void NoOp(int) {}

struct StderrCase {
  const char* name;
  bool nonblocking;
  bool signals;  // interrupted every millisecond
  size_t perCall;
};

// Standard error is a small pipe that a slow reader drains; every byte
// handed to WriteStderr must arrive, whatever the pipe does meanwhile.
TEST(StderrTest, EveryByteArrivesThroughASlowPipe) {
  const StderrCase cases[] = {
      {"non-blocking, one large write", true, false, 1 << 20},
      {"non-blocking, many small writes", true, false, 53},
      {"non-blocking, interrupted", true, true, 1 << 20},
      {"blocking, interrupted", false, true, 1 << 20},
  };
  const std::string data = Pattern(1 << 20, 13);
  for (const StderrCase& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      dup2(fds[1], STDERR_FILENO);
      close(fds[1]);
      if (c.nonblocking) fcntl(STDERR_FILENO, F_SETFL, fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
      if (c.signals) {
        struct sigaction sa = {};
        sa.sa_handler = NoOp;  // no SA_RESTART: calls fail with EINTR
        sigaction(SIGALRM, &sa, nullptr);
        itimerval every = {{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every, nullptr);
      }
      for (size_t at = 0; at < data.size(); at += c.perCall) {
        WriteStderr(data.data() + at, std::min(c.perCall, data.size() - at));
      }
      _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[1024];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (got.size() % 16384 < 1024) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes arrived changed or out of order";
  }
}

}  // namespace
