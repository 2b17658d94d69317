// The members of Conn and Listener, and the steps of ListenTcp, that read the
// same on every platform. Each net twin includes this once, after it has
// defined Conn::Impl and Listener::Impl (each deriving from ConnState or
// ListenerState and keeping the close protocol of opgate.h) and its own
// NewSocket, IsOpen, CloseSocket, ListenerSocket and ReadFrom: C++ needs the complete
// types here, and so these are compiled in each twin rather than in a file of
// their own.
#ifndef SERIALGATE_NET_MEMBERS_H_
#define SERIALGATE_NET_MEMBERS_H_

#include <memory>
#include <string>
#include <utility>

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

Err ListenErr(uint64_t port, const char* call, long code) {
  return MakeErr(ListenFailureText(port, call, code));
}

// The last step of ListenTcp: the address the socket is bound to, then the
// listener that owns it.
Err PublishListener(std::unique_ptr<Listener::Impl> impl, std::shared_ptr<Listener>* out) {
  NetAddr bound;
  if (EndpointAddr(ListenerSocket(*impl), false, &bound)) {
    impl->port = bound.port;
    impl->addr = FormatAddr(bound);
  }
  *out = std::make_shared<Listener>(std::move(impl));
  return Err{};
}

}  // namespace

#endif  // SERIALGATE_NET_MEMBERS_H_
