#include "uucplock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "logger.h"
#include "sys.h"

namespace {

// A lock file whose content is no process id is taken for one being
// written by a program that does not write atomically, until it is older
// than this; after that it is stale.
constexpr time_t kUnreadableGraceSeconds = 10;

// The holder's process id; 0 when the file holds none (empty, garbage),
// -1 when it cannot be read at all (gone already: try again).
long ReadOwner(const std::string& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  char buf[32] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  char* end = nullptr;
  errno = 0;
  long pid = std::strtol(buf, &end, 10);
  if (errno != 0 || end == buf || pid <= 0 || pid > INT_MAX) return 0;
  while (*end == ' ' || *end == '\n') end++;
  return *end == '\0' ? pid : 0;
}

bool Alive(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

bool RecentlyWritten(const std::string& file) {
  struct stat st {};
  return lstat(file.c_str(), &st) == 0 && time(nullptr) - st.st_mtime < kUnreadableGraceSeconds;
}

std::string LockDir() {
  for (const char* dir : {"/run/lock", "/var/lock"}) {
    struct stat st {};
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  }
  return std::string();
}

std::atomic<bool> unusableLogged{false};

}  // namespace

std::string LockFileName(const std::string& resolved) {
  const std::string dev = "/dev/";
  if (resolved.compare(0, dev.size(), dev) != 0 || resolved.size() == dev.size())
    return std::string();
  std::string name = "LCK.." + resolved.substr(dev.size());
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

LockOutcome LockIn(const std::string& dir, const std::string& name, long pid, std::string* lockFile,
                   std::string* why) {
  lockFile->clear();
  const std::string file = dir + "/" + name;
  // Written whole under a name of this process's own, then linked into
  // place: the lock appears complete or not at all, and link never
  // replaces a lock that is there.
  const std::string temp = dir + "/LTMP." + std::to_string(pid);
  char text[16];
  const int len = std::snprintf(text, sizeof text, "%10ld\n", pid);
  for (int tries = 0; tries < 3; tries++) {
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      *why = dir + ": " + SystemMessage(errno);
      return LockOutcome::kUnusable;
    }
    // Readable by everyone whatever the umask: others look for the owner.
    fchmod(fd, 0644);
    const bool written = write(fd, text, static_cast<size_t>(len)) == len;
    const int writeErr = errno;
    close(fd);
    if (!written) {
      unlink(temp.c_str());
      *why = temp + ": " + SystemMessage(writeErr);
      return LockOutcome::kUnusable;
    }
    const int linked = link(temp.c_str(), file.c_str());
    const int linkErr = errno;
    unlink(temp.c_str());
    if (linked == 0) {
      *lockFile = file;
      return LockOutcome::kTaken;
    }
    if (linkErr != EEXIST) {
      *why = file + ": " + SystemMessage(linkErr);
      return LockOutcome::kUnusable;
    }
    const long owner = ReadOwner(file);
    if (owner < 0) continue;  // removed meanwhile: try again
    if (owner == pid) {
      // Left by this process: it is ours already.
      *lockFile = file;
      return LockOutcome::kTaken;
    }
    if (owner > 0 && Alive(owner)) {
      *why = "locked by process " + std::to_string(owner) + " (" + file + ")";
      return LockOutcome::kHeld;
    }
    if (owner == 0 && RecentlyWritten(file)) {
      *why = "locked by an unknown process (" + file + ")";
      return LockOutcome::kHeld;
    }
    // The holder is gone: the lock is stale.
    if (unlink(file.c_str()) != 0 && errno != ENOENT) {
      *why = file + ": " + SystemMessage(errno);
      return LockOutcome::kUnusable;
    }
  }
  *why = "locked (" + file + " keeps coming back)";
  return LockOutcome::kHeld;
}

Err LockDevice(const std::string& path, std::string* lockFile) {
  lockFile->clear();
  // Every name of the device (a by-id link, the node itself) shares one
  // lock. A device that does not exist needs none: its open fails.
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return Err{};
  const std::string name = LockFileName(real);
  std::free(real);
  if (name.empty()) return Err{};
  const std::string dir = LockDir();
  std::string why = "no lock directory (/run/lock, /var/lock)";
  LockOutcome outcome = LockOutcome::kUnusable;
  if (!dir.empty()) outcome = LockIn(dir, name, static_cast<long>(getpid()), lockFile, &why);
  if (outcome == LockOutcome::kHeld) return MakeErr(why);
  if (outcome == LockOutcome::kUnusable && !unusableLogged.exchange(true))
    LogText("Serial ports are used without lock files: " + why);
  return Err{};
}

void UnlockDevice(const std::string& lockFile) {
  if (lockFile.empty()) return;
  if (ReadOwner(lockFile) == static_cast<long>(getpid())) unlink(lockFile.c_str());
}
