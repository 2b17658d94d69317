// The file a journal writes: opened for appending at its name, never
// through a link planted there, and renamed aside when the journal turns
// over. POSIX creates it 0640 (less the umask); Windows gives it the
// permissions its directory passes on.
#ifndef SERIALGATE_JOURNALFILE_H_
#define SERIALGATE_JOURNALFILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "err.h"

class JournalFile {
 public:
  JournalFile() = default;
  ~JournalFile() { Close(); }
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  // Opens path for appending, creating it if it is missing. Refused, with
  // an error that names path: a symbolic link at the name (on Windows any
  // reparse point: a link or a junction), whether or not it leads
  // anywhere; a directory; and, unless anyKind, anything but a plain file
  // (a pipe, a device). Never waits: a pipe nobody reads from is refused
  // even with anyKind. Tests pass anyKind to write to a pipe or /dev/full.
  Err Open(const std::string& path, bool anyKind);
  bool IsOpen() const { return handle_ != -1; }
  // The file's size when it was opened plus what has been written since.
  uint64_t Size() const { return size_; }
  // Writes the bytes at the file's end, waiting as long as the system
  // does; *done of them were written, all unless there is an error.
  Err Write(const char* data, size_t len, size_t* done);
  // Cuts the file back to size: a record left half written when writing
  // is given up.
  Err Truncate(uint64_t size);
  void Close();
  void Swap(JournalFile& other) {
    std::swap(path_, other.path_);
    std::swap(handle_, other.handle_);
    std::swap(size_, other.size_);
  }

 private:
  std::string path_;
  intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
  uint64_t size_ = 0;
};

// Renames the file at from to to, replacing whatever file is at to (a link
// there is replaced, never followed).
Err RenameJournalFile(const std::string& from, const std::string& to);

#endif  // SERIALGATE_JOURNALFILE_H_
