// Running Windows programs under Wine from a test without ever hanging it:
// every wait has a limit, including the wait for the end of the program's
// standard error, which Wine's own helper processes inherit and may keep
// open long after the program has ended.
#ifndef SERIALGATE_TESTS_WINE_WINEPROC_H_
#define SERIALGATE_TESTS_WINE_WINEPROC_H_

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

// A child process whose standard error is collected line by line.
class WineProc {
 public:
  WineProc() = default;
  ~WineProc();  // kills the child if it still runs; waits a bounded time
  WineProc(const WineProc&) = delete;
  WineProc& operator=(const WineProc&) = delete;

  // Standard input is /dev/null; standard output goes with standard error
  // when asked, else to /dev/null. Once a child has ended, Start runs
  // another in its place.
  bool Start(const std::vector<std::string>& argv, bool withStdout = false);

  // Waits until a line containing text has been logged, counting from line
  // `from`; returns its index or -1 on time-out.
  int WaitForLine(const std::string& text, Ms timeout, size_t from = 0);
  size_t CountLines(const std::string& text);
  std::vector<std::string> Lines();
  std::string Output();

  void Signal(int sig);
  // The exit status, or 128+signal; -1 on time-out. Once the child has
  // ended, its last lines are collected for at most a second more.
  int WaitExit(Ms timeout);

 private:
  void Reader(int fd);
  void StopReader(Ms grace);
  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::atomic<bool> stopReading_{false};
  std::mutex mu_;
  std::string out_;
  bool eof_ = false;
};

// Kills every child still running; for the watchdog of a hung test.
void KillAllWineProcs();

// Writes all of data unless the peer stops taking it for the whole limit.
bool WriteWithin(int fd, const void* data, size_t len, Ms limit);

// Sends up from the client and down from the device at the same time; the
// readers start after readDelay (slow readers). Every side is bounded.
DuplexResult DuplexWithin(int client, int device, const std::string& up, const std::string& down,
                          Ms readDelay, Ms limit);

// Two pseudo-terminals joined like a null-modem cable: what one side's
// program writes, the other side's reads. Each slave can be a COM port.
class PtyPair {
 public:
  bool Open();
  ~PtyPair();
  Pty a, b;

 private:
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

#endif  // SERIALGATE_TESTS_WINE_WINEPROC_H_
