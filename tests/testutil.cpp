/*
 * Runs child programs, ptys and TCP connections for the tests, and moves and checks bulk data
 * through them. Proc forks a child and collects its output on a reader thread; mu_ guards that
 * output and the end-of-file mark, and WaitExit reaps the child and then joins the reader. Proc's
 * waits poll against a steady-clock deadline and report a timeout as -1.
 */
#include "testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <set>

namespace {

// Clamped at 0 because poll takes a negative timeout as wait for ever.
int RemainingMs(std::chrono::steady_clock::time_point end) {
  auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

namespace {

// How often a Proc's reader looks whether it should give up.
constexpr int kReaderPollMs = 50;

// Pids that Start has forked and WaitExit has not yet reaped. KillAllProcs only signals them; each
// stays listed until its WaitExit.
std::mutex liveMutex;
std::set<pid_t> live;

}  // namespace

void KillAllProcs() {
  std::lock_guard<std::mutex> lock(liveMutex);
  for (pid_t p : live) kill(p, SIGKILL);
}

// An unreaped child is killed and waited for so that it leaves no zombie. The reader must be
// joined too: destroying a joinable std::thread terminates the program.
Proc::~Proc() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    WaitExit(Ms(5000));
  }
  StopReader(Ms(0));
}

bool Proc::Start(const std::vector<std::string>& argv, bool withStdout) {
  // Again after an earlier child has ended: a fresh start.
  if (pid_ > 0 && status_ < 0) return false;
  // Joins the earlier reader before the buffer is cleared and before reader_ is assigned again,
  // which would terminate the program if it were still joinable.
  StopReader(Ms(0));
  status_ = -1;
  stopReading_.store(false);
  {
    std::lock_guard<std::mutex> lock(mu_);
    out_.clear();
    eof_ = false;
  }
  int fds[2];
  // Close-on-exec keeps these descriptors out of exec'd programs, where a stray write end would
  // hold back end of file; the copies dup2 makes don't carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    dup2(fds[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    dup2(withStdout ? fds[1] : devnull, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv takes a path and does not search PATH. It returns only on failure; _exit then skips
    // the exit handlers and stdio buffers copied from the parent.
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  {
    std::lock_guard<std::mutex> lock(liveMutex);
    live.insert(pid_);
  }
  reader_ = std::thread(&Proc::Reader, this, fds[0]);
  return true;
}

void Proc::Reader(int fd) {
  char buf[4096];
  while (!stopReading_.load()) {
    // The poll timeout lets the thread notice stopReading_ even when a descendant of the child
    // holds the pipe open and silent.
    pollfd p = {fd, POLLIN, 0};
    int k = poll(&p, 1, kReaderPollMs);
    if (k == 0 || (k < 0 && errno == EINTR)) continue;
    if (k < 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    out_.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  eof_ = true;
}

// Gives the reader up to grace to reach end of file, then makes it quit, which can leave output in
// the pipe uncollected. The lock is dropped before each sleep so the reader can get on.
void Proc::StopReader(Ms grace) {
  if (!reader_.joinable()) return;
  auto end = std::chrono::steady_clock::now() + grace;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (eof_) break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(Ms(10));
  }
  // The reader looks at the flag at least every kReaderPollMs.
  stopReading_.store(true);
  reader_.join();
}

std::string Proc::Output() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

// Only finished lines count: text after the last newline is left out until its own newline
// arrives.
std::vector<std::string> Proc::Lines() {
  std::string all = Output();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i] == '\n') {
      lines.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

// Returns the index of the first match at or after from, so index + 1 continues the search. A
// timeout of 0 still looks once.
int Proc::WaitForLine(const std::string& text, Ms timeout, size_t from) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lines = Lines();
    for (size_t i = from; i < lines.size(); i++) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(Ms(10));
  }
}

size_t Proc::CountLines(const std::string& text) {
  size_t n = 0;
  for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
  return n;
}

// Once reaped, the pid may belong to another process, so it is no longer signalled.
void Proc::Signal(int sig) {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

// A child can be reaped only once, so status_ keeps the result for later calls. Death by signal
// gives 128 + its number, so SIGKILL gives 137. A timeout returns -1 and leaves the child running.
int Proc::WaitExit(Ms timeout) {
  if (status_ >= 0) return status_;
  if (pid_ <= 0) return -1;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      {
        std::lock_guard<std::mutex> lock(liveMutex);
        live.erase(pid_);
      }
      // Let the reader collect the last lines.
      StopReader(Ms(1000));
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(Ms(10));
  }
}

// Unlike Proc, this neither reads the output nor lists the child for KillAllProcs; reaping is left
// to the caller, for instance through WaitPid.
pid_t Spawn(const std::vector<std::string>& argv, int errFd) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int WaitPid(pid_t pid, Ms timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid)
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() >= end) {
      // Unlike WaitExit, a timeout kills the child, and the blocking waitpid reaps it before -1 is
      // returned.
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(Ms(2));
  }
}

bool Pty::Open(bool keepSlave) {
  char name[256];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
  path = name;
  fcntl(master, F_SETFD, FD_CLOEXEC);
  // Raw mode turns off echo, line editing and newline translation, so bytes pass the pty
  // unchanged.
  termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  if (!keepSlave) {
    close(slave);
    slave = -1;
  } else {
    fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  return true;
}

void Pty::CloseMaster() {
  if (master >= 0) close(master);
  master = -1;
}

Pty::~Pty() {
  CloseMaster();
  if (slave >= 0) close(slave);
}

// Drops the first 20 characters; a shorter line is returned whole, and one of exactly 20 gives an
// empty string.
std::string Message(const std::string& line) { return line.size() >= 20 ? line.substr(20) : line; }

// Port 0 in the zeroed address makes the kernel choose, and clearing IPV6_V6ONLY makes the choice
// cover IPv4 too. The close gives the port up, so it is not reserved for the caller.
uint16_t FreeTcpPort() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  int zero = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_any;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin6_port);
}

int ConnectTcp(const std::string& host, uint16_t port, Ms timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  auto end = std::chrono::steady_clock::now() + timeout;
  int fd = -1;
  // The program may still be starting: retry refused connections briefly.
  while (fd < 0) {
    fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, res->ai_addr, res->ai_addrlen) == 0) break;
    close(fd);
    fd = -1;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(Ms(20));
  }
  freeaddrinfo(res);
  return fd;
}

bool WriteAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. A pty is not a
    // socket, so send fails with ENOTSOCK and write takes over.
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pf = {fd, POLLOUT, 0};
        poll(&pf, 1, 1000);
        continue;
      }
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Returns the bytes read, fewer than len on timeout, end of file or error. The time left is
// recomputed for each poll, so trickling data can't stretch the timeout.
size_t ReadFull(int fd, void* data, size_t len, Ms timeout) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (got < len) {
    pollfd pf = {fd, POLLIN, 0};
    int k = poll(&pf, 1, RemainingMs(end));
    if (k <= 0) break;
    ssize_t n = read(fd, p + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// True only at end of file; after a timeout or error, what had arrived is still in out.
bool ReadToEnd(int fd, std::string* out, Ms timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    pollfd pf = {fd, POLLIN, 0};
    int k = poll(&pf, 1, RemainingMs(end));
    if (k <= 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

// An xorshift generator whose state carries over between calls, so filling 10 and then 20 bytes
// gives the same as filling 30. A state of 0 would stay 0.
void PatternStream::Fill(char* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    p[i] = static_cast<char>(x_);
  }
}

// Waits for exactly want, so a count that has already passed it runs into the timeout.
bool WaitCount(const std::atomic<int>& count, int want, Ms timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (count.load() != want) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(Ms(5));
  }
  return true;
}

void CountCall(void* count) { static_cast<std::atomic<int>*>(count)->fetch_add(1); }

std::string Pattern(size_t len, uint32_t seed) {
  std::string s(len, '\0');
  PatternStream(seed).Fill(&s[0], len);
  return s;
}

std::string AllByteValues() {
  std::string s;
  for (int i = 0; i < 256; i++) s += static_cast<char>(i);
  return s;
}

DuplexResult Duplex(int client, int device, const std::string& up, const std::string& down,
                    Ms readDelay) {
  // Each direction is written on its own thread because a write can block once the buffers are
  // full; writing and then reading in turn could deadlock. The readers start after readDelay,
  // letting a backlog build.
  auto clientWrites =
      std::async(std::launch::async, [&] { return WriteAll(client, up.data(), up.size()); });
  auto deviceWrites =
      std::async(std::launch::async, [&] { return WriteAll(device, down.data(), down.size()); });
  std::this_thread::sleep_for(readDelay);
  auto deviceReads = std::async(std::launch::async, [&] {
    std::string got(up.size(), '\0');
    got.resize(ReadFull(device, &got[0], got.size(), Ms(60000)));
    return got;
  });
  DuplexResult r;
  r.atClient.resize(down.size());
  r.atClient.resize(ReadFull(client, &r.atClient[0], r.atClient.size(), Ms(60000)));
  r.clientWrote = clientWrites.get();
  r.deviceWrote = deviceWrites.get();
  r.atDevice = deviceReads.get();
  return r;
}

std::vector<std::string> Messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(Message(l));
  return out;
}

ChunkSums SumChunks(const std::vector<std::string>& messages, const std::string& prefix) {
  ChunkSums s;
  for (const auto& m : messages) {
    // Only messages that begin with prefix count, and a number must follow it: stoul throws when
    // there is none. With prefix "got ", the message "got 40 bytes" adds 40.
    if (m.rfind(prefix, 0) != 0) continue;
    size_t n = std::stoul(m.substr(prefix.size()));
    s.total += n;
    s.lines++;
    if (n < s.smallest) s.smallest = n;
    if (n > s.largest) s.largest = n;
  }
  return s;
}
