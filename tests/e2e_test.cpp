// The built program, run as a user runs it: a pseudo-terminal as the serial
// device, real TCP clients, signals for stop requests.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "bind_cases.h"
#include "e2e_program.h"
#include "net.h"
#include "serial.h"
#include "serial_baud.h"
#include "testutil.h"
#include "usage_text.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBin = ProgramPath();

// simdev, built beside the program (and copied beside it for an
// unprivileged user).
std::string SimdevPath() { return kBin.substr(0, kBin.rfind('/') + 1) + "simdev"; }

// Reads fd into *out until text appears in it; false at the end of input or
// after timeout.
bool ReadUntil(int fd, const std::string& text, std::string* out, Ms timeout) {
  auto end = Clock::now() + timeout;
  char buf[4096];
  while (out->find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<Ms>(end - Clock::now()).count();
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
  }
  return true;
}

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
      // A line speed is 1 to 2^32-1: nothing is wrapped into that range.
      {{"-baud", "0"}, "invalid value \"0\" for flag -baud: value out of range"},
      {{"-baud", "-1"}, "invalid value \"-1\" for flag -baud: value out of range"},
      {{"-baud=4294967296"}, "invalid value \"4294967296\" for flag -baud: value out of range"},
      {{"-baud=4295082496"}, "invalid value \"4295082496\" for flag -baud: value out of range"},
      {{"-bind", "eth0"}, "invalid value \"eth0\" for flag -bind: not an IP address or localhost"},
      {{"-allow", "10.0.0.0/33"},
       "invalid value \"10.0.0.0/33\" for flag -allow: invalid CIDR address: 10.0.0.0/33"},
      {{"-allow=10.0.0.1,example.com"},
       "invalid value \"10.0.0.1,example.com\" for flag -allow: invalid IP address: example.com"},
      // What follows the options is not looked at: the error stands.
      {{"-nope", "/dev/ttyUSB0"}, "flag provided but not defined: -nope"},
      {{"-version", "-baud=x"}, "invalid value \"x\" for flag -baud: parse error"},
      // Values that would have let in every client, or every IPv4 one.
      {{"-allow", "   "},
       "invalid value \"   \" for flag -allow: no network in the list; an empty value lets every "
       "client in"},
      {{"-allow=127.0.0.1/0"},
       "invalid value \"127.0.0.1/0\" for flag -allow: 127.0.0.1/0 has host bits set; did you "
       "mean 0.0.0.0/0?"},
      {{"-clients", "0"}, "invalid value \"0\" for flag -clients: value out of range"},
      {{"-clients=-2"}, "invalid value \"-2\" for flag -clients: value out of range"},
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

// -version prints the name and project()'s version to standard output and
// nothing to standard error, and the program does not start; =false and the
// like leave it off.
TEST(CommandLineTest, VersionPrintsToStandardOutputAndExitsZero) {
  const std::string version = std::string("serialgate ") + SERIALGATE_VERSION + "\n";
  ASSERT_TRUE(std::regex_match(version, std::regex("serialgate [0-9]+\\.[0-9]+\\.[0-9]+\n")));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-version"},
                                             {"--version=true"},
                                             {"-version=1", "-listen", "70000"},
                                             {"-version", "/dev/ttyUSB0", "-port", "COM9"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), args.begin(), args.end());
    for (bool withStdout : {false, true}) {
      Proc p;
      ASSERT_TRUE(p.Start(argv, withStdout));
      EXPECT_EQ(p.WaitExit(Ms(5000)), 0);
      EXPECT_EQ(p.Output(), withStdout ? version : "");
    }
  }
  Proc p;
  ASSERT_TRUE(p.Start({kBin, "-version=false", "-listen", "70000"}, true));
  EXPECT_EQ(p.WaitExit(Ms(5000)), 1);
  EXPECT_EQ(p.CountLines("listen tcp: address 70000: invalid port"), 1u) << p.Output();
  EXPECT_EQ(p.Output().find("serialgate "), std::string::npos) << p.Output();
}

TEST(StartupTest, ListenFailuresAreOneFatalLine) {
  NetInit();
  std::shared_ptr<Listener> busy;
  ASSERT_FALSE(ListenTcp(0, &busy));
  const std::string busyPort = std::to_string(busy->Port());
  const struct {
    std::string listen, bind, message;
  } cases[] = {
      {"70000", "", "listen tcp: address 70000: invalid port"},
      {busyPort, "", "listen tcp 0.0.0.0:" + busyPort + ": bind: Address already in use"},
      {busyPort, "127.0.0.1",
       "listen tcp 127.0.0.1:" + busyPort + ": bind: Address already in use"},
  };
  for (const auto& c : cases) {
    Proc p;
    std::vector<std::string> argv = {kBin, "-listen", c.listen, "-port", "/dev/null"};
    if (!c.bind.empty()) argv.insert(argv.end(), {"-bind", c.bind});
    ASSERT_TRUE(p.Start(argv));
    EXPECT_EQ(p.WaitExit(Ms(5000)), 1);
    auto lines = p.Lines();
    ASSERT_EQ(lines.size(), 1u) << p.Output();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)")));
    EXPECT_EQ(Message(lines[0]), c.message);
  }
}

// A start-up failure ends the process with status 1 even when standard
// error takes nothing: its line is waited for as long as a stop waits for
// the log, not for good.
TEST(StartupTest, AFatalErrorEndsTheProcessWhenNobodyReadsItsLog) {
  NetInit();
  std::shared_ptr<Listener> busy;
  ASSERT_FALSE(ListenTcp(0, &busy));
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  // Full before the program starts.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string fill(4096, '.');
  while (write(fds[1], fill.data(), fill.size()) > 0) {
  }
  fcntl(fds[1], F_SETFL, 0);
  auto start = Clock::now();
  pid_t pid = Spawn({kBin, "-listen", std::to_string(busy->Port()), "-port", "/dev/null"}, fds[1]);
  close(fds[1]);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitPid(pid, Ms(15000)), 1);
  EXPECT_LT(Clock::now() - start, Ms(10000));
  close(fds[0]);
}

// The program on a pseudo-terminal device that the test plays.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.Open(/*keepSlave=*/true));
    port_ = FreeTcpPort();
  }
  void Start(const std::string& device = "", const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {kBin, "-port", device.empty() ? pty_.path : device, "-listen",
                                     std::to_string(port_)};
    argv.insert(argv.end(), more.begin(), more.end());
    ASSERT_TRUE(proc_.Start(argv));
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
    // A line with a stamp and nothing after it tells the reader nothing.
    const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S.*)");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, stamp)) << l;
  }
  void Stop(int sig = SIGINT) { StopAndCheck(proc_, sig, Ms(4000)); }
  // The command line for device on port with this many places (-clients
  // only above 1, as a user writes it) and more.
  static std::vector<std::string> ArgsFor(const std::string& device, uint16_t port, int places,
                                          const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {kBin, "-port", device, "-listen", std::to_string(port)};
    argv.insert(argv.end(), more.begin(), more.end());
    if (places > 1) argv.insert(argv.end(), {"-clients", std::to_string(places)});
    return argv;
  }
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

// -bind: a client of an address the program was not told to listen on is
// refused, one of a bound address gets a session.
TEST_F(BridgeTest, ServesOnlyTheBoundAddresses) {
  for (const BindCase& c : BindCases()) {
    SCOPED_TRACE(c.bind);
    port_ = FreeTcpPort();
    Start("", {"-bind", c.bind});
    for (const char* host : c.refused) {
      int fd = ConnectTcp(host, port_, Ms(0));
      EXPECT_LT(fd, 0) << host;
      if (fd >= 0) close(fd);
    }
    for (const char* host : c.served) {
      const size_t from = proc_.Lines().size();
      int fd = Connect(host);
      ASSERT_GE(fd, 0) << host;
      Expect("---3", from);
      ExpectDuplex(fd, host, std::string("to ") + host);
      close(fd);
      Expect("Exit thread ReadTCP", from);
    }
    EXPECT_EQ(proc_.CountLines("Accepted"), c.served.size());
    Stop();
  }
}

// An address that is not on the machine yet (TEST-NET-1, only ever bound
// here) still starts the program, as at boot before the network is up.
TEST_F(BridgeTest, StartsOnAnAddressThatIsNotUpYet) {
  Start("", {"-bind", "192.0.2.1"});
  EXPECT_EQ(proc_.CountLines("listen tcp"), 0u);
  const std::string at = "192.0.2.1:" + std::to_string(port_);
  EXPECT_EQ(CountWhenAtLeast(at + " is not on this host yet; it will be served once it is", 1), 1u);
  Stop();
}

// The line after "Start exchange data" says what is served where; an
// address that is up gets no "not on this host" line.
TEST_F(BridgeTest, TheStartLineNamesTheDeviceSpeedModeAndEveryAddress) {
  const struct {
    std::vector<std::string> more;
    std::string what, where;
  } cases[] = {
      {{}, " at 115200 baud (raw) on ", "[::]:%"},
      {{"-baud", "9600", "-rfc2217", "-bind", "localhost"},
       " at 9600 baud (RFC 2217) on ",
       "127.0.0.1:% and [::1]:%"},
  };
  for (const auto& c : cases) {
    port_ = FreeTcpPort();
    Start("", c.more);
    std::string where = c.where;
    for (size_t at; (at = where.find('%')) != std::string::npos;)
      where.replace(at, 1, std::to_string(port_));
    const int start = Expect("Start exchange data");
    const int serving = Expect("Serving ");
    EXPECT_EQ(serving, start + 1) << proc_.Output();
    EXPECT_EQ(Message(proc_.Lines()[static_cast<size_t>(serving)]),
              "Serving " + pty_.path + c.what + where);
    EXPECT_EQ(proc_.CountLines("not on this host"), 0u);
    Stop();
  }
}

// What follows the options is ignored: the device and speed stay as the
// options set them, the program serves, and one line after the start lines
// names what it ignored, quoted where a word could mislead.
TEST_F(BridgeTest, ArgumentsAfterTheOptionsAreIgnoredAndNamedOnce) {
  const struct {
    std::vector<std::string> more;
    std::string line;
  } cases[] = {
      {{"--"}, ""},
      {{"/dev/ttyUSB0", "-port", "/dev/null", "-baud", "9600", "a b", ""},
       "Ignoring arguments after the options: /dev/ttyUSB0 -port /dev/null -baud 9600 \"a b\" "
       "\"\""},
      {{"--", "-port=/dev/null"}, "Ignoring arguments after the options: -port=/dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.more));
    port_ = FreeTcpPort();
    Start("", c.more);
    const int serving = Expect("Serving ");
    EXPECT_EQ(Message(proc_.Lines()[static_cast<size_t>(serving)]),
              "Serving " + pty_.path + " at 115200 baud (raw) on [::]:" + std::to_string(port_));
    // One batch with the start lines: once they are there, so is this one.
    EXPECT_EQ(proc_.CountLines("Ignoring arguments"), c.line.empty() ? 0u : 1u) << proc_.Output();
    if (!c.line.empty()) {
      EXPECT_EQ(Message(proc_.Lines()[static_cast<size_t>(serving) + 1]), c.line);
    }
    int fd = Connect();
    ASSERT_GE(fd, 0);
    Expect("---3");
    ExpectDuplex(fd, "to the device", "to the client");
    close(fd);
    Expect("Exit thread ReadTCP");
    Stop();
    EXPECT_EQ(proc_.CountLines("Ignoring arguments"), c.line.empty() ? 0u : 1u) << proc_.Output();
  }
}

// -allow: a client of another network is closed at once, with one line and
// nothing sent to it; it never opens the device, which takes no byte of it.
// A client of a listed network is served. IPv4 clients reach the
// dual-stack socket as IPv4-mapped IPv6 addresses.
TEST_F(BridgeTest, AllowLetsInTheListedNetworksOnly) {
  const struct {
    std::string allow, refused, served;
  } cases[] = {
      {"10.0.0.0/8,127.0.0.0/8", "::1", "127.0.0.1"},
      {"2001:db8::/32, ::1", "127.0.0.1", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allow);
    port_ = FreeTcpPort();
    Start("", {"-allow", c.allow});
    const size_t from = proc_.Lines().size();
    int refused = Connect(c.refused);
    ASSERT_GE(refused, 0);
    WriteAll(refused, "reset the board\n", 16);
    // Closed with its bytes unread, the connection ends in a reset.
    std::string got;
    const auto asked = Clock::now();
    ReadToEnd(refused, &got, Ms(5000));
    EXPECT_LT(Clock::now() - asked, Ms(4000)) << "the refused client was kept waiting";
    EXPECT_EQ(got, "");
    close(refused);
    const int line = Expect("Refused ", from);
    const std::string host = c.refused == "::1" ? "\\[::1\\]" : "127\\.0\\.0\\.1";
    EXPECT_TRUE(std::regex_match(Message(proc_.Lines()[static_cast<size_t>(line)]),
                                 std::regex("Refused " + host + ":[0-9]+: not in -allow")))
        << proc_.Output();
    int served = Connect(c.served);
    Expect("---3", from);
    // Only the served client's bytes reach the device.
    ExpectDuplex(served, "up", "down");
    close(served);
    Expect("Exit thread ReadComm", from);
    Expect("Exit thread ReadTCP", from);
    EXPECT_EQ(proc_.CountLines("Accepted"), 1u);
    EXPECT_EQ(proc_.CountLines("Refused "), 1u);
    EXPECT_EQ(proc_.CountLines("Open serial port failure"), 0u);
    Stop();
  }
}

// A flood of refused connections is a line or two a second in the log,
// with counts that add up to every connection refused.
TEST_F(BridgeTest, AFloodOfRefusedClientsIsSummarised) {
  Start("", {"-allow", "10.0.0.0/8"});
  const auto began = Clock::now();
  const int kFlood = 300;
  for (int i = 0; i < kFlood; i++) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    std::string got;
    ReadToEnd(fd, &got, Ms(5000));
    close(fd);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
  Stop();
  size_t refused = 0, lines = 0;
  const std::regex full("Refused 127\\.0\\.0\\.1:[0-9]+: not in -allow");
  const std::regex held("Refused 127\\.0\\.0\\.1 ([0-9]+) more times?: not in -allow");
  for (const std::string& m : Messages(proc_.Lines())) {
    std::smatch match;
    if (std::regex_match(m, full)) {
      refused++;
    } else if (std::regex_match(m, match, held)) {
      refused += std::stoul(match[1]);
    } else {
      EXPECT_EQ(m.find("Refused"), std::string::npos) << m;
      continue;
    }
    lines++;
  }
  EXPECT_EQ(refused, static_cast<size_t>(kFlood)) << proc_.Output();
  EXPECT_LE(lines, 2 * (static_cast<size_t>(seconds.count()) + 1)) << proc_.Output();
}

TEST_F(BridgeTest, ClientsGetTheFailureLineWhenThePortCannotBeOpened) {
  // Held by another program that takes no lock file: this test process
  // opens it first, exclusively.
  int holder = open(pty_.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
  Start();
  for (int i = 0; i < 2; i++) {
    int c = Connect();
    std::string got;
    EXPECT_TRUE(ReadToEnd(c, &got, Ms(5000)));
    EXPECT_EQ(got, "Open serial port failure\n");
    close(c);
  }
  EXPECT_EQ(CountWhenAtLeast(pty_.path + ": Device or resource busy", 2), 2u);
  // Once the port is free the program serves again.
  ioctl(holder, TIOCNXCL);
  close(holder);
  int c = Connect();
  Expect("---3");
  ASSERT_TRUE(WriteAll(c, "ok", 2));
  char buf[2];
  EXPECT_EQ(ReadFull(pty_.master, buf, 2, Ms(3000)), 2u);
  close(c);
  Stop();
}

// The UUCP lock file of the pseudo-terminal: its path below /dev, "/" as "_".
std::string LockFileOf(const std::string& dev) {
  std::string name = dev.substr(std::string("/dev/").size());
  std::replace(name.begin(), name.end(), '/', '_');
  return "/run/lock/LCK.." + name;
}

std::string FileText(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string PidText(long pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10ld\n", pid);
  return text;
}

// Programs that take UUCP locks and serialgate keep out of each other's way:
// a live process's lock turns a client away before the device is opened,
// a dead one's is taken over, and serialgate's own lock lasts as long as a
// session holds the port, ended by its client or by a stop. Where this user
// may not write the lock directory, one line says so and sessions go on.
TEST_F(BridgeTest, UucpLockFilesAreHonouredAndHeldForTheSession) {
  const std::string lock = LockFileOf(pty_.path);
  const bool lockable = access("/run/lock", W_OK) == 0;
  unlink(lock.c_str());
  Start();
  if (lockable) {
    // This test process stands for a terminal program holding the port.
    { std::ofstream(lock) << PidText(getpid()); }
    int c = Connect();
    std::string got;
    EXPECT_TRUE(ReadToEnd(c, &got, Ms(5000)));
    EXPECT_EQ(got, "Open serial port failure\n");
    close(c);
    Expect(pty_.path + ": locked by process " + std::to_string(getpid()) + " (" + lock + ")");
    EXPECT_EQ(FileText(lock), PidText(getpid()));
    // A lock whose process is gone is stale.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_EQ(WaitPid(dead, Ms(5000)), 0);
    { std::ofstream(lock) << PidText(dead); }
  }
  for (int stop = 0; stop < 2; stop++) {
    const size_t from = proc_.Lines().size();
    int c = Connect();
    Expect("---3", from);
    ExpectDuplex(c, "up", "down");
    if (lockable) {
      EXPECT_EQ(FileText(lock), PidText(proc_.pid()));
    }
    if (stop == 0) {
      close(c);
      Expect("Exit thread ReadComm", from);
      Expect("Exit thread ReadTCP", from);
    } else {
      Stop();
      close(c);
    }
    EXPECT_EQ(access(lock.c_str(), F_OK), -1) << "the lock outlived the session";
  }
  EXPECT_EQ(proc_.CountLines("Serial ports are used without lock files: "), lockable ? 0u : 1u)
      << proc_.Output();
  unlink(lock.c_str());
}

// A lock directory the program may not write (here made read-only in a
// mount namespace of its own, as root or, in a user namespace, as anyone)
// costs one line per run, and the sessions go on without lock files.
TEST_F(BridgeTest, ALockDirectoryThatCannotBeWrittenIsLoggedOnceAndSessionsGoOn) {
  std::vector<std::string> argv = {"/usr/bin/unshare"};
  if (geteuid() != 0) argv.push_back("--map-root-user");
  argv.insert(argv.end(), {"--mount", "/bin/sh", "-c",
                           "mount -o bind,ro /run/lock /run/lock && exec \"$0\" \"$@\"", kBin,
                           "-port", pty_.path, "-listen", std::to_string(port_)});
  ASSERT_TRUE(proc_.Start(argv));
  ASSERT_TRUE(WaitStarted(proc_)) << proc_.Output();
  for (int i = 0; i < 2; i++) {
    const size_t from = proc_.Lines().size();
    int c = Connect();
    Expect("---3", from);
    ExpectDuplex(c, "up", "down");
    close(c);
    Expect("Exit thread ReadComm", from);
    Expect("Exit thread ReadTCP", from);
  }
  EXPECT_EQ(proc_.CountLines("Serial ports are used without lock files: /run/lock: Read-only file "
                             "system"),
            1u)
      << proc_.Output();
  EXPECT_EQ(proc_.CountLines("Open serial port failure"), 0u);
  Stop();
}

// Encryption the README's way: a TLS terminator (stunnel) in front of
// -bind localhost. A client-side stunnel that checks the server's
// certificate stands for a remote user; the session is a plain one as far
// as the program can tell.
TEST_F(BridgeTest, ASessionRunsThroughATlsTerminator) {
  char tmpl[] = "/tmp/sgtlsXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  Proc openssl;
  ASSERT_TRUE(
      openssl.Start({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                     "/CN=localhost", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"},
                    true));
  ASSERT_EQ(openssl.WaitExit(Ms(20000)), 0) << openssl.Output();
  Start("", {"-bind", "localhost"});
  const uint16_t tlsPort = FreeTcpPort(), plainPort = FreeTcpPort();
  {
    std::ofstream conf(dir + "/stunnel.conf");
    conf << "foreground = yes\npid =\n"
         << "[gate]\naccept = 127.0.0.1:" << tlsPort << "\nconnect = localhost:" << port_
         << "\ncert = " << dir << "/cert.pem\nkey = " << dir << "/key.pem\n"
         << "[user]\nclient = yes\naccept = 127.0.0.1:" << plainPort
         << "\nconnect = 127.0.0.1:" << tlsPort << "\nCAfile = " << dir
         << "/cert.pem\nverifyPeer = yes\ncheckHost = localhost\n";
  }
  Proc stunnel;
  ASSERT_TRUE(stunnel.Start({"/usr/bin/stunnel4", dir + "/stunnel.conf"}));
  ASSERT_GE(stunnel.WaitForLine("Configuration successful", Ms(10000)), 0) << stunnel.Output();
  int c = ConnectTcp("127.0.0.1", plainPort);
  ASSERT_GE(c, 0);
  Expect("---3");
  ExpectDuplex(c, AllByteValues() + Pattern(64 << 10, 31), Pattern(64 << 10, 32));
  close(c);
  Expect("Exit thread ReadComm");
  Expect("Exit thread ReadTCP");
  // The TLS side of the terminator carried the session, not a shortcut.
  EXPECT_GE(stunnel.CountLines("connected remote server from 127.0.0.1"), 1u) << stunnel.Output();
  stunnel.Signal(SIGTERM);
  stunnel.WaitExit(Ms(5000));
  Stop();
  std::system(("rm -rf '" + dir + "'").c_str());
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
  EXPECT_EQ(CountWhenAtLeast("/dev/serialgate-no-such-port: No such file or directory", 3), 3u);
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

// A client that half-closes after its query gets the whole reply, however
// much of it came before its end of stream.
TEST_F(BridgeTest, AHalfClosedClientGetsAReplyThatComesInParts) {
  Start();
  int c = Connect();
  Expect("---3");
  ASSERT_TRUE(WriteAll(c, "read?\n", 6));
  char q[6];
  ASSERT_EQ(ReadFull(pty_.master, q, sizeof q, Ms(3000)), sizeof q);
  std::string reply;
  for (int i = 0; i < 10; i++) reply += "part " + std::to_string(i) + "\n";
  std::thread device([&] {
    for (int i = 0; i < 10; i++) {
      if (i > 0) std::this_thread::sleep_for(Ms(100));
      WriteAll(pty_.master, reply.data() + 7 * i, 7);
    }
  });
  std::this_thread::sleep_for(Ms(150));
  shutdown(c, SHUT_WR);
  std::string got;
  EXPECT_TRUE(ReadToEnd(c, &got, Ms(5000)));
  device.join();
  EXPECT_EQ(got, reply);
  close(c);
  Stop();
}

// An upload through an echoing device, then the client's end of stream:
// every byte comes back to that client, and none to the next one.
TEST(EchoDeviceTest, AHalfClosedUploadComesBackWholeAndNothingOfItReachesTheNextClient) {
  Proc dev;
  ASSERT_TRUE(dev.Start({SimdevPath()}, /*withStdout=*/true));
  ASSERT_GE(dev.WaitForLine("/dev/", Ms(5000)), 0) << dev.Output();
  const std::string path = dev.Lines()[0];
  const uint16_t port = FreeTcpPort();
  Proc bridge;
  ASSERT_TRUE(bridge.Start({kBin, "-port", path, "-listen", std::to_string(port)}));
  ASSERT_TRUE(WaitStarted(bridge)) << bridge.Output();
  for (uint32_t run = 0; run < 3; run++) {
    const std::string up = Pattern(1 << 20, 60 + run);
    int c = ConnectTcp("127.0.0.1", port);
    ASSERT_GE(c, 0);
    std::thread sender([&] {
      WriteAll(c, up.data(), up.size());
      shutdown(c, SHUT_WR);
    });
    std::string back;
    EXPECT_TRUE(ReadToEnd(c, &back, Ms(20000)));
    sender.join();
    close(c);
    std::printf("run %u: %zu of %zu bytes came back\n", run, back.size(), up.size());
    EXPECT_EQ(back.size(), up.size());
    EXPECT_TRUE(back == up) << "the echo differs";
    int next = ConnectTcp("127.0.0.1", port);
    ASSERT_GE(next, 0);
    ASSERT_TRUE(WriteAll(next, "next", 4));
    char buf[4] = {};
    EXPECT_EQ(ReadFull(next, buf, 4, Ms(5000)), 4u);
    EXPECT_EQ(std::string(buf, 4), "next") << "the next client got the last one's bytes";
    close(next);
  }
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.WaitExit(Ms(5000)), 0) << bridge.Output();
  dev.Signal(SIGTERM);
  EXPECT_EQ(dev.WaitExit(Ms(3000)), 0);
}

// A device that reads slowly gets every byte the log says reached it, also
// after the session has ended and the port was closed.
TEST_F(BridgeTest, ASlowDeviceGetsEveryByteTheLogCounted) {
  Start();
  int c = Connect();
  Expect("---3");
  const std::string up = Pattern(20000, 51);
  ASSERT_TRUE(WriteAll(c, up.data(), up.size()));
  close(c);
  std::string atDevice;
  char buf[512];
  bool endedFirst = false;
  while (atDevice.size() < up.size()) {
    size_t n = ReadFull(pty_.master, buf, sizeof buf, Ms(2000));
    if (n == 0) break;
    atDevice.append(buf, n);
    endedFirst = endedFirst || proc_.CountLines("Exit thread ReadTCP") > 0;
    std::this_thread::sleep_for(Ms(100));
  }
  EXPECT_TRUE(endedFirst) << "the session was meant to end while the device still read";
  EXPECT_EQ(atDevice.size(), up.size());
  EXPECT_TRUE(atDevice == up);
  Expect("Exit thread ReadComm");
  EXPECT_EQ(LoggedBytes("TCP->Serial "), up.size());
  Stop();
}

// A device far slower than the client's upload (64 bytes every 100 ms), and a
// client that closes or half-closes right after sending: the session gives up
// on the device at some point, but what the log counts as written reaches the
// device (a pseudo-terminal keeps it for its reader), and what was not written
// is counted by a line of its own. In RFC 2217 mode too, with a client that
// never negotiates and sends no 0xFF. While the session lasts the device
// takes at most kSlowTake, however long a loaded machine stretches it, and a
// pseudo-terminal holds 15 to 20 KiB (the more, the smaller the writes): the
// upload is well over the two together, so some of it is never taken.
TEST_F(BridgeTest, WhatASlowDeviceNeverTookIsCountedAndWhatTheLogCountedArrives) {
  struct Case {
    bool rfc2217;
    bool halfClose;
  };
  const Case cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  const std::regex dropped(R"(Dropped (\d+) bytes meant for the device)");
  const size_t kSlowTake = 8 << 10;
  const size_t kUpload = 48 << 10;
  for (bool rfc2217 : {false, true}) {
    Start("", rfc2217 ? std::vector<std::string>{"-rfc2217"} : std::vector<std::string>{});
    uint32_t seed = 70;
    for (const Case& k : cases) {
      if (k.rfc2217 != rfc2217) continue;
      SCOPED_TRACE(std::string(rfc2217 ? "rfc2217" : "raw") +
                   (k.halfClose ? " half-close" : " close"));
      const size_t from = proc_.Lines().size();
      const size_t sessionsBefore = proc_.CountLines("Exit thread ReadTCP");
      int c = Connect();
      Expect("---3", from);
      std::string up = Pattern(kUpload, seed++);
      for (char& b : up) b = static_cast<char>(static_cast<unsigned char>(b) % 0xF0);
      ASSERT_TRUE(WriteAll(c, up.data(), up.size()));
      if (k.halfClose) {
        shutdown(c, SHUT_WR);
      } else {
        close(c);
      }
      std::string atDevice;
      char buf[4096];
      // Slow while the session lasts.
      const auto giveUp = Clock::now() + Ms(60000);
      while (proc_.CountLines("Exit thread ReadTCP") == sessionsBefore) {
        ASSERT_LT(Clock::now(), giveUp) << "the session never ended";
        if (atDevice.size() < kSlowTake)
          atDevice.append(buf, ReadFull(pty_.master, buf, 64, Ms(3000)));
        std::this_thread::sleep_for(Ms(100));
      }
      // Then as fast as the rest comes: what the log counted (its lines all
      // came before the session's end) is waited for as long as a loaded
      // machine may take to pass it on, and anything past it for a while.
      std::vector<std::string> ended = Messages(proc_.Lines());
      ended.erase(ended.begin(), ended.begin() + static_cast<long>(from));
      const size_t counted = SumChunks(ended, "TCP->Serial ").total;
      for (auto end = Clock::now() + Ms(30000); atDevice.size() < counted && Clock::now() < end;)
        atDevice.append(buf, ReadFull(pty_.master, buf,
                                      std::min(sizeof buf, counted - atDevice.size()), Ms(500)));
      for (size_t n; (n = ReadFull(pty_.master, buf, sizeof buf, Ms(1500))) > 0;)
        atDevice.append(buf, n);
      if (k.halfClose) {
        std::string rest;
        EXPECT_TRUE(ReadToEnd(c, &rest, Ms(5000)));
        close(c);
      }
      Expect("Exit thread ReadComm", from);
      std::vector<std::string> session = Messages(proc_.Lines());
      session.erase(session.begin(), session.begin() + static_cast<long>(from));
      const size_t logged = SumChunks(session, "TCP->Serial ").total;
      size_t lost = 0;
      for (const auto& m : session) {
        std::smatch g;
        if (std::regex_match(m, g, dropped)) lost += std::stoul(g[1]);
      }
      std::printf("%zu of %zu bytes logged as written, %zu counted as dropped\n", logged, up.size(),
                  lost);
      EXPECT_LT(logged, up.size()) << "the device was meant to be too slow for the upload";
      EXPECT_EQ(atDevice.size(), logged);
      EXPECT_TRUE(atDevice == up.substr(0, atDevice.size()));
      EXPECT_EQ(logged + lost, up.size()) << proc_.Output();
    }
    Stop();
  }
}

// Clients that close after their reply, with the next one always queued:
// each hands over without the half-second a half-closing client alone may
// wait for late replies. Before the waiting one was noticed, every hand-over
// took at least that half-second.
TEST_F(BridgeTest, AQueuedClientIsServedSoonAfterTheLastOneClosed) {
  Start();
  int current = Connect();
  Expect("---3");
  std::vector<double> handOverMs;
  for (int round = 0; round < 6; round++) {
    ASSERT_TRUE(WriteAll(current, "q", 1));
    char b = 0;
    ASSERT_EQ(ReadFull(pty_.master, &b, 1, Ms(3000)), 1u);
    ASSERT_EQ(b, 'q');
    ASSERT_TRUE(WriteAll(pty_.master, "r", 1));
    ASSERT_EQ(ReadFull(current, &b, 1, Ms(3000)), 1u);
    int next = Connect();
    ASSERT_TRUE(WriteAll(next, "n", 1));
    std::this_thread::sleep_for(Ms(50));  // queued before the current one leaves
    const auto closed = Clock::now();
    close(current);
    ASSERT_EQ(ReadFull(pty_.master, &b, 1, Ms(3000)), 1u);
    ASSERT_EQ(b, 'n');
    handOverMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - closed).count());
    current = next;
  }
  close(current);
  std::sort(handOverMs.begin(), handOverMs.end());
  EXPECT_LT(handOverMs[handOverMs.size() / 2], 250.0) << "median hand-over in ms";
  Stop();
}

// Writes stream seed to fd until fd takes no more for a moment (every
// buffer on the way is full); the bytes written.
size_t FillUntilBlocked(int fd, uint32_t seed) {
  PatternStream stream(seed);
  char buf[4096];
  size_t written = 0;
  for (;;) {
    pollfd pf = {fd, POLLOUT, 0};
    if (poll(&pf, 1, 300) <= 0) return written;
    stream.Fill(buf, sizeof buf);
    // One byte at a time once a write is refused would be too slow: a short
    // write leaves the rest of the buffer for the next round.
    ssize_t n = send(fd, buf, sizeof buf, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) {
      const int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      n = write(fd, buf, sizeof buf);
      fcntl(fd, F_SETFL, flags);
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return written;
    written += static_cast<size_t>(n);
    // A pattern stream cannot step back: what was not taken is lost to it,
    // so the stream written is only ever whole-buffer pieces.
    if (static_cast<size_t>(n) < sizeof buf) return written;
  }
}

// A client that never reads and never closes (a laptop gone to sleep) holds
// the port until keep-alive gives up; with -takeover the next client ends
// its session at once. Nothing of the old session reaches the newcomer: the
// device's bytes the old client never took are gone, and of the old
// client's bytes the device gets at most what it was already given, never
// after the newcomer's.
TEST_F(BridgeTest, ANewcomerTakesOverFromAClientThatNeverReadsNorCloses) {
  Start("", {"-takeover"});
  int old = Connect();
  Expect("---3");
  // Both directions stuck: the device floods a client that never reads, and
  // the client floods a device that never reads.
  const size_t down = FillUntilBlocked(pty_.master, 51);
  const size_t up = FillUntilBlocked(old, 52);
  ASSERT_GT(down, 0u);
  ASSERT_GT(up, 0u);
  const size_t from = proc_.Lines().size();
  const auto connected = Clock::now();
  int next = Connect();
  ASSERT_TRUE(WriteAll(next, "hello", 5));
  // The device reads all it is given until the newcomer's bytes arrive.
  std::string atDevice;
  EXPECT_TRUE(ReadUntil(pty_.master, "hello", &atDevice, Ms(3000)));
  const auto firstByte = Clock::now();
  EXPECT_LT(firstByte - connected, Ms(1000));
  ASSERT_GE(atDevice.size(), 5u);
  EXPECT_EQ(atDevice.substr(atDevice.size() - 5), "hello");
  const std::string oldPart = atDevice.substr(0, atDevice.size() - 5);
  EXPECT_TRUE(oldPart == Pattern(oldPart.size(), 52)) << "not the old client's stream";
  EXPECT_LT(oldPart.size(), up);
  // One line names both peers; the old session ended before the new one.
  sockaddr_in mine{}, theirs{};
  socklen_t len = sizeof mine;
  getsockname(next, reinterpret_cast<sockaddr*>(&mine), &len);
  len = sizeof theirs;
  getsockname(old, reinterpret_cast<sockaddr*>(&theirs), &len);
  const std::string line = "Take over: 127.0.0.1:" + std::to_string(ntohs(mine.sin_port)) +
                           " replaces 127.0.0.1:" + std::to_string(ntohs(theirs.sin_port));
  const int takeOver = Expect(line, from);
  const int oldEnd = Expect("Exit thread ReadTCP", from);
  const int accepted = Expect("Accepted", from);
  EXPECT_LT(takeOver, oldEnd);
  EXPECT_LT(oldEnd, accepted);
  // Nothing the device sent before is left for the newcomer.
  ASSERT_TRUE(WriteAll(pty_.master, "fresh", 5));
  char got[5] = {};
  EXPECT_EQ(ReadFull(next, got, 5, Ms(3000)), 5u);
  EXPECT_EQ(std::string(got, 5), "fresh");
  // The old connection is closed (reset, as it left input unread): what it
  // still holds is the old stream's start, and then it ends.
  std::string rest;
  bool ended = false;
  for (auto end = Clock::now() + Ms(3000); !ended && Clock::now() < end;) {
    char buf[65536];
    pollfd pf = {old, POLLIN, 0};
    if (poll(&pf, 1, 100) <= 0) continue;
    ssize_t n = read(old, buf, sizeof buf);
    if (n > 0) rest.append(buf, static_cast<size_t>(n));
    ended = n == 0 || (n < 0 && errno == ECONNRESET);
  }
  EXPECT_TRUE(ended);
  EXPECT_LE(rest.size(), down);
  EXPECT_TRUE(rest == Pattern(rest.size(), 51));
  close(old);
  close(next);
  Stop();
}

// A newcomer that takes over from a client whose bytes the device is not
// taking (a line held by flow control, a pseudo-terminal nobody reads) does
// not wait for the write under way: while the device still takes nothing, the
// old client's rest is given up and counted, and once the device reads again
// it gets no more of the old client's stream than had been written before
// the newcomer got in, then the newcomer's bytes. With one client at a time,
// and with every place of a shared port taken, the oldest replaced.
TEST_F(BridgeTest, ATakeOverGivesUpTheWriteTheDeviceIsNotTaking) {
  const struct {
    const char* mode;
    std::vector<std::string> args;
    bool shared;
  } cases[] = {
      {"one client", {"-takeover"}, false},
      {"shared", {"-clients", "2", "-takeover"}, true},
  };
  const std::regex dropped(R"(Dropped (\d+) bytes meant for the device)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Start("", c.args);
    int old = Connect();
    Expect(c.shared ? "joined; clients: 1" : "---3");
    int other = -1;
    if (c.shared) {
      other = Connect();
      Expect("joined; clients: 2");
    }
    // The device reads nothing: the old client's upload fills the line and
    // then its connection, with a write to the device under way.
    const size_t up = FillUntilBlocked(old, 53);
    ASSERT_GT(up, 0u);
    const size_t from = proc_.Lines().size();
    int next = Connect();
    ASSERT_TRUE(WriteAll(next, "hello", 5));
    const int takeOver = Expect("Take over: ", from);
    ASSERT_GE(takeOver, 0);
    // Given up while the device still takes nothing.
    const int given = Expect("Dropped ", from);
    if (given >= 0) {
      std::smatch g;
      const std::string line = Message(proc_.Lines()[static_cast<size_t>(given)]);
      EXPECT_TRUE(std::regex_match(line, g, dropped) && std::stoul(g[1]) > 0) << line;
    }
    std::vector<std::string> before = Messages(proc_.Lines());
    before.resize(static_cast<size_t>(takeOver));
    const size_t written = SumChunks(before, "TCP->Serial ").total;
    std::string atDevice;
    EXPECT_TRUE(ReadUntil(pty_.master, "hello", &atDevice, Ms(5000)));
    ASSERT_GE(atDevice.size(), 5u);
    EXPECT_EQ(atDevice.substr(atDevice.size() - 5), "hello");
    const std::string oldPart = atDevice.substr(0, atDevice.size() - 5);
    EXPECT_TRUE(oldPart == Pattern(oldPart.size(), 53)) << "not the old client's stream";
    EXPECT_LE(oldPart.size(), written) << "the old client's write went on after the take-over";
    // The newcomer is served.
    ASSERT_TRUE(WriteAll(pty_.master, "fresh", 5));
    char got[5] = {};
    EXPECT_EQ(ReadFull(next, got, 5, Ms(3000)), 5u);
    EXPECT_EQ(std::string(got, 5), "fresh");
    for (int fd : {old, other, next})
      if (fd >= 0) close(fd);
    Stop();
    char sink[4096];
    while (ReadFull(pty_.master, sink, sizeof sink, Ms(200)) > 0) {
    }
  }
}

// Client i's bytes: a pattern in its own alphabet (the top two bits are
// i), so that the device can tell each client's bytes apart and check
// their order.
std::string Alphabet(size_t len, int i) {
  std::string out = Pattern(len, 60 + i);
  for (char& c : out) c = static_cast<char>((static_cast<unsigned char>(c) & 0x3F) | (i << 6));
  return out;
}

// -clients 3: three clients share the device, each gets every byte it sent
// and each one's bytes reach the device whole and in order; a fourth waits
// in the queue (the device gets nothing of it) until a place frees.
TEST_F(BridgeTest, ThreeClientsShareThePortAndAFourthWaitsForAPlace) {
  Start("", {"-clients", "3"});
  int c[3];
  for (int i = 0; i < 3; i++) {
    c[i] = Connect();
    Expect("joined; clients: " + std::to_string(i + 1));
  }
  const size_t upLen = 1 << 20, downLen = 2 << 20;
  std::string up[3];
  for (int i = 0; i < 3; i++) up[i] = Alphabet(upLen, i);
  const std::string down = Pattern(downLen, 70);
  std::vector<std::thread> threads;
  std::string atClient[3];
  std::string atDevice;
  for (int i = 0; i < 3; i++) {
    threads.emplace_back([&, i] { WriteAll(c[i], up[i].data(), up[i].size()); });
    threads.emplace_back([&, i] {
      atClient[i].resize(downLen);
      atClient[i].resize(ReadFull(c[i], &atClient[i][0], downLen, Ms(20000)));
    });
  }
  threads.emplace_back([&] { WriteAll(pty_.master, down.data(), down.size()); });
  threads.emplace_back([&] {
    atDevice.resize(3 * upLen);
    atDevice.resize(ReadFull(pty_.master, &atDevice[0], 3 * upLen, Ms(20000)));
  });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(atClient[i] == down) << "client " << i << " got " << atClient[i].size();
    std::string mine;
    for (char b : atDevice)
      if ((static_cast<unsigned char>(b) >> 6) == i) mine.push_back(b);
    EXPECT_TRUE(mine == up[i]) << "client " << i << ": " << mine.size() << " of " << upLen;
  }
  EXPECT_EQ(LoggedBytes("Serail->TCP "), downLen);  // once per chunk, not per client
  EXPECT_EQ(LoggedBytes("TCP->Serial "), 3 * upLen);
  // The fourth is not let in while three are served.
  int fourth = Connect();
  ASSERT_TRUE(WriteAll(fourth, "\xC1", 1));
  char b = 0;
  EXPECT_EQ(ReadFull(pty_.master, &b, 1, Ms(500)), 0u);
  EXPECT_EQ(proc_.CountLines("joined; clients: "), 3u);
  close(c[1]);
  EXPECT_EQ(ReadFull(pty_.master, &b, 1, Ms(3000)), 1u);
  EXPECT_EQ(b, '\xC1');
  Expect("left; clients: 2");
  Expect("joined; clients: 3");
  // The others go on undisturbed.
  ASSERT_TRUE(WriteAll(pty_.master, "all", 3));
  for (int fd : {c[0], c[2], fourth}) {
    char got[3] = {};
    EXPECT_EQ(ReadFull(fd, got, 3, Ms(3000)), 3u);
    EXPECT_EQ(std::string(got, 3), "all");
  }
  for (int fd : {c[0], c[2], fourth}) close(fd);
  Expect("left; clients: 0");
  Stop();
}

// Whatever the places, a client that closes while the device talks gives
// its place to the one waiting at once: writing to it fails, and nobody
// waits for replies to a client that has gone. One that only ended its
// sending side gives it up once the device pauses for a moment, as a reply
// still coming would not. Lingering for the usual half second of quiet would
// keep the waiting one out for the reply limit, 5 s.
TEST_F(BridgeTest, AClientThatEndsItsStayWhileTheDeviceTalksGivesItsPlaceAtOnce) {
  const struct {
    int places;
    bool halfClose;
    Ms tick;  // how often the device talks
  } cases[] = {
      {1, false, Ms(5)},
      {2, false, Ms(5)},
      {1, true, Ms(100)},
      {2, true, Ms(100)},
  };
  for (const auto& c : cases) {
    const int places = c.places;
    SCOPED_TRACE("places " + std::to_string(places) + (c.halfClose ? ", half-close" : ", close"));
    Proc p;
    const uint16_t port = FreeTcpPort();
    ASSERT_TRUE(p.Start(ArgsFor(pty_.path, port, places)));
    ASSERT_TRUE(WaitStarted(p));
    std::vector<int> in;
    for (int i = 0; i < places; i++) {
      in.push_back(ConnectTcp("127.0.0.1", port));
      ASSERT_GE(in.back(), 0);
      while (p.CountLines("Accepted") < in.size() && p.WaitForLine("Accepted", Ms(5000)) >= 0)
        std::this_thread::sleep_for(Ms(10));
    }
    std::atomic<bool> talking{true};
    std::thread talker([&] {
      while (talking.load()) {
        if (write(pty_.master, "tick\n", 5) < 0 && errno != EAGAIN) break;
        std::this_thread::sleep_for(c.tick);
      }
    });
    // Every other client reads all the while, so none falls behind.
    std::vector<std::thread> readers;
    for (size_t i = 1; i < in.size(); i++) {
      readers.emplace_back([fd = in[i]] {
        std::string sink;
        ReadToEnd(fd, &sink, Ms(30000));
      });
    }
    const int waiting = ConnectTcp("127.0.0.1", port);
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(WriteAll(waiting, "\xC1", 1));
    char b = 0;
    EXPECT_EQ(ReadFull(pty_.master, &b, 1, Ms(300)), 0u) << "let in while every place is taken";
    // A close with nothing unread is an orderly end of stream, as a client
    // that is done sends; what the device says next meets a closed socket.
    char sink[65536];
    while (recv(in[0], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    const auto closed = Clock::now();
    if (c.halfClose) {
      shutdown(in[0], SHUT_WR);
    } else {
      close(in[0]);
    }
    EXPECT_EQ(ReadFull(pty_.master, &b, 1, Ms(8000)), 1u);
    EXPECT_LT(Clock::now() - closed, Ms(2500));
    EXPECT_EQ(b, '\xC1');
    talking.store(false);
    talker.join();
    close(waiting);
    if (c.halfClose) close(in[0]);
    for (size_t i = 1; i < in.size(); i++) shutdown(in[i], SHUT_RDWR);
    for (auto& t : readers) t.join();
    for (size_t i = 1; i < in.size(); i++) close(in[i]);
    StopAndCheck(p, SIGINT, Ms(4000));
  }
}

// A device behind a name that may move (as /dev/serial/by-id links do), for
// -hold: it vanishes when its pty's master closes and returns as a new pty
// under the same name.
class HeldDevice {
 public:
  bool Open() {
    char tmpl[] = "/tmp/sgholdXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    link_ = dir_ + "/device";
    // Readable by a user without root, as the program may run as one.
    chmod(dir_.c_str(), 0755);
    return Return();
  }
  // The name goes first, as a by-id link goes with its device: the pty's
  // number is soon another's.
  void Vanish() {
    unlink(link_.c_str());
    pty_.reset();
  }
  // A new pty under the name, switched in one rename.
  bool Return() {
    pty_ = std::make_unique<Pty>();
    if (!pty_->Open(/*keepSlave=*/true)) return false;
    const std::string next = dir_ + "/next";
    unlink(next.c_str());
    return symlink(pty_->path.c_str(), next.c_str()) == 0 &&
           rename(next.c_str(), link_.c_str()) == 0;
  }
  int master() const { return pty_ ? pty_->master : -1; }
  int slave() const { return pty_ ? pty_->slave : -1; }
  const std::string& name() const { return link_; }
  ~HeldDevice() {
    unlink(link_.c_str());
    rmdir(dir_.c_str());
  }

 private:
  std::string dir_, link_;
  std::unique_ptr<Pty> pty_;
};

// With -hold, a device that vanishes and comes back under its name keeps its
// clients connected, one or several: what they send meanwhile is dropped and
// counted, never written to the next device, and bytes flow both ways again
// once it is back.
TEST_F(BridgeTest, HeldClientsStayThroughADeviceThatVanishesAndReturns) {
  for (int places : {1, 2}) {
    SCOPED_TRACE("places " + std::to_string(places));
    HeldDevice dev;
    ASSERT_TRUE(dev.Open());
    Proc p;
    const uint16_t port = FreeTcpPort();
    ASSERT_TRUE(p.Start(ArgsFor(dev.name(), port, places, {"-hold", "20s"})));
    ASSERT_TRUE(WaitStarted(p));
    std::vector<int> cs;
    for (int i = 0; i < places; i++) {
      cs.push_back(ConnectTcp("127.0.0.1", port));
      ASSERT_GE(cs.back(), 0);
    }
    // Each client's byte reaches the device: every one is served.
    for (int i = 0; i < places; i++) {
      const char mark = static_cast<char>('a' + i);
      ASSERT_TRUE(WriteAll(cs[static_cast<size_t>(i)], &mark, 1));
      char b = 0;
      ASSERT_EQ(ReadFull(dev.master(), &b, 1, Ms(5000)), 1u);
      EXPECT_EQ(b, mark);
    }
    dev.Vanish();
    ASSERT_GE(p.WaitForLine("Serial device " + dev.name() + " gone: ", Ms(5000)), 0) << p.Output();
    ASSERT_GE(p.WaitForLine("Serial device " + dev.name() + " away: ", Ms(5000)), 0) << p.Output();
    // Typed at a board that is off: it must not reach the next one.
    ASSERT_TRUE(WriteAll(cs[0], "lost", 4));
    ASSERT_GE(p.WaitForLine("Serial device " + dev.name() + " away", Ms(5000)), 0);
    std::this_thread::sleep_for(Ms(300));
    const auto returned = Clock::now();
    ASSERT_TRUE(dev.Return());
    ASSERT_GE(p.WaitForLine("Serial device " + dev.name() + " back after ", Ms(5000)), 0)
        << p.Output();
    EXPECT_LT(Clock::now() - returned, Ms(3000));
    EXPECT_GE(p.WaitForLine("Dropped 4 bytes sent while the device was away", Ms(3000)), 0)
        << p.Output();
    ASSERT_TRUE(WriteAll(cs.back(), "new", 3));
    char got[8] = {};
    EXPECT_EQ(ReadFull(dev.master(), got, 3, Ms(5000)), 3u);
    EXPECT_EQ(std::string(got, 3), "new");
    ASSERT_TRUE(WriteAll(dev.master(), "out", 3));
    for (int fd : cs) {
      char out[3] = {};
      EXPECT_EQ(ReadFull(fd, out, 3, Ms(5000)), 3u);
      EXPECT_EQ(std::string(out, 3), "out");
    }
    for (int fd : cs) close(fd);
    StopAndCheck(p, SIGINT, Ms(4000));
    EXPECT_EQ(p.CountLines("Accepted"), static_cast<size_t>(places)) << "a client was served anew";
  }
}

// With -hold and line control: the client is told the carrier and DSR
// dropped while the device is away and raised when it is back, and the
// speed and format it set are set again on the device that returns. Nothing
// spins meanwhile.
TEST_F(BridgeTest, AHeldRfc2217ClientIsToldOfTheCarrierAndGetsItsLineBack) {
  HeldDevice dev;
  ASSERT_TRUE(dev.Open());
  Proc p;
  const uint16_t port = FreeTcpPort();
  ASSERT_TRUE(p.Start(
      {kBin, "-port", dev.name(), "-listen", std::to_string(port), "-hold", "30s", "-rfc2217"}));
  ASSERT_TRUE(WaitStarted(p));
  const int c = ConnectTcp("127.0.0.1", port);
  ASSERT_GE(c, 0);
  // The carrier and DSR bits of the next NOTIFY-MODEMSTATE; -1 when none
  // comes in time.
  std::string got;
  auto nextCarrier = [&]() -> int {
    const std::string head = "\xff\xfa\x2c\x6b";
    const auto end = Clock::now() + Ms(5000);
    for (;;) {
      const size_t at = got.find(head);
      if (at != std::string::npos && got.size() > at + head.size()) {
        const int v = static_cast<unsigned char>(got[at + head.size()]);
        got.erase(0, at + head.size() + 1);
        return v & 0xA0;
      }
      const auto left = std::chrono::duration_cast<Ms>(end - Clock::now());
      if (left.count() <= 0) return -1;
      std::string more;
      ReadUntil(c, head, &more, std::min(left, Ms(100)));
      got += more;
    }
  };
  // WILL COM-PORT-OPTION, then SET-BAUDRATE 57600.
  const std::string setup = std::string("\xff\xfb\x2c") + "\xff\xfa\x2c\x01" +
                            std::string("\x00\x00\xe1\x00", 4) + "\xff\xf0";
  ASSERT_TRUE(WriteAll(c, setup.data(), setup.size()));
  // The state at agreement: a device that is there has its carrier.
  EXPECT_EQ(nextCarrier(), 0xA0);
  ASSERT_GE(p.WaitForLine("Line baud 57600", Ms(5000)), 0) << p.Output();
  dev.Vanish();
  EXPECT_EQ(nextCarrier(), 0) << "CD and DSR dropped";
  ASSERT_GE(p.WaitForLine("Serial device " + dev.name() + " away: ", Ms(5000)), 0);
  const double cpu = CpuSeconds(p.pid());
  std::this_thread::sleep_for(Ms(1500));
  EXPECT_LT(CpuSeconds(p.pid()) - cpu, 0.2) << "CPU seconds spent waiting for the device";
  ASSERT_TRUE(dev.Return());
  EXPECT_EQ(nextCarrier(), 0xA0) << "CD and DSR back";
  termios t{};
  ASSERT_EQ(tcgetattr(dev.slave(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600)) << "the speed the client set";
  ASSERT_TRUE(WriteAll(c, "new", 3));
  char back[3] = {};
  EXPECT_EQ(ReadFull(dev.master(), back, 3, Ms(5000)), 3u);
  EXPECT_EQ(std::string(back, 3), "new");
  close(c);
  StopAndCheck(p, SIGINT, Ms(4000));
}

// A hold runs out: the clients are disconnected as without -hold, the port is
// given up and the next client is served as usual once the device is back. A
// stop during a hold ends the program at once.
TEST_F(BridgeTest, AHoldThatRunsOutEndsTheSessionAndAStopDuringOneIsTakenAtOnce) {
  HeldDevice dev;
  ASSERT_TRUE(dev.Open());
  Proc p;
  const uint16_t port = FreeTcpPort();
  ASSERT_TRUE(p.Start({kBin, "-port", dev.name(), "-listen", std::to_string(port), "-hold", "1s"}));
  ASSERT_TRUE(WaitStarted(p));
  int c = ConnectTcp("127.0.0.1", port);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(WriteAll(c, "a", 1));
  char b = 0;
  ASSERT_EQ(ReadFull(dev.master(), &b, 1, Ms(5000)), 1u);
  dev.Vanish();
  std::string rest;
  const auto gone = Clock::now();
  EXPECT_TRUE(ReadToEnd(c, &rest, Ms(10000))) << "the client stayed connected";
  EXPECT_GE(Clock::now() - gone, Ms(900)) << "the hold did not hold";
  EXPECT_GE(p.WaitForLine("Serial device " + dev.name() + " did not come back within 1s", Ms(3000)),
            0)
      << p.Output();
  close(c);
  ASSERT_TRUE(dev.Return());
  c = ConnectTcp("127.0.0.1", port);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(WriteAll(c, "b", 1));
  EXPECT_EQ(ReadFull(dev.master(), &b, 1, Ms(5000)), 1u);
  EXPECT_EQ(b, 'b');
  // Away again, and a stop while held.
  dev.Vanish();
  ASSERT_GE(p.WaitForLine("Serial device " + dev.name() + " away: ", Ms(5000),
                          static_cast<size_t>(p.WaitForLine("did not come back", Ms(10)))),
            0);
  StopAndCheck(p, SIGTERM, Ms(1500));
  close(c);
}

// Whatever the places, a stop while the device takes nothing (flow control,
// a reader that stopped) ends the program at once, and the client's end is
// logged with its cause, never as a bare time stamp.
TEST_F(BridgeTest, AStopWhileTheDeviceTakesNothingEndsAtOnceWithEveryLineSaid) {
  for (int places : {1, 2}) {
    SCOPED_TRACE("places " + std::to_string(places));
    Proc p;
    const uint16_t port = FreeTcpPort();
    ASSERT_TRUE(p.Start(ArgsFor(pty_.path, port, places)));
    ASSERT_TRUE(WaitStarted(p));
    const int c = ConnectTcp("127.0.0.1", port);
    ASSERT_GE(c, 0);
    // Nobody reads the device: its queue fills and the write waits.
    const std::string up = Pattern(size_t{4} << 20, 9);
    std::thread writer([&] { WriteAll(c, up.data(), up.size()); });
    const size_t before = p.CountLines("TCP->Serial ");
    ASSERT_GE(p.WaitForLine("TCP->Serial ", Ms(5000)), 0);
    // The device's queue is full once the chunk lines stop coming.
    size_t now = p.CountLines("TCP->Serial ");
    for (size_t last = before; now != last;) {
      last = now;
      std::this_thread::sleep_for(Ms(300));
      now = p.CountLines("TCP->Serial ");
    }
    StopAndCheck(p, SIGTERM, Ms(4000));
    EXPECT_EQ(p.CountLines("Dropped "), 1u) << p.Output();
    shutdown(c, SHUT_RDWR);
    writer.join();
    close(c);
    // What the test's pty holds for the next case is thrown away.
    tcflush(pty_.master, TCIOFLUSH);
  }
}

// -clients 2 -takeover: a newcomer when both places are taken replaces the
// client connected longest; the other stays undisturbed.
TEST_F(BridgeTest, WithEveryPlaceTakenANewcomerReplacesTheOldestClient) {
  Start("", {"-clients", "2", "-takeover"});
  int oldest = Connect();
  Expect("joined; clients: 1");
  int other = Connect();
  Expect("joined; clients: 2");
  int newcomer = Connect();
  Expect("Take over: 127.0.0.1:");
  Expect("joined; clients: 2", static_cast<size_t>(Expect("Take over: ")));
  // The oldest's connection ends; the newcomer's bytes reach the device.
  std::string rest;
  EXPECT_TRUE(ReadToEnd(oldest, &rest, Ms(3000)));
  EXPECT_EQ(rest, "");
  ASSERT_TRUE(WriteAll(newcomer, "new", 3));
  char got[3] = {};
  EXPECT_EQ(ReadFull(pty_.master, got, 3, Ms(3000)), 3u);
  EXPECT_EQ(std::string(got, 3), "new");
  ASSERT_TRUE(WriteAll(pty_.master, "both", 4));
  for (int fd : {other, newcomer}) {
    char four[4] = {};
    EXPECT_EQ(ReadFull(fd, four, 4, Ms(3000)), 4u);
    EXPECT_EQ(std::string(four, 4), "both");
  }
  for (int fd : {oldest, other, newcomer}) close(fd);
  Expect("left; clients: 0");
  Stop();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Peak resident memory of the process, in KiB.
long VmHwmKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// One client never reads while the device streams 16 MiB at full speed: it
// is dropped with a line naming it and what it missed; the other gets every
// byte, at the device's pace, and the memory stays bounded.
TEST_F(BridgeTest, AClientThatNeverReadsIsDroppedAndTheOtherGetsEveryByte) {
  Start("", {"-clients", "2"});
  int stuck = Connect();
  Expect("joined; clients: 1");
  int reader = Connect();
  Expect("joined; clients: 2");
  // The device streams far faster than any line: a reader held off its CPU
  // for a few milliseconds falls a queue behind too. The stuck client's
  // socket takes little, so it is a queue behind well before the reader's
  // socket (which grows as it reads) has filled, whatever the scheduler does.
  const int small = 4096;
  setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const long before = VmHwmKiB(proc_.pid());
  const size_t total = 16 << 20;
  std::thread device([&] {
    PatternStream stream(80);
    std::vector<char> buf(1 << 16);
    for (size_t at = 0; at < total; at += buf.size()) {
      stream.Fill(buf.data(), buf.size());
      if (!WriteAll(pty_.master, buf.data(), buf.size())) return;
    }
  });
  std::string got(total, '\0');
  got.resize(ReadFull(reader, &got[0], total, Ms(60000)));
  if (got.size() < total) {
    // The device's writer waits for room that may never come: what it
    // still writes is taken here, so the test fails rather than hangs.
    std::thread drain([&] {
      char sink[1 << 16];
      while (ReadFull(pty_.slave, sink, sizeof sink, Ms(1000)) > 0) {
      }
    });
    device.join();
    drain.join();
  } else {
    device.join();
  }
  EXPECT_TRUE(got == Pattern(total, 80)) << got.size() << " of " << total;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(stuck, reinterpret_cast<sockaddr*>(&addr), &len);
  Expect("Client 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
         " dropped: it fell behind the device, ");
  EXPECT_EQ(proc_.CountLines(" dropped: it fell behind"), 1u);
  // 1 MiB of queue and the reads in flight, far from the 16 MiB streamed.
  // A sanitizer's allocator keeps freed memory and shadow beside it, which
  // says nothing of the program's own.
  const long hwm = VmHwmKiB(proc_.pid());
  EXPECT_GT(before, 0);
  if (!kSanitized) {
    EXPECT_LT(hwm - before, 8 * 1024) << "VmHWM in KiB grew from " << before << " to " << hwm;
  }
  close(stuck);
  close(reader);
  Stop();
}

// A line speed no device has (-baud 4000000000 would give a client 1.6 GB
// of queue): a client that never reads holds the device back once its
// bounded queue is full, and the memory stays far below what it asked for.
TEST_F(BridgeTest, AClientsQueueIsBoundedWhateverTheBaudSays) {
  Start("", {"-clients", "2", "-baud", "4000000000"});
  int stuck = Connect();
  Expect("joined; clients: 1");
  const int small = 4096;
  setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const long before = VmHwmKiB(proc_.pid());
  const int flags = fcntl(pty_.master, F_GETFL);
  fcntl(pty_.master, F_SETFL, flags | O_NONBLOCK);
  // The device writes until the program stops taking its bytes for two
  // seconds, or far past any bound.
  const size_t far = size_t{64} << 20;
  const std::string block = Pattern(1 << 16, 81);
  size_t written = 0;
  auto progress = std::chrono::steady_clock::now();
  while (written < far && std::chrono::steady_clock::now() - progress < Ms(2000)) {
    pollfd p = {pty_.master, POLLOUT, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t r = write(pty_.master, block.data(), block.size());
    if (r > 0) {
      written += static_cast<size_t>(r);
      progress = std::chrono::steady_clock::now();
    }
  }
  fcntl(pty_.master, F_SETFL, flags);
  // 16 MiB of queue, the sockets' buffers and the reads in flight.
  EXPECT_LT(written, size_t{40} << 20);
  const long hwm = VmHwmKiB(proc_.pid());
  EXPECT_GT(before, 0);
  if (!kSanitized) {
    EXPECT_LT(hwm - before, 40 * 1024) << "VmHWM in KiB grew from " << before << " to " << hwm;
  }
  EXPECT_EQ(proc_.CountLines(" dropped: "), 0u);  // a lone client is waited for
  close(stuck);
  Expect("left; clients: 0", 0, Ms(15000));
  Stop();
}

// Threads of processes whose real user is this process's: what a limit on
// processes (RLIMIT_NPROC, systemd's TasksMax alike) counts.
int TasksOfThisUser() {
  int tasks = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return -1;
  const std::string uid = std::to_string(getuid());
  while (dirent* e = readdir(proc.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/status");
    std::string key, value;
    bool mine = false;
    while (f >> key >> value) {
      if (key == "Uid:") mine = value == uid;
      if (key == "Threads:" && mine) tasks += std::stoi(value);
      f.ignore(1 << 20, '\n');
    }
  }
  return tasks;
}

// A system that has no thread to give (a limit on the user's processes)
// turns clients away with a line naming the client and the worker that
// could not start; every client that joined has its line for leaving, and
// once they have gone the port serves again.
TEST_F(BridgeTest, ClientsTurnedAwayForWantOfThreadsAreNamedAndEveryJoinedOneLeaves) {
  if (geteuid() == 0) GTEST_SKIP() << "root is not held to a process limit; runs unprivileged";
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit (util-linux)";
  const int tasks = TasksOfThisUser();
  ASSERT_GT(tasks, 0);
  // Some 40 threads more than this user runs now: far fewer than 60
  // clients need (two each).
  ASSERT_TRUE(
      proc_.Start({"/usr/bin/prlimit", "--nproc=" + std::to_string(tasks + 40), kBin, "-port",
                   pty_.path, "-listen", std::to_string(port_), "-clients", "60"}));
  ASSERT_TRUE(WaitStarted(proc_)) << proc_.Output();
  auto waitCount = [&](const std::string& text, size_t want) {
    const auto end = Clock::now() + Ms(20000);
    while (proc_.CountLines(text) < want && Clock::now() < end) std::this_thread::sleep_for(Ms(20));
    return proc_.CountLines(text);
  };
  std::vector<int> clients;
  for (int i = 0; i < 60; i++) clients.push_back(Connect());
  EXPECT_EQ(waitCount(" joined; ", 60), 60u) << proc_.Output();
  const int away = Expect(" turned away: thread ");
  EXPECT_TRUE(std::regex_match(
      Message(proc_.Lines()[static_cast<size_t>(away)]),
      std::regex("Client 127\\.0\\.0\\.1:[0-9]+ turned away: thread (WriteTCP|ReadTCP) cannot "
                 "start: .+")))
      << proc_.Output();
  for (int fd : clients) close(fd);
  EXPECT_EQ(waitCount(" left; ", 60), 60u) << proc_.Output();
  EXPECT_EQ(proc_.CountLines(" joined; "), 60u) << proc_.Output();
  const size_t from = proc_.Lines().size();
  int again = Connect();
  Expect("joined; clients: 1", from);
  ExpectDuplex(again, "up", "down");
  close(again);
  Stop();
}

// Out of descriptors, a client waits in the listening queue rather than be
// accepted and dropped: each is served once others have left. The limits
// straddle the point where the program runs out, so that the last
// descriptor is met by the accept and by what follows it.
TEST_F(BridgeTest, OutOfDescriptorsClientsWaitRatherThanBeDropped) {
  // UndefinedBehaviorSanitizer opens a pipe to check memory before it reads
  // a vtable: out of descriptors, it takes every object for a bad one.
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own";
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit (util-linux)";
  const int kClients = 8;
  for (int limit : {13, 14, 15, 16}) {
    SCOPED_TRACE(limit);
    port_ = FreeTcpPort();
    ASSERT_TRUE(proc_.Start({"/usr/bin/prlimit", "--nofile=" + std::to_string(limit), kBin, "-port",
                             pty_.path, "-listen", std::to_string(port_), "-clients", "60"}));
    ASSERT_TRUE(WaitStarted(proc_)) << proc_.Output();
    auto waitCount = [&](const std::string& text, size_t want) {
      const auto end = Clock::now() + Ms(10000);
      while (proc_.CountLines(text) < want && Clock::now() < end)
        std::this_thread::sleep_for(Ms(10));
      return proc_.CountLines(text);
    };
    std::vector<int> clients;
    for (int i = 0; i < kClients; i++) clients.push_back(Connect());
    Expect("Too many open files");
    // Each client that leaves makes room for the next.
    for (int i = 0; i < kClients; i++) {
      EXPECT_GE(waitCount(" joined; ", static_cast<size_t>(i) + 1), static_cast<size_t>(i) + 1)
          << proc_.Output();
      close(clients[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(waitCount(" left; ", kClients), static_cast<size_t>(kClients)) << proc_.Output();
    EXPECT_EQ(proc_.CountLines(" joined; "), static_cast<size_t>(kClients)) << proc_.Output();
    for (const std::string& m : Messages(proc_.Lines()))
      EXPECT_EQ(m.find("->127.0.0.1:"), std::string::npos) << "a client was dropped: " << m;
    Stop();
  }
}

// A stop request sent the moment the first line appears is a stop like any
// other: status 0, "Shutdown." last.
TEST_F(BridgeTest, AStopRequestAtTheFirstLineIsAnOrderlyStop) {
  for (int sig : {SIGINT, SIGTERM}) {
    int orderly = 0;
    const int runs = 25;
    for (int i = 0; i < runs; i++) {
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      pid_t pid = Spawn({kBin, "-port", pty_.path, "-listen", "0"}, fds[1]);
      close(fds[1]);
      ASSERT_GT(pid, 0);
      std::string out;
      bool started = ReadUntil(fds[0], "Start exchange data", &out, Ms(5000));
      kill(pid, sig);
      ReadToEnd(fds[0], &out, Ms(5000));
      close(fds[0]);
      int status = WaitPid(pid, Ms(5000));
      bool ok = started && status == 0 && out.size() >= 10 &&
                out.compare(out.size() - 10, 10, "Shutdown.\n") == 0;
      EXPECT_TRUE(ok) << "signal " << sig << ", status " << status << ":\n" << out;
      orderly += ok;
    }
    std::printf("signal %d at the first line: %d of %d runs stopped in order\n", sig, orderly,
                runs);
  }
}

// Standard error that takes nothing (a pipe nobody reads, a socket like a
// stalled journal's, or /dev/full, which fails every write) never holds up
// the relay: every byte gets through both ways while the log's lines are
// dropped. Once the log is read again, a line tells how many were dropped;
// and a stop with the log stuck ends the program with status 0.
TEST_F(BridgeTest, ALogThatTakesNothingNeverHoldsTheRelayNorTheStop) {
  enum class Log { kPipe, kSocket, kFull };
  // Each way, enough for chunk lines (at least 42 bytes per 256) well past
  // what the log queues and the pipe or socket holds.
  const size_t kEachWay = size_t{4} << 20;
  const std::regex droppedLine(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Log: (\d+) lines dropped, standard error was not taking them)");
  const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  for (Log kind : {Log::kPipe, Log::kSocket, Log::kFull}) {
    const char* name = kind == Log::kPipe ? "pipe" : kind == Log::kSocket ? "socket" : "/dev/full";
    SCOPED_TRACE(name);
    int fds[2] = {-1, -1};
    if (kind == Log::kPipe) {
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      fcntl(fds[1], F_SETPIPE_SZ, 4096);
    } else if (kind == Log::kSocket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      const int small = 4096;
      setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    } else {
      fds[1] = open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fds[1], 0);
    }
    const uint16_t port = FreeTcpPort();
    pid_t pid = Spawn({kBin, "-port", pty_.path, "-listen", std::to_string(port)}, fds[1]);
    close(fds[1]);
    ASSERT_GT(pid, 0);
    int c = -1;
    for (auto end = Clock::now() + Ms(10000); c < 0 && Clock::now() < end;) {
      c = ConnectTcp("127.0.0.1", port, Ms(200));
      if (c < 0) std::this_thread::sleep_for(Ms(50));
    }
    ASSERT_GE(c, 0);
    // The session has opened the port once a byte reaches the device; what
    // the device sends from then on is the client's.
    ASSERT_TRUE(WriteAll(c, "!", 1));
    char probe = 0;
    ASSERT_EQ(ReadFull(pty_.master, &probe, 1, Ms(10000)), 1u);
    bool cut = false;  // the log read so far ends inside a line
    for (int round = 1; round <= 2; round++) {
      SCOPED_TRACE(round == 1 ? "first round" : "second round, the log read in between");
      ExpectDuplex(c, Pattern(kEachWay, 90 + round), Pattern(kEachWay, 95 + round));
      if (round == 2 || kind == Log::kFull) break;
      // Read at last, the log takes writes again and tells of the gap.
      std::string out;
      ASSERT_TRUE(ReadUntil(fds[0], " standard error was not taking them\n", &out, Ms(30000)))
          << out.size() << " bytes of log read, no line of the lines dropped";
      std::smatch m;
      ASSERT_TRUE(std::regex_search(out, m, droppedLine));
      EXPECT_GT(std::stoull(m[1]), 0u);
      std::printf("%s log: %s lines dropped in the first round\n", name, m[1].str().c_str());
      // Read in pieces, the last line may not be whole yet.
      const size_t whole = out.rfind('\n') + 1;
      cut = whole < out.size();
      std::istringstream lines(out.substr(0, whole));
      for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << "not a whole line: " << line;
      }
    }
    // The log is stuck again (or fails): the stop must still end the program.
    auto start = Clock::now();
    kill(pid, SIGTERM);
    const int status = WaitPid(pid, Ms(15000));
    const auto took = std::chrono::duration_cast<Ms>(Clock::now() - start).count();
    std::printf("%s log: stop took %lld ms, status %d\n", name, static_cast<long long>(took),
                status);
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, 10000);
    close(c);
    if (fds[0] >= 0) {
      // What the log took before the stop gave up on it: whole lines only
      // but for a last one cut short.
      std::string rest;
      ReadToEnd(fds[0], &rest, Ms(5000));
      close(fds[0]);
      std::istringstream lines(rest.substr(0, rest.rfind('\n') + 1));
      if (cut) std::getline(lines, rest);  // the end of the line read in part
      for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << "not a whole line: " << line;
      }
    }
  }
}

// A queued client that sent a request and gave up with a reset is dropped:
// its request never reaches the device. One that sent its request and
// ended its stream normally is served: it waits for the reply.
TEST_F(BridgeTest, AQueuedClientThatResetIsDroppedAndOneThatHalfClosedIsServed) {
  Start();
  int first = Connect();
  Expect("---3");
  int gaveUp = Connect();
  ASSERT_TRUE(WriteAll(gaveUp, "WRITE REG 7\n", 12));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ASSERT_EQ(getsockname(gaveUp, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  const std::string peer =
      "127.0.0.1:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
  linger lg{1, 0};
  setsockopt(gaveUp, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(gaveUp);
  int waiting = Connect();
  ASSERT_TRUE(WriteAll(waiting, "READ REG 7\n", 11));
  shutdown(waiting, SHUT_WR);
  std::this_thread::sleep_for(Ms(200));
  size_t from = proc_.Lines().size();
  close(first);
  char buf[11];
  ASSERT_EQ(ReadFull(pty_.master, buf, sizeof buf, Ms(5000)), sizeof buf);
  EXPECT_EQ(std::string(buf, sizeof buf), "READ REG 7\n")
      << "the reset client's request reached the device";
  ASSERT_TRUE(WriteAll(pty_.master, "7=42\n", 5));
  std::string got;
  EXPECT_TRUE(ReadToEnd(waiting, &got, Ms(5000)));
  EXPECT_EQ(got, "7=42\n");
  close(waiting);
  int reset = Expect("read tcp 127.0.0.1:" + std::to_string(port_) + "->" + peer +
                         ": recv: Connection reset by peer",
                     from);
  EXPECT_EQ(Message(proc_.Lines()[static_cast<size_t>(reset) - 1]), "Accepted");
  // The device was opened for the first and the last client only.
  EXPECT_EQ(CountWhenAtLeast("Start thread ReadTCP", 2), 2u);
  Stop();
}

// The classic speed query (cfgetospeed, stty) reads a standard speed as its
// constant while a session holds the port.
TEST_F(BridgeTest, StandardSpeedsReadBackTheClassicWay) {
  Start("", {"-baud", "9600"});
  int c = Connect();
  Expect("---3");
  termios t;
  ASSERT_EQ(tcgetattr(pty_.slave, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  uint32_t baud = 0;
  ASSERT_EQ(GetBaudRate(pty_.slave, &baud), 0);
  EXPECT_EQ(baud, 9600u);
  close(c);
  Stop();
}

// simdev's echo may wait for a reader that never comes; a stop still ends it.
TEST(SimdevTest, StopsPromptlyWhileItsEchoWaitsForAReader) {
  Proc dev;
  ASSERT_TRUE(dev.Start({SimdevPath()}, /*withStdout=*/true));
  ASSERT_GE(dev.WaitForLine("/dev/", Ms(5000)), 0) << dev.Output();
  int line = open(dev.Lines()[0].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(line, 0);
  termios t;
  ASSERT_EQ(tcgetattr(line, &t), 0);
  cfmakeraw(&t);
  tcsetattr(line, TCSANOW, &t);
  // Written, never read back: the echo fills the line and waits.
  const std::string block = Pattern(4096, 80);
  size_t written = 0;
  for (auto end = Clock::now() + Ms(1500); Clock::now() < end && written < (4u << 20);) {
    ssize_t n = write(line, block.data(), block.size());
    if (n > 0) written += static_cast<size_t>(n);
    if (n <= 0) std::this_thread::sleep_for(Ms(20));
  }
  auto start = Clock::now();
  dev.Signal(SIGTERM);
  EXPECT_EQ(dev.WaitExit(Ms(3000)), 0);
  EXPECT_LT(Clock::now() - start, Ms(1000));
  close(line);
}

}  // namespace
