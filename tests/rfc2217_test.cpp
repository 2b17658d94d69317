// RFC 2217 mode end to end: the built program with -rfc2217 on a
// pseudo-terminal, driven by pyserial's rfc2217:// client and by a raw
// socket that speaks the protocol byte by byte, malformed input included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_program.h"
#include "serial_baud.h"
#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBin = ProgramPath();

std::string ClientScript() {
  const char* env = std::getenv("SERIALGATE_PYCLIENT");
  return env != nullptr && *env != '\0' ? env : SERIALGATE_PYCLIENT;
}

const char kIac = '\xff';
const std::string kSe = "\xff\xf0";

std::string Escaped(const std::string& v) {
  std::string out;
  for (char c : v) {
    out += c;
    if (c == kIac) out += c;
  }
  return out;
}

// A client's com-port command, and the server's answer to it.
std::string Command(int code, const std::string& value = "") {
  return std::string("\xff\xfa\x2c") + static_cast<char>(code) + Escaped(value) + kSe;
}
std::string Answer(int code, const std::string& value) { return Command(code + 100, value); }
std::string Byte(int v) { return std::string(1, static_cast<char>(v)); }
std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The server's opening: WILL and DO BINARY, WILL SUPPRESS-GO-AHEAD, DO
// COM-PORT-OPTION.
const char kOpeningBytes[] = "\xff\xfb\x00\xff\xfd\x00\xff\xfb\x03\xff\xfd\x2c";
const std::string kOpening(kOpeningBytes, sizeof kOpeningBytes - 1);

size_t Occurrences(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) n++;
  return n;
}

// Reads what the peer sends until it holds `want` count times or the time
// runs out; everything read is kept in *got.
bool ReadUntil(int fd, const std::string& want, std::string* got, Ms timeout, size_t count = 1) {
  const auto end = Clock::now() + timeout;
  char buf[65536];
  while (Occurrences(*got, want) < count) {
    const auto left = std::chrono::duration_cast<Ms>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) return false;
    got->append(buf, static_cast<size_t>(r));
  }
  return true;
}

// AddressSanitizer keeps freed memory in quarantine rather than reuse it, so
// a program that allocates and frees per command grows under it however
// little it keeps; the bound on such growth holds only for a plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedMemoryIsReused = false;
#else
constexpr bool kFreedMemoryIsReused = true;
#endif

// Resident memory of a process in KiB.
long RssKib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (f >> key) {
    if (key == "VmRSS:") {
      f >> value;
      break;
    }
  }
  return value;
}

class RfcTest : public ::testing::Test {
 protected:
  void SetUp() override { Launch({}); }
  void Launch(const std::vector<std::string>& more) {
    ASSERT_TRUE(pty_.Open(/*keepSlave=*/true));
    port_ = FreeTcpPort();
    std::vector<std::string> args = {kBin,    "-port",  pty_.path, "-listen", std::to_string(port_),
                                     "-baud", "115200", "-rfc2217"};
    args.insert(args.end(), more.begin(), more.end());
    ASSERT_TRUE(proc_.Start(args));
    ASSERT_TRUE(WaitStarted(proc_)) << proc_.Output();
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
    // Whatever the input was, the program is still there and stops cleanly.
    proc_.Signal(SIGINT);
    EXPECT_EQ(proc_.WaitExit(Ms(8000)), 0) << proc_.Output();
    EXPECT_EQ(Message(proc_.Lines().back()), "Shutdown.");
  }
  // A raw client with the server's opening read.
  void Connect() {
    client_ = ConnectTcp("127.0.0.1", port_);
    ASSERT_GE(client_, 0);
    int one = 1;
    setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string opening;
    ASSERT_TRUE(ReadUntil(client_, kOpening, &opening, Ms(5000))) << opening.size();
    EXPECT_EQ(opening, kOpening);
  }
  // A session whose line the device has stopped with XOFF (XON/XOFF on):
  // a write to it takes nothing. What the client read is kept in *got.
  void ConnectAndHoldTheLine(std::string* got) {
    Connect();
    Send(Command(5, Byte(2)));
    ASSERT_TRUE(ReadUntil(client_, Answer(5, Byte(2)), got, Ms(3000)));
    ASSERT_TRUE(WriteAll(pty_.master, "\x13", 1));  // XOFF
    std::this_thread::sleep_for(Ms(100));
  }
  void Send(const std::string& s) { ASSERT_TRUE(WriteAll(client_, s.data(), s.size())); }
  // What the device received within the time, up to n bytes.
  std::string AtDevice(size_t n, Ms timeout = Ms(5000)) {
    std::string got(n, '\0');
    got.resize(ReadFull(pty_.master, &got[0], n, timeout));
    return got;
  }
  // Nothing more reaches the device for a while.
  void ExpectDeviceQuiet(Ms quiet = Ms(200)) {
    char c;
    EXPECT_EQ(ReadFull(pty_.master, &c, 1, quiet), 0u) << "unexpected byte " << int(c);
  }
  uint32_t LineSpeed() {
    uint32_t baud = 0;
    EXPECT_EQ(GetBaudRate(pty_.master, &baud), 0);
    return baud;
  }
  void RunClient(const std::string& scenario) {
    // dup leaves out close-on-exec: the script plays the device through it.
    int device = dup(pty_.master);
    ASSERT_GE(device, 0);
    Proc py;
    ASSERT_TRUE(py.Start({"/usr/bin/python3", ClientScript(), scenario, std::to_string(port_),
                          std::to_string(device)},
                         /*withStdout=*/true));
    close(device);
    EXPECT_EQ(py.WaitExit(Ms(120000)), 0) << py.Output() << "\nprogram:\n" << proc_.Output();
    EXPECT_NE(py.Output().find("ok"), std::string::npos) << py.Output();
  }
  // A client that never reads sends commands and half-closes, the device
  // talking all the while.
  struct NeverReads {
    int commands;
    bool payload;  // a byte for the device after each command
    bool dropped;  // its answers pass their bound
  };
  void NeverReadsThenHalfCloses(const std::vector<NeverReads>& cases);
  size_t LoggedBytes(const std::string& prefix) {
    return SumChunks(Messages(proc_.Lines()), prefix).total;
  }
  size_t WaitLogged(const std::string& prefix, size_t want) {
    const auto end = Clock::now() + Ms(5000);
    while (LoggedBytes(prefix) < want && Clock::now() < end) std::this_thread::sleep_for(Ms(10));
    return LoggedBytes(prefix);
  }
  int Expect(const std::string& text, size_t from = 0) {
    int i = proc_.WaitForLine(text, Ms(5000), from);
    EXPECT_GE(i, 0) << "no line with \"" << text << "\" in:\n" << proc_.Output();
    return i;
  }

  Pty pty_;
  uint16_t port_ = 0;
  Proc proc_;
  int client_ = -1;
};

TEST_F(RfcTest, PyserialSetsTheLineAndTheNextSessionStartsFromTheCommandLine) {
  RunClient("settings");
  for (const char* line :
       {"Line baud 9600", "Line stop size 2", "Line flow control XON/XOFF", "Line DTR on",
        "Line RTS on", "Line baud 460800", "Line flow control RTS/CTS",
        "Line data size 8, asked for 7", "Line break on", "Line break off"}) {
    Expect(line);
  }
  Expect("Exit thread ReadTCP");
  // The chunk lines count what reached each side, not the telnet bytes.
  EXPECT_EQ(WaitLogged("TCP->Serial ", 16), 16u);
  EXPECT_EQ(WaitLogged("Serail->TCP ", 5), 5u);

  // A client that never negotiates gets the command line's line back.
  Connect();
  termios t;
  ASSERT_EQ(tcgetattr(pty_.slave, &t), 0);
  EXPECT_EQ(LineSpeed(), 115200u);
  EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
}

// pyserial's default open (RTS on) on a device without modem lines, its
// control lines changed and read back, and the input lines read without
// asking: the state is sent once the option is agreed.
TEST_F(RfcTest, PyserialDefaultOpenAndControlLinesWorkOnADeviceWithoutModemLines) {
  RunClient("control-lines");
  for (const char* line : {"Line DTR off", "Line RTS off", "Line DTR on", "Line RTS on"}) {
    Expect(line);
  }
  EXPECT_EQ(proc_.CountLines("asked for"), 0u) << proc_.Output();
  // Once per session.
  EXPECT_EQ(proc_.CountLines("Line device has no modem lines"), 2u) << proc_.Output();
}

// -clients 2: pyserial as two clients of one line; only the first changes
// it until it leaves, and both get the device's bytes.
class SharedRfcTest : public RfcTest {
 protected:
  void SetUp() override { Launch({"-clients", "2"}); }
};

TEST_F(SharedRfcTest, PyserialClientsShareTheLineAndTheFirstControlsIt) {
  RunClient("shared");
  EXPECT_EQ(proc_.CountLines(" refused: "), 1u) << proc_.Output();
  Expect("Line baud 19200");
}

// -control-batch, one client at a time and on a shared port: a DTR or RTS
// change is answered at once and held for its window, in case the other
// line's follows; one left alone reaches the line when its window ends,
// though the client sends nothing more.
class ControlBatchRfcTest : public RfcTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override { Launch({"-control-batch", "300ms", "-clients", GetParam()}); }
};

TEST_P(ControlBatchRfcTest, ALoneDtrOrRtsChangeReachesTheLineWhenItsWindowEnds) {
  Connect();
  const struct {
    int value;  // SET-CONTROL's
    const char* line;
  } changes[] = {{9, "Line DTR off"}, {12, "Line RTS off"}};
  for (const auto& c : changes) {
    SCOPED_TRACE(c.line);
    const size_t from = proc_.Lines().size();
    const auto sent = Clock::now();
    Send(Command(5, Byte(c.value)));
    std::string got;
    EXPECT_TRUE(ReadUntil(client_, Answer(5, Byte(c.value)), &got, Ms(3000)));
    ASSERT_GE(proc_.WaitForLine(c.line, Ms(5000), from), 0)
        << "the change never reached the line:\n"
        << proc_.Output();
    EXPECT_GE(Clock::now() - sent, Ms(300)) << "the change was not held for its window";
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, ControlBatchRfcTest, ::testing::Values("1", "2"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string("Clients") + info.param;
                         });

TEST_F(RfcTest, EveryByteValueAndLongRunsOf0xFFPassBothWays) {
  RunClient("every-byte");
  Expect("Exit thread ReadTCP");
  const size_t up = 256 + 20000 + 256 * 200 + 1, down = 20000 + 256 * 200 + 2;
  EXPECT_EQ(WaitLogged("TCP->Serial ", up), up);
  EXPECT_EQ(WaitLogged("Serail->TCP ", down), down);
  EXPECT_LE(SumChunks(Messages(proc_.Lines()), "Serail->TCP ").largest, 256u);
}

TEST_F(RfcTest, PurgeDropsWhatWaitedAndModemLinesAreAnswered) {
  RunClient("purge");
  Expect("Line purge receive");
  Expect("Line purge transmit");
}

// The client's stream fed one byte per segment: a doubled 0xFF, a command
// or an option split anywhere means what it means in one piece; commands
// the server does not know, a stray SE and another option's subnegotiation
// are dropped; nothing of any of them reaches the device.
TEST_F(RfcTest, SplitAndUnknownCommandsKeepTheirMeaningAndNeverReachTheDevice) {
  Connect();
  const std::string stream =
      "ab" + std::string("\xff\xff") + "c" + "\xff\xf1" /* NOP */ + "d" + kSe /* SE without SB */ +
      "e" + Command(1, U32(9600)) + "f" + "\xff\xfa\x63junk" + kSe + "g" +
      "\xff\xfd\x63" /* DO an unknown option */ + "h" + "\xff\x07" /* no command at all */ + "i";
  for (char c : stream) {
    Send(std::string(1, c));
    std::this_thread::sleep_for(Ms(2));
  }
  EXPECT_EQ(AtDevice(10),
            "ab\xff"
            "cdefghi");
  ExpectDeviceQuiet();
  std::string got;
  EXPECT_TRUE(ReadUntil(client_, Answer(1, U32(9600)), &got, Ms(5000)));
  EXPECT_TRUE(ReadUntil(client_, "\xff\xfc\x63" /* WONT */, &got, Ms(5000)));
  EXPECT_EQ(LineSpeed(), 9600u);
  EXPECT_EQ(WaitLogged("TCP->Serial ", 10), 10u);
}

TEST_F(RfcTest, AnEndlessSubnegotiationIsBoundedAndTheStreamRecovers) {
  Connect();
  const long before = RssKib(proc_.pid());
  Send("\xff\xfa\x2c\x01");
  const std::string junk(1 << 20, 'x');
  for (int i = 0; i < 16; i++) Send(junk);
  Send(kSe + "after" + Command(1, U32(0)));
  EXPECT_EQ(AtDevice(5), "after");
  ExpectDeviceQuiet();
  std::string got;
  EXPECT_TRUE(ReadUntil(client_, Answer(1, U32(115200)), &got, Ms(5000)));
  // 16 MiB went through a session that keeps at most a subnegotiation's
  // worth of it.
  EXPECT_LT(RssKib(proc_.pid()) - before, 4096);
}

// A value the line cannot take is answered with what it has: a speed of 0
// asks for the speed, the pseudo-terminal keeps 8 data bits, and codes the
// option does not define change nothing.
TEST_F(RfcTest, ValuesTheLineCannotTakeAreAnsweredWithWhatItHas) {
  Connect();
  const struct {
    std::string command, answer;
  } cases[] = {
      {Command(1, U32(0xFFFFFFFF)), Answer(1, U32(0xFFFFFFFF))},  // a pty keeps any speed
      {Command(1, U32(0)), Answer(1, U32(0xFFFFFFFF))},
      {Command(1, U32(300)), Answer(1, U32(300))},
      {Command(2, Byte(9)), Answer(2, Byte(8))},
      {Command(2, Byte(5)), Answer(2, Byte(8))},
      {Command(3, Byte(3)), Answer(3, Byte(1))},  // even parity: the pty keeps none
      {Command(3, Byte(77)), Answer(3, Byte(1))},
      {Command(4, Byte(3)), Answer(4, Byte(1))},  // 1.5 stop bits
      {Command(4, Byte(0)), Answer(4, Byte(1))},
      // A pty has no modem lines: DTR and RTS are the session's own state,
      // answered as asked and as held afterwards.
      {Command(5, Byte(9)), Answer(5, Byte(9))},    // DTR off
      {Command(5, Byte(7)), Answer(5, Byte(9))},    // DTR query: as set
      {Command(5, Byte(11)), Answer(5, Byte(11))},  // RTS on
      {Command(5, Byte(10)), Answer(5, Byte(11))},  // RTS query: as set
      {Command(5, Byte(8)), Answer(5, Byte(8))},    // DTR on again
      {Command(5, Byte(16)), Answer(5, Byte(14))},  // inbound RTS/CTS: the line's one setting
  };
  for (const auto& c : cases) {
    std::string got;
    Send(c.command);
    EXPECT_TRUE(ReadUntil(client_, c.answer, &got, Ms(3000)));
    EXPECT_EQ(got, c.answer);
  }
  EXPECT_EQ(LineSpeed(), 300u);
  ExpectDeviceQuiet();
  // Said once, however many changes the device could not take.
  const std::string kNoLines = "Line device has no modem lines";
  Expect(kNoLines);
  EXPECT_EQ(proc_.CountLines(kNoLines), 1u) << proc_.Output();
}

// A burst of thousands of commands with payload between them: every command
// is answered, every payload byte arrives in order, and memory stays flat.
TEST_F(RfcTest, ThousandsOfCommandsInABurstAreAllAnswered) {
  Connect();
  const int kCount = 5000;
  std::string burst, payload;
  for (int i = 0; i < kCount; i++) {
    burst += Command(5, Byte(7)) + static_cast<char>('a' + i % 26);
    payload += static_cast<char>('a' + i % 26);
  }
  const long before = RssKib(proc_.pid());
  std::thread sender([&] { WriteAll(client_, burst.data(), burst.size()); });
  EXPECT_EQ(AtDevice(payload.size()), payload);
  std::string got;
  EXPECT_TRUE(ReadUntil(client_, Answer(5, Byte(8)), &got, Ms(10000), kCount));
  sender.join();
  EXPECT_EQ(Occurrences(got, Answer(5, Byte(8))), static_cast<size_t>(kCount));
  if (kFreedMemoryIsReused) {
    EXPECT_LT(RssKib(proc_.pid()) - before, 4096);
  }
  EXPECT_EQ(WaitLogged("TCP->Serial ", payload.size()), payload.size());
}

// A client that never negotiates still has its bytes relayed; the device's
// 0xFF reaches it doubled, as telnet has it.
TEST_F(RfcTest, AClientThatNeverNegotiatesIsStillRelayed) {
  Connect();
  Send("plain text\r\n");
  EXPECT_EQ(AtDevice(12), "plain text\r\n");
  ASSERT_TRUE(WriteAll(pty_.master, "ok\xff", 3));
  std::string got;
  EXPECT_TRUE(ReadUntil(client_, "ok\xff\xff", &got, Ms(3000)));
  EXPECT_EQ(got, "ok\xff\xff");
  // Binary with 0xFF undoubled: taken for telnet commands, said once.
  Send(std::string("\x01\xff\x02\x03\xff\x04", 6));
  EXPECT_EQ(AtDevice(2), "\x01\x03");
  const std::string kStray = "Line telnet command from a client that never negotiated";
  Expect(kStray);
  EXPECT_EQ(proc_.CountLines(kStray), 1u) << proc_.Output();
}

// A client that agrees to the option gets the modem state at once, without
// asking (a pseudo-terminal: every line down), and only once.
TEST_F(RfcTest, TheModemStateComesOnceTheOptionIsAgreed) {
  Connect();
  Send("\xff\xfb\x2c");  // WILL COM-PORT-OPTION, as asked
  std::string got;
  EXPECT_TRUE(ReadUntil(client_, Answer(7, Byte(0)), &got, Ms(3000))) << got.size();
  Send(std::string("\xff\xfd\x00\xff\xfb\x00", 6) + Command(5, Byte(7)));
  EXPECT_TRUE(ReadUntil(client_, Answer(5, Byte(8)), &got, Ms(3000)));
  EXPECT_EQ(Occurrences(got, Answer(7, Byte(0))), 1u);
  EXPECT_EQ(proc_.CountLines("never negotiated"), 0u);
}

// FLOWCONTROL-SUSPEND holds the device's bytes back (in the driver) until
// FLOWCONTROL-RESUME; the client's own bytes and commands go on meanwhile.
TEST_F(RfcTest, SuspendHoldsTheDevicesBytesUntilResume) {
  Connect();
  Send(Command(8));
  Expect("Line output to client suspended");
  ASSERT_TRUE(WriteAll(pty_.master, "held", 4));
  std::string got;
  EXPECT_FALSE(ReadUntil(client_, "held", &got, Ms(400)));
  EXPECT_EQ(got, "");
  Send("up" + Command(1, U32(0)));
  EXPECT_EQ(AtDevice(2), "up");
  EXPECT_TRUE(ReadUntil(client_, Answer(1, U32(115200)), &got, Ms(3000)));
  Send(Command(9));
  EXPECT_TRUE(ReadUntil(client_, "held", &got, Ms(3000)));
  Expect("Line output to client resumed");
}

// Writes to the device side without blocking until told to stop: a device
// that talks more than any client buffer holds.
class Flood {
 public:
  explicit Flood(int master) : master_(master) {
    thread_ = std::thread([this] {
      const std::string block = Pattern(16 << 10, 5);
      while (going_.load()) {
        pollfd p = {master_, POLLOUT, 0};
        if (poll(&p, 1, 20) > 0 && write(master_, block.data(), block.size()) < 0 &&
            errno != EAGAIN)
          break;
      }
    });
  }
  ~Flood() {
    going_.store(false);
    thread_.join();
  }

 private:
  int master_;
  std::atomic<bool> going_{true};
  std::thread thread_;
};

// How long after `from` the program logs the session's last pump ending,
// or a negative duration when it does not within the time.
Ms SessionEndsAfter(Proc& proc, Clock::time_point from, size_t fromLine, Ms timeout) {
  if (proc.WaitForLine("Exit thread ReadTCP", timeout, fromLine) < 0) return Ms(-1);
  return std::chrono::duration_cast<Ms>(Clock::now() - from);
}

// A client that never reads, asks something and half-closes frees the port
// as quickly as in raw mode: its answers are queued, never waited for
// behind the device's bytes, so its end of stream is seen at once. One that
// asks more than its answers' bound holds is dropped rather than waited
// for.
TEST_F(RfcTest, AClientThatNeverReadsThenHalfClosesFreesThePortAtOnce) {
  NeverReadsThenHalfCloses({{50, false, false}, {20000, true, true}});
}
// A shared port's client that half-closes waits out its queue's wind-down
// while the device talks; one that asks too much is dropped all the same.
TEST_F(SharedRfcTest, AClientThatNeverReadsItsAnswersIsDropped) {
  NeverReadsThenHalfCloses({{20000, true, true}});
}

void RfcTest::NeverReadsThenHalfCloses(const std::vector<NeverReads>& cases) {
  const int flags = fcntl(pty_.master, F_GETFL);
  for (const NeverReads& c : cases) {
    SCOPED_TRACE(c.commands);
    const size_t start = proc_.Lines().size();
    Connect();
    fcntl(pty_.master, F_SETFL, flags | O_NONBLOCK);
    {
      Flood device(pty_.master);
      // The connection's buffers fill up with the device's bytes.
      std::this_thread::sleep_for(Ms(700));
      std::string burst;
      for (int i = 0; i < c.commands; i++) {
        burst += Command(5, Byte(i % 2 == 0 ? 7 : 10));
        if (c.payload) burst += 'p';
      }
      // A client that is dropped meanwhile sees its sends fail.
      for (size_t at = 0; at < burst.size();) {
        const ssize_t r = send(client_, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
        if (r <= 0) break;
        at += static_cast<size_t>(r);
      }
      std::this_thread::sleep_for(Ms(200));
      shutdown(client_, SHUT_WR);
      const Ms took = SessionEndsAfter(proc_, Clock::now(), start, Ms(10000));
      EXPECT_GE(took.count(), 0) << proc_.Output();
      EXPECT_LT(took, Ms(1000));
      if (c.dropped) Expect("dropped: it does not read its answers", start);
    }
    fcntl(pty_.master, F_SETFL, flags);
    close(client_);
    client_ = -1;
    // What reached the device is read off: the next case's device takes
    // its payload from an empty buffer.
    char sink[4096];
    while (ReadFull(pty_.master, sink, sizeof sink, Ms(50)) > 0) {
    }
  }
  Connect();  // the port is free for the next client
}

// A device that goes away while the client holds its bytes back
// (FLOWCONTROL-SUSPEND) ends the session as it would otherwise: the client
// sees its end of stream within a second, the log the device's error.
TEST_F(RfcTest, ADeviceThatVanishesWhileSuspendedEndsTheSession) {
  Connect();
  Send(Command(8));
  Expect("Line output to client suspended");
  // A read under way waits for the client to resume: the port is not read.
  ASSERT_TRUE(WriteAll(pty_.master, "held", 4));
  std::this_thread::sleep_for(Ms(200));
  const size_t lines = proc_.Lines().size();
  const auto start = Clock::now();
  pty_.CloseMaster();
  std::string rest;
  EXPECT_TRUE(ReadToEnd(client_, &rest, Ms(5000)));
  EXPECT_LT(Clock::now() - start, Ms(1000));
  EXPECT_GE(SessionEndsAfter(proc_, start, lines, Ms(5000)).count(), 0) << proc_.Output();
  Expect("Input/output error", lines);
  Expect("read tcp ", lines);
}

// While the device holds the line with XOFF, the client's next commands are
// still read and applied: "flow control none" releases what waited, in its
// order, however much of the client's stream was behind it.
TEST_F(RfcTest, FlowControlNoneReleasesALineTheDeviceStoppedWithXoff) {
  std::string got;
  ConnectAndHoldTheLine(&got);
  // A line stopped by XOFF takes nothing: the write to the device is held.
  const std::string up = Pattern(16 << 10, 77);
  std::thread sender([&] {
    const std::string sent = Escaped(up) + Command(5, Byte(1)) + "tail";
    WriteAll(client_, sent.data(), sent.size());
  });
  Expect("Line flow control none");
  const std::string atDevice = AtDevice(up.size() + 4);
  EXPECT_EQ(atDevice.size(), up.size() + 4);
  EXPECT_TRUE(atDevice == up + "tail");
  sender.join();
  EXPECT_TRUE(ReadUntil(client_, Answer(5, Byte(1)), &got, Ms(3000)));
}

// A purge of the output while the device holds the line with XOFF drops
// what the client sent before it and the device has not taken, and nothing
// after it: once the line is released the device gets only what followed.
TEST_F(RfcTest, APurgeWhileTheLineIsHeldDropsWhatWasSentBeforeIt) {
  std::string got;
  ConnectAndHoldTheLine(&got);
  Send(Escaped(Pattern(16 << 10, 78)));
  std::this_thread::sleep_for(Ms(300));  // the write to the device is held
  Send(Command(12, Byte(2)) + "after" + Command(5, Byte(1)));
  Expect("Line purge transmit");
  Expect("Line flow control none");
  EXPECT_EQ(AtDevice(5), "after");
  ExpectDeviceQuiet();
}

// A suspended session that ends after the client's half-close logs what
// every other session end logs: the port's "Operation canceled", not a
// write to the connection it had already closed.
TEST_F(RfcTest, ASuspendedSessionEndsWithTheUsualLines) {
  Connect();
  Send(Command(8));
  Expect("Line output to client suspended");
  const size_t lines = proc_.Lines().size();
  ASSERT_TRUE(WriteAll(pty_.master, "held", 4));
  std::this_thread::sleep_for(Ms(200));
  shutdown(client_, SHUT_WR);
  ASSERT_GE(SessionEndsAfter(proc_, Clock::now(), lines, Ms(5000)).count(), 0) << proc_.Output();
  proc_.WaitForLine("Exit thread ReadComm", Ms(3000), lines);
  size_t canceled = 0, writes = 0;
  const auto all = Messages(proc_.Lines());
  for (size_t i = lines; i < all.size(); i++) {
    if (all[i] == "Operation canceled") canceled++;
    if (all[i].rfind("write tcp ", 0) == 0) writes++;
  }
  EXPECT_EQ(canceled, 1u) << proc_.Output();
  EXPECT_EQ(writes, 0u) << proc_.Output();
}

}  // namespace
