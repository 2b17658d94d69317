/*
 * Keeps the journal's file on Windows as one handle and a running count of its size. The handle is
 * not in an append mode: Open puts its file pointer at the end, WriteFile moves it on and Truncate
 * sets it back, so writing at the end depends on all three. The handle is stored only once the
 * checks have passed, and a refused one is closed first.
 */
#include "journalfile.h"

#include <utility>

#include "gate_win32.h"
#include "sys.h"

namespace {

Err FileErr(const std::string& path, const std::string& why) {
  return MakeErr("Journal " + path + ": " + why);
}

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Err JournalFile::Open(const std::string& path, bool anyKind) {
  Close();
  const std::wstring wide = WideFromUtf8(path);
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction at the name
  // itself instead of what it leads to, so that it can be refused; a
  // dangling link's target is never created. FILE_SHARE_DELETE lets the
  // file be renamed aside while it is open, as the turn-over does.
  HANDLE h = CreateFileW(
      wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    // A directory fails to open here without FILE_FLAG_BACKUP_SEMANTICS, with an error that does
    // not name the cause, so its attributes are asked for. The error is saved first, since this
    // call may replace it.
    const DWORD attrs = GetFileAttributesW(wide.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return FileErr(path, "is a directory");
    return FileErr(path, SystemMessage(static_cast<long>(e)));
  }
  const DWORD type = GetFileType(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (type == FILE_TYPE_DISK) {
    if (!GetFileInformationByHandle(h, &info)) {
      const DWORD e = GetLastError();
      CloseHandle(h);
      return FileErr(path, SystemMessage(static_cast<long>(e)));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      CloseHandle(h);
      return FileErr(path,
                     "is a symbolic link or junction; a journal is never written through one");
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      CloseHandle(h);
      return FileErr(path, "is a directory");
    }
  } else if (!anyKind) {
    CloseHandle(h);
    return FileErr(path, "is not a plain file");
  }
  LARGE_INTEGER size{};
  if (type == FILE_TYPE_DISK) {
    LARGE_INTEGER zero{};
    // A move of zero from FILE_END yields the file's size as the new position.
    if (!SetFilePointerEx(h, zero, &size, FILE_END)) {
      const DWORD e = GetLastError();
      CloseHandle(h);
      return FileErr(path, SystemMessage(static_cast<long>(e)));
    }
  }
  path_ = path;
  handle_ = reinterpret_cast<intptr_t>(h);
  size_ = static_cast<uint64_t>(size.QuadPart);
  return Err{};
}

Err JournalFile::Write(const char* data, size_t len, size_t* done) {
  *done = 0;
  while (*done < len) {
    const size_t left = len - *done;
    // WriteFile takes a 32-bit count, so a longer buffer goes in pieces: 2.5 GiB as 1 GiB, 1 GiB
    // and 0.5 GiB.
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!WriteFile(AsHandle(handle_), data + *done, chunk, &n, nullptr)) {
      return FileErr(path_, "write: " + SystemMessage(static_cast<long>(GetLastError())));
    }
    *done += n;
    size_ += n;
  }
  return Err{};
}

Err JournalFile::Truncate(uint64_t size) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts at the file pointer, so the move must come first; it also leaves the pointer
  // where the next write belongs.
  if (!SetFilePointerEx(AsHandle(handle_), at, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(AsHandle(handle_))) {
    return FileErr(path_, "truncate: " + SystemMessage(static_cast<long>(GetLastError())));
  }
  size_ = size;
  return Err{};
}

void JournalFile::Close() {
  if (handle_ == -1) return;
  CloseHandle(AsHandle(handle_));
  handle_ = -1;
  size_ = 0;
}

Err RenameJournalFile(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move would fail once an older file is at to.
  if (!MoveFileExW(WideFromUtf8(from).c_str(), WideFromUtf8(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    return MakeErr("Journal " + from + ": rename to " + to + ": " +
                   SystemMessage(static_cast<long>(GetLastError())));
  }
  return Err{};
}
