/*
 * Checks the client allow list in two stages: the text is judged by CheckAllowValue, then parsed
 * by ParseAllowList into networks that AllowedClient matches against an address. Refusals are
 * compared by their exact message, so a changed wording fails here too. Client addresses come from
 * text through Client or are built byte by byte in Mapped.
 */
#include "allow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net.h"
#include "netaddr.h"

namespace {

// A client address as accept reports it: IPv4 on an IPv4 socket, IPv6
// (an IPv4 client mapped) on the dual-stack one.
NetAddr Client(const std::string& text) {
  std::vector<NetAddr> a;
  // EXPECT, since gtest's ASSERT macros need a function returning void; the empty check below then
  // keeps a[0] from being read after a failed parse.
  EXPECT_TRUE(ParseBindAddrs(text, &a)) << text;
  if (a.empty()) return NetAddr{};
  return a[0];
}

NetAddr Mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  NetAddr n;
  // Stays marked IPv6 although it carries an IPv4 address, so a match against an IPv4 network has
  // to look at the last four bytes.
  n.v6 = true;
  n.ip[10] = n.ip[11] = 0xff;
  n.ip[12] = a;
  n.ip[13] = b;
  n.ip[14] = c;
  n.ip[15] = d;
  return n;
}

TEST(AllowTest, RefusesWhatIsNoNetwork) {
  const struct {
    std::string text, why;
  } cases[] = {
      {"10.0.0.0/33", "invalid CIDR address: 10.0.0.0/33"},
      {"10.0.0.0/", "invalid CIDR address: 10.0.0.0/"},
      {"10.0.0.0/08", "invalid CIDR address: 10.0.0.0/08"},
      {"10.0.0.0/-1", "invalid CIDR address: 10.0.0.0/-1"},
      {"2001:db8::/129", "invalid CIDR address: 2001:db8::/129"},
      {"::ffff:10.0.0.0/95", "invalid CIDR address: ::ffff:10.0.0.0/95"},
      {"10.0.0", "invalid IP address: 10.0.0"},
      {"localhost", "invalid IP address: localhost"},
      {"fe80::1%eth0", "invalid IP address: fe80::1%eth0"},
      {"example.com", "invalid IP address: example.com"},
      {"10.0.0.1,,10.0.0.2", "empty entry in the list"},
      {"10.0.0.1,", "empty entry in the list"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckAllowValue(c.text), c.why) << c.text;
  }
}

TEST(AllowTest, LetsInOnlyClientsOfTheListedNetworks) {
  const struct {
    std::string allow;
    std::vector<std::string> in, out;
  } cases[] = {
      {"", {"10.1.2.3", "2001:db8::1"}, {}},
      {"192.168.1.0/24", {"192.168.1.0", "192.168.1.255"}, {"192.168.2.1", "::ffff:c0a8:0201"}},
      {"10.0.0.7", {"10.0.0.7"}, {"10.0.0.6", "10.0.0.8"}},
      // Bits after the prefix are ignored; an odd prefix cuts inside a byte.
      {"172.16.5.4/12", {"172.16.0.1", "172.31.255.255"}, {"172.32.0.1", "172.15.255.255"}},
      {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1", "2001:db8::1"}},
      {"::/0", {"::1", "2001:db8::1"}, {"1.2.3.4"}},
      {"2001:db8:1::/48", {"2001:db8:1::1", "2001:db8:1:ffff::1"}, {"2001:db8:2::1", "10.0.0.1"}},
      {"::ffff:10.0.0.0/104", {"10.9.9.9"}, {"11.0.0.1"}},
      {" 10.0.0.1 , ::1 ", {"10.0.0.1", "::1"}, {"10.0.0.2", "::2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allow);
    std::vector<AllowNet> nets;
    std::string why;
    ASSERT_TRUE(ParseAllowList(c.allow, &nets, &why)) << why;
    for (const auto& a : c.in) EXPECT_TRUE(AllowedClient(nets, Client(a))) << a;
    for (const auto& a : c.out) EXPECT_FALSE(AllowedClient(nets, Client(a))) << a;
  }
}

// An IPv4 client on the dual-stack socket arrives as ::ffff:a.b.c.d.
TEST(AllowTest, AnIPv4ClientOnTheDualStackSocketMatchesIPv4Networks) {
  std::vector<AllowNet> nets;
  std::string why;
  ASSERT_TRUE(ParseAllowList("127.0.0.0/8", &nets, &why));
  EXPECT_TRUE(AllowedClient(nets, Mapped(127, 0, 0, 1)));
  EXPECT_FALSE(AllowedClient(nets, Mapped(128, 0, 0, 1)));
  ASSERT_TRUE(ParseAllowList("2001:db8::/32", &nets, &why));
  EXPECT_FALSE(AllowedClient(nets, Mapped(127, 0, 0, 1)));
}

}  // namespace
