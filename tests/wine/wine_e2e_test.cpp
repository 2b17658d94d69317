// serialgate.exe under Wine, driven as a Windows user drives it: a
// pseudo-terminal mapped to a COM port plays the device, real IPv4 and IPv6
// clients connect, and Ctrl+C arrives as SIGINT (Wine turns it into
// CTRL_C_EVENT).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <regex>
#include <thread>

#include "testutil.h"
#include "usage_text.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kExe = SERIALGATE_EXE;

// Wine needs a few seconds for a process to come up on a cold server.
constexpr Ms kStartLimit(20000);

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::vector<std::string> WineArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {EnvOr("SERIALGATE_WINE", "/usr/bin/wine"), kExe};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Behaviour that Wine 8 does not reproduce is skipped with the reason; the
// test body stays as it would run on Windows. SERIALGATE_WINE_GAPS=run runs
// it anyway, to look at the gap or to try a later Wine.
#define SKIP_WINE_GAP(why)                                                      \
  do {                                                                          \
    if (EnvOr("SERIALGATE_WINE_GAPS", "") != "run") {                           \
      GTEST_SKIP() << "Wine cannot exercise this: " << (why);                   \
    }                                                                           \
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
const SysText kAddressInUse = {
    {"winapi error #10048", "Only one usage of each socket address (protocol/network address/port) is normally permitted."}};
const SysText kFileNotFound = {{"File not found.", "The system cannot find the file specified."}};
const SysText kAborted = {
    {"I/O operation aborted.",
     "The I/O operation has been aborted because of either a thread exit or an application request."}};

// The program's name in the first line is whatever Wine made of the path
// (Z:\...\serialgate.exe); the rest is exact.
void ExpectUsage(const std::string& out) {
  size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  EXPECT_TRUE(std::regex_match(out.substr(0, nl), std::regex(R"(Usage of .*serialgate\.exe:)"))) << out;
  EXPECT_EQ(out.substr(nl + 1), UsageBody());
}

// The first Windows program of a fresh Wine server also starts Wine's own
// service processes, which inherit its standard error and keep it open long
// after the program has ended. Starting them here, with nowhere to write,
// keeps the tests' pipes their own.
class WarmWine : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string cmd = "'" + WineArgv({})[0] + "' '" + kExe + "' -h </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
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
  const std::string busyPrefix = "listen tcp 0.0.0.0:" + std::to_string(busy) + ": bind: ";
  const struct {
    std::string listen;
    std::string prefix;
    const SysText* cause;  // after the prefix; null: the prefix is all
  } cases[] = {
      {"70000", "listen tcp: address 70000: invalid port", nullptr},
      {std::to_string(busy), busyPrefix, &kAddressInUse},
  };
  for (const auto& c : cases) {
    Proc p;
    ASSERT_TRUE(p.Start(WineArgv({"-listen", c.listen, "-port", "COM250"})));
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

  void Start(const std::string& device = "") { StartOn(proc_, port_, device.empty() ? com_ : device); }
  static void StartOn(Proc& p, uint16_t port, const std::string& device) {
    ASSERT_TRUE(p.Start(WineArgv({"-port", device, "-listen", std::to_string(port)})));
    ASSERT_GE(p.WaitForLine("Start exchange data", kStartLimit), 0) << p.Output();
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
    ASSERT_TRUE(WriteAll(client, data.data(), data.size()));
    std::string got(data.size(), '\0');
    got.resize(ReadFull(pty_.master, &got[0], got.size(), Ms(10000)));
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes differ at the device";
  }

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
  EXPECT_EQ(proc_.CountLines("accept tcp [::]:" + std::to_string(port_) + ": use of closed network connection"),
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
  ASSERT_TRUE(WriteAll(second, "second", 6));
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
    EXPECT_TRUE(kFileNotFound.Matches(MessageAt(accepted + 1))) << proc_.Output();
  }
  EXPECT_EQ(proc_.CountLines("Start thread ReadTCP"), 0u);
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
  EXPECT_TRUE(std::regex_match(MessageAt(closedRead),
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
  SKIP_WINE_GAP("Wine 8 reports a connection reset by the peer to an overlapped WSARecv as an orderly end of stream");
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

TEST_F(WineBridgeTest, RelaysEveryByteBothWaysAtOnce) {
  SKIP_WINE_GAP(
      "under Wine 8 an overlapped ReadFile on a COM port with ReadIntervalTimeout and "
      "ReadTotalTimeoutMultiplier MAXDWORD and a constant usually completes, but at times stays pending "
      "with bytes waiting (seen: the last 256 of 262400 bytes never reached the client in 60 s)");
  Start();
  int c = Connect();
  ExpectSession();
  const std::string up = AllByteValues() + Pattern(256 << 10, 9),
                    down = AllByteValues() + Pattern(256 << 10, 10);
  DuplexResult r = Duplex(c, pty_.master, up, down);
  EXPECT_TRUE(r.clientWrote);
  EXPECT_TRUE(r.deviceWrote);
  ASSERT_EQ(r.atDevice.size(), up.size());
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

TEST_F(WineBridgeTest, APortInUseByAnotherProgramIsRefused) {
  SKIP_WINE_GAP("share mode 0 does not keep a second CreateFile of a COM port out under Wine 8");
  Start();
  int c = Connect();
  ExpectSession();
  // Another instance of the program on the same port, now held by the first.
  Proc other;
  uint16_t otherPort = FreeTcpPort();
  StartOn(other, otherPort, com_);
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

}  // namespace
