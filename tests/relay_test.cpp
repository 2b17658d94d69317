#include "relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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
    int drop;
    while (sigReadConn.TryTake(&drop)) {
    }
    *pPort = pty_.path;
    pollPeriod = Ms(100);
    tcpReadTimeout = Ms(600000);
    serialReadTimeout = Ms(600000);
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
    ASSERT_FALSE(listener_->Accept(&conn_));
    port_ = ConnectComm();
    ASSERT_TRUE(port_);
    session_ = std::make_shared<Session>(115200);
    AddPump(*session_);
    AddPump(*session_);
    std::thread(PortRead, port_, conn_, session_).detach();
    std::thread(TcpRead, conn_, port_, session_).detach();
    ASSERT_TRUE(WaitCount(2, Ms(2000)));
  }
  void StartListener() { listenThread_ = std::thread(ListenThread, listener_); }

  LogCapture log_;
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
  EXPECT_TRUE(ConnectComm());
}

TEST_F(RelayTest, IdleClientOnlyLogsTimeouts) {
  tcpReadTimeout = Ms(150);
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
  serialReadTimeout = Ms(150);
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
  port_ = ConnectComm();
  ASSERT_TRUE(port_);
  // Only the network-to-serial pump runs, so the write is what fails.
  pty_.CloseMaster();
  std::thread(TcpRead, conn_, port_, std::make_shared<Session>(115200)).detach();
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
  *pPort = "/dev/serialgate-missing";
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
  EXPECT_EQ(log_.Count("No such file or directory"), 2u);
  EXPECT_EQ(ThreadCount(), 1);
}

TEST_F(RelayTest, StopRequestEndsTheSessionThenTheListener) {
  StartListener();
  client_ = ConnectTcp("127.0.0.1", listener_->Port());
  ASSERT_TRUE(WaitCount(3, Ms(2000)));
  // What main does on a stop request.
  forever.store(false);
  listener_->Close();
  RequestSessionStop();
  std::string rest;
  EXPECT_TRUE(ReadToEnd(client_, &rest, Ms(2000)));
  listenThread_.join();
  EXPECT_EQ(ThreadCount(), 0);
  auto m = log_.Messages();
  EXPECT_EQ(log_.Count("receive sigReadConn"), 1u);
  EXPECT_EQ(m.back(), "Exit thread Listen---0");
  int entry;
  EXPECT_FALSE(sigReadConn.TryTake(&entry));
}

TEST_F(RelayTest, StopRequestWithoutSessionLeavesTheEntryUntaken) {
  StartListener();
  ASSERT_TRUE(WaitCount(1, Ms(2000)));
  forever.store(false);
  listener_->Close();
  RequestSessionStop();
  listenThread_.join();
  auto m = log_.Messages();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2], "accept tcp " + listener_->Addr() + ": use of closed network connection");
  EXPECT_EQ(m.back(), "Exit thread Listen---0");
  int entry;
  EXPECT_TRUE(sigReadConn.TryTake(&entry));
}

}  // namespace
