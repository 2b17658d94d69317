// Which clients may connect (-allow): a list of IPv4 and IPv6 networks.
#ifndef SERIALGATE_ALLOW_H_
#define SERIALGATE_ALLOW_H_

#include <string>
#include <vector>

#include "netaddr.h"

// One network: the addresses whose first bits equal addr's.
struct AllowNet {
  NetAddr addr;  // IPv4 for an IPv4 network, IPv6 for an IPv6 one
  int bits = 0;  // the prefix length: 0 to 32 or 0 to 128
};

// Comma-separated networks, each an address with an optional /prefix
// ("192.168.1.0/24,2001:db8::/32,10.0.0.7"), or localhost (127.0.0.1 and
// ::1, as -bind takes it); an address alone is that one address, spaces
// around an entry are ignored. An IPv4-mapped IPv6 network
// (::ffff:10.0.0.0/104) is the IPv4 one. Empty text: no networks, which
// lets every client in. False with the reason in *why when an entry is none
// of these, when an address has bits set past its prefix (10.1.2.3/8: the
// reason names 10.0.0.0/8), or when text is not empty but names no network
// (spaces, commas).
bool ParseAllowList(const std::string& text, std::vector<AllowNet>* out, std::string* why);
// Why -allow refuses a value, for the command line's message; empty when
// ParseAllowList takes it (a FlagSet::Check).
std::string CheckAllowValue(const std::string& value);

// Whether a client at addr may connect: every client when nets is empty.
// An IPv4 client that reaches a dual-stack socket as an IPv4-mapped IPv6
// address is an IPv4 client; an IPv4 network never matches an IPv6 client,
// nor an IPv6 network an IPv4 one.
bool AllowedClient(const std::vector<AllowNet>& nets, const NetAddr& addr);

#endif  // SERIALGATE_ALLOW_H_
