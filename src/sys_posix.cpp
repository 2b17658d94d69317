#include "sys.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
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

void WriteStderr(const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Standard error may be a non-blocking pipe or socket shared with
      // whoever started us; a full one is waited out, not dropped.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p = {STDERR_FILENO, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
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
