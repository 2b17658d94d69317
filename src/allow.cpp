#include "allow.h"

#include <algorithm>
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

// Clears the bits of ip past the first `bits`; true if any was set.
bool ClearHostBits(unsigned char* ip, size_t len, int bits) {
  bool set = false;
  for (size_t i = 0; i < len; i++) {
    const int keep = std::min(8, std::max(0, bits - static_cast<int>(i * 8)));
    const auto mask = static_cast<unsigned char>(0xFFu << (8 - keep));
    if ((ip[i] & ~mask) != 0) set = true;
    ip[i] &= mask;
  }
  return set;
}

// One entry of the list: its networks appended to *nets, or false with the
// reason in *why.
bool ParseNet(const std::string& entry, std::vector<AllowNet>* nets, std::string* why) {
  const size_t slash = entry.find('/');
  const std::string host = entry.substr(0, slash);
  const std::string invalid = slash != std::string::npos ? "invalid CIDR address: " + entry
                                                         : "invalid IP address: " + entry;
  std::vector<NetAddr> addrs;
  // The addresses -bind takes, localhost too (both loopback addresses, no
  // name lookup), less the zones: a zone says where to listen, not who is
  // calling.
  if (host.find('%') != std::string::npos || !ParseBindAddrs(host, &addrs) || addrs.empty() ||
      (addrs.size() > 1 && slash != std::string::npos)) {
    *why = invalid;
    return false;
  }
  if (addrs.size() > 1) {
    for (const NetAddr& a : addrs) nets->push_back(AllowNet{a, a.v6 ? 128 : 32});
    return true;
  }
  AllowNet net;
  net.addr = addrs[0];
  const bool writtenV6 = host.find(':') != std::string::npos;
  const int max = writtenV6 ? 128 : 32;
  int written = max;
  if (slash != std::string::npos && !ParseBits(entry.substr(slash + 1), max, &written)) {
    *why = invalid;
    return false;
  }
  net.bits = written;
  // ParseBindAddrs reads an IPv4-mapped address as IPv4.
  if (writtenV6 && !net.addr.v6) {
    if (net.bits < kMappedBits) {
      *why = invalid;
      return false;
    }
    net.bits -= kMappedBits;
  }
  // An address with bits past its prefix is most likely a host written
  // where its network was meant; taken as the network, 127.0.0.1/0 would
  // let every IPv4 client in.
  if (ClearHostBits(net.addr.ip, net.addr.v6 ? 16 : 4, net.bits)) {
    const std::string meant = (writtenV6 && !net.addr.v6 ? "::ffff:" : "") + FormatIP(net.addr) +
                              "/" + std::to_string(written);
    *why = entry + " has host bits set; did you mean " + meant + "?";
    return false;
  }
  nets->push_back(net);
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
  if (text.empty()) return true;
  // Only spaces and commas: most likely a setting left half done, and
  // letting every client in for it would be the worst reading.
  if (text.find_first_not_of(" ,") == std::string::npos) {
    *why = "no network in the list; an empty value lets every client in";
    return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string entry = Trim(text.substr(start, comma - start));
    if (entry.empty()) {
      *why = "empty entry in the list";
      out->clear();
      return false;
    }
    if (!ParseNet(entry, out, why)) {
      out->clear();
      return false;
    }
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
