#include "sys.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// strerror_r comes in two flavours; overloads pick whichever libc provides.
[[maybe_unused]] const char* PickMessage(int result, const char* buf) {
  return result == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* PickMessage(const char* result, const char*) { return result; }

}  // namespace

std::string SystemMessage(long code) {
  char buf[256];
  buf[0] = '\0';
  const char* msg = PickMessage(strerror_r(static_cast<int>(code), buf, sizeof buf), buf);
  if (msg == nullptr || *msg == '\0') {
    std::snprintf(buf, sizeof buf, "Unknown error %ld", code);
    msg = buf;
  }
  return msg;
}

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  std::vector<std::string> out;
  out.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  for (int i = 0; i < argc; i++) out.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// When writes to standard error stop waiting for room (ns on the steady
// clock); never until LimitStderrWaits.
std::atomic<int64_t> stderrGiveUpNs{INT64_MAX};

// Made readable for good by LimitStderrWaits, to end waits that began
// without a limit.
int StderrWake() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// A file never makes a writer wait. Anything else (a pipe, a socket such as
// the journal's, a terminal) may stay full for as long as nobody reads it.
bool StderrIsFile() {
  static const bool file = [] {
    struct stat st;
    return fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode);
  }();
  return file;
}

// Waits until standard error has room; false when the wait was given up.
bool AwaitStderrRoom() {
  const int wake = StderrWake();
  for (;;) {
    const int64_t giveUp = stderrGiveUpNs.load();
    int timeoutMs = -1;
    if (giveUp != INT64_MAX) {
      const int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count();
      timeoutMs = giveUp <= now ? 0 : static_cast<int>((giveUp - now + 999999) / 1000000);
    }
    pollfd p[2] = {{STDERR_FILENO, POLLOUT, 0}, {wake, POLLIN, 0}};
    const nfds_t n = giveUp == INT64_MAX && wake >= 0 ? 2 : 1;
    int k = ::poll(p, n, timeoutMs);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return false;
    // Room, or an error that the write then meets.
    if (p[0].revents != 0) return true;
    if (k == 0) return false;
    // Woken by the limit: wait on with it.
  }
}

}  // namespace

void WriteStderr(const char* data, size_t len) {
  // Unless it is a file, standard error is written only once it has room,
  // a pipe's atomic unit at a time, which a pipe or socket with room takes
  // without blocking: so a wait for room can always be given up.
  const bool file = StderrIsFile();
  while (len > 0) {
    if (!file && !AwaitStderrRoom()) return;
    const size_t chunk = file ? len : std::min(len, size_t{PIPE_BUF});
    ssize_t n = ::write(STDERR_FILENO, data, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Standard error may be a non-blocking pipe or socket shared with
      // whoever started us: then the next look for room waits.
      if (!file && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void LimitStderrWaits(std::chrono::steady_clock::time_point deadline) {
  stderrGiveUpNs.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
  const int wake = StderrWake();
  if (wake >= 0) {
    uint64_t one = 1;
    ssize_t r = ::write(wake, &one, sizeof one);
    (void)r;
  }
}

void OpenMissingStdStreams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is fd itself.
    int got = open("/dev/null", O_RDWR);
    if (got >= 0 && got != fd) close(got);
  }
}

bool LocalTime(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }
