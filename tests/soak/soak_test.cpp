// A long run of the built program, as a lab machine sees it over months in
// miniature: hundreds of sessions in a row through a pseudo-terminal, ended
// every way a session can end, a few hundred MiB relayed and checked, and
// clients that misbehave at the network edge. At the end the program must be
// back to its idle descriptors and threads, with its memory where it was.
//
// Scale (environment): SOAK_SESSIONS short sessions, SOAK_MIB MiB each way in
// bulk, SOAK_STOPS fresh instances stopped during a session, SOAK_FLOOD
// connections opened while a bulk session runs.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBin = SERIALGATE_BIN;

size_t EnvOr(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : def;
}

// The bytes of a test stream, produced and checked piece by piece so that
// hundreds of MiB never sit in memory.
class Stream {
 public:
  explicit Stream(uint32_t seed) : x_(seed * 2654435761u + 1) {}
  void Fill(char* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 17;
      x_ ^= x_ << 5;
      p[i] = static_cast<char>(x_);
    }
  }

 private:
  uint32_t x_;
};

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
};

StreamResult SendStream(int fd, uint32_t seed, size_t len) {
  Stream s(seed);
  StreamResult r;
  std::vector<char> buf(64 << 10);
  while (r.bytes < len) {
    size_t n = std::min(buf.size(), len - r.bytes);
    s.Fill(buf.data(), n);
    if (!WriteAll(fd, buf.data(), n)) break;
    r.sum = Fnv1a(r.sum, buf.data(), n);
    r.bytes += n;
  }
  return r;
}

// Reads len bytes and compares them with the stream; stops at the first
// byte that differs, so r.bytes counts only verified bytes.
StreamResult RecvStream(int fd, uint32_t seed, size_t len, Ms timeout) {
  Stream s(seed);
  StreamResult r;
  std::vector<char> got(64 << 10), want(64 << 10);
  while (r.bytes < len) {
    size_t n = ReadFull(fd, got.data(), std::min(got.size(), len - r.bytes), timeout);
    if (n == 0) break;
    s.Fill(want.data(), n);
    size_t same = 0;
    while (same < n && got[same] == want[same]) same++;
    r.sum = Fnv1a(r.sum, got.data(), same);
    r.bytes += same;
    if (same < n) break;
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
  EXPECT_EQ(got.bytes, len) << "stream " << seed << " differs or stops at byte " << got.bytes;
  EXPECT_EQ(got.sum, sent.sum) << "stream " << seed;
  *bytes += got.bytes;
}

// The program's log, followed in its file as it grows. Every line must be
// one whole line with a time stamp and one of the program's messages; the
// relayed-chunk lines are only summed, everything else is kept.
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
  size_t Count(const std::string& message) {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[message];
  }
  // Reads what is left once the program has ended.
  void Finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  uint64_t up() { std::lock_guard<std::mutex> lock(mu_); return up_; }
  uint64_t down() { std::lock_guard<std::mutex> lock(mu_); return down_; }
  size_t lines() { std::lock_guard<std::mutex> lock(mu_); return lines_; }
  std::vector<std::string> bad() { std::lock_guard<std::mutex> lock(mu_); return bad_; }
  std::string last() { std::lock_guard<std::mutex> lock(mu_); return last_; }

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
    if (m.compare(0, plen, prefix) != 0 || m.size() < plen + 7 || m.compare(m.size() - 6, 6, " bytes") != 0) {
      return 0;
    }
    size_t v = 0;
    for (size_t i = plen; i < m.size() - 6; i++) {
      if (m[i] < '0' || m[i] > '9' || v > 1000) return 0;
      v = v * 10 + static_cast<size_t>(m[i] - '0');
    }
    return v;
  }

  // A serial read fails with "Operation canceled" when the other pump closes
  // the port under it and with "Bad file descriptor" when that happened just
  // before the read began; a client gone before the accept completed has no
  // remote address in its error text.
  static bool KnownMessage(const std::string& m) {
    static const std::regex known(
        "Start exchange data|Accepted|receive sigReadConn|waiting others exit\\.|Shutdown\\.|EOF|"
        "Input/output error|Operation canceled|Bad file descriptor|(Start|Exit) thread (Listen|ReadComm|ReadTCP)---[0-9]+|"
        "waiting\\.\\.\\.[0-9]+|(read|write|accept) tcp [^ ]+: .+");
    return std::regex_match(m, known);
  }

  void Line(const char* p, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_++;
    if (!Stamped(p, n)) {
      bad_.push_back(std::string(p, n));
      return;
    }
    std::string m(p + 20, n - 20);
    if (size_t k = ChunkSize(m, "TCP->Serial ")) {
      up_ += k;
      if (k > 256) bad_.push_back(m);
      return;
    }
    if (size_t k = ChunkSize(m, "Serail->TCP ")) {
      down_ += k;
      if (k > 256) bad_.push_back(m);
      return;
    }
    if (!KnownMessage(m)) bad_.push_back(m);
    counts_[m]++;
    last_ = m;
    cv_.notify_all();
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, size_t> counts_;
  uint64_t up_ = 0, down_ = 0;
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
    ASSERT_TRUE(proc.Start({"/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", logPath, kBin, "-port", device, "-listen",
                            std::to_string(port)}));
    ASSERT_TRUE(log->WaitCount("Start exchange data", 1, Ms(10000)));
    ASSERT_TRUE(log->WaitCount("Start thread Listen---1", 1, Ms(10000)));
  }
  // Sessions the program has begun and ended so far.
  size_t Accepted() { return log->Count("Accepted"); }
  size_t Ended() { return log->Count("Exit thread ReadComm---1") + log->Count("Exit thread ReadTCP---1"); }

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
    const std::string tmp = link_ + ".new";
    unlink(tmp.c_str());
    ASSERT_EQ(symlink(pty_->path.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(rename(tmp.c_str(), link_.c_str()), 0);
  }

 private:
  std::string link_;
  std::unique_ptr<Pty> pty_;
};

struct Totals {
  uint64_t up = 0, down = 0;  // verified bytes client->device, device->client
  size_t connections = 0;     // every connection made, misbehaving ones included
  size_t sessions = 0;        // sessions the test ran to a known end
};

enum class End { kClientClose, kReset, kHangUp, kHalfClose };

void Linger0(int fd) {
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// Ms to wait for a session's first bytes: queued clients each take a
// supervisor period (a second) before the next is accepted.
const Ms kQueueWait(90000);
const Ms kStepWait(15000);

// One short session. The client speaks first and the device only answers
// once those bytes arrived, so no byte can reach the pumps of an earlier
// session that is still winding down.
void ShortSession(Instance& inst, Device& dev, End how, uint32_t seed, Totals* t) {
  int c = ConnectTcp(t->connections % 2 ? "::1" : "127.0.0.1", inst.port);
  ASSERT_GE(c, 0);
  t->connections++;
  const size_t upLen = 1 + seed * 7919 % 4000, downLen = 1 + seed * 104729 % 4000;
  if (how == End::kHalfClose) {
    // Everything sent before the half close still reaches the device, and
    // the client is then told the session is over.
    StreamResult sent = SendStream(c, seed, upLen);
    ASSERT_EQ(shutdown(c, SHUT_WR), 0);
    StreamResult got = RecvStream(dev.fd(), seed, upLen, kQueueWait);
    EXPECT_EQ(got.bytes, upLen);
    EXPECT_EQ(got.sum, sent.sum);
    t->up += got.bytes;
    std::string rest;
    EXPECT_TRUE(ReadToEnd(c, &rest, kStepWait));
    EXPECT_EQ(rest, "");
    close(c);
    t->sessions++;
    return;
  }
  Transfer(c, dev.fd(), seed, upLen, kQueueWait, &t->up);
  Transfer(dev.fd(), c, seed + 1, downLen, kStepWait, &t->down);
  switch (how) {
    case End::kClientClose:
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
    case End::kHalfClose:
      break;
  }
  t->sessions++;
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
  // The queued clients give up: each is accepted, finds its peer gone and
  // ends at once.
  for (int s : waiting) close(s);
}

// Waits until every session so far has ended and the program is back to
// waiting for clients, then reads its usage.
Usage SettledUsage(Instance& inst, size_t threads) {
  auto end = Clock::now() + kQueueWait;
  while ((inst.Ended() < inst.Accepted() || UsageOf(inst.proc.pid()).threads > threads) && Clock::now() < end) {
    std::this_thread::sleep_for(Ms(50));
  }
  // The supervisor notices the end within one period and goes back to accept.
  std::this_thread::sleep_for(Ms(1200));
  return UsageOf(inst.proc.pid());
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/serialgate-soak-XXXXXX";
    path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    if (::testing::Test::HasFailure() || path_.empty()) return;  // kept for a look
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A stop request in the middle of a session, each on a fresh instance: the
// client is let go, the program ends with status 0 and its log is whole.
void StopDuringSessions(const std::string& dir, size_t count, Totals* t) {
  for (size_t k = 0; k < count; k++) {
    Pty pty;
    ASSERT_TRUE(pty.Open(/*keepSlave=*/true));
    Instance inst;
    inst.Start(pty.path, dir + "/stop" + std::to_string(k) + ".log");
    if (::testing::Test::HasFatalFailure()) return;
    int c = ConnectTcp(k % 2 ? "::1" : "127.0.0.1", inst.port);
    ASSERT_GE(c, 0);
    t->connections++;
    const uint32_t seed = 5000 + static_cast<uint32_t>(k) * 2;
    Transfer(c, pty.master, seed, 3000 + k * 500, kStepWait, &t->up);
    Transfer(pty.master, c, seed + 1, 2000 + k * 300, kStepWait, &t->down);
    inst.proc.Signal(k % 2 ? SIGTERM : SIGINT);
    std::string rest;
    EXPECT_TRUE(ReadToEnd(c, &rest, kStepWait)) << "client not let go on a stop request";
    close(c);
    inst.Finish();
    EXPECT_EQ(inst.log->Count("receive sigReadConn"), 1u);
    EXPECT_EQ(inst.log->up(), 3000 + k * 500);
    EXPECT_EQ(inst.log->down(), 2000 + k * 300);
    t->sessions++;
  }
}

TEST(SoakTest, HundredsOfSessionsLeaveNothingBehind) {
  const size_t shortSessions = EnvOr("SOAK_SESSIONS", 200);
  const size_t bulkMiB = EnvOr("SOAK_MIB", 128);
  const size_t stops = EnvOr("SOAK_STOPS", 12);
  const size_t flood = EnvOr("SOAK_FLOOD", 30);
  const size_t bulkSessions = 4;
  const size_t bulkLen = (bulkMiB << 20) / bulkSessions;
  const auto started = Clock::now();

  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Device dev(dir.path() + "/serial");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Instance inst;
  inst.Start(dir.path() + "/serial", dir.path() + "/main.log");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::this_thread::sleep_for(Ms(300));
  const Usage idle = UsageOf(inst.proc.pid());

  Totals stopTotals;
  auto stopper = std::async(std::launch::async, [&] { StopDuringSessions(dir.path(), stops, &stopTotals); });

  // Warm-up: one session of each kind and a bulk one, after which the
  // allocator and the thread-stack cache have what they keep.
  Totals t;
  uint32_t seed = 1;
  BulkSession(inst, dev, seed += 10, bulkLen, 0, &t);
  const End kinds[] = {End::kClientClose, End::kReset, End::kHangUp, End::kHalfClose};
  for (End how : kinds) ShortSession(inst, dev, how, seed += 10, &t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Usage warm = SettledUsage(inst, idle.threads);
  EXPECT_EQ(warm.fds, idle.fds);
  EXPECT_EQ(warm.threads, idle.threads);

  const size_t every = shortSessions / (bulkSessions - 1) + 1;
  bool flooded = false;
  for (size_t i = 0; i < shortSessions; i++) {
    if (i % every == every / 2) {
      BulkSession(inst, dev, seed += 10, bulkLen, flooded ? 0 : flood, &t);
      flooded = true;
    }
    ShortSession(inst, dev, kinds[i % 4], seed += 10, &t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "session " << i;
  }
  EXPECT_TRUE(flooded);

  const Usage after = SettledUsage(inst, idle.threads);
  const size_t accepted = inst.Accepted();
  inst.Stop(SIGTERM);
  stopper.get();

  std::printf("sessions: %zu on one instance (%zu accepted, %zu connections), %zu stopped on fresh instances\n",
              t.sessions, accepted, t.connections, stopTotals.sessions);
  std::printf("relayed and verified: %.1f MiB client->device, %.1f MiB device->client\n",
              static_cast<double>(t.up + stopTotals.up) / (1 << 20),
              static_cast<double>(t.down + stopTotals.down) / (1 << 20));
  std::printf("log: %zu lines, all stamped and whole\n", inst.log->lines());
  std::printf("idle:    %s\nwarm:    %s\nat end:  %s\n", Describe(idle).c_str(), Describe(warm).c_str(),
              Describe(after).c_str());
  std::printf("time: %.0f s\n", std::chrono::duration<double>(Clock::now() - started).count());

  // Nothing lost, nothing made up: the program's own count of relayed bytes
  // is what the other side verified.
  EXPECT_EQ(inst.log->up(), t.up);
  EXPECT_EQ(inst.log->down(), t.down);
  // Every connection was served; a client that vanished before the accept
  // completed may be dropped by the system, never by the program.
  EXPECT_GE(accepted, t.sessions);
  EXPECT_LE(accepted, t.connections);
  EXPECT_EQ(after.fds, idle.fds);
  EXPECT_EQ(after.threads, idle.threads);
  EXPECT_LE(after.rssKiB, warm.rssKiB + 2048) << "memory grew";
}

}  // namespace
