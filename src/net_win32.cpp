#include "net.h"

// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "gate_win32.h"
#include "netaddr.h"
#include "opgate.h"
#include "sys.h"

namespace {

NetAddr FromSockaddr(const sockaddr_storage& ss) {
  NetAddr out;
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    out.v6 = true;
    std::memcpy(out.ip, &in6.sin6_addr, sizeof in6.sin6_addr);
    out.port = ntohs(in6.sin6_port);
  } else if (ss.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(ss);
    std::memcpy(out.ip, &in4.sin_addr, sizeof in4.sin_addr);
    out.port = ntohs(in4.sin_port);
  }
  return out;
}

// The socket's own (peer false) or its peer's address; empty if unknown.
std::string EndpointText(SOCKET s, bool peer) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  int r = peer ? getpeername(s, sa, &len) : getsockname(s, sa, &len);
  return r == 0 ? FormatAddr(FromSockaddr(ss)) : std::string();
}

SOCKET NewSocket(int family) {
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // Windows 7 without its 2011 update does not know the second flag.
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  }
  return s;
}

void CloseIfOpen(SOCKET* s) {
  if (*s != INVALID_SOCKET) closesocket(*s);
  *s = INVALID_SOCKET;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Milliseconds to wait: INFINITE for no deadline, 0 once it has passed.
DWORD WaitMs(int64_t deadlineNs) {
  if (deadlineNs == 0) return INFINITE;
  int64_t now = NowNs();
  if (now >= deadlineNs) return 0;
  int64_t ms = (deadlineNs - now + 999999) / 1000000;
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

enum class Woken { kDone, kClosed, kTimeout };

// What ends the wait for an overlapped operation besides its completion.
struct WaitSet {
  HANDLE closeEvent = nullptr;  // set for good by Close
  HANDLE kickEvent = nullptr;   // a new deadline; may be null
  const std::atomic<int64_t>* deadlineNs = nullptr;  // may be null
};

// Waits for an operation that went pending. One woken by a close or the
// deadline is cancelled, but its own result still decides: bytes that came
// in just before are handed over, not lost. Returns 0 or the Winsock error.
int AwaitOverlapped(SOCKET s, WSAOVERLAPPED* ov, const WaitSet& ws, DWORD* bytes, Woken* why) {
  *why = Woken::kDone;
  HANDLE waits[3] = {ov->hEvent, ws.closeEvent, ws.kickEvent};
  const DWORD count = ws.kickEvent != nullptr ? 3 : 2;
  int waitError = 0;
  for (;;) {
    DWORD ms = ws.deadlineNs != nullptr ? WaitMs(ws.deadlineNs->load()) : INFINITE;
    if (ms == 0) {
      *why = Woken::kTimeout;
      break;
    }
    DWORD w = WaitForMultipleObjects(count, waits, FALSE, ms);
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_OBJECT_0 + 1) {
      *why = Woken::kClosed;
      break;
    }
    if (w == WAIT_FAILED) {
      waitError = static_cast<int>(GetLastError());
      break;
    }
    // The deadline moved or its time has come: look again.
  }
  if (*why != Woken::kDone || waitError != 0) CancelIoEx(reinterpret_cast<HANDLE>(s), ov);
  DWORD flags = 0;
  if (!WSAGetOverlappedResult(s, ov, bytes, TRUE, &flags)) return waitError != 0 ? waitError : WSAGetLastError();
  return 0;
}

// Starts an overlapped operation with start() (0 or SOCKET_ERROR, as the
// WSA calls return) and waits for it.
template <typename Start>
int RunOverlapped(SOCKET s, HANDLE event, const WaitSet& ws, DWORD* bytes, Woken* why, Start start) {
  WSAOVERLAPPED ov{};
  ov.hEvent = event;
  ResetEvent(event);
  *bytes = 0;
  *why = Woken::kDone;
  if (start(&ov) == 0) {
    // Finished at once; the count comes from the same place either way.
    DWORD flags = 0;
    return WSAGetOverlappedResult(s, &ov, bytes, FALSE, &flags) ? 0 : WSAGetLastError();
  }
  int code = WSAGetLastError();
  if (code != WSA_IO_PENDING) return code;
  return AwaitOverlapped(s, &ov, ws, bytes, why);
}

constexpr ULONG kMaxChunk = 1u << 30;

}  // namespace

struct Conn::Impl {
  SOCKET sock = INVALID_SOCKET;
  HANDLE readEvent = nullptr;
  HANDLE writeEvent = nullptr;
  HANDLE closeEvent = nullptr;
  HANDLE kickEvent = nullptr;  // auto-reset
  OpGate gate;
  std::atomic<int64_t> deadlineNs{0};
  std::string local, remote;

  ~Impl() { Release(); }
  bool OpenEvents() {
    readEvent = NewManualEvent();
    writeEvent = NewManualEvent();
    closeEvent = NewManualEvent();
    kickEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return readEvent != nullptr && writeEvent != nullptr && closeEvent != nullptr && kickEvent != nullptr;
  }
  void Release() {
    CloseIfOpen(&sock);
    CloseIfOpen(&readEvent);
    CloseIfOpen(&writeEvent);
    CloseIfOpen(&closeEvent);
    CloseIfOpen(&kickEvent);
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
  Impl& c = *impl_;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  // 0 means "no deadline", so a real deadline at the clock's epoch moves by 1 ns.
  if (ns == 0 && deadline != Deadline{}) ns = 1;
  c.deadlineNs.store(ns);
  // A read in progress must see the new deadline; the event is only
  // touched while the gate keeps it from being released.
  if (!c.gate.Enter()) return;
  SetEvent(c.kickEvent);
  if (c.gate.Leave()) c.Release();
}

Err Conn::Read(char* buf, size_t len, size_t* n) {
  *n = 0;
  Impl& c = *impl_;
  if (!c.gate.Enter()) return c.Fail("read", kClosedCause, true);
  Err err;
  if (len > 0) {
    WSABUF wb{len > kMaxChunk ? kMaxChunk : static_cast<ULONG>(len), buf};
    WaitSet ws{c.closeEvent, c.kickEvent, &c.deadlineNs};
    DWORD got = 0;
    Woken why;
    int code = RunOverlapped(c.sock, c.readEvent, ws, &got, &why, [&](WSAOVERLAPPED* ov) {
      DWORD flags = 0;
      return WSARecv(c.sock, &wb, 1, nullptr, &flags, ov, nullptr);
    });
    if (code == 0) {
      *n = got;
      if (got == 0) err = MakeErr("EOF");
    } else if (why == Woken::kClosed) {
      err = c.Fail("read", kClosedCause, true);
    } else if (why == Woken::kTimeout) {
      err = c.Fail("read", kTimeoutCause);
      err.timeout = true;
    } else {
      err = c.Fail("read", SyscallCause("wsarecv", code));
    }
  }
  if (c.gate.Leave()) c.Release();
  return err;
}

namespace {

// One overlapped WSASend of as much of the buffer as one call may carry,
// waited for to the end: a stream socket sends all of it or fails. *n is
// what went out.
Err SendOnce(Conn::Impl& c, const char* buf, size_t len, size_t* n) {
  *n = 0;
  WaitSet ws{c.closeEvent, nullptr, nullptr};
  // WSASend does not write through the buffer.
  WSABUF wb{len > kMaxChunk ? kMaxChunk : static_cast<ULONG>(len), const_cast<char*>(buf)};
  DWORD sent = 0;
  Woken why;
  int code = RunOverlapped(c.sock, c.writeEvent, ws, &sent, &why, [&](WSAOVERLAPPED* ov) {
    return WSASend(c.sock, &wb, 1, nullptr, 0, ov, nullptr);
  });
  *n = sent;
  if (code != 0) {
    return why == Woken::kClosed ? c.Fail("write", kClosedCause, true) : c.Fail("write", SyscallCause("wsasend", code));
  }
  // Not expected of a stream socket; never spin on it.
  if (sent == 0 && len > 0) return c.Fail("write", SyscallCause("wsasend", WSAEWOULDBLOCK));
  return Err{};
}

}  // namespace

// The more hint needs nothing here: the relay hands a whole device read to
// WriteSome, which is one send, and so one segment where the window allows.
Err Conn::Write(const char* buf, size_t len, size_t* n, bool /*more*/) {
  *n = 0;
  Impl& c = *impl_;
  if (!c.gate.Enter()) return c.Fail("write", kClosedCause, true);
  Err err;
  while (*n < len && !err) {
    size_t sent = 0;
    err = SendOnce(c, buf + *n, len - *n, &sent);
    *n += sent;
  }
  if (c.gate.Leave()) c.Release();
  return err;
}

Err Conn::WriteSome(const char* buf, size_t len, size_t* n) {
  *n = 0;
  Impl& c = *impl_;
  if (!c.gate.Enter()) return c.Fail("write", kClosedCause, true);
  Err err = SendOnce(c, buf, len, n);
  if (c.gate.Leave()) c.Release();
  return err;
}

// A reset shows as POLLERR or POLLHUP, an orderly end of stream as POLLHUP,
// both while bytes the peer sent are still unread (Windows; Wine 8 reports
// only the reset).
bool Conn::PeerLeft() {
  Impl& c = *impl_;
  if (!c.gate.Enter()) return false;
  WSAPOLLFD p{};
  p.fd = c.sock;
  p.events = POLLRDNORM;
  bool left = WSAPoll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
  if (c.gate.Leave()) c.Release();
  return left;
}

size_t Conn::Unread() {
  Impl& c = *impl_;
  if (!c.gate.Enter()) return 0;
  u_long unread = 0;
  if (ioctlsocket(c.sock, FIONREAD, &unread) != 0) unread = 0;
  if (c.gate.Leave()) c.Release();
  return static_cast<size_t>(unread);
}

Err Conn::CloseWrite() {
  Impl& c = *impl_;
  if (!c.gate.Enter()) return c.Fail("close", kClosedCause, true);
  Err err;
  if (shutdown(c.sock, SD_SEND) != 0) err = c.Fail("close", SyscallCause("shutdown", WSAGetLastError()));
  if (c.gate.Leave()) c.Release();
  return err;
}

// Blocked operations wake on the close event and cancel themselves; the
// socket is closed by whoever leaves last, so no thread can find its handle
// value reused under it.
Err Conn::Close() {
  Impl& c = *impl_;
  bool release = false;
  bool first = ShutAndSignal(c.gate, c.closeEvent, &release);
  if (release) c.Release();
  if (!first) return c.Fail("close", kClosedCause, true);
  return Err{};
}

struct Listener::Impl {
  SOCKET sock = INVALID_SOCKET;
  int family = AF_INET6;
  LPFN_ACCEPTEX acceptEx = nullptr;
  HANDLE acceptEvent = nullptr;
  HANDLE closeEvent = nullptr;
  OpGate gate;
  std::string addr;
  uint16_t port = 0;

  ~Impl() { Release(); }
  void Release() {
    CloseIfOpen(&sock);
    CloseIfOpen(&acceptEvent);
    CloseIfOpen(&closeEvent);
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;
const std::string& Listener::Addr() const { return impl_->addr; }
uint16_t Listener::Port() const { return impl_->port; }

namespace {

// From ws2ipdef.h; the mingw-w64 headers do not have them all.
#ifdef TCP_KEEPCNT
constexpr int kTcpKeepCount = TCP_KEEPCNT;
#else
constexpr int kTcpKeepCount = 16;
#endif
#ifdef TCP_MAXRT
constexpr int kTcpMaxRetransmitTime = TCP_MAXRT;  // seconds
#else
constexpr int kTcpMaxRetransmitTime = 5;
#endif

void TuneAccepted(SOCKET s) {
  // Failures here are ignored: the connection works without them.
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = static_cast<ULONG>(tcpTimers.keepAliveIdleSeconds) * 1000;
  ka.keepaliveinterval = static_cast<ULONG>(tcpTimers.keepAliveIntervalSeconds) * 1000;
  DWORD ret = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &ret, nullptr, nullptr);
  // Keep-alive alone never gives up while sent bytes wait for an
  // acknowledgement, and the system's probe count may be long. The probe
  // count needs Windows 10 1703; older systems refuse it, and so does Wine.
  DWORD probes = static_cast<DWORD>(tcpTimers.keepAliveProbes);
  setsockopt(s, IPPROTO_TCP, kTcpKeepCount, reinterpret_cast<const char*>(&probes), sizeof probes);
  DWORD maxRetransmitSeconds = static_cast<DWORD>((tcpTimers.unackedTimeoutMs + 999) / 1000);
  setsockopt(s, IPPROTO_TCP, kTcpMaxRetransmitTime, reinterpret_cast<const char*>(&maxRetransmitSeconds),
             sizeof maxRetransmitSeconds);
}

// Room AcceptEx needs for each of the two addresses.
constexpr DWORD kAcceptAddrLen = sizeof(sockaddr_storage) + 16;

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
  SOCKET s = INVALID_SOCKET;
  WaitSet ws{l.closeEvent, nullptr, nullptr};
  for (;;) {
    s = NewSocket(l.family);
    if (s == INVALID_SOCKET) {
      err = fail(SyscallCause("socket", WSAGetLastError()), false);
      break;
    }
    char addrs[2 * kAcceptAddrLen];
    DWORD got = 0;
    Woken why;
    int code = RunOverlapped(l.sock, l.acceptEvent, ws, &got, &why, [&](WSAOVERLAPPED* ov) {
      DWORD early = 0;
      return l.acceptEx(l.sock, s, addrs, 0, kAcceptAddrLen, kAcceptAddrLen, &early, ov) ? 0 : SOCKET_ERROR;
    });
    // A client that got in just as we were closed is turned away with the rest.
    if (code == 0 && why != Woken::kClosed) break;
    CloseIfOpen(&s);
    if (why == Woken::kClosed) {
      err = fail(kClosedCause, true);
      break;
    }
    // A client that reset before we got to it is not an error of ours.
    if (code == ERROR_NETNAME_DELETED || code == WSAECONNRESET) continue;
    err = fail(SyscallCause("acceptex", code), false);
    break;
  }
  if (!err && setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&l.sock),
                         sizeof l.sock) != 0) {
    err = fail(SyscallCause("setsockopt", WSAGetLastError()), false);
    CloseIfOpen(&s);
  }
  if (l.gate.Leave()) l.Release();
  if (err) return err;

  auto impl = std::make_unique<Conn::Impl>();
  impl->sock = s;
  if (!impl->OpenEvents()) return fail(SyscallCause("createevent", GetLastError()), false);
  TuneAccepted(s);
  impl->local = EndpointText(s, false);
  impl->remote = EndpointText(s, true);
  *out = std::make_shared<Conn>(std::move(impl));
  return Err{};
}

Err Listener::Close() {
  Impl& l = *impl_;
  bool release = false;
  bool first = ShutAndSignal(l.gate, l.closeEvent, &release);
  if (release) l.Release();
  if (!first) return MakeErr(NetErrorText("close", l.addr, "", kClosedCause));
  return Err{};
}

void NetInit() {
  WSADATA data;
  // A failure shows up in the first socket call, with the system's text.
  WSAStartup(MAKEWORD(2, 2), &data);
}

namespace {

bool ProbeDualStack() {
  SOCKET s = NewSocket(AF_INET6);
  if (s == INVALID_SOCKET) return false;
  DWORD zero = 0;
  bool ok = setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero) == 0;
  if (ok) {
    // Binding an IPv4-mapped address proves the socket can carry IPv4.
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr.s6_addr[10] = 0xff;
    sa.sin6_addr.s6_addr[11] = 0xff;
    sa.sin6_addr.s6_addr[12] = 127;
    sa.sin6_addr.s6_addr[15] = 1;
    ok = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  closesocket(s);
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
  auto impl = std::make_unique<Listener::Impl>();
  // impl's destructor closes whatever was opened when a step fails.
  auto fail = [port](const char* call, long code) { return MakeErr(ListenFailureText(port, call, code)); };
  const bool v6 = DualStack();
  impl->family = v6 ? AF_INET6 : AF_INET;
  impl->sock = NewSocket(impl->family);
  if (impl->sock == INVALID_SOCKET) return fail("socket", WSAGetLastError());
  sockaddr_storage ss{};
  int len;
  if (v6) {
    DWORD zero = 0;
    if (setsockopt(impl->sock, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero) != 0) {
      return fail("setsockopt", WSAGetLastError());
    }
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_any;
    sa->sin6_port = htons(static_cast<u_short>(port));
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_ANY);
    sa->sin_port = htons(static_cast<u_short>(port));
    len = sizeof *sa;
  }
  if (bind(impl->sock, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", WSAGetLastError());
  if (listen(impl->sock, SOMAXCONN) != 0) return fail("listen", WSAGetLastError());

  // The provider's own AcceptEx, as Winsock asks for it to be found.
  GUID guid = WSAID_ACCEPTEX;
  DWORD ret = 0;
  if (WSAIoctl(impl->sock, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &impl->acceptEx,
               sizeof impl->acceptEx, &ret, nullptr, nullptr) != 0) {
    return fail("wsaioctl", WSAGetLastError());
  }
  impl->acceptEvent = NewManualEvent();
  impl->closeEvent = NewManualEvent();
  if (impl->acceptEvent == nullptr || impl->closeEvent == nullptr) return fail("createevent", GetLastError());

  sockaddr_storage bound{};
  int blen = sizeof bound;
  if (getsockname(impl->sock, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
    NetAddr a = FromSockaddr(bound);
    impl->port = a.port;
    impl->addr = FormatAddr(a);
  }
  *out = std::make_shared<Listener>(std::move(impl));
  return Err{};
}
