#include "serial.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "serial_baud.h"
#include "serial_platform.h"
#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

class SerialTest : public ::testing::Test {
 protected:
  // The test keeps the slave open too, to read the line settings back.
  void SetUp() override { ASSERT_TRUE(pty_.Open(/*keepSlave=*/true)); }
  std::shared_ptr<SerialPort> OpenPort(int64_t baud = 115200, Ms timeout = Ms(600000)) {
    SerialConfig c;
    c.name = pty_.path;
    c.baud = baud;
    c.readTimeout = timeout;
    std::shared_ptr<SerialPort> port;
    Err err = OpenSerial(c, &port);
    EXPECT_FALSE(err) << err.text;
    return port;
  }
  Pty pty_;
};

TEST_F(SerialTest, ConfiguresRaw8N1AtAnyBaud) {
  // Make the line as cooked as possible first, so every setting is seen to change.
  termios t;
  ASSERT_EQ(tcgetattr(pty_.slave, &t), 0);
  t.c_iflag |= ICRNL | IXON | IXOFF | INLCR | ISTRIP;
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
  t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
  ASSERT_EQ(tcsetattr(pty_.slave, TCSANOW, &t), 0);

  auto port = OpenPort(250000);
  ASSERT_TRUE(port);
  ASSERT_EQ(tcgetattr(pty_.slave, &t), 0);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | INLCR | IGNCR | ISTRIP | IXANY), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  uint32_t baud = 0;
  ASSERT_EQ(GetBaudRate(pty_.slave, &baud), 0);
  EXPECT_EQ(baud, 250000u);
}

// A program that asks the speed the classic way reads the standard speeds
// as their constants; only other speeds need the kernel's arbitrary rate.
TEST_F(SerialTest, StandardSpeedsReadBackAsTheirConstants) {
  const struct {
    int64_t baud;
    speed_t classic;  // 0: not a standard speed
  } cases[] = {{50, B50},           {9600, B9600}, {115200, B115200}, {921600, B921600},
               {4000000, B4000000}, {250000, 0},   {31250, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    auto port = OpenPort(c.baud);
    ASSERT_TRUE(port);
    termios t;
    ASSERT_EQ(tcgetattr(pty_.slave, &t), 0);
    if (c.classic != 0) {
      EXPECT_EQ(cfgetospeed(&t), c.classic);
      EXPECT_EQ(cfgetispeed(&t), c.classic);
    } else {
      // The kernel's code for "another speed" (BOTHER), which glibc does
      // not name: it is the extra speed bit alone.
      EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(CBAUDEX));
    }
    uint32_t baud = 0;
    ASSERT_EQ(GetBaudRate(pty_.slave, &baud), 0);
    EXPECT_EQ(baud, static_cast<uint32_t>(c.baud));
    port->Close();
  }
}

TEST_F(SerialTest, OnlyTheLow32BitsOfTheBaudReachTheDevice) {
  auto port = OpenPort((int64_t(1) << 32) + 9600);
  ASSERT_TRUE(port);
  uint32_t baud = 0;
  ASSERT_EQ(GetBaudRate(pty_.slave, &baud), 0);
  EXPECT_EQ(baud, 9600u);
}

TEST_F(SerialTest, OpenIsExclusiveUntilClosed) {
  auto first = OpenPort();
  ASSERT_TRUE(first);
  SerialConfig c;
  c.name = pty_.path;
  std::shared_ptr<SerialPort> second;
  EXPECT_EQ(OpenSerial(c, &second).text, "Device or resource busy");
  EXPECT_FALSE(second);
  first->Close();
  Err err = OpenSerial(c, &second);
  EXPECT_FALSE(err) << err.text;
}

TEST_F(SerialTest, ReadReturnsWhatHasArrivedUpToTheBuffer) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  char buf[256];
  size_t n = 0;
  auto reader = std::async(std::launch::async, [&] { return port->Read(buf, sizeof buf, &n); });
  std::this_thread::sleep_for(Ms(50));
  ASSERT_TRUE(WriteAll(pty_.master, "hello", 5));
  ASSERT_EQ(reader.wait_for(Ms(1000)), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  EXPECT_EQ(std::string(buf, n), "hello");

  const std::string burst = Pattern(1000, 3);
  ASSERT_TRUE(WriteAll(pty_.master, burst.data(), burst.size()));
  std::this_thread::sleep_for(Ms(50));
  std::string got;
  while (got.size() < burst.size()) {
    ASSERT_FALSE(port->Read(buf, sizeof buf, &n));
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, sizeof buf);
    got.append(buf, n);
  }
  EXPECT_TRUE(got == burst);
}

// The relay writes out held log lines in the hook, so it must run before
// every wait, whichever guess at the device's speed the last read left
// (a small read: wait first; a large one: read first), and not when bytes
// are already there.
TEST_F(SerialTest, ReadRunsItsHookBeforeEveryWaitAndOnlyThen) {
  for (size_t burst : {size_t{10}, size_t{1000}}) {
    SCOPED_TRACE(burst);
    auto port = OpenPort();
    ASSERT_TRUE(port);
    std::atomic<int> calls{0};
    const BeforeWait hook{CountCall, &calls};
    const std::string data = Pattern(burst, 5);
    ASSERT_TRUE(WriteAll(pty_.master, data.data(), data.size()));
    std::this_thread::sleep_for(Ms(50));
    char buf[4096];
    size_t n = 0;
    ASSERT_FALSE(port->Read(buf, sizeof buf, &n, hook));
    EXPECT_EQ(std::string(buf, n), data);
    EXPECT_EQ(calls.load(), 0);

    auto reader =
        std::async(std::launch::async, [&] { return port->Read(buf, sizeof buf, &n, hook); });
    EXPECT_TRUE(WaitCount(calls, 1, Ms(1000)));
    EXPECT_EQ(reader.wait_for(Ms(50)), std::future_status::timeout);
    ASSERT_TRUE(WriteAll(pty_.master, "z", 1));
    ASSERT_EQ(reader.wait_for(Ms(1000)), std::future_status::ready);
    EXPECT_FALSE(reader.get());
    EXPECT_EQ(std::string(buf, n), "z");
    EXPECT_EQ(calls.load(), 1);
    port->Close();
  }
}

TEST_F(SerialTest, QuietLineTimesOutWithNoBytesAndNoError) {
  auto port = OpenPort(115200, Ms(200));
  ASSERT_TRUE(port);
  char buf[16];
  size_t n = 99;
  auto start = Clock::now();
  Err err = port->Read(buf, sizeof buf, &n);
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(n, 0u);
  EXPECT_GE(Clock::now() - start, Ms(190));
  // Reading goes on normally afterwards.
  ASSERT_TRUE(WriteAll(pty_.master, "z", 1));
  EXPECT_FALSE(port->Read(buf, sizeof buf, &n));
  EXPECT_EQ(n, 1u);
}

TEST_F(SerialTest, CloseWakesABlockedReadAndLaterOperationsFail) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    size_t n;
    Err e = port->Read(buf, sizeof buf, &n);
    return std::make_pair(e, Clock::now());
  });
  std::this_thread::sleep_for(Ms(100));
  auto closedAt = Clock::now();
  port->Close();
  ASSERT_EQ(reader.wait_for(Ms(2000)), std::future_status::ready);
  auto [err, when] = reader.get();
  EXPECT_LT(when - closedAt, Ms(100));
  EXPECT_EQ(err.text, "Operation canceled");
  char buf[4];
  size_t n;
  // The same text as a read that was under way: a session's end reads the
  // same whichever the other pump met.
  EXPECT_EQ(port->Read(buf, sizeof buf, &n).text, "Operation canceled");
  EXPECT_EQ(port->Write("x", 1, &n).text, "Operation canceled");
  EXPECT_TRUE(port->Close());  // a second close reports, but harms nothing
}

TEST_F(SerialTest, CloseWakesAWriteToADeviceThatDoesNotRead) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  auto writer = std::async(std::launch::async, [&] {
    std::string big(4 << 20, 'x');
    size_t n;
    return port->Write(big.data(), big.size(), &n);
  });
  ASSERT_EQ(writer.wait_for(Ms(300)), std::future_status::timeout);
  port->Close();
  ASSERT_EQ(writer.wait_for(Ms(2000)), std::future_status::ready);
  EXPECT_EQ(writer.get().text, "Operation canceled");
}

TEST_F(SerialTest, VanishedDeviceIsAnErrorNotATimeout) {
  auto port = OpenPort(115200, Ms(5000));
  ASSERT_TRUE(port);
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    size_t n;
    return port->Read(buf, sizeof buf, &n);
  });
  std::this_thread::sleep_for(Ms(100));
  pty_.CloseMaster();
  ASSERT_EQ(reader.wait_for(Ms(1000)), std::future_status::ready);
  EXPECT_EQ(reader.get().text, "Input/output error");
  // And again at once, not after a time-out.
  char buf[16];
  size_t n;
  auto start = Clock::now();
  EXPECT_TRUE(port->Read(buf, sizeof buf, &n));
  EXPECT_LT(Clock::now() - start, Ms(500));
  EXPECT_TRUE(port->Write("x", 1, &n));
}

TEST_F(SerialTest, LargeWriteArrivesWholeAndInOrder) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  const std::string data = Pattern(1 << 20, 11);
  auto reader = std::async(std::launch::async, [&] {
    std::string got(data.size(), '\0');
    got.resize(ReadFull(pty_.master, &got[0], got.size(), Ms(20000)));
    return got;
  });
  size_t n = 0;
  Err err = port->Write(data.data(), data.size(), &n);
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(n, data.size());
  EXPECT_TRUE(reader.get() == data);
}

// The exclusive flag belongs to the tty and outlives our descriptor wherever
// the other side stays open: left set, it locks out every later opener but
// root, so a root-run check never sees it. Read the flag itself.
TEST_F(SerialTest, ExclusiveFlagIsClearedWhateverWayThePortIsLetGo) {
  const struct {
    const char* how;
    int64_t baud;
    bool opens;
  } cases[] = {
      {"closed after use", 115200, true},
      {"refused a speed of 0", 0, false},
      {"refused a speed whose low 32 bits are 0", int64_t(1) << 32, false},
  };
  for (const auto& c : cases) {
    SerialConfig config;
    config.name = pty_.path;
    config.baud = c.baud;
    std::shared_ptr<SerialPort> port;
    Err err = OpenSerial(config, &port);
    if (c.opens) {
      ASSERT_FALSE(err) << c.how << ": " << err.text;
      int held = 0;
      ASSERT_EQ(ioctl(pty_.slave, TIOCGEXCL, &held), 0);
      EXPECT_EQ(held, 1) << c.how;
      port->Close();
      port.reset();
    } else {
      // Speed 0 would hang up the line instead of setting a speed.
      EXPECT_EQ(err.text, "Invalid argument") << c.how;
      EXPECT_FALSE(port) << c.how;
    }
    int held = -1;
    ASSERT_EQ(ioctl(pty_.slave, TIOCGEXCL, &held), 0);
    EXPECT_EQ(held, 0) << c.how;
  }
}

TEST_F(SerialTest, ExclusiveOpenByAnotherProgramIsRespected) {
  // Another program holds the line exclusively; only root gets this far, and
  // it must neither share the line nor take the flag away.
  ASSERT_EQ(ioctl(pty_.slave, TIOCEXCL), 0);
  SerialConfig c;
  c.name = pty_.path;
  std::shared_ptr<SerialPort> port;
  EXPECT_EQ(OpenSerial(c, &port).text, "Device or resource busy");
  int held = 0;
  ASSERT_EQ(ioctl(pty_.slave, TIOCGEXCL, &held), 0);
  EXPECT_EQ(held, 1);
  ioctl(pty_.slave, TIOCNXCL);
}

TEST_F(SerialTest, WhatTheDeviceSentBeforeTheOpenIsNotRead) {
  ASSERT_TRUE(WriteAll(pty_.master, "left over from the last client", 30));
  std::this_thread::sleep_for(Ms(50));
  auto port = OpenPort(115200, Ms(300));
  ASSERT_TRUE(port);
  ASSERT_TRUE(WriteAll(pty_.master, "fresh", 5));
  char buf[64];
  size_t n = 0;
  ASSERT_FALSE(port->Read(buf, sizeof buf, &n));
  EXPECT_EQ(std::string(buf, n), "fresh");
}

TEST_F(SerialTest, WriteSomeTakesWhatFitsAndReturnsEmptyHandedFromAStalledDevice) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  const std::string data = Pattern(1 << 20, 12);
  size_t taken = 0, n = 0;
  // Nobody reads the device: it takes what its buffer holds, then nothing.
  ASSERT_FALSE(port->WriteSome(data.data(), data.size(), &n, Ms(0)));
  EXPECT_GT(n, 0u);
  taken += n;
  // The line's buffers fill in stages; then nothing more fits.
  for (int i = 0; i < 100 && n > 0; i++) {
    ASSERT_FALSE(port->WriteSome(data.data() + taken, data.size() - taken, &n, Ms(50)));
    taken += n;
  }
  ASSERT_EQ(n, 0u);
  EXPECT_LT(taken, data.size());
  auto start = Clock::now();
  ASSERT_FALSE(port->WriteSome(data.data() + taken, data.size() - taken, &n, Ms(200)));
  EXPECT_EQ(n, 0u);
  EXPECT_GE(Clock::now() - start, Ms(150));
  // What was taken reaches the device whole and in order.
  std::string got(taken, '\0');
  ASSERT_EQ(ReadFull(pty_.master, &got[0], taken, Ms(3000)), taken);
  EXPECT_TRUE(got == data.substr(0, taken));
}

// What the line reports after SetFormat is what the driver holds: read back
// beside it from the device side. A pseudo-terminal keeps every speed, the
// stop bits and the flow control, but forces 8 data bits and no parity: the
// port then reports those, as the line has them.
TEST_F(SerialTest, SetFormatReportsWhatTheLineTook) {
  auto port = OpenPort(9600);
  ASSERT_TRUE(port);
  LineFormat initial;
  ASSERT_FALSE(port->GetFormat(&initial));
  EXPECT_EQ(initial.baud, 9600u);
  EXPECT_EQ(initial.dataBits, 8);
  EXPECT_EQ(initial.parity, Parity::kNone);
  EXPECT_EQ(initial.stopBits, StopBits::kOne);
  EXPECT_EQ(initial.flow, FlowControl::kNone);

  const struct {
    const char* what;
    LineFormat want;
    LineFormat took;  // on a pseudo-terminal
  } cases[] = {
      {"another speed", {250000, 8}, {250000, 8}},
      {"a standard speed", {115200, 8}, {115200, 8}},
      {"two stop bits",
       {115200, 8, Parity::kNone, StopBits::kTwo},
       {115200, 8, Parity::kNone, StopBits::kTwo}},
      {"XON/XOFF",
       {115200, 8, Parity::kNone, StopBits::kOne, FlowControl::kXonXoff},
       {115200, 8, Parity::kNone, StopBits::kOne, FlowControl::kXonXoff}},
      {"RTS/CTS",
       {115200, 8, Parity::kNone, StopBits::kOne, FlowControl::kHardware},
       {115200, 8, Parity::kNone, StopBits::kOne, FlowControl::kHardware}},
      {"7 data bits, even parity: the pty keeps 8N", {115200, 7, Parity::kEven}, {115200, 8}},
      {"mark parity", {115200, 8, Parity::kMark}, {115200, 8}},
      {"1.5 stop bits, which termios cannot say",
       {115200, 8, Parity::kNone, StopBits::kOneAndHalf},
       {115200, 8}},
      {"9 data bits", {115200, 9}, {115200, 8}},
      {"speed 0, which would hang up", {0, 8}, {115200, 8}},
      {"an absurd speed the pty keeps", {0xFFFFFFFFu, 8}, {0xFFFFFFFFu, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LineFormat before;
    ASSERT_FALSE(port->SetFormat({115200, 8}, &before));
    LineFormat now;
    Err err = port->SetFormat(c.want, &now);
    ASSERT_FALSE(err) << err.text;
    EXPECT_TRUE(now == c.took);
    LineFormat again;
    ASSERT_FALSE(port->GetFormat(&again));
    EXPECT_TRUE(again == now);
    // The device's side of the line agrees.
    termios t;
    ASSERT_EQ(tcgetattr(pty_.slave, &t), 0);
    uint32_t baud = 0;
    ASSERT_EQ(GetBaudRate(pty_.master, &baud), 0);
    EXPECT_EQ(baud, c.took.baud);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.took.stopBits == StopBits::kTwo);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.took.flow == FlowControl::kHardware);
    EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) != 0, c.took.flow == FlowControl::kXonXoff);
  }
  // The line stays raw whatever the format.
  termios t;
  ASSERT_EQ(tcgetattr(pty_.slave, &t), 0);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
}

// A pseudo-terminal has no modem lines: the controls say so as their own
// kind, and the port goes on relaying. Break and purge work on any tty.
TEST_F(SerialTest, ControlsADeviceLacksAreUnsupportedAndThePortGoesOn) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  EXPECT_TRUE(port->SetModemLine(kLineDtr, false).Is(ErrKind::kUnsupported));
  EXPECT_TRUE(port->SetModemLine(kLineRts, true).Is(ErrKind::kUnsupported));
  EXPECT_TRUE(port->SetModemLines(kLineDtr | kLineRts, kLineRts).Is(ErrKind::kUnsupported));
  unsigned lines = 0;
  EXPECT_TRUE(port->GetModemLines(&lines).Is(ErrKind::kUnsupported));
  auto start = Clock::now();
  EXPECT_TRUE(port->WaitModemChange(kModemInputs, &lines, Ms(5000)).Is(ErrKind::kUnsupported));
  EXPECT_LT(Clock::now() - start, Ms(1000));
  EXPECT_FALSE(port->SetBreak(true));
  EXPECT_FALSE(port->SetBreak(false));
  unsigned events = 99;
  EXPECT_FALSE(port->TakeLineEvents(&events));
  EXPECT_EQ(events, 0u);

  ASSERT_TRUE(WriteAll(pty_.master, "ping", 4));
  char buf[16];
  size_t n = 0;
  ASSERT_FALSE(port->Read(buf, sizeof buf, &n));
  EXPECT_EQ(std::string(buf, n), "ping");
  ASSERT_FALSE(port->Write("pong", 4, &n));
  ASSERT_EQ(ReadFull(pty_.master, buf, 4, Ms(2000)), 4u);
  EXPECT_EQ(std::string(buf, 4), "pong");
}

// Another program that uses the port between sessions finds it as it left
// it: every termios field, input and output speed apart, whatever a
// session changed, and also after a session that ended under a read.
TEST_F(SerialTest, ClosingGivesThePortBackItsSettings) {
  termios t;
  ASSERT_EQ(tcgetattr(pty_.slave, &t), 0);
  t.c_iflag |= ICRNL | IXON;
  t.c_lflag |= ECHO | ICANON;
  t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
  cfsetospeed(&t, B19200);
  ASSERT_EQ(tcsetattr(pty_.slave, TCSANOW, &t), 0);
  // An input speed of its own takes termios2 (c_cflag at 8 with the input
  // speed's code from bit 16, c_ispeed at 36, c_ospeed at 40).
  std::string before;
  ASSERT_EQ(SaveLineSettings(pty_.slave, &before), 0);
  ASSERT_EQ(before.size(), 44u);
  uint32_t cflag = 0, ispeed = 9600, ospeed = 0;
  std::memcpy(&cflag, &before[8], 4);
  cflag = (cflag & ~(static_cast<uint32_t>(CBAUD) << 16)) | static_cast<uint32_t>(B9600) << 16;
  std::memcpy(&before[8], &cflag, 4);
  std::memcpy(&before[36], &ispeed, 4);
  ASSERT_EQ(RestoreLineSettings(pty_.slave, before), 0);
  ASSERT_EQ(SaveLineSettings(pty_.slave, &before), 0);
  std::memcpy(&ispeed, &before[36], 4);
  std::memcpy(&ospeed, &before[40], 4);
  ASSERT_EQ(ispeed, 9600u);  // the two speeds differ
  ASSERT_EQ(ospeed, 19200u);

  for (bool underRead : {false, true}) {
    SCOPED_TRACE(underRead);
    auto port = OpenPort(115200);
    ASSERT_TRUE(port);
    LineFormat f;
    f.baud = 57600;
    f.flow = FlowControl::kXonXoff;
    f.stopBits = StopBits::kTwo;
    ASSERT_FALSE(port->SetFormat(f, &f));
    ASSERT_EQ(f.baud, 57600u);
    std::future<void> reader;
    if (underRead) {
      reader = std::async(std::launch::async, [port] {
        char buf[8];
        size_t n = 0;
        port->Read(buf, sizeof buf, &n);
      });
      std::this_thread::sleep_for(Ms(50));
    }
    std::string during;
    ASSERT_EQ(SaveLineSettings(pty_.slave, &during), 0);
    EXPECT_NE(during, before);
    port->Close();
    if (reader.valid()) reader.get();
    port.reset();
    std::string after;
    ASSERT_EQ(SaveLineSettings(pty_.slave, &after), 0);
    EXPECT_EQ(after, before);
  }
  ASSERT_EQ(tcgetattr(pty_.slave, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(t.c_lflag & ICANON, static_cast<tcflag_t>(ICANON));
}

// A pseudo-terminal passes written bytes to its other side at once, so an
// output purge has next to nothing to drop there (the real-driver lab sees
// it); what each purge must leave alone is the other direction.
TEST_F(SerialTest, PurgeDropsReceivedBytesOnlyWhenAskedTo) {
  auto port = OpenPort(115200, Ms(300));
  ASSERT_TRUE(port);
  const struct { bool input, output; } cases[] = {{true, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.input) + std::to_string(c.output));
    ASSERT_TRUE(WriteAll(pty_.master, "stale", 5));
    std::this_thread::sleep_for(Ms(50));
    ASSERT_FALSE(port->Purge(c.input, c.output));
    ASSERT_TRUE(WriteAll(pty_.master, "fresh", 5));
    std::this_thread::sleep_for(Ms(50));
    char buf[64];
    size_t n = 0;
    ASSERT_FALSE(port->Read(buf, sizeof buf, &n));
    EXPECT_EQ(std::string(buf, n), c.input ? "fresh" : "stalefresh");
  }
}

void Ignore(int) {}

// Linux refuses a break's start with EINTR whenever a signal is pending,
// before it touches the line, and SA_RESTART does not change that: a
// timer's signal (a profiler's, the telnet fuzzer's) or a stop and continue
// under a debugger must not fail the client's break.
TEST_F(SerialTest, BreakIsSetThoughSignalsKeepArriving) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  struct sigaction handler {};
  struct sigaction before {};
  handler.sa_handler = Ignore;
  handler.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGALRM, &handler, &before), 0);
  const itimerval often{{0, 50}, {0, 50}}, never{};
  ASSERT_EQ(setitimer(ITIMER_REAL, &often, nullptr), 0);
  size_t failed = 0, tries = 0;
  std::string text;
  for (const auto end = Clock::now() + Ms(2000); tries < 200000 && Clock::now() < end; tries++) {
    for (bool on : {true, false}) {
      if (Err err = port->SetBreak(on)) {
        failed++;
        text = err.text;
      }
    }
  }
  setitimer(ITIMER_REAL, &never, nullptr);
  sigaction(SIGALRM, &before, nullptr);
  EXPECT_EQ(failed, 0u) << "of " << tries << ": " << text;
}

TEST_F(SerialTest, LineControlAfterCloseFailsAsClosed) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  port->Close();
  LineFormat f;
  unsigned bits = 0;
  EXPECT_TRUE(port->SetFormat(LineFormat{}, &f).Is(ErrKind::kClosed));
  EXPECT_TRUE(port->GetFormat(&f).Is(ErrKind::kClosed));
  EXPECT_TRUE(port->SetModemLine(kLineDtr, true).Is(ErrKind::kClosed));
  EXPECT_TRUE(port->SetModemLines(kLineDtr, kLineDtr).Is(ErrKind::kClosed));
  EXPECT_TRUE(port->SetBreak(true).Is(ErrKind::kClosed));
  EXPECT_TRUE(port->Purge(true, true).Is(ErrKind::kClosed));
  EXPECT_TRUE(port->GetModemLines(&bits).Is(ErrKind::kClosed));
  EXPECT_TRUE(port->WaitModemChange(kModemInputs, &bits, Ms(10)).Is(ErrKind::kClosed));
  EXPECT_TRUE(port->TakeLineEvents(&bits).Is(ErrKind::kClosed));
}

TEST(SerialOpenTest, MissingDeviceReportsTheSystemText) {
  const char* names[] = {"/dev/serialgate-no-such-device", "no-such-tty", ""};
  for (const char* name : names) {
    SerialConfig c;
    c.name = name;
    std::shared_ptr<SerialPort> port;
    EXPECT_EQ(OpenSerial(c, &port).text, "No such file or directory") << name;
    EXPECT_FALSE(port);
  }
}

TEST(SerialOpenTest, NotASerialDeviceIsRefused) {
  SerialConfig c;
  c.name = "/dev/null";
  std::shared_ptr<SerialPort> port;
  EXPECT_EQ(OpenSerial(c, &port).text, "Inappropriate ioctl for device");
}

TEST(SerialOpenTest, MapsPortNamesToDevices) {
  const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"COM1", "/dev/ttyS0"},
      {"COM2", "/dev/ttyS1"},
      {"COM12", "/dev/ttyS11"},
      {"com3", "/dev/ttyS2"},
      {"COM0", "/dev/COM0"},
      {"COM", "/dev/COM"},
      {"COM1x", "/dev/COM1x"},
      {"ttyUSB0", "/dev/ttyUSB0"},
      {"ttyACM1", "/dev/ttyACM1"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"./dev/link", "./dev/link"},
      {"serial/by-id/x", "serial/by-id/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SerialDevicePath(c.name), c.path) << c.name;
}

// Before a UART's close its transmitter is looked at until it has sent
// everything or cannot tell (no such request, a device gone), and never
// past the limit: a line held by flow control never empties.
TEST(TransmitterWaitTest, LooksUntilEmptyOrUntoldAndNeverPastTheLimit) {
  using T = Transmitter;
  const struct {
    const char* name;
    std::vector<T> looks;  // the last one then for ever
    size_t wantLooks;      // 0: as many as the limit allows
  } cases[] = {
      {"empty at once", {T::kEmpty}, 1},
      {"empty after three looks", {T::kSending, T::kSending, T::kSending, T::kEmpty}, 4},
      {"no such request", {T::kUnknown}, 1},
      {"gone while sending", {T::kSending, T::kSending, T::kUnknown}, 3},
      {"never empty", {T::kSending}, 0},
  };
  const Ms limit(300);
  // A wait that ignored its limit ends here, and fails the bound below.
  const Ms giveUp(10000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t looks = 0;
    const auto start = Clock::now();
    AwaitTransmitterEmpty(
        [&] {
          if (Clock::now() - start > giveUp) return T::kEmpty;
          return c.looks[std::min(looks++, c.looks.size() - 1)];
        },
        limit, Ms(5));
    const int64_t tookMs = std::chrono::duration_cast<Ms>(Clock::now() - start).count();
    if (c.wantLooks != 0) {
      EXPECT_EQ(looks, c.wantLooks);
    } else {
      EXPECT_GE(tookMs, limit.count());
      EXPECT_GE(looks, 2u);
      EXPECT_LT(tookMs, limit.count() + 5000);
    }
  }
}

// The wait allows the bytes' time on the line, ten bits each, and the margin.
TEST(TransmitterWaitTest, TheLimitIsTheBytesTimeAtTheBaudAndTheMargin) {
  const struct {
    uint32_t baud;
    size_t bytes;
    Ms want;
  } cases[] = {
      {4800, 16, Ms(33) + kDrainMargin},           // a 16550's FIFO
      {9600, 4096 + 16, Ms(4283) + kDrainMargin},  // and a full queue
      {115200, 16, Ms(1) + kDrainMargin},
      {300, 64, Ms(2133) + kDrainMargin},
      {115200, 0, kDrainMargin},
      {0, 16, kDrainMargin},  // a speed the driver did not tell
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TransmitterLimit(c.baud, c.bytes).count(), c.want.count())
        << c.baud << " baud, " << c.bytes << " bytes";
  }
}

}  // namespace
