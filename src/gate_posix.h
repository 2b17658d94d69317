// What the POSIX files share for the close protocol of opgate.h: the wake
// descriptor, and waiting on it beside an object's own descriptor.
#ifndef SERIALGATE_GATE_POSIX_H_
#define SERIALGATE_GATE_POSIX_H_

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "opgate.h"

// A descriptor that a closing thread makes readable for good, so that every
// thread polling it beside its own descriptor wakes up.
struct WakeFd {
  int fd = -1;

  // False with errno set on failure.
  bool Open() {
    fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd >= 0;
  }

  // Never drained: once signalled, it stays readable.
  void Signal() {
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
  }

  void Release() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

enum class Woken {
  kReady,    // fd has an event, or a signal cut the wait short: try again
  kTimeout,  // timeoutMs passed
  kClosed,   // the wake descriptor fired
  kFailed,   // poll failed, errno tells why
};

// Waits in poll until fd is ready for events, the wake descriptor fires or
// timeoutMs (-1: no limit) passes. With hangup given, a ready fd also tells
// whether it hung up or failed.
inline Woken WaitFd(int fd, short events, const WakeFd& wake, int timeoutMs,
                    bool* hangup = nullptr) {
  pollfd p[2] = {{fd, events, 0}, {wake.fd, POLLIN, 0}};
  int k = poll(p, 2, timeoutMs);
  if (k < 0)
    return errno == EINTR ? Woken::kReady : Woken::kFailed;  // the caller retries and recomputes
  if (k == 0) return Woken::kTimeout;
  if (p[1].revents != 0) return Woken::kClosed;
  if (hangup != nullptr) *hangup = (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  return Woken::kReady;
}

// A count the system keeps for obj's descriptor (FIONREAD, TIOCOUTQ), read
// while the gate lets operations in; 0 once closed or when it cannot tell.
template <typename Obj>
size_t QueuedCount(Obj& obj, unsigned long request) {
  GateScope<Obj> op(obj);
  if (!op) return 0;
  int n = 0;
  if (ioctl(obj.fd, request, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

#endif  // SERIALGATE_GATE_POSIX_H_
