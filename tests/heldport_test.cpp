// A port that outlives its device: what it does while the device is away,
// and how it brings the device back.
#include "heldport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fakeport.h"
#include "logcapture.h"
#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

class HeldPortTest : public ::testing::Test {
 protected:
  // The device's name opens only once a device is there; every try counts.
  HeldPort::Opener Opener() {
    // A device that is there opens into the line asked for, as a port does.
    return [this](const LineFormat& format, unsigned outputs, std::shared_ptr<SerialPort>* out) {
      std::lock_guard<std::mutex> lock(mutex_);
      tries_++;
      if (!next_) return MakeErr("No such file or directory");
      LineFormat now;
      next_->SetFormat(format, &now);
      next_->SetModemLines(kLineDtr | kLineRts, outputs);
      *out = std::move(next_);
      return Err{};
    };
  }
  void PlugIn(std::shared_ptr<FakePort> device) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = std::move(device);
  }
  int Tries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tries_;
  }
  // Reads on a thread of its own, as the device reader does.
  void StartReading(HeldPort& port) {
    reader_ = std::thread([this, &port] {
      char buf[64];
      size_t n = 0;
      readErr_ = port.Read(buf, sizeof buf, &n, {});
      read_.assign(buf, n);
      readDone_.store(true);
    });
  }
  static bool WaitFor(const std::function<bool()>& cond, Ms timeout = Ms(5000)) {
    const auto end = Clock::now() + timeout;
    while (!cond()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(Ms(2));
    }
    return true;
  }
  // Lines that start with text. The log has its own writer: a line shows a
  // moment after it was logged.
  size_t Starting(const std::string& text) {
    size_t n = 0;
    for (const auto& m : log_.Messages()) n += m.rfind(text, 0) == 0;
    return n;
  }
  // Once, and only once.
  bool Logged(const std::string& text) {
    return WaitFor([&] { return Starting(text) > 0; }) && Starting(text) == 1;
  }
  void TearDown() override {
    if (reader_.joinable()) reader_.join();
  }

  LogCapture log_;
  std::mutex mutex_;
  std::shared_ptr<FakePort> next_;
  int tries_ = 0;
  std::thread reader_;
  Err readErr_;
  std::string read_;
  std::atomic<bool> readDone_{false};
};

TEST_F(HeldPortTest, AwayNothingIsWrittenTheLineIsRememberedAndSetAgainWhenBack) {
  auto first = std::make_shared<FakePort>();
  HeldPort port(first, "dev", std::chrono::seconds(30), Opener());
  StartReading(port);
  first->Fail("Input/output error", ErrKind::kGone);
  ASSERT_TRUE(WaitFor([&] { return port.Away(); }));
  EXPECT_TRUE(first->Closed()) << "the device that went away keeps its name locked";
  EXPECT_TRUE(
      Logged("Serial device dev gone: Input/output error; its clients are held for up "
             "to 30s"));
  // What a client sends is dropped, and said to be.
  size_t n = 9;
  Err err = port.WriteSome("abc", 3, &n, Ms(10));
  EXPECT_TRUE(err.Is(ErrKind::kAway));
  EXPECT_EQ(n, 0u);
  // Line control is answered as if the line took it.
  LineFormat want;
  want.baud = 57600;
  want.dataBits = 7;
  want.parity = Parity::kEven;
  want.stopBits = StopBits::kTwo;
  LineFormat now;
  EXPECT_FALSE(port.SetFormat(want, &now));
  EXPECT_EQ(now, want);
  EXPECT_FALSE(port.SetModemLines(kLineDtr | kLineRts, kLineRts));
  EXPECT_FALSE(port.SetBreak(true));
  unsigned lines = 0;
  EXPECT_FALSE(port.GetModemLines(&lines));
  EXPECT_EQ(lines, unsigned{kLineRts}) << "inputs read down while away";
  ASSERT_TRUE(WaitFor([&] { return Tries() >= 2; }));
  EXPECT_TRUE(Logged("Serial device dev away: No such file or directory"));
  EXPECT_FALSE(readDone_.load()) << "the read gave up while the device was away";

  auto back = std::make_shared<FakePort>();
  back->SetInputs(kLineCts | kLineDsr | kLineCd);
  PlugIn(back);
  ASSERT_TRUE(WaitFor([&] { return !port.Away(); }));
  EXPECT_TRUE(Logged("Serial device dev back after "));
  EXPECT_TRUE(Logged("Dropped 3 bytes sent while the device was away"));
  LineFormat set;
  ASSERT_FALSE(back->GetFormat(&set));
  EXPECT_EQ(set, want) << "the line as the session had it";
  const auto outputs = back->OutputChanges();
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(outputs.back().on & (kLineDtr | kLineRts), unsigned{kLineRts});
  EXPECT_TRUE(back->Breaks().empty()) << "a break asked for while away reached the line";
  // The read goes on on the device that is back.
  back->Feed("hi");
  ASSERT_TRUE(WaitFor([&] { return readDone_.load(); }));
  EXPECT_FALSE(readErr_);
  EXPECT_EQ(read_, "hi");
  EXPECT_FALSE(port.GetModemLines(&lines));
  EXPECT_EQ(lines & kModemInputs, unsigned{kLineCts | kLineDsr | kLineCd});
  EXPECT_FALSE(port.WriteSome("ok", 2, &n, Ms(10)));
  EXPECT_EQ(back->Written(), "ok");
  port.Close();
  EXPECT_TRUE(back->Closed());
}

// The tries back off, so a device that stays away costs a few opens a
// second; the hold's end is an error that says so, and a close ends the
// tries at once.
TEST_F(HeldPortTest, TheTriesBackOffAndEndWithTheHoldOrAClose) {
  {
    auto first = std::make_shared<FakePort>();
    HeldPort port(first, "dev", std::chrono::milliseconds(1200), Opener());
    const auto start = Clock::now();
    StartReading(port);
    first->Fail("Input/output error", ErrKind::kGone);
    ASSERT_TRUE(WaitFor([&] { return readDone_.load(); }, Ms(10000)));
    EXPECT_GE(Clock::now() - start, Ms(1100));
    EXPECT_TRUE(readErr_.Is(ErrKind::kGone));
    EXPECT_EQ(readErr_.text, "Serial device dev did not come back within 1.2s: Input/output error");
    // 50, 100, 200, 400, then every 500 ms: a handful of tries, not a loop.
    EXPECT_GE(Tries(), 3);
    EXPECT_LE(Tries(), 8);
    reader_.join();
  }
  readDone_.store(false);
  auto first = std::make_shared<FakePort>();
  HeldPort port(first, "dev", std::chrono::seconds(60), Opener());
  StartReading(port);
  first->Fail("Input/output error", ErrKind::kGone);
  ASSERT_TRUE(WaitFor([&] { return port.Away(); }));
  const auto closed = Clock::now();
  port.Close();
  ASSERT_TRUE(WaitFor([&] { return readDone_.load(); }));
  EXPECT_LT(Clock::now() - closed, Ms(1000));
  EXPECT_TRUE(readErr_.Is(ErrKind::kClosed)) << readErr_.text;
}

// Other failures are not a device that went away: they are the caller's, as
// without a hold.
TEST_F(HeldPortTest, OnlyADeviceThatWentAwayIsHeld) {
  auto first = std::make_shared<FakePort>();
  HeldPort port(first, "dev", std::chrono::seconds(30), Opener());
  first->Fail("Invalid argument");
  LineFormat now;
  EXPECT_EQ(port.SetFormat(LineFormat{}, &now).text, "Invalid argument");
  size_t n = 0;
  EXPECT_EQ(port.WriteSome("x", 1, &n, Ms(10)).text, "Invalid argument");
  EXPECT_FALSE(port.Away());
  // A device without modem lines reads CD and DSR up while it is there.
  auto bare = std::make_shared<FakePort>();
  bare->RemoveModemLines();
  HeldPort held(bare, "bare", std::chrono::seconds(30), Opener());
  unsigned lines = 0;
  EXPECT_FALSE(held.GetModemLines(&lines));
  EXPECT_EQ(lines & kModemInputs, unsigned{kLineCd | kLineDsr});
}

}  // namespace
