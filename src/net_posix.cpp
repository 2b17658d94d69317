#include "net.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "gate_posix.h"
#include "net_impl.h"
#include "netaddr.h"
#include "netaddr_sock.h"
#include "opgate.h"
#include "sys.h"

namespace {

int NewSocket(int family) { return socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Milliseconds to wait for poll: -1 for no deadline, 0 once it has passed.
int WaitMs(int64_t deadlineNs) { return static_cast<int>(WaitMsUntil(deadlineNs, INT_MAX)); }

// Waits until the object's socket is ready for events. Nothing on
// readiness or after timeoutMs; an error when the object was closed
// meanwhile or poll failed.
template <typename Impl>
Err AwaitReady(Impl& o, const char* op, short events, int timeoutMs) {
  switch (WaitFd(o.fd, events, o.wake, timeoutMs)) {
    case Woken::kClosed:
      return o.Fail(op, kClosedCause, true);
    case Woken::kFailed:
      return o.Fail(op, SyscallCause("poll", errno));
    default:
      return Err{};
  }
}

// A socket and its wake descriptor, released together.
struct SocketFd {
  int fd = -1;
  WakeFd wake;

  ~SocketFd() { Release(); }
  void Release() {
    if (fd >= 0) close(fd);
    fd = -1;
    wake.Release();
  }
};

}  // namespace

struct Conn::Impl : ConnState, SocketFd {
  // The last read found little: the peer is slower than we are, so the next
  // read waits before it reads rather than find nothing first. After a large
  // read the next one reads at once. Atomic only because a connection may
  // change reader threads between reads.
  std::atomic<bool> drained{false};
};
struct Listener::Impl : ListenerState, SocketFd {};

namespace {
bool IsOpen(int fd) { return fd >= 0; }
void CloseSocket(int fd) { close(fd); }
int ListenerSocket(const Listener::Impl& l) { return l.fd; }
Err ReadFrom(Conn::Impl& c, char* buf, size_t len, size_t* n);
}  // namespace

#include "net_members.h"

namespace {

// A read of at least one byte, once the gate is passed.
Err ReadFrom(Conn::Impl& c, char* buf, size_t len, size_t* n) {
  if (c.drained.load(std::memory_order_relaxed)) {
    int timeoutMs = WaitMs(c.deadlineNs.load());
    if (timeoutMs != 0) {
      if (Err err = AwaitReady(c, "read", POLLIN, timeoutMs)) return err;
    }
  }
  for (;;) {
    ssize_t r = recv(c.fd, buf, len, 0);
    if (r > 0) {
      *n = static_cast<size_t>(r);
      c.drained.store(*n <= kChunk, std::memory_order_relaxed);
      return Err{};
    }
    if (r == 0) return EndOfStream();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return c.Fail("read", SyscallCause("recv", errno));
    int timeoutMs = WaitMs(c.deadlineNs.load());
    if (timeoutMs == 0) return c.Timeout();
    if (Err err = AwaitReady(c, "read", POLLIN, timeoutMs)) return err;
  }
}

}  // namespace

Err Conn::Write(const char* buf, size_t len, size_t* n) {
  *n = 0;
  Impl& c = *impl_;
  std::lock_guard<std::recursive_mutex> sending(c.sendMutex);
  GateScope<Impl> op(c);
  if (!op) return c.Fail("write", kClosedCause, true);
  while (*n < len) {
    ssize_t r = send(c.fd, buf + *n, len - *n, MSG_NOSIGNAL);
    if (r >= 0) {
      *n += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return c.Fail("write", SyscallCause("send", errno));
    if (Err err = AwaitReady(c, "write", POLLOUT, -1)) return err;
  }
  return Err{};
}

Err Conn::WriteSome(const char* buf, size_t len, size_t* n, BeforeWait beforeWait) {
  *n = 0;
  Impl& c = *impl_;
  std::lock_guard<std::recursive_mutex> sending(c.sendMutex);
  GateScope<Impl> op(c);
  if (!op) return c.Fail("write", kClosedCause, true);
  while (len > 0) {
    ssize_t r = send(c.fd, buf, len, MSG_NOSIGNAL);
    if (r > 0) {
      *n = static_cast<size_t>(r);
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return c.Fail("write", SyscallCause("send", errno));
    beforeWait();
    if (Err err = AwaitReady(c, "write", POLLOUT, -1)) return err;
  }
  return Err{};
}

bool Conn::PeerLeft() {
  Impl& c = *impl_;
  GateScope<Impl> op(c);
  if (!op) return false;
  pollfd p = {c.fd, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

size_t Conn::Unread() { return QueuedCount(*impl_, FIONREAD); }

Err Conn::CloseWrite() {
  Impl& c = *impl_;
  GateScope<Impl> op(c);
  if (!op) return c.Fail("close", kClosedCause, true);
  if (shutdown(c.fd, SHUT_WR) != 0) return c.Fail("close", SyscallCause("shutdown", errno));
  return Err{};
}

namespace {

void TuneAccepted(int fd) {
  // Failures here are ignored: the connection works without them.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = tcpTimers.keepAliveIdleSeconds, interval = tcpTimers.keepAliveIntervalSeconds;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  // Keep-alive alone never gives up while sent bytes wait for an
  // acknowledgement (the device talking to a client whose cable was
  // pulled): retransmission would hold the port for some 20 minutes.
  int probes = tcpTimers.keepAliveProbes;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  unsigned int unacked = static_cast<unsigned int>(tcpTimers.unackedTimeoutMs);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked, sizeof unacked);
}

}  // namespace

Err Listener::Accept(std::shared_ptr<Conn>* out) {
  Impl& l = *impl_;
  int fd = -1;
  {
    GateScope<Impl> op(l);
    if (!op) return l.Fail("accept", kClosedCause, true);
    for (;;) {
      fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) break;
      // A client that reset before we got to it is not an error of ours.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return l.Fail("accept", SyscallCause("accept", errno));
      if (Err err = AwaitReady(l, "accept", POLLIN, -1)) return err;
    }
  }

  auto impl = std::make_unique<Conn::Impl>();
  impl->fd = fd;  // from here on impl's destructor closes it
  if (!impl->wake.Open()) return l.Fail("accept", SyscallCause("eventfd", errno));
  TuneAccepted(fd);
  impl->local = EndpointText(fd, false);
  impl->remote = EndpointText(fd, true);
  *out = std::make_shared<Conn>(std::move(impl));
  return Err{};
}

void NetInit() {
  // A peer that goes away must show up as a failed write, not kill us.
  signal(SIGPIPE, SIG_IGN);
}

Err ListenTcp(uint64_t port, std::shared_ptr<Listener>* out) {
  if (port > kMaxPort) return MakeErr(InvalidPortText(port));
  // impl's destructor closes whatever was opened when a step fails.
  auto impl = std::make_unique<Listener::Impl>();
  auto fail = [port](const char* call, long code) { return ListenErr(port, call, code); };
  const bool v6 = DualStack(ProbeDualStack);
  impl->fd = NewSocket(v6 ? AF_INET6 : AF_INET);
  if (impl->fd < 0) return fail("socket", errno);
  // On POSIX, SO_REUSEADDR only lets bind succeed over connections of an
  // earlier run still in TIME_WAIT, which Windows allows without any option;
  // a port that another socket listens on stays refused. Without it a
  // restart right after a stop during a session fails for a minute.
  int one = 1;
  if (setsockopt(impl->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail("setsockopt", errno);
  if (v6 && !AllowIPv4(impl->fd)) return fail("setsockopt", errno);
  sockaddr_storage ss;
  socklen_t len = WildcardAddr(v6, static_cast<uint16_t>(port), &ss);
  if (bind(impl->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", errno);
  if (listen(impl->fd, SOMAXCONN) != 0) return fail("listen", errno);
  if (!impl->wake.Open()) return fail("eventfd", errno);
  return PublishListener(std::move(impl), out);
}
