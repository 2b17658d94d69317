#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "netaddr.h"
#include "opgate.h"
#include "sys.h"
#include "wake_posix.h"

namespace {

NetAddr ToNetAddr(const sockaddr_storage& ss) {
  NetAddr a;
  if (ss.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    a.v6 = true;
    std::memcpy(a.ip, &s6->sin6_addr, 16);
    a.port = ntohs(s6->sin6_port);
  } else if (ss.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(a.ip, &s4->sin_addr, 4);
    a.port = ntohs(s4->sin_port);
  }
  return a;
}

std::string SockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatAddr(ToNetAddr(ss));
}

std::string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatAddr(ToNetAddr(ss));
}

// Milliseconds to wait for poll: -1 for no deadline, 0 when it has passed.
int PollTimeout(int64_t deadlineNs) {
  if (deadlineNs == 0) return -1;
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  if (now >= deadlineNs) return 0;
  int64_t ms = (deadlineNs - now + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until fd is ready for events or the wake descriptor fires.
// Returns 1 when fd is ready, 0 on time-out, -1 when woken by a close, and
// -2 with errno set if poll itself failed.
int WaitFd(int fd, short events, const WakeFd& wake, int timeoutMs) {
  pollfd p[2] = {{fd, events, 0}, {wake.readFd, POLLIN, 0}};
  for (;;) {
    int k = poll(p, 2, timeoutMs);
    if (k < 0) {
      if (errno == EINTR) return 1;  // the caller retries and recomputes
      return -2;
    }
    if (k == 0) return 0;
    if (p[1].revents != 0) return -1;
    return 1;
  }
}

}  // namespace

struct Conn::Impl {
  int fd = -1;
  WakeFd wake;
  OpGate gate;
  std::atomic<int64_t> deadlineNs{0};
  std::string local, remote;

  ~Impl() { Release(); }
  void Release() {
    if (fd >= 0) close(fd);
    fd = -1;
    wake.Release();
  }
  Err Fail(const char* op, const std::string& cause, bool closed = false) const {
    Err e = MakeErr(NetErrorText(op, local, remote, cause));
    e.closed = closed;
    return e;
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;
const std::string& Conn::LocalAddr() const { return impl_->local; }
const std::string& Conn::RemoteAddr() const { return impl_->remote; }

void Conn::SetReadDeadline(Deadline deadline) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  // 0 means "no deadline", so a real deadline at the clock's epoch moves by 1 ns.
  if (ns == 0 && deadline != Deadline{}) ns = 1;
  impl_->deadlineNs.store(ns);
}

Err Conn::Read(char* buf, size_t len, size_t* n) {
  *n = 0;
  Impl& c = *impl_;
  if (!c.gate.Enter()) return c.Fail("read", kClosedCause, true);
  if (len == 0) {
    if (c.gate.Leave()) c.Release();
    return Err{};
  }
  Err err;
  for (;;) {
    // Data is usually waiting already: try before polling.
    ssize_t r = recv(c.fd, buf, len, 0);
    if (r > 0) {
      *n = static_cast<size_t>(r);
      break;
    }
    if (r == 0) {
      err = MakeErr("EOF");
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = c.Fail("read", SyscallCause("recv", errno));
      break;
    }
    int timeout = PollTimeout(c.deadlineNs.load());
    if (timeout == 0) {
      err = c.Fail("read", kTimeoutCause);
      err.timeout = true;
      break;
    }
    int w = WaitFd(c.fd, POLLIN, c.wake, timeout);
    if (w == -1) {
      err = c.Fail("read", kClosedCause, true);
      break;
    }
    if (w == -2) {
      err = c.Fail("read", SyscallCause("poll", errno));
      break;
    }
  }
  if (c.gate.Leave()) c.Release();
  return err;
}

Err Conn::Write(const char* buf, size_t len, size_t* n, bool more) {
  *n = 0;
  Impl& c = *impl_;
  if (!c.gate.Enter()) return c.Fail("write", kClosedCause, true);
  Err err;
  int flags = MSG_NOSIGNAL;
#if defined(MSG_MORE)
  if (more) flags |= MSG_MORE;
#else
  (void)more;
#endif
  while (*n < len) {
    ssize_t r = send(c.fd, buf + *n, len - *n, flags);
    if (r >= 0) {
      *n += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = c.Fail("write", SyscallCause("send", errno));
      break;
    }
    int w = WaitFd(c.fd, POLLOUT, c.wake, -1);
    if (w == -1) {
      err = c.Fail("write", kClosedCause, true);
      break;
    }
    if (w == -2) {
      err = c.Fail("write", SyscallCause("poll", errno));
      break;
    }
  }
  if (c.gate.Leave()) c.Release();
  return err;
}

Err Conn::WriteSome(const char* buf, size_t len, size_t* n) {
  *n = 0;
  Impl& c = *impl_;
  if (!c.gate.Enter()) return c.Fail("write", kClosedCause, true);
  Err err;
  while (len > 0) {
    ssize_t r = send(c.fd, buf, len, MSG_NOSIGNAL);
    if (r > 0) {
      *n = static_cast<size_t>(r);
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      err = c.Fail("write", SyscallCause("send", errno));
      break;
    }
    int w = WaitFd(c.fd, POLLOUT, c.wake, -1);
    if (w == -1) {
      err = c.Fail("write", kClosedCause, true);
      break;
    }
    if (w == -2) {
      err = c.Fail("write", SyscallCause("poll", errno));
      break;
    }
  }
  if (c.gate.Leave()) c.Release();
  return err;
}

bool Conn::PeerLeft() {
  Impl& c = *impl_;
  if (!c.gate.Enter()) return false;
  pollfd p = {c.fd, POLLIN | POLLRDHUP, 0};
  bool left = poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  if (c.gate.Leave()) c.Release();
  return left;
}

size_t Conn::Unread() {
  Impl& c = *impl_;
  if (!c.gate.Enter()) return 0;
  int unread = 0;
  if (ioctl(c.fd, FIONREAD, &unread) != 0 || unread < 0) unread = 0;
  if (c.gate.Leave()) c.Release();
  return static_cast<size_t>(unread);
}

Err Conn::CloseWrite() {
  Impl& c = *impl_;
  if (!c.gate.Enter()) return c.Fail("close", kClosedCause, true);
  Err err;
  if (shutdown(c.fd, SHUT_WR) != 0) err = c.Fail("close", SyscallCause("shutdown", errno));
  if (c.gate.Leave()) c.Release();
  return err;
}

Err Conn::Close() {
  Impl& c = *impl_;
  bool release = false;
  bool first = ShutAndWake(c.gate, c.wake, &release);
  if (release) c.Release();
  if (!first) return c.Fail("close", kClosedCause, true);
  return Err{};
}

struct Listener::Impl {
  int fd = -1;
  WakeFd wake;
  OpGate gate;
  std::string addr;
  uint16_t port = 0;

  ~Impl() { Release(); }
  void Release() {
    if (fd >= 0) close(fd);
    fd = -1;
    wake.Release();
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;
const std::string& Listener::Addr() const { return impl_->addr; }
uint16_t Listener::Port() const { return impl_->port; }

namespace {

void TuneAccepted(int fd) {
  // Failures here are ignored: the connection works without them.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = tcpTimers.keepAliveIdleSeconds, interval = tcpTimers.keepAliveIntervalSeconds;
#if defined(TCP_KEEPIDLE)
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#elif defined(TCP_KEEPALIVE)
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#endif
#if defined(TCP_KEEPINTVL)
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
#endif
  // Keep-alive alone never gives up while sent bytes wait for an
  // acknowledgement (the device talking to a client whose cable was
  // pulled): retransmission would hold the port for some 20 minutes.
  int probes = tcpTimers.keepAliveProbes;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  unsigned int unacked = static_cast<unsigned int>(tcpTimers.unackedTimeoutMs);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked, sizeof unacked);
  (void)idle;
  (void)interval;
}

int AcceptOne(int fd) {
#if defined(__linux__)
  return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
  int c = accept(fd, nullptr, nullptr);
  if (c >= 0) {
    fcntl(c, F_SETFD, FD_CLOEXEC);
    fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
  }
  return c;
#endif
}

}  // namespace

Err Listener::Accept(std::shared_ptr<Conn>* out) {
  Impl& l = *impl_;
  auto fail = [&](const std::string& cause, bool closed) {
    Err e = MakeErr(NetErrorText("accept", l.addr, "", cause));
    e.closed = closed;
    return e;
  };
  if (!l.gate.Enter()) return fail(kClosedCause, true);
  Err err;
  int fd = -1;
  for (;;) {
    fd = AcceptOne(l.fd);
    if (fd >= 0) break;
    // A client that reset before we got to it is not an error of ours.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = fail(SyscallCause("accept", errno), false);
      break;
    }
    int w = WaitFd(l.fd, POLLIN, l.wake, -1);
    if (w == -1) {
      err = fail(kClosedCause, true);
      break;
    }
    if (w == -2) {
      err = fail(SyscallCause("poll", errno), false);
      break;
    }
  }
  if (l.gate.Leave()) l.Release();
  if (err) return err;

  auto impl = std::make_unique<Conn::Impl>();
  impl->fd = fd;
  if (!impl->wake.Open()) {
    int e = errno;
    impl->Release();
    return fail(SyscallCause("eventfd", e), false);
  }
  TuneAccepted(fd);
  impl->local = SockName(fd);
  impl->remote = PeerName(fd);
  *out = std::make_shared<Conn>(std::move(impl));
  return Err{};
}

Err Listener::Close() {
  Impl& l = *impl_;
  bool release = false;
  bool first = ShutAndWake(l.gate, l.wake, &release);
  if (release) l.Release();
  if (!first) return MakeErr(NetErrorText("close", l.addr, "", kClosedCause));
  return Err{};
}

void NetInit() {
  // A peer that goes away must show up as a failed write, not kill us.
  signal(SIGPIPE, SIG_IGN);
}

namespace {

bool ProbeDualStack() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int zero = 0;
  bool ok = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0;
  if (ok) {
    // Binding an IPv4-mapped address proves the socket can carry IPv4.
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr.s6_addr[10] = 0xff;
    sa.sin6_addr.s6_addr[11] = 0xff;
    sa.sin6_addr.s6_addr[12] = 127;
    sa.sin6_addr.s6_addr[15] = 1;
    ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  close(fd);
  return ok;
}

bool DualStack() {
  static std::once_flag once;
  static bool dual = false;
  std::call_once(once, [] { dual = ProbeDualStack(); });
  return dual;
}

}  // namespace

Err ListenTcp(uint64_t port, std::shared_ptr<Listener>* out) {
  if (port > kMaxPort) return MakeErr(InvalidPortText(port));
  auto fail = [port](const char* call, int code) { return MakeErr(ListenFailureText(port, call, code)); };
  bool v6 = DualStack();
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket", errno);
  // On POSIX, SO_REUSEADDR only lets bind succeed over connections of an
  // earlier run still in TIME_WAIT, which Windows allows without any option;
  // a port that another socket listens on stays refused. Without it a
  // restart right after a stop during a session fails for a minute.
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    int e = errno;
    close(fd);
    return fail("setsockopt", e);
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    int zero = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
      int e = errno;
      close(fd);
      return fail("setsockopt", e);
    }
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_any;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_ANY);
    sa->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sa;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    close(fd);
    return fail("bind", e);
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    close(fd);
    return fail("listen", e);
  }
  auto impl = std::make_unique<Listener::Impl>();
  impl->fd = fd;
  if (!impl->wake.Open()) {
    int e = errno;
    impl->Release();
    return fail("eventfd", e);
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
    NetAddr a = ToNetAddr(bound);
    impl->port = a.port;
    impl->addr = FormatAddr(a);
  }
  *out = std::make_shared<Listener>(std::move(impl));
  return Err{};
}
