#include "wineproc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

// How often the reader looks whether it should give up.
constexpr int kReaderPollMs = 50;

std::mutex liveMutex;
std::set<pid_t> live;

int LeftMs(Clock::time_point end) {
  auto left = std::chrono::duration_cast<Ms>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

void KillAllWineProcs() {
  std::lock_guard<std::mutex> lock(liveMutex);
  for (pid_t p : live) kill(p, SIGKILL);
}

WineProc::~WineProc() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    WaitExit(Ms(5000));
  }
  StopReader(Ms(0));
}

bool WineProc::Start(const std::vector<std::string>& argv, bool withStdout) {
  // Again after an earlier child has ended: a fresh start.
  if (pid_ > 0 && status_ < 0) return false;
  StopReader(Ms(0));
  status_ = -1;
  stopReading_.store(false);
  {
    std::lock_guard<std::mutex> lock(mu_);
    out_.clear();
    eof_ = false;
  }
  int fds[2];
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
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  {
    std::lock_guard<std::mutex> lock(liveMutex);
    live.insert(pid_);
  }
  reader_ = std::thread(&WineProc::Reader, this, fds[0]);
  return true;
}

void WineProc::Reader(int fd) {
  char buf[4096];
  while (!stopReading_.load()) {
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

void WineProc::StopReader(Ms grace) {
  if (!reader_.joinable()) return;
  auto end = Clock::now() + grace;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (eof_) break;
    }
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(Ms(10));
  }
  // The reader looks at the flag at least every kReaderPollMs.
  stopReading_.store(true);
  reader_.join();
}

std::string WineProc::Output() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

// Whole lines only: a line still being written is not there yet.
std::vector<std::string> WineProc::Lines() {
  std::vector<std::string> lines;
  std::istringstream in(Output());
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no line feed after it
    lines.push_back(line);
  }
  return lines;
}

int WineProc::WaitForLine(const std::string& text, Ms timeout, size_t from) {
  auto end = Clock::now() + timeout;
  auto has = [&](const std::string& l) { return l.find(text) != std::string::npos; };
  do {
    auto lines = Lines();
    if (from < lines.size()) {
      auto it = std::find_if(lines.begin() + static_cast<long>(from), lines.end(), has);
      if (it != lines.end()) return static_cast<int>(it - lines.begin());
    }
    std::this_thread::sleep_for(Ms(10));
  } while (Clock::now() < end);
  return -1;
}

size_t WineProc::CountLines(const std::string& text) {
  auto lines = Lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

void WineProc::Signal(int sig) {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

int WineProc::WaitExit(Ms timeout) {
  if (status_ >= 0) return status_;
  if (pid_ <= 0) return -1;
  auto end = Clock::now() + timeout;
  for (;;) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      {
        std::lock_guard<std::mutex> lock(liveMutex);
        live.erase(pid_);
      }
      StopReader(Ms(1000));
      return status_;
    }
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(Ms(10));
  }
}

bool WriteWithin(int fd, const void* data, size_t len, Ms limit) {
  const char* p = static_cast<const char*>(data);
  auto end = Clock::now() + limit;
  while (len > 0) {
    pollfd pf = {fd, POLLOUT, 0};
    int k = poll(&pf, 1, LeftMs(end));
    if (k == 0) return false;
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

DuplexResult DuplexWithin(int client, int device, const std::string& up, const std::string& down,
                          Ms readDelay, Ms limit) {
  DuplexResult r;
  // A pty master blocks its writer unless told otherwise.
  fcntl(device, F_SETFL, fcntl(device, F_GETFL) | O_NONBLOCK);
  std::thread clientWrites(
      [&] { r.clientWrote = WriteWithin(client, up.data(), up.size(), limit); });
  std::thread deviceWrites(
      [&] { r.deviceWrote = WriteWithin(device, down.data(), down.size(), limit); });
  std::this_thread::sleep_for(readDelay);
  std::thread deviceReads([&] {
    r.atDevice.resize(up.size());
    r.atDevice.resize(ReadFull(device, &r.atDevice[0], up.size(), limit));
  });
  r.atClient.resize(down.size());
  r.atClient.resize(ReadFull(client, &r.atClient[0], down.size(), limit));
  clientWrites.join();
  deviceWrites.join();
  deviceReads.join();
  return r;
}

bool PtyPair::Open() {
  if (!a.Open(/*keepSlave=*/true) || !b.Open(/*keepSlave=*/true)) return false;
  pump_ = std::thread([this] {
    char buf[4096];
    while (!stop_.load()) {
      pollfd p[2] = {{a.master, POLLIN, 0}, {b.master, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; i++) {
        if ((p[i].revents & POLLIN) == 0) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        // Bounded: a side that stops taking bytes loses them, as a line would.
        if (n > 0) WriteWithin(p[1 - i].fd, buf, static_cast<size_t>(n), Ms(1000));
      }
    }
  });
  return true;
}

PtyPair::~PtyPair() {
  stop_.store(true);
  if (pump_.joinable()) pump_.join();
}
