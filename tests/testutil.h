// Test helpers: child processes with their standard error captured, pseudo-
// terminal devices, and plain blocking TCP clients.
#ifndef SERIALGATE_TESTS_TESTUTIL_H_
#define SERIALGATE_TESTS_TESTUTIL_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Ms = std::chrono::milliseconds;

// A child process whose standard error is collected line by line. Every
// wait has a limit, including the wait for the end of its standard error,
// which helper processes (Wine's among them) may inherit and keep open long
// after the program has ended.
class Proc {
 public:
  Proc() = default;
  ~Proc();  // kills the child if it still runs; waits a bounded time
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // Standard input is /dev/null; standard output goes with standard error
  // when asked, else to /dev/null. Once a child has ended, Start runs
  // another in its place.
  bool Start(const std::vector<std::string>& argv, bool withStdout = false);
  pid_t pid() const { return pid_; }

  // Waits until a line containing text has been logged, counting from line
  // `from`; returns its index or -1 on time-out.
  int WaitForLine(const std::string& text, Ms timeout, size_t from = 0);
  // Number of lines so far that contain text.
  size_t CountLines(const std::string& text);
  std::vector<std::string> Lines();  // whole lines only
  std::string Output();              // everything written to standard error

  void Signal(int sig);
  // Waits for the child to end: its exit status, or 128+signal. -1 on
  // time-out. Once the child has ended, its last lines are collected for at
  // most a second more.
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

// Kills every child of a Proc still running; for the watchdog of a hung
// test.
void KillAllProcs();

// Runs argv with standard error on errFd (which the caller keeps, reads or
// leaves unread) and standard input and output on /dev/null.
pid_t Spawn(const std::vector<std::string>& argv, int errFd);

// The child's exit status, 128+signal, or -1 after timeout (it is then
// killed).
int WaitPid(pid_t pid, Ms timeout);

// A pseudo-terminal: the program opens `path`, the test plays the device
// on `master`.
struct Pty {
  int master = -1;
  int slave = -1;  // kept open only when asked, so the device does not hang up
  std::string path;
  bool Open(bool keepSlave = false);
  void CloseMaster();
  ~Pty();
};

// The line of text for everything after the 20-character time stamp.
std::string Message(const std::string& line);

// A loopback port that was free a moment ago.
uint16_t FreeTcpPort();

// Blocking TCP connection to host:port, or -1.
int ConnectTcp(const std::string& host, uint16_t port, Ms timeout = Ms(3000));

bool WriteAll(int fd, const void* data, size_t len);
// Reads exactly len bytes unless the peer closes or the time runs out.
size_t ReadFull(int fd, void* data, size_t len, Ms timeout);
// Reads until the peer closes (true) or the time runs out (false).
bool ReadToEnd(int fd, std::string* out, Ms timeout);

// Waits until the count reaches want; false after timeout.
bool WaitCount(const std::atomic<int>& count, int want, Ms timeout);
// A wait hook's function that adds one to the std::atomic<int> it is given.
void CountCall(void* count);

// Deterministic test data: the bytes of stream seed, produced piece by piece
// so that a long stream never has to sit in memory.
class PatternStream {
 public:
  explicit PatternStream(uint32_t seed) : x_(seed * 2654435761u + 1) {}
  void Fill(char* p, size_t n);

 private:
  uint32_t x_;
};

// The first len bytes of stream seed.
std::string Pattern(size_t len, uint32_t seed);

// The 256 byte values in order.
std::string AllByteValues();

// Sends up from the client and down from the device at the same time; both
// readers start only after readDelay. Reports what each side received.
struct DuplexResult {
  bool clientWrote = false;
  bool deviceWrote = false;
  std::string atDevice;
  std::string atClient;
};
DuplexResult Duplex(int client, int device, const std::string& up, const std::string& down,
                    Ms readDelay = Ms(0));

// The log lines without their stamps (see Message).
std::vector<std::string> Messages(const std::vector<std::string>& lines);

// The byte counts of the messages that start with prefix, such as
// "TCP->Serial " or "Serail->TCP ".
struct ChunkSums {
  size_t total = 0;
  size_t lines = 0;
  size_t smallest = SIZE_MAX;  // stays SIZE_MAX when there are no lines
  size_t largest = 0;
};
ChunkSums SumChunks(const std::vector<std::string>& messages, const std::string& prefix);

#endif  // SERIALGATE_TESTS_TESTUTIL_H_
