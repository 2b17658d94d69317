// Socket addresses and the texts of network errors, independent of the
// platform's socket headers.
#ifndef SERIALGATE_NETADDR_H_
#define SERIALGATE_NETADDR_H_

#include <cstdint>
#include <string>

struct NetAddr {
  bool v6 = false;
  // Network byte order; the first 4 bytes for IPv4.
  unsigned char ip[16] = {};
  uint16_t port = 0;
};

// host:port, with IPv6 hosts in brackets in their shortest form and
// IPv4-mapped IPv6 addresses shown as plain IPv4 ("127.0.0.1:5500").
std::string FormatAddr(const NetAddr& addr);

// "op tcp local->remote: cause", "op tcp addr: cause" or "op tcp: cause":
// absent addresses are left out with their space.
std::string NetErrorText(const std::string& op, const std::string& local,
                         const std::string& remote, const std::string& cause);

// A failed system call as a cause: "bind: Address already in use".
std::string SyscallCause(const char* call, long code);

// Opening the listening socket: a port above kMaxPort is refused before any
// socket is made ("listen tcp: address 70000: invalid port"); a failed call
// names the requested wildcard address ("listen tcp 0.0.0.0:5500: bind: ...").
constexpr uint64_t kMaxPort = 65535;
std::string InvalidPortText(uint64_t port);
std::string ListenFailureText(uint64_t port, const char* call, long code);

constexpr const char* kClosedCause = "use of closed network connection";
constexpr const char* kTimeoutCause = "i/o timeout";

#endif  // SERIALGATE_NETADDR_H_
