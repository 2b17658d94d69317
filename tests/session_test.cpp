// A session on a device in the test's hands (FakePort): what only a device
// with modem lines, line events or a stream that never pauses can show.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comport.h"
#include "fakeport.h"
#include "linecontrol.h"
#include "logcapture.h"
#include "relay.h"
#include "session.h"
#include "testutil.h"
#include "workers.h"

namespace {

using Clock = std::chrono::steady_clock;

bool WaitWorkers(int64_t want, Ms timeout) { return WaitThreadCount(want, timeout) <= want; }

// What the client receives within the time, or until it holds `until`.
std::string Receive(int fd, Ms timeout, const std::string& until = "") {
  std::string got;
  const auto end = Clock::now() + timeout;
  char buf[65536];
  while (until.empty() || got.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<Ms>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

std::string Cmd(unsigned char code, const std::string& value) {
  return std::string("\xff\xfa\x2c") + static_cast<char>(code) + value + "\xff\xf0";
}
std::string Notification(unsigned char value) {
  return Cmd(comport::kNotifyModemState + comport::kServerOffset,
             std::string(1, static_cast<char>(value)));
}

// Each case runs for a session of one place (the client written directly
// by the device reader) and of several (its own queue and writer).
class SessionTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    NetInit();
    ASSERT_FALSE(ListenTcp(0, &listener_));
    settings_.rfc2217 = true;
    settings_.clients = GetParam();
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
    if (session_) session_->Abort();
    EXPECT_TRUE(WaitWorkers(0, Ms(3000)));
  }
  void Start() {
    client_ = ConnectTcp("127.0.0.1", listener_->Port());
    ASSERT_GE(client_, 0);
    std::shared_ptr<Conn> conn;
    ASSERT_FALSE(listener_->Accept(&conn));
    session_ = std::make_shared<Session>(settings_, port_);
    StartSession(session_, conn);
    if (settings_.rfc2217) {
      // The server's opening negotiation ends with DO COM-PORT-OPTION.
      EXPECT_NE(Receive(client_, Ms(2000), "\xff\xfd\x2c").find("\xff\xfd\x2c"), std::string::npos);
    }
  }
  void Send(const std::string& s) { ASSERT_TRUE(WriteAll(client_, s.data(), s.size())); }

  LogCapture log_;
  RelaySettings settings_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<FakePort> port_ = std::make_shared<FakePort>();
  std::shared_ptr<Session> session_;
  int client_ = -1;
};

// NOTIFY-MODEMSTATE goes out only once the client agreed to COM-PORT-OPTION,
// only for the changes its mask asks for, with the mask applied, and RI
// reports its trailing edge (the ring has ended), never its leading one.
TEST_P(SessionTest, ModemNotificationsFollowAgreementMaskAndRiTrailingEdge) {
  Start();
  using namespace comport;
  port_->SetInputs(kLineCts);
  EXPECT_EQ(Receive(client_, Ms(300)), "") << "a notification before the client agreed";
  Send("\xff\xfb\x2c");  // WILL COM-PORT-OPTION
  EXPECT_EQ(Receive(client_, Ms(2000), Notification(kModemCts)), Notification(kModemCts))
      << "the modem state once, at agreement";
  const struct {
    const char* what;
    int mask;  // SET-MODEMSTATE-MASK first, when not negative
    unsigned lines;
    std::string expected;  // the notification, or none
  } steps[] = {
      {"CTS drops", -1, 0, Notification(kModemCtsChanged)},
      {"CD rises", -1, kLineCd, Notification(kModemCd | kModemCdChanged)},
      {"RI rises: no trailing edge", -1, kLineCd | kLineRi, Notification(kModemCd | kModemRi)},
      {"RI falls: its trailing edge", -1, kLineCd, Notification(kModemCd | kModemRiTrailingEdge)},
      {"masked to CD: a CTS change is not reported", kModemCd | kModemCdChanged, kLineCd | kLineCts,
       ""},
      {"masked to CD: a CD change is, masked", -1, kLineCts, Notification(kModemCdChanged)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.mask >= 0) {
      const std::string mask(1, static_cast<char>(step.mask));
      Send(Cmd(kSetModemStateMask, mask));
      const std::string answer = Cmd(kSetModemStateMask + kServerOffset, mask);
      EXPECT_EQ(Receive(client_, Ms(2000), answer), answer);
    }
    port_->SetInputs(step.lines);
    EXPECT_EQ(Receive(client_, step.expected.empty() ? Ms(300) : Ms(2000), step.expected),
              step.expected);
  }
}

// With a control batch, a DTR change and the RTS change that follows within
// the window reach the line as one change; a lone change is applied when its
// window ends though the client sends nothing more; payload after a held
// change reaches the device only after it. Each change is answered at once.
TEST_P(SessionTest, AControlBatchPairsDtrAndRtsAndKeepsTheirOrder) {
  using namespace comport;
  settings_.controlBatch = std::chrono::milliseconds(300);
  Start();
  auto control = [&](unsigned char v) {
    Send(Cmd(kSetControl, std::string(1, static_cast<char>(v))));
    const std::string answer =
        Cmd(kSetControl + kServerOffset, std::string(1, static_cast<char>(v)));
    EXPECT_EQ(Receive(client_, Ms(2000), answer), answer) << "answered at once";
  };
  control(kDtrOff);
  control(kRtsOn);
  control(kDtrOn);  // alone: applied when its window ends
  const auto waitChanges = [&](size_t n) {
    const auto end = Clock::now() + Ms(3000);
    while (port_->OutputChanges().size() < n && Clock::now() < end)
      std::this_thread::sleep_for(Ms(10));
    return port_->OutputChanges();
  };
  auto changes = waitChanges(2);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].which, kLineDtr | kLineRts) << "the pair as one change";
  EXPECT_EQ(changes[0].on, unsigned{kLineRts});
  EXPECT_EQ(changes[1].which, unsigned{kLineDtr});
  EXPECT_EQ(changes[1].on, unsigned{kLineDtr});
  control(kRtsOff);
  Send("after");
  changes = waitChanges(3);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[2].which, unsigned{kLineRts});
  EXPECT_EQ(changes[2].writtenBefore, 0u) << "payload overtook the held change";
  const auto end = Clock::now() + Ms(2000);
  while (port_->Written() != "after" && Clock::now() < end) std::this_thread::sleep_for(Ms(10));
  EXPECT_EQ(port_->Written(), "after");
}

// A client that ends its session with the line in break leaves it released:
// some drivers keep break across a close, holding the line for the next.
TEST_P(SessionTest, BreakLeftOnIsClearedAtTheSessionsEnd) {
  Start();
  Send(Cmd(comport::kSetControl, std::string(1, static_cast<char>(comport::kBreakOn))));
  ASSERT_TRUE(log_.WaitFor("Line break on", 2000));
  shutdown(client_, SHUT_WR);
  ASSERT_TRUE(WaitWorkers(0, Ms(3000)));
  EXPECT_EQ(port_->Breaks(), (std::vector<bool>{true, false}));
  EXPECT_EQ(log_.Count("Line break off"), 1u);
  EXPECT_TRUE(port_->Closed());
}

const std::string kBrk = "\xff\xf3";  // telnet's IAC BRK

std::string SignatureAnswer() {
  return Cmd(comport::kSignature + comport::kServerOffset, kComSignature);
}

// Waits until the device has been written want, and returns what it was.
std::string WaitWritten(FakePort& port, const std::string& want) {
  for (auto end = Clock::now() + Ms(3000); port.Written() != want && Clock::now() < end;)
    std::this_thread::sleep_for(Ms(10));
  return port.Written();
}

// A telnet client's BRK ("send brk", the magic SysRq key) is a break of a
// break's length on the line, after the bytes before it and before those
// after it, logged as SET-CONTROL's break is and answered with nothing. A
// line the client holds in break stays in it.
TEST_P(SessionTest, ATelnetBreakIsABreakOnTheLineInOrderWithTheData) {
  using namespace comport;
  Start();
  Send("before" + kBrk + "after");
  EXPECT_EQ(WaitWritten(*port_, "beforeafter"), "beforeafter");
  auto changes = port_->BreakChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].on);
  EXPECT_FALSE(changes[1].on);
  EXPECT_EQ(changes[0].writtenBefore, 6u) << "the break overtook the bytes before it";
  EXPECT_EQ(changes[1].writtenBefore, 6u) << "the bytes after it overtook the break";
  EXPECT_GE(changes[1].at - changes[0].at, kBreakLength);
  EXPECT_EQ(log_.Count("Line break on"), 1u);
  EXPECT_EQ(log_.Count("Line break off"), 1u);
  Send(Cmd(kSignature, ""));
  EXPECT_EQ(Receive(client_, Ms(2000), SignatureAnswer()), SignatureAnswer())
      << "the break was answered";

  const std::string on = std::string(1, static_cast<char>(kBreakOn));
  Send(Cmd(kSetControl, on));
  const std::string answer = Cmd(kSetControl + kServerOffset, on);
  EXPECT_EQ(Receive(client_, Ms(2000), answer), answer);
  Send(kBrk + Cmd(kSignature, ""));
  EXPECT_EQ(Receive(client_, Ms(2000), SignatureAnswer()), SignatureAnswer());
  EXPECT_EQ(port_->Breaks(), (std::vector<bool>{true, false, true}))
      << "a break the client holds was ended";
}

// Without line control the client's bytes are the device's, IAC BRK too.
TEST_P(SessionTest, WithoutLineControlIacBrkIsPayload) {
  settings_.rfc2217 = false;
  Start();
  const std::string bytes = "a" + kBrk + "b" + kBrk;
  Send(bytes);
  EXPECT_EQ(WaitWritten(*port_, bytes), bytes);
  EXPECT_TRUE(port_->Breaks().empty());
}

// While the device streams with no pause, its chunk lines are written out
// every kHeldLines, not only when the pump waits: a log held until the
// device pauses would fall behind without bound.
TEST_P(SessionTest, HeldChunkLinesAreWrittenOutWhileTheDeviceNeverPauses) {
  settings_.rfc2217 = false;
  const size_t kReads = 4 * kHeldLines / 16;  // 16 chunk lines a read
  port_->SetReadChunk(16 * kChunk);
  port_->HoldReads();
  port_->Feed(std::string(kReads * 16 * kChunk, 'n'));
  Start();
  std::atomic<bool> reading{true};
  std::thread client([&] {
    while (reading.load()) Receive(client_, Ms(20));
  });
  for (auto end = Clock::now() + Ms(3000); port_->Reads() < kReads && Clock::now() < end;) {
    std::this_thread::sleep_for(Ms(5));
  }
  ASSERT_EQ(port_->Reads(), kReads);
  std::this_thread::sleep_for(Ms(100));
  // The lines of every read but those still held (fewer than kHeldLines).
  EXPECT_GT(log_.Count("Serail->TCP 256 bytes"), 4 * kHeldLines - kHeldLines);
  port_->ReleaseReads();
  reading.store(false);
  client.join();
}

// A device that fails while the client holds its bytes back (a read under
// way waits, the port is not read) is seen by a worker all the same, with
// modem lines to watch or without, and the session ends within a second.
TEST_P(SessionTest, APortThatFailsWhileSuspendedEndsTheSession) {
  for (bool modem : {true, false}) {
    SCOPED_TRACE(modem ? "modem lines" : "no modem lines");
    port_ = std::make_shared<FakePort>();
    if (!modem) port_->RemoveModemLines();
    const size_t logged = log_.Count("Input/output error");
    Start();
    Send(Cmd(comport::kFlowControlSuspend, ""));
    ASSERT_TRUE(log_.WaitFor("Line output to client suspended", 2000));
    port_->Feed("held");
    for (auto end = Clock::now() + Ms(2000); port_->Reads() < 1 && Clock::now() < end;) {
      std::this_thread::sleep_for(Ms(5));
    }
    const auto start = Clock::now();
    port_->Fail("Input/output error");
    std::string rest;
    EXPECT_TRUE(ReadToEnd(client_, &rest, Ms(3000)));
    EXPECT_LT(Clock::now() - start, Ms(1000));
    ASSERT_TRUE(WaitWorkers(0, Ms(3000)));
    EXPECT_EQ(log_.Count("Input/output error") - logged, 1u);
    close(client_);
    client_ = -1;
  }
}

INSTANTIATE_TEST_SUITE_P(Places, SessionTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param == 1 ? std::string("OnePlace") : "SeveralPlaces";
                         });

}  // namespace

namespace {

// A port shared by two RFC 2217 clients on a device in the test's hands.
class SharedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetInit();
    ASSERT_FALSE(ListenTcp(0, &listener_));
    settings_.rfc2217 = true;
    settings_.windDown.quiet = Ms(50);
    settings_.clients = 4;
  }
  void Start() { shared_ = std::make_shared<Session>(settings_, port_); }
  void TearDown() override {
    for (int fd : clients_)
      if (fd >= 0) close(fd);
    if (shared_) shared_->Stop();
    EXPECT_TRUE(WaitWorkers(0, Ms(3000)));
  }
  // A client joins; it gets the server's opening negotiation.
  int Join() {
    int fd = ConnectTcp("127.0.0.1", listener_->Port());
    EXPECT_GE(fd, 0);
    std::shared_ptr<Conn> conn;
    EXPECT_FALSE(listener_->Accept(&conn));
    EXPECT_TRUE(clients_.empty() ? StartSession(shared_, conn) : JoinSession(shared_, conn));
    EXPECT_NE(Receive(fd, Ms(2000), "\xff\xfd\x2c").find("\xff\xfd\x2c"), std::string::npos);
    clients_.push_back(fd);
    return fd;
  }
  static std::string Name(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  // Sends the command and returns what the client receives until the
  // answer with `answer`'s code and value.
  static std::string Ask(int fd, unsigned char code, const std::string& value,
                         const std::string& answer) {
    const std::string cmd = Cmd(code, value);
    EXPECT_TRUE(WriteAll(fd, cmd.data(), cmd.size()));
    return Receive(fd, Ms(2000), answer);
  }

  LogCapture log_;
  RelaySettings settings_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<FakePort> port_ = std::make_shared<FakePort>();
  std::shared_ptr<Session> shared_;
  std::vector<int> clients_;
};

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

}  // namespace

// One line, one state: the client connected longest changes the line; the
// other is answered with the line as it is (logged once for it), until the
// first leaves. Modem-state notifications reach every client that agreed.
TEST_F(SharedTest, TheOldestClientControlsTheLineAndEveryClientIsNotified) {
  using namespace comport;
  Start();
  const int first = Join();
  const int second = Join();
  LineFormat opened;
  ASSERT_FALSE(port_->GetFormat(&opened));
  ASSERT_NE(opened.baud, 9600u);
  const std::string asIs = Cmd(kSetBaudRate + kServerOffset, Be32(opened.baud));
  const struct {
    const char* what;
    unsigned char code;
    std::string value, answer;
  } refused[] = {
      {"baud", kSetBaudRate, Be32(9600), asIs},
      {"DTR off: DTR as it is, on", kSetControl, std::string(1, static_cast<char>(kDtrOff)),
       Cmd(kSetControl + kServerOffset, std::string(1, static_cast<char>(kDtrOn)))},
      {"parity", kSetParity, std::string(1, static_cast<char>(kParityEven)),
       Cmd(kSetParity + kServerOffset, std::string(1, static_cast<char>(kParityNone)))},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(Ask(second, c.code, c.value, c.answer).find(c.answer), std::string::npos);
  }
  EXPECT_EQ(log_.Count("Line change from " + Name(second) + " refused: " + Name(first) +
                       " controls the line"),
            1u);
  LineFormat now;
  ASSERT_FALSE(port_->GetFormat(&now));
  EXPECT_EQ(now, opened);
  EXPECT_TRUE(port_->OutputChanges().empty());

  const std::string nineSix = Cmd(kSetBaudRate + kServerOffset, Be32(9600));
  EXPECT_NE(Ask(first, kSetBaudRate, Be32(9600), nineSix).find(nineSix), std::string::npos);
  ASSERT_FALSE(port_->GetFormat(&now));
  EXPECT_EQ(now.baud, 9600u);

  for (int fd : {first, second}) ASSERT_TRUE(WriteAll(fd, "\xff\xfb\x2c", 3));
  const std::string atAgreement = Notification(0);
  for (int fd : {first, second})
    EXPECT_NE(Receive(fd, Ms(2000), atAgreement).find(atAgreement), std::string::npos);
  port_->SetInputs(kLineCts);
  const std::string cts = Notification(kModemCts | kModemCtsChanged);
  for (int fd : {first, second}) EXPECT_NE(Receive(fd, Ms(2000), cts).find(cts), std::string::npos);

  // The first leaves: the second controls the line now.
  shutdown(first, SHUT_WR);
  ASSERT_TRUE(log_.WaitFor("Client " + Name(first) + " left; clients: 1", 3000)) << [&] {
    std::string all;
    for (const auto& m : log_.Messages()) all += m + "\n";
    return all;
  }();
  const std::string nineteen = Cmd(kSetBaudRate + kServerOffset, Be32(19200));
  EXPECT_NE(Ask(second, kSetBaudRate, Be32(19200), nineteen).find(nineteen), std::string::npos);
  ASSERT_FALSE(port_->GetFormat(&now));
  EXPECT_EQ(now.baud, 19200u);
}

// A telnet BRK from the client that controls the line is a break on it;
// anyone else's is refused as its SET-CONTROL break on would be. Neither
// is answered.
TEST_F(SharedTest, ATelnetBreakIsTheControllingClientsAlone) {
  Start();
  const int first = Join();
  const int second = Join();
  const std::string ask = kBrk + Cmd(comport::kSignature, "");
  ASSERT_TRUE(WriteAll(second, ask.data(), ask.size()));
  EXPECT_EQ(Receive(second, Ms(2000), SignatureAnswer()), SignatureAnswer());
  EXPECT_TRUE(port_->Breaks().empty());
  EXPECT_EQ(log_.Count("Line change from " + Name(second) + " refused: " + Name(first) +
                       " controls the line"),
            1u);
  ASSERT_TRUE(WriteAll(first, ask.data(), ask.size()));
  EXPECT_EQ(Receive(first, Ms(3000), SignatureAnswer()), SignatureAnswer());
  EXPECT_EQ(port_->Breaks(), (std::vector<bool>{true, false}));
  EXPECT_EQ(log_.Count("Line break on"), 1u);
  EXPECT_EQ(log_.Count("Line break off"), 1u);
}

// A purge of what a client has not yet received empties its own queue
// while its writer may be in the middle of a read from it: the writer then
// takes nothing more off the emptied queue, so the client goes on sharing
// the device, never dropped for a queue it no longer has.
TEST_F(SharedTest, APurgeByAClientThatDoesNotControlTheLineEmptiesItsOwnQueue) {
  using namespace comport;
  // Queues that hold the whole stream: nobody is dropped for falling behind.
  settings_.serial.baud = 40000000;
  Start();
  const int first = Join();
  const int second = Join();
  // The second does not read: its writer waits in a write and its queue
  // fills behind it, while the first takes the whole stream.
  const size_t total = size_t{12} << 20;
  port_->Feed(std::string(total, 'x'));
  size_t first_got = 0;
  for (auto end = Clock::now() + Ms(10000); first_got < total && Clock::now() < end;)
    first_got += Receive(first, Ms(50)).size();
  ASSERT_EQ(first_got, total);
  const std::string purge = Cmd(kPurgeData, std::string(1, static_cast<char>(kPurgeReceive)));
  ASSERT_TRUE(WriteAll(second, purge.data(), purge.size()));
  // Nothing tells the client when its purge was applied but the answer,
  // which waits behind the write under way.
  std::this_thread::sleep_for(Ms(200));
  const std::string answer =
      Cmd(kPurgeData + kServerOffset, std::string(1, static_cast<char>(kPurgeReceive)));
  const std::string before = Receive(second, Ms(3000), answer);
  EXPECT_NE(before.find(answer), std::string::npos);
  EXPECT_LT(before.size(), total) << "the purge dropped nothing";
  // Both go on sharing the device.
  port_->Feed("after");
  for (int fd : {first, second})
    EXPECT_NE(Receive(fd, Ms(3000), "after").find("after"), std::string::npos);
  for (const auto& line : log_.Messages())
    EXPECT_EQ(line.find(" dropped: "), std::string::npos) << line;
}

namespace {

// Waits until the device has not been read for `still`, for at most
// `timeout`: the device reader waits for room.
void WaitUntilReadsStop(FakePort& port, Ms still, Ms timeout) {
  const auto end = Clock::now() + timeout;
  size_t reads = port.Reads();
  auto since = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_for(Ms(20));
    const size_t now = port.Reads();
    if (now != reads) {
      reads = now;
      since = Clock::now();
    } else if (Clock::now() - since >= still) {
      return;
    }
  }
}

// Reads the client's stream until it holds want bytes or the time is up;
// how many it holds, checking each byte is `fill`.
size_t ReceiveAll(int fd, size_t want, char fill, Ms timeout, bool* same) {
  *same = true;
  size_t got = 0;
  const auto end = Clock::now() + timeout;
  char buf[65536];
  while (got < want && Clock::now() < end) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    for (ssize_t i = 0; i < r; i++) *same = *same && buf[i] == fill;
    got += static_cast<size_t>(r);
  }
  return got;
}

// How many log lines contain text, once one does or the time is up.
size_t LinesWith(const LogCapture& log, const std::string& text, Ms timeout = Ms(0)) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    size_t n = 0;
    for (const auto& line : log.Messages()) n += line.find(text) != std::string::npos;
    if (n > 0 || Clock::now() >= end) return n;
    std::this_thread::sleep_for(Ms(10));
  }
}

// Whether the peer ends the connection (an end of stream or a reset) within
// the time; what it still sends first is read and thrown away.
bool ConnectionEnds(int fd, Ms timeout) {
  const auto end = Clock::now() + timeout;
  char buf[65536];
  while (Clock::now() < end) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

void SetReceiveBuffer(int fd, int bytes) {
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
}

}  // namespace

// Two clients stop reading while the device streams. One's socket takes far
// less than the other's, so its queue is the first to pass its bound, while
// the other's queue is still short because its socket holds what it has not
// sent: neither keeps up, and neither is dropped; the device waits. Once
// the second reads again it gets every byte, and the first, still stalled,
// is dropped.
TEST_F(SharedTest, WhileNoClientKeepsUpNobodyIsDroppedAndTheOneThatReadsAgainGetsEveryByte) {
  Start();
  const int stalled = Join();
  const int reader = Join();
  SetReceiveBuffer(stalled, 4096);
  SetReceiveBuffer(reader, 256 << 10);
  // Far more than both queues and every socket buffer on the way hold.
  const size_t total = size_t{24} << 20;
  port_->Feed(std::string(total, 'x'));
  WaitUntilReadsStop(*port_, Ms(1000), Ms(20000));
  ASSERT_LT(port_->Reads() * 65536, total) << "the device was never held back";
  for (const auto& line : log_.Messages())
    EXPECT_TRUE(line.find(" dropped: ") == std::string::npos)
        << "while no client keeps up: " << line;
  bool same = false;
  EXPECT_EQ(ReceiveAll(reader, total, 'x', Ms(30000), &same), total);
  EXPECT_TRUE(same);
  EXPECT_EQ(LinesWith(log_, "Client " + Name(stalled) + " dropped: it fell behind", Ms(5000)), 1u);
  EXPECT_EQ(LinesWith(log_, "Client " + Name(reader) + " dropped: "), 0u);
}

// The device's bytes as a client decodes them: doubled 0xFF undone, every
// option negotiation and subnegotiation (the answers) taken out. False when
// a command sits where no command can be (inside a doubled 0xFF's halves
// the stream then reads as a command the server never sends).
bool DeviceBytes(const std::string& wire, std::string* out, size_t* answers) {
  out->clear();
  *answers = 0;
  for (size_t i = 0; i < wire.size(); i++) {
    const auto b = static_cast<unsigned char>(wire[i]);
    if (b != 0xFF) {
      out->push_back(wire[i]);
      continue;
    }
    if (++i >= wire.size()) return false;
    const auto cmd = static_cast<unsigned char>(wire[i]);
    if (cmd == 0xFF) {
      out->push_back('\xff');
    } else if (cmd >= 0xFB && cmd <= 0xFE) {
      i++;  // WILL, WONT, DO, DONT and the option
    } else if (cmd == 0xFA) {
      const size_t end = wire.find("\xff\xf0", i);
      if (end == std::string::npos) return false;
      i = end + 1;
      (*answers)++;
    } else {
      return false;
    }
  }
  return true;
}

// A client that reads slowly while it asks for answers gets every byte the
// device sent, 0xFF doubled, and its answers whole between them: what the
// device reader wrote itself and what it left to the client's writer join
// up, and no answer lands inside a doubled 0xFF.
TEST_F(SharedTest, ASlowReaderAskingAllTheWhileGetsEveryByteAndEveryAnswerWhole) {
  // A line fast enough that a client may fall 16 MiB behind: more than its
  // socket holds, so the device reader cannot write all of a read itself.
  settings_.serial.baud = 40000000;
  Start();
  const int slow = Join();
  const int fast = Join();
  int small = 65536;
  setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Half of it 0xFF, in runs and alone.
  std::string sent = Pattern(size_t{8} << 20, 5);
  for (size_t i = 0; i < sent.size(); i += 3) sent[i] = '\xff';
  const int asks = 300;
  std::string atSlow, atFast;
  // Reads until the device's bytes and at least `answers` answers are in,
  // `chunk` bytes at a time with `pause` between reads.
  auto readAll = [&](int fd, size_t chunk, std::chrono::microseconds pause, size_t wantAnswers,
                     std::string* wire) {
    std::vector<char> buf(chunk);
    std::string bytes;
    size_t answers = 0;
    const auto end = Clock::now() + Ms(60000);
    for (size_t reads = 0; Clock::now() < end;) {
      pollfd p = {fd, POLLIN, 0};
      const bool idle = poll(&p, 1, 100) <= 0;
      if (!idle) {
        ssize_t r = read(fd, buf.data(), buf.size());
        if (r <= 0) break;
        wire->append(buf.data(), static_cast<size_t>(r));
        std::this_thread::sleep_for(pause);
      }
      // Decoding is worth it only once everything may be in.
      if (wire->size() < sent.size() || (!idle && ++reads % 64 != 0)) continue;
      if (DeviceBytes(*wire, &bytes, &answers) && bytes.size() >= sent.size() &&
          answers >= wantAnswers)
        break;
    }
  };
  // The slow one's answers: one for each question, and its modem state at
  // agreement.
  std::thread slowReader(
      [&] { readAll(slow, 4096, std::chrono::microseconds(200), asks + 1, &atSlow); });
  std::thread fastReader([&] { readAll(fast, 65536, std::chrono::microseconds(0), 0, &atFast); });
  ASSERT_TRUE(WriteAll(slow, "\xff\xfb\x2c", 3));  // WILL COM-PORT-OPTION
  std::thread asker([&] {
    const std::string mask = Cmd(comport::kSetLineStateMask, std::string(1, '\0'));
    for (int i = 0; i < asks; i++) {
      ASSERT_TRUE(WriteAll(slow, mask.data(), mask.size()));
      std::this_thread::sleep_for(Ms(1));
    }
  });
  port_->Feed(sent);
  asker.join();
  slowReader.join();
  fastReader.join();
  std::string bytes;
  size_t answers = 0;
  ASSERT_TRUE(DeviceBytes(atSlow, &bytes, &answers)) << "a command inside the device's bytes";
  EXPECT_EQ(bytes.size(), sent.size());
  EXPECT_TRUE(bytes == sent) << "the slow client's bytes differ";
  EXPECT_EQ(answers, static_cast<size_t>(asks) + 1);
  ASSERT_TRUE(DeviceBytes(atFast, &bytes, &answers));
  EXPECT_TRUE(bytes == sent) << "the other client's bytes differ";
  EXPECT_EQ(log_.Count("dropped"), 0u);
}

// A client dropped for falling behind has its connection closed: it learns
// that it is out, its reader ends with the line for its leaving, and
// nothing it sends afterwards reaches the device. The other goes on.
TEST_F(SharedTest, ADroppedClientIsDisconnectedAndNothingItSendsReachesTheDevice) {
  Start();
  const int stalled = Join();
  const int reader = Join();
  SetReceiveBuffer(stalled, 4096);
  const size_t total = size_t{16} << 20;
  port_->Feed(std::string(total, 'x'));
  bool same = false;
  EXPECT_EQ(ReceiveAll(reader, total, 'x', Ms(30000), &same), total);
  EXPECT_TRUE(same);
  ASSERT_EQ(LinesWith(log_, "Client " + Name(stalled) + " dropped: it fell behind", Ms(5000)), 1u);
  send(stalled, "late", 4, MSG_NOSIGNAL);
  ASSERT_TRUE(WriteAll(reader, "mark", 4));
  EXPECT_EQ(WaitWritten(*port_, "mark"), "mark");
  EXPECT_TRUE(ConnectionEnds(stalled, Ms(10000))) << "the dropped client is still connected";
  EXPECT_TRUE(log_.WaitFor("Client " + Name(stalled) + " left; clients: 1", 5000));
  EXPECT_EQ(port_->Written(), "mark");
  port_->Feed("after");
  EXPECT_NE(Receive(reader, Ms(3000), "after").find("after"), std::string::npos);
}

// A client that ended its stream only waits for replies: the line passes to
// the next client at once, while the first still receives the device's
// bytes.
TEST_F(SharedTest, AClientThatEndedItsStreamNoLongerControlsTheLine) {
  using namespace comport;
  // The first client's wind-down outlasts the test.
  settings_.windDown.quiet = Ms(60000);
  settings_.windDown.replyLimit = Ms(60000);
  Start();
  const int first = Join();
  const int second = Join();
  shutdown(first, SHUT_WR);
  ASSERT_TRUE(log_.WaitFor("EOF", 3000));
  // Its end of stream is logged a moment before its wind-down begins: the
  // change is asked for until it is made.
  const std::string nineteen = Cmd(kSetBaudRate + kServerOffset, Be32(19200));
  bool changed = false;
  for (auto end = Clock::now() + Ms(5000); !changed && Clock::now() < end;)
    changed = Ask(second, kSetBaudRate, Be32(19200), nineteen).find(nineteen) != std::string::npos;
  EXPECT_TRUE(changed) << "the second client's change was refused";
  LineFormat now;
  ASSERT_FALSE(port_->GetFormat(&now));
  EXPECT_EQ(now.baud, 19200u);
  EXPECT_EQ(LinesWith(log_, "Client " + Name(first) + " left"), 0u);
  port_->Feed("reply");
  EXPECT_NE(Receive(first, Ms(3000), "reply").find("reply"), std::string::npos);
}
