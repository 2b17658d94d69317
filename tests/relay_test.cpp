#include "relay.h"
#include "session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "logcapture.h"
#include "runstate.h"
#include "testutil.h"
#include "workers.h"

namespace {

using Clock = std::chrono::steady_clock;

bool WaitCount(int64_t want, Ms timeout) {
  auto end = Clock::now() + timeout;
  while (ThreadCount() != want) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(Ms(5));
  }
  return true;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetInit();
    // The test holds the device side open as a real device would stay
    // powered, so the line does not hang up between two sessions.
    ASSERT_TRUE(pty_.Open(/*keepSlave=*/true));
    ASSERT_FALSE(ListenTcp(0, &listener_));
    forever.store(true);
    while (sigReadConn.TryTake()) {
    }
    settings_.serial.name = pty_.path;
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
    if (listenThread_.joinable()) {
      forever.store(false);
      listener_->Close();
      listenThread_.join();
    }
    EXPECT_TRUE(WaitCount(0, Ms(3000)));
  }
  // Starts both pumps on a freshly accepted client, as the listener does.
  void StartSession() {
    client_ = ConnectTcp("127.0.0.1", listener_->Port());
    ASSERT_GE(client_, 0);
    ASSERT_FALSE(listener_->Accept(&conn_, settings_.tcp));
    port_ = ConnectComm(settings_.serial);
    ASSERT_TRUE(port_);
    session_ = std::make_shared<Session>(settings_, port_);
    ASSERT_TRUE(::StartSession(session_, conn_));
    ASSERT_TRUE(WaitCount(2, Ms(2000)));
  }
  void StartListener() { listenThread_ = std::thread(ListenThread, listener_, settings_); }

  LogCapture log_;
  RelaySettings settings_;
  Pty pty_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<SerialPort> port_;
  std::shared_ptr<Session> session_;
  std::thread listenThread_;
  int client_ = -1;
};

TEST_F(RelayTest, CopiesBothWaysInChunksOfAtMost256) {
  StartSession();
  const std::string up = Pattern(1000, 1), down = Pattern(1000, 2);
  ASSERT_TRUE(WriteAll(client_, up.data(), up.size()));
  std::string atDevice(up.size(), '\0');
  ASSERT_EQ(ReadFull(pty_.master, &atDevice[0], atDevice.size(), Ms(5000)), up.size());
  EXPECT_TRUE(atDevice == up);
  ASSERT_TRUE(WriteAll(pty_.master, down.data(), down.size()));
  std::string atClient(down.size(), '\0');
  ASSERT_EQ(ReadFull(client_, &atClient[0], atClient.size(), Ms(5000)), down.size());
  EXPECT_TRUE(atClient == down);

  // A chunk is logged after it is passed on, so its line may come a moment
  // after the bytes.
  const struct {
    const char* prefix;
    size_t sent;
  } directions[] = {{"Serail->TCP ", down.size()}, {"TCP->Serial ", up.size()}};
  for (const auto& d : directions) {
    ChunkSums sums;
    auto end = Clock::now() + Ms(2000);
    do {
      sums = SumChunks(log_.Messages(), d.prefix);
      ASSERT_LE(sums.largest, 256u) << d.prefix;
    } while (sums.total < d.sent && Clock::now() < end);
    EXPECT_EQ(sums.total, d.sent) << d.prefix;
    EXPECT_GE(sums.lines, 4u) << d.prefix;
  }
}

TEST_F(RelayTest, ClientCloseEndsTheSessionAndFreesThePort) {
  StartSession();
  shutdown(client_, SHUT_WR);
  ASSERT_TRUE(WaitCount(0, Ms(2000)));
  auto m = log_.Messages();
  std::vector<std::string> tail(m.end() - 4, m.end());
  EXPECT_EQ(tail[0], "EOF");
  // The two pumps end in either order; each line shows its own count.
  EXPECT_EQ(log_.Count("Operation canceled"), 1u);
  EXPECT_EQ(log_.Count("Exit thread ReadTCP---1") + log_.Count("Exit thread ReadTCP---0"), 1u);
  EXPECT_EQ(log_.Count("Exit thread ReadComm---1") + log_.Count("Exit thread ReadComm---0"), 1u);
  // The client sees its connection closed.
  std::string rest;
  EXPECT_TRUE(ReadToEnd(client_, &rest, Ms(2000)));
  EXPECT_TRUE(ConnectComm(settings_.serial));
}

TEST_F(RelayTest, IdleClientOnlyLogsTimeouts) {
  settings_.tcpReadTimeout = Ms(150);
  StartSession();
  std::this_thread::sleep_for(Ms(500));
  EXPECT_GE(log_.Count("timeout read tcp"), 2u);
  EXPECT_EQ(ThreadCount(), 2);
  ASSERT_TRUE(WriteAll(client_, "ping", 4));
  char buf[4];
  ASSERT_EQ(ReadFull(pty_.master, buf, 4, Ms(2000)), 4u);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_TRUE(log_.WaitFor("TCP->Serial 4 bytes", 1000));
}

TEST_F(RelayTest, QuietDeviceLogsZeroByteChunksAndStaysUp) {
  settings_.serial.readTimeout = Ms(150);
  StartSession();
  std::this_thread::sleep_for(Ms(500));
  EXPECT_GE(log_.Count("Serail->TCP 0 bytes"), 2u);
  EXPECT_EQ(ThreadCount(), 2);
  ASSERT_TRUE(WriteAll(pty_.master, "gps", 3));
  char buf[3];
  ASSERT_EQ(ReadFull(client_, buf, 3, Ms(2000)), 3u);
  EXPECT_EQ(std::string(buf, 3), "gps");
}

TEST_F(RelayTest, VanishedDeviceEndsTheSessionAndTheClientLearnsOfIt) {
  StartSession();
  pty_.CloseMaster();
  std::string rest;
  EXPECT_TRUE(ReadToEnd(client_, &rest, Ms(2000)));
  ASSERT_TRUE(WaitCount(0, Ms(2000)));
  EXPECT_EQ(log_.Count("Input/output error"), 1u);
  EXPECT_EQ(log_.Count("read tcp " + conn_->LocalAddr() + "->" + conn_->RemoteAddr() +
                       ": use of closed network connection"),
            1u);
}

TEST_F(RelayTest, FailedSerialWriteEndsTheSessionInsteadOfDroppingBytes) {
  client_ = ConnectTcp("127.0.0.1", listener_->Port());
  ASSERT_GE(client_, 0);
  ASSERT_FALSE(listener_->Accept(&conn_));
  port_ = ConnectComm(settings_.serial);
  ASSERT_TRUE(port_);
  // Only the network-to-serial pump runs, so the write is what fails.
  pty_.CloseMaster();
  auto session = std::make_shared<Session>(settings_, port_);
  ClientPtr client = session->Add(conn_);
  session->AddWorker();
  std::thread(TcpRead, session, client).detach();
  ASSERT_TRUE(WriteAll(client_, "lost?", 5));
  std::string rest;
  EXPECT_TRUE(ReadToEnd(client_, &rest, Ms(2000)));
  ASSERT_TRUE(WaitCount(0, Ms(2000)));
  EXPECT_EQ(log_.Count("Input/output error"), 1u);
  EXPECT_EQ(log_.Count("TCP->Serial 5 bytes"), 0u);
}

TEST_F(RelayTest, ServesOneClientAtATime) {
  StartListener();
  client_ = ConnectTcp("127.0.0.1", listener_->Port());
  ASSERT_TRUE(WaitCount(3, Ms(2000)));
  int second = ConnectTcp("127.0.0.1", listener_->Port());
  ASSERT_GE(second, 0);
  ASSERT_TRUE(WriteAll(second, "two", 3));
  std::this_thread::sleep_for(Ms(300));
  EXPECT_EQ(log_.Count("Accepted"), 1u);
  char buf[3];
  EXPECT_EQ(ReadFull(pty_.master, buf, 3, Ms(100)), 0u);  // still queued
  close(client_);
  client_ = second;
  ASSERT_EQ(ReadFull(pty_.master, buf, 3, Ms(3000)), 3u);
  EXPECT_EQ(std::string(buf, 3), "two");
  EXPECT_EQ(log_.Count("Accepted"), 2u);
}

TEST_F(RelayTest, RejectedClientGetsTheFailureLineEvenAfterSending) {
  settings_.serial.name = "/dev/serialgate-missing";
  StartListener();
  for (bool sendFirst : {false, true}) {
    int c = ConnectTcp("127.0.0.1", listener_->Port());
    ASSERT_GE(c, 0);
    if (sendFirst) {
      // Unread input at close time would turn the close into a reset.
      std::string junk(64 << 10, 'j');
      ASSERT_TRUE(WriteAll(c, junk.data(), junk.size()));
    }
    std::string got;
    EXPECT_TRUE(ReadToEnd(c, &got, Ms(3000)));
    EXPECT_EQ(got, "Open serial port failure\n");
    close(c);
  }
  EXPECT_EQ(log_.Count("/dev/serialgate-missing: No such file or directory"), 2u);
  EXPECT_EQ(ThreadCount(), 1);
}

// An upload that goes on while the port is missing must not hold the
// listener: the drain before the close is bounded even while data arrives.
TEST_F(RelayTest, ARejectedClientThatKeepsSendingDoesNotHoldTheListener) {
  settings_.serial.name = "/dev/serialgate-missing";
  StartListener();
  int pest = ConnectTcp("127.0.0.1", listener_->Port());
  ASSERT_GE(pest, 0);
  std::atomic<bool> sending{true};
  std::thread upload([&] {
    const std::string block(16 << 10, 'u');
    auto end = Clock::now() + Ms(8000);
    while (sending.load() && Clock::now() < end) {
      if (send(pest, block.data(), block.size(), MSG_NOSIGNAL) < 0) break;
    }
  });
  ASSERT_TRUE(log_.WaitFor("/dev/serialgate-missing: No such file or directory", 2000));
  auto start = Clock::now();
  int next = ConnectTcp("127.0.0.1", listener_->Port());
  ASSERT_GE(next, 0);
  std::string got;
  EXPECT_TRUE(ReadToEnd(next, &got, Ms(5000)));
  EXPECT_EQ(got, "Open serial port failure\n");
  EXPECT_LT(Clock::now() - start, Ms(2500));
  close(next);
  sending.store(false);
  upload.join();
  close(pest);
}

TEST_F(RelayTest, StopRequestEndsTheSessionThenTheListener) {
  StartListener();
  client_ = ConnectTcp("127.0.0.1", listener_->Port());
  ASSERT_TRUE(WaitCount(3, Ms(2000)));
  RequestStop(*listener_);
  std::string rest;
  EXPECT_TRUE(ReadToEnd(client_, &rest, Ms(2000)));
  listenThread_.join();
  EXPECT_EQ(ThreadCount(), 0);
  auto m = log_.Messages();
  EXPECT_EQ(log_.Count("receive sigReadConn"), 1u);
  EXPECT_EQ(m.back(), "Exit thread Listen---0");
  EXPECT_FALSE(sigReadConn.TryTake());
}

TEST_F(RelayTest, StopRequestWithoutSessionLeavesTheEntryUntaken) {
  StartListener();
  ASSERT_TRUE(WaitCount(1, Ms(2000)));
  RequestStop(*listener_);
  listenThread_.join();
  auto m = log_.Messages();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2],
            "accept tcp " + listener_->Addr() + ": use of closed network connection");
  EXPECT_EQ(m.back(), "Exit thread Listen---0");
  EXPECT_TRUE(sigReadConn.TryTake());
}

// Reads what the device side holds until it has been quiet for a moment.
std::string DrainDevice(int master) {
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = ReadFull(master, buf, sizeof buf, Ms(200))) > 0) all.append(buf, n);
  return all;
}

// A device that takes nothing (stalled firmware, a pty nobody reads) must
// not keep a stop or the next client waiting, whatever the session held.
TEST_F(RelayTest, ADeviceThatTakesNothingHoldsNeitherAStopNorTheNextClient) {
  const struct {
    const char* how;
    Ms within;
  } cases[] = {{"stop", Ms(3000)}, {"close", Ms(2000)}, {"reset", Ms(2000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    forever.store(true);
    StartListener();
    client_ = ConnectTcp("127.0.0.1", listener_->Port());
    ASSERT_TRUE(WaitCount(3, Ms(2000)));
    // As much as the connection's buffers hold: the client's end of stream
    // must be able to arrive behind it.
    const std::string up = Pattern(100 << 10, 13);
    ASSERT_TRUE(WriteAll(client_, up.data(), up.size()));
    auto start = Clock::now();
    if (std::string(c.how) == "stop") {
      RequestStop(*listener_);
      listenThread_.join();
      EXPECT_LT(Clock::now() - start, c.within);
      EXPECT_EQ(ThreadCount(), 0);
      ASSERT_FALSE(ListenTcp(0, &listener_));
    } else {
      if (std::string(c.how) == "reset") {
        linger lg{1, 0};
        setsockopt(client_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      }
      close(client_);
      client_ = -1;
      ASSERT_TRUE(WaitCount(1, c.within));
      // The port is free and the next client is served.
      client_ = ConnectTcp("127.0.0.1", listener_->Port());
      ASSERT_TRUE(WaitCount(3, Ms(2000)));
      DrainDevice(pty_.master);
      ASSERT_TRUE(WriteAll(client_, "next", 4));
      char buf[4];
      ASSERT_EQ(ReadFull(pty_.master, buf, 4, Ms(2000)), 4u);
      EXPECT_EQ(std::string(buf, 4), "next");
      close(client_);
      client_ = -1;
      ASSERT_TRUE(WaitCount(1, Ms(2000)));
      forever.store(false);
      listener_->Close();
      listenThread_.join();
      ASSERT_FALSE(ListenTcp(0, &listener_));
    }
    DrainDevice(pty_.master);
  }
}

// A slow device gets everything a client sent before its orderly close, and
// the log accounts for at least what the device has read at every moment.
TEST_F(RelayTest, SlowDeviceGetsAllAClientSentBeforeClosingAndTheLogKeepsUp) {
  StartSession();
  const std::string up = Pattern(512 << 10, 41);
  std::thread sender([&] {
    WriteAll(client_, up.data(), up.size());
    shutdown(client_, SHUT_WR);
  });
  std::string atDevice;
  size_t behind = 0;
  char buf[2048];
  while (atDevice.size() < up.size()) {
    size_t n = ReadFull(pty_.master, buf, sizeof buf, Ms(3000));
    if (n == 0) break;
    atDevice.append(buf, n);
    // A line comes a moment after its write; a log that waits for the whole
    // read to be written would stay behind for as long as that takes.
    auto until = Clock::now() + Ms(200);
    while (SumChunks(log_.Messages(), "TCP->Serial ").total < atDevice.size() &&
           Clock::now() < until) {
      std::this_thread::sleep_for(Ms(2));
    }
    if (SumChunks(log_.Messages(), "TCP->Serial ").total < atDevice.size()) behind++;
    std::this_thread::sleep_for(Ms(20));
  }
  sender.join();
  EXPECT_EQ(atDevice.size(), up.size());
  EXPECT_TRUE(atDevice == up);
  EXPECT_EQ(behind, 0u) << "times the log accounted for less than the device had read";
  ASSERT_TRUE(WaitCount(0, Ms(3000)));
  ChunkSums sums = SumChunks(log_.Messages(), "TCP->Serial ");
  EXPECT_EQ(sums.total, up.size());
  EXPECT_LE(sums.largest, 256u);
}

// A client that sends a query and shuts its sending side still wants the
// reply, however much of it came before its end of stream: the session lives
// until the exchange has been quiet for half a second. One that never
// exchanged a byte leaves at once.
TEST_F(RelayTest, AfterTheClientsEndOfStreamRepliesStillReachItWhileTheExchangeLives) {
  settings_.windDown.replyLimit = Ms(1500);
  const struct {
    const char* how;
    const char* query;   // sent before the end of stream
    const char* answer;  // the device's answer, read before the end of stream
    int replies;         // device replies, one every 100 ms, after the end
    Ms atLeast, atMost;  // how long the session then lasts
  } cases[] = {
      {"never sent a byte", "", "", 0, Ms(0), Ms(300)},
      {"query answered, then closed", "*IDN?\n", "ACME\n", 0, Ms(300), Ms(1000)},
      {"query, one late reply", "*IDN?\n", "", 1, Ms(500), Ms(1200)},
      {"an answer in parts, the first before the end", "read?", "part 0\n", 9, Ms(1300), Ms(2000)},
      {"query, a device that keeps talking", "stream", "", 40, Ms(1400), Ms(2200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    StartSession();
    std::string query = c.query, answer = c.answer;
    if (!query.empty()) {
      ASSERT_TRUE(WriteAll(client_, query.data(), query.size()));
      char buf[64];
      ASSERT_EQ(ReadFull(pty_.master, buf, query.size(), Ms(2000)), query.size());
    }
    if (!answer.empty()) {
      ASSERT_TRUE(WriteAll(pty_.master, answer.data(), answer.size()));
      char buf[64];
      ASSERT_EQ(ReadFull(client_, buf, answer.size(), Ms(2000)), answer.size());
    }
    shutdown(client_, SHUT_WR);
    auto start = Clock::now();
    std::string expected;
    std::thread device([&] {
      for (int i = 0; i < c.replies; i++) {
        std::this_thread::sleep_for(Ms(100));
        std::string reply = "reply " + std::to_string(i) + "\n";
        if (Clock::now() - start < Ms(1300)) expected += reply;
        if (!WriteAll(pty_.master, reply.data(), reply.size())) break;
      }
    });
    std::string got;
    EXPECT_TRUE(ReadToEnd(client_, &got, Ms(5000)));
    auto lasted = Clock::now() - start;
    device.join();
    EXPECT_EQ(got.substr(0, expected.size()), expected);
    EXPECT_GE(lasted, c.atLeast);
    EXPECT_LE(lasted, c.atMost);
    ASSERT_TRUE(WaitCount(0, Ms(3000)));
    EXPECT_GE(log_.Count("EOF"), 1u);
    close(client_);
    client_ = -1;
    DrainDevice(pty_.master);
  }
}

// A client that half-closes may still want late replies, but not at the
// cost of a client that waits for the port: one that comes while the first
// winds down is let in once the device has been quiet for a moment, not
// after the wind-down's quiet nor, while the device keeps talking, its
// limit. Both are long here, so that waiting for either cannot pass for a
// slow machine.
TEST_F(RelayTest, ANewcomerDuringAWindDownIsLetInOnceTheDeviceIsQuietForAMoment) {
  settings_.windDown.quiet = Ms(5000);
  settings_.windDown.replyLimit = Ms(10000);
  StartListener();
  for (bool talking : {false, true}) {
    SCOPED_TRACE(talking ? "device talking" : "device quiet");
    client_ = ConnectTcp("127.0.0.1", listener_->Port());
    ASSERT_TRUE(WaitCount(3, Ms(3000)));
    char b = 0;
    ASSERT_TRUE(WriteAll(client_, "q", 1));
    ASSERT_EQ(ReadFull(pty_.master, &b, 1, Ms(3000)), 1u);
    ASSERT_TRUE(WriteAll(pty_.master, "r", 1));
    ASSERT_EQ(ReadFull(client_, &b, 1, Ms(3000)), 1u);
    const size_t ends = log_.Count("EOF");
    shutdown(client_, SHUT_WR);
    for (auto end = Clock::now() + Ms(3000); log_.Count("EOF") == ends && Clock::now() < end;)
      std::this_thread::sleep_for(Ms(5));
    ASSERT_GT(log_.Count("EOF"), ends) << "the wind-down never began";
    std::atomic<bool> going{talking};
    std::thread device([&] {
      while (going.load()) {
        WriteAll(pty_.master, "t", 1);
        std::this_thread::sleep_for(Ms(100));
      }
    });
    int next = ConnectTcp("127.0.0.1", listener_->Port());
    ASSERT_GE(next, 0);
    const auto start = Clock::now();
    ASSERT_TRUE(WriteAll(next, "n", 1));
    const size_t got = ReadFull(pty_.master, &b, 1, Ms(15000));
    const auto took = Clock::now() - start;
    going.store(false);
    device.join();
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(b, 'n');
    EXPECT_LT(std::chrono::duration_cast<Ms>(took).count(), 2000) << "ms the newcomer waited";
    std::string rest;
    EXPECT_TRUE(ReadToEnd(client_, &rest, Ms(3000)));
    close(client_);
    // The newcomer resets: no wind-down of its own.
    linger lg{1, 0};
    setsockopt(next, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(next);
    client_ = -1;
    ASSERT_TRUE(WaitCount(1, Ms(3000)));
    DrainDevice(pty_.master);
  }
}

// Connections that closed or reset while queued cost nothing: the device is
// not opened for them and the next live client is served at once.
TEST_F(RelayTest, DeadQueuedConnectionsAreDroppedWithoutASession) {
  StartListener();
  client_ = ConnectTcp("127.0.0.1", listener_->Port());
  ASSERT_TRUE(WaitCount(3, Ms(2000)));
  for (int i = 0; i < 20; i++) {
    int dead = ConnectTcp("127.0.0.1", listener_->Port());
    ASSERT_GE(dead, 0);
    if (i % 2) {
      linger lg{1, 0};
      setsockopt(dead, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    close(dead);
  }
  int live = ConnectTcp("127.0.0.1", listener_->Port());
  ASSERT_GE(live, 0);
  ASSERT_TRUE(WriteAll(live, "live", 4));
  std::this_thread::sleep_for(Ms(100));
  auto start = Clock::now();
  close(client_);
  client_ = live;
  char buf[4];
  ASSERT_EQ(ReadFull(pty_.master, buf, 4, Ms(3000)), 4u);
  EXPECT_EQ(std::string(buf, 4), "live");
  // One session each for the first and the live client; the poll-driven
  // hand-over this replaces took a second per dead connection.
  EXPECT_LT(Clock::now() - start, Ms(1000));
  EXPECT_EQ(log_.Count("Accepted"), 22u);
  // The live session's serial-to-network pump may not have registered yet.
  auto pumps = [&] {
    return log_.Count("Start thread ReadComm---2") + log_.Count("Start thread ReadComm---3");
  };
  for (auto end = Clock::now() + Ms(2000); pumps() < 2 && Clock::now() < end;) {
    std::this_thread::sleep_for(Ms(5));
  }
  EXPECT_EQ(pumps(), 2u);
}

// A chunk is logged once it reached the connection; a client that cannot be
// written to ends the session like one that cannot be read.
TEST_F(RelayTest, ChunksThatNeverReachedTheClientAreNotLogged) {
  StartSession();
  int small = 4096;
  setsockopt(client_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::atomic<size_t> written{0};
  std::atomic<bool> going{true};
  const int flags = fcntl(pty_.master, F_GETFL);
  fcntl(pty_.master, F_SETFL, flags | O_NONBLOCK);
  std::thread device([&] {
    const std::string block = Pattern(16 << 10, 9);
    while (going.load() && written.load() < (8u << 20)) {
      pollfd p = {pty_.master, POLLOUT, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = write(pty_.master, block.data(), block.size());
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) break;
    }
  });
  // The client reads nothing and then resets.
  std::this_thread::sleep_for(Ms(500));
  linger lg{1, 0};
  setsockopt(client_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(client_);
  client_ = -1;
  ASSERT_TRUE(WaitCount(0, Ms(3000)));
  size_t atReset = written.load();
  std::this_thread::sleep_for(Ms(300));
  going.store(false);
  device.join();
  fcntl(pty_.master, F_SETFL, flags);
  // The pump was waiting to send when the client reset: its write failed,
  // which it logs, and no chunk line follows for what did not get out.
  auto m = log_.Messages();
  size_t writeErrors = 0, chunksAfter = 0;
  for (const auto& line : m) {
    if (line.rfind("write tcp ", 0) == 0) writeErrors++;
    if (writeErrors > 0 && line.rfind("Serail->TCP ", 0) == 0) chunksAfter++;
  }
  EXPECT_EQ(writeErrors, 1u);
  EXPECT_EQ(chunksAfter, 0u);
  EXPECT_LT(SumChunks(m, "Serail->TCP ").total, atReset);
}

// Drops every packet of one loopback connection, both ways, as a pulled
// cable would; needs root and nft.
class PulledCable {
 public:
  explicit PulledCable(uint16_t clientPort)
      : table_("serialgate_test_" + std::to_string(getpid())) {
    const std::string port = std::to_string(clientPort);
    ok_ = Nft("add table inet " + table_) &&
          Nft("add chain inet " + table_ + " in '{ type filter hook input priority -10 ; }'") &&
          Nft("add rule inet " + table_ + " in tcp sport " + port + " drop") &&
          Nft("add rule inet " + table_ + " in tcp dport " + port + " drop");
  }
  ~PulledCable() { Nft("delete table inet " + table_); }
  bool ok() const { return ok_; }

 private:
  static bool Nft(const std::string& args) {
    return std::system(("nft " + args + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string table_;
  bool ok_ = false;
};

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A client that vanishes (no FIN, no reset) frees the port whether the
// device is quiet or talking: keep-alive gives up after its probes, and
// unacknowledged data after its bound. Shortened timers; the defaults bound
// both under 90 s.
TEST_F(RelayTest, AClientThatVanishesFreesThePort) {
  if (geteuid() != 0 || std::system("command -v nft >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root and nft to drop a connection's packets";
  }
  settings_.tcp = {1, 1, 2, 3000};
  for (bool talking : {false, true}) {
    SCOPED_TRACE(talking ? "device talking" : "idle");
    StartSession();
    PulledCable cable(LocalPort(client_));
    ASSERT_TRUE(cable.ok());
    auto start = Clock::now();
    std::atomic<bool> going{talking};
    std::thread device([&] {
      while (going.load()) {
        WriteAll(pty_.master, "NMEA sentence\r\n", 15);
        std::this_thread::sleep_for(Ms(20));
      }
    });
    bool ended = WaitCount(0, Ms(15000));
    going.store(false);
    device.join();
    ASSERT_TRUE(ended);
    EXPECT_LT(Clock::now() - start, Ms(7000));
    close(client_);
    client_ = -1;
    DrainDevice(pty_.master);
  }
}

}  // namespace
