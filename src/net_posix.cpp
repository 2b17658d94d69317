#include "net.h"

#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "gate_posix.h"
#include "net_platform.h"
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

// Every connection and listener here is one of these: Listener::Accept and
// NetSysNewListener make them.
struct SysConn : Conn::Impl, SocketFd {
  // The last read found little: the peer is slower than we are, so the next
  // read waits before it reads rather than find nothing first. After a large
  // read the next one reads at once. Atomic only because a connection may
  // change reader threads between reads.
  std::atomic<bool> drained{false};
};

struct SysListener : Listener::Impl {
  // The listening sockets, each with its address at the same place in addrs.
  std::vector<int> socks;
  WakeFd wake;
  // Where the next accept starts looking, so that the clients of one
  // address cannot keep those of another waiting.
  size_t next = 0;

  ~SysListener() override { Release(); }
  void Release() {
    for (int& s : socks) {
      if (s >= 0) close(s);
      s = -1;
    }
    wake.Release();
  }
};

namespace {
SysConn& Sys(Conn::Impl& c) { return static_cast<SysConn&>(c); }
SysListener& Sys(Listener::Impl& l) { return static_cast<SysListener&>(l); }
}  // namespace

Err Conn::Read(char* buf, size_t len, size_t* n) {
  *n = 0;
  SysConn& c = Sys(*impl_);
  GateScope<SysConn> op(c);
  if (!op) return c.Fail("read", kClosedCause, true);
  if (len == 0) return Err{};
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

Err Conn::Write(const char* buf, size_t len, size_t* n) {
  *n = 0;
  SysConn& c = Sys(*impl_);
  std::lock_guard<std::recursive_mutex> sending(c.sendMutex);
  GateScope<SysConn> op(c);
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
  SysConn& c = Sys(*impl_);
  std::lock_guard<std::recursive_mutex> sending(c.sendMutex);
  GateScope<SysConn> op(c);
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

Err Conn::TryWrite(const char* buf, size_t len, size_t* n) {
  *n = 0;
  SysConn& c = Sys(*impl_);
  std::unique_lock<std::recursive_mutex> sending(c.sendMutex, std::try_to_lock);
  if (!sending) return Err{};
  GateScope<SysConn> op(c);
  if (!op) return c.Fail("write", kClosedCause, true);
  for (;;) {
    ssize_t r = send(c.fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      *n = static_cast<size_t>(r);
      return Err{};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Err{};
    return c.Fail("write", SyscallCause("send", errno));
  }
}

bool Conn::PeerLeft() {
  SysConn& c = Sys(*impl_);
  GateScope<SysConn> op(c);
  if (!op) return false;
  pollfd p = {c.fd, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A reset sets the socket's error and hangs it up; an orderly end of stream
// does neither.
Err Conn::PeerReset() {
  SysConn& c = Sys(*impl_);
  GateScope<SysConn> op(c);
  if (!op) return Err{};
  pollfd p = {c.fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0 || (p.revents & (POLLERR | POLLHUP)) == 0) return Err{};
  int code = 0;
  socklen_t len = sizeof code;
  if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0 || code == 0) code = ECONNRESET;
  return c.Fail("read", SyscallCause("recv", code));
}

size_t Conn::Unread() { return QueuedCount(Sys(*impl_), FIONREAD); }

// A socket's TIOCOUTQ is SIOCOUTQ: what its send buffer still holds.
size_t Conn::Unsent() { return QueuedCount(Sys(*impl_), TIOCOUTQ); }

Err Conn::CloseWrite() {
  SysConn& c = Sys(*impl_);
  GateScope<SysConn> op(c);
  if (!op) return c.Fail("close", kClosedCause, true);
  if (shutdown(c.fd, SHUT_WR) != 0) return c.Fail("close", SyscallCause("shutdown", errno));
  return Err{};
}

// Blocked operations wake on the wake descriptor; the socket is released by
// whoever leaves last, so no thread can find its number reused under it.
Err Conn::Close() {
  SysConn& c = Sys(*impl_);
  return ShutAndWake(c) ? Err{} : c.Fail("close", kClosedCause, true);
}

namespace {

// Each option the system refuses is logged once for the process
// (NetSysOptionFailed): the connection works without it.
void TuneAccepted(int fd, const TcpTimers& timers) {
  auto set = [fd](int level, int name, const char* what, int value) {
    if (setsockopt(fd, level, name, &value, sizeof value) != 0) NetSysOptionFailed(what, errno);
  };
  set(IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY", 1);
  set(SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE", timers.keepAliveIdleSeconds);
  set(IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL", timers.keepAliveIntervalSeconds);
  // Keep-alive alone never gives up while sent bytes wait for an
  // acknowledgement (the device talking to a client whose cable was
  // pulled): retransmission would hold the port for some 20 minutes.
  set(IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT", timers.keepAliveProbes);
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT", timers.unackedTimeoutMs);
}

// Waits until a client waits on one of the listener's sockets; nothing when
// one may, an error when the listener was closed meanwhile or poll failed.
Err AwaitClient(SysListener& l) {
  std::vector<pollfd> p;
  for (int s : l.socks) p.push_back({s, POLLIN, 0});
  p.push_back({l.wake.fd, POLLIN, 0});
  if (poll(p.data(), p.size(), -1) < 0) {
    return errno == EINTR ? Err{} : l.Fail("accept", SyscallCause("poll", errno));
  }
  if (p.back().revents != 0) return l.Fail("accept", kClosedCause, true);
  return Err{};
}

// A waiting client of the listening socket sock (at addr), with its address
// in *peer; -1 with *err empty when none waits.
int AcceptFrom(int sock, const std::string& addr, sockaddr_storage* peer, socklen_t* peerLen,
               Err* err) {
  for (;;) {
    int fd =
        accept4(sock, reinterpret_cast<sockaddr*>(peer), peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return fd;
    // A client that reset before we got to it is not an error of ours.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      *err = NetErr("accept", addr, "", SyscallCause("accept", errno));
    return -1;
  }
}

}  // namespace

Err Listener::Accept(std::shared_ptr<Conn>* out, const TcpTimers& timers) {
  SysListener& l = Sys(*impl_);
  int fd = -1;
  // The peer's address as accept saw it: once a queued connection has been
  // reset, the system no longer tells it to anyone who asks later.
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  // The connection's wake-up comes first: out of descriptors, the client
  // then stays queued until some are free, rather than being accepted only
  // to be dropped.
  auto impl = std::make_unique<SysConn>();
  if (!impl->wake.Open()) return l.Fail("accept", SyscallCause("eventfd", errno));
  {
    GateScope<SysListener> op(l);
    if (!op) return l.Fail("accept", kClosedCause, true);
    const size_t n = l.socks.size();
    while (fd < 0) {
      for (size_t k = 0; k < n && fd < 0; k++) {
        const size_t i = (l.next + k) % n;
        Err err;
        peerLen = sizeof peer;
        fd = AcceptFrom(l.socks[i], l.addrs[i], &peer, &peerLen, &err);
        if (err) return err;
        if (fd >= 0) l.next = (i + 1) % n;
      }
      if (fd < 0) {
        if (Err err = AwaitClient(l)) return err;
      }
    }
  }

  impl->fd = fd;  // from here on impl's destructor closes it
  TuneAccepted(fd, timers);
  impl->local = EndpointText(fd, false);
  impl->peerKnown = peerLen > 0 || EndpointAddr(fd, true, &impl->peer);
  if (peerLen > 0) impl->peer = ToNetAddr(peer);
  impl->remote = impl->peerKnown ? FormatAddr(impl->peer) : std::string();
  *out = std::make_shared<Conn>(std::move(impl));
  return Err{};
}

bool Listener::ClientWaiting() {
  SysListener& l = Sys(*impl_);
  GateScope<SysListener> op(l);
  if (!op) return false;
  std::vector<pollfd> p;
  for (int s : l.socks) p.push_back({s, POLLIN, 0});
  return poll(p.data(), p.size(), 0) > 0;
}

Err Listener::Close() {
  SysListener& l = Sys(*impl_);
  return ShutAndWake(l) ? Err{} : l.Fail("close", kClosedCause);
}

void NetInit() {
  // A peer that goes away must show up as a failed write, not kill us.
  signal(SIGPIPE, SIG_IGN);
}

namespace {

// An address that is not up yet (a network still coming up at boot) must not
// fail the start: the socket is bound now and serves it once it is.
bool FreeBind(int fd, bool v6) {
  int one = 1;
  return v6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof one) == 0
            : setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one) == 0;
}

}  // namespace

std::unique_ptr<Listener::Impl> NetSysNewListener() { return std::make_unique<SysListener>(); }

long NetSysListen(Listener::Impl& impl, const NetAddr* at, uint32_t scope, bool dual, uint16_t port,
                  const char** call) {
  SysListener& l = Sys(impl);
  const bool v6 = at != nullptr ? at->v6 : dual;
  l.socks.push_back(-1);
  int& sock = l.socks.back();
  *call = "socket";
  sock = NewSocket(v6 ? AF_INET6 : AF_INET);
  if (sock < 0) return errno;
  // On POSIX, SO_REUSEADDR only lets bind succeed over connections of an
  // earlier run still in TIME_WAIT, which Windows allows without any option;
  // a port that another socket listens on stays refused. Without it a
  // restart right after a stop during a session fails for a minute.
  *call = "setsockopt";
  int one = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return errno;
  if (at == nullptr && v6 && !AllowIPv4(sock)) return errno;
  if (at != nullptr && ((v6 && !IPv6Only(sock)) || !FreeBind(sock, v6))) return errno;
  sockaddr_storage ss;
  socklen_t len = at != nullptr ? SpecificAddr(*at, scope, port, &ss) : WildcardAddr(v6, port, &ss);
  *call = "bind";
  if (bind(sock, reinterpret_cast<sockaddr*>(&ss), len) != 0) return errno;
  *call = "listen";
  if (listen(sock, SOMAXCONN) != 0) return errno;
  return 0;
}

bool NetSysBoundAddr(Listener::Impl& l, size_t i, NetAddr* out) {
  return EndpointAddr(Sys(l).socks[i], false, out);
}

long NetSysFinishListening(Listener::Impl& l, const char** call) {
  *call = "eventfd";
  return Sys(l).wake.Open() ? 0 : errno;
}

bool NetSysDualStack() {
  int s = NewSocket(AF_INET6);
  if (s < 0) return false;
  bool ok = AllowIPv4(s) && BindIPv4Mapped(s);
  close(s);
  return ok;
}

bool NetSysZoneIndex(const std::string& zone, uint32_t* index) {
  *index = if_nametoindex(zone.c_str());
  return *index != 0;
}

bool NetSysAddrInUse(long code) { return code == EADDRINUSE; }

// A bind without IP_FREEBIND is refused for an address the machine lacks.
bool NetSysAddrIsUp(const NetAddr& at, uint32_t scope) {
  int s = NewSocket(at.v6 ? AF_INET6 : AF_INET);
  if (s < 0) return true;
  sockaddr_storage ss;
  socklen_t len = SpecificAddr(at, scope, 0, &ss);
  const bool up = (!at.v6 || IPv6Only(s)) && bind(s, reinterpret_cast<sockaddr*>(&ss), len) == 0
                      ? true
                      : errno != EADDRNOTAVAIL;
  close(s);
  return up;
}
