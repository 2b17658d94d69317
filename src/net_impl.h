// What a connection and the listening socket keep on every platform: each
// net twin's Conn::Impl and Listener::Impl add the socket, the wake
// descriptor or event, and Release() for the close protocol of opgate.h.
#ifndef SERIALGATE_NET_IMPL_H_
#define SERIALGATE_NET_IMPL_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "err.h"
#include "netaddr.h"
#include "opgate.h"

struct ConnState {
  OpGate gate;
  // The one send path: Write and WriteSome hold it while they run, and a
  // writer holds it across several (Conn::HoldSend).
  std::recursive_mutex sendMutex;
  std::atomic<int64_t> deadlineNs{0};  // DeadlineNs()
  std::string local, remote;

  Err Fail(const char* op, const std::string& cause, bool closed = false) const {
    return NetErr(op, local, remote, cause, closed);
  }
  // An expired read deadline; the connection stays usable.
  Err Timeout() const {
    Err e = Fail("read", kTimeoutCause);
    e.kind = ErrKind::kTimeout;
    return e;
  }
};

struct ListenerState {
  OpGate gate;
  std::string addr;
  uint16_t port = 0;

  Err Fail(const char* op, const std::string& cause, bool closed = false) const {
    return NetErr(op, addr, "", cause, closed);
  }
};

#endif  // SERIALGATE_NET_IMPL_H_
