/*
 * Keeps the journal's file on POSIX as one descriptor opened for appending and a running count of
 * its size. Open stores the descriptor only after the file has passed its checks, so an Open that
 * fails leaves the object closed. Write and Truncate need an Open that succeeded, as neither looks
 * at handle_, and both keep size_ in step with the file. There is no lock here: calls on one
 * object must not overlap.
 */
#include "journalfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "sys.h"

namespace {

Err FileErr(const std::string& path, const std::string& why) {
  return MakeErr("Journal " + path + ": " + why);
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

}  // namespace

Err JournalFile::Open(const std::string& path, bool anyKind) {
  Close();
  // O_NOFOLLOW: a link at the name, dangling or not, is refused rather
  // than followed (O_CREAT would otherwise create its target). O_NONBLOCK:
  // a pipe planted at the name must not hold the open until someone reads.
  const int fd =
      ::open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0640);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    if (e == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return FileErr(path, "is a symbolic link; a journal is never written through one");
    if (e == EISDIR) return FileErr(path, "is a directory");
    if (e == ENXIO) return FileErr(path, "is a named pipe that nobody reads");
    return FileErr(path, SystemMessage(e));
  }
  // The descriptor is examined rather than the name, so these checks concern the very file that
  // will be written even if the name passes to another one meanwhile.
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return FileErr(path, SystemMessage(e));
  }
  if (!S_ISREG(st.st_mode) && (!anyKind || S_ISDIR(st.st_mode))) {
    ::close(fd);
    return FileErr(path, std::string("is ") + KindOf(st.st_mode) + ", not a plain file");
  }
  // From here on a write waits for the file as any file write does.
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    const int e = errno;
    ::close(fd);
    return FileErr(path, SystemMessage(e));
  }
  path_ = path;
  handle_ = fd;
  // A file that already holds 500 bytes starts the count at 500; a pipe or a device starts at 0.
  size_ = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return Err{};
}

Err JournalFile::Write(const char* data, size_t len, size_t* done) {
  *done = 0;
  while (*done < len) {
    const ssize_t n = ::write(static_cast<int>(handle_), data + *done, len - *done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes that went out before the failure stay counted in *done and size_.
      return FileErr(path_, "write: " + SystemMessage(errno));
    }
    *done += static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
  return Err{};
}

Err JournalFile::Truncate(uint64_t size) {
  if (ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0)
    return FileErr(path_, "truncate: " + SystemMessage(errno));
  // O_APPEND takes the next write to the new end, so no seek is needed.
  size_ = size;
  return Err{};
}

void JournalFile::Close() {
  if (handle_ == -1) return;
  ::close(static_cast<int>(handle_));
  handle_ = -1;
  size_ = 0;
}

Err RenameJournalFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return MakeErr("Journal " + from + ": rename to " + to + ": " + SystemMessage(errno));
  return Err{};
}
