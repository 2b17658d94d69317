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
#include <cstring>
#include <ctime>

#include "logger.h"
#include "sys.h"

namespace {

// A lock file whose content is no process id is taken for one being
// written by a program that does not write atomically, until it is older
// than this; after that it is stale.
constexpr time_t kUnreadableGraceSeconds = 10;

// What stands at a lock's name.
struct Holder {
  enum Kind {
    kGone,        // nothing (removed meanwhile)
    kPid,         // a lock naming process pid
    kNoPid,       // a file naming no process (empty, garbage)
    kUnreadable,  // a file this process may not read: err
    kNotALock,    // something other than a file: what
  } kind = kGone;
  long pid = 0;
  time_t mtime = 0;
  int err = 0;
  const char* what = "";
};

const char* KindOfFile(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

// The process id a lock's content names, 0 for none. Programs write it in
// one of two ways: as text, blanks then the decimal id with whatever they
// like after it ("%10d\n", minicom's "%10ld minicom user\n"), or, in old
// ones, as the 4-byte binary int of the machine. A binary id always has a
// zero byte (no process id reaches 2^24), which no text has.
long ParseOwner(const char* buf, size_t n) {
  if (n == sizeof(int) && std::memchr(buf, '\0', n) != nullptr) {
    int pid = 0;
    std::memcpy(&pid, buf, sizeof pid);
    return pid > 0 ? pid : 0;
  }
  size_t i = 0;
  while (i < n && (buf[i] == ' ' || buf[i] == '\t' || buf[i] == '\n' || buf[i] == '\r')) i++;
  long pid = 0;
  size_t digits = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; i++, digits++) {
    pid = pid * 10 + (buf[i] - '0');
    if (pid > INT_MAX) return 0;
  }
  return digits > 0 ? pid : 0;
}

// Looks at what stands at file without following a link and without
// waiting on a pipe planted there.
Holder ReadHolder(const std::string& file) {
  Holder h;
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return h;
    h.kind = Holder::kUnreadable;
    h.err = errno;
    return h;
  }
  if (!S_ISREG(st.st_mode)) {
    h.kind = Holder::kNotALock;
    h.what = KindOfFile(st.st_mode);
    return h;
  }
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return h;
    h.kind = Holder::kUnreadable;
    h.err = errno;
    return h;
  }
  if (fstat(fd, &st) != 0) {
    h.kind = Holder::kUnreadable;
    h.err = errno;
    close(fd);
    return h;
  }
  // Replaced between the look and the open: judge what was opened.
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    h.kind = Holder::kNotALock;
    h.what = KindOfFile(st.st_mode);
    return h;
  }
  char buf[128];
  size_t n = 0;
  while (n < sizeof buf) {
    const ssize_t r = read(fd, buf + n, sizeof buf - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  close(fd);
  h.mtime = st.st_mtime;
  h.pid = ParseOwner(buf, n);
  h.kind = h.pid > 0 ? Holder::kPid : Holder::kNoPid;
  return h;
}

bool Alive(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

std::string LockDir() {
  for (const char* dir : {"/run/lock", "/var/lock"}) {
    struct stat st {};
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  }
  return std::string();
}

std::atomic<bool> unusableLogged{false};

// What to do about what stands at the name. *why has the reason for kHeld,
// and for kStale who held the lock ("process 4242").
enum class Verdict { kRetry, kMine, kHeld, kStale };

Verdict Judge(const Holder& h, const std::string& file, long pid, std::string* why) {
  switch (h.kind) {
    case Holder::kGone:
      return Verdict::kRetry;
    case Holder::kUnreadable:
      *why = "locked by an unknown process (" + file + ": " + SystemMessage(h.err) + ")";
      return Verdict::kHeld;
    case Holder::kNotALock:
      // Never followed nor removed: whoever put it there has to see to it.
      *why = "locked (" + file + " is " + h.what + ", not a lock file)";
      return Verdict::kHeld;
    case Holder::kPid:
      // Left by this process: it is ours already.
      if (h.pid == pid) return Verdict::kMine;
      if (Alive(h.pid)) {
        *why = "locked by process " + std::to_string(h.pid) + " (" + file + ")";
        return Verdict::kHeld;
      }
      *why = "process " + std::to_string(h.pid);
      return Verdict::kStale;
    case Holder::kNoPid:
      if (time(nullptr) - h.mtime < kUnreadableGraceSeconds) {
        *why = "locked by an unknown process (" + file + ")";
        return Verdict::kHeld;
      }
      *why = "an unknown process";
      return Verdict::kStale;
  }
  return Verdict::kRetry;
}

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
  char text[16];
  const int len = std::snprintf(text, sizeof text, "%10ld\n", pid);
  for (int tries = 0; tries < 3; tries++) {
    // Written whole under a name of its own, then linked into place: the
    // lock appears complete or not at all, and link never replaces a lock
    // that is there. The name is random and made with O_EXCL, which also
    // refuses a link planted there: nobody can have it ready in advance.
    std::string temp = dir + "/LTMP.XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
      const int createErr = errno;
      // No lock can be taken here, but another process's lock is still
      // honoured rather than opening the port under it. Anything else
      // found (a directory this user may not even look into) leaves the
      // port usable without a lock, as a missing lock directory does.
      const Holder h = ReadHolder(file);
      if ((h.kind == Holder::kPid || h.kind == Holder::kNoPid) &&
          Judge(h, file, pid, why) == Verdict::kHeld)
        return LockOutcome::kHeld;
      *why = dir + ": " + SystemMessage(createErr);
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
    std::string owner;
    switch (Judge(ReadHolder(file), file, pid, &owner)) {
      case Verdict::kRetry:
        continue;
      case Verdict::kMine:
        *lockFile = file;
        return LockOutcome::kTaken;
      case Verdict::kHeld:
        *why = owner;
        return LockOutcome::kHeld;
      case Verdict::kStale:
        break;
    }
    // The holder is gone: the lock is stale. One that stays (a directory
    // where this user may not remove another's file) keeps the port from
    // this process as a live one would: going on would open the port
    // without a lock, for any program to take as free.
    if (unlink(file.c_str()) != 0 && errno != ENOENT) {
      const int unlinkErr = errno;
      *why = "stale lock of " + owner + " cannot be removed (";
      *why += file + ": " + SystemMessage(unlinkErr) + ")";
      return LockOutcome::kHeld;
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
  const Holder h = ReadHolder(lockFile);
  if (h.kind == Holder::kPid && h.pid == static_cast<long>(getpid())) unlink(lockFile.c_str());
}
