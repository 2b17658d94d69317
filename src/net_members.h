// The members of Conn and Listener that read the same on every platform.
// Each net twin includes this once, after it has defined Conn::Impl and
// Listener::Impl (each deriving from ConnState or ListenerState and keeping
// the close protocol of opgate.h): C++ needs the complete Impl here, and so
// these are compiled in each twin rather than in a file of their own.
#ifndef SERIALGATE_NET_MEMBERS_H_
#define SERIALGATE_NET_MEMBERS_H_

#include <memory>
#include <string>
#include <utility>

#include "net.h"
#include "net_impl.h"
#include "opgate.h"

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;
const std::string& Conn::LocalAddr() const { return impl_->local; }
const std::string& Conn::RemoteAddr() const { return impl_->remote; }

void Conn::SetReadDeadline(Deadline deadline) { impl_->deadlineNs.store(DeadlineNs(deadline)); }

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

#endif  // SERIALGATE_NET_MEMBERS_H_
