// serialgate.exe under Wine, driven as a Windows user drives it: a
// pseudo-terminal mapped to a COM port plays the device, real IPv4 and IPv6
// clients connect, and Ctrl+C arrives as SIGINT (Wine turns it into
// CTRL_C_EVENT). No wait here is without a limit, and a watchdog ends a test
// that runs far too long, with its programs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "bind_cases.h"
#include "serial_baud.h"
#include "testutil.h"
#include "usage_text.h"
#include "wineproc.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kExe = SERIALGATE_EXE;
const std::string kSelftestExe = SERIALGATE_SELFTEST_EXE;

// Wine needs a few seconds for a process to come up on a cold server.
constexpr Ms kStartLimit(20000);

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::vector<std::string> WineArgv(const std::vector<std::string>& args,
                                  const std::string& exe = kExe) {
  std::vector<std::string> argv = {EnvOr("SERIALGATE_WINE", "/usr/bin/wine"), exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Ends the run, and every program it started, when one test has run far
// longer than any should: a hang then fails CI with the test's name instead
// of holding it until its overall limit. gtest destroys its listeners at
// exit: the destructor ends the thread and waits for it, as destroying the
// condition variable under a thread still waiting on it blocks the exit.
class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  static constexpr Ms kLimit{150000};
  Watchdog() : thread_([this] { Watch(); }) {}
  ~Watchdog() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard<std::mutex> lock(mu_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    deadline_ = std::chrono::steady_clock::now() + kLimit;
    armed_ = true;
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = false;
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!done_) {
      cv_.wait_for(lock, Ms(1000), [this] { return done_; });
      if (!done_ && armed_ && std::chrono::steady_clock::now() > deadline_) {
        std::fprintf(stderr, "\n[  HUNG    ] %s ran for more than %lld s; ending the run\n",
                     name_.c_str(), static_cast<long long>(kLimit.count() / 1000));
        KillAllProcs();
        std::_Exit(1);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool armed_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::string name_;
  // Last: it starts once everything it reads is there.
  std::thread thread_;
};
const bool watchdogInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

// Behaviour that Wine 8 does not reproduce is skipped with the reason; the
// test body stays as it would run on Windows. SERIALGATE_WINE_GAPS=run runs
// it anyway, to look at the gap or to try a later Wine.
#define SKIP_WINE_GAP(why)                                    \
  do {                                                        \
    if (EnvOr("SERIALGATE_WINE_GAPS", "") != "run") {         \
      GTEST_SKIP() << "Wine cannot exercise this: " << (why); \
    }                                                         \
  } while (0)

// The system's text for an error, as Wine has it and as Windows has it; Wine
// has none for some numbers, and then the program's fallback shows.
struct SysText {
  std::vector<std::string> texts;
  bool Matches(const std::string& s) const {
    for (const auto& t : texts) {
      if (s == t) return true;
    }
    return false;
  }
};
const SysText kAddressInUse = {{"winapi error #10048",
                                "Only one usage of each socket address (protocol/network "
                                "address/port) is normally permitted."}};
const SysText kAddressNotAvailable = {
    {"winapi error #10049", "The requested address is not valid in its context."}};
const SysText kFileNotFound = {{"File not found.", "The system cannot find the file specified."}};
const SysText kAborted = {{"I/O operation aborted.",
                           "The I/O operation has been aborted because of either a thread exit or "
                           "an application request."}};

// The program's name in the first line is whatever Wine made of the path
// (Z:\...\serialgate.exe); the rest is exact.
void ExpectUsage(const std::string& out) {
  size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  EXPECT_TRUE(std::regex_match(out.substr(0, nl), std::regex(R"(Usage of .*serialgate\.exe:)")))
      << out;
  EXPECT_EQ(out.substr(nl + 1), UsageBody());
}

// The first Windows program of a fresh Wine server also starts Wine's own
// service processes, which inherit its standard error and keep it open long
// after the program has ended. Starting them here, with nowhere to write,
// keeps the tests' pipes their own.
class WarmWine : public ::testing::Environment {
 public:
  void SetUp() override {
    Proc p;
    ASSERT_TRUE(p.Start(WineArgv({"-h"})));
    ASSERT_EQ(p.WaitExit(Ms(60000)), 0) << p.Output();
  }
};
const auto* const warmWine = ::testing::AddGlobalTestEnvironment(new WarmWine);

const std::regex kStamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");

TEST(WineCommandLineTest, HelpPrintsTheUsageAloneAndExitsZero) {
  for (const char* flag : {"-h", "--help", "-help=1"}) {
    Proc p;
    ASSERT_TRUE(p.Start(WineArgv({flag})));
    EXPECT_EQ(p.WaitExit(kStartLimit), 0) << flag;
    ExpectUsage(p.Output());
  }
}

TEST(WineCommandLineTest, BadCommandLinesPrintMessageAndUsageAndExitTwo) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"---listen=1"}, "bad flag syntax: ---listen=1"},
      {{"-listen", "-1"}, "invalid value \"-1\" for flag -listen: parse error"},
      {{"-listen=18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -listen: value out of range"},
      // The command line arrives as UTF-16 and leaves as UTF-8, whatever the
      // ANSI code page.
      {{"-listen=\xc3\xb6\xe2\x82\xac"},
       "invalid value \"\xc3\xb6\xe2\x82\xac\" for flag -listen: parse error"},
      {{"-bind", "eth0"}, "invalid value \"eth0\" for flag -bind: not an IP address or localhost"},
  };
  for (const auto& c : cases) {
    Proc p;
    ASSERT_TRUE(p.Start(WineArgv(c.args)));
    EXPECT_EQ(p.WaitExit(kStartLimit), 2) << c.message;
    std::string out = p.Output();
    size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, nl), c.message);
    ExpectUsage(out.substr(nl + 1));
  }
}

// A socket of this test process holding a port on every address.
int HoldPort(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

TEST(WineStartupTest, ListenFailuresAreOneFatalLine) {
  uint16_t busy = 0;
  int holder = HoldPort(&busy);
  ASSERT_GE(holder, 0);
  const std::string port = std::to_string(busy);
  const struct {
    std::vector<std::string> args;
    std::string prefix;
    const SysText* cause;  // after the prefix; null: the prefix is all
  } cases[] = {
      {{"-listen", "70000"}, "listen tcp: address 70000: invalid port", nullptr},
      {{"-listen", port}, "listen tcp 0.0.0.0:" + port + ": bind: ", &kAddressInUse},
      {{"-listen", port, "-bind", "127.0.0.1"},
       "listen tcp 127.0.0.1:" + port + ": bind: ",
       &kAddressInUse},
      // Windows cannot bind an address before it is up (TEST-NET-1, never
      // on this machine): the start fails, for the service manager to retry.
      {{"-listen", port, "-bind", "192.0.2.1"},
       "listen tcp 192.0.2.1:" + port + ": bind: ",
       &kAddressNotAvailable},
  };
  for (const auto& c : cases) {
    Proc p;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-port", "COM250"});
    ASSERT_TRUE(p.Start(WineArgv(args)));
    EXPECT_EQ(p.WaitExit(kStartLimit), 1) << p.Output();
    auto lines = p.Lines();
    ASSERT_EQ(lines.size(), 1u) << p.Output();
    EXPECT_TRUE(std::regex_match(lines[0], kStamped)) << lines[0];
    std::string msg = Message(lines[0]);
    if (c.cause == nullptr) {
      EXPECT_EQ(msg, c.prefix);
    } else {
      ASSERT_EQ(msg.compare(0, c.prefix.size(), c.prefix), 0) << msg;
      EXPECT_TRUE(c.cause->Matches(msg.substr(c.prefix.size()))) << msg;
    }
  }
  close(holder);
}

// The program with a pseudo-terminal as COM port: Wine maps a COM name to
// whatever its dosdevices link points at.
class WineBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* prefix = std::getenv("WINEPREFIX");
    ASSERT_NE(prefix, nullptr) << "WINEPREFIX must name the Wine prefix the tests use";
    ASSERT_TRUE(pty_.Open(/*keepSlave=*/true));
    // A number of its own per test, from the pty's, so runs side by side do
    // not share a device.
    int n = 100 + std::stoi(pty_.path.substr(pty_.path.rfind('/') + 1)) % 100;
    com_ = "COM" + std::to_string(n);
    link_ = std::string(prefix) + "/dosdevices/com" + std::to_string(n);
    unlink(link_.c_str());
    ASSERT_EQ(symlink(pty_.path.c_str(), link_.c_str()), 0) << link_;
    port_ = FreeTcpPort();
  }
  void TearDown() override {
    if (!link_.empty()) unlink(link_.c_str());
  }

  void Start(const std::string& device = "", const std::vector<std::string>& more = {}) {
    StartOn(proc_, &port_, device.empty() ? com_ : device, more);
  }
  // Other programs on this machine pick free ports too: one that was taken
  // between our look and the program's bind is given up for another.
  static void StartOn(Proc& p, uint16_t* port, const std::string& device,
                      const std::vector<std::string>& more = {}) {
    for (int attempt = 0; attempt < 3; attempt++) {
      std::vector<std::string> args = {"-port", device, "-listen", std::to_string(*port)};
      args.insert(args.end(), more.begin(), more.end());
      ASSERT_TRUE(p.Start(WineArgv(args)));
      const auto end = Clock::now() + kStartLimit;
      while (Clock::now() < end && p.CountLines("Start exchange data") == 0 &&
             p.CountLines(": bind: ") == 0) {
        std::this_thread::sleep_for(Ms(20));
      }
      if (p.CountLines("Start exchange data") > 0) return;
      ASSERT_GT(p.CountLines(": bind: "), 0u) << "no start within the limit:\n" << p.Output();
      ASSERT_EQ(p.WaitExit(kStartLimit), 1) << p.Output();
      *port = FreeTcpPort();
    }
    FAIL() << "three ports in a row were taken:\n" << p.Output();
  }
  int Connect(const std::string& host = "127.0.0.1") {
    int fd = ConnectTcp(host, port_);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // Waits for the line and returns its index, failing the test if absent.
  int Expect(const std::string& text, size_t from = 0, Ms timeout = Ms(8000)) {
    int i = proc_.WaitForLine(text, timeout, from);
    EXPECT_GE(i, 0) << "no line with \"" << text << "\" in:\n" << proc_.Output();
    return i;
  }
  // Both pumps have registered, in whichever order they did.
  void ExpectSession(size_t from = 0) {
    Expect("Start thread ReadComm", from);
    Expect("Start thread ReadTCP", from);
  }
  // The message of the line at index i, empty if there is none.
  std::string MessageAt(int i) {
    auto lines = proc_.Lines();
    return i >= 0 && static_cast<size_t>(i) < lines.size() ? Message(lines[i]) : "";
  }
  // Stops the program with a signal and checks the orderly end.
  void Stop(int sig = SIGINT) {
    auto start = Clock::now();
    proc_.Signal(sig);
    EXPECT_EQ(proc_.WaitExit(Ms(10000)), 0) << proc_.Output();
    // One poll period in main, one in the supervisor, and Wine's own exit.
    EXPECT_LT(Clock::now() - start, Ms(6000));
    auto lines = proc_.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Message(lines.back()), "Shutdown.");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kStamped)) << l;
  }
  // The end of the program's log, for a failure message.
  std::string LogTail() {
    std::string out = proc_.Output();
    return out.size() > 2000 ? out.substr(out.size() - 2000) : out;
  }
  // The bytes that the chunk lines with prefix account for; every chunk
  // holds 1 to 256 bytes.
  size_t SumChunks(const std::string& prefix) {
    ChunkSums sums = ::SumChunks(Messages(proc_.Lines()), prefix);
    if (sums.lines > 0) {
      EXPECT_GE(sums.smallest, 1u) << prefix;
    }
    EXPECT_LE(sums.largest, 256u) << prefix;
    return sums.total;
  }
  // Sends from a client and checks that the device gets exactly that.
  void ExpectRelayedToDevice(int client, const std::string& data) {
    ASSERT_TRUE(WriteWithin(client, data.data(), data.size(), Ms(20000)));
    std::string got(data.size(), '\0');
    got.resize(ReadFull(pty_.master, &got[0], got.size(), Ms(10000)));
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes differ at the device";
  }

  void ExchangeBothWays(Ms readDelay);

  Pty pty_;
  std::string com_, link_;
  uint16_t port_ = 0;
  Proc proc_;
};

TEST_F(WineBridgeTest, CtrlCWhenIdleStopsCleanly) {
  Start();
  Expect("Start thread Listen---1");
  Stop();
  EXPECT_EQ(proc_.CountLines("waiting others exit."), 1u);
  EXPECT_EQ(proc_.CountLines("accept tcp [::]:" + std::to_string(port_) +
                             ": use of closed network connection"),
            1u)
      << proc_.Output();
  EXPECT_EQ(proc_.CountLines("Exit thread Listen---0"), 1u);
  EXPECT_EQ(proc_.CountLines("receive sigReadConn"), 0u);
}

TEST_F(WineBridgeTest, RelaysClientBytesToTheDeviceSessionAfterSession) {
  Start();
  const std::string data[] = {AllByteValues() + Pattern(64 << 10, 7), Pattern(1000, 8)};
  size_t from = 0;
  for (const auto& d : data) {
    // The port was closed at the end of the session before and opens again.
    int c = Connect();
    ExpectSession(from);
    ExpectRelayedToDevice(c, d);
    close(c);
    int eof = Expect("EOF", from);
    int readComm = Expect("Exit thread ReadComm", from);
    Expect("Exit thread ReadTCP", from);
    // Closing the port is what ends the serial read of the other pump.
    EXPECT_TRUE(kAborted.Matches(MessageAt(readComm - 1))) << proc_.Output();
    EXPECT_GT(readComm, eof);
    from = proc_.Lines().size();
  }
  EXPECT_EQ(SumChunks("TCP->Serial "), data[0].size() + data[1].size());
  EXPECT_EQ(proc_.CountLines("Accepted"), 2u);
  Stop();
}

// -takeover through the Windows twins: a newcomer ends a session whose
// client never reads nor closes, and reaches the device; the old client's
// connection ends.
TEST_F(WineBridgeTest, ANewcomerTakesOverASession) {
  Start("", {"-takeover"});
  int old = Connect();
  ExpectSession();
  ExpectRelayedToDevice(old, "old");
  const size_t from = proc_.Lines().size();
  int next = Connect();
  Expect("Take over: 127.0.0.1:", from);
  ExpectSession(from);
  ExpectRelayedToDevice(next, "new");
  std::string rest;
  bool ended = false;
  for (auto end = Clock::now() + Ms(8000); !ended && Clock::now() < end;) {
    char buf[4096];
    pollfd pf = {old, POLLIN, 0};
    if (poll(&pf, 1, 100) <= 0) continue;
    ssize_t n = read(old, buf, sizeof buf);
    ended = n == 0 || (n < 0 && errno == ECONNRESET);
  }
  EXPECT_TRUE(ended) << LogTail();
  close(old);
  close(next);
  Stop();
}

// -clients 2 through the Windows twins: both clients reach the device and
// both get what the device sends; the port stays open while one remains.
TEST_F(WineBridgeTest, TwoClientsShareThePort) {
  Start("", {"-clients", "2"});
  int first = Connect();
  Expect("joined; clients: 1");
  int second = Connect();
  Expect("joined; clients: 2");
  ExpectRelayedToDevice(first, "from the first");
  ExpectRelayedToDevice(second, "from the second");
  ASSERT_TRUE(WriteAll(pty_.master, "to both", 7));
  for (int fd : {first, second}) {
    char got[7] = {};
    EXPECT_EQ(ReadFull(fd, got, 7, Ms(10000)), 7u) << LogTail();
    EXPECT_EQ(std::string(got, 7), "to both");
  }
  close(first);
  Expect("left; clients: 1");
  ExpectRelayedToDevice(second, "still here");
  close(second);
  Expect("left; clients: 0");
  Stop();
}

TEST_F(WineBridgeTest, APortNameThatStartsWithABackslashIsUsedAsItIs) {
  Start("\\\\.\\" + com_);
  int c = Connect();
  ExpectSession();
  ExpectRelayedToDevice(c, "through \\\\.\\" + com_);
  close(c);
  Stop();
}

TEST_F(WineBridgeTest, ServesIPv4AndIPv6ClientsOneAfterTheOther) {
  Start();
  int first = Connect("127.0.0.1");
  ASSERT_GE(first, 0);
  ExpectSession();
  int second = Connect("::1");
  ASSERT_GE(second, 0);
  // The second client waits in the queue while the first is served.
  ASSERT_TRUE(WriteWithin(second, "second", 6, Ms(5000)));
  std::this_thread::sleep_for(Ms(1500));
  EXPECT_EQ(proc_.CountLines("Accepted"), 1u);
  ExpectRelayedToDevice(first, "first");

  size_t from = proc_.Lines().size();
  close(first);
  Expect("EOF", from);
  Expect("Accepted", from);
  char buf[6];
  ASSERT_EQ(ReadFull(pty_.master, buf, 6, Ms(8000)), 6u);
  EXPECT_EQ(std::string(buf, 6), "second");
  size_t before = proc_.Lines().size();
  close(second);
  Expect("EOF", before);
  Stop();
}

// -bind: a client of an address the program was not told to listen on is
// refused, one of a bound address gets a session; localhost is both.
TEST_F(WineBridgeTest, ServesOnlyTheBoundAddresses) {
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
      ExpectSession(from);
      ExpectRelayedToDevice(fd, host);
      close(fd);
      Expect("EOF", from);
      Expect("Exit thread ReadComm", from);
    }
    EXPECT_EQ(proc_.CountLines("Accepted"), c.served.size());
    Stop();
  }
}

TEST_F(WineBridgeTest, MissingPortIsRefusedAndTheProgramKeepsServing) {
  Start("COM249");  // no dosdevices link: no such device
  for (const char* host : {"127.0.0.1", "::1"}) {
    size_t from = proc_.Lines().size();
    int c = Connect(host);
    std::string got;
    EXPECT_TRUE(ReadToEnd(c, &got, Ms(8000))) << host;
    EXPECT_EQ(got, "Open serial port failure\n") << host;
    close(c);
    int accepted = Expect("Accepted", from);
    // The client can have its line before the log's reader has the next one.
    EXPECT_GE(proc_.WaitForLine("", Ms(8000), accepted + 1), 0);
    // The device the program opened, then the system's text.
    const std::string device = "\\\\.\\COM249: ";
    const std::string failure = MessageAt(accepted + 1);
    EXPECT_EQ(failure.compare(0, device.size(), device), 0) << failure;
    EXPECT_TRUE(kFileNotFound.Matches(failure.substr(std::min(device.size(), failure.size()))))
        << proc_.Output();
  }
  EXPECT_EQ(proc_.CountLines("Start thread ReadTCP"), 0u);
  Stop();
}

// -allow on Windows: the IPv6 client is refused with its line before the
// port is opened, the IPv4 one (on the dual-stack socket, a mapped
// address) is served.
TEST_F(WineBridgeTest, AllowLetsInTheListedNetworksOnly) {
  Start("", {"-allow", "127.0.0.0/8"});
  int refused = Connect("::1");
  std::string got;
  ReadToEnd(refused, &got, Ms(8000));
  EXPECT_EQ(got, "");
  close(refused);
  int line = Expect("Refused [::1]:");
  EXPECT_TRUE(
      std::regex_match(MessageAt(line), std::regex(R"(Refused \[::1\]:\d+: not in -allow)")))
      << MessageAt(line);
  const size_t from = proc_.Lines().size();
  int c = Connect("127.0.0.1");
  ExpectSession(from);
  close(c);
  Expect("Exit thread ReadTCP", from);
  EXPECT_EQ(proc_.CountLines("Accepted"), 1u);
  EXPECT_EQ(proc_.CountLines("Refused "), 1u);
  Stop();
}

// Also checks how both kinds of address print in an error of the session.
class WineStopDuringSessionTest : public WineBridgeTest,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(WineStopDuringSessionTest, CtrlCEndsTheSession) {
  const std::string host = GetParam();
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  Start();
  int c = Connect(host);
  ExpectSession();
  ExpectRelayedToDevice(c, "before the stop");
  auto start = Clock::now();
  proc_.Signal(SIGINT);
  std::string rest;
  EXPECT_TRUE(ReadToEnd(c, &rest, Ms(8000)));  // the client is disconnected
  EXPECT_EQ(proc_.WaitExit(Ms(10000)), 0) << proc_.Output();
  EXPECT_LT(Clock::now() - start, Ms(6000));
  int received = Expect("receive sigReadConn");
  int closedRead = Expect("read tcp " + shown + ":" + std::to_string(port_) + "->" + shown + ":");
  EXPECT_TRUE(std::regex_match(
      MessageAt(closedRead),
      std::regex(R"(read tcp \S+:\d+->\S+:\d+: use of closed network connection)")))
      << MessageAt(closedRead);
  int listenExit = Expect("Exit thread Listen---0");
  EXPECT_LT(received, closedRead);
  EXPECT_LT(closedRead, listenExit);
  EXPECT_EQ(Message(proc_.Lines().back()), "Shutdown.");
  close(c);
}

INSTANTIATE_TEST_SUITE_P(Hosts, WineStopDuringSessionTest, ::testing::Values("127.0.0.1", "::1"));

TEST_F(WineBridgeTest, ClientResetIsLoggedWithTheSystemsText) {
  SKIP_WINE_GAP(
      "Wine 8 reports a connection reset by the peer to an overlapped WSARecv as an orderly end of "
      "stream");
  Start();
  int c = Connect();
  ExpectSession();
  ExpectRelayedToDevice(c, "then a reset");
  linger lg{1, 0};
  setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(c);
  const std::string prefix = "read tcp 127.0.0.1:" + std::to_string(port_) + "->127.0.0.1:";
  int reset = Expect(prefix);
  EXPECT_TRUE(std::regex_match(MessageAt(reset), std::regex(R"(read tcp \S+->\S+: wsarecv: .+)")))
      << MessageAt(reset);
  Expect("Exit thread ReadComm");
  Stop();
}

// Both directions at once; with readDelay, the client and the device start
// reading only after the other side's bytes have backed up all the way.
void WineBridgeTest::ExchangeBothWays(Ms readDelay) {
  Start();
  int c = Connect();
  ExpectSession();
  const std::string up = AllByteValues() + Pattern(256 << 10, 9),
                    down = AllByteValues() + Pattern(256 << 10, 10);
  DuplexResult r = DuplexWithin(c, pty_.master, up, down, readDelay, Ms(60000));
  EXPECT_TRUE(r.clientWrote);
  EXPECT_TRUE(r.deviceWrote);
  ASSERT_EQ(r.atDevice.size(), up.size()) << LogTail();
  ASSERT_EQ(r.atClient.size(), down.size()) << LogTail();
  EXPECT_TRUE(r.atDevice == up) << "client-to-device bytes differ";
  EXPECT_TRUE(r.atClient == down) << "device-to-client bytes differ";
  close(c);
  Expect("Exit thread ReadComm");
  Expect("Exit thread ReadTCP");
  EXPECT_EQ(SumChunks("TCP->Serial "), up.size());
  EXPECT_EQ(SumChunks("Serail->TCP "), down.size());
  Stop();
}

TEST_F(WineBridgeTest, RelaysEveryByteBothWaysAtOnce) { ExchangeBothWays(Ms(0)); }

TEST_F(WineBridgeTest, SlowReadersOnBothSidesLoseNothing) { ExchangeBothWays(Ms(3000)); }

// Whatever the device sends reaches the client at once: a reply shorter
// than any buffer must not wait for more bytes or for the read time-out.
TEST_F(WineBridgeTest, DeviceBurstsReachTheClientAtOnce) {
  Start();
  int c = Connect();
  ExpectSession();
  size_t total = 0;
  for (size_t size : {1, 10, 255, 256, 257, 4097}) {
    const std::string burst = Pattern(size, static_cast<uint32_t>(size));
    ASSERT_TRUE(WriteWithin(pty_.master, burst.data(), burst.size(), Ms(5000)));
    std::string got(size, '\0');
    auto start = Clock::now();
    got.resize(ReadFull(c, &got[0], size, Ms(3000)));
    ASSERT_EQ(got.size(), size) << "a burst of " << size << " bytes did not arrive within 3 s\n"
                                << LogTail();
    EXPECT_TRUE(got == burst) << "bytes differ in the burst of " << size;
    EXPECT_LT(Clock::now() - start, Ms(2000)) << size;
    total += size;
  }
  // Nothing more than was sent.
  char extra;
  EXPECT_EQ(ReadFull(c, &extra, 1, Ms(300)), 0u);
  close(c);
  Expect("Exit thread ReadComm");
  EXPECT_EQ(SumChunks("Serail->TCP "), total);
  Stop();
}

// A device that hangs up (a USB adapter pulled out) ends the session: the
// client is disconnected, and the next one is told the port is not there.
TEST_F(WineBridgeTest, AVanishedDeviceEndsTheSession) {
  Start();
  int c = Connect();
  ExpectSession();
  ExpectRelayedToDevice(c, "before the device goes");
  size_t from = proc_.Lines().size();
  pty_.CloseMaster();
  close(pty_.slave);
  pty_.slave = -1;
  std::string rest;
  EXPECT_TRUE(ReadToEnd(c, &rest, Ms(8000))) << LogTail();
  close(c);
  int readComm = Expect("Exit thread ReadComm", from);
  Expect("Exit thread ReadTCP", from);
  // The error that ended the read, as the system words it.
  EXPECT_NE(MessageAt(readComm - 1), "") << LogTail();
  int d = Connect();
  std::string got;
  EXPECT_TRUE(ReadToEnd(d, &got, Ms(8000)));
  EXPECT_EQ(got, "Open serial port failure\n");
  close(d);
  Stop();
}

// What the device sent while no session was open (a reply the last client
// did not wait for, chatter) is not the next client's.
TEST_F(WineBridgeTest, BytesFromBeforeTheSessionAreNotRelayed) {
  Start();
  for (int session = 0; session < 2; session++) {
    const std::string stale = "stale " + std::to_string(session);
    ASSERT_TRUE(WriteWithin(pty_.master, stale.data(), stale.size(), Ms(2000)));
    size_t from = proc_.Lines().size();
    int c = Connect();
    ExpectSession(from);
    // The open has happened once the pumps run; give the first read a moment.
    std::this_thread::sleep_for(Ms(300));
    ASSERT_TRUE(WriteWithin(pty_.master, "fresh", 5, Ms(2000)));
    std::string got(5, '\0');
    got.resize(ReadFull(c, &got[0], 5, Ms(3000)));
    EXPECT_EQ(got, "fresh") << "session " << session;
    char extra;
    EXPECT_EQ(ReadFull(c, &extra, 1, Ms(300)), 0u) << "session " << session;
    close(c);
    Expect("Exit thread ReadTCP", from);
  }
  Stop();
}

// A client that sends a query and ends its sending side still gets the
// reply (echo '*IDN?' | nc -N host port).
TEST_F(WineBridgeTest, AClientThatHalfClosesGetsTheReply) {
  Start();
  int c = Connect();
  ExpectSession();
  ASSERT_TRUE(WriteWithin(c, "*IDN?\n", 6, Ms(2000)));
  shutdown(c, SHUT_WR);
  char query[6];
  ASSERT_EQ(ReadFull(pty_.master, query, 6, Ms(5000)), 6u);
  std::this_thread::sleep_for(Ms(100));
  ASSERT_TRUE(WriteWithin(pty_.master, "ACME,1\n", 7, Ms(2000)));
  std::string got;
  EXPECT_TRUE(ReadToEnd(c, &got, Ms(8000)));
  EXPECT_EQ(got, "ACME,1\n") << LogTail();
  close(c);
  Expect("EOF");
  Stop();
}

// A device that takes no bytes (nobody reads the pty): the client's bytes
// back up, and a stop request still ends everything at once.
TEST_F(WineBridgeTest, AStopIsPromptWhileTheDeviceTakesNothing) {
  Start();
  int c = Connect();
  ExpectSession();
  const std::string flood = Pattern(1 << 20, 3);
  // Bounded: it gives up once the stop has closed the connection.
  std::thread writer([&] { WriteWithin(c, flood.data(), flood.size(), Ms(15000)); });
  // Until the device's side is full and the relay is waiting on it.
  size_t lines = 0;
  for (int i = 0; i < 100; i++) {
    std::this_thread::sleep_for(Ms(100));
    size_t now = proc_.CountLines("TCP->Serial ");
    if (now > 0 && now == lines) break;
    lines = now;
  }
  ASSERT_GT(lines, 0u) << LogTail();
  auto start = Clock::now();
  proc_.Signal(SIGINT);
  EXPECT_EQ(proc_.WaitExit(Ms(10000)), 0) << LogTail();
  EXPECT_LT(Clock::now() - start, Ms(4500)) << LogTail();
  EXPECT_EQ(Message(proc_.Lines().back()), "Shutdown.");
  shutdown(c, SHUT_RDWR);
  writer.join();
  close(c);
  // The device did stall: far from all of it went down the line.
  EXPECT_LT(SumChunks("TCP->Serial "), flood.size() / 2);
}

// The same stalled device; the client gives up with a reset while bytes it
// sent are still unread. Its session ends within a couple of seconds and
// the next client is served.
TEST_F(WineBridgeTest, AClientThatLeavesAStalledDeviceFreesThePort) {
  Start();
  int c = Connect();
  ExpectSession();
  const std::string flood = Pattern(256 << 10, 4);
  WriteWithin(c, flood.data(), flood.size(), Ms(3000));  // backs up; not all is taken
  std::this_thread::sleep_for(Ms(1500));
  size_t from = proc_.Lines().size();
  auto start = Clock::now();
  linger lg{1, 0};
  setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(c);
  Expect("Exit thread ReadTCP", from, Ms(5000));
  EXPECT_LT(Clock::now() - start, Ms(3500)) << LogTail();
  int d = Connect();
  ExpectSession(from);
  // The device starts reading again: the new client's bytes come through.
  std::string old(flood.size() * 2, '\0');
  ReadFull(pty_.master, &old[0], old.size(), Ms(500));
  ExpectRelayedToDevice(d, "next client");
  close(d);
  Stop();
}

TEST_F(WineBridgeTest, AClientThatEndsItsStreamOnAStalledDeviceFreesThePort) {
  SKIP_WINE_GAP(
      "Wine 8's WSAPoll reports a peer's orderly end of stream only once every byte before it has "
      "been "
      "read, so a client that closes with bytes still queued for a stalled device is not seen to "
      "leave");
  Start();
  int c = Connect();
  ExpectSession();
  const std::string flood = Pattern(64 << 10, 5);
  WriteWithin(c, flood.data(), flood.size(), Ms(3000));
  std::this_thread::sleep_for(Ms(1500));
  size_t from = proc_.Lines().size();
  auto start = Clock::now();
  shutdown(c, SHUT_WR);
  Expect("Exit thread ReadTCP", from, Ms(5000));
  EXPECT_LT(Clock::now() - start, Ms(3500)) << LogTail();
  close(c);
  Stop();
}

// A port named by a path with letters outside ASCII (and outside the ANSI
// code page): the name reaches the system as UTF-16.
TEST_F(WineBridgeTest, APortPathWithNonAsciiLettersOpens) {
  char dirTemplate[] = "/tmp/serialgate-wine-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir =
      std::string(dirTemplate) + "/\xc3\xb6\xe2\x82\xac-\xd0\xbf\xd0\xbe\xd1\x80\xd1\x82";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string link = dir + "/tty";
  ASSERT_EQ(symlink(pty_.path.c_str(), link.c_str()), 0);
  // Wine's drive Z: is the Unix root.
  std::string windowsPath = "Z:" + link;
  for (char& ch : windowsPath) {
    if (ch == '/') ch = '\\';
  }
  Start(windowsPath);
  int c = Connect();
  ExpectSession();
  ExpectRelayedToDevice(c, "through a UTF-8 path");
  ASSERT_TRUE(WriteWithin(pty_.master, "back", 4, Ms(2000)));
  char back[4];
  EXPECT_EQ(ReadFull(c, back, 4, Ms(3000)), 4u);
  close(c);
  Stop();
  unlink(link.c_str());
  rmdir(dir.c_str());
  rmdir(dirTemplate);
}

TEST_F(WineBridgeTest, APortInUseByAnotherProgramIsRefused) {
  SKIP_WINE_GAP("share mode 0 does not keep a second CreateFile of a COM port out under Wine 8");
  Start();
  int c = Connect();
  ExpectSession();
  // Another instance of the program on the same port, now held by the first.
  Proc other;
  uint16_t otherPort = FreeTcpPort();
  StartOn(other, &otherPort, com_);
  int d = ConnectTcp("127.0.0.1", otherPort);
  ASSERT_GE(d, 0);
  std::string got;
  EXPECT_TRUE(ReadToEnd(d, &got, Ms(8000)));
  EXPECT_EQ(got, "Open serial port failure\n");
  close(d);
  other.Signal(SIGINT);
  EXPECT_EQ(other.WaitExit(Ms(10000)), 0);
  close(c);
  Stop();
}

TEST_F(WineBridgeTest, TerminateRequestStopsCleanly) {
  SKIP_WINE_GAP(
      "Wine ends the process on SIGTERM; the terminate request (console close, logoff, shutdown) "
      "never reaches the control handler");
  Start();
  int c = Connect();
  ExpectSession();
  Stop(SIGTERM);
  EXPECT_EQ(proc_.CountLines("receive sigReadConn"), 1u);
  close(c);
}

// The line's format as the self-test prints it ("9600 8N1 none"), read
// from the pseudo-terminal itself; 1.5 stop bits do not exist there.
std::string PtyFormat(const Pty& pty) {
  termios t{};
  uint32_t baud = 0;
  if (tcgetattr(pty.slave, &t) != 0 || GetBaudRate(pty.master, &baud) != 0) return "unreadable";
  const tcflag_t size = t.c_cflag & CSIZE;
  const int bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
  char parity = 'N';
  if ((t.c_cflag & PARENB) != 0) {
    const bool odd = (t.c_cflag & PARODD) != 0;
    parity = (t.c_cflag & CMSPAR) != 0 ? (odd ? 'M' : 'S') : (odd ? 'O' : 'E');
  }
  const char* flow = (t.c_cflag & CRTSCTS) != 0 ? "rtscts"
                     : (t.c_iflag & IXON) != 0  ? "xonxoff"
                                                : "none";
  return std::to_string(baud) + " " + std::to_string(bits) + parity +
         ((t.c_cflag & CSTOPB) != 0 ? "2" : "1") + " " + flow;
}

// The Windows port's SetFormat, through Wine, onto a pseudo-terminal: at
// each step the format the port reports is the one the line has, read on
// the Linux side. A pseudo-terminal keeps every speed Wine sets, the stop
// bits and both kinds of flow control, but not 7 data bits or parity; Wine
// sets 2 stop bits for 1.5. A speed of 0 is refused, not passed on (it
// would hang the line up).
TEST_F(WineBridgeTest, TheFormatThePortReportsIsTheLines) {
  ASSERT_TRUE(proc_.Start(WineArgv({"-format-steps", com_}, kSelftestExe), /*withStdout=*/true));
  const std::regex step(R"(FORMAT (\S+ \S+ \S+) -> (\S+ \S+ \S+)\r?)");
  // What every line takes: asked is had.
  const std::set<std::string> taken = {"9600 8N1 none", "2400 8N2 xonxoff", "57600 8N1 rtscts",
                                       "115200 8N1 none"};
  std::string former;
  int steps = 0;
  for (size_t from = 0;; from++) {
    int i = proc_.WaitForLine("", kStartLimit, from);
    ASSERT_GE(i, 0) << "the self-test stopped:\n" << proc_.Output();
    from = static_cast<size_t>(i);
    const std::string line = proc_.Lines()[from];
    if (line.rfind("DONE", 0) == 0) break;
    ASSERT_NE(line.rfind("FAIL", 0), 0u) << proc_.Output();
    std::smatch m;
    if (!std::regex_match(line, m, step)) continue;  // not the self-test's
    const std::string asked = m[1], reported = m[2];
    SCOPED_TRACE(asked);
    EXPECT_EQ(reported, PtyFormat(pty_));
    if (taken.count(asked) != 0) {
      EXPECT_EQ(reported, asked);
    }
    if (asked.rfind("0 ", 0) == 0) {
      EXPECT_EQ(reported, former);
    }
    former = reported;
    steps++;
    ASSERT_TRUE(WriteWithin(pty_.master, "n", 1, Ms(2000)));
  }
  EXPECT_EQ(steps, 8);
  EXPECT_EQ(proc_.WaitExit(kStartLimit), 0) << proc_.Output();
}

// The RFC 2217 mode of the Windows program, driven by pyserial's rfc2217://
// client in the scenarios of the native tests (settings and a speed change
// mid-session read back on the line, every byte value and long runs of 0xFF
// both ways, purge and the modem lines a pseudo-terminal lacks answered);
// then a client that never negotiates gets the command line's line back.
class WineRfc2217Test : public WineBridgeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WineRfc2217Test, PyserialScenario) {
  Start("", {"-baud", "115200", "-rfc2217"});
  // dup leaves out close-on-exec: the script plays the device through it.
  int device = dup(pty_.master);
  ASSERT_GE(device, 0);
  Proc py;
  ASSERT_TRUE(py.Start({"/usr/bin/python3", SERIALGATE_RFC2217_CLIENT, GetParam(),
                        std::to_string(port_), std::to_string(device)},
                       /*withStdout=*/true));
  close(device);
  EXPECT_EQ(py.WaitExit(Ms(120000)), 0) << py.Output() << "\nprogram:\n" << LogTail();
  EXPECT_NE(py.Output().find("ok"), std::string::npos) << py.Output();
  size_t from = proc_.Lines().size();
  Expect("Exit thread ReadTCP");
  int c = Connect();
  ExpectSession(from);
  ExpectRelayedToDevice(c, "plain");
  EXPECT_EQ(PtyFormat(pty_), "115200 8N1 none");
  close(c);
  Stop();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, WineRfc2217Test,
                         ::testing::Values("settings", "every-byte", "purge"));

// The self-test for real Windows, run on a null-modem pair of pseudo-
// terminals: everything passes but what Wine cannot do, each gap by name.
TEST(WineSelftest, OnlyWinesGapsFail) {
  const std::map<std::string, std::string> gaps = {
      {"dtr-up-rts-down",
       "a pseudo-terminal has no modem lines: GetCommModemStatus is not supported"},
      {"modem-lines-follow", "a pseudo-terminal has no modem lines: EscapeCommFunction fails"},
      {"modem-wait-beside-a-read", "a pseudo-terminal has no modem lines to wait for"},
      {"close-wakes-modem-wait", "a pseudo-terminal has no modem lines to wait for"},
      {"break-is-a-line-event",
       "ClearCommError never reports a receiver's error, and a pseudo-terminal sends no break"},
      {"exclusive-open", "share mode 0 does not keep a second CreateFile of a COM port out"},
      {"reset-text",
       "a reset is at times reported to an overlapped WSARecv as an orderly end of stream"},
      {"peer-left-after-end-of-stream",
       "WSAPoll reports an orderly end of stream only once every byte before it has been read"},
  };
  const std::vector<std::string> checks = {"serial-idle-timeout",
                                           "close-wakes-read",
                                           "lone-byte-ends-large-read",
                                           "bursts-intact",
                                           "write-some-counts",
                                           "dtr-up-rts-down",
                                           "exclusive-open",
                                           "input-discarded-at-open",
                                           "operations-after-close",
                                           "close-does-not-wait-for-the-line",
                                           "line-format-read-back",
                                           "format-change-mid-session",
                                           "modem-lines-follow",
                                           "modem-wait-beside-a-read",
                                           "close-wakes-modem-wait",
                                           "break-is-a-line-event",
                                           "purge-queues",
                                           "controls-beside-a-read",
                                           "tcp-read-deadline",
                                           "reset-text",
                                           "peer-left-after-reset",
                                           "peer-left-after-end-of-stream",
                                           "second-listener-refused"};
  const char* prefix = std::getenv("WINEPREFIX");
  ASSERT_NE(prefix, nullptr) << "WINEPREFIX must name the Wine prefix the tests use";
  PtyPair pair;
  ASSERT_TRUE(pair.Open());
  std::vector<std::string> coms, links;
  for (const Pty* pty : {&pair.a, &pair.b}) {
    int n = 200 + std::stoi(pty->path.substr(pty->path.rfind('/') + 1)) % 50;
    coms.push_back("COM" + std::to_string(n));
    links.push_back(std::string(prefix) + "/dosdevices/com" + std::to_string(n));
    unlink(links.back().c_str());
    ASSERT_EQ(symlink(pty->path.c_str(), links.back().c_str()), 0) << links.back();
  }
  Proc p;
  ASSERT_TRUE(p.Start(WineArgv({coms[0], coms[1]}, kSelftestExe), /*withStdout=*/true));
  int status = p.WaitExit(Ms(120000));
  for (const auto& l : links) unlink(l.c_str());
  ASSERT_NE(status, -1) << "the self-test did not end:\n" << p.Output();

  std::map<std::string, std::string> verdicts;  // name -> PASS, FAIL or SKIP
  const std::regex line(R"((PASS|FAIL|SKIP) ([a-z-]+)(: .*)?)");
  for (std::string l : p.Lines()) {
    // Its standard output is in text mode: lines end in CR LF.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    std::smatch m;
    if (std::regex_match(l, m, line)) verdicts[m[2]] = m[1];
  }
  bool anyFailed = false;
  for (const auto& name : checks) {
    auto it = verdicts.find(name);
    ASSERT_NE(it, verdicts.end()) << "no verdict for " << name << ":\n" << p.Output();
    if (it->second == "FAIL") {
      anyFailed = true;
      auto gap = gaps.find(name);
      EXPECT_NE(gap, gaps.end()) << name << " failed and is not a gap of Wine's:\n" << p.Output();
      if (gap != gaps.end()) std::printf("  Wine gap, %s: %s\n", name.c_str(), gap->second.c_str());
    } else {
      EXPECT_EQ(it->second, "PASS") << name << "\n" << p.Output();
    }
  }
  EXPECT_EQ(verdicts.size(), checks.size()) << p.Output();
  EXPECT_EQ(status, anyFailed ? 1 : 0) << p.Output();
}

// Standard error that nobody reads: the relay goes on while the log drops
// its lines, and a stop still ends the program within 3 s with status 0,
// dropping what the log could not take. A write blocked on the full pipe is cancelled once the
// stop's grace for the log has passed. unread_stderr.exe gives the program
// a Windows pipe, as a service manager or a stalled log reader would; the
// other case is the Unix pipe that Wine turns into standard error when a
// Unix program starts it.
const std::string kUnreadStderrExe = SERIALGATE_UNREAD_STDERR_EXE;

class WineUnreadLogTest : public WineBridgeTest {
 protected:
  void StopWithTheLogUnread(bool windowsPipe);
};

void WineUnreadLogTest::StopWithTheLogUnread(bool windowsPipe) {
  const std::vector<std::string> args = {"-port", com_, "-listen", std::to_string(port_)};
  Proc launcher;  // its own standard error carries its failures alone
  int readEnd = -1;
  pid_t pid = -1;
  // However the test ends, the program does not outlive it. Our own child
  // is waited for (pid is cleared once it has been); the launcher's is
  // looked for if it has not been found yet.
  struct Ender {
    pid_t* pid;
    bool child;
    const std::vector<std::string>& args;
    ~Ender() {
      if (!child && *pid <= 0) *pid = FindWineProcess("serialgate.exe", args);
      if (*pid <= 0 || (!child && !Running(*pid))) return;
      kill(*pid, SIGKILL);
      if (child) WaitPid(*pid, Ms(5000));
    }
  } ender{&pid, !windowsPipe, args};
  if (windowsPipe) {
    std::string exe = "Z:" + kExe;
    for (char& ch : exe) {
      if (ch == '/') ch = '\\';
    }
    std::vector<std::string> all = {exe};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_TRUE(launcher.Start(WineArgv(all, kUnreadStderrExe)));
  } else {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid = Spawn(WineArgv(args), fds[1]);
    close(fds[1]);
    readEnd = fds[0];
    ASSERT_GT(pid, 0);
  }
  int c = -1;
  for (auto end = Clock::now() + kStartLimit; c < 0 && Clock::now() < end;) {
    c = ConnectTcp("127.0.0.1", port_, Ms(200));
    if (c < 0) std::this_thread::sleep_for(Ms(100));
  }
  ASSERT_GE(c, 0) << "no listener within the limit; " << launcher.Output();
  for (auto end = Clock::now() + kStartLimit; pid < 0 && Clock::now() < end;) {
    pid = FindWineProcess("serialgate.exe", args);
    if (pid < 0) std::this_thread::sleep_for(Ms(50));
  }
  ASSERT_GT(pid, 0) << "serialgate.exe not found among the processes";

  size_t got = 0;
  long long took = -1;
  int status = -1;
  {
    // The device streams; each chunk is a log line, and the log fills.
    DeviceStream device(pty_.master);
    // The client gets far more than the log's queue and the pipe hold in
    // chunk lines (42 bytes or more per 256): the relay never waits for
    // the log.
    const size_t want = size_t{16} << 20;
    char buf[65536];
    const auto readLimit = Clock::now() + Ms(60000);
    for (size_t n; got < want && Clock::now() < readLimit &&
                   (n = ReadFull(c, buf, sizeof buf, Ms(5000))) > 0;) {
      got += n;
    }
    ASSERT_GE(got, want) << "the relay stood still: " << got << " bytes";
    auto start = Clock::now();
    kill(pid, SIGINT);
    if (windowsPipe) {
      status = launcher.WaitExit(Ms(10000));
    } else {
      status = WaitPid(pid, Ms(10000));  // killed after the limit
      pid = -1;
    }
    took = std::chrono::duration_cast<Ms>(Clock::now() - start).count();
  }
  std::printf(
      "%s pipe: %zu bytes relayed with the log unread; stop took %lld ms, "
      "status %d\n",
      windowsPipe ? "Windows" : "Unix", got, took, status);
  EXPECT_EQ(status, 0) << launcher.Output();
  EXPECT_LT(took, 3000);
  close(c);
  if (readEnd >= 0) close(readEnd);
  // What the device sent and nobody took.
  char rest[4096];
  while (ReadFull(pty_.master, rest, sizeof rest, Ms(100)) > 0) {
  }
}

TEST_F(WineUnreadLogTest, AStopEndsTheProgramWhenNobodyReadsItsLog) {
  StopWithTheLogUnread(/*windowsPipe=*/true);
}

TEST_F(WineUnreadLogTest, AStopEndsTheProgramWhenNobodyReadsItsLogThroughAUnixPipe) {
  SKIP_WINE_GAP(
      "Wine 8 writes a standard error made from a Unix pipe with a plain blocking write(); "
      "CancelSynchronousIo finds nothing to cancel there (ERROR_NOT_FOUND), so the write never "
      "returns");
  StopWithTheLogUnread(/*windowsPipe=*/false);
}

}  // namespace
