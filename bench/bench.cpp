// Side-by-side benchmark of the bridge, socat and the floor on the same kind
// of pseudo-terminal device and loopback client.
//
//   serialgate-bench [--bridge PATH] [--socat PATH] [--reps N] [--seconds S]
//                    [--idle-seconds S] [--log-dir DIR] [--keep-log] [--only TARGET]
//
// Each target is started on a fresh pseudo-terminal whose master side this
// program plays as the device; a loopback TCP client is the other end. The
// floor is this program itself in --floor mode: one accepted connection and
// the device, relayed by two threads with blocking reads of what is waiting
// and one write per 256-byte chunk, and nothing else (no log, no locks, no
// polling): the cost of the same pty and TCP hops at the bridge's chunk size
// with no bridge logic.
//
// Figures per target: 1-byte echo round trip (median, p99), throughput
// client-to-device, device-to-client and both at once, CPU time of the
// target process per MiB relayed (utime+stime from /proc/PID/stat over the
// three throughput runs), peak resident memory (VmHWM) and CPU used while a
// client is connected and silent (scheduler nanoseconds where the kernel
// has them: clock ticks are too coarse for that). In each run all targets
// are up at once and take turns at every measure (round trips in blocks of
// 200), so load from elsewhere hits them alike; the table shows the medians
// of the runs.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifndef SERIALGATE_BIN
#define SERIALGATE_BIN "serialgate"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFloorChunk = 256;  // the bridge's chunk
constexpr size_t kIo = 65536;        // what the client and device hand over per call
constexpr size_t kCycle = 251;       // test data repeats with a prime period
constexpr int kRttWarmup = 200;    // once per target and run
constexpr int kRttBlocks = 15;     // targets take turns, so that a burst of
constexpr int kRttPerBlock = 200;  // load elsewhere hits them all alike
constexpr int kRttBlockWarmup = 10;

struct Options {
  std::string bridge = SERIALGATE_BIN;
  std::string socat = "socat";
  std::string logDir = "/tmp";
  int reps = 3;
  double seconds = 2.0;
  double idleSeconds = 10.0;
  bool keepLog = false;
  std::string only;  // one target's runs alone, without the table
};

// The byte at stream offset i is i % kCycle, so any loss, reorder or
// corruption shows up at the receiver.
std::vector<char> pattern;

pid_t currentTarget = -1;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  if (currentTarget > 0) kill(currentTarget, SIGKILL);
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void SetNonblocking(int fd, bool on) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

// Waits until fd is ready or the time is up; false on time-out.
bool Await(int fd, short events, Clock::time_point giveUp) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p = {fd, events, 0};
    int k = poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (k > 0) return true;
    if (k < 0 && errno != EINTR) Die(std::string("poll: ") + std::strerror(errno));
  }
}

// Writes everything, on blocking or nonblocking descriptors alike.
void SendAll(int fd, const char* p, size_t n, Clock::time_point giveUp) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      if (!Await(fd, POLLOUT, giveUp)) Die("write stalled");
      continue;
    }
    Die(std::string("write: ") + std::strerror(errno));
  }
}

// No translation of any byte, no echo, no signals: a plain 8-bit line.
void MakeRaw(int tty) {
  termios t;
  tcgetattr(tty, &t);
  cfmakeraw(&t);
  tcsetattr(tty, TCSANOW, &t);
}

// ---------------------------------------------------------------- floor --

// Takes what is waiting (up to 16 chunks) in one read and hands it on in
// writes of one chunk each, as the bridge does, and does nothing else.
void FloorCopy(int from, int to) {
  char buf[16 * kFloorChunk];
  for (;;) {
    ssize_t r = read(from, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) _exit(0);
    for (ssize_t done = 0; done < r;) {
      ssize_t w = write(to, buf + done, std::min<size_t>(kFloorChunk, static_cast<size_t>(r - done)));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) _exit(0);
      done += w;
    }
  }
}

int FloorMain(uint16_t port, const char* device) {
  signal(SIGPIPE, SIG_IGN);
  int ls = socket(AF_INET6, SOCK_STREAM, 0);
  int zero = 0, one = 1;
  setsockopt(ls, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 1) != 0) {
    perror("floor: listen");
    return 1;
  }
  int c = accept(ls, nullptr, nullptr);
  if (c < 0) return 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int tty = open(device, O_RDWR | O_NOCTTY);
  if (tty < 0) {
    perror("floor: open");
    return 1;
  }
  MakeRaw(tty);
  std::thread(FloorCopy, tty, c).detach();
  FloorCopy(c, tty);
  return 0;
}

// ------------------------------------------------------------ /proc ------

// utime+stime of the whole process, in seconds.
double ProcessCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');
  if (close == std::string::npos) Die("cannot read /proc/PID/stat");
  // Fields after the command name start with the state (field 3).
  std::vector<std::string> fields;
  size_t i = close + 2;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    fields.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  if (fields.size() < 13) Die("short /proc/PID/stat");
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);  // fields 14 and 15
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// On-CPU time of every live thread, in seconds, from the scheduler's
// nanosecond counters; -1 when the kernel does not offer them. Used where
// clock ticks are too coarse (a mostly idle process).
double ThreadsCpu(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  double total = 0;
  bool any = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    unsigned long long ns = 0;
    if (f >> ns) {
      total += static_cast<double>(ns) / 1e9;
      any = true;
    }
  }
  closedir(d);
  return any ? total : -1;
}

long StatusKiB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t klen = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, klen, key) == 0 && line.size() > klen && line[klen] == ':') {
      return std::atol(line.c_str() + klen + 1);
    }
  }
  return -1;
}

// ------------------------------------------------------------ targets ----

enum class Kind { kFloor, kSocat, kBridge };
const char* const kKindNames[] = {"floor", "socat", "serialgate"};

struct Target {
  Kind kind;
  pid_t pid = -1;
  int master = -1;
  int slave = -1;  // held so the device never hangs up
  int client = -1;
  std::string logPath;
  uint64_t toDevice = 0;  // bytes relayed each way, to check the log
  uint64_t toClient = 0;
};

uint16_t PickPort() {
  int s = socket(AF_INET6, SOCK_STREAM, 0);
  int zero = 0;
  setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  socklen_t len = sizeof sa;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    Die("no free port");
  }
  close(s);
  return ntohs(sa.sin6_port);
}

int Connect(uint16_t port, pid_t pid) {
  auto giveUp = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < giveUp) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return s;
    }
    close(s);
    if (waitpid(pid, nullptr, WNOHANG) == pid) Die("target exited before listening");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Die("target does not listen");
}

void Start(Target* t, const Options& o) {
  char name[256];
  if (openpty(&t->master, &t->slave, name, nullptr, nullptr) != 0) Die("openpty failed");
  MakeRaw(t->slave);
  fcntl(t->master, F_SETFD, FD_CLOEXEC);
  fcntl(t->slave, F_SETFD, FD_CLOEXEC);
  uint16_t port = PickPort();
  std::string p = std::to_string(port);
  std::vector<std::string> argv;
  switch (t->kind) {
    case Kind::kFloor:
      argv = {"/proc/self/exe", "--floor", p, name};
      break;
    case Kind::kSocat:
      argv = {o.socat, "TCP6-LISTEN:" + p + ",ipv6only=0,nodelay,reuseaddr", std::string(name) + ",raw,echo=0"};
      break;
    case Kind::kBridge:
      argv = {o.bridge, "-port", name, "-baud", "115200", "-listen", p};
      t->logPath = o.logDir + "/serialgate-bench-" + std::to_string(getpid()) + ".log";
      break;
  }
  pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    if (!t->logPath.empty()) {
      int log = open(t->logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log < 0) _exit(126);
      dup2(log, 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  t->pid = currentTarget = pid;
  t->client = Connect(port, pid);
}

// Ends the session and the target; returns after the target has exited.
void Stop(Target* t) {
  close(t->client);
  kill(t->pid, SIGTERM);
  auto giveUp = Clock::now() + std::chrono::seconds(5);
  while (waitpid(t->pid, nullptr, WNOHANG) != t->pid) {
    if (Clock::now() > giveUp) {
      kill(t->pid, SIGKILL);
      waitpid(t->pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  currentTarget = -1;
  close(t->master);
  close(t->slave);
}

// ------------------------------------------------------------ phases -----

// The device echoes; the client sends one byte at a time and waits for it.
// Blocking descriptors on both sides, so the only waits are the kernel's.
// Appends `count` round trips in microseconds, after a few unrecorded ones.
void MeasureRtt(Target* t, int warmup, int count, std::vector<double>* us) {
  SetNonblocking(t->master, false);
  SetNonblocking(t->client, false);
  timeval tv = {10, 0};  // a stuck target fails the run instead of hanging it
  setsockopt(t->client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int total = warmup + count;
  std::thread echo([&] {
    char c;
    for (int i = 0; i < total;) {
      ssize_t r = read(t->master, &c, 1);
      if (r == 1) {
        if (write(t->master, &c, 1) != 1) return;
        i++;
      } else if (r < 0 && errno != EINTR) {
        return;
      }
    }
  });
  for (int i = 0; i < total; i++) {
    char out = static_cast<char>(i), in = 0;
    auto t0 = Clock::now();
    if (send(t->client, &out, 1, MSG_NOSIGNAL) != 1) Die("rtt: send failed");
    ssize_t r;
    do {
      r = recv(t->client, &in, 1, 0);
    } while (r < 0 && errno == EINTR);
    auto t1 = Clock::now();
    if (r != 1) Die("rtt: no echo");
    if (in != out) Die("rtt: wrong byte echoed");
    if (i >= warmup) us->push_back(Seconds(t1 - t0) * 1e6);
  }
  echo.join();
  t->toDevice += total;
  t->toClient += total;
}

// One direction of a throughput run: the sender writes for `seconds`, the
// receiver checks every byte and stops when it has all that was sent.
struct Stream {
  int from, to;
  std::atomic<uint64_t> sent{~0ull};  // known once the sender stops
  uint64_t got = 0;
  Clock::time_point end;

  Stream(int f, int t) : from(f), to(t) {}

  void Send(double seconds, Clock::time_point giveUp) {
    uint64_t n = 0;
    auto stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < stop) {
      SendAll(from, pattern.data() + n % kCycle, kIo, giveUp);
      n += kIo;
    }
    sent.store(n);
  }

  void Receive(Clock::time_point giveUp) {
    std::vector<char> buf(kIo);
    while (got != sent.load()) {
      ssize_t r = read(to, buf.data(), buf.size());
      if (r > 0) {
        if (std::memcmp(buf.data(), pattern.data() + got % kCycle, static_cast<size_t>(r)) != 0) {
          Die("relayed data differs from what was sent");
        }
        got += static_cast<uint64_t>(r);
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
        // Short waits: the total becomes known only when the sender stops.
        pollfd p = {to, POLLIN, 0};
        poll(&p, 1, 20);
        if (Clock::now() > giveUp) Die("relay stalled");
        continue;
      }
      Die(r == 0 ? "relay closed the stream" : std::string("read: ") + std::strerror(errno));
    }
    end = Clock::now();
  }
};

struct Flow {
  double mibPerSec = 0;
  double mib = 0;
  double cpu = 0;  // target's CPU seconds during the run
};

Flow MeasureFlow(Target* t, bool toDevice, bool toClient, double seconds) {
  SetNonblocking(t->master, true);
  SetNonblocking(t->client, true);
  auto giveUp = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds + 30));
  Stream down(t->client, t->master), up(t->master, t->client);
  std::vector<Stream*> streams;
  if (toDevice) streams.push_back(&down);
  if (toClient) streams.push_back(&up);
  double cpu0 = ProcessCpu(t->pid);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (Stream* s : streams) {
    threads.emplace_back([s, seconds, giveUp] { s->Send(seconds, giveUp); });
    threads.emplace_back([s, giveUp] { s->Receive(giveUp); });
  }
  for (auto& th : threads) th.join();
  double cpu1 = ProcessCpu(t->pid);
  Flow f;
  Clock::time_point end = start;
  for (Stream* s : streams) {
    f.mib += static_cast<double>(s->got) / (1 << 20);
    end = std::max(end, s->end);
  }
  t->toDevice += down.got;
  t->toClient += up.got;
  f.mibPerSec = f.mib / Seconds(end - start);
  f.cpu = cpu1 - cpu0;
  return f;
}

// CPU share of connected, silent sessions, all measured over the same time.
std::vector<double> MeasureIdle(const std::vector<pid_t>& pids, double seconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the last run settle
  auto cpu = [](pid_t pid) {
    double fine = ThreadsCpu(pid);
    return fine >= 0 ? fine : ProcessCpu(pid);
  };
  std::vector<double> c0;
  for (pid_t p : pids) c0.push_back(cpu(p));
  auto s0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double wall = Seconds(Clock::now() - s0);
  std::vector<double> pct;
  for (size_t i = 0; i < pids.size(); i++) pct.push_back(100.0 * (cpu(pids[i]) - c0[i]) / wall);
  return pct;
}

// Every chunk the bridge relayed must have its line in the log.
void CheckLog(const Target& t) {
  std::ifstream f(t.logPath);
  std::string line;
  uint64_t toSerial = 0, toTcp = 0, lines = 0;
  while (std::getline(f, line)) {
    int n;
    if (std::sscanf(line.c_str() + std::min<size_t>(line.size(), 20), "TCP->Serial %d bytes", &n) == 1) {
      toSerial += static_cast<uint64_t>(n);
      lines++;
    } else if (std::sscanf(line.c_str() + std::min<size_t>(line.size(), 20), "Serail->TCP %d bytes", &n) == 1) {
      toTcp += static_cast<uint64_t>(n);
      lines++;
    }
  }
  if (toSerial != t.toDevice || toTcp != t.toClient) {
    Die("log accounts for " + std::to_string(toSerial) + "/" + std::to_string(toTcp) + " bytes, relayed " +
        std::to_string(t.toDevice) + "/" + std::to_string(t.toClient));
  }
  std::fprintf(stderr, "  log: %llu chunk lines account for every byte relayed\n",
               static_cast<unsigned long long>(lines));
}

struct Result {
  double rttMedian = 0, rttP99 = 0;  // microseconds
  Flow down, up, both;
  long hwmKiB = 0;
  double idlePct = -1;
  double CpuMsPerMiB() const { return 1000.0 * (down.cpu + up.cpu + both.cpu) / (down.mib + up.mib + both.mib); }
};

// One run: every target up at once, each measure taken of all of them in
// turn before the next.
void RunOnce(const std::vector<Kind>& kinds, const Options& o, bool idle, std::vector<Result>* results) {
  size_t n = kinds.size();
  std::vector<Target> ts(n);
  std::vector<Result> rs(n);
  for (size_t i = 0; i < n; i++) {
    ts[i].kind = kinds[i];
    Start(&ts[i], o);
  }
  std::vector<std::vector<double>> us(n);
  for (size_t i = 0; i < n; i++) MeasureRtt(&ts[i], kRttWarmup, 0, &us[i]);
  for (int b = 0; b < kRttBlocks; b++) {
    for (size_t i = 0; i < n; i++) MeasureRtt(&ts[i], kRttBlockWarmup, kRttPerBlock, &us[i]);
  }
  for (size_t i = 0; i < n; i++) {
    std::sort(us[i].begin(), us[i].end());
    rs[i].rttMedian = us[i][us[i].size() / 2];
    rs[i].rttP99 = us[i][static_cast<size_t>(std::ceil(0.99 * static_cast<double>(us[i].size()))) - 1];
  }
  for (size_t i = 0; i < n; i++) rs[i].down = MeasureFlow(&ts[i], true, false, o.seconds);
  for (size_t i = 0; i < n; i++) rs[i].up = MeasureFlow(&ts[i], false, true, o.seconds);
  for (size_t i = 0; i < n; i++) rs[i].both = MeasureFlow(&ts[i], true, true, o.seconds);
  if (idle) {
    std::vector<pid_t> pids;
    for (const Target& t : ts) pids.push_back(t.pid);
    std::vector<double> pct = MeasureIdle(pids, o.idleSeconds);
    for (size_t i = 0; i < n; i++) rs[i].idlePct = pct[i];
  }
  for (size_t i = 0; i < n; i++) {
    Target& t = ts[i];
    Result& r = rs[i];
    r.hwmKiB = StatusKiB(t.pid, "VmHWM");
    Stop(&t);
    std::fprintf(stderr,
                 "  %-10s rtt %.1f/%.1f us  c->d %.1f  d->c %.1f  both %.1f MiB/s  cpu %.2f ms/MiB  hwm %ld KiB",
                 kKindNames[static_cast<int>(t.kind)], r.rttMedian, r.rttP99, r.down.mibPerSec, r.up.mibPerSec,
                 r.both.mibPerSec, r.CpuMsPerMiB(), r.hwmKiB);
    if (idle) std::fprintf(stderr, "  idle %.4f%%", r.idlePct);
    std::fprintf(stderr, "\n");
    if (t.kind == Kind::kBridge) {
      CheckLog(t);
      if (!o.keepLog) unlink(t.logPath.c_str());
    }
    results[static_cast<int>(t.kind)].push_back(r);
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ------------------------------------------------------------- report ----

std::string Machine() {
  std::ifstream f("/proc/cpuinfo");
  std::string line, model = "unknown CPU";
  while (std::getline(f, line)) {
    if (line.compare(0, 10, "model name") == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname u{};
  uname(&u);
  return std::to_string(std::thread::hardware_concurrency()) + " x " + model + ", " + u.sysname + " " + u.release;
}

std::string LoadAvg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Row {
  const char* name;
  double (*get)(const Result&);
  const char* format;
  bool higherIsBetter;
  const char* goal;
  // true when serialgate's median meets the goal given socat's and the floor's
  bool (*met)(double sg, double socat, double floor);
};

const Row kRows[] = {
    {"echo RTT median (us)", [](const Result& r) { return r.rttMedian; }, "%.1f", false,
     "<= socat, <= 1.5x floor", [](double s, double so, double fl) { return s <= so && s <= 1.5 * fl; }},
    {"echo RTT p99 (us)", [](const Result& r) { return r.rttP99; }, "%.1f", false, "", nullptr},
    {"client->device (MiB/s)", [](const Result& r) { return r.down.mibPerSec; }, "%.1f", true, ">= socat",
     [](double s, double so, double) { return s >= so; }},
    {"device->client (MiB/s)", [](const Result& r) { return r.up.mibPerSec; }, "%.1f", true, ">= socat",
     [](double s, double so, double) { return s >= so; }},
    {"both ways at once (MiB/s)", [](const Result& r) { return r.both.mibPerSec; }, "%.1f", true, ">= socat",
     [](double s, double so, double) { return s >= so; }},
    {"CPU per MiB relayed (ms)", [](const Result& r) { return r.CpuMsPerMiB(); }, "%.2f", false,
     "<= 1.5x socat", [](double s, double so, double) { return s <= 1.5 * so; }},
    {"peak RSS (KiB)", [](const Result& r) { return static_cast<double>(r.hwmKiB); }, "%.0f", false, "< socat",
     [](double s, double so, double) { return s < so; }},
    {"idle CPU, client connected (%)", [](const Result& r) { return r.idlePct; }, "%.4f", false, "< 0.1",
     [](double s, double, double) { return s < 0.1; }},
};

std::string Fmt(const char* format, double v) {
  char b[64];
  std::snprintf(b, sizeof b, format, v);
  return b;
}

void PrintTable(const std::vector<Result> (&runs)[3], const Options& o) {
  std::printf("\n%d runs, targets measured in turn within each; medians. Ratios are serialgate / other.\n", o.reps);
  std::printf("| %-30s | %9s | %9s | %10s | %8s | %8s | %-23s | %-4s |\n", "measure", "floor", "socat", "serialgate",
              "/socat", "/floor", "goal", "met");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(32, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str(), std::string(12, '-').c_str(), std::string(10, '-').c_str(),
              std::string(10, '-').c_str(), std::string(25, '-').c_str(), std::string(6, '-').c_str());
  for (const Row& row : kRows) {
    double m[3];
    for (int k = 0; k < 3; k++) {
      std::vector<double> v;
      for (const Result& r : runs[k]) {
        double x = row.get(r);
        if (x >= 0) v.push_back(x);  // idle is measured in the first run only
      }
      m[k] = v.empty() ? NAN : Median(v);
    }
    double fl = m[0], so = m[1], sg = m[2];
    std::string met = row.met == nullptr ? "" : (row.met(sg, so, fl) ? "yes" : "NO");
    std::printf("| %-30s | %9s | %9s | %10s | %8s | %8s | %-23s | %-4s |\n", row.name, Fmt(row.format, fl).c_str(),
                Fmt(row.format, so).c_str(), Fmt(row.format, sg).c_str(),
                so > 0 ? Fmt("%.2f", sg / so).c_str() : "-", fl > 0 ? Fmt("%.2f", sg / fl).c_str() : "-", row.goal,
                met.c_str());
  }
}

void Usage(const char* argv0, int status = 2) {
  std::fprintf(stderr,
               "usage: %s [--bridge PATH] [--socat PATH] [--reps N] [--seconds S]\n"
               "          [--idle-seconds S] [--log-dir DIR] [--keep-log] [--only TARGET]\n"
               "TARGET is floor, socat or serialgate; --only runs it alone and prints no table.\n",
               argv0);
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--floor") == 0) {
    return FloorMain(static_cast<uint16_t>(std::atoi(argv[2])), argv[3]);
  }
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(argv[0]);
      return argv[++i];
    };
    if (a == "--bridge") o.bridge = value();
    else if (a == "--socat") o.socat = value();
    else if (a == "--reps") o.reps = std::max(1, std::atoi(value().c_str()));
    else if (a == "--seconds") o.seconds = std::atof(value().c_str());
    else if (a == "--idle-seconds") o.idleSeconds = std::atof(value().c_str());
    else if (a == "--log-dir") o.logDir = value();
    else if (a == "--keep-log") o.keepLog = true;
    else if (a == "--only") o.only = value();
    else if (a == "-h" || a == "--help") Usage(argv[0], 0);
    else Usage(argv[0]);
  }
  signal(SIGPIPE, SIG_IGN);
  pattern.resize(kIo + kCycle);
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<char>(i % kCycle);

  std::printf("machine: %s\n", Machine().c_str());
  std::printf("load average at start: %s\n", LoadAvg().c_str());
  std::fflush(stdout);
  std::vector<Result> runs[3];
  for (int rep = 0; rep < o.reps; rep++) {
    std::fprintf(stderr, "run %d of %d\n", rep + 1, o.reps);
    std::vector<Kind> kinds;
    for (Kind k : {Kind::kFloor, Kind::kSocat, Kind::kBridge}) {
      if (o.only.empty() || o.only == kKindNames[static_cast<int>(k)]) kinds.push_back(k);
    }
    RunOnce(kinds, o, rep == 0, runs);
  }
  std::printf("load average at end: %s\n", LoadAvg().c_str());
  if (o.only.empty()) PrintTable(runs, o);
  return 0;
}
