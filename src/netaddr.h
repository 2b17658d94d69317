// Socket addresses, network errors and read deadlines, independent of the
// platform's socket headers: what the net twins share.
#ifndef SERIALGATE_NETADDR_H_
#define SERIALGATE_NETADDR_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "err.h"

struct NetAddr {
  bool v6 = false;
  // Network byte order; the first 4 bytes for IPv4.
  unsigned char ip[16] = {};
  uint16_t port = 0;
  // An IPv6 address's zone as written after "%": an interface's name or
  // number. Empty for none.
  std::string zone;
};

// An address alone: IPv4 dotted, IPv6 in its shortest form with no zone
// and no brackets, an IPv4-mapped IPv6 address as plain IPv4.
std::string FormatIP(const NetAddr& addr);

// host:port, with IPv6 hosts in brackets in their shortest form (and their
// zone: "[fe80::1%eth0]:5500") and IPv4-mapped IPv6 addresses shown as plain
// IPv4 ("127.0.0.1:5500").
std::string FormatAddr(const NetAddr& addr);

// "op tcp local->remote: cause", "op tcp addr: cause" or "op tcp: cause":
// absent addresses are left out with their space.
std::string NetErrorText(const std::string& op, const std::string& local, const std::string& remote,
                         const std::string& cause);

// The error of an operation on a connection or the listening socket:
// NetErrorText's text; closed tells that this process closed the object.
Err NetErr(const std::string& op, const std::string& local, const std::string& remote,
           const std::string& cause, bool closed = false);

// A failed system call as a cause: "bind: Address already in use".
std::string SyscallCause(const char* call, long code);

// Opening the listening socket: a port above kMaxPort is refused before any
// socket is made ("listen tcp: address 70000: invalid port"); a failed call
// names the requested wildcard address ("listen tcp 0.0.0.0:5500: bind: ...").
constexpr uint64_t kMaxPort = 65535;
std::string InvalidPortText(uint64_t port);
std::string ListenFailureText(uint64_t port, const char* call, long code);

// The addresses that -bind names, port left 0: none for every address (an
// empty text), one for an IPv4 or IPv6 literal (an IPv6 one with an
// optional %zone; an IPv4-mapped one counts as IPv4), 127.0.0.1 and ::1 for
// "localhost". False when the text is none of these.
bool ParseBindAddrs(const std::string& text, std::vector<NetAddr>* out);
// Why -bind refuses a value, for the command line's message; empty when
// ParseBindAddrs takes it (a FlagSet::Check).
std::string CheckBindValue(const std::string& value);

// A failed step of listening on a -bind address ("listen tcp [::1]:5500:
// bind: ..."); the cause as NetErrorText takes it.
std::string ListenFailureText(const NetAddr& at, const std::string& cause);
// The cause when an address's zone names no interface of this machine.
constexpr const char* kNoSuchInterfaceCause = "no such network interface";
// A zone written as a number is the interface's index; false for a name.
bool NumericZone(const std::string& zone, uint32_t* index);

// A read deadline as a connection keeps it, in an atomic: nanoseconds on the
// steady clock, 0 for none.
int64_t DeadlineNs(std::chrono::steady_clock::time_point deadline);
// Milliseconds to wait for a deadline so kept, rounded up and at most max:
// -1 for no deadline, 0 once it has passed.
int64_t WaitMsUntil(int64_t deadlineNs, int64_t max);

// Whether one IPv6 socket can listen for IPv4 clients as well; probe tries
// it the first time only, the answer holds for the process.
bool DualStack(bool (*probe)());

constexpr const char* kClosedCause = "use of closed network connection";
constexpr const char* kTimeoutCause = "i/o timeout";

#endif  // SERIALGATE_NETADDR_H_
