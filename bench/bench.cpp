// Side-by-side benchmark of the bridge, socat and a bare relay (the floor) on
// the same kind of pseudo-terminal device and loopback client.
//
//   serialgate-bench [--bridge PATH] [--before PATH] [--socat PATH] [--reps N]
//                    [--seconds S] [--idle-seconds S] [--session-seconds S]
//                    [--log-dir DIR] [--keep-log] [--only TARGET]
//
// Each target is started on a fresh pseudo-terminal whose master side this
// program plays as the device; a loopback TCP client is the other end. The
// floor is this program itself in --floor mode: relayed by two threads with
// blocking reads of up to 64 KiB and one write per read, with no log, locks
// or polling: what the same pty and TCP hops cost with nothing else, so no
// relay can be expected to beat it by much. serialgate runs twice, with its
// standard error going to a file and to a pipe that this program drains (as
// under a service manager).
//
// serialgate runs a third time in RFC 2217 mode (-rfc2217), logging to a
// file, and a table sets its figures beside raw mode's; a fourth time with
// -clients 2 and one client, set beside the default mode. With --before
// PATH, the bridge at PATH runs in the same runs both ways (logging to a
// file, and -clients 2 with one client), and tables set before and after
// side by side.
//
// Figures per target: 1-byte echo round trip (median, p99), throughput
// client-to-device, device-to-client and both at once, CPU time per MiB
// relayed over those three runs, both the target's own (utime+stime from
// /proc/PID/stat) and that of the kernel's worker threads meanwhile (the
// scheduler's nanoseconds of every kworker: pty writes hand their bytes on
// through a worker), peak resident memory (VmHWM), CPU used while a client
// is connected and silent, and the session rate: connect, one byte each way,
// close, as fast as the target serves them. In each run all targets are up at
// once and take turns at every measure, so load from elsewhere hits them
// alike; the table shows medians of the runs and, for the ratios, the median
// and the range of the per-run ratios.
//
// With --clients 1,2,10 it measures a shared port alone: one device stream
// received by that many clients of serialgate -clients N at once, beside a
// floor that writes each device read to every client in turn and socat with
// one client (ShareMain); with --before, that bridge's rows too.
//
// With --fairness it measures two clients of -clients 2 sharing a device
// that echoes (FairnessMain): one client's keystroke round trip while the
// other is silent or uploads flat out, with the device also streaming or
// reading slowly, beside two floors of that shape: a thread per client, and
// one thread that takes turns of 64 bytes.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef SERIALGATE_BIN
#define SERIALGATE_BIN "serialgate"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFloorRead = 65536;  // the floor's read, handed on in one write
constexpr size_t kIo = 65536;         // what the client and device hand over per call
constexpr size_t kCycle = 251;        // test data repeats with a prime period
constexpr int kRttWarmup = 200;       // once per target and run
constexpr int kRttBlocks = 15;        // targets take turns, so that a burst of
constexpr int kRttPerBlock = 200;     // load elsewhere hits them all alike
constexpr int kRttBlockWarmup = 10;
constexpr int kSessionBlocks = 5;  // turns at the session rate

struct Options {
  std::string bridge = SERIALGATE_BIN;
  std::string socat = "socat";
  std::string logDir = "/tmp";
  int reps = 5;
  double seconds = 2.0;
  double idleSeconds = 10.0;
  double sessionSeconds = 10.0;
  bool keepLog = false;
  std::string only;  // one target's runs alone, without the table
  // The hand-over measure alone (HandOverMain): this bridge beside --bridge.
  bool handOver = false;
  std::string before;
  // The shared-port measure alone (ShareMain): one device stream to each of
  // these numbers of clients of -clients N, --mib MiB each time.
  std::vector<int> shareClients;
  double shareMib = 64;
  double shareRate = 0;  // MiB/s the device writes at; 0: as fast as the pty takes
  // The fairness measure alone (FairnessMain): B's round trips per phase.
  bool fairness = false;
  int pings = 2000;
};

// The byte at stream offset i is i % kCycle, so any loss, reorder or
// corruption shows up at the receiver.
std::vector<char> pattern;

std::vector<pid_t> running;  // killed if the benchmark gives up

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  for (pid_t p : running) kill(p, SIGKILL);
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Clock::duration Span(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void SetNonblocking(int fd, bool on) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

// Waits until fd is ready or the time is up; false on time-out.
bool Await(int fd, short events, Clock::time_point giveUp) {
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now()).count();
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

void Wake(int) {}

// Hands on what each read returned in one write (more only when the system
// takes part of it), and does nothing else. Ends at end of stream, on an
// error, or when interrupted once *stop is set.
void FloorCopy(int from, int to, const std::atomic<bool>* stop) {
  std::vector<char> buf(kFloorRead);
  for (;;) {
    ssize_t r = read(from, buf.data(), buf.size());
    if (r < 0 && errno == EINTR && !stop->load()) continue;
    if (r <= 0) return;
    for (ssize_t done = 0; done < r;) {
      ssize_t w = write(to, buf.data() + done, static_cast<size_t>(r - done));
      if (w < 0 && errno == EINTR && !stop->load()) continue;
      if (w <= 0) return;
      done += w;
    }
  }
}

// Each device read goes to every client in turn, with blocking writes; a
// client that is gone is left out from then on.
void FloorToEach(std::vector<int>* cs, const char* p, size_t n) {
  for (int& c : *cs) {
    for (size_t done = 0; c >= 0 && done < n;) {
      ssize_t w = send(c, p + done, n - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) c = -1;  // gone: the others go on
      if (w > 0) done += static_cast<size_t>(w);
    }
  }
}

// What a client's turn at the device may carry in the floor that takes
// turns.
constexpr size_t kTurnPiece = 64;

// A shared port's floor that takes turns at the device, as a one-threaded
// peer would: each client's bytes are read kTurnPiece at a time and written
// to the device one piece per client in turn, so a keystroke waits for at
// most one piece of each other client's. tty is nonblocking.
int FloorTurns(std::vector<int> cs, int tty) {
  struct Piece {
    char buf[kTurnPiece];
    size_t len = 0, at = 0;
    bool gone = false;
  };
  std::vector<Piece> pieces(cs.size());
  std::vector<int> out = cs;
  std::vector<char> buf(kFloorRead);
  size_t next = 0;  // whose piece goes first in the next round
  for (;;) {
    bool pending = false, anyone = false;
    std::vector<pollfd> ps = {{tty, POLLIN, 0}};
    for (size_t i = 0; i < cs.size(); i++) {
      const Piece& p = pieces[i];
      pending = pending || p.at < p.len;
      anyone = anyone || !p.gone || p.at < p.len;
      ps.push_back({p.at == p.len && !p.gone ? cs[i] : -1, POLLIN, 0});
    }
    if (!anyone) return 0;
    if (pending) ps[0].events |= POLLOUT;
    if (poll(ps.data(), ps.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (ps[0].revents & POLLIN) {
      ssize_t r = read(tty, buf.data(), buf.size());
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return 0;
      if (r > 0) FloorToEach(&out, buf.data(), static_cast<size_t>(r));
    }
    for (size_t i = 0; i < cs.size(); i++) {
      if (!(ps[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = recv(cs[i], pieces[i].buf, kTurnPiece, MSG_DONTWAIT);
      if (r > 0) {
        pieces[i].len = static_cast<size_t>(r);
        pieces[i].at = 0;
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        pieces[i].gone = true;
      }
    }
    // One piece of each client, from where the device last filled up.
    for (size_t k = 0; k < cs.size(); k++) {
      const size_t i = (next + k) % cs.size();
      Piece& p = pieces[i];
      if (p.at == p.len) continue;
      ssize_t w = write(tty, p.buf + p.at, p.len - p.at);
      if (w < 0 && errno != EAGAIN && errno != EINTR) return 1;
      if (w > 0) p.at += static_cast<size_t>(w);
      if (p.at < p.len) {
        next = i;
        break;
      }
      next = (i + 1) % cs.size();
    }
  }
}

// A shared port's floor: `clients` clients at once, each read of the device
// written to each of them in turn with blocking writes, each client's bytes
// to the device by a thread of its own (or, with `turns`, FloorTurns). One
// group of clients only; ends by signal.
int FloorFanOutMain(int ls, const char* device, int clients, bool turns) {
  std::vector<int> cs;
  int one = 1;
  while (static_cast<int>(cs.size()) < clients) {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0 && errno == EINTR) continue;
    if (c < 0) return 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    cs.push_back(c);
  }
  int tty = open(device, O_RDWR | O_NOCTTY);
  if (tty < 0) {
    perror("floor: open");
    return 1;
  }
  MakeRaw(tty);
  if (turns) {
    SetNonblocking(tty, true);
    return FloorTurns(cs, tty);
  }
  std::atomic<bool> stop{false};
  for (int c : cs) std::thread([c, tty, &stop] { FloorCopy(c, tty, &stop); }).detach();
  std::vector<char> buf(kFloorRead);
  for (;;) {
    ssize_t r = read(tty, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    FloorToEach(&cs, buf.data(), static_cast<size_t>(r));
  }
}

// One session after another: the client's end of stream ends the session.
int FloorMain(uint16_t port, const char* device, int clients, bool turns) {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa = {};
  sa.sa_handler = Wake;  // no SA_RESTART: a blocked read returns EINTR
  sigaction(SIGUSR1, &sa, nullptr);
  int ls = socket(AF_INET6, SOCK_STREAM, 0);
  int zero = 0, one = 1;
  setsockopt(ls, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 sa6{};
  sa6.sin6_family = AF_INET6;
  sa6.sin6_port = htons(port);
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6) != 0 || listen(ls, 16) != 0) {
    perror("floor: listen");
    return 1;
  }
  if (clients > 1) return FloorFanOutMain(ls, device, clients, turns);
  for (;;) {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int tty = open(device, O_RDWR | O_NOCTTY);
    if (tty < 0) {
      perror("floor: open");
      return 1;
    }
    MakeRaw(tty);
    std::atomic<bool> stop{false}, done{false};
    std::thread up([&] {
      FloorCopy(tty, c, &stop);
      done = true;
    });
    FloorCopy(c, tty, &stop);
    stop = true;
    shutdown(c, SHUT_RDWR);
    // The signal may come before the thread blocks again: repeat it.
    while (!done.load()) {
      pthread_kill(up.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    up.join();
    close(tty);
    close(c);
  }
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

// The machine's CPU time so far, all cores, in clock ticks: busy and all.
struct MachineTicks {
  double busy = 0, all = 0;
};

MachineTicks MachineCpu() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  MachineTicks t;
  f >> cpu;
  for (int i = 0; i < 8; i++) {
    double v = 0;
    if (!(f >> v)) break;
    t.all += v;
    if (i != 3 && i != 4) t.busy += v;  // idle and iowait
  }
  return t;
}

// First field of a schedstat file: nanoseconds on a CPU; -1 if unreadable.
double SchedSeconds(const std::string& path) {
  std::ifstream f(path);
  unsigned long long ns = 0;
  if (f >> ns) return static_cast<double>(ns) / 1e9;
  return -1;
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
    double s = SchedSeconds(dir + "/" + e->d_name + "/schedstat");
    if (s >= 0) {
      total += s;
      any = true;
    }
  }
  closedir(d);
  return any ? total : -1;
}

// On-CPU seconds of each of the kernel's worker threads, by thread id.
using KworkerTimes = std::map<int, double>;

KworkerTimes KworkerCpu() {
  KworkerTimes times;
  DIR* d = opendir("/proc");
  if (d == nullptr) return times;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.compare(0, 7, "kworker") != 0) continue;
    double s = SchedSeconds(dir + "/schedstat");
    if (s >= 0) times[std::atoi(e->d_name)] = s;
  }
  closedir(d);
  return times;
}

// What the workers ran between two samples. They serve every process on the
// machine, so this is the phase's share plus whatever else ran meanwhile;
// the time of a worker that ended in between is lost.
double KworkerDelta(const KworkerTimes& before, const KworkerTimes& after) {
  double total = 0;
  for (const auto& [tid, s] : after) {
    auto it = before.find(tid);
    double was = it == before.end() ? 0 : it->second;
    total += s >= was ? s - was : s;  // less than before: a new thread with a reused id
  }
  return total;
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

// ------------------------------------------------------------ the log ----

// The worker that ends a session logs this last.
const std::string kSessionEnd = "Exit thread ReadTCP";

// A shared port's line for a client it gave up on.
const std::string kClientDropped = " dropped: it fell behind the device";

bool Contains(const char* p, const char* end, const std::string& what) {
  return std::search(p, end, what.begin(), what.end()) != end;
}

// What the chunk lines of a log account for.
// Reads the byte count of a chunk line's message ("<prefix>N bytes").
bool ChunkBytes(const char* msg, const char* end, const char* prefix, uint64_t* n) {
  size_t plen = std::strlen(prefix);
  if (static_cast<size_t>(end - msg) <= plen || std::memcmp(msg, prefix, plen) != 0) return false;
  const char* p = msg + plen;
  if (p == end || *p < '0' || *p > '9') return false;
  uint64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++) v = v * 10 + static_cast<uint64_t>(*p - '0');
  *n = v;
  return true;
}

struct LogCount {
  uint64_t toSerial = 0, toTcp = 0, lines = 0;
  uint64_t droppedClients = 0;  // a shared port's clients that fell behind
  // Sessions the log says have ended, for whoever waits on them; may be
  // null.
  std::atomic<uint64_t>* ended = nullptr;

  // Parsed in place: with the log going to a pipe, this runs beside the
  // targets for every line, and what it costs the machine is the
  // benchmark's, not the bridge's.
  void Line(const char* text, size_t len) {
    const char* end = text + len;
    const char* msg = text + std::min<size_t>(len, 20);
    uint64_t n = 0;
    if (ChunkBytes(msg, end, "TCP->Serial ", &n)) {
      toSerial += n;
      lines++;
    } else if (ChunkBytes(msg, end, "Serail->TCP ", &n)) {
      toTcp += n;
      lines++;
    } else if (ended != nullptr && static_cast<size_t>(end - msg) >= kSessionEnd.size() &&
               std::memcmp(msg, kSessionEnd.data(), kSessionEnd.size()) == 0) {
      ended->fetch_add(1);
    } else if (Contains(msg, end, kClientDropped)) {
      droppedClients++;
    }
  }
  void Line(const std::string& line) { Line(line.data(), line.size()); }
};

// Drains the read end of the bridge's standard error, as a service manager
// would, counting chunk lines as they come.
void DrainLog(int fd, LogCount* count) {
  std::vector<char> buf(kIo);
  size_t kept = 0;  // the start of a line whose end has not come yet
  for (;;) {
    if (kept == buf.size()) buf.resize(buf.size() * 2);
    ssize_t r = read(fd, buf.data() + kept, buf.size() - kept);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const char* line = buf.data();
    const char* end = line + kept + static_cast<size_t>(r);
    for (const char* nl;
         (nl = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line))));
         line = nl + 1) {
      count->Line(line, static_cast<size_t>(nl - line));
    }
    kept = static_cast<size_t>(end - line);
    std::memmove(buf.data(), line, kept);
  }
  if (kept > 0) count->Line(buf.data(), kept);
  close(fd);
}

// ------------------------------------------------------------ targets ----

// sg-rfc is serialgate in RFC 2217 mode, logging to a file like sg-file; its
// client reads the server's opening negotiation and then relays as any
// other (the test data has no 0xFF to double).
// sg-c2 is serialgate -clients 2 with one client, logging to a file; old-file
// and old-c2 are sg-file and sg-c2 of the bridge at --before.
enum class Kind {
  kFloor,
  kSocat,
  kBridgeFile,
  kBridgePipe,
  kBridgeRfc,
  kBridgeShared,
  kBeforeFile,
  kBeforeShared,
  kCount
};
constexpr int kKinds = static_cast<int>(Kind::kCount);
const char* const kKindNames[] = {"floor",  "socat", "sg-file",  "sg-pipe",
                                  "sg-rfc", "sg-c2", "old-file", "old-c2"};

bool IsBefore(Kind k) { return k == Kind::kBeforeFile || k == Kind::kBeforeShared; }
bool IsBridge(Kind k) {
  return k == Kind::kBridgeFile || k == Kind::kBridgePipe || k == Kind::kBridgeRfc ||
         k == Kind::kBridgeShared || IsBefore(k);
}
bool LogsToFile(Kind k) { return IsBridge(k) && k != Kind::kBridgePipe; }

// The RFC 2217 server's opening: WILL and DO BINARY, WILL SUPPRESS-GO-AHEAD,
// DO COM-PORT-OPTION; read before the relay is measured.
constexpr size_t kRfcOpening = 12;
void SkipOpening(int fd) {
  char buf[kRfcOpening];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t r = recv(fd, buf + got, sizeof buf - got, 0);
    if (r <= 0 && !(r < 0 && errno == EINTR)) Die("no RFC 2217 opening");
    if (r > 0) got += static_cast<size_t>(r);
  }
  if (static_cast<unsigned char>(buf[0]) != 0xFF) Die("RFC 2217 opening expected");
}

struct Target {
  Kind kind;
  pid_t pid = -1;
  uint16_t port = 0;
  int master = -1;
  int slave = -1;  // held so the device never hangs up
  int client = -1;
  std::string logPath;
  std::thread logReader;
  LogCount piped;
  std::atomic<uint64_t> sessionsEnded{0};  // from the piped log
  uint64_t toDevice = 0;                   // bytes relayed each way, to check the log
  uint64_t toClient = 0;
  int clients = 0;     // serialgate's -clients, when above 0
  bool turns = false;  // the floor of a shared port takes turns at the device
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

// A connected client; waits for the target to listen.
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

// Starts the target on a fresh device; with `sessions`, one that serves
// client after client and no client yet, else connected to one client.
void Start(Target* t, const Options& o, bool sessions) {
  char name[256];
  if (openpty(&t->master, &t->slave, name, nullptr, nullptr) != 0) Die("openpty failed");
  MakeRaw(t->slave);
  fcntl(t->master, F_SETFD, FD_CLOEXEC);
  fcntl(t->slave, F_SETFD, FD_CLOEXEC);
  t->port = PickPort();
  std::string p = std::to_string(t->port);
  std::vector<std::string> argv;
  int logFd = -1;
  switch (t->kind) {
    case Kind::kFloor:
      argv = {"/proc/self/exe", "--floor", p, name};
      if (t->clients > 1) argv.push_back(std::to_string(t->clients));
      if (t->clients > 1 && t->turns) argv.push_back("turns");
      break;
    case Kind::kSocat:
      // Without fork socat serves one client and ends. With it, -t 0: by
      // default a child lingers half a second after its client's end.
      argv = {o.socat, "TCP6-LISTEN:" + p + ",ipv6only=0,nodelay,reuseaddr",
              std::string(name) + ",raw,echo=0"};
      if (sessions) {
        argv[1] += ",fork";
        argv.insert(argv.begin() + 1, {"-t", "0"});
      }
      break;
    case Kind::kBridgeFile:
    case Kind::kBridgePipe:
    case Kind::kBridgeShared:
    case Kind::kBeforeFile:
    case Kind::kBeforeShared: {
      const bool shared = t->kind == Kind::kBridgeShared || t->kind == Kind::kBeforeShared;
      if (shared && t->clients == 0) t->clients = 2;
      argv = {
          IsBefore(t->kind) ? o.before : o.bridge, "-port", name, "-baud", "115200", "-listen", p};
      if (t->clients > 0) argv.insert(argv.end(), {"-clients", std::to_string(t->clients)});
      break;
    }
    case Kind::kBridgeRfc:
      argv = {o.bridge, "-port", name, "-baud", "115200", "-listen", p, "-rfc2217"};
      break;
    case Kind::kCount:
      break;
  }
  if (LogsToFile(t->kind)) {
    t->logPath = o.logDir + "/serialgate-bench-" + std::to_string(getpid()) + "-" +
                 kKindNames[static_cast<int>(t->kind)] + ".log";
    logFd = open(t->logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) Die("cannot create " + t->logPath);
  }
  int pipeRead = -1;
  if (t->kind == Kind::kBridgePipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) Die("pipe failed");
    pipeRead = fds[0];
    logFd = fds[1];
  }
  pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    if (logFd >= 0) dup2(logFd, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (logFd >= 0) close(logFd);
  t->pid = pid;
  running.push_back(pid);
  if (pipeRead >= 0) {
    t->piped = LogCount();
    t->piped.ended = &t->sessionsEnded;
    t->logReader = std::thread(DrainLog, pipeRead, &t->piped);
  }
  if (!sessions) {
    t->client = Connect(t->port, pid);
    if (t->kind == Kind::kBridgeRfc) SkipOpening(t->client);
  }
}

// Every chunk the bridge relayed must have its line in the log, once the
// bridge has ended.
LogCount CountLogFile(const std::string& path) {
  LogCount c;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) c.Line(line);
  return c;
}

void CheckLog(Target* t, const Options& o) {
  LogCount c;
  if (LogsToFile(t->kind)) {
    c = CountLogFile(t->logPath);
    if (!o.keepLog) unlink(t->logPath.c_str());
  } else {
    c = t->piped;
  }
  if (c.toSerial != t->toDevice || c.toTcp != t->toClient) {
    Die(std::string(kKindNames[static_cast<int>(t->kind)]) + ": log accounts for " +
        std::to_string(c.toSerial) + "/" + std::to_string(c.toTcp) + " bytes, relayed " +
        std::to_string(t->toDevice) + "/" + std::to_string(t->toClient));
  }
  std::fprintf(stderr, "  %s log: %llu chunk lines account for every byte relayed\n",
               kKindNames[static_cast<int>(t->kind)], static_cast<unsigned long long>(c.lines));
}

// Ends the session and the target; returns after the target has exited.
// Without `checkLog` the log file is left for the caller.
void Stop(Target* t, const Options& o, bool checkLog = true) {
  if (t->client >= 0) close(t->client);
  t->client = -1;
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
  running.erase(std::remove(running.begin(), running.end(), t->pid), running.end());
  // socat's children in fork mode end with their clients; none is left.
  if (t->logReader.joinable()) t->logReader.join();
  if (IsBridge(t->kind) && checkLog) CheckLog(t, o);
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
    auto stop = Clock::now() + Span(seconds);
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
  double cpu = 0;      // target's CPU seconds during the run
  double kworker = 0;  // kernel workers' CPU seconds during the run
};

Flow MeasureFlow(Target* t, bool toDevice, bool toClient, double seconds) {
  SetNonblocking(t->master, true);
  SetNonblocking(t->client, true);
  auto giveUp = Clock::now() + Span(seconds + 30);
  Stream down(t->client, t->master), up(t->master, t->client);
  std::vector<Stream*> streams;
  if (toDevice) streams.push_back(&down);
  if (toClient) streams.push_back(&up);
  double cpu0 = ProcessCpu(t->pid);
  KworkerTimes kw0 = KworkerCpu();
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (Stream* s : streams) {
    threads.emplace_back([s, seconds, giveUp] { s->Send(seconds, giveUp); });
    threads.emplace_back([s, giveUp] { s->Receive(giveUp); });
  }
  for (auto& th : threads) th.join();
  KworkerTimes kw1 = KworkerCpu();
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
  f.kworker = KworkerDelta(kw0, kw1);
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

// The device side of the session runs: echoes what comes until told to stop.
struct Echo {
  Target* t;
  std::atomic<bool> stop{false};
  uint64_t got = 0;
  std::thread th;

  explicit Echo(Target* target) : t(target) {
    SetNonblocking(t->master, true);
    th = std::thread([this] {
      char buf[256];
      while (!stop.load()) {
        pollfd p = {t->master, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t r = read(t->master, buf, sizeof buf);
        if (r <= 0) continue;
        got += static_cast<uint64_t>(r);
        SendAll(t->master, buf, static_cast<size_t>(r), Clock::now() + std::chrono::seconds(10));
      }
    });
  }
  ~Echo() {
    stop = true;
    th.join();
    t->toDevice += got;
    t->toClient += got;
  }
};

struct Sessions {
  int intervals = 0;  // from one session's echo to the next's
  double seconds = 0;
  int failed = 0;
  double Rate() const { return seconds > 0 ? intervals / seconds : 0; }
};

// Whether the process has no child processes left.
bool Childless(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::string any;
  return !(f >> any);
}

// Sessions one after another for `seconds`: connect, one byte each way
// (the device echoes), close. The time counts from the first session's echo
// to the last one's, so that the end of the previous turn's last session,
// which went on while other targets had theirs, is not taken for free.
void MeasureSessions(Target* t, double seconds, Sessions* s) {
  auto end = Clock::now() + Span(seconds);
  Clock::time_point first, last;
  int ok = 0;
  while (Clock::now() < end) {
    int c = Connect(t->port, t->pid);
    timeval tv = {5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char out = 'x', in = 0;
    if (t->kind == Kind::kBridgeRfc) SkipOpening(c);
    ssize_t r = send(c, &out, 1, MSG_NOSIGNAL) == 1 ? recv(c, &in, 1, 0) : -1;
    Clock::time_point echoed = Clock::now();
    close(c);
    if (r == 1 && in == out) {
      if (ok++ == 0) first = echoed;
      last = echoed;
    } else {
      s->failed++;
    }
    if (t->kind == Kind::kSocat) {
      // A child that still holds the device would take the next session's
      // bytes: the next session starts when socat could serve it whole.
      auto giveUp = Clock::now() + std::chrono::seconds(5);
      while (!Childless(t->pid) && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  if (ok > 1) {
    s->intervals += ok - 1;
    s->seconds += Seconds(last - first);
  }
}

struct Result {
  double rttMedian = -1, rttP99 = -1;  // microseconds
  Flow down, up, both;
  long hwmKiB = -1;
  double idlePct = -1;
  Sessions sessions;
  double Mib() const { return down.mib + up.mib + both.mib; }
  double CpuMsPerMiB() const { return 1000.0 * (down.cpu + up.cpu + both.cpu) / Mib(); }
  double KworkerMsPerMiB() const {
    return 1000.0 * (down.kworker + up.kworker + both.kworker) / Mib();
  }
  // One phase's CPU per MiB, the kernel workers' included.
  static double PhaseMsPerMiB(const Flow& f) {
    return f.mib > 0 ? 1000.0 * (f.cpu + f.kworker) / f.mib : -1;
  }
};

// One run: every target up at once, each measure taken of all of them in
// turn before the next; then the same targets afresh for the session rate.
void RunOnce(const std::vector<Kind>& kinds, const Options& o, bool idle,
             std::vector<Result>* results) {
  size_t n = kinds.size();
  std::vector<Target> ts(n);
  std::vector<Result> rs(n);
  for (size_t i = 0; i < n; i++) {
    ts[i].kind = kinds[i];
    Start(&ts[i], o, false);
  }
  std::vector<std::vector<double>> us(n);
  for (size_t i = 0; i < n; i++) MeasureRtt(&ts[i], kRttWarmup, 0, &us[i]);
  for (int b = 0; b < kRttBlocks; b++) {
    for (size_t i = 0; i < n; i++) MeasureRtt(&ts[i], kRttBlockWarmup, kRttPerBlock, &us[i]);
  }
  for (size_t i = 0; i < n; i++) {
    std::sort(us[i].begin(), us[i].end());
    rs[i].rttMedian = us[i][us[i].size() / 2];
    rs[i].rttP99 =
        us[i][static_cast<size_t>(std::ceil(0.99 * static_cast<double>(us[i].size()))) - 1];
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
    rs[i].hwmKiB = StatusKiB(ts[i].pid, "VmHWM");
    Stop(&ts[i], o);
  }

  if (o.sessionSeconds > 0) {
    std::vector<Target> ss(n);
    for (size_t i = 0; i < n; i++) {
      ss[i].kind = kinds[i];
      Start(&ss[i], o, true);
    }
    {
      std::vector<std::unique_ptr<Echo>> echoes;
      for (size_t i = 0; i < n; i++) echoes.emplace_back(new Echo(&ss[i]));
      for (int b = 0; b < kSessionBlocks; b++) {
        for (size_t i = 0; i < n; i++)
          MeasureSessions(&ss[i], o.sessionSeconds / kSessionBlocks, &rs[i].sessions);
      }
    }
    for (size_t i = 0; i < n; i++) Stop(&ss[i], o);
  }

  for (size_t i = 0; i < n; i++) {
    const Result& r = rs[i];
    std::fprintf(stderr,
                 "  %-8s rtt %.1f/%.1f us  c->d %.1f  d->c %.1f  both %.1f MiB/s  cpu %.2f+%.2f "
                 "ms/MiB  hwm %ld KiB"
                 "  sessions %.1f/s",
                 kKindNames[static_cast<int>(kinds[i])], r.rttMedian, r.rttP99, r.down.mibPerSec,
                 r.up.mibPerSec, r.both.mibPerSec, r.CpuMsPerMiB(), r.KworkerMsPerMiB(), r.hwmKiB,
                 r.sessions.Rate());
    if (r.sessions.failed > 0) std::fprintf(stderr, " (%d failed)", r.sessions.failed);
    if (idle) std::fprintf(stderr, "  idle %.4f%%", r.idlePct);
    std::fprintf(stderr, "\n");
    results[static_cast<int>(kinds[i])].push_back(r);
  }
}

// ------------------------------------------------------------- report ----

double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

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
  return std::to_string(std::thread::hardware_concurrency()) + " x " + model + ", " + u.sysname +
         " " + u.release;
}

std::string LoadAvg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A goal on serialgate's figure, given as ratios to socat and to the floor
// (0 where there is none) or as a bound on the figure itself.
struct Goal {
  enum { kNone, kAtLeast, kAtMost, kBelow } socatHow = kNone, floorHow = kNone, valueHow = kNone;
  double socat = 0, floor = 0, value = 0;
  const char* text = "";
};

struct Row {
  const char* name;
  double (*get)(const Result&);
  const char* format;
  Goal goal;
};

Goal RatioGoal(decltype(Goal::kNone) socatHow, double socat, decltype(Goal::kNone) floorHow,
               double floor, const char* text) {
  Goal g;
  g.socatHow = socatHow;
  g.socat = socat;
  g.floorHow = floorHow;
  g.floor = floor;
  g.text = text;
  return g;
}

Goal ValueGoal(decltype(Goal::kNone) how, double value, const char* text) {
  Goal g;
  g.valueHow = how;
  g.value = value;
  g.text = text;
  return g;
}

const Row kRows[] = {
    {"echo RTT median (us)", [](const Result& r) { return r.rttMedian; }, "%.1f",
     RatioGoal(Goal::kAtMost, 0.9, Goal::kNone, 0, "<= 0.9x socat")},
    {"echo RTT p99 (us)", [](const Result& r) { return r.rttP99; }, "%.1f", Goal()},
    {"client->device (MiB/s)", [](const Result& r) { return r.down.mibPerSec; }, "%.1f",
     RatioGoal(Goal::kAtLeast, 1.0, Goal::kAtLeast, 0.85, ">= socat, >= 0.85x floor")},
    {"device->client (MiB/s)", [](const Result& r) { return r.up.mibPerSec; }, "%.1f",
     RatioGoal(Goal::kAtLeast, 1.0, Goal::kAtLeast, 0.85, ">= socat, >= 0.85x floor")},
    {"both ways at once (MiB/s)", [](const Result& r) { return r.both.mibPerSec; }, "%.1f",
     RatioGoal(Goal::kAtLeast, 1.0, Goal::kAtLeast, 0.85, ">= socat, >= 0.85x floor")},
    {"c->d CPU per MiB, kworker incl.",
     [](const Result& r) { return Result::PhaseMsPerMiB(r.down); }, "%.2f", Goal()},
    {"d->c CPU per MiB, kworker incl.", [](const Result& r) { return Result::PhaseMsPerMiB(r.up); },
     "%.2f", Goal()},
    {"both CPU per MiB, kworker incl.",
     [](const Result& r) { return Result::PhaseMsPerMiB(r.both); }, "%.2f", Goal()},
    {"process CPU per MiB (ms)", [](const Result& r) { return r.CpuMsPerMiB(); }, "%.2f", Goal()},
    {"kworker CPU per MiB (ms)", [](const Result& r) { return r.KworkerMsPerMiB(); }, "%.2f",
     Goal()},
    {"CPU per MiB, kworker incl. (ms)",
     [](const Result& r) { return r.CpuMsPerMiB() + r.KworkerMsPerMiB(); }, "%.2f",
     RatioGoal(Goal::kAtMost, 1.0, Goal::kNone, 0, "<= socat")},
    {"peak RSS (KiB)", [](const Result& r) { return static_cast<double>(r.hwmKiB); }, "%.0f",
     RatioGoal(Goal::kBelow, 1.0, Goal::kNone, 0, "< socat")},
    {"idle CPU, client connected (%)", [](const Result& r) { return r.idlePct; }, "%.4f",
     ValueGoal(Goal::kBelow, 0.1, "< 0.1")},
    {"sessions per second",
     [](const Result& r) { return r.sessions.seconds > 0 ? r.sessions.Rate() : -1; }, "%.1f",
     ValueGoal(Goal::kAtLeast, 100, ">= 100")},
};

std::string Fmt(const char* format, double v) {
  if (std::isnan(v)) return "-";
  char b[64];
  std::snprintf(b, sizeof b, format, v);
  return b;
}

bool Meets(decltype(Goal::kNone) how, double v, double bound) {
  switch (how) {
    case Goal::kAtLeast:
      return v >= bound;
    case Goal::kAtMost:
      return v <= bound;
    case Goal::kBelow:
      return v < bound;
    case Goal::kNone:
      return true;
  }
  return true;
}

// Median of the per-run ratios, and their range: "1.07 (0.98-1.15)".
struct Ratio {
  double median = NAN, lo = NAN, hi = NAN;
  std::string Text() const {
    if (std::isnan(median)) return "-";
    char b[64];
    std::snprintf(b, sizeof b, "%.2f (%.2f-%.2f)", median, lo, hi);
    return b;
  }
};

Ratio PerRunRatio(const Row& row, const std::vector<Result>& a, const std::vector<Result>& b) {
  std::vector<double> v;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    double x = row.get(a[i]), y = row.get(b[i]);
    if (x >= 0 && y > 0) v.push_back(x / y);
  }
  Ratio r;
  if (v.empty()) return r;
  r.median = Median(v);
  r.lo = *std::min_element(v.begin(), v.end());
  r.hi = *std::max_element(v.begin(), v.end());
  return r;
}

double MedianOf(const Row& row, const std::vector<Result>& runs) {
  std::vector<double> v;
  for (const Result& r : runs) {
    double x = row.get(r);
    if (x >= 0) v.push_back(x);  // idle is measured in the first run only
  }
  return Median(v);
}

void PrintTable(const std::vector<Result> (&runs)[kKinds], Kind bridge, const char* title) {
  const std::vector<Result>& sg = runs[static_cast<int>(bridge)];
  const std::vector<Result>& floor = runs[static_cast<int>(Kind::kFloor)];
  const std::vector<Result>& socat = runs[static_cast<int>(Kind::kSocat)];
  std::printf(
      "\n%s: medians of %zu runs; ratios are serialgate / other, median of the runs (range).\n\n",
      title, sg.size());
  std::printf("| %-31s | %8s | %8s | %10s | %-20s | %-20s | %-24s | %-4s |\n", "measure", "floor",
              "socat", "serialgate", "/socat", "/floor", "goal", "met");
  std::printf(
      "|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(33, '-').c_str(), std::string(10, '-').c_str(),
      std::string(10, '-').c_str(), std::string(12, '-').c_str(), std::string(22, '-').c_str(),
      std::string(22, '-').c_str(), std::string(26, '-').c_str(), std::string(6, '-').c_str());
  for (const Row& row : kRows) {
    double fl = MedianOf(row, floor), so = MedianOf(row, socat), s = MedianOf(row, sg);
    Ratio rSocat = PerRunRatio(row, sg, socat), rFloor = PerRunRatio(row, sg, floor);
    const Goal& g = row.goal;
    std::string met;
    if (g.socatHow != Goal::kNone || g.floorHow != Goal::kNone || g.valueHow != Goal::kNone) {
      bool ok = Meets(g.socatHow, rSocat.median, g.socat) &&
                Meets(g.floorHow, rFloor.median, g.floor) && Meets(g.valueHow, s, g.value);
      met = ok ? "yes" : "NO";
    }
    std::printf("| %-31s | %8s | %8s | %10s | %-20s | %-20s | %-24s | %-4s |\n", row.name,
                Fmt(row.format, fl).c_str(), Fmt(row.format, so).c_str(),
                Fmt(row.format, s).c_str(), rSocat.Text().c_str(), rFloor.Text().c_str(), g.text,
                met.c_str());
  }
}

// RFC 2217 mode against raw mode, both logging to a file: the relay's
// figures side by side, with the median and range of the per-run ratios.
void PrintModes(const std::vector<Result> (&runs)[kKinds]) {
  const std::vector<Result>& raw = runs[static_cast<int>(Kind::kBridgeFile)];
  const std::vector<Result>& rfc = runs[static_cast<int>(Kind::kBridgeRfc)];
  std::printf("\nRFC 2217 mode against raw mode, both logging to a file: medians of %zu runs.\n\n",
              rfc.size());
  std::printf("| %-31s | %8s | %8s | %-20s | %-10s | %-4s |\n", "measure", "raw", "rfc2217",
              "rfc2217/raw", "goal", "met");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(33, '-').c_str(), std::string(10, '-').c_str(),
              std::string(10, '-').c_str(), std::string(22, '-').c_str(),
              std::string(12, '-').c_str(), std::string(6, '-').c_str());
  for (const Row& row : kRows) {
    const bool flow = row.get == kRows[2].get || row.get == kRows[3].get || row.get == kRows[4].get;
    Ratio r = PerRunRatio(row, rfc, raw);
    std::printf("| %-31s | %8s | %8s | %-20s | %-10s | %-4s |\n", row.name,
                Fmt(row.format, MedianOf(row, raw)).c_str(),
                Fmt(row.format, MedianOf(row, rfc)).c_str(), r.Text().c_str(),
                flow ? ">= 0.9x" : "",
                flow ? (Meets(Goal::kAtLeast, r.median, 0.9) ? "yes" : "NO") : "");
  }
}

// Two targets' figures side by side, with the median and range of the
// per-run ratios of the second to the first.
void PrintVersus(const std::vector<Result> (&runs)[kKinds], Kind base, Kind other,
                 const char* title) {
  const std::vector<Result>& a = runs[static_cast<int>(base)];
  const std::vector<Result>& b = runs[static_cast<int>(other)];
  const char* an = kKindNames[static_cast<int>(base)];
  const char* bn = kKindNames[static_cast<int>(other)];
  const std::string ratio = std::string(bn) + "/" + an;
  std::printf("\n%s: medians of %zu runs.\n\n", title, b.size());
  std::printf("| %-31s | %8s | %8s | %-20s |\n", "measure", an, bn, ratio.c_str());
  std::printf("|%s|%s|%s|%s|\n", std::string(33, '-').c_str(), std::string(10, '-').c_str(),
              std::string(10, '-').c_str(), std::string(22, '-').c_str());
  for (const Row& row : kRows) {
    std::printf("| %-31s | %8s | %8s | %-20s |\n", row.name,
                Fmt(row.format, MedianOf(row, a)).c_str(),
                Fmt(row.format, MedianOf(row, b)).c_str(), PerRunRatio(row, b, a).Text().c_str());
  }
}

// The bridge at --before and the one at --bridge, both logging to a file:
// each one's ratios to socat and to the floor, measured in the same runs.
void PrintBeforeAfter(const std::vector<Result> (&runs)[kKinds]) {
  const std::vector<Result>& before = runs[static_cast<int>(Kind::kBeforeFile)];
  const std::vector<Result>& after = runs[static_cast<int>(Kind::kBridgeFile)];
  const std::vector<Result>& floor = runs[static_cast<int>(Kind::kFloor)];
  const std::vector<Result>& socat = runs[static_cast<int>(Kind::kSocat)];
  std::printf(
      "\nBefore and after, both logging to a file: ratios are the median of the per-run "
      "ratios (range) over %zu runs.\n\n",
      after.size());
  std::printf("| %-31s | %-18s | %-18s | %-18s | %-18s | %-18s |\n", "measure", "after/before",
              "before/socat", "after/socat", "before/floor", "after/floor");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(33, '-').c_str(), std::string(20, '-').c_str(),
              std::string(20, '-').c_str(), std::string(20, '-').c_str(),
              std::string(20, '-').c_str(), std::string(20, '-').c_str());
  for (const Row& row : kRows) {
    std::printf("| %-31s | %-18s | %-18s | %-18s | %-18s | %-18s |\n", row.name,
                PerRunRatio(row, after, before).Text().c_str(),
                PerRunRatio(row, before, socat).Text().c_str(),
                PerRunRatio(row, after, socat).Text().c_str(),
                PerRunRatio(row, before, floor).Text().c_str(),
                PerRunRatio(row, after, floor).Text().c_str());
  }
}

// ---------------------------------------------------------- hand-over ----

// How a request-per-connection client leaves once it has its reply.
enum class Leave { kClose, kHalfClose, kReset };
const char* const kLeaveNames[] = {"closes", "half-closes", "resets"};

// Ends client c as `leave` says: a half-closing client reads on until the
// bridge ends the session.
void LeaveAs(int c, Leave leave) {
  if (leave == Leave::kReset) {
    linger l = {1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (leave == Leave::kHalfClose) {
    shutdown(c, SHUT_WR);
    char sink[256];
    while (recv(c, sink, sizeof sink, 0) > 0) {
    }
  }
  close(c);
}

// A client that has sent its byte; recv gives up after 10 s.
int Asking(Target* t) {
  int c = Connect(t->port, t->pid);
  timeval tv = {10, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (send(c, "x", 1, MSG_NOSIGNAL) != 1) Die("hand-over: send failed");
  return c;
}

// Sessions one after another for `seconds`, each a client that sends one
// byte, gets the echo and leaves as `leave` says. With `queued` the next
// client has connected and sent its byte before the current one leaves (a
// poller with work piling up); without, it connects only once the bridge
// has logged the end of the current session, so each session's wind-down
// counts in full. Sessions per second from the first echo to the last.
double MeasureHandOver(Target* t, Leave leave, bool queued, double seconds) {
  const auto end = Clock::now() + Span(seconds);
  Clock::time_point first, last;
  int ok = 0;
  uint64_t started = t->sessionsEnded.load();
  int cur = Asking(t);
  for (;;) {
    char in = 0;
    if (recv(cur, &in, 1, 0) != 1 || in != 'x') Die("hand-over: no echo");
    last = Clock::now();
    if (ok++ == 0) first = last;
    started++;
    const bool more = Clock::now() < end;
    int next = more && queued ? Asking(t) : -1;
    LeaveAs(cur, leave);
    if (!more) break;
    if (!queued) {
      const auto giveUp = Clock::now() + std::chrono::seconds(10);
      while (t->sessionsEnded.load() < started) {
        if (Clock::now() > giveUp) Die("hand-over: the session never ended");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      next = Asking(t);
    }
    cur = next;
  }
  return ok > 1 ? (ok - 1) / Seconds(last - first) : 0;
}

// The hand-over table: sessions per second of --before and --bridge, side by
// side, for each way a client leaves, with and without the next client
// queued; medians of the runs, the bridges taking turns at every measure.
int HandOverMain(const Options& o) {
  const std::vector<std::string> bridges = {o.before, o.bridge};
  const char* const names[] = {"before", "after"};
  std::vector<double> rates[3][2][2];  // leave, queued, bridge
  for (int rep = 0; rep < o.reps; rep++) {
    std::fprintf(stderr, "run %d of %d\n", rep + 1, o.reps);
    std::vector<Target> ts(bridges.size());
    std::vector<std::unique_ptr<Echo>> echoes;
    for (size_t b = 0; b < bridges.size(); b++) {
      Options ob = o;
      ob.bridge = bridges[b];
      ts[b].kind = Kind::kBridgePipe;
      Start(&ts[b], ob, true);
      echoes.emplace_back(new Echo(&ts[b]));
    }
    for (int l = 0; l < 3; l++) {
      for (int q = 0; q < 2; q++) {
        for (size_t b = 0; b < bridges.size(); b++) {
          double r = MeasureHandOver(&ts[b], static_cast<Leave>(l), q == 1, o.seconds);
          rates[l][q][b].push_back(r);
          std::fprintf(stderr, "  %-6s client %-11s next %-8s %8.1f sessions/s\n", names[b],
                       kLeaveNames[l], q ? "queued" : "after", r);
        }
      }
    }
    echoes.clear();
    for (Target& t : ts) Stop(&t, o);
  }
  std::printf("\nSessions per second, one byte each way: medians of %d runs.\n\n", o.reps);
  std::printf("| %-16s | %-28s | %8s | %8s |\n", "client", "next client", names[0], names[1]);
  std::printf("|%s|%s|%s|%s|\n", std::string(18, '-').c_str(), std::string(30, '-').c_str(),
              std::string(10, '-').c_str(), std::string(10, '-').c_str());
  for (int l = 0; l < 3; l++) {
    for (int q = 0; q < 2; q++) {
      std::printf("| %-16s | %-28s | %8.1f | %8.1f |\n", kLeaveNames[l],
                  q ? "queued before it leaves" : "connects once it has left",
                  Median(rates[l][q][0]), Median(rates[l][q][1]));
    }
  }
  return 0;
}

// -------------------------------------------------------- shared port ----

constexpr size_t kShareRead = size_t{1} << 20;  // a client's read: never its limit

// One client of a device stream: reads and discards, checking every byte
// against the pattern, until it has all, the stream ends or time is up.
struct StreamReader {
  int fd = -1;
  uint64_t got = 0;
  bool intact = true;  // every byte so far was the pattern's
  bool cut = false;    // the bridge ended the stream before the last byte
  Clock::time_point done;
  double cpu = 0;  // this reader's CPU seconds
  std::thread th;

  void Run(uint64_t total, Clock::time_point giveUp) {
    timespec c0{}, c1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    std::unique_ptr<char[]> buf(new char[kShareRead]);
    while (got < total) {
      ssize_t r = read(fd, buf.get(), kShareRead);
      if (r > 0) {
        for (size_t at = 0; intact && at < static_cast<size_t>(r); at += kIo) {
          size_t k = std::min(kIo, static_cast<size_t>(r) - at);
          intact = std::memcmp(buf.get() + at, pattern.data() + (got + at) % kCycle, k) == 0;
        }
        got += static_cast<uint64_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      // SO_RCVTIMEO: a look at the clock now and then, no extra call per read.
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < giveUp) continue;
      cut = true;
      break;
    }
    done = Clock::now();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) +
          static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e9;
  }
};

// One row's figures in one run.
struct ShareRun {
  bool ran = false;            // false: the target never had every client connected
  double deviceMibPerSec = 0;  // until the device had handed over its last byte
  double doneMibPerSec = 0;    // until every client had all or had been cut off
  double cpuMsPerMiB = 0;      // the target's, per MiB of the device stream
  double readersMsPerMiB = 0;  // the benchmark's readers', all together
  double machineBusyPct = 0;   // of all cores, whoever used them
  int complete = 0;            // clients that got every byte, intact
  uint64_t least = 0;          // the fewest bytes any client got
  int clients = 0;
  bool stalled = false;     // the device could not hand over everything in time
  int64_t dropped = -1;     // the log's dropped-client lines; -1 without a log
  bool logAccounts = true;  // the log's chunk lines add up to the stream
};

// The device writes `total` bytes of the pattern as fast as the pty takes
// them, or at `rate` MiB/s (a line's pace, in 4 KiB steps); the time it
// took, or a negative figure when it stalled: the time was up, or the pty
// took nothing while no reader was left (the target died or cut them all
// off).
double WriteStream(int master, uint64_t total, double rate, const std::atomic<int>& readers,
                   Clock::time_point giveUp) {
  SetNonblocking(master, true);
  const auto start = Clock::now();
  const size_t step = rate > 0 ? 4096 : kIo;
  for (uint64_t n = 0; n < total;) {
    if (rate > 0) {
      std::this_thread::sleep_until(start + Span(static_cast<double>(n) / (rate * (1 << 20))));
    }
    size_t k = static_cast<size_t>(std::min<uint64_t>(step, total - n));
    ssize_t w = write(master, pattern.data() + n % kCycle, k);
    if (w > 0) {
      n += static_cast<uint64_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      const auto now = Clock::now();
      if (now > giveUp || readers.load() == 0) return -1;
      Await(master, POLLOUT, std::min(giveUp, now + std::chrono::milliseconds(100)));
      continue;
    }
    return -1;
  }
  return Seconds(Clock::now() - start);
}

// Each client sends a byte and the device waits for all of them: the port is
// open then (its input discarded at the open is behind us) and every client
// is one the bridge reads for, so each gets the stream from its first byte.
bool AllAboard(int master, const std::vector<int>& clients) {
  for (int c : clients) {
    if (send(c, "x", 1, MSG_NOSIGNAL) != 1) return false;
  }
  SetNonblocking(master, true);
  const auto giveUp = Clock::now() + std::chrono::seconds(10);
  char buf[64];
  for (size_t got = 0; got < clients.size();) {
    ssize_t r = read(master, buf, sizeof buf);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (!(r < 0 && (errno == EINTR || errno == EAGAIN)) || !Await(master, POLLIN, giveUp)) {
      return false;
    }
  }
  return true;
}

// One device stream of `mib` MiB to `clients` clients of the target: a
// bridge started with -clients N, or the floor or socat with one client.
ShareRun MeasureShare(Kind kind, int clients, const Options& o) {
  ShareRun run;
  run.clients = clients;
  Target t;
  t.kind = kind;
  t.clients = clients;
  // serialgate is started with no client; the floor and socat with one.
  Start(&t, o, IsBridge(kind));
  std::vector<StreamReader> readers(static_cast<size_t>(clients));
  std::vector<int> fds;
  for (auto& r : readers) {
    if (t.client >= 0) {
      r.fd = t.client;
      t.client = -1;
    } else {
      r.fd = Connect(t.port, t.pid);
    }
  }
  for (auto& r : readers) {
    timeval tv = {1, 0};
    setsockopt(r.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    fds.push_back(r.fd);
  }
  const uint64_t total = static_cast<uint64_t>(o.shareMib * (1 << 20));
  if (AllAboard(t.master, fds)) {
    run.ran = true;
    // Generous: a stream that crawls at 1 MiB/s (or at a tenth of a
    // --rate) still ends in time.
    const auto giveUp =
        Clock::now() +
        Span(30 + o.shareMib * std::max(1.0, o.shareRate > 0 ? 10 / o.shareRate : 0));
    std::atomic<int> reading{clients};
    for (auto& r : readers) {
      r.th = std::thread([&r, &reading, total, giveUp] {
        r.Run(total, giveUp);
        reading--;
      });
    }
    const double cpu0 = ProcessCpu(t.pid);
    const MachineTicks m0 = MachineCpu();
    const auto start = Clock::now();
    const double wrote = WriteStream(t.master, total, o.shareRate, reading, giveUp);
    Clock::time_point last = start;
    for (auto& r : readers) {
      r.th.join();
      last = std::max(last, r.done);
    }
    const double cpu1 = ProcessCpu(t.pid);
    const MachineTicks m1 = MachineCpu();
    run.machineBusyPct = m1.all > m0.all ? 100.0 * (m1.busy - m0.busy) / (m1.all - m0.all) : 0;
    const double mib = static_cast<double>(total) / (1 << 20);
    run.stalled = wrote < 0;
    run.deviceMibPerSec = wrote > 0 ? mib / wrote : 0;
    run.doneMibPerSec = mib / Seconds(last - start);
    run.cpuMsPerMiB = 1000.0 * (cpu1 - cpu0) / mib;
    double readersCpu = 0;
    run.least = total;
    for (const auto& r : readers) {
      run.least = std::min(run.least, r.got);
      readersCpu += r.cpu;
      if (r.got == total && r.intact) run.complete++;
    }
    run.readersMsPerMiB = 1000.0 * readersCpu / mib;
  }
  for (int fd : fds) close(fd);
  Stop(&t, o, false);
  if (LogsToFile(kind)) {
    LogCount c = CountLogFile(t.logPath);
    if (!o.keepLog) unlink(t.logPath.c_str());
    run.dropped = static_cast<int64_t>(c.droppedClients);
    // Every device byte is logged once, whoever got it.
    run.logAccounts = !run.ran || run.stalled ||
                      (c.toTcp == total && c.toSerial == static_cast<uint64_t>(clients));
  }
  return run;
}

struct ShareRow {
  Kind kind;
  int clients;
  std::string name;
  std::vector<ShareRun> runs;
};

// Median and range of the per-run ratios of a row's device side to
// another's; with `whole`, of the runs alone in which every client of both
// got every byte (a dropped client no longer costs the device anything).
Ratio DeviceRatio(const ShareRow& row, const ShareRow* base, bool whole = false) {
  Ratio r;
  if (base == nullptr) return r;
  std::vector<double> v;
  for (size_t i = 0; i < row.runs.size() && i < base->runs.size(); i++) {
    const ShareRun &a = row.runs[i], &b = base->runs[i];
    if (whole && (a.complete < a.clients || b.complete < b.clients)) continue;
    if (a.ran && b.ran && !a.stalled && !b.stalled && b.deviceMibPerSec > 0)
      v.push_back(a.deviceMibPerSec / b.deviceMibPerSec);
  }
  if (v.empty()) return r;
  r.median = Median(v);
  r.lo = *std::min_element(v.begin(), v.end());
  r.hi = *std::max_element(v.begin(), v.end());
  return r;
}

const ShareRow* FindRow(const std::vector<ShareRow>& rows, Kind kind, int clients) {
  for (const ShareRow& row : rows) {
    if (row.kind == kind && row.clients == clients) return &row;
  }
  return nullptr;
}

void PrintShareRow(const ShareRow& row, const std::vector<ShareRow>& rows) {
  std::vector<double> dev, done, cpu, readers, busy;
  int whole = 0, ran = 0, stalled = 0, shortLog = 0;
  long long dropped = 0;
  for (const ShareRun& r : row.runs) {
    stalled += r.stalled ? 1 : 0;
    shortLog += r.logAccounts ? 0 : 1;
    if (!r.ran) continue;
    ran++;
    if (!r.stalled) dev.push_back(r.deviceMibPerSec);
    done.push_back(r.doneMibPerSec);
    cpu.push_back(r.cpuMsPerMiB);
    readers.push_back(r.readersMsPerMiB);
    busy.push_back(r.machineBusyPct);
    if (r.complete == r.clients) whole++;
    if (r.dropped > 0) dropped += r.dropped;
  }
  std::string all = std::string(whole == ran && ran > 0 ? "yes" : "NO") + " (" +
                    std::to_string(whole) + " of " + std::to_string(ran) + ")";
  if (ran < static_cast<int>(row.runs.size()))
    all += ", " + std::to_string(row.runs.size() - static_cast<size_t>(ran)) + " not connected";
  if (stalled > 0) all += ", " + std::to_string(stalled) + " stalled";
  if (shortLog > 0) all += ", log short in " + std::to_string(shortLog);
  const bool bridge = IsBridge(row.kind);
  const ShareRow* one = FindRow(rows, row.kind, 1);
  const ShareRow* floor = FindRow(rows, Kind::kFloor, row.clients);
  std::printf("| %-22s | %7d | %12s | %-18s | %-18s | %14s | %10s | %14s | %6s | %-22s | %7s |\n",
              row.name.c_str(), row.clients, Fmt("%.1f", Median(dev)).c_str(),
              row.kind == Kind::kSocat ? "-" : DeviceRatio(row, one).Text().c_str(),
              bridge ? DeviceRatio(row, floor).Text().c_str() : "-",
              Fmt("%.1f", Median(done)).c_str(), Fmt("%.2f", Median(cpu)).c_str(),
              Fmt("%.2f", Median(readers)).c_str(), Fmt("%.0f", Median(busy)).c_str(), all.c_str(),
              bridge ? std::to_string(dropped).c_str() : "-");
}

// The shared-port table: one device stream to each number of clients, of
// serialgate -clients N and of the floor serving as many, beside socat with
// one client; the rows take turns within each run.
int ShareMain(const Options& o) {
  std::vector<int> counts = {1};
  for (int n : o.shareClients) {
    if (std::find(counts.begin(), counts.end(), n) == counts.end()) counts.push_back(n);
  }
  std::sort(counts.begin(), counts.end());
  std::vector<ShareRow> rows;
  for (int n : counts) rows.push_back({Kind::kFloor, n, "floor", {}});
  rows.push_back({Kind::kSocat, 1, "socat", {}});
  for (int n : o.shareClients) {
    if (!o.before.empty() && FindRow(rows, Kind::kBeforeFile, n) == nullptr)
      rows.push_back({Kind::kBeforeFile, n, "before -clients " + std::to_string(n), {}});
    if (FindRow(rows, Kind::kBridgeFile, n) == nullptr)
      rows.push_back({Kind::kBridgeFile, n, "serialgate -clients " + std::to_string(n), {}});
  }
  const auto t0 = Clock::now();
  for (int rep = 0; rep < o.reps; rep++) {
    std::fprintf(stderr, "run %d of %d (load average %s)\n", rep + 1, o.reps, LoadAvg().c_str());
    for (ShareRow& row : rows) {
      ShareRun r = MeasureShare(row.kind, row.clients, o);
      row.runs.push_back(r);
      if (!r.ran) {
        std::fprintf(stderr, "  %-22s %2d: clients never all connected\n", row.name.c_str(),
                     row.clients);
        continue;
      }
      std::fprintf(stderr,
                   "  %-22s %2d: device %6.1f MiB/s  all done %6.1f MiB/s  cpu %6.2f ms/MiB  "
                   "readers %5.2f ms/MiB  busy %3.0f%%  intact %d/%d  dropped %lld  least %.1f "
                   "MiB%s%s\n",
                   row.name.c_str(), row.clients, r.deviceMibPerSec, r.doneMibPerSec, r.cpuMsPerMiB,
                   r.readersMsPerMiB, r.machineBusyPct, r.complete, r.clients,
                   static_cast<long long>(r.dropped), static_cast<double>(r.least) / (1 << 20),
                   r.stalled ? "  STALLED" : "", r.logAccounts ? "" : "  LOG SHORT");
    }
  }
  std::printf("load average at end: %s (%.0f s)\n", LoadAvg().c_str(), Seconds(Clock::now() - t0));
  std::string pace = "as fast as the pty takes it";
  if (o.shareRate > 0) pace = "written at " + Fmt("%g", o.shareRate) + " MiB/s";
  std::printf(
      "\nOne device stream of %.0f MiB, %s, to every client: medians of %d runs; ratios "
      "are the median of the per-run ratios (range); CPU is the target's per MiB of the stream, "
      "busy the share of all cores in use meanwhile.\n\n",
      o.shareMib, pace.c_str(), o.reps);
  std::printf("| %-22s | %7s | %12s | %-18s | %-18s | %14s | %10s | %14s | %6s | %-22s | %7s |\n",
              "target", "clients", "device MiB/s", "device /1 client", "device /floor",
              "all done MiB/s", "CPU ms/MiB", "readers ms/MiB", "busy %", "every byte, runs",
              "dropped");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(24, '-').c_str(),
              std::string(9, '-').c_str(), std::string(14, '-').c_str(),
              std::string(20, '-').c_str(), std::string(20, '-').c_str(),
              std::string(16, '-').c_str(), std::string(12, '-').c_str(),
              std::string(16, '-').c_str(), std::string(8, '-').c_str(),
              std::string(24, '-').c_str(), std::string(9, '-').c_str());
  for (const ShareRow& row : rows) PrintShareRow(row, rows);
  // The goal: the device side with the most clients at least 0.8x its
  // speed with one.
  for (Kind kind : {Kind::kBeforeFile, Kind::kBridgeFile}) {
    const ShareRow* one = FindRow(rows, kind, 1);
    const ShareRow* most = one;
    for (const ShareRow& row : rows) {
      if (row.kind == kind && most != nullptr && row.clients > most->clients) most = &row;
    }
    if (one == nullptr || most == one) continue;
    // A run in which clients were dropped fed fewer clients than it says.
    const Ratio r = DeviceRatio(*most, one, true);
    std::printf(
        "\n%s: device side with %d clients against one, runs in which every client got every "
        "byte: %s (all runs: %s); goal >= 0.8x: %s\n",
        kind == Kind::kBeforeFile ? "before" : "serialgate", most->clients, r.Text().c_str(),
        DeviceRatio(*most, one).Text().c_str(),
        Meets(Goal::kAtLeast, r.median, 0.8) ? "met" : "NOT met");
  }
  // Each count of clients, after against before, in the same runs.
  if (!o.before.empty()) {
    std::printf("\nDevice side, serialgate against before with as many clients:");
    for (int n : o.shareClients) {
      const ShareRow* a = FindRow(rows, Kind::kBridgeFile, n);
      const ShareRow* b = FindRow(rows, Kind::kBeforeFile, n);
      if (a != nullptr && b != nullptr)
        std::printf(" %d: %s;", n, DeviceRatio(*a, b).Text().c_str());
    }
    std::printf("\n");
  }
  return 0;
}

// ---------------------------------------------------------- fairness ----

// Two clients of one shared port whose device echoes all it receives: A
// uploads as fast as its socket takes bytes and discards whatever comes
// back; B sends one byte at a time and waits for its echo, as a human at a
// console would. Every client gets the device's whole output, A's echo
// included, so B tells its own byte by the high bit, which no other byte
// has; B's round trip is then its byte's way to the device past A's upload
// and back behind whatever the device sent before it.
constexpr unsigned char kMark = 0x80;
constexpr int kFairBlocks = 4;       // the targets take turns in each phase
constexpr double kFairSettle = 0.3;  // seconds of unrecorded pings as a block starts
constexpr double kFairStream = 1.0;  // MiB/s the device streams, or reads, where a phase says
constexpr size_t kFairStreamStep = 4096;
// A device that reads slowly makes each ping last what the pty holds of A's
// upload at that pace: fewer pings then.
constexpr int kFairSlowShare = 10;

struct FairPhase {
  const char* name;
  bool upload, stream, slow;
};
const FairPhase kFairPhases[] = {
    {"A silent", false, false, false},
    {"A uploads", true, false, false},
    {"device streams", false, true, false},
    {"A uploads, device streams", true, true, false},
    {"A uploads, device reads slow", true, false, true},
};
constexpr int kFairPhaseCount = sizeof kFairPhases / sizeof kFairPhases[0];

// Low bytes, so that none is taken for B's.
std::vector<char> lowPattern;

// Writes everything unless *stop is set first; false then or on an error.
bool WriteUnlessStopped(int fd, const char* p, size_t n, const std::atomic<bool>& stop) {
  while (n > 0) {
    if (stop.load()) return false;
    ssize_t w = write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EAGAIN) {
      pollfd pf = {fd, POLLOUT, 0};
      poll(&pf, 1, 50);
    } else if (!(w < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

// The device: echoes what it reads, as fast as it comes or, while `slow`, at
// kFairStream MiB/s; while `streaming` it also writes low bytes at
// kFairStream MiB/s.
struct FairDevice {
  int master;
  std::atomic<bool> stop{false}, streaming{false}, slow{false};
  std::thread echo, stream;

  explicit FairDevice(int m) : master(m) {
    SetNonblocking(master, true);
    echo = std::thread([this] {
      std::vector<char> buf(kIo);
      bool paced = false;
      Clock::time_point since;
      uint64_t taken = 0;  // since then
      while (!stop.load()) {
        const bool nowSlow = slow.load();
        if (nowSlow && !paced) {
          since = Clock::now();
          taken = 0;
        }
        paced = nowSlow;
        if (paced) {
          std::this_thread::sleep_until(
              since + Span(static_cast<double>(taken) / (kFairStream * (1 << 20))));
        }
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t r = read(master, buf.data(), paced ? kFairStreamStep : buf.size());
        if (r <= 0) continue;
        taken += static_cast<uint64_t>(r);
        WriteUnlessStopped(master, buf.data(), static_cast<size_t>(r), stop);
      }
    });
    stream = std::thread([this] {
      while (!stop.load()) {
        if (!streaming.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        const auto start = Clock::now();
        for (uint64_t n = 0; streaming.load() && !stop.load(); n += kFairStreamStep) {
          std::this_thread::sleep_until(start +
                                        Span(static_cast<double>(n) / (kFairStream * (1 << 20))));
          if (!WriteUnlessStopped(master, lowPattern.data(), kFairStreamStep, stop)) break;
        }
      }
    });
  }
  ~FairDevice() {
    stop = true;
    echo.join();
    stream.join();
  }
};

// Client A: reads and discards from its start to its end; uploads while
// told to.
struct Uploader {
  int fd;
  std::atomic<bool> stop{false}, uploading{false}, gone{false};
  std::atomic<uint64_t> sent{0};
  std::thread reader, writer;

  explicit Uploader(int f) : fd(f) {
    SetNonblocking(fd, true);
    reader = std::thread([this] {
      std::vector<char> buf(kShareRead);
      while (!stop.load()) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
          gone = true;
          return;
        }
      }
    });
  }
  void Upload(bool on) {
    if (!on) {
      uploading = false;
      if (writer.joinable()) writer.join();
      return;
    }
    uploading = true;
    writer = std::thread([this] {
      while (uploading.load()) {
        ssize_t w = send(fd, lowPattern.data(), kIo, MSG_NOSIGNAL);
        if (w > 0) {
          sent += static_cast<uint64_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
          pollfd p = {fd, POLLOUT, 0};
          poll(&p, 1, 50);
        } else if (!(w < 0 && errno == EINTR)) {
          gone = true;
          return;
        }
      }
    });
  }
  ~Uploader() {
    Upload(false);
    stop = true;
    reader.join();
  }
};

// Client B: one byte out, then reads until that byte is back.
struct Pinger {
  int fd;
  unsigned seq = 0;
  std::vector<char> buf = std::vector<char>(kShareRead);

  // Microseconds, or -1 when the echo did not come within 10 s or the
  // bridge ended B's connection.
  double Ping() {
    const char out = static_cast<char>(kMark | (seq++ & 0x7F));
    const auto t0 = Clock::now(), giveUp = t0 + std::chrono::seconds(10);
    if (send(fd, &out, 1, MSG_NOSIGNAL) != 1) return -1;
    for (;;) {
      ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      if (r > 0) {
        for (ssize_t i = 0; i < r; i++) {
          if (!(static_cast<unsigned char>(buf[static_cast<size_t>(i)]) & kMark)) continue;
          if (buf[static_cast<size_t>(i)] != out) Die("fairness: B's bytes came back out of order");
          return Seconds(Clock::now() - t0) * 1e6;
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN && Clock::now() < giveUp) {
        Await(fd, POLLIN, giveUp);
        continue;
      }
      return -1;
    }
  }
  // Reads until nothing more has come for 100 ms, or for 5 s at most: the
  // end of an upload still under way is not the next block's.
  void Drain() {
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < giveUp) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) return;
      if (recv(fd, buf.data(), buf.size(), 0) <= 0 && errno != EAGAIN && errno != EINTR) return;
    }
  }
};

struct FairRun {
  std::vector<double> us;  // B's round trips
  double uploadMibPerSec = 0;
  double uploadSeconds = 0;
  uint64_t uploaded = 0;
  bool failed = false;  // B lost its echo or its connection
};

struct FairTarget {
  Kind kind;
  bool turns;
  std::string name;
  // Per run and phase.
  std::vector<std::array<FairRun, kFairPhaseCount>> runs;
  std::vector<int64_t> dropped;  // the log's dropped-client lines per run
};

// The target's state within one run.
struct FairLive {
  Target t;
  std::unique_ptr<FairDevice> device;
  std::unique_ptr<Uploader> a;
  Pinger b{-1};
  bool dead = false;
};

void FairStart(FairLive* live, const FairTarget& ft, const Options& o) {
  Target& t = live->t;
  t.kind = ft.kind;
  t.clients = 2;
  t.turns = ft.turns;
  // serialgate is started with no client; the floor with one.
  Start(&t, o, IsBridge(t.kind));
  int a = t.client >= 0 ? t.client : Connect(t.port, t.pid);
  t.client = -1;
  int b = Connect(t.port, t.pid);
  if (!AllAboard(t.master, {a, b})) Die(ft.name + ": the clients never both got the port");
  timeval tv = {1, 0};
  setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  live->b.fd = b;
  live->device = std::make_unique<FairDevice>(t.master);
  live->a = std::make_unique<Uploader>(a);
}

int64_t FairStop(FairLive* live, const Options& o) {
  live->device.reset();
  int a = live->a->fd;
  live->a.reset();
  close(a);
  close(live->b.fd);
  Stop(&live->t, o, false);
  if (!LogsToFile(live->t.kind)) return -1;
  LogCount c = CountLogFile(live->t.logPath);
  if (!o.keepLog) unlink(live->t.logPath.c_str());
  return static_cast<int64_t>(c.droppedClients);
}

// One block of a phase: `count` recorded pings after kFairSettle seconds of
// unrecorded ones, while A uploads and the device streams as the phase says.
void FairBlock(FairLive* live, const FairPhase& phase, int count, FairRun* run) {
  if (live->dead) return;
  if (phase.slow) count = std::max(5, count / kFairSlowShare);
  live->device->streaming = phase.stream;
  live->device->slow = phase.slow;
  live->a->Upload(phase.upload);
  const auto settled = Clock::now() + Span(kFairSettle);
  bool ok = true;
  for (int i = 0; ok && (i < 10 || Clock::now() < settled); i++) ok = live->b.Ping() >= 0;
  const uint64_t sent0 = live->a->sent.load();
  const auto t0 = Clock::now();
  for (int i = 0; ok && i < count; i++) {
    double us = live->b.Ping();
    ok = us >= 0;
    if (ok) run->us.push_back(us);
  }
  if (phase.upload) {
    run->uploaded += live->a->sent.load() - sent0;
    run->uploadSeconds += Seconds(Clock::now() - t0);
    run->uploadMibPerSec = static_cast<double>(run->uploaded) / (1 << 20) / run->uploadSeconds;
  }
  live->a->Upload(false);
  live->device->streaming = false;
  live->device->slow = false;
  if (!ok || live->a->gone.load()) {
    run->failed = true;
    live->dead = true;
    return;
  }
  live->b.Drain();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t k = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::max<size_t>(k, 1) - 1];
}

// "median (lo-hi)" of per-run figures.
std::string Spread(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  return Fmt(format, Median(v)) + " (" + Fmt(format, *std::min_element(v.begin(), v.end())) + "-" +
         Fmt(format, *std::max_element(v.begin(), v.end())) + ")";
}

// The fairness table: B's round trip for each target and phase, the targets
// all up at once and taking turns in blocks within every phase.
int FairnessMain(const Options& o) {
  lowPattern.resize(kIo);
  for (size_t i = 0; i < lowPattern.size(); i++) lowPattern[i] = static_cast<char>(i % 101);
  std::vector<FairTarget> targets = {
      {Kind::kFloor, false, "floor, a thread per client", {}, {}},
      {Kind::kFloor, true, "floor, turns of 64 bytes", {}, {}},
  };
  if (!o.before.empty()) targets.push_back({Kind::kBeforeFile, false, "before -clients 2", {}, {}});
  targets.push_back({Kind::kBridgeFile, false, "serialgate -clients 2", {}, {}});
  const int perBlock = std::max(1, o.pings / kFairBlocks);
  const auto start = Clock::now();
  for (int rep = 0; rep < o.reps; rep++) {
    std::fprintf(stderr, "run %d of %d (load average %s)\n", rep + 1, o.reps, LoadAvg().c_str());
    std::vector<std::unique_ptr<FairLive>> live;
    for (FairTarget& ft : targets) {
      live.push_back(std::make_unique<FairLive>());
      FairStart(live.back().get(), ft, o);
      ft.runs.emplace_back();
    }
    for (int ph = 0; ph < kFairPhaseCount; ph++) {
      for (int blk = 0; blk < kFairBlocks; blk++) {
        for (size_t i = 0; i < targets.size(); i++)
          FairBlock(live[i].get(), kFairPhases[ph], perBlock, &targets[i].runs.back()[ph]);
      }
      for (size_t i = 0; i < targets.size(); i++) {
        const FairRun& r = targets[i].runs.back()[ph];
        std::fprintf(stderr, "  %-28s %-28s p50 %7.3f  p99 %7.3f  max %8.3f ms  A %7.1f MiB/s%s\n",
                     targets[i].name.c_str(), kFairPhases[ph].name, Percentile(r.us, 0.5) / 1e3,
                     Percentile(r.us, 0.99) / 1e3, Percentile(r.us, 1.0) / 1e3, r.uploadMibPerSec,
                     r.failed ? "  B FAILED" : "");
      }
    }
    for (size_t i = 0; i < targets.size(); i++)
      targets[i].dropped.push_back(FairStop(live[i].get(), o));
  }
  std::printf("load average at end: %s (%.0f s)\n", LoadAvg().c_str(),
              Seconds(Clock::now() - start));
  std::printf(
      "\nTwo clients of a shared port on a pty that echoes all it reads: B sends one byte and "
      "waits for it (%d recorded a run; a tenth of that where the device reads slow), A "
      "uploads flat out where the phase says, the device streams %.0f MiB/s to both besides, "
      "or reads at that pace, where it says. Round trips in ms: median of %d runs (range); "
      "max over all runs.\n\n",
      perBlock * kFairBlocks, kFairStream, o.reps);
  std::printf("| %-28s | %-28s | %-22s | %-22s | %8s | %-22s | %-6s |\n", "target", "phase",
              "B's RTT p50", "B's RTT p99", "max", "A's upload MiB/s", "B lost");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(30, '-').c_str(),
              std::string(30, '-').c_str(), std::string(24, '-').c_str(),
              std::string(24, '-').c_str(), std::string(10, '-').c_str(),
              std::string(24, '-').c_str(), std::string(8, '-').c_str());
  for (const FairTarget& ft : targets) {
    for (int ph = 0; ph < kFairPhaseCount; ph++) {
      std::vector<double> p50, p99, up, all;
      int failed = 0;
      for (const auto& run : ft.runs) {
        const FairRun& r = run[ph];
        failed += r.failed ? 1 : 0;
        if (r.us.empty()) continue;
        p50.push_back(Percentile(r.us, 0.5) / 1e3);
        p99.push_back(Percentile(r.us, 0.99) / 1e3);
        all.push_back(Percentile(r.us, 1.0) / 1e3);
        if (kFairPhases[ph].upload) up.push_back(r.uploadMibPerSec);
      }
      std::string lost = failed > 0 ? std::to_string(failed) + " runs" : "no";
      std::printf(
          "| %-28s | %-28s | %-22s | %-22s | %8s | %-22s | %-6s |\n", ft.name.c_str(),
          kFairPhases[ph].name, Spread(p50, "%.3f").c_str(), Spread(p99, "%.3f").c_str(),
          all.empty() ? "-" : Fmt("%.3f", *std::max_element(all.begin(), all.end())).c_str(),
          kFairPhases[ph].upload ? Spread(up, "%.1f").c_str() : "-", lost.c_str());
    }
  }
  for (const FairTarget& ft : targets) {
    long long dropped = 0;
    bool logged = false;
    for (int64_t d : ft.dropped) {
      if (d >= 0) logged = true;
      if (d > 0) dropped += d;
    }
    if (logged) std::printf("\n%s: %lld clients dropped, by its log", ft.name.c_str(), dropped);
  }
  std::printf("\n");
  return 0;
}

void Usage(const char* argv0, int status = 2) {
  std::fprintf(
      stderr,
      "usage: %s [--bridge PATH] [--before PATH] [--socat PATH] [--reps N] [--seconds S]\n"
      "          [--idle-seconds S] [--session-seconds S] [--log-dir DIR] [--keep-log]\n"
      "          [--only TARGET]\n"
      "       %s --hand-over --before PATH [--bridge PATH] [--reps N] [--seconds S]\n"
      "       %s --clients N,N,... [--mib M] [--rate R] [--bridge PATH] [--socat PATH]\n"
      "          [--before PATH] [--reps N]\n"
      "       %s --fairness [--pings N] [--bridge PATH] [--before PATH] [--reps N]\n"
      "TARGET is floor, socat, sg-file, sg-pipe, sg-rfc, sg-c2 (-clients 2, one client) or,\n"
      "with --before PATH, old-file or old-c2 (that bridge's sg-file and sg-c2); --only runs\n"
      "it alone and prints no table. With --before, the main run also measures that bridge\n"
      "and sets before and after side by side.\n"
      "--session-seconds 0 leaves out the session rate.\n"
      "--hand-over measures only how fast clients that leave after one reply follow each\n"
      "other, for the bridge at --before beside --bridge; --seconds per measure.\n"
      "--clients measures only a shared port: one device stream of --mib MiB (64) to each\n"
      "number of clients (e.g. 1,2,10) of serialgate -clients N and of the floor serving as\n"
      "many, beside socat with one client; --rate R writes it at R MiB/s (default: as fast as\n"
      "the pty takes it); with --before, that bridge's rows beside.\n"
      "--fairness measures only two clients of -clients 2 on a pty that echoes: B's one-byte\n"
      "round trip (--pings N a run, 2000) while A is silent or uploads flat out, with and\n"
      "without the device streaming 1 MiB/s besides, and with a device that reads 1 MiB/s;\n"
      "beside the floor with a thread per client, the floor that takes turns of 64 bytes and\n"
      "the bridge at --before.\n",
      argv0, argv0, argv0, argv0);
  std::exit(status);
}

// "1,2,10": counts of at least 1, in the order given.
std::vector<int> ClientCounts(const std::string& list, const char* argv0) {
  std::vector<int> counts;
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, comma - at);
    char* end = nullptr;
    long n = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || n < 1 || n > 1000) Usage(argv0);
    counts.push_back(static_cast<int>(n));
    at = comma + 1;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && argc <= 6 && std::strcmp(argv[1], "--floor") == 0) {
    return FloorMain(static_cast<uint16_t>(std::atoi(argv[2])), argv[3],
                     argc >= 5 ? std::atoi(argv[4]) : 1,
                     argc == 6 && std::strcmp(argv[5], "turns") == 0);
  }
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(argv[0]);
      return argv[++i];
    };
    if (a == "--bridge")
      o.bridge = value();
    else if (a == "--socat")
      o.socat = value();
    else if (a == "--reps")
      o.reps = std::max(1, std::atoi(value().c_str()));
    else if (a == "--seconds")
      o.seconds = std::atof(value().c_str());
    else if (a == "--idle-seconds")
      o.idleSeconds = std::atof(value().c_str());
    else if (a == "--session-seconds")
      o.sessionSeconds = std::atof(value().c_str());
    else if (a == "--log-dir")
      o.logDir = value();
    else if (a == "--keep-log")
      o.keepLog = true;
    else if (a == "--only")
      o.only = value();
    else if (a == "--hand-over")
      o.handOver = true;
    else if (a == "--before")
      o.before = value();
    else if (a == "--clients")
      o.shareClients = ClientCounts(value(), argv[0]);
    else if (a == "--mib")
      o.shareMib = std::atof(value().c_str());
    else if (a == "--rate")
      o.shareRate = std::atof(value().c_str());
    else if (a == "--fairness")
      o.fairness = true;
    else if (a == "--pings")
      o.pings = std::max(1, std::atoi(value().c_str()));
    else if (a == "-h" || a == "--help")
      Usage(argv[0], 0);
    else
      Usage(argv[0]);
  }
  signal(SIGPIPE, SIG_IGN);
  pattern.resize(kIo + kCycle);
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<char>(i % kCycle);

  std::printf("machine: %s\n", Machine().c_str());
  std::printf("load average at start: %s\n", LoadAvg().c_str());
  std::fflush(stdout);
  if (o.handOver) {
    if (o.before.empty()) Usage(argv[0]);
    const int status = HandOverMain(o);
    std::printf("load average at end: %s\n", LoadAvg().c_str());
    return status;
  }
  if (o.fairness) return FairnessMain(o);
  if (!o.shareClients.empty()) {
    if (!(o.shareMib >= 1) || !(o.shareRate >= 0)) Usage(argv[0]);
    return ShareMain(o);
  }
  std::vector<Result> runs[kKinds];
  std::vector<Kind> kinds;
  for (int k = 0; k < kKinds; k++) {
    if (IsBefore(static_cast<Kind>(k)) && o.before.empty()) continue;
    if (o.only.empty() || o.only == kKindNames[k]) kinds.push_back(static_cast<Kind>(k));
  }
  if (kinds.empty()) Usage(argv[0]);
  auto t0 = Clock::now();
  for (int rep = 0; rep < o.reps; rep++) {
    std::fprintf(stderr, "run %d of %d\n", rep + 1, o.reps);
    RunOnce(kinds, o, rep == 0, runs);
  }
  std::printf("load average at end: %s (%.0f s)\n", LoadAvg().c_str(), Seconds(Clock::now() - t0));
  if (o.only.empty()) {
    PrintTable(runs, Kind::kBridgeFile, "serialgate logging to a file");
    PrintTable(runs, Kind::kBridgePipe, "serialgate logging to a pipe drained by a reader");
    PrintModes(runs);
    PrintVersus(runs, Kind::kBridgeFile, Kind::kBridgeShared,
                "serialgate -clients 2 with one client against the default mode, both logging "
                "to a file");
    if (!o.before.empty()) {
      PrintTable(runs, Kind::kBeforeFile, "the bridge at --before logging to a file");
      PrintBeforeAfter(runs);
      PrintVersus(runs, Kind::kBeforeFile, Kind::kBeforeShared,
                  "the bridge at --before: -clients 2 with one client against the default mode");
      PrintVersus(runs, Kind::kBeforeShared, Kind::kBridgeShared,
                  "-clients 2 with one client, after against before");
    }
  }
  return 0;
}
