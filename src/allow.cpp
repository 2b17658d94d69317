/*
 * Turns a comma-separated list of addresses and CIDR networks into prefixes and decides whether a
 * client's address falls within one. ParseAllowList splits and trims the text and ParseNet makes
 * each entry an address with a bit count; CheckAllowValue runs the same parse only for its error
 * text. AllowedClient then compares leading bits within one address family. IPv4-mapped addresses
 * become IPv4 on both sides, so either spelling matches the other.
 */
#include "allow.h"

#include <cstring>

namespace {

constexpr int kMappedBits = 96;  // ::ffff:0:0/96 holds the IPv4 addresses

bool IsMapped(const unsigned char* ip) {
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip, kPrefix, sizeof kPrefix) == 0;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// A prefix length written in decimal, no sign, no leading zero.
bool ParseBits(const std::string& s, int max, int* bits) {
  // Three digits at most keep the sum below from overflowing.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *bits = v;
  return true;
}

bool ParseNet(const std::string& entry, AllowNet* net) {
  const size_t slash = entry.find('/');
  const std::string host = entry.substr(0, slash);
  std::vector<NetAddr> addrs;
  // The addresses -bind takes, less its name and the zones: a zone says
  // where to listen, not who is calling.
  if (host == "localhost" || host.find('%') != std::string::npos || !ParseBindAddrs(host, &addrs) ||
      addrs.size() != 1)
    return false;
  net->addr = addrs[0];
  const bool writtenV6 = host.find(':') != std::string::npos;
  const int max = writtenV6 ? 128 : 32;
  net->bits = max;
  if (slash != std::string::npos && !ParseBits(entry.substr(slash + 1), max, &net->bits))
    return false;
  // ParseBindAddrs reads an IPv4-mapped address as IPv4.
  if (writtenV6 && !net->addr.v6) {
    if (net->bits < kMappedBits) return false;
    net->bits -= kMappedBits;
  }
  return true;
}

bool SamePrefix(const unsigned char* a, const unsigned char* b, int bits) {
  const size_t whole = static_cast<size_t>(bits / 8);
  if (std::memcmp(a, b, whole) != 0) return false;
  const int rest = bits % 8;
  // Returning here also avoids reading past the 16 bytes when all 128 bits are compared. For /20,
  // two whole bytes match first and the mask is 0xF0.
  if (rest == 0) return true;
  const unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
  return ((a[whole] ^ b[whole]) & mask) == 0;
}

}  // namespace

bool ParseAllowList(const std::string& text, std::vector<AllowNet>* out, std::string* why) {
  out->clear();
  if (Trim(text).empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string entry = Trim(text.substr(start, comma - start));
    AllowNet net;
    if (entry.empty() || !ParseNet(entry, &net)) {
      *why = entry.empty()                          ? "empty entry in the list"
             : entry.find('/') != std::string::npos ? "invalid CIDR address: " + entry
                                                    : "invalid IP address: " + entry;
      // Entries read before the bad one are dropped. An empty list admits everyone, so callers
      // must check the result.
      out->clear();
      return false;
    }
    out->push_back(net);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

std::string CheckAllowValue(const std::string& value) {
  std::vector<AllowNet> nets;
  std::string why;
  return ParseAllowList(value, &nets, &why) ? std::string() : why;
}

bool AllowedClient(const std::vector<AllowNet>& nets, const NetAddr& addr) {
  if (nets.empty()) return true;
  NetAddr client = addr;
  if (client.v6 && IsMapped(client.ip)) {
    client.v6 = false;
    std::memmove(client.ip, client.ip + 12, 4);
    std::memset(client.ip + 4, 0, 12);
  }
  for (const AllowNet& net : nets) {
    if (net.addr.v6 == client.v6 && SamePrefix(net.addr.ip, client.ip, net.bits)) return true;
  }
  return false;
}
