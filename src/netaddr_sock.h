// The socket address structures, which Winsock shares with BSD sockets:
// what the net twins do with them alike.
#ifndef SERIALGATE_NETADDR_SOCK_H_
#define SERIALGATE_NETADDR_SOCK_H_

#ifdef _WIN32
// winsock2.h must come before windows.h, which a file may include later.
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <string>

#include "netaddr.h"

inline NetAddr ToNetAddr(const sockaddr_storage& ss) {
  NetAddr a;
  if (ss.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    a.v6 = true;
    std::memcpy(a.ip, &s6->sin6_addr, sizeof s6->sin6_addr);
    a.port = ntohs(s6->sin6_port);
  } else if (ss.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(a.ip, &s4->sin_addr, sizeof s4->sin_addr);
    a.port = ntohs(s4->sin_port);
  }
  return a;
}

// The socket's own address (peer false) or its peer's; false if unknown.
template <typename Socket>
bool EndpointAddr(Socket s, bool peer, NetAddr* out) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? getpeername(s, sa, &len) : getsockname(s, sa, &len)) != 0) return false;
  *out = ToNetAddr(ss);
  return true;
}

// The same as text; empty if unknown.
template <typename Socket>
std::string EndpointText(Socket s, bool peer) {
  NetAddr a;
  return EndpointAddr(s, peer, &a) ? FormatAddr(a) : std::string();
}

// Lets an IPv6 socket carry IPv4 as well; false when the system refuses.
template <typename Socket>
bool AllowIPv4(Socket s) {
  int zero = 0;
  return setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero),
                    sizeof zero) == 0;
}

// Keeps an IPv6 socket to IPv6: a -bind address means that family alone
// ("::" is then every IPv6 address and no IPv4 one).
template <typename Socket>
bool IPv6Only(Socket s) {
  int one = 1;
  return setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one),
                    sizeof one) == 0;
}

// Binding an IPv4-mapped address proves the socket can carry IPv4.
template <typename Socket>
bool BindIPv4Mapped(Socket s) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr.s6_addr[10] = 0xff;
  sa.sin6_addr.s6_addr[11] = 0xff;
  sa.sin6_addr.s6_addr[12] = 127;
  sa.sin6_addr.s6_addr[15] = 1;
  return bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// Every local address of the family on port; returns the length to bind.
inline socklen_t WildcardAddr(bool v6, uint16_t port, sockaddr_storage* ss) {
  *ss = sockaddr_storage{};
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_any;
    sa->sin6_port = htons(port);
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(ss);
  sa->sin_family = AF_INET;
  sa->sin_addr.s_addr = htonl(INADDR_ANY);
  sa->sin_port = htons(port);
  return sizeof *sa;
}

// A -bind address on port, scope being the interface index of its zone;
// returns the length to bind.
inline socklen_t SpecificAddr(const NetAddr& at, uint32_t scope, uint16_t port,
                              sockaddr_storage* ss) {
  *ss = sockaddr_storage{};
  if (at.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(ss);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, at.ip, sizeof sa->sin6_addr);
    sa->sin6_port = htons(port);
    sa->sin6_scope_id = scope;
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(ss);
  sa->sin_family = AF_INET;
  std::memcpy(&sa->sin_addr, at.ip, sizeof sa->sin_addr);
  sa->sin_port = htons(port);
  return sizeof *sa;
}

#endif  // SERIALGATE_NETADDR_SOCK_H_
