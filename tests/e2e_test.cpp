// The built program, run as a user runs it: a pseudo-terminal as the serial
// device, real TCP clients, signals for stop requests.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e_program.h"
#include "net.h"
#include "serial.h"
#include "testutil.h"
#include "usage_text.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBin = ProgramPath();

// Seconds of CPU the process has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(CommandLineTest, HelpPrintsTheUsageAloneAndExitsZero) {
  for (const char* flag : {"-h", "--help", "-help=1"}) {
    Proc p;
    ASSERT_TRUE(p.Start({kBin, flag}));
    EXPECT_EQ(p.WaitExit(Ms(5000)), 0) << flag;
    EXPECT_EQ(p.Output(), UsageFor(kBin)) << flag;
  }
}

TEST(CommandLineTest, BadCommandLinesPrintMessageAndUsageAndExitTwo) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"---listen=1"}, "bad flag syntax: ---listen=1"},
      {{"-listen", "-1"}, "invalid value \"-1\" for flag -listen: parse error"},
      {{"-baud", "abc"}, "invalid value \"abc\" for flag -baud: parse error"},
      {{"-listen=18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -listen: value out of range"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Proc p;
    ASSERT_TRUE(p.Start(argv));
    EXPECT_EQ(p.WaitExit(Ms(5000)), 2) << c.message;
    EXPECT_EQ(p.Output(), c.message + "\n" + UsageFor(kBin));
  }
}

TEST(StartupTest, ListenFailuresAreOneFatalLine) {
  NetInit();
  std::shared_ptr<Listener> busy;
  ASSERT_FALSE(ListenTcp(0, &busy));
  const std::string busyPort = std::to_string(busy->Port());
  const struct {
    std::string listen, message;
  } cases[] = {
      {"70000", "listen tcp: address 70000: invalid port"},
      {busyPort, "listen tcp 0.0.0.0:" + busyPort + ": bind: Address already in use"},
  };
  for (const auto& c : cases) {
    Proc p;
    ASSERT_TRUE(p.Start({kBin, "-listen", c.listen, "-port", "/dev/null"}));
    EXPECT_EQ(p.WaitExit(Ms(5000)), 1);
    auto lines = p.Lines();
    ASSERT_EQ(lines.size(), 1u) << p.Output();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)")));
    EXPECT_EQ(Message(lines[0]), c.message);
  }
}

// The program on a pseudo-terminal device that the test plays.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.Open(/*keepSlave=*/true));
    port_ = FreeTcpPort();
  }
  void Start(const std::string& device = "") {
    ASSERT_TRUE(proc_.Start(
        {kBin, "-port", device.empty() ? pty_.path : device, "-listen", std::to_string(port_)}));
    ASSERT_TRUE(WaitStarted(proc_)) << proc_.Output();
  }
  int Connect(const std::string& host = "127.0.0.1") {
    int fd = ConnectTcp(host, port_);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // Waits for the line and returns its index, failing the test if absent.
  int Expect(const std::string& text, size_t from = 0, Ms timeout = Ms(5000)) {
    int i = proc_.WaitForLine(text, timeout, from);
    EXPECT_GE(i, 0) << "no line with \"" << text << "\" in:\n" << proc_.Output();
    return i;
  }
  // Stops p with a signal and checks the orderly end: status 0 within the
  // limit, every line stamped, "Shutdown." last.
  static void StopAndCheck(Proc& p, int sig, Ms within) {
    auto start = Clock::now();
    p.Signal(sig);
    EXPECT_EQ(p.WaitExit(Ms(8000)), 0) << p.Output();
    EXPECT_LT(Clock::now() - start, within);
    auto lines = p.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Message(lines.back()), "Shutdown.");
    const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, stamp)) << l;
  }
  void Stop(int sig = SIGINT) { StopAndCheck(proc_, sig, Ms(4000)); }
  // The number of lines with text, once it reaches n or the time runs out:
  // lines reach the test through a pipe, a little after the program acts.
  size_t CountWhenAtLeast(const std::string& text, size_t n, Ms timeout = Ms(3000)) {
    auto end = Clock::now() + timeout;
    while (proc_.CountLines(text) < n && Clock::now() < end) std::this_thread::sleep_for(Ms(10));
    return proc_.CountLines(text);
  }
  // Both directions at once; each side must get exactly what the other sent.
  void ExpectDuplex(int client, const std::string& up, const std::string& down,
                    Ms readDelay = Ms(0)) {
    DuplexResult r = Duplex(client, pty_.master, up, down, readDelay);
    EXPECT_TRUE(r.clientWrote);
    EXPECT_TRUE(r.deviceWrote);
    EXPECT_EQ(r.atDevice.size(), up.size());
    EXPECT_EQ(r.atClient.size(), down.size());
    EXPECT_TRUE(r.atDevice == up) << "client-to-device bytes differ";
    EXPECT_TRUE(r.atClient == down) << "device-to-client bytes differ";
  }
  // The bytes that the chunk lines with prefix account for; no chunk over 256.
  size_t LoggedBytes(const std::string& prefix) {
    ChunkSums sums = SumChunks(Messages(proc_.Lines()), prefix);
    EXPECT_LE(sums.largest, 256u) << prefix;
    return sums.total;
  }

  Pty pty_;
  uint16_t port_ = 0;
  Proc proc_;
};

TEST_F(BridgeTest, StopsCleanlyWhenIdle) {
  // A closed terminal (SIGHUP) is the terminate request, as a closed console
  // window is on Windows.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Proc p;
    uint16_t port = FreeTcpPort();
    ASSERT_TRUE(p.Start({kBin, "-port", pty_.path, "-listen", std::to_string(port)}));
    ASSERT_TRUE(WaitStarted(p));
    ASSERT_GE(p.WaitForLine("Start thread Listen---1", Ms(5000)), 0);
    // Nothing is waiting for a poll period: the stop is over at once.
    StopAndCheck(p, sig, Ms(500));
    EXPECT_EQ(p.CountLines("waiting others exit."), 1u);
    EXPECT_EQ(p.CountLines("waiting..."), 0u);
    EXPECT_EQ(p.CountLines("accept tcp [::]:" + std::to_string(port) +
                           ": use of closed network connection"),
              1u);
    EXPECT_EQ(p.CountLines("Exit thread Listen---0"), 1u);
  }
}

TEST_F(BridgeTest, RelaysEveryByteBothWaysAtOnce) {
  Start();
  int c = Connect();
  Expect("---3");
  // All 256 byte values first, then a few MiB of noise, each way.
  const std::string up = AllByteValues() + Pattern(3 << 20, 21),
                    down = AllByteValues() + Pattern(3 << 20, 22);

  ExpectDuplex(c, up, down);

  close(c);
  Expect("Exit thread ReadComm");
  Expect("Exit thread ReadTCP");
  EXPECT_EQ(LoggedBytes("TCP->Serial "), up.size());
  EXPECT_EQ(LoggedBytes("Serail->TCP "), down.size());
  // The pump that starts first gets 2; they end at 2 and then 1.
  auto eitherPump = [&](const std::string& what, int count) {
    const std::string tail = "---" + std::to_string(count);
    return proc_.CountLines(what + " thread ReadComm" + tail) +
           proc_.CountLines(what + " thread ReadTCP" + tail);
  };
  EXPECT_EQ(eitherPump("Start", 2), 1u);
  EXPECT_EQ(eitherPump("Start", 3), 1u);
  EXPECT_EQ(eitherPump("Exit", 2), 1u);
  EXPECT_EQ(eitherPump("Exit", 1), 1u);
  Stop();
}

TEST_F(BridgeTest, ServesIPv4AndIPv6ClientsOneAfterTheOther) {
  Start();
  const char* hosts[] = {"127.0.0.1", "::1"};
  size_t from = 0;
  int first = -1;
  for (const char* host : hosts) {
    int c = Connect(host);
    ASSERT_GE(c, 0);
    if (first < 0) {
      first = c;
      Expect("---3");
      continue;
    }
    // The second client waits in the queue while the first is served.
    ASSERT_TRUE(WriteAll(c, "second", 6));
    std::this_thread::sleep_for(Ms(1500));
    EXPECT_EQ(proc_.CountLines("Accepted"), 1u);
    ASSERT_TRUE(WriteAll(first, "first", 5));
    char buf[6];
    ASSERT_EQ(ReadFull(pty_.master, buf, 5, Ms(3000)), 5u);
    EXPECT_EQ(std::string(buf, 5), "first");
    from = proc_.Lines().size();
    close(first);
    Expect("Accepted", from);
    ASSERT_EQ(ReadFull(pty_.master, buf, 6, Ms(3000)), 6u);
    EXPECT_EQ(std::string(buf, 6), "second");
    ASSERT_TRUE(WriteAll(pty_.master, "reply", 5));
    ASSERT_EQ(ReadFull(c, buf, 5, Ms(3000)), 5u);
    EXPECT_EQ(std::string(buf, 5), "reply");
    close(c);
  }
  Stop();
}

TEST_F(BridgeTest, ClientsGetTheFailureLineWhenThePortCannotBeOpened) {
  // Held by someone else: this test process opens it first.
  SerialConfig held;
  held.name = pty_.path;
  std::shared_ptr<SerialPort> holder;
  ASSERT_FALSE(OpenSerial(held, &holder));
  Start();
  for (int i = 0; i < 2; i++) {
    int c = Connect();
    std::string got;
    EXPECT_TRUE(ReadToEnd(c, &got, Ms(5000)));
    EXPECT_EQ(got, "Open serial port failure\n");
    close(c);
  }
  EXPECT_EQ(CountWhenAtLeast("Device or resource busy", 2), 2u);
  // Once the port is free the program serves again.
  holder->Close();
  holder.reset();
  int c = Connect();
  Expect("---3");
  ASSERT_TRUE(WriteAll(c, "ok", 2));
  char buf[2];
  EXPECT_EQ(ReadFull(pty_.master, buf, 2, Ms(3000)), 2u);
  close(c);
  Stop();
}

TEST_F(BridgeTest, MissingPortIsRefusedAndTheProgramKeepsServing) {
  Start("/dev/serialgate-no-such-port");
  for (int i = 0; i < 3; i++) {
    int c = Connect(i % 2 ? "::1" : "127.0.0.1");
    std::string got;
    EXPECT_TRUE(ReadToEnd(c, &got, Ms(5000)));
    EXPECT_EQ(got, "Open serial port failure\n");
    close(c);
  }
  EXPECT_EQ(CountWhenAtLeast("No such file or directory", 3), 3u);
  Stop(SIGTERM);
}

TEST_F(BridgeTest, StopRequestDuringASessionEndsIt) {
  Start();
  int c = Connect();
  Expect("---3");
  auto start = Clock::now();
  proc_.Signal(SIGINT);
  std::string rest;
  EXPECT_TRUE(ReadToEnd(c, &rest, Ms(4000)));  // the client is disconnected
  EXPECT_EQ(proc_.WaitExit(Ms(6000)), 0) << proc_.Output();
  EXPECT_LT(Clock::now() - start, Ms(3500));
  int received = Expect("receive sigReadConn");
  int listenExit = Expect("Exit thread Listen---0");
  EXPECT_LT(received, listenExit);
  EXPECT_EQ(Message(proc_.Lines().back()), "Shutdown.");
  close(c);
  // Our side closed first, so its end of that connection lingers in
  // TIME_WAIT; a restart on the same port must still work.
  Proc again;
  ASSERT_TRUE(again.Start({kBin, "-port", pty_.path, "-listen", std::to_string(port_)}));
  EXPECT_TRUE(WaitStarted(again, Ms(3000))) << again.Output();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.WaitExit(Ms(5000)), 0) << again.Output();
}

TEST_F(BridgeTest, ClientResetMidTransferEndsOnlyThatSession) {
  Start();
  int c = Connect();
  Expect("---3");
  // The device keeps reading, as a serial line without flow control does.
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    char buf[4096];
    while (draining.load()) ReadFull(pty_.master, buf, sizeof buf, Ms(50));
  });
  // The device stays silent: a pump that writes to a reset connection can
  // take the error first, and the reader then sees a plain end of stream.
  std::string chunk = Pattern(100000, 5);
  ASSERT_TRUE(WriteAll(c, chunk.data(), chunk.size()));
  linger lg{1, 0};
  setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(c);  // a reset in the middle of the transfer
  Expect("Connection reset by peer");
  Expect("Exit thread ReadTCP");
  Expect("Exit thread ReadComm");
  draining.store(false);
  drain.join();
  size_t from = proc_.Lines().size();
  int next = Connect();
  Expect("---3", from);
  ASSERT_TRUE(WriteAll(next, "again", 5));
  char buf[5];
  EXPECT_EQ(ReadFull(pty_.master, buf, 5, Ms(3000)), 5u);
  EXPECT_EQ(std::string(buf, 5), "again");
  close(next);
  Stop();
}

TEST_F(BridgeTest, VanishedDeviceDisconnectsTheClientWithoutSpinning) {
  Start();
  int c = Connect();
  Expect("---3");
  double cpuBefore = CpuSeconds(proc_.pid());
  auto start = Clock::now();
  pty_.CloseMaster();
  if (pty_.slave >= 0) {
    close(pty_.slave);
    pty_.slave = -1;
  }
  std::string rest;
  EXPECT_TRUE(ReadToEnd(c, &rest, Ms(2000)));
  EXPECT_LT(Clock::now() - start, Ms(2000));
  Expect("Input/output error");
  Expect("Exit thread ReadComm");
  Expect("Exit thread ReadTCP");
  std::this_thread::sleep_for(Ms(1000));
  // An idle program after the hang-up: no loop on the dead device.
  EXPECT_LT(CpuSeconds(proc_.pid()) - cpuBefore, 0.2);
  close(c);
  Stop();
}

TEST_F(BridgeTest, SlowReadersLoseNothing) {
  Start();
  int c = Connect();
  Expect("---3");
  const std::string up = Pattern(2 << 20, 31), down = Pattern(2 << 20, 32);
  // Neither side reads for a while; both writers must simply wait.
  ExpectDuplex(c, up, down, Ms(1500));
  close(c);
  Stop();
}

// Started by a supervisor with standard input, output and error closed, the
// program must not let a client's socket take one of those numbers: the
// client would then receive log lines among the device's bytes.
TEST_F(BridgeTest, ClosedStandardStreamsNeverCarryLogLinesToAClient) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int fd = 0; fd < 3; fd++) close(fd);
    execl(kBin.c_str(), kBin.c_str(), "-port", pty_.path.c_str(), "-listen",
          std::to_string(port_).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int c = -1;
  for (int i = 0; i < 100 && c < 0; i++) {
    c = ConnectTcp("127.0.0.1", port_, Ms(100));
    if (c < 0) std::this_thread::sleep_for(Ms(50));
  }
  ASSERT_GE(c, 0);
  ASSERT_TRUE(WriteAll(c, "up", 2));
  char buf[2];
  ASSERT_EQ(ReadFull(pty_.master, buf, 2, Ms(3000)), 2u);
  ASSERT_TRUE(WriteAll(pty_.master, "down", 4));
  std::this_thread::sleep_for(Ms(300));
  shutdown(c, SHUT_WR);
  std::string got;
  EXPECT_TRUE(ReadToEnd(c, &got, Ms(5000)));
  EXPECT_EQ(got, "down");
  close(c);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A session's end hands the port to the next queued client at once, and
// what the device said to the last client does not reach the next one.
TEST_F(BridgeTest, NextClientIsServedAtOnceWithNothingOfTheLastOnesReply) {
  Start();
  int first = Connect();
  Expect("---3");
  ASSERT_TRUE(WriteAll(first, "?", 1));
  char q;
  ASSERT_EQ(ReadFull(pty_.master, &q, 1, Ms(3000)), 1u);
  int second = Connect();
  ASSERT_TRUE(WriteAll(second, "hello", 5));
  std::this_thread::sleep_for(Ms(600));  // the first exchange goes quiet
  size_t from = proc_.Lines().size();
  auto start = Clock::now();
  // The first client leaves without reading the reply the device sends.
  ASSERT_TRUE(WriteAll(pty_.master, "stale", 5));
  linger lg{1, 0};
  setsockopt(first, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(first);
  char buf[5];
  ASSERT_EQ(ReadFull(pty_.master, buf, 5, Ms(3000)), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_LT(Clock::now() - start, Ms(500));
  Expect("Accepted", from);
  ASSERT_TRUE(WriteAll(pty_.master, "for the second", 14));
  std::string got(14, '\0');
  ASSERT_EQ(ReadFull(second, &got[0], got.size(), Ms(3000)), got.size());
  EXPECT_EQ(got, "for the second");
  close(second);
  Stop();
}

}  // namespace
