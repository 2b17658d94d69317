// The com-port session on a pseudo-terminal (a device without modem lines):
// what it answers, what it logs, and in which order it changes the line.
#include "linecontrol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logcapture.h"
#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Reply(unsigned char code, unsigned char value) {
  std::string out;
  AppendComReply(code, value, &out);
  return out;
}

// Messages that start with "Line ", in order.
std::vector<std::string> LineMessages(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& m : log.Messages()) {
    if (m.rfind("Line ", 0) == 0) out.push_back(m);
  }
  return out;
}

class LineControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.Open(/*keepSlave=*/true));
    SerialConfig c;
    c.name = pty_.path;
    Err err = OpenSerial(c, &port_);
    ASSERT_FALSE(err) << err.text;
  }
  void TearDown() override {
    if (port_) port_->Close();
  }
  std::string Apply(ComSession& com, unsigned char code, uint32_t value, Clock::time_point now) {
    ComCommand cmd;
    cmd.code = code;
    cmd.value = value;
    std::string out;
    Err err = ApplyComCommand(com, *port_, cmd, &out, now);
    EXPECT_FALSE(err) << err.text;
    return out;
  }
  Pty pty_;
  std::shared_ptr<SerialPort> port_;
};

using namespace comport;

// Without modem lines, DTR and RTS are the session's own state: answered as
// asked, read back as set, and the missing lines said once.
TEST_F(LineControlTest, OutputsOnADeviceWithoutModemLinesAreAnsweredAsAsked) {
  LogCapture log;
  ComSession com;
  const Clock::time_point t = Clock::now();
  const struct {
    unsigned char value, answer;
  } cases[] = {
      {kRtsOn, kRtsOn},     {kRtsQuery, kRtsOn}, {kDtrOff, kDtrOff},
      {kDtrQuery, kDtrOff}, {kRtsOff, kRtsOff},  {kDtrOn, kDtrOn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.value));
    EXPECT_EQ(Apply(com, kSetControl, c.value, t), Reply(kSetControl, c.answer));
  }
  EXPECT_EQ(log.Count("Line device has no modem lines: DTR and RTS are answered as asked"), 1u);
  EXPECT_EQ(LineMessages(log).size(), 5u);  // that line and one per change
}

// A control batch answers each change at once and applies a pair as one
// change; anything else first applies what is held, and the timer what is
// left over.
TEST_F(LineControlTest, ABatchAppliesPairsTogetherAndNothingOvertakesAHeldChange) {
  LogCapture log;
  ComSession com(std::chrono::milliseconds(150));
  const Clock::time_point t = Clock::now();
  // The flashing tools' reset, each pair 40 ms apart.
  EXPECT_EQ(Apply(com, kSetControl, kDtrOff, t), Reply(kSetControl, kDtrOff));
  EXPECT_TRUE(LineMessages(log).empty());  // held
  EXPECT_EQ(HeldOutputsDue(com), t + std::chrono::milliseconds(150));
  EXPECT_EQ(Apply(com, kSetControl, kRtsOn, t + Ms(40)), Reply(kSetControl, kRtsOn));
  EXPECT_EQ(HeldOutputsDue(com), Clock::time_point::max());
  // A query is another command: it sees the line as the pair left it.
  EXPECT_EQ(Apply(com, kSetControl, kDtrQuery, t + Ms(50)), Reply(kSetControl, kDtrOff));
  EXPECT_EQ(Apply(com, kSetControl, kDtrOn, t + Ms(140)), Reply(kSetControl, kDtrOn));
  // Another command first applies the held change.
  EXPECT_EQ(Apply(com, kSetBaudRate, 9600, t + Ms(150)).empty(), false);
  EXPECT_EQ(Apply(com, kSetControl, kDtrOff, t + Ms(230)), Reply(kSetControl, kDtrOff));
  ASSERT_FALSE(ExpireHeldOutputs(com, *port_, t + Ms(379)));
  const size_t before = LineMessages(log).size();
  ASSERT_FALSE(ExpireHeldOutputs(com, *port_, t + Ms(380)));
  EXPECT_EQ(LineMessages(log).size(), before + 1);
  // Payload waits behind a held change: the relay releases it first.
  EXPECT_EQ(Apply(com, kSetControl, kRtsOff, t + Ms(400)), Reply(kSetControl, kRtsOff));
  ASSERT_FALSE(ReleaseHeldOutputs(com, *port_));
  ASSERT_FALSE(ReleaseHeldOutputs(com, *port_));  // nothing twice
  EXPECT_EQ(LineMessages(log),
            (std::vector<std::string>{
                "Line device has no modem lines: DTR and RTS are answered as asked", "Line DTR off",
                "Line RTS on", "Line DTR on", "Line baud 9600", "Line DTR off", "Line RTS off"}));
}

// The modem state goes out once the client agrees to the option, once, with
// the client's mask; before that, nothing.
TEST_F(LineControlTest, TheModemStateGoesOutOnceTheOptionIsAgreed) {
  for (unsigned mask : {255u, 0u}) {
    SCOPED_TRACE(mask);
    ComSession com;
    com.modemMask.store(mask);
    std::string out, opening;
    com.options.Start(&opening);
    com.options.Receive(telnet::kDo, telnet::kBinary, &out);
    ASSERT_FALSE(AnnounceModemState(com, *port_, &out));
    EXPECT_EQ(out, "");
    com.options.Receive(telnet::kWill, telnet::kComPort, &out);
    ASSERT_FALSE(AnnounceModemState(com, *port_, &out));
    EXPECT_EQ(out, Reply(kNotifyModemState, 0));  // a pty: every line down
    out.clear();
    com.options.Receive(telnet::kDo, telnet::kComPort, &out);
    ASSERT_FALSE(AnnounceModemState(com, *port_, &out));
    EXPECT_EQ(out.find("\xff\xfa\x2c"), std::string::npos);
  }
}

// Telnet commands from a client that never negotiated are said once; a
// client that negotiated first may send any.
TEST(StrayCommandsTest, AreLoggedOnceWhenTheClientNeverNegotiated) {
  const std::string kLine = "Line telnet command from a client that never negotiated";
  const struct {
    const char* name;
    std::string stream;
    size_t logged;
  } cases[] = {
      {"raw binary with 0xFF",
       std::string("ab\xff\x01"
                   "cd\xff\x02\xff\xf1",
                   10),
       1},
      {"doubled 0xFF only",
       std::string("ab\xff\xff"
                   "cd",
                   6),
       0},
      {"negotiated first", std::string("\xff\xfb\x2c\xff\xfa\x2c\x01\xff\xf0\xff\xf1", 12), 0},
      {"a subnegotiation unasked", std::string("\xff\xfa\x2c\x05\x07\xff\xf0", 7), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ComSession com;
    size_t at = 0;
    while (at < c.stream.size()) {
      TelnetEvent ev;
      at += NextClientEvent(com, c.stream.data() + at, c.stream.size() - at, &ev);
      if (ev.kind == TelnetEvent::Kind::kOption) {
        std::string out;
        com.options.Receive(ev.verb, ev.option, &out);
      }
    }
    size_t n = 0;
    for (const std::string& m : log.Messages()) n += m.rfind(kLine, 0) == 0 ? 1 : 0;
    EXPECT_EQ(n, c.logged);
  }
}

}  // namespace
