// A long run of the built program, as a lab machine sees it over months in
// miniature: hundreds of sessions in a row through a pseudo-terminal, ended
// every way a session can end, a few hundred MiB relayed and checked, and
// clients and devices that misbehave: devices that stop taking bytes,
// clients that half-close and wait for a reply in parts or the echo of a
// large upload, bursts of connections that are dead before they are
// accepted, device chatter between sessions, and stop requests at random
// moments. At the end the program must be back to
// its idle descriptors and threads, with its memory where it was.
//
// Scale (environment): SOAK_SESSIONS short sessions, SOAK_MIB MiB each way in
// bulk, SOAK_STOPS fresh instances stopped during a session, SOAK_FLOOD
// connections opened while a bulk session runs, SOAK_DEAD dead connections
// in each burst. SOAK_SEED repeats a run's random choices (it is printed).
// SERIALGATE_BIN names the program, for a copy an unprivileged user can run.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ProgramPath() {
  const char* env = std::getenv("SERIALGATE_BIN");
  return env != nullptr && *env != '\0' ? env : SERIALGATE_BIN;
}
const std::string kBin = ProgramPath();

size_t EnvOr(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : def;
}

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<Ms>(Clock::now() - t).count();
}

// Ms to wait for a session's first bytes (the one before may still be
// winding down) and for any single step after that.
const Ms kQueueWait(30000);
const Ms kStepWait(15000);
// How long a device may take nothing before the soak calls the write
// stuck, and how long a stop request may take to end the program.
const Ms kSendIdle(5000);
const Ms kStopLimit(3000);
// A client that leaves while the device takes nothing frees the port
// within about a second; this allows for a loaded machine.
const Ms kStalledEndLimit(2500);
// The next client, queued behind a burst of dead connections, reaches the
// device this soon after the session before it ends.
const Ms kHandoverLimit(2000);
// After a half-closing client's last reply byte, the session winds down
// once the exchange has been quiet half a second.
const Ms kWindDownLimit(2000);

// The bytes of a test stream, produced and checked piece by piece so that
// hundreds of MiB never sit in memory: the pattern every test uses.
using Stream = PatternStream;

// The first len bytes of stream seed, for the short pieces a device writes.
std::string StreamStart(uint32_t seed, size_t len) {
  std::string s(len, '\0');
  Stream(seed).Fill(&s[0], len);
  return s;
}

uint64_t Fnv1a(uint64_t h, const char* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 1099511628211ull;
  }
  return h;
}
constexpr uint64_t kFnvStart = 14695981039346656037ull;

struct StreamResult {
  size_t bytes = 0;  // sent, or received and matching the stream
  uint64_t sum = kFnvStart;
  bool differs = false;    // a byte came that the stream does not have there
  std::string unexpected;  // the first few bytes from there on
};

// Bytes for a failure message: printable ones as they are.
std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char ch : bytes) {
    if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
      out += static_cast<char>(ch);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", ch);
      out += esc;
    }
  }
  return out;
}

// Writes all of p unless the peer fails or takes nothing for `idle`; a
// test must never hang on a program that stopped reading. A descriptor
// that is not a socket must be non-blocking.
bool SendBounded(int fd, const char* p, size_t n, Ms idle) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k < 0 && errno == ENOTSOCK) k = write(fd, p, n);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd pf = {fd, POLLOUT, 0};
    if (poll(&pf, 1, static_cast<int>(idle.count())) <= 0) return false;
  }
  return true;
}

StreamResult SendStream(int fd, uint32_t seed, size_t len, Ms idle = kSendIdle) {
  Stream s(seed);
  StreamResult r;
  std::vector<char> buf(64 << 10);
  while (r.bytes < len) {
    size_t n = std::min(buf.size(), len - r.bytes);
    s.Fill(buf.data(), n);
    if (!SendBounded(fd, buf.data(), n, idle)) break;
    r.sum = Fnv1a(r.sum, buf.data(), n);
    r.bytes += n;
  }
  return r;
}

// Reads up to len bytes and compares them with the stream; stops at the end
// of input, after `timeout` without a full piece, or at the first byte that
// differs, so r.bytes counts only verified bytes.
StreamResult RecvStream(int fd, uint32_t seed, size_t len, Ms timeout) {
  Stream s(seed);
  StreamResult r;
  std::vector<char> got(64 << 10), want(64 << 10);
  while (r.bytes < len) {
    const size_t ask = std::min(got.size(), len - r.bytes);
    size_t n = ReadFull(fd, got.data(), ask, timeout);
    if (n == 0) break;
    s.Fill(want.data(), n);
    size_t same = 0;
    while (same < n && got[same] == want[same]) same++;
    r.sum = Fnv1a(r.sum, got.data(), same);
    r.bytes += same;
    if (same < n) {
      r.differs = true;
      r.unexpected.assign(got.data() + same, std::min<size_t>(n - same, 32));
      break;
    }
    if (n < ask) break;  // ended or timed out
  }
  return r;
}

// Moves len bytes of stream seed from one descriptor to the other and
// checks them; the figures go into *bytes.
void Transfer(int from, int to, uint32_t seed, size_t len, Ms timeout, uint64_t* bytes) {
  auto sender = std::async(std::launch::async, [&] { return SendStream(from, seed, len); });
  StreamResult got = RecvStream(to, seed, len, timeout);
  StreamResult sent = sender.get();
  EXPECT_EQ(sent.bytes, len);
  EXPECT_FALSE(got.differs)
      << "stream " << seed << ": from byte " << got.bytes << " came \"" << Printable(got.unexpected)
      << "\" instead: an earlier client's reply, chatter from between sessions, or text "
         "of the program's own?";
  EXPECT_EQ(got.bytes, len) << "stream " << seed << " stops at byte " << got.bytes;
  EXPECT_EQ(got.sum, sent.sum) << "stream " << seed;
  *bytes += got.bytes;
}

// Reads and drops everything until the peer closes or resets: true if that
// happened within timeout.
bool LetGo(int fd, Ms timeout) {
  const auto end = Clock::now() + timeout;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<Ms>(end - Clock::now()).count();
    pollfd pf = {fd, POLLIN, 0};
    if (left <= 0 || poll(&pf, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
  }
}

void Linger0(int fd) {
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// What the log has said so far.
struct LogCounts {
  size_t accepted = 0;
  size_t dropped = 0;   // accepted, then found gone without the device being opened
  size_t sessions = 0;  // network-to-serial pumps started: the device was opened
  size_t pumpsStarted = 0, pumpsEnded = 0;
  uint64_t up = 0, down = 0;  // bytes in chunk lines
  // Every accepted connection has been dealt with and every pump has ended.
  bool Settled() const { return accepted == dropped + sessions && pumpsEnded == pumpsStarted; }
};

// The program's log, followed in its file as it grows. Every line must be
// one whole line with a time stamp and one of the program's messages; the
// relayed-chunk lines are only summed, everything else is counted. Right
// after "Accepted" the listener either starts the pumps or, for a
// connection already gone, logs why and drops it.
class LogWatch {
 public:
  explicit LogWatch(const std::string& path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_CREAT, 0600);
    thread_ = std::thread([this] { Follow(); });
  }
  ~LogWatch() {
    Finish();
    if (fd_ >= 0) close(fd_);
  }
  // Waits until n lines hold exactly message (after the time stamp).
  bool WaitCount(const std::string& message, size_t n, Ms timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return counts_[message] >= n; });
  }
  bool WaitFor(const std::function<bool(const LogCounts&)>& ok, Ms timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ok(totals_); });
  }
  size_t Count(const std::string& message) {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[message];
  }
  LogCounts Totals() {
    std::lock_guard<std::mutex> lock(mu_);
    return totals_;
  }
  // Reads what is left once the program has ended.
  void Finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  size_t lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<std::string> bad() {
    std::lock_guard<std::mutex> lock(mu_);
    return bad_;
  }
  std::string last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  void Follow() {
    std::string pending;
    char buf[1 << 16];
    for (;;) {
      bool stopping = stop_.load();
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0, nl;
        while ((nl = pending.find('\n', start)) != std::string::npos) {
          Line(pending.data() + start, nl - start);
          start = nl + 1;
        }
        pending.erase(0, start);
        continue;
      }
      if (stopping) break;
      std::this_thread::sleep_for(Ms(2));
    }
    if (!pending.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      bad_.push_back("unterminated: " + pending);
    }
  }

  static bool Stamped(const char* p, size_t n) {
    static const char kShape[] = "dddd/dd/dd dd:dd:dd ";
    if (n < sizeof kShape - 1) return false;
    for (size_t i = 0; i + 1 < sizeof kShape; i++) {
      bool ok = kShape[i] == 'd' ? (p[i] >= '0' && p[i] <= '9') : p[i] == kShape[i];
      if (!ok) return false;
    }
    return true;
  }

  // The size in a chunk line, or 0 if the message is not one.
  static size_t ChunkSize(const std::string& m, const char* prefix) {
    const size_t plen = std::strlen(prefix);
    if (m.compare(0, plen, prefix) != 0 || m.size() < plen + 7 ||
        m.compare(m.size() - 6, 6, " bytes") != 0) {
      return 0;
    }
    size_t v = 0;
    for (size_t i = plen; i < m.size() - 6; i++) {
      if (m[i] < '0' || m[i] > '9' || v > 1000) return 0;
      v = v * 10 + static_cast<size_t>(m[i] - '0');
    }
    return v;
  }

  // A serial read ends with "Operation canceled" when the other pump closes
  // the port, whether under the read or just before it; "Input/output
  // error" is a device that hung up. A stop during an upload gives up what
  // the device has not taken, and says how much. A client gone before the accept
  // completed has no remote address in its error text.
  static bool KnownMessage(const std::string& m) {
    static const std::regex known(
        "Start exchange data|Serving .+ at [0-9]+ baud \\(raw\\) on .+|Accepted|"
        "receive sigReadConn|waiting others exit\\.|Shutdown\\.|EOF|"
        "Dropped [0-9]+ bytes meant for the device|"
        "Input/output error|Operation canceled|(Start|Exit) thread "
        "(Listen|ReadComm|ReadTCP)---[0-9]+|"
        "waiting\\.\\.\\.[0-9]+|(read|write|accept) tcp [^ ]+: .+");
    return std::regex_match(m, known);
  }
  // What may come right after "Accepted": the pumps, or the end of a
  // connection that was gone before it was accepted.
  static bool PumpStart(const std::string& m) {
    static const std::regex pump("Start thread (ReadComm|ReadTCP)---[0-9]+");
    return std::regex_match(m, pump);
  }
  static bool GoneText(const std::string& m) {
    return m == "EOF" || m.compare(0, 9, "read tcp ") == 0;
  }

  void Message(const std::string& m) {
    if (!KnownMessage(m)) bad_.push_back(m);
    counts_[m]++;
    last_ = m;
    if (m.compare(0, 7, "waiting") == 0) return;  // the main thread, at any time
    if (afterAccept_) {
      afterAccept_ = false;
      if (GoneText(m)) {
        totals_.dropped++;
      } else if (!PumpStart(m)) {
        bad_.push_back("after Accepted: " + m);
      }
    }
    if (m == "Accepted") {
      totals_.accepted++;
      afterAccept_ = true;
    } else if (m.compare(0, 13, "Start thread ") == 0 && m.compare(13, 6, "Listen") != 0) {
      totals_.pumpsStarted++;
      totals_.sessions += m.compare(13, 7, "ReadTCP") == 0;
    } else if (m.compare(0, 12, "Exit thread ") == 0 && m.compare(12, 6, "Listen") != 0) {
      totals_.pumpsEnded++;
    }
  }

  void Line(const char* p, size_t n) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_++;
      if (!Stamped(p, n)) {
        bad_.push_back(std::string(p, n));
        return;
      }
      std::string m(p + 20, n - 20);
      if (size_t k = ChunkSize(m, "TCP->Serial ")) {
        totals_.up += k;
        if (k > 256) bad_.push_back(m);
      } else if (size_t k = ChunkSize(m, "Serail->TCP ")) {
        totals_.down += k;
        if (k > 256) bad_.push_back(m);
      } else {
        Message(m);
      }
    }
    cv_.notify_all();
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, size_t> counts_;
  LogCounts totals_;
  bool afterAccept_ = false;
  size_t lines_ = 0;
  std::vector<std::string> bad_;
  std::string last_;
};

// What the kernel says about a running process.
struct Usage {
  size_t fds = 0, threads = 0, rssKiB = 0;
};

size_t CountDir(const std::string& path) {
  size_t n = 0;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

Usage UsageOf(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  Usage u;
  u.fds = CountDir(base + "/fd");
  u.threads = CountDir(base + "/task");
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::stoul(line.substr(6));
  }
  return u;
}

std::string Describe(const Usage& u) {
  return std::to_string(u.fds) + " descriptors, " + std::to_string(u.threads) + " threads, VmRSS " +
         std::to_string(u.rssKiB) + " KiB";
}

// The program with its log in a file: the shell only redirects standard
// error and then becomes the program, so the pid is the program's.
struct Instance {
  Proc proc;
  std::unique_ptr<LogWatch> log;
  uint16_t port = 0;

  void Start(const std::string& device, const std::string& logPath) {
    port = FreeTcpPort();
    unlink(logPath.c_str());
    log = std::make_unique<LogWatch>(logPath);
    ASSERT_TRUE(proc.Start({"/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", logPath, kBin, "-port",
                            device, "-listen", std::to_string(port)}));
    ASSERT_TRUE(log->WaitCount("Start exchange data", 1, Ms(10000)));
    ASSERT_TRUE(log->WaitCount("Start thread Listen---1", 1, Ms(10000)));
  }
  LogCounts Counts() { return log->Totals(); }
  // Waits until the log has shown at least this many sessions and accepted
  // connections, and every connection accepted by then has been dealt
  // with. The log is read as it grows, so without the counts an early part
  // of it could look settled too.
  bool WaitSettled(size_t sessions, size_t accepted, Ms timeout) {
    return log->WaitFor(
        [&](const LogCounts& c) {
          return c.Settled() && c.sessions >= sessions && c.accepted >= accepted;
        },
        timeout);
  }

  // Stops the program with sig; it must end in an orderly way.
  void Stop(int sig) {
    proc.Signal(sig);
    Finish();
  }
  void Finish() {
    EXPECT_EQ(proc.WaitExit(Ms(10000)), 0);
    log->Finish();
    EXPECT_EQ(log->last(), "Shutdown.");
    EXPECT_EQ(log->Count("waiting others exit."), 1u);
    for (const auto& b : log->bad()) ADD_FAILURE() << "log line: " << b;
  }
};

// The device end: a pseudo-terminal behind a fixed link, so the program can
// be given one name and the test can replace the device after a hang-up.
// Its end is non-blocking, so that a device write never hangs the test.
class Device {
 public:
  explicit Device(const std::string& link) : link_(link) { Renew(); }
  int fd() const { return pty_->master; }
  // The device goes away: the program's next read on it fails.
  void HangUp() {
    pty_->CloseMaster();
    if (pty_->slave >= 0) close(pty_->slave);
    pty_->slave = -1;
  }
  void Renew() {
    pty_ = std::make_unique<Pty>();
    ASSERT_TRUE(pty_->Open(/*keepSlave=*/true));
    fcntl(pty_->master, F_SETFL, fcntl(pty_->master, F_GETFL) | O_NONBLOCK);
    const std::string tmp = link_ + ".new";
    unlink(tmp.c_str());
    ASSERT_EQ(symlink(pty_->path.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(rename(tmp.c_str(), link_.c_str()), 0);
  }
  // Bytes written with no session to read them: a session opened later must
  // never pass them on.
  void Chatter(uint32_t seed, size_t len) {
    const std::string bytes = StreamStart(seed, len);
    EXPECT_TRUE(SendBounded(fd(), bytes.data(), bytes.size(), kSendIdle));
  }

 private:
  std::string link_;
  std::unique_ptr<Pty> pty_;
};

struct Totals {
  uint64_t up = 0, down = 0;  // verified bytes client->device, device->client
  // Bytes the program logged as taken by a device that then lost them (a
  // stalled device's queue is discarded when the port closes).
  uint64_t upDiscarded = 0;
  // Device bytes no client was meant to verify: chatter between sessions
  // and replies the client left without reading.
  uint64_t downUnverified = 0;
  size_t connections = 0;  // every connection made, misbehaving ones included
  size_t sessions = 0;     // sessions the test ran to a known end
  size_t dead = 0;         // connections closed or reset while queued, in bursts
  size_t stalled = 0, halfClosed = 0, replies = 0, staleBefore = 0, echoes = 0;
  uint64_t echoBytes = 0;  // echoed back to half-closed clients, verified
  long long maxStalledEndMs = 0, maxHandoverMs = 0, maxWindDownMs = 0;
};

enum class End {
  kClientClose,     // the client closes; half the time a reply is left unread
  kReset,           // the client resets
  kHangUp,          // the device goes away
  kHalfClose,       // the client sends, shuts its side down and gets nothing
  kHalfCloseReply,  // the client sends a query, shuts down and reads the reply
  kStalledClose,    // the device takes nothing; the client gives up and closes
  kStalledReset,    // the same, with a reset
  kHalfCloseEcho,   // the client uploads, shuts down and reads the device's echo
};
const End kKinds[] = {End::kClientClose,  End::kReset,          End::kHangUp,
                      End::kHalfClose,    End::kHalfCloseReply, End::kStalledClose,
                      End::kStalledReset, End::kHalfCloseEcho};

// Client bytes that a device taking nothing cannot hold: a few KiB fill a
// pseudo-terminal, the pump holds one read, and the rest waits in the
// connection. Small enough that the client's end of stream still fits in
// the connection's buffers and reaches the program.
size_t StalledLen(std::mt19937& rng) { return 20000 + rng() % 60000; }

// Waits until the program has given the device all it takes: the chunk
// lines stop growing. Returns the bytes it logged for this session.
uint64_t WaitDeviceFull(Instance& inst, const LogCounts& before) {
  uint64_t last = 0;
  auto still = Clock::now();
  const auto end = Clock::now() + kQueueWait;
  while (Clock::now() < end) {
    uint64_t now = inst.Counts().up - before.up;
    if (now != last) {
      last = now;
      still = Clock::now();
    } else if (now > 0 && Clock::now() - still >= Ms(300)) {
      break;
    }
    std::this_thread::sleep_for(Ms(10));
  }
  return last;
}

// The client leaves (or a stop comes) while the device takes nothing.
// Returns what the client sent.
StreamResult StartStalled(int c, uint32_t seed, size_t len) {
  StreamResult sent = SendStream(c, seed, len);
  EXPECT_EQ(sent.bytes, len) << "the connection did not hold what a stalled device cannot take";
  return sent;
}

// After the session: what reached the device is the start of the client's
// stream, and no more than the program logged.
void CheckStalledDevice(int dev, uint32_t seed, uint64_t logged, Totals* t) {
  StreamResult got = RecvStream(dev, seed, SIZE_MAX, Ms(200));
  EXPECT_FALSE(got.differs) << "the stalled device got bytes out of order";
  EXPECT_LE(got.bytes, logged);
  t->up += got.bytes;
  t->upDiscarded += logged - std::min<uint64_t>(logged, got.bytes);
}

void StalledSession(Instance& inst, Device& dev, End how, uint32_t seed, std::mt19937& rng,
                    Totals* t) {
  // The chunk lines of the session before may come after its bytes reached
  // the device: only this session's count as taken by the stalled device.
  ASSERT_TRUE(inst.WaitSettled(t->sessions, 0, kQueueWait));
  const LogCounts before = inst.Counts();
  int c = ConnectTcp(t->connections % 2 ? "::1" : "127.0.0.1", inst.port);
  ASSERT_GE(c, 0);
  t->connections++;
  const size_t len = StalledLen(rng);
  StartStalled(c, seed, len);
  const uint64_t logged = WaitDeviceFull(inst, before);
  EXPECT_GT(logged, 0u) << "the session never started";
  EXPECT_LT(logged, len) << "the device was meant to take less than the client sent";
  if (how == End::kStalledReset) Linger0(c);
  const auto left = Clock::now();
  close(c);
  EXPECT_TRUE(inst.WaitSettled(before.sessions + 1, 0, kQueueWait))
      << "session with a stalled device never ended";
  const long long ms = MsSince(left);
  EXPECT_LE(ms, kStalledEndLimit.count()) << "a client that left a stalled device held the port";
  t->maxStalledEndMs = std::max(t->maxStalledEndMs, ms);
  CheckStalledDevice(dev.fd(), seed, inst.Counts().up - before.up, t);
  t->stalled++;
  t->sessions++;
}

// The client sends len bytes of stream seed and shuts its sending side
// down; all of them still reach the device. Returns the bytes verified there.
uint64_t QueryAndHalfClose(int client, int device, uint32_t seed, size_t len, Ms timeout) {
  StreamResult sent = SendStream(client, seed, len);
  EXPECT_EQ(shutdown(client, SHUT_WR), 0);
  StreamResult got = RecvStream(device, seed, len, timeout);
  EXPECT_EQ(got.bytes, len) << "bytes sent before a half close did not reach the device";
  EXPECT_EQ(got.sum, sent.sum);
  return got.bytes;
}

// A client that sends a query and shuts its side down still gets the
// device's reply, however it comes in pieces, and then its end of stream.
// Half the time the reply has begun, and the client has read its first
// piece, before the client shuts its side down.
void HalfCloseWithReply(Instance& inst, Device& dev, uint32_t seed, std::mt19937& rng, Totals* t) {
  int c = ConnectTcp(t->connections % 2 ? "::1" : "127.0.0.1", inst.port);
  ASSERT_GE(c, 0);
  t->connections++;
  const size_t queryLen = 1 + rng() % 2000, replyLen = 2 + rng() % 8000;
  const std::string reply = StreamStart(seed + 1, replyLen);
  size_t already = 0;
  if (rng() % 2) {
    uint64_t n = 0;
    Transfer(c, dev.fd(), seed, queryLen, kQueueWait, &n);
    t->up += n;
    already = 1 + rng() % (replyLen - 1);
    EXPECT_TRUE(SendBounded(dev.fd(), reply.data(), already, kSendIdle));
    std::string first(already, '\0');
    EXPECT_EQ(ReadFull(c, &first[0], already, kStepWait), already);
    EXPECT_TRUE(first == reply.substr(0, already)) << "the reply's first piece is not the device's";
    EXPECT_EQ(shutdown(c, SHUT_WR), 0);
  } else {
    t->up += QueryAndHalfClose(c, dev.fd(), seed, queryLen, kQueueWait);
  }
  // The device thinks, then answers (the rest) in up to three pieces; each
  // pause is well inside the half second of quiet that ends the exchange.
  auto device = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(Ms(rng() % 150));
    const size_t pieces = 1 + rng() % 3;
    for (size_t i = 0, at = already; i < pieces; i++) {
      size_t n = i + 1 == pieces ? replyLen - at : (replyLen - at) / 2;
      EXPECT_TRUE(SendBounded(dev.fd(), reply.data() + at, n, kSendIdle));
      at += n;
      if (i + 1 < pieces) std::this_thread::sleep_for(Ms(rng() % 300));
    }
    return Clock::now();
  });
  std::string rest;
  EXPECT_TRUE(ReadToEnd(c, &rest, kStepWait)) << "a half-closed client was never let go";
  const auto lastReply = device.get();
  EXPECT_EQ(rest.size(), replyLen - already) << "a half-closed client lost the device's reply";
  EXPECT_TRUE(rest == reply.substr(already)) << "the reply to a half-closed client is not the "
                                                "device's, or more came after it";
  const long long ms = MsSince(lastReply);
  EXPECT_LE(ms, kWindDownLimit.count()) << "a quiet half-closed session was not wound down";
  t->maxWindDownMs = std::max(t->maxWindDownMs, ms);
  t->down += std::min(rest.size(), replyLen - already) + already;
  close(c);
  t->replies++;
  t->sessions++;
}

// A client uploads up to 1 MiB, shuts its side down and reads; the device
// echoes what it reads, piece by piece as it comes. Every byte comes back,
// checked, and then the end of stream; the next session's checks find any
// byte of it that is left over.
void HalfCloseEcho(Instance& inst, Device& dev, uint32_t seed, std::mt19937& rng, Totals* t) {
  int c = ConnectTcp(t->connections % 2 ? "::1" : "127.0.0.1", inst.port);
  ASSERT_GE(c, 0);
  t->connections++;
  const size_t len = 1 + rng() % (1 << 20);
  auto upload = std::async(std::launch::async, [&] {
    StreamResult sent = SendStream(c, seed, len);
    EXPECT_EQ(shutdown(c, SHUT_WR), 0);
    return sent;
  });
  auto echo = std::async(std::launch::async, [&] {
    Stream s(seed);
    StreamResult r;
    std::vector<char> got(16 << 10), want(16 << 10);
    while (r.bytes < len) {
      size_t n = ReadFull(dev.fd(), got.data(), std::min(got.size(), len - r.bytes), Ms(20));
      if (n == 0) {
        pollfd p = {dev.fd(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kQueueWait.count())) <= 0) break;
        continue;
      }
      s.Fill(want.data(), n);
      if (std::memcmp(got.data(), want.data(), n) != 0) {
        r.differs = true;
        break;
      }
      if (!SendBounded(dev.fd(), got.data(), n, kSendIdle)) break;
      r.bytes += n;
    }
    return r;
  });
  StreamResult back = RecvStream(c, seed, len, kStepWait);
  StreamResult atDevice = echo.get();
  StreamResult sent = upload.get();
  EXPECT_FALSE(atDevice.differs) << "the upload reached the device altered";
  EXPECT_EQ(atDevice.bytes, len);
  EXPECT_FALSE(back.differs) << "the echo of a half-closed upload is not the device's";
  EXPECT_EQ(back.bytes, len) << "a half-closed client lost part of its echo";
  EXPECT_EQ(back.sum, sent.sum);
  std::string rest;
  EXPECT_TRUE(ReadToEnd(c, &rest, kStepWait)) << "a half-closed client was never let go";
  EXPECT_EQ(rest, "");
  close(c);
  t->up += atDevice.bytes;
  t->down += back.bytes;
  t->echoes++;
  t->echoBytes += back.bytes;
  t->sessions++;
}

// One short session. The client speaks first and the device only answers
// once those bytes arrived, so the session is open before the device says
// anything meant for this client; whatever came before must not reach it.
void ShortSession(Instance& inst, Device& dev, End how, uint32_t seed, std::mt19937& rng,
                  Totals* t) {
  if (how == End::kStalledClose || how == End::kStalledReset)
    return StalledSession(inst, dev, how, seed, rng, t);
  if (how == End::kHalfCloseReply) return HalfCloseWithReply(inst, dev, seed, rng, t);
  if (how == End::kHalfCloseEcho) return HalfCloseEcho(inst, dev, seed, rng, t);
  int c = ConnectTcp(t->connections % 2 ? "::1" : "127.0.0.1", inst.port);
  ASSERT_GE(c, 0);
  t->connections++;
  const size_t upLen = 1 + rng() % 4000, downLen = 1 + rng() % 4000;
  if (how == End::kHalfClose) {
    // The device says nothing: the client is told the session is over.
    t->up += QueryAndHalfClose(c, dev.fd(), seed, upLen, kQueueWait);
    std::string rest;
    EXPECT_TRUE(ReadToEnd(c, &rest, kStepWait));
    EXPECT_EQ(rest, "");
    close(c);
    t->halfClosed++;
    t->sessions++;
    return;
  }
  Transfer(c, dev.fd(), seed, upLen, kQueueWait, &t->up);
  Transfer(dev.fd(), c, seed + 1, downLen, kStepWait, &t->down);
  switch (how) {
    case End::kClientClose:
      if (rng() % 2) {
        // A reply the client leaves without reading, racing its close.
        const size_t unread = 1 + rng() % 3000;
        dev.Chatter(seed + 2, unread);
        t->downUnverified += unread;
      }
      close(c);
      break;
    case End::kReset:
      Linger0(c);
      close(c);
      break;
    case End::kHangUp: {
      dev.HangUp();
      std::string rest;
      EXPECT_TRUE(ReadToEnd(c, &rest, kStepWait)) << "client not let go after the device hung up";
      close(c);
      dev.Renew();
      break;
    }
    default:
      break;
  }
  t->sessions++;
}

// While a session runs, a burst of connections closes or resets in the
// queue, and a live client queues behind them with its query. The dead ones
// are dropped without the device being opened for them, and the live one
// reaches the device within moments of the session's end.
void DeadBurstSession(Instance& inst, Device& dev, uint32_t seed, size_t dead, std::mt19937& rng,
                      Totals* t) {
  ASSERT_TRUE(inst.WaitSettled(t->sessions, 0, kQueueWait));
  const LogCounts before = inst.Counts();
  int a = ConnectTcp("127.0.0.1", inst.port);
  ASSERT_GE(a, 0);
  Transfer(a, dev.fd(), seed, 1 + rng() % 2000, kQueueWait, &t->up);  // this session is live
  for (size_t i = 0; i < dead; i++) {
    int s = ConnectTcp(i % 2 ? "::1" : "127.0.0.1", inst.port);
    ASSERT_GE(s, 0);
    if (i % 3 == 1) Linger0(s);
    close(s);
  }
  int b = ConnectTcp("::1", inst.port);
  ASSERT_GE(b, 0);
  const size_t queryLen = 1 + rng() % 2000;
  StreamResult sent = SendStream(b, seed + 1, queryLen);
  const auto left = Clock::now();
  close(a);
  StreamResult query = RecvStream(dev.fd(), seed + 1, queryLen, kQueueWait);
  const long long ms = MsSince(left);
  EXPECT_EQ(query.bytes, queryLen);
  EXPECT_EQ(query.sum, sent.sum);
  EXPECT_LE(ms, kHandoverLimit.count())
      << "the client queued behind " << dead << " dead connections waited";
  t->maxHandoverMs = std::max(t->maxHandoverMs, ms);
  t->up += query.bytes;
  Transfer(dev.fd(), b, seed + 2, 1 + rng() % 2000, kStepWait, &t->down);
  Linger0(b);
  close(b);
  EXPECT_TRUE(inst.WaitSettled(before.sessions + 2, before.accepted + dead + 2, kStepWait));
  const LogCounts after = inst.Counts();
  EXPECT_EQ(after.accepted - before.accepted, dead + 2);
  EXPECT_EQ(after.dropped - before.dropped, dead) << "dead connections not dropped at once";
  EXPECT_EQ(after.sessions - before.sessions, 2u) << "the device was opened for a dead connection";
  t->connections += dead + 2;
  t->dead += dead;
  t->sessions += 2;
}

// A session that carries len bytes each way at once. While it runs, a flood
// of clients knocks: some stay, some reset at once, some vanish before the
// handshake is through. None may disturb the session under way.
void BulkSession(Instance& inst, Device& dev, uint32_t seed, size_t len, size_t flood, Totals* t) {
  int c = ConnectTcp("127.0.0.1", inst.port);
  ASSERT_GE(c, 0);
  t->connections++;
  Transfer(c, dev.fd(), seed, 1000, kQueueWait, &t->up);  // this session is live
  std::vector<int> waiting;
  auto up = std::async(std::launch::async, [&] {
    uint64_t n = 0;
    Transfer(c, dev.fd(), seed + 2, len, Ms(120000), &n);
    return n;
  });
  auto down = std::async(std::launch::async, [&] {
    uint64_t n = 0;
    Transfer(dev.fd(), c, seed + 3, len, Ms(120000), &n);
    return n;
  });
  for (size_t i = 0; i < flood; i++) {
    std::this_thread::sleep_for(Ms(20));
    if (i % 3 == 2) {
      // Gone before the connection is established on our side.
      int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(inst.port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      Linger0(s);
      close(s);
      t->connections++;
      continue;
    }
    int s = ConnectTcp(i % 2 ? "::1" : "127.0.0.1", inst.port);
    ASSERT_GE(s, 0);
    t->connections++;
    if (i % 3 == 1) {
      Linger0(s);  // connected, then reset while still in the queue
      close(s);
    } else {
      waiting.push_back(s);
    }
  }
  t->up += up.get();
  t->down += down.get();
  close(c);
  t->sessions++;
  // The queued clients give up: whether the program finds them gone in the
  // queue or accepted, each ends at once.
  for (int s : waiting) close(s);
}

// Waits until every connection so far has been dealt with and the program
// is back to waiting for clients, then reads its usage.
Usage SettledUsage(Instance& inst, size_t threads, size_t sessions) {
  EXPECT_TRUE(inst.WaitSettled(sessions, 0, kQueueWait));
  auto end = Clock::now() + kStepWait;
  while (UsageOf(inst.proc.pid()).threads > threads && Clock::now() < end)
    std::this_thread::sleep_for(Ms(20));
  // A detached pump's last steps after its final log line.
  std::this_thread::sleep_for(Ms(200));
  return UsageOf(inst.proc.pid());
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/serialgate-soak-XXXXXX";
    path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    if (path_.empty()) return;
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "logs kept in %s\n", path_.c_str());
      return;
    }
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Where a stop request may find the program.
enum class StopAt {
  kIdle,        // no client
  kFresh,       // a client that has not sent a byte
  kExchange,    // bulk both ways in full flow
  kStalled,     // the device takes nothing while the client sends
  kHalfClosed,  // a half-closed client waiting for a reply that does not come
  kQueued,      // a session, dead connections and a live client in the queue
};
const StopAt kStopKinds[] = {StopAt::kIdle,    StopAt::kFresh,      StopAt::kExchange,
                             StopAt::kStalled, StopAt::kHalfClosed, StopAt::kQueued};
const char* const kStopNames[] = {"idle",           "fresh client", "exchange",
                                  "stalled device", "half-closed",  "queue"};
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

struct StopTotals {
  size_t instances = 0, connections = 0;
  uint64_t up = 0, down = 0;  // verified bytes
  long long maxExitMs[6] = {};
};

// A stop request at a random moment of one kind of situation, on a fresh
// instance: every client is let go, the program ends with status 0 within
// the limit whatever the device does, and its log is whole.
void StopOnce(const std::string& dir, size_t k, StopAt at, std::mt19937& rng, StopTotals* t) {
  Pty pty;
  ASSERT_TRUE(pty.Open(/*keepSlave=*/true));
  fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
  Instance inst;
  inst.Start(pty.path, dir + "/stop" + std::to_string(k) + ".log");
  if (::testing::Test::HasFatalFailure()) return;
  const uint32_t seed = 7000 + static_cast<uint32_t>(k) * 8;
  const char* host = k % 2 ? "::1" : "127.0.0.1";
  std::vector<int> clients;  // each must be let go
  auto client = [&] {
    int c = ConnectTcp(host, inst.port);
    EXPECT_GE(c, 0);
    t->connections++;
    if (c >= 0) clients.push_back(c);
    return c;
  };
  auto sessionOpen = [&](size_t sessions) {
    return inst.log->WaitFor([&](const LogCounts& c) { return c.pumpsStarted >= 2 * sessions; },
                             kStepWait);
  };
  std::future<StreamResult> upSent, downSent, upGot, downGot;
  switch (at) {
    case StopAt::kIdle:
      break;
    case StopAt::kFresh:
      client();
      EXPECT_TRUE(sessionOpen(1));
      break;
    case StopAt::kExchange: {
      const int c = client();
      // The device speaks only once the session is open: what it says
      // before is discarded.
      EXPECT_TRUE(sessionOpen(1));
      const size_t len = 256 << 20;  // more than can pass before the stop
      upSent = std::async(std::launch::async, [=] { return SendStream(c, seed, len, Ms(1000)); });
      downSent = std::async(std::launch::async,
                            [=, &pty] { return SendStream(pty.master, seed + 1, len, Ms(1000)); });
      upGot = std::async(std::launch::async,
                         [=, &pty] { return RecvStream(pty.master, seed, len, Ms(1000)); });
      downGot =
          std::async(std::launch::async, [=] { return RecvStream(c, seed + 1, len, Ms(1000)); });
      EXPECT_TRUE(
          inst.log->WaitFor([](const LogCounts& c) { return c.up > 0 && c.down > 0; }, kStepWait));
      break;
    }
    case StopAt::kStalled: {
      StartStalled(client(), seed, StalledLen(rng));
      EXPECT_GT(WaitDeviceFull(inst, LogCounts{}), 0u);
      break;
    }
    case StopAt::kHalfClosed: {
      t->up += QueryAndHalfClose(client(), pty.master, seed, 1 + rng() % 2000, kStepWait);
      break;
    }
    case StopAt::kQueued: {
      const int c = client();
      uint64_t n = 0;
      Transfer(c, pty.master, seed, 1 + rng() % 2000, kStepWait, &n);
      t->up += n;
      for (int i = 0; i < 10; i++) {
        int s = ConnectTcp(host, inst.port);
        if (i % 2) Linger0(s);
        close(s);
        t->connections++;
      }
      SendStream(client(), seed + 1, 1 + rng() % 2000);
      break;
    }
  }
  // The log reaches the test through a pipe and a reader of its own: bytes
  // at the device do not mean the session's lines have been read yet.
  if (at != StopAt::kIdle) EXPECT_TRUE(sessionOpen(1));
  // A half-closed client that hears nothing is let go after half a second
  // of quiet: the stop has to come before that. The program takes stop
  // requests from its first line on.
  std::this_thread::sleep_for(Ms(rng() % (at == StopAt::kHalfClosed ? 250 : 400)));
  const LogCounts before = inst.Counts();
  const auto stopped = Clock::now();
  inst.proc.Signal(kStopSignals[k % 3]);
  const int status = inst.proc.WaitExit(kStopLimit);
  const long long ms = MsSince(stopped);
  EXPECT_EQ(status, 0) << "stop (" << kStopNames[static_cast<int>(at)] << ", signal "
                       << kStopSignals[k % 3] << ") took " << ms << " ms or failed";
  long long& worst = t->maxExitMs[static_cast<int>(at)];
  worst = std::max(worst, ms);
  if (at == StopAt::kExchange) {
    // What each side got is the start of what the other sent, and no more
    // than the program logged as passed on.
    StreamResult toDevice = upGot.get(), toClient = downGot.get();
    upSent.get();
    downSent.get();
    EXPECT_FALSE(toDevice.differs);
    EXPECT_FALSE(toClient.differs);
    inst.log->Finish();
    EXPECT_LE(toDevice.bytes, inst.Counts().up);
    EXPECT_LE(toClient.bytes, inst.Counts().down);
    t->up += toDevice.bytes;
    t->down += toClient.bytes;
  }
  for (int c : clients) {
    EXPECT_TRUE(LetGo(c, kStepWait)) << "client not let go on a stop request";
    close(c);
  }
  inst.Finish();
  EXPECT_EQ(before.sessions, at == StopAt::kIdle ? 0u : 1u);
  // Only the half-closed session may have ended by itself before the stop.
  const size_t told = inst.log->Count("receive sigReadConn");
  if (at == StopAt::kHalfClosed) {
    EXPECT_LE(told, 1u);
  } else {
    EXPECT_EQ(told, at == StopAt::kIdle ? 0u : 1u);
  }
  t->instances++;
}

void StopDuringSessions(const std::string& dir, size_t count, uint32_t seed, StopTotals* t) {
  std::mt19937 rng(seed);
  for (size_t k = 0; k < count; k++) {
    StopOnce(dir, k, kStopKinds[k % 6], rng, t);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(SoakTest, HundredsOfSessionsLeaveNothingBehind) {
  const size_t shortSessions = EnvOr("SOAK_SESSIONS", 200);
  const size_t bulkMiB = EnvOr("SOAK_MIB", 128);
  const size_t stops = EnvOr("SOAK_STOPS", 18);
  const size_t flood = EnvOr("SOAK_FLOOD", 30);
  const size_t dead = EnvOr("SOAK_DEAD", 40);
  const uint32_t randomSeed = static_cast<uint32_t>(EnvOr("SOAK_SEED", std::random_device{}()));
  const size_t bulkSessions = 4;
  const size_t bulkLen = (bulkMiB << 20) / bulkSessions;
  const auto started = Clock::now();
  std::printf("program %s, SOAK_SEED=%u\n", kBin.c_str(), randomSeed);
  std::fflush(stdout);

  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Device dev(dir.path() + "/serial");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Instance inst;
  inst.Start(dir.path() + "/serial", dir.path() + "/main.log");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::this_thread::sleep_for(Ms(300));
  const Usage idle = UsageOf(inst.proc.pid());

  StopTotals stopTotals;
  auto stopper = std::async(std::launch::async, [&] {
    StopDuringSessions(dir.path(), stops, randomSeed + 1, &stopTotals);
  });

  // Warm-up: one session of each kind, a burst and a bulk one, after which
  // the allocator and the thread-stack cache have what they keep.
  std::mt19937 rng(randomSeed);
  Totals t;
  uint32_t seed = 1;
  BulkSession(inst, dev, seed += 10, bulkLen, 0, &t);
  for (End how : kKinds) ShortSession(inst, dev, how, seed += 10, rng, &t);
  DeadBurstSession(inst, dev, seed += 10, dead, rng, &t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Usage warm = SettledUsage(inst, idle.threads, t.sessions);
  EXPECT_EQ(warm.fds, idle.fds);
  EXPECT_EQ(warm.threads, idle.threads);

  const size_t kinds = sizeof kKinds / sizeof kKinds[0];
  const size_t every = shortSessions / (bulkSessions - 1) + 1;
  const size_t burstEvery = 25;
  bool flooded = false;
  for (size_t i = 0; i < shortSessions; i++) {
    if (i % every == every / 2) {
      BulkSession(inst, dev, seed += 10, bulkLen, flooded ? 0 : flood, &t);
      flooded = true;
    }
    if (i % burstEvery == burstEvery - 1) DeadBurstSession(inst, dev, seed += 10, dead, rng, &t);
    if (i % 3 == 0) {
      // Device chatter with no client to hear it, while the last session
      // may still be winding down: the next client must not get it.
      const size_t len = 1 + rng() % 3000;
      dev.Chatter(seed += 10, len);
      t.downUnverified += len;
      t.staleBefore++;
    }
    ShortSession(inst, dev, kKinds[i % kinds], seed += 10, rng, &t);
    // One failure is enough to look at; the logs are kept.
    ASSERT_FALSE(::testing::Test::HasFailure()) << "session " << i;
  }
  EXPECT_TRUE(flooded);

  const Usage after = SettledUsage(inst, idle.threads, t.sessions);
  const LogCounts counts = inst.Counts();
  inst.Stop(SIGTERM);
  stopper.get();

  std::printf(
      "sessions: %zu on one instance (%zu accepted, %zu dropped unopened, %zu connections)\n",
      t.sessions, counts.accepted, counts.dropped, t.connections);
  std::printf("  %zu with a stalled device (longest end after the client left: %lld ms)\n",
              t.stalled, t.maxStalledEndMs);
  std::printf(
      "  %zu half-closed with a reply (longest wind-down after it: %lld ms), %zu half-closed "
      "without\n",
      t.replies, t.maxWindDownMs, t.halfClosed);
  std::printf("  %zu half-closed uploads echoed back whole (%.1f MiB)\n", t.echoes,
              static_cast<double>(t.echoBytes) / (1 << 20));
  std::printf(
      "  %zu dead connections in bursts (longest hand-over to the client behind them: %lld ms)\n",
      t.dead, t.maxHandoverMs);
  std::printf(
      "  %zu sessions after device chatter, %.1f KiB of chatter and unread replies never passed on "
      "late\n",
      t.staleBefore, static_cast<double>(t.downUnverified) / 1024);
  std::printf("stops: %zu fresh instances, slowest exit by kind:", stopTotals.instances);
  for (size_t k = 0; k < 6; k++)
    std::printf(" %s %lld ms;", kStopNames[k], stopTotals.maxExitMs[k]);
  std::printf("\nrelayed and verified: %.1f MiB client->device, %.1f MiB device->client\n",
              static_cast<double>(t.up + stopTotals.up) / (1 << 20),
              static_cast<double>(t.down + stopTotals.down) / (1 << 20));
  std::printf("log: %zu lines, all stamped and whole\n", inst.log->lines());
  std::printf("idle:    %s\nwarm:    %s\nat end:  %s\n", Describe(idle).c_str(),
              Describe(warm).c_str(), Describe(after).c_str());
  std::printf("time: %.0f s\n", std::chrono::duration<double>(Clock::now() - started).count());

  // Nothing lost, nothing made up: the program's own count of relayed bytes
  // is what the other side verified, apart from what a stalled device lost
  // at the close and device bytes that no client was there to verify.
  EXPECT_EQ(counts.up, t.up + t.upDiscarded);
  EXPECT_GE(counts.down, t.down);
  EXPECT_LE(counts.down, t.down + t.downUnverified);
  // Every connection was served; a client that vanished before the accept
  // completed may be dropped by the system, never by the program.
  EXPECT_GE(counts.accepted, t.sessions + t.dead);
  EXPECT_LE(counts.accepted, t.connections);
  EXPECT_EQ(after.fds, idle.fds);
  EXPECT_EQ(after.threads, idle.threads);
  EXPECT_LE(after.rssKiB, warm.rssKiB + 2048) << "memory grew";
}

}  // namespace
