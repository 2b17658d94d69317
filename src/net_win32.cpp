#include "net.h"

// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "gate_win32.h"
#include "net_platform.h"
#include "netaddr.h"
#include "netaddr_sock.h"
#include "opgate.h"
#include "sys.h"

namespace {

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

// Milliseconds to wait: INFINITE for no deadline, 0 once it has passed.
DWORD WaitMs(int64_t deadlineNs) {
  int64_t ms = WaitMsUntil(deadlineNs, INFINITE - 1);
  return ms < 0 ? INFINITE : static_cast<DWORD>(ms);
}

enum class Woken { kReady, kClosed, kTimeout };

// Waits for an operation that went pending, until the wake event or the
// deadline (null: none) ends the wait. One woken by a close or the
// deadline is cancelled, but its own result still decides: bytes that came
// in just before are handed over, not lost. Returns 0 or the Winsock error.
int AwaitOverlapped(SOCKET s, WSAOVERLAPPED* ov, const WakeEvent& wake,
                    const std::atomic<int64_t>* deadlineNs, DWORD* bytes, Woken* why) {
  *why = Woken::kReady;
  HANDLE waits[2] = {ov->hEvent, wake.event};
  int waitError = 0;
  for (;;) {
    DWORD ms = deadlineNs != nullptr ? WaitMs(deadlineNs->load()) : INFINITE;
    if (ms == 0) {
      *why = Woken::kTimeout;
      break;
    }
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, ms);
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_OBJECT_0 + 1) {
      *why = Woken::kClosed;
      break;
    }
    if (w == WAIT_FAILED) {
      waitError = static_cast<int>(GetLastError());
      break;
    }
    // The deadline's time has come, or it was moved later: look again.
  }
  if (*why != Woken::kReady || waitError != 0) CancelIoEx(reinterpret_cast<HANDLE>(s), ov);
  DWORD flags = 0;
  if (!WSAGetOverlappedResult(s, ov, bytes, TRUE, &flags))
    return waitError != 0 ? waitError : WSAGetLastError();
  return 0;
}

// Starts an overlapped operation with start() (0 or SOCKET_ERROR, as the
// WSA calls return) on event and waits for it.
template <typename Start>
int RunOverlapped(SOCKET s, HANDLE event, const WakeEvent& wake,
                  const std::atomic<int64_t>* deadlineNs, DWORD* bytes, Woken* why, Start start,
                  BeforeWait beforeWait = {}) {
  WSAOVERLAPPED ov{};
  ov.hEvent = event;
  ResetEvent(event);
  *bytes = 0;
  *why = Woken::kReady;
  if (start(&ov) == 0) {
    // Finished at once; the count comes from the same place either way.
    DWORD flags = 0;
    return WSAGetOverlappedResult(s, &ov, bytes, FALSE, &flags) ? 0 : WSAGetLastError();
  }
  int code = WSAGetLastError();
  if (code != WSA_IO_PENDING) return code;
  beforeWait();
  return AwaitOverlapped(s, &ov, wake, deadlineNs, bytes, why);
}

constexpr ULONG kMaxChunk = 1u << 30;

}  // namespace

// Every connection and listener here is one of these: Listener::Accept and
// NetSysNewListener make them.
struct SysConn : Conn::Impl {
  SOCKET sock = INVALID_SOCKET;
  HANDLE readEvent = nullptr;
  HANDLE writeEvent = nullptr;
  WakeEvent wake;

  ~SysConn() override { Release(); }
  bool OpenEvents() {
    readEvent = NewManualEvent();
    writeEvent = NewManualEvent();
    return readEvent != nullptr && writeEvent != nullptr && wake.Open();
  }
  void Release() {
    CloseIfOpen(&sock);
    CloseIfOpen(&readEvent);
    CloseIfOpen(&writeEvent);
    wake.Release();
  }
};

// One listening socket: its own AcceptEx and event, and a client it accepted
// while another socket's was taken (handed out by the next Accept).
struct ListenSocket {
  SOCKET sock = INVALID_SOCKET;
  int family = AF_INET6;
  LPFN_ACCEPTEX acceptEx = nullptr;
  HANDLE acceptEvent = nullptr;
  SOCKET accepted = INVALID_SOCKET;
};

struct SysListener : Listener::Impl {
  // The listening sockets, each with its address at the same place in addrs.
  std::vector<ListenSocket> socks;
  WakeEvent wake;

  ~SysListener() override { Release(); }
  void Release() {
    for (ListenSocket& s : socks) {
      CloseIfOpen(&s.sock);
      CloseIfOpen(&s.acceptEvent);
      CloseIfOpen(&s.accepted);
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
  WSABUF wb{len > kMaxChunk ? kMaxChunk : static_cast<ULONG>(len), buf};
  DWORD got = 0;
  Woken why;
  int code =
      RunOverlapped(c.sock, c.readEvent, c.wake, &c.deadlineNs, &got, &why, [&](WSAOVERLAPPED* ov) {
        DWORD flags = 0;
        return WSARecv(c.sock, &wb, 1, nullptr, &flags, ov, nullptr);
      });
  if (code == 0) {
    *n = got;
    return got == 0 ? EndOfStream() : Err{};
  }
  if (why == Woken::kClosed) return c.Fail("read", kClosedCause, true);
  if (why == Woken::kTimeout) return c.Timeout();
  return c.Fail("read", SyscallCause("wsarecv", code));
}

namespace {

// One overlapped WSASend of as much of the buffer as one call may carry,
// waited for to the end: a stream socket sends all of it or fails. *n is
// what went out. To be called inside the gate.
Err SendOnce(SysConn& c, const char* buf, size_t len, size_t* n, BeforeWait beforeWait = {}) {
  *n = 0;
  // WSASend does not write through the buffer.
  WSABUF wb{len > kMaxChunk ? kMaxChunk : static_cast<ULONG>(len), const_cast<char*>(buf)};
  DWORD sent = 0;
  Woken why;
  int code = RunOverlapped(
      c.sock, c.writeEvent, c.wake, nullptr, &sent, &why,
      [&](WSAOVERLAPPED* ov) { return WSASend(c.sock, &wb, 1, nullptr, 0, ov, nullptr); },
      beforeWait);
  *n = sent;
  if (code != 0) {
    return why == Woken::kClosed ? c.Fail("write", kClosedCause, true)
                                 : c.Fail("write", SyscallCause("wsasend", code));
  }
  // Not expected of a stream socket; never spin on it.
  if (sent == 0 && len > 0) return c.Fail("write", SyscallCause("wsasend", WSAEWOULDBLOCK));
  return Err{};
}

}  // namespace

Err Conn::Write(const char* buf, size_t len, size_t* n) {
  *n = 0;
  SysConn& c = Sys(*impl_);
  std::lock_guard<std::recursive_mutex> sending(c.sendMutex);
  GateScope<SysConn> op(c);
  if (!op) return c.Fail("write", kClosedCause, true);
  while (*n < len) {
    size_t sent = 0;
    Err err = SendOnce(c, buf + *n, len - *n, &sent);
    *n += sent;
    if (err) return err;
  }
  return Err{};
}

Err Conn::WriteSome(const char* buf, size_t len, size_t* n, BeforeWait beforeWait) {
  *n = 0;
  SysConn& c = Sys(*impl_);
  std::lock_guard<std::recursive_mutex> sending(c.sendMutex);
  GateScope<SysConn> op(c);
  if (!op) return c.Fail("write", kClosedCause, true);
  return SendOnce(c, buf, len, n, beforeWait);
}

// An overlapped send cannot be tried without waiting for it to complete:
// the caller's writer sends it.
Err Conn::TryWrite(const char*, size_t, size_t* n) {
  *n = 0;
  return Err{};
}

// A reset shows as POLLERR or POLLHUP, an orderly end of stream as POLLHUP,
// both while bytes the peer sent are still unread (Windows; Wine 8 reports
// only the reset).
bool Conn::PeerLeft() {
  SysConn& c = Sys(*impl_);
  GateScope<SysConn> op(c);
  if (!op) return false;
  WSAPOLLFD p{};
  p.fd = c.sock;
  p.events = POLLRDNORM;
  return WSAPoll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

Err Conn::PeerReset() {
  SysConn& c = Sys(*impl_);
  GateScope<SysConn> op(c);
  if (!op) return Err{};
  WSAPOLLFD p{};
  p.fd = c.sock;
  p.events = POLLRDNORM;
  if (WSAPoll(&p, 1, 0) <= 0 || (p.revents & POLLERR) == 0) return Err{};
  int code = 0;
  int len = sizeof code;
  if (getsockopt(c.sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &len) != 0 ||
      code == 0) {
    code = WSAECONNRESET;
  }
  return c.Fail("read", SyscallCause("wsarecv", code));
}

// Winsock has no count of a send buffer's bytes: a client's lag is its
// queue alone there.
size_t Conn::Unsent() { return 0; }

size_t Conn::Unread() {
  SysConn& c = Sys(*impl_);
  GateScope<SysConn> op(c);
  if (!op) return 0;
  u_long unread = 0;
  if (ioctlsocket(c.sock, FIONREAD, &unread) != 0) unread = 0;
  return static_cast<size_t>(unread);
}

Err Conn::CloseWrite() {
  SysConn& c = Sys(*impl_);
  GateScope<SysConn> op(c);
  if (!op) return c.Fail("close", kClosedCause, true);
  if (shutdown(c.sock, SD_SEND) != 0)
    return c.Fail("close", SyscallCause("shutdown", WSAGetLastError()));
  return Err{};
}

// Blocked operations wake on the wake event; the socket is released by
// whoever leaves last, so no thread can find its handle reused under it.
Err Conn::Close() {
  SysConn& c = Sys(*impl_);
  return ShutAndWake(c) ? Err{} : c.Fail("close", kClosedCause, true);
}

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

// Each option the system refuses is logged once for the process
// (NetSysOptionFailed): the connection works without it.
void TuneAccepted(SOCKET s, const TcpTimers& timers) {
  auto set = [s](int level, int name, const char* what, DWORD value) {
    if (setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0)
      NetSysOptionFailed(what, WSAGetLastError());
  };
  set(IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY", TRUE);
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = static_cast<ULONG>(timers.keepAliveIdleSeconds) * 1000;
  ka.keepaliveinterval = static_cast<ULONG>(timers.keepAliveIntervalSeconds) * 1000;
  DWORD ret = 0;
  if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &ret, nullptr, nullptr) != 0)
    NetSysOptionFailed("SIO_KEEPALIVE_VALS", WSAGetLastError());
  // Keep-alive alone never gives up while sent bytes wait for an
  // acknowledgement, and the system's probe count may be long. The probe
  // count needs Windows 10 1703; older systems refuse it, and so does Wine.
  set(IPPROTO_TCP, kTcpKeepCount, "TCP_KEEPCNT", static_cast<DWORD>(timers.keepAliveProbes));
  set(IPPROTO_TCP, kTcpMaxRetransmitTime, "TCP_MAXRT",
      static_cast<DWORD>((timers.unackedTimeoutMs + 999) / 1000));
}

// Room AcceptEx needs for each of the two addresses.
constexpr DWORD kAcceptAddrLen = sizeof(sockaddr_storage) + 16;

}  // namespace

namespace {

// One AcceptEx in flight on a listening socket.
struct PendingAccept {
  SOCKET s = INVALID_SOCKET;  // the socket the client gets
  WSAOVERLAPPED ov{};
  char addrs[2 * kAcceptAddrLen];
  bool pending = false;
};

// Starts an AcceptEx on ls; 0, or the error and the call that failed (the
// client's socket closed).
int StartAccept(ListenSocket& ls, PendingAccept* p, const char** call) {
  *call = "socket";
  p->s = NewSocket(ls.family);
  if (p->s == INVALID_SOCKET) return WSAGetLastError();
  *call = "acceptex";
  p->ov = WSAOVERLAPPED{};
  p->ov.hEvent = ls.acceptEvent;
  ResetEvent(ls.acceptEvent);
  DWORD early = 0;
  // Finished at once or not, the event and the result tell the same.
  if (!ls.acceptEx(ls.sock, p->s, p->addrs, 0, kAcceptAddrLen, kAcceptAddrLen, &early, &p->ov)) {
    int code = WSAGetLastError();
    if (code != WSA_IO_PENDING) {
      CloseIfOpen(&p->s);
      return code;
    }
  }
  p->pending = true;
  return 0;
}

// The result of a started AcceptEx, cancelled first when cancel is set; 0
// when a client came in all the same, or the error (the socket closed).
int FinishAccept(ListenSocket& ls, PendingAccept* p, bool cancel) {
  if (cancel) CancelIoEx(reinterpret_cast<HANDLE>(ls.sock), &p->ov);
  DWORD got = 0, flags = 0;
  p->pending = false;
  if (WSAGetOverlappedResult(ls.sock, &p->ov, &got, TRUE, &flags)) return 0;
  int code = WSAGetLastError();
  CloseIfOpen(&p->s);
  return code;
}

// Ends the accepts still in flight. A client that one of them took meanwhile
// is kept for the next Accept, unless the listener is closing, when it is
// turned away with the rest.
void EndPending(SysListener& l, std::vector<PendingAccept>& p, bool closing) {
  for (size_t i = 0; i < p.size(); i++) {
    if (!p[i].pending) continue;
    if (FinishAccept(l.socks[i], &p[i], true) != 0) continue;
    if (closing) {
      CloseIfOpen(&p[i].s);
    } else {
      l.socks[i].accepted = p[i].s;
    }
    p[i].s = INVALID_SOCKET;
  }
}

bool ClientReset(int code) { return code == ERROR_NETNAME_DELETED || code == WSAECONNRESET; }

// Waits until one of the listener's sockets has a client and returns its
// index with the client's socket. Every socket gets an AcceptEx of its own;
// the first to finish wins.
Err AcceptAny(SysListener& l, SOCKET* out, size_t* from) {
  const size_t n = l.socks.size();
  for (size_t i = 0; i < n; i++) {
    if (l.socks[i].accepted == INVALID_SOCKET) continue;
    *out = l.socks[i].accepted;
    *from = i;
    l.socks[i].accepted = INVALID_SOCKET;
    return Err{};
  }
  std::vector<PendingAccept> p(n);
  std::vector<HANDLE> waits;
  for (const ListenSocket& ls : l.socks) waits.push_back(ls.acceptEvent);
  waits.push_back(l.wake.event);
  for (;;) {
    for (size_t i = 0; i < n; i++) {
      const char* call = "";
      int code = 0;
      // A client that reset before we got to it is not an error of ours.
      while (!p[i].pending && (code = StartAccept(l.socks[i], &p[i], &call)) != 0) {
        if (ClientReset(code)) continue;
        EndPending(l, p, false);
        return NetErr("accept", l.addrs[i], "", SyscallCause(call, code));
      }
    }
    DWORD w =
        WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
    if (w == WAIT_OBJECT_0 + n) {
      EndPending(l, p, true);
      return l.Fail("accept", kClosedCause, true);
    }
    if (w >= WAIT_OBJECT_0 + n) {
      int waitError = static_cast<int>(GetLastError());
      EndPending(l, p, false);
      return l.Fail("accept", SyscallCause("acceptex", waitError));
    }
    const size_t i = w - WAIT_OBJECT_0;
    int code = FinishAccept(l.socks[i], &p[i], false);
    if (code == 0) {
      *out = p[i].s;
      *from = i;
      p[i].s = INVALID_SOCKET;
      EndPending(l, p, false);
      return Err{};
    }
    if (ClientReset(code)) continue;
    EndPending(l, p, false);
    return NetErr("accept", l.addrs[i], "", SyscallCause("acceptex", code));
  }
}

}  // namespace

Err Listener::Accept(std::shared_ptr<Conn>* out, const TcpTimers& timers) {
  SysListener& l = Sys(*impl_);
  SOCKET s = INVALID_SOCKET;
  {
    GateScope<SysListener> op(l);
    if (!op) return l.Fail("accept", kClosedCause, true);
    size_t from = 0;
    if (Err err = AcceptAny(l, &s, &from)) return err;
    if (setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                   reinterpret_cast<const char*>(&l.socks[from].sock),
                   sizeof l.socks[from].sock) != 0) {
      Err err = l.Fail("accept", SyscallCause("setsockopt", WSAGetLastError()));
      CloseIfOpen(&s);
      return err;
    }
  }

  auto impl = std::make_unique<SysConn>();
  impl->sock = s;  // from here on impl's destructor closes it
  impl->local = EndpointText(s, false);
  impl->peerKnown = EndpointAddr(s, true, &impl->peer);
  impl->remote = impl->peerKnown ? FormatAddr(impl->peer) : std::string();
  // Out of handles, the client it cost is named in the error.
  if (!impl->OpenEvents()) return impl->Fail("accept", SyscallCause("createevent", GetLastError()));
  TuneAccepted(s, timers);
  *out = std::make_shared<Conn>(std::move(impl));
  return Err{};
}

// A listening socket is readable while a connection waits in its backlog; a
// client an earlier Accept took on another socket waits as well.
bool Listener::ClientWaiting() {
  SysListener& l = Sys(*impl_);
  GateScope<SysListener> op(l);
  if (!op) return false;
  std::vector<WSAPOLLFD> p;
  for (const ListenSocket& ls : l.socks) {
    if (ls.accepted != INVALID_SOCKET) return true;
    WSAPOLLFD one{};
    one.fd = ls.sock;
    one.events = POLLRDNORM;
    p.push_back(one);
  }
  return WSAPoll(p.data(), static_cast<ULONG>(p.size()), 0) > 0;
}

Err Listener::Close() {
  SysListener& l = Sys(*impl_);
  return ShutAndWake(l) ? Err{} : l.Fail("close", kClosedCause);
}

void NetInit() {
  WSADATA data;
  // A failure shows up in the first socket call, with the system's text.
  WSAStartup(MAKEWORD(2, 2), &data);
}

std::unique_ptr<Listener::Impl> NetSysNewListener() { return std::make_unique<SysListener>(); }

long NetSysListen(Listener::Impl& impl, const NetAddr* at, uint32_t scope, bool dual, uint16_t port,
                  const char** call) {
  SysListener& l = Sys(impl);
  const bool v6 = at != nullptr ? at->v6 : dual;
  l.socks.emplace_back();
  ListenSocket* ls = &l.socks.back();
  ls->family = v6 ? AF_INET6 : AF_INET;
  *call = "socket";
  ls->sock = NewSocket(ls->family);
  if (ls->sock == INVALID_SOCKET) return WSAGetLastError();
  *call = "setsockopt";
  if (v6 && !(at != nullptr ? IPv6Only(ls->sock) : AllowIPv4(ls->sock))) return WSAGetLastError();
  // Windows has no way to bind an address that is not up yet: such a -bind
  // fails here, and the service manager's restart tries again.
  sockaddr_storage ss;
  socklen_t len = at != nullptr ? SpecificAddr(*at, scope, port, &ss) : WildcardAddr(v6, port, &ss);
  *call = "bind";
  if (bind(ls->sock, reinterpret_cast<sockaddr*>(&ss), len) != 0) return WSAGetLastError();
  *call = "listen";
  if (listen(ls->sock, SOMAXCONN) != 0) return WSAGetLastError();
  // The provider's own AcceptEx, as Winsock asks for it to be found.
  *call = "wsaioctl";
  GUID guid = WSAID_ACCEPTEX;
  DWORD ret = 0;
  if (WSAIoctl(ls->sock, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &ls->acceptEx,
               sizeof ls->acceptEx, &ret, nullptr, nullptr) != 0) {
    return WSAGetLastError();
  }
  *call = "createevent";
  ls->acceptEvent = NewManualEvent();
  return ls->acceptEvent != nullptr ? 0 : static_cast<long>(GetLastError());
}

bool NetSysBoundAddr(Listener::Impl& l, size_t i, NetAddr* out) {
  return EndpointAddr(Sys(l).socks[i].sock, false, out);
}

long NetSysFinishListening(Listener::Impl& l, const char** call) {
  *call = "createevent";
  return Sys(l).wake.Open() ? 0 : static_cast<long>(GetLastError());
}

bool NetSysDualStack() {
  SOCKET s = NewSocket(AF_INET6);
  if (s == INVALID_SOCKET) return false;
  bool ok = AllowIPv4(s) && BindIPv4Mapped(s);
  closesocket(s);
  return ok;
}

// Windows names its zones by number (ipconfig shows them so); the names of
// interfaces would need a library beyond the system's core DLLs.
bool NetSysZoneIndex(const std::string& /*zone*/, uint32_t* /*index*/) { return false; }

bool NetSysAddrInUse(long code) { return code == WSAEADDRINUSE; }

// Windows binds only an address the machine has: one that listens is up.
bool NetSysAddrIsUp(const NetAddr&, uint32_t) { return true; }
