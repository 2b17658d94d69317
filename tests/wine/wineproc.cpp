/*
 * Gives tests bounded I/O on sockets and pseudo-terminals, and looks up processes in /proc. Waits
 * are poll calls with a time-out, so writers notice a deadline and background threads notice a
 * stop flag. WriteWithin is the shared writer: DuplexWithin runs it in both directions at once,
 * and the PtyPair pump forwards bytes with it. PtyPair and DeviceStream each own a thread that the
 * destructor stops and joins.
 */
#include "wineproc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

using Clock = std::chrono::steady_clock;

int LeftMs(Clock::time_point end) {
  // A negative time-out would make poll wait without end, so a passed deadline becomes 0.
  // Fractions are cut: 0.9 ms left also gives 0.
  auto left = std::chrono::duration_cast<Ms>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

bool WriteWithin(int fd, const void* data, size_t len, Ms limit) {
  const char* p = static_cast<const char*>(data);
  // Set once, so partial progress does not extend the deadline.
  auto end = Clock::now() + limit;
  while (len > 0) {
    pollfd pf = {fd, POLLOUT, 0};
    int k = poll(&pf, 1, LeftMs(end));
    if (k == 0) return false;
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Writable means room for some bytes, not for all of len; MSG_DONTWAIT keeps a blocking socket
    // from holding the call past the deadline. MSG_NOSIGNAL turns a closed peer into an error
    // instead of SIGPIPE.
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

DuplexResult DuplexWithin(int client, int device, const std::string& up, const std::string& down,
                          Ms readDelay, Ms limit) {
  DuplexResult r;
  // A pty master blocks its writer unless told otherwise.
  fcntl(device, F_SETFL, fcntl(device, F_GETFL) | O_NONBLOCK);
  std::thread clientWrites(
      [&] { r.clientWrote = WriteWithin(client, up.data(), up.size(), limit); });
  std::thread deviceWrites(
      [&] { r.deviceWrote = WriteWithin(device, down.data(), down.size(), limit); });
  std::this_thread::sleep_for(readDelay);
  std::thread deviceReads([&] {
    r.atDevice.resize(up.size());
    r.atDevice.resize(ReadFull(device, &r.atDevice[0], up.size(), limit));
  });
  r.atClient.resize(down.size());
  r.atClient.resize(ReadFull(client, &r.atClient[0], down.size(), limit));
  clientWrites.join();
  deviceWrites.join();
  deviceReads.join();
  return r;
}

bool PtyPair::Open() {
  if (!a.Open(/*keepSlave=*/true) || !b.Open(/*keepSlave=*/true)) return false;
  pump_ = std::thread([this] {
    char buf[4096];
    while (!stop_.load()) {
      pollfd p[2] = {{a.master, POLLIN, 0}, {b.master, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; i++) {
        if ((p[i].revents & POLLIN) == 0) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        // Bounded: a side that stops taking bytes loses them, as a line would.
        if (n > 0) WriteWithin(p[1 - i].fd, buf, static_cast<size_t>(n), Ms(1000));
      }
    }
  });
  return true;
}

PtyPair::~PtyPair() {
  // The flag comes before the join, or the pump would loop on. The join ends the pump before a and
  // b are destroyed.
  stop_.store(true);
  if (pump_.joinable()) pump_.join();
}

pid_t FindWineProcess(const std::string& name, const std::vector<std::string>& args) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Wine leaves the words NUL-separated, with NULs after the last.
    std::vector<std::string> words;
    for (size_t at = 0; at < all.size();) {
      size_t nul = all.find('\0', at);
      if (nul == std::string::npos) nul = all.size();
      // Empty words are dropped: "a", NUL, NUL, "b", NUL gives two words, so an empty string in
      // args never matches.
      if (nul > at) words.push_back(all.substr(at, nul - at));
      at = nul + 1;
    }
    // The count is compared first, which also guarantees that words[0] exists.
    if (words.size() != args.size() + 1 || words[0].size() < name.size() ||
        words[0].compare(words[0].size() - name.size(), name.size(), name) != 0) {
      continue;
    }
    if (std::equal(args.begin(), args.end(), words.begin() + 1)) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  closedir(proc);
  return found;
}

bool Running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold ')', so the last one counts: in "7 (a) b) S 1" the
  // state S stands two places after it. A process that is gone leaves the string empty.
  size_t paren = all.rfind(')');
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] != 'Z';
}

DeviceStream::DeviceStream(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
  // Non-blocking, so that the thread never sits in a write it cannot leave.
  fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  thread_ = std::thread([this] {
    const std::string block = Pattern(4096, 70);
    while (going_.load()) {
      pollfd p = {fd_, POLLOUT, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = write(fd_, block.data(), block.size());
      if (n > 0) sent_ += static_cast<size_t>(n);
    }
  });
}

DeviceStream::~DeviceStream() {
  going_.store(false);
  // Joined before the flags go back, since the thread relies on O_NONBLOCK until it ends.
  thread_.join();
  fcntl(fd_, F_SETFL, flags_);
}
