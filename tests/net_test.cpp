#include "net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include "netaddr.h"
#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetInit();
    ASSERT_FALSE(ListenTcp(0, &listener_));
  }
  // Connects a client and accepts it.
  void Pair(const std::string& host = "127.0.0.1") {
    client_ = ConnectTcp(host, listener_->Port());
    ASSERT_GE(client_, 0);
    ASSERT_FALSE(listener_->Accept(&conn_));
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
  }
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<Conn> conn_;
  int client_ = -1;
};

TEST_F(NetTest, ListensDualStackAndNamesBothEnds) {
  EXPECT_EQ(listener_->Addr(), "[::]:" + std::to_string(listener_->Port()));
  Pair("127.0.0.1");
  EXPECT_EQ(conn_->LocalAddr(), "127.0.0.1:" + std::to_string(listener_->Port()));
  EXPECT_EQ(conn_->RemoteAddr().rfind("127.0.0.1:", 0), 0u) << conn_->RemoteAddr();
  close(client_);
  client_ = -1;
  Pair("::1");
  EXPECT_EQ(conn_->LocalAddr(), "[::1]:" + std::to_string(listener_->Port()));
  EXPECT_EQ(conn_->RemoteAddr().rfind("[::1]:", 0), 0u) << conn_->RemoteAddr();
}

TEST_F(NetTest, ReadsDataThenEof) {
  Pair();
  ASSERT_TRUE(WriteAll(client_, "abc", 3));
  char buf[256];
  size_t n = 0;
  ASSERT_FALSE(conn_->Read(buf, sizeof buf, &n));
  EXPECT_EQ(std::string(buf, n), "abc");
  shutdown(client_, SHUT_WR);
  Err err = conn_->Read(buf, sizeof buf, &n);
  EXPECT_EQ(err.text, "EOF");
  EXPECT_TRUE(err.Is(ErrKind::kEndOfStream));
  EXPECT_EQ(n, 0u);
}

TEST_F(NetTest, ExpiredDeadlineIsATimeoutAndTheConnectionStaysUsable) {
  Pair();
  char buf[16];
  size_t n = 0;
  conn_->SetReadDeadline(Clock::now() + Ms(100));
  auto start = Clock::now();
  Err err = conn_->Read(buf, sizeof buf, &n);
  EXPECT_GE(Clock::now() - start, Ms(90));
  EXPECT_TRUE(err.Is(ErrKind::kTimeout));
  EXPECT_EQ(err.text,
            "read tcp " + conn_->LocalAddr() + "->" + conn_->RemoteAddr() + ": i/o timeout");
  conn_->SetReadDeadline(Clock::now() + Ms(5000));
  ASSERT_TRUE(WriteAll(client_, "yz", 2));
  err = conn_->Read(buf, sizeof buf, &n);
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(std::string(buf, n), "yz");
}

TEST_F(NetTest, CloseWakesABlockedReadAndFailsLaterOperations) {
  Pair();
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    size_t n;
    Err e = conn_->Read(buf, sizeof buf, &n);
    return std::make_pair(e, Clock::now());
  });
  std::this_thread::sleep_for(Ms(100));
  auto closedAt = Clock::now();
  EXPECT_FALSE(conn_->Close());
  ASSERT_EQ(reader.wait_for(Ms(2000)), std::future_status::ready);
  auto [err, when] = reader.get();
  EXPECT_LT(when - closedAt, Ms(100));
  EXPECT_TRUE(err.Is(ErrKind::kClosed));
  EXPECT_EQ(err.text, "read tcp " + conn_->LocalAddr() + "->" + conn_->RemoteAddr() +
                          ": use of closed network connection");
  size_t n;
  Err w = conn_->Write("a", 1, &n);
  EXPECT_EQ(w.text, "write tcp " + conn_->LocalAddr() + "->" + conn_->RemoteAddr() +
                        ": use of closed network connection");
  // The peer sees the end of the stream.
  std::string rest;
  EXPECT_TRUE(ReadToEnd(client_, &rest, Ms(2000)));
}

TEST_F(NetTest, CloseWakesAWriteBlockedOnAFullPeer) {
  Pair();
  const std::string big(64 << 20, 'x');  // far more than both socket buffers hold
  auto writer = std::async(std::launch::async, [&] {
    size_t n;
    return conn_->Write(big.data(), big.size(), &n);
  });
  ASSERT_EQ(writer.wait_for(Ms(300)), std::future_status::timeout);
  conn_->Close();
  ASSERT_EQ(writer.wait_for(Ms(2000)), std::future_status::ready);
  EXPECT_TRUE(writer.get().Is(ErrKind::kClosed));
}

// The relay writes out held log lines in the hook: it must run once the
// write has to wait for room, and not while writes are taken at once.
TEST_F(NetTest, WriteSomeRunsItsHookOnlyBeforeWaitingForRoom) {
  Pair();
  std::atomic<int> calls{0};
  const std::string chunk(64 << 10, 'x');
  auto writer = std::async(std::launch::async, [&] {
    for (;;) {
      size_t n = 0;
      Err err = conn_->WriteSome(chunk.data(), chunk.size(), &n, BeforeWait{CountCall, &calls});
      if (err) return err;
    }
  });
  // The peer reads nothing: the buffers fill, and then a write waits.
  EXPECT_TRUE(WaitCount(calls, 1, Ms(3000)));
  EXPECT_EQ(writer.wait_for(Ms(100)), std::future_status::timeout);
  EXPECT_EQ(calls.load(), 1);
  conn_->Close();
  ASSERT_EQ(writer.wait_for(Ms(2000)), std::future_status::ready);
  EXPECT_TRUE(writer.get().Is(ErrKind::kClosed));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(NetTest, WriteDeliversEverythingInOrder) {
  Pair();
  const std::string data = Pattern(8 << 20, 7);
  auto reader = std::async(std::launch::async, [&] {
    std::string got(data.size(), '\0');
    got.resize(ReadFull(client_, &got[0], got.size(), Ms(20000)));
    return got;
  });
  size_t n = 0;
  Err err = conn_->Write(data.data(), data.size(), &n);
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(n, data.size());
  EXPECT_TRUE(reader.get() == data);
}

TEST_F(NetTest, ResetIsAnErrorNotATimeout) {
  Pair();
  linger lg{1, 0};
  setsockopt(client_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(client_);
  client_ = -1;
  char buf[16];
  size_t n;
  Err err = conn_->Read(buf, sizeof buf, &n);
  EXPECT_EQ(err.kind, ErrKind::kOther);
  EXPECT_EQ(err.text, "read tcp " + conn_->LocalAddr() + "->" + conn_->RemoteAddr() +
                          ": recv: Connection reset by peer");
}

TEST_F(NetTest, CloseWakesABlockedAccept) {
  auto acceptor = std::async(std::launch::async, [&] {
    std::shared_ptr<Conn> c;
    return listener_->Accept(&c);
  });
  std::this_thread::sleep_for(Ms(100));
  listener_->Close();
  ASSERT_EQ(acceptor.wait_for(Ms(2000)), std::future_status::ready);
  Err err = acceptor.get();
  EXPECT_TRUE(err.Is(ErrKind::kClosed));
  EXPECT_EQ(err.text, "accept tcp " + listener_->Addr() + ": use of closed network connection");
  // Every later accept fails at once, and the port is free again.
  std::shared_ptr<Conn> c;
  EXPECT_TRUE(listener_->Accept(&c).Is(ErrKind::kClosed));
  std::shared_ptr<Listener> again;
  EXPECT_FALSE(ListenTcp(listener_->Port(), &again));
}

// A waiting client shows until it is accepted, and asking takes nothing
// from the queue; a closed listener has nobody waiting.
TEST_F(NetTest, ClientWaitingSeesTheQueueWithoutTakingFromIt) {
  EXPECT_FALSE(listener_->ClientWaiting());
  int client = ConnectTcp("127.0.0.1", listener_->Port());
  ASSERT_GE(client, 0);
  const Clock::time_point giveUp = Clock::now() + Ms(2000);
  while (!listener_->ClientWaiting() && Clock::now() < giveUp) std::this_thread::sleep_for(Ms(5));
  EXPECT_TRUE(listener_->ClientWaiting());
  EXPECT_TRUE(listener_->ClientWaiting());
  std::shared_ptr<Conn> c;
  ASSERT_FALSE(listener_->Accept(&c));
  EXPECT_FALSE(listener_->ClientWaiting());
  close(client);
  client = ConnectTcp("127.0.0.1", listener_->Port());
  ASSERT_GE(client, 0);
  listener_->Close();
  EXPECT_FALSE(listener_->ClientWaiting());
  close(client);
}

// The accepted socket behind conn_: the one whose peer is the client.
int AcceptedFd(int client) {
  sockaddr_storage mine{};
  socklen_t len = sizeof mine;
  if (getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  for (int fd = 3; fd < 1024; fd++) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (fd == client || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    // The peer may show as IPv4-mapped IPv6: the port tells them apart.
    if (reinterpret_cast<sockaddr_in*>(&peer)->sin_port ==
        reinterpret_cast<sockaddr_in*>(&mine)->sin_port) {
      return fd;
    }
  }
  return -1;
}

// A client whose cable is pulled must free the port within 90 s, idle or
// not: keep-alive with a probe count, and a bound on unacknowledged data.
TEST_F(NetTest, AcceptedConnectionsGiveUpOnAVanishedPeer) {
  Pair();
  int fd = AcceptedFd(client_);
  ASSERT_GE(fd, 0);
  const struct {
    const char* name;
    int level, option, want;
  } cases[] = {
      {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 15},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 15},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 4},
      {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, 60000},
  };
  for (const auto& c : cases) {
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(fd, c.level, c.option, &value, &len), 0) << c.name;
    EXPECT_EQ(value, c.want) << c.name;
  }
  // Idle: 15 s, then 4 probes 15 s apart; busy: a minute unacknowledged.
  EXPECT_LE(kKeepAliveIdleSeconds + kKeepAliveProbes * kKeepAliveIntervalSeconds, 90);
  EXPECT_LE(kUnackedTimeoutMs / 1000, 90);
}

TEST_F(NetTest, PeerLeftSeesAnEndOfStreamBehindUnreadBytesAndAReset) {
  const struct {
    const char* how;
    const char* sent;  // before the client's end
    bool reset;
  } cases[] = {
      {"still connected", nullptr, false},
      {"closed with nothing sent", "", false},
      {"closed behind unread bytes", "query", false},
      {"reset", "", true},
  };
  for (const auto& c : cases) {
    Pair();
    if (c.sent != nullptr) {
      ASSERT_TRUE(WriteAll(client_, c.sent, std::strlen(c.sent)));
      if (c.reset) {
        linger lg{1, 0};
        setsockopt(client_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      }
      close(client_);
      client_ = -1;
      std::this_thread::sleep_for(Ms(50));
    }
    EXPECT_EQ(conn_->PeerLeft(), c.sent != nullptr) << c.how;
    EXPECT_EQ(conn_->Unread(), c.sent != nullptr ? std::strlen(c.sent) : 0u) << c.how;
    conn_->Close();
    EXPECT_FALSE(conn_->PeerLeft()) << c.how << ": after our own close";
    if (client_ >= 0) close(client_);
    client_ = -1;
  }
}

TEST(ListenTest, RefusesBadPortsWithTheirTexts) {
  NetInit();
  std::shared_ptr<Listener> l;
  EXPECT_EQ(ListenTcp(70000, &l).text, "listen tcp: address 70000: invalid port");
  EXPECT_EQ(ListenTcp(65536, &l).text, "listen tcp: address 65536: invalid port");
  EXPECT_EQ(ListenTcp(UINT64_MAX, &l).text,
            "listen tcp: address 18446744073709551615: invalid port");
  ASSERT_FALSE(ListenTcp(0, &l));
  std::shared_ptr<Listener> second;
  std::string port = std::to_string(l->Port());
  EXPECT_EQ(ListenTcp(l->Port(), &second).text,
            "listen tcp 0.0.0.0:" + port + ": bind: Address already in use");
}

// -bind: each address alone, or localhost as both loopback addresses on one
// port; the clients of the other family are refused.
TEST(ListenTest, ServesOnlyTheBoundAddresses) {
  NetInit();
  const struct {
    const char* bind;
    std::string addr;  // Addr(), before the port
    bool v4, v6;       // served over 127.0.0.1, over ::1
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:", true, false},
      {"::1", "[::1]:", false, true},
      {"localhost", "127.0.0.1:", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    std::vector<NetAddr> addrs;
    ASSERT_TRUE(ParseBindAddrs(c.bind, &addrs));
    std::shared_ptr<Listener> l;
    ASSERT_FALSE(ListenTcp(0, addrs, &l));
    EXPECT_EQ(l->Addr(), c.addr + std::to_string(l->Port()));
    std::vector<int> served;
    for (const auto& [host, expected] : {std::pair{"127.0.0.1", c.v4}, std::pair{"::1", c.v6}}) {
      int fd = ConnectTcp(host, l->Port(), Ms(0));
      EXPECT_EQ(fd >= 0, expected) << host;
      if (fd >= 0) served.push_back(fd);
    }
    // Clients waiting on both sockets are each accepted, in turn.
    std::vector<std::string> remotes;
    for (size_t i = 0; i < served.size(); i++) {
      std::shared_ptr<Conn> conn;
      ASSERT_FALSE(l->Accept(&conn));
      remotes.push_back(conn->RemoteAddr().substr(0, 3));
    }
    std::sort(remotes.begin(), remotes.end());
    std::vector<std::string> want;
    if (c.v4) want.push_back("127");
    if (c.v6) want.push_back("[::");
    EXPECT_EQ(remotes, want);
    for (int fd : served) close(fd);
    // A closed listener wakes an accept whichever socket it waits on.
    auto acceptor = std::async(std::launch::async, [&] {
      std::shared_ptr<Conn> conn;
      return l->Accept(&conn);
    });
    std::this_thread::sleep_for(Ms(50));
    l->Close();
    ASSERT_EQ(acceptor.wait_for(Ms(2000)), std::future_status::ready);
    EXPECT_EQ(acceptor.get().text,
              "accept tcp " + l->Addr() + ": use of closed network connection");
  }
}

// What fails where: a port another socket holds at bind, an interface that
// is not there before any socket; an address this machine does not have
// (TEST-NET-1, only ever bound here) is taken, to be served once it is up.
TEST(ListenTest, BindAddressFailuresNameTheAddress) {
  NetInit();
  std::vector<NetAddr> loop4, loop6, absent, unknownZone, local;
  ASSERT_TRUE(ParseBindAddrs("127.0.0.1", &loop4));
  ASSERT_TRUE(ParseBindAddrs("::1", &loop6));
  ASSERT_TRUE(ParseBindAddrs("192.0.2.1", &absent));
  ASSERT_TRUE(ParseBindAddrs("fe80::1%no-such-if0", &unknownZone));
  ASSERT_TRUE(ParseBindAddrs("localhost", &local));

  std::shared_ptr<Listener> busy, l;
  ASSERT_FALSE(ListenTcp(0, loop6, &busy));
  const std::string port = std::to_string(busy->Port());
  EXPECT_EQ(ListenTcp(busy->Port(), loop6, &l).text,
            "listen tcp [::1]:" + port + ": bind: Address already in use");
  // localhost needs both: the free IPv4 half does not start alone.
  EXPECT_EQ(ListenTcp(busy->Port(), local, &l).text,
            "listen tcp [::1]:" + port + ": bind: Address already in use");
  EXPECT_FALSE(ListenTcp(busy->Port(), loop4, &l)) << "127.0.0.1 is another address";
  EXPECT_EQ(ListenTcp(5500, unknownZone, &l).text,
            "listen tcp [fe80::1%no-such-if0]:5500: no such network interface");

  std::shared_ptr<Listener> early;
  ASSERT_FALSE(ListenTcp(0, absent, &early));
  EXPECT_EQ(early->Addr(), "192.0.2.1:" + std::to_string(early->Port()));
}

}  // namespace
