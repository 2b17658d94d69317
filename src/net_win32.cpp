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

#include "gate_win32.h"
#include "net_impl.h"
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

struct Conn::Impl : ConnState {
  SOCKET sock = INVALID_SOCKET;
  HANDLE readEvent = nullptr;
  HANDLE writeEvent = nullptr;
  WakeEvent wake;

  ~Impl() { Release(); }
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

struct Listener::Impl : ListenerState {
  SOCKET sock = INVALID_SOCKET;
  int family = AF_INET6;
  LPFN_ACCEPTEX acceptEx = nullptr;
  HANDLE acceptEvent = nullptr;
  WakeEvent wake;

  ~Impl() { Release(); }
  void Release() {
    CloseIfOpen(&sock);
    CloseIfOpen(&acceptEvent);
    wake.Release();
  }
};

namespace {
bool IsOpen(SOCKET s) { return s != INVALID_SOCKET; }
void CloseSocket(SOCKET s) { closesocket(s); }
SOCKET ListenerSocket(const Listener::Impl& l) { return l.sock; }
Err ReadFrom(Conn::Impl& c, char* buf, size_t len, size_t* n);
}  // namespace

#include "net_members.h"

namespace {

// A read of at least one byte, once the gate is passed.
Err ReadFrom(Conn::Impl& c, char* buf, size_t len, size_t* n) {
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

}  // namespace

namespace {

// One overlapped WSASend of as much of the buffer as one call may carry,
// waited for to the end: a stream socket sends all of it or fails. *n is
// what went out. To be called inside the gate.
Err SendOnce(Conn::Impl& c, const char* buf, size_t len, size_t* n, BeforeWait beforeWait = {}) {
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
  Impl& c = *impl_;
  std::lock_guard<std::recursive_mutex> sending(c.sendMutex);
  GateScope<Impl> op(c);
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
  Impl& c = *impl_;
  std::lock_guard<std::recursive_mutex> sending(c.sendMutex);
  GateScope<Impl> op(c);
  if (!op) return c.Fail("write", kClosedCause, true);
  return SendOnce(c, buf, len, n, beforeWait);
}

// A reset shows as POLLERR or POLLHUP, an orderly end of stream as POLLHUP,
// both while bytes the peer sent are still unread (Windows; Wine 8 reports
// only the reset).
bool Conn::PeerLeft() {
  Impl& c = *impl_;
  GateScope<Impl> op(c);
  if (!op) return false;
  WSAPOLLFD p{};
  p.fd = c.sock;
  p.events = POLLRDNORM;
  return WSAPoll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

size_t Conn::Unread() {
  Impl& c = *impl_;
  GateScope<Impl> op(c);
  if (!op) return 0;
  u_long unread = 0;
  if (ioctlsocket(c.sock, FIONREAD, &unread) != 0) unread = 0;
  return static_cast<size_t>(unread);
}

Err Conn::CloseWrite() {
  Impl& c = *impl_;
  GateScope<Impl> op(c);
  if (!op) return c.Fail("close", kClosedCause, true);
  if (shutdown(c.sock, SD_SEND) != 0)
    return c.Fail("close", SyscallCause("shutdown", WSAGetLastError()));
  return Err{};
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
  setsockopt(s, IPPROTO_TCP, kTcpMaxRetransmitTime,
             reinterpret_cast<const char*>(&maxRetransmitSeconds), sizeof maxRetransmitSeconds);
}

// Room AcceptEx needs for each of the two addresses.
constexpr DWORD kAcceptAddrLen = sizeof(sockaddr_storage) + 16;

}  // namespace

Err Listener::Accept(std::shared_ptr<Conn>* out) {
  Impl& l = *impl_;
  SOCKET s = INVALID_SOCKET;
  {
    GateScope<Impl> op(l);
    if (!op) return l.Fail("accept", kClosedCause, true);
    for (;;) {
      s = NewSocket(l.family);
      if (s == INVALID_SOCKET) return l.Fail("accept", SyscallCause("socket", WSAGetLastError()));
      char addrs[2 * kAcceptAddrLen];
      DWORD got = 0;
      Woken why;
      int code =
          RunOverlapped(l.sock, l.acceptEvent, l.wake, nullptr, &got, &why, [&](WSAOVERLAPPED* ov) {
            DWORD early = 0;
            return l.acceptEx(l.sock, s, addrs, 0, kAcceptAddrLen, kAcceptAddrLen, &early, ov)
                       ? 0
                       : SOCKET_ERROR;
          });
      // A client that got in just as we were closed is turned away with the rest.
      if (code == 0 && why != Woken::kClosed) break;
      CloseIfOpen(&s);
      if (why == Woken::kClosed) return l.Fail("accept", kClosedCause, true);
      // A client that reset before we got to it is not an error of ours.
      if (code == ERROR_NETNAME_DELETED || code == WSAECONNRESET) continue;
      return l.Fail("accept", SyscallCause("acceptex", code));
    }
    if (setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&l.sock),
                   sizeof l.sock) != 0) {
      Err err = l.Fail("accept", SyscallCause("setsockopt", WSAGetLastError()));
      CloseIfOpen(&s);
      return err;
    }
  }

  auto impl = std::make_unique<Conn::Impl>();
  impl->sock = s;  // from here on impl's destructor closes it
  if (!impl->OpenEvents()) return l.Fail("accept", SyscallCause("createevent", GetLastError()));
  TuneAccepted(s);
  impl->local = EndpointText(s, false);
  impl->remote = EndpointText(s, true);
  *out = std::make_shared<Conn>(std::move(impl));
  return Err{};
}

void NetInit() {
  WSADATA data;
  // A failure shows up in the first socket call, with the system's text.
  WSAStartup(MAKEWORD(2, 2), &data);
}

Err ListenTcp(uint64_t port, std::shared_ptr<Listener>* out) {
  if (port > kMaxPort) return MakeErr(InvalidPortText(port));
  // impl's destructor closes whatever was opened when a step fails.
  auto impl = std::make_unique<Listener::Impl>();
  auto fail = [port](const char* call, long code) { return ListenErr(port, call, code); };
  const bool v6 = DualStack(ProbeDualStack);
  impl->family = v6 ? AF_INET6 : AF_INET;
  impl->sock = NewSocket(impl->family);
  if (impl->sock == INVALID_SOCKET) return fail("socket", WSAGetLastError());
  if (v6 && !AllowIPv4(impl->sock)) return fail("setsockopt", WSAGetLastError());
  sockaddr_storage ss;
  socklen_t len = WildcardAddr(v6, static_cast<uint16_t>(port), &ss);
  if (bind(impl->sock, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return fail("bind", WSAGetLastError());
  if (listen(impl->sock, SOMAXCONN) != 0) return fail("listen", WSAGetLastError());
  // The provider's own AcceptEx, as Winsock asks for it to be found.
  GUID guid = WSAID_ACCEPTEX;
  DWORD ret = 0;
  if (WSAIoctl(impl->sock, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &impl->acceptEx,
               sizeof impl->acceptEx, &ret, nullptr, nullptr) != 0) {
    return fail("wsaioctl", WSAGetLastError());
  }
  impl->acceptEvent = NewManualEvent();
  if (impl->acceptEvent == nullptr || !impl->wake.Open())
    return fail("createevent", GetLastError());
  return PublishListener(std::move(impl), out);
}
