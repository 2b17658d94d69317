/*
 * Checks the text side of network addresses: formatting them, parsing bind values and composing
 * error messages. The parsing test feeds its results back through FormatAddr and compares strings,
 * so it depends on the formatting that the first test pins down. V4 and V6 build addresses by
 * hand, which keeps the formatting cases independent of the parser.
 */
#include "netaddr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

NetAddr V4(unsigned a, unsigned b, unsigned c, unsigned d, uint16_t port) {
  NetAddr n;
  n.ip[0] = static_cast<unsigned char>(a);
  n.ip[1] = static_cast<unsigned char>(b);
  n.ip[2] = static_cast<unsigned char>(c);
  n.ip[3] = static_cast<unsigned char>(d);
  n.port = port;
  return n;
}

// Expects exactly eight groups, because the byte index simply follows the list.
NetAddr V6(std::initializer_list<unsigned> groups, uint16_t port) {
  NetAddr n;
  n.v6 = true;
  int i = 0;
  for (unsigned g : groups) {
    // High byte first, as in network order: 0x2001 is stored as 0x20, 0x01.
    n.ip[2 * i] = static_cast<unsigned char>(g >> 8);
    n.ip[2 * i + 1] = static_cast<unsigned char>(g);
    i++;
  }
  n.port = port;
  return n;
}

TEST(NetAddrTest, FormatsHostAndPort) {
  const struct {
    NetAddr addr;
    const char* text;
  } cases[] = {
      {V4(0, 0, 0, 0, 5500), "0.0.0.0:5500"},
      {V4(127, 0, 0, 1, 40312), "127.0.0.1:40312"},
      {V6({0, 0, 0, 0, 0, 0, 0, 0}, 5500), "[::]:5500"},
      {V6({0, 0, 0, 0, 0, 0, 0, 1}, 5500), "[::1]:5500"},
      {V6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0001}, 5500), "127.0.0.1:5500"},
      {V6({0xfe80, 0, 0, 0, 0x1, 0x2, 0x3, 0x4}, 1), "[fe80::1:2:3:4]:1"},
      {V6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, 80), "[2001:db8::1:0:0:1]:80"},  // first longest run
      {V6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, 80), "[2001:db8:0:1:1:1:1:1]:80"},  // single zero kept
      {V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}, 65535), "[2001:db8::]:65535"},
      {V6({0xABCD, 0, 0, 0, 0, 0, 0, 0}, 0), "[abcd::]:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatAddr(c.addr), c.text);
  // The zone is set separately because V6 takes none; it has to appear inside the brackets, after
  // the address and before the port.
  NetAddr zoned = V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 5500);
  zoned.zone = "eth0";
  EXPECT_EQ(FormatAddr(zoned), "[fe80::1%eth0]:5500");
}

// What -bind takes, as the addresses it means (written back with port 0),
// and what it refuses.
TEST(NetAddrTest, ParsesBindAddresses) {
  const struct {
    const char* text;
    std::vector<std::string> addrs;  // empty: every address; none at all: refused
    bool ok;
  } cases[] = {
      {"", {}, true},
      {"localhost", {"127.0.0.1:0", "[::1]:0"}, true},
      {"127.0.0.1", {"127.0.0.1:0"}, true},
      {"0.0.0.0", {"0.0.0.0:0"}, true},
      {"255.255.255.255", {"255.255.255.255:0"}, true},
      {"::", {"[::]:0"}, true},
      {"::1", {"[::1]:0"}, true},
      {"1::", {"[1::]:0"}, true},
      {"2001:DB8::0:1", {"[2001:db8::1]:0"}, true},
      {"1:2:3:4:5:6:7:8", {"[1:2:3:4:5:6:7:8]:0"}, true},
      {"1:2:3:4:5:6:7::", {"[1:2:3:4:5:6:7:0]:0"}, true},
      {"::ffff:192.0.2.1", {"192.0.2.1:0"}, true},  // IPv4-mapped: IPv4
      {"64:ff9b::192.0.2.1", {"[64:ff9b::c000:201]:0"}, true},
      {"fe80::1%eth0", {"[fe80::1%eth0]:0"}, true},
      {"fe80::1%12", {"[fe80::1%12]:0"}, true},
      {"Localhost", {}, false},
      {"localhost.", {}, false},
      {"eth0", {}, false},
      {"[::1]", {}, false},
      {"127.0.0.1:5500", {}, false},
      {" 127.0.0.1", {}, false},
      {"127.0.0.1 ", {}, false},
      {"127.1", {}, false},
      {"127.0.0.01", {}, false},  // octal or decimal: neither guessed
      {"256.0.0.1", {}, false},
      {"1.2.3.4.5", {}, false},
      {"1.2.3.", {}, false},
      {"127.0.0.1%lo", {}, false},
      {":", {}, false},
      {":1", {}, false},
      {"1:", {}, false},
      {":::", {}, false},
      {"1::2::3", {}, false},
      {"12345::", {}, false},
      {"1:2:3:4:5:6:7:8:9", {}, false},
      {"1:2:3:4:5:6:7:8::", {}, false},
      {"::1:2:3:4:5:6:7:8", {}, false},
      {"1:2:3:4:5:6:7:1.2.3.4", {}, false},
      {"::1.2.3", {}, false},
      {"fe80::1%", {}, false},
      {"fe80::1%a b", {}, false},
      {"fe80::1%a\n", {}, false},
      {"fe80::1%eth0%1", {}, false},
      {"::ffff:1.2.3.4%eth0", {}, false},
      {"g::1", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<NetAddr> got;
    // A wrong verdict ends the whole test here, so the rows after it are not tried.
    ASSERT_EQ(ParseBindAddrs(c.text, &got), c.ok);
    // CheckBindValue reports through its text, empty meaning accepted, and must agree with the
    // parser on every row.
    EXPECT_EQ(CheckBindValue(c.text).empty(), c.ok);
    std::vector<std::string> texts;
    for (const NetAddr& a : got) texts.push_back(FormatAddr(a));
    // Order counts: localhost must give IPv4 before IPv6. Refused rows list no addresses, so this
    // also requires that a failed parse leaves the vector empty; the accepted empty value looks
    // the same here and differs only in the result checked above.
    EXPECT_EQ(texts, c.addrs);
  }
}

TEST(NetAddrTest, ErrorTextsLeaveOutAbsentAddresses) {
  EXPECT_EQ(NetErrorText("read", "127.0.0.1:5500", "127.0.0.1:40312", "i/o timeout"),
            "read tcp 127.0.0.1:5500->127.0.0.1:40312: i/o timeout");
  // With no remote address the arrow goes too.
  EXPECT_EQ(NetErrorText("accept", "[::]:5500", "", kClosedCause),
            "accept tcp [::]:5500: use of closed network connection");
  // With neither address, the colon follows "tcp" directly, with no space left between them.
  EXPECT_EQ(NetErrorText("listen", "", "", "address 70000: invalid port"),
            "listen tcp: address 70000: invalid port");
}

}  // namespace
