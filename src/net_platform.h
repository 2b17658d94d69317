// The seam between net.cpp, which has what Conn, Listener and ListenTcp do
// alike on every platform, and the net twin that CMake picks (net_posix.cpp
// or net_win32.cpp): the state both sides see, and the NetSys functions that
// each twin defines for net.cpp. Nothing here names a system type.
//
// Each twin derives its own connection and listener from Conn::Impl and
// Listener::Impl, adding its sockets, the wake descriptor or event and the
// Release() of the close protocol in opgate.h, and makes every one of them
// (Listener::Accept, NetSysNewListener). What passes the gate needs all of
// that, so each socket operation and Close is a member the twin defines.
#ifndef SERIALGATE_NET_PLATFORM_H_
#define SERIALGATE_NET_PLATFORM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "err.h"
#include "net.h"
#include "netaddr.h"
#include "opgate.h"

struct Conn::Impl {
  // Conn deletes the twin's connection through this.
  virtual ~Impl() = default;

  OpGate gate;
  // The one send path: Write and WriteSome hold it while they run, and a
  // writer holds it across several (Conn::HoldSend).
  std::recursive_mutex sendMutex;
  std::atomic<int64_t> deadlineNs{0};  // DeadlineNs()
  std::string local, remote;
  // The peer's address as accepted (remote is its text); peerKnown is false
  // when the system no longer told it.
  NetAddr peer;
  bool peerKnown = false;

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

struct Listener::Impl {
  // Listener and ListenTcp delete the twin's listener through this; it
  // closes every socket NetSysListen opened.
  virtual ~Impl() = default;

  OpGate gate;
  // Each listening socket's address, in the order NetSysListen opened them,
  // for its own errors; the first names the listener (Addr, Fail).
  std::vector<std::string> addrs;
  // Those of addrs that are not on this machine yet (NetSysAddrIsUp).
  std::vector<std::string> notUp;
  uint16_t port = 0;

  Err Fail(const char* op, const std::string& cause, bool closed = false) const {
    return NetErr(op, addrs.front(), "", cause, closed);
  }
};

// A listener of the twin's with no socket yet.
std::unique_ptr<Listener::Impl> NetSysNewListener();

// Opens one more listening socket of l on port: on at, scope being the
// interface index of its zone, or on every local address when at is null
// (dual: one IPv6 socket that takes IPv4 clients as well, else IPv4 alone).
// 0, or the system's error code with the call that failed in *call.
long NetSysListen(Listener::Impl& l, const NetAddr* at, uint32_t scope, bool dual, uint16_t port,
                  const char** call);

// The address that l's listening socket i (counted as NetSysListen opened
// them) is bound to; false if unknown.
bool NetSysBoundAddr(Listener::Impl& l, size_t i, NetAddr* out);

// What l needs once its sockets are open, to accept and to be closed (its
// wake descriptor or event). 0, or the error code and call as NetSysListen.
long NetSysFinishListening(Listener::Impl& l, const char** call);

// Whether one IPv6 socket can carry IPv4 as well: binding an IPv4-mapped
// address proves it. Asked once per process (DualStack).
bool NetSysDualStack();

// The index of the interface that zone names; false when none has that
// name, or the system names zones by number alone.
bool NetSysZoneIndex(const std::string& zone, uint32_t* index);

// Whether at (scope as for NetSysListen) is an address of this machine now:
// false only when the system says it is not, as for a -bind address that a
// network still coming up has not configured yet.
bool NetSysAddrIsUp(const NetAddr& at, uint32_t scope);

// Whether an error code of NetSysListen means that another socket has the
// address and port.
bool NetSysAddrInUse(long code);

// Defined once in net.cpp for both twins: logs that the system refused the
// socket option named what (code being its error code), the first time for
// each option, so a refusal is seen without a line per connection.
void NetSysOptionFailed(const char* what, long code);

#endif  // SERIALGATE_NET_PLATFORM_H_
