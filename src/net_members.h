// The members of Conn and Listener, and the steps of ListenTcp, that read the
// same on every platform. Each net twin includes this once, after it has
// defined Conn::Impl and Listener::Impl (each deriving from ConnState or
// ListenerState and keeping the close protocol of opgate.h; a listener keeps
// its sockets in socks, each a ListenSocket with its address text in addr)
// and its own NewSocket, IsOpen, CloseSocket, ReadFrom, OpenListening,
// ZoneIndex, FinishListening and kAddrInUse: C++ needs the complete types
// here, and so these are compiled in each twin rather than in a file of
// their own.
#ifndef SERIALGATE_NET_MEMBERS_H_
#define SERIALGATE_NET_MEMBERS_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net.h"
#include "net_impl.h"
#include "netaddr_sock.h"
#include "opgate.h"

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;
const std::string& Conn::LocalAddr() const { return impl_->local; }
const std::string& Conn::RemoteAddr() const { return impl_->remote; }

std::unique_lock<std::recursive_mutex> Conn::HoldSend() {
  return std::unique_lock<std::recursive_mutex>(impl_->sendMutex);
}

void Conn::SetReadDeadline(Deadline deadline) { impl_->deadlineNs.store(DeadlineNs(deadline)); }

Err Conn::Read(char* buf, size_t len, size_t* n) {
  *n = 0;
  Impl& c = *impl_;
  GateScope<Impl> op(c);
  if (!op) return c.Fail("read", kClosedCause, true);
  if (len == 0) return Err{};
  return ReadFrom(c, buf, len, n);
}

// Blocked operations wake on the wake descriptor or event; the socket is
// released by whoever leaves last, so no thread can find its number or
// handle reused under it.
Err Conn::Close() {
  Impl& c = *impl_;
  return ShutAndWake(c) ? Err{} : c.Fail("close", kClosedCause, true);
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;
const std::string& Listener::Addr() const { return impl_->addr; }
uint16_t Listener::Port() const { return impl_->port; }

Err Listener::Close() {
  Impl& l = *impl_;
  return ShutAndWake(l) ? Err{} : l.Fail("close", kClosedCause);
}

namespace {

// Whether one IPv6 socket can carry IPv4 as well: binding an IPv4-mapped
// address proves it. Asked once per process (DualStack).
bool ProbeDualStack() {
  auto s = NewSocket(AF_INET6);
  if (!IsOpen(s)) return false;
  bool ok = AllowIPv4(s) && BindIPv4Mapped(s);
  CloseSocket(s);
  return ok;
}

// A failed step of listening: on the wildcard (at null) it names 0.0.0.0 and
// the port, whichever family serves it; on a -bind address that address.
Err ListenErr(const NetAddr* at, uint64_t port, const char* call, long code) {
  if (at == nullptr) return MakeErr(ListenFailureText(port, call, code));
  NetAddr a = *at;
  a.port = static_cast<uint16_t>(port);
  return MakeErr(ListenFailureText(a, SyscallCause(call, code)));
}

// One listening socket per address on port, or one for every address when
// addrs is empty. With port 0 the first socket's port is asked for on the
// others; *again tells that another program held it there.
Err OpenEach(Listener::Impl& l, const std::vector<NetAddr>& addrs, uint16_t port, bool* again) {
  *again = false;
  const char* call = "";
  if (addrs.empty()) {
    l.socks.emplace_back();
    long code = OpenListening(nullptr, 0, DualStack(ProbeDualStack), port, &l.socks.back(), &call);
    if (code != 0) return ListenErr(nullptr, port, call, code);
    l.socks.back().addr = EndpointText(l.socks.back().sock, false);
    return Err{};
  }
  const bool pick = port == 0;
  for (const NetAddr& a : addrs) {
    NetAddr at = a;
    at.port = port;
    uint32_t scope = 0;
    if (!at.zone.empty() && !NumericZone(at.zone, &scope) && !ZoneIndex(at.zone, &scope))
      return MakeErr(ListenFailureText(at, kNoSuchInterfaceCause));
    l.socks.emplace_back();
    long code = OpenListening(&at, scope, false, port, &l.socks.back(), &call);
    if (code != 0) {
      *again = pick && port != 0 && code == kAddrInUse;
      return ListenErr(&at, port, call, code);
    }
    NetAddr bound;
    if (EndpointAddr(l.socks.back().sock, false, &bound)) at.port = port = bound.port;
    l.socks.back().addr = FormatAddr(at);
  }
  return Err{};
}

// The last step of ListenTcp: the listener, named by its first address.
Err PublishListener(std::unique_ptr<Listener::Impl> impl, std::shared_ptr<Listener>* out) {
  NetAddr bound;
  if (EndpointAddr(impl->socks.front().sock, false, &bound)) impl->port = bound.port;
  impl->addr = impl->socks.front().addr;
  *out = std::make_shared<Listener>(std::move(impl));
  return Err{};
}

// How often a port the system chose for the first address may turn out to
// be taken on a later one before the listener gives up.
constexpr int kPickPortTries = 8;

}  // namespace

Err ListenTcp(uint64_t port, std::shared_ptr<Listener>* out) { return ListenTcp(port, {}, out); }

Err ListenTcp(uint64_t port, const std::vector<NetAddr>& addrs, std::shared_ptr<Listener>* out) {
  if (port > kMaxPort) return MakeErr(InvalidPortText(port));
  Err err;
  for (int tries = 0; tries < kPickPortTries; tries++) {
    // impl's destructor closes whatever was opened when a step fails.
    auto impl = std::make_unique<Listener::Impl>();
    bool again = false;
    err = OpenEach(*impl, addrs, static_cast<uint16_t>(port), &again);
    if (!err) {
      const char* call = "";
      long code = FinishListening(*impl, &call);
      if (code != 0) return ListenErr(addrs.empty() ? nullptr : &addrs.front(), port, call, code);
      return PublishListener(std::move(impl), out);
    }
    if (!again) return err;
  }
  return err;
}

#endif  // SERIALGATE_NET_MEMBERS_H_
