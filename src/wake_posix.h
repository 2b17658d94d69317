// A descriptor that a closing thread makes readable for good, so that every
// thread polling it beside its own descriptor wakes up.
#ifndef SERIALGATE_WAKE_POSIX_H_
#define SERIALGATE_WAKE_POSIX_H_

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include "opgate.h"
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

struct WakeFd {
  int readFd = -1;
  int writeFd = -1;

  // False with errno set on failure.
  bool Open() {
#if defined(__linux__)
    readFd = writeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return readFd >= 0;
#else
    int fds[2];
    if (pipe(fds) != 0) return false;
    for (int fd : fds) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    readFd = fds[0];
    writeFd = fds[1];
    return true;
#endif
  }

  // Never drained: once signalled, it stays readable.
  void Signal() {
#if defined(__linux__)
    uint64_t one = 1;
    ssize_t r = write(writeFd, &one, sizeof one);
#else
    char one = 1;
    ssize_t r = write(writeFd, &one, 1);
#endif
    (void)r;
  }

  void Release() {
    if (writeFd >= 0 && writeFd != readFd) close(writeFd);
    if (readFd >= 0) close(readFd);
    readFd = writeFd = -1;
  }
};

// Shuts the gate and wakes the threads blocked behind it. The closer counts
// as an operation while it signals: otherwise a woken operation could leave,
// release the descriptors and let their numbers be reused, and the signal
// would land in whatever was opened next. Returns whether this call shut the
// gate; *release tells whether the caller must now release the resource.
inline bool ShutAndWake(OpGate& gate, WakeFd& wake, bool* release) {
  *release = false;
  if (!gate.Enter()) return false;
  bool first = false;
  gate.Shut(&first);
  if (first) wake.Signal();
  *release = gate.Leave();
  return first;
}

#endif  // SERIALGATE_WAKE_POSIX_H_
