/*
 * Checks the parsing and matching of the client allow list, mostly from tables. One table pairs
 * bad values with the exact message they must give; the other pairs good values with addresses to
 * let in and to keep out. Client takes its addresses from the bind address parser, while Mapped
 * builds the IPv6 form of an IPv4 address by hand, so one host can be tried in both shapes against
 * the same list. CheckAllowValue and ParseAllowList are run on the same texts and must agree on
 * them.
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
  EXPECT_TRUE(ParseBindAddrs(text, &a)) << text;
  // A text that does not parse has already failed the test above; the default address avoids
  // reading a[0] of an empty vector, and the rest of the table still runs.
  if (a.empty()) return NetAddr{};
  return a[0];
}

// Fills the last six bytes of the address: Mapped(10, 1, 2, 3) ends in ff ff 0a 01 02 03, which is
// ::ffff:10.1.2.3. The ten bytes before them must be zero for this form and are left as NetAddr
// starts them.
NetAddr Mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  NetAddr n;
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
      {"localhost/8", "invalid CIDR address: localhost/8"},
      {"Localhost", "invalid IP address: Localhost"},
      {"fe80::1%eth0", "invalid IP address: fe80::1%eth0"},
      {"example.com", "invalid IP address: example.com"},
      {"10.0.0.1,,10.0.0.2", "empty entry in the list"},
      {"10.0.0.1,", "empty entry in the list"},
      // A value that names no network would let every client in.
      {" ", "no network in the list; an empty value lets every client in"},
      {"   ", "no network in the list; an empty value lets every client in"},
      {",", "no network in the list; an empty value lets every client in"},
      {" , ,", "no network in the list; an empty value lets every client in"},
      // An address with bits past its prefix is a host where its network
      // was meant; 127.0.0.1/0 would let every IPv4 client in.
      {"127.0.0.1/0", "127.0.0.1/0 has host bits set; did you mean 0.0.0.0/0?"},
      {"10.1.2.3/8", "10.1.2.3/8 has host bits set; did you mean 10.0.0.0/8?"},
      {"172.16.5.4/12", "172.16.5.4/12 has host bits set; did you mean 172.16.0.0/12?"},
      {"192.168.1.1/31", "192.168.1.1/31 has host bits set; did you mean 192.168.1.0/31?"},
      {"2001:db8::1/32", "2001:db8::1/32 has host bits set; did you mean 2001:db8::/32?"},
      {"2001:db8:1:3::/63", "2001:db8:1:3::/63 has host bits set; did you mean 2001:db8:1:2::/63?"},
      {"::1/0", "::1/0 has host bits set; did you mean ::/0?"},
      {"::ffff:10.1.2.3/104",
       "::ffff:10.1.2.3/104 has host bits set; did you mean ::ffff:10.0.0.0/104?"},
      {"10.0.0.0/8, 10.1.2.3/8", "10.1.2.3/8 has host bits set; did you mean 10.0.0.0/8?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckAllowValue(c.text), c.why) << '"' << c.text << '"';
    std::vector<AllowNet> nets(1);
    std::string why;
    EXPECT_FALSE(ParseAllowList(c.text, &nets, &why)) << '"' << c.text << '"';
    EXPECT_TRUE(nets.empty()) << '"' << c.text << '"';
  }
}

TEST(AllowTest, LetsInOnlyClientsOfTheListedNetworks) {
  const struct {
    std::string allow;
    std::vector<NetAddr> in, out;
  } cases[] = {
      {"", {Client("10.1.2.3"), Client("2001:db8::1"), Mapped(10, 1, 2, 3)}, {}},
      {"192.168.1.0/24",
       {Client("192.168.1.0"), Client("192.168.1.255"), Mapped(192, 168, 1, 5)},
       {Client("192.168.2.1"), Client("::ffff:c0a8:0201"), Mapped(192, 168, 2, 1)}},
      {"10.0.0.7",
       {Client("10.0.0.7"), Mapped(10, 0, 0, 7)},
       {Client("10.0.0.6"), Client("10.0.0.8")}},
      // A whole-length prefix is the one address, as the address alone is.
      {"10.0.0.7/32",
       {Client("10.0.0.7"), Mapped(10, 0, 0, 7)},
       {Client("10.0.0.6"), Client("10.0.0.8")}},
      {"2001:db8::1/128",
       {Client("2001:db8::1")},
       {Client("2001:db8::"), Client("2001:db8::2"), Client("10.0.0.1")}},
      {"::ffff:10.0.0.7/128",
       {Client("10.0.0.7"), Mapped(10, 0, 0, 7)},
       {Client("10.0.0.6"), Client("10.0.0.8")}},
      // An odd prefix cuts inside a byte.
      {"172.16.0.0/12",
       {Client("172.16.0.1"), Client("172.31.255.255")},
       {Client("172.32.0.1"), Client("172.15.255.255")}},
      {"192.168.1.0/31", {Client("192.168.1.0"), Client("192.168.1.1")}, {Client("192.168.1.2")}},
      {"0.0.0.0/0",
       {Client("1.2.3.4"), Client("255.255.255.255"), Mapped(1, 2, 3, 4)},
       {Client("::1"), Client("2001:db8::1")}},
      // An IPv6 network never covers an IPv4 client, mapped or not.
      {"::/0", {Client("::1"), Client("2001:db8::1")}, {Client("1.2.3.4"), Mapped(1, 2, 3, 4)}},
      {"2001:db8:1::/48",
       {Client("2001:db8:1::1"), Client("2001:db8:1:ffff::1")},
       {Client("2001:db8:2::1"), Client("10.0.0.1")}},
      {"::ffff:10.0.0.0/104", {Client("10.9.9.9"), Mapped(10, 9, 9, 9)}, {Client("11.0.0.1")}},
      {"::ffff:127.0.0.1", {Client("127.0.0.1"), Mapped(127, 0, 0, 1)}, {Client("127.0.0.2")}},
      {" 10.0.0.1 , ::1 ",
       {Client("10.0.0.1"), Client("::1")},
       {Client("10.0.0.2"), Client("::2")}},
      // localhost is what -bind takes it for: both loopback addresses.
      {"localhost",
       {Client("127.0.0.1"), Client("::1"), Mapped(127, 0, 0, 1)},
       {Client("127.0.0.2"), Client("::2"), Client("10.0.0.1"), Mapped(127, 0, 0, 2)}},
      {"10.0.0.0/8, localhost",
       {Client("10.1.2.3"), Client("127.0.0.1"), Client("::1")},
       {Client("192.168.1.1"), Client("2001:db8::1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allow);
    std::vector<AllowNet> nets;
    std::string why;
    // Stops the test here on failure, as the checks below would mean nothing with a list that did
    // not parse.
    ASSERT_TRUE(ParseAllowList(c.allow, &nets, &why)) << why;
    EXPECT_EQ(CheckAllowValue(c.allow), "");
    for (const auto& a : c.in) EXPECT_TRUE(AllowedClient(nets, a)) << FormatIP(a);
    for (const auto& a : c.out) EXPECT_FALSE(AllowedClient(nets, a)) << FormatIP(a);
  }
}

// An IPv4 client on the dual-stack socket arrives as ::ffff:a.b.c.d.
TEST(AllowTest, AnIPv4ClientOnTheDualStackSocketMatchesIPv4Networks) {
  std::vector<AllowNet> nets;
  std::string why;
  ASSERT_TRUE(ParseAllowList("127.0.0.0/8", &nets, &why));
  // The /8 is compared with the first IPv4 byte, which the mapped form holds in ip[12]: 127
  // matches, 128 does not.
  EXPECT_TRUE(AllowedClient(nets, Mapped(127, 0, 0, 1)));
  EXPECT_FALSE(AllowedClient(nets, Mapped(128, 0, 0, 1)));
  ASSERT_TRUE(ParseAllowList("2001:db8::/32", &nets, &why));
  EXPECT_FALSE(AllowedClient(nets, Mapped(127, 0, 0, 1)));
}

}  // namespace
