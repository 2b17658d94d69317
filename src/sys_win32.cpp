#include "sys.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cwchar>

#include "gate_win32.h"

namespace {

// The C runtime's own split of the UTF-16 command line, the same split that
// gave the ANSI argv (msvcrt.dll has it for every program, wmain or not).
struct WideStartupInfo {
  int newMode;
};
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env,
                                      int expandWildcards, WideStartupInfo* info);

}  // namespace

std::string Utf8FromWide(const wchar_t* text, size_t len) {
  if (len == 0 || len > INT_MAX) return std::string();
  const int wn = static_cast<int>(len);
  int n = WideCharToMultiByte(CP_UTF8, 0, text, wn, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, wn, &out[0], n, nullptr, nullptr);
  return out;
}

std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty() || text.size() > INT_MAX) return std::wstring();
  const int len = static_cast<int>(text.size());
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), len, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), len, &out[0], n);
  return out;
}

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  int wargc = 0;
  wchar_t** wargv = nullptr;
  wchar_t** wenv = nullptr;
  WideStartupInfo info{0};
  std::vector<std::string> out;
  if (__wgetmainargs(&wargc, &wargv, &wenv, 0, &info) >= 0 && wargv != nullptr && wargc == argc) {
    for (int i = 0; i < wargc; i++) out.push_back(Utf8FromWide(wargv[i], std::wcslen(wargv[i])));
    return out;
  }
  // Not expected; the ANSI arguments are better than none.
  for (int i = 0; i < argc; i++) out.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return out;
}

namespace {

// The message in one language, without its trailing line break; empty when
// the system has none there.
std::string MessageIn(DWORD code, DWORD langId) {
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, langId, buf, sizeof buf / sizeof buf[0], nullptr);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n')) n--;
  return Utf8FromWide(buf, n);
}

}  // namespace

std::string SystemMessage(long code) {
  const DWORD c = static_cast<DWORD>(code);
  std::string msg = MessageIn(c, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  // Language 0: the system picks, from the thread's language through the
  // user's and the system's, whatever text it has.
  if (msg.empty()) msg = MessageIn(c, 0);
  if (msg.empty()) msg = "winapi error #" + std::to_string(c);
  return msg;
}

namespace {

using Clock = std::chrono::steady_clock;

// A write to a full pipe (or to a frozen console) blocks in the system and
// cannot wait for room the way a poll can; once a stop's deadline for the
// log has passed it is cancelled from outside instead (CancelSynchronousIo).
// Writers list their thread id for the length of the call: a listed thread
// cannot leave the list while the canceller holds the lock, so the id it
// opens is that live thread's, never one reused after the thread has gone.
struct StderrWrites {
  SRWLOCK lock = SRWLOCK_INIT;
  std::vector<DWORD> writers;  // threads inside a write that may block
  Clock::time_point deadline = Clock::time_point::max();
  bool late = false;  // past the deadline: what is not taken at once is dropped
  bool cancellerStarted = false;
  // Wakes the canceller: a new deadline, or a writer that came in late.
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

// Never destroyed: detached workers may still log while the process exits.
StderrWrites& Writes() {
  static StderrWrites* writes = new StderrWrites;
  return *writes;
}

// A writer is listed before it enters the call, so a cancel may come just
// before the call starts and find nothing to cancel: while any writer is
// listed after the deadline, the cancel is repeated this often.
constexpr DWORD kRecancelMs = 5;

DWORD WINAPI CancelLateWrites(void*) {
  StderrWrites& w = Writes();
  for (;;) {
    DWORD waitMs = INFINITE;
    AcquireSRWLockExclusive(&w.lock);
    const Clock::time_point now = Clock::now();
    if (!w.late && now < w.deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(w.deadline - now).count();
      waitMs = static_cast<DWORD>(std::min<long long>(left, 0x7fffffff));
    } else {
      w.late = true;
      for (DWORD id : w.writers) {
        HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, id);
        if (thread == nullptr) continue;
        CancelSynchronousIo(thread);
        CloseHandle(thread);
      }
      if (!w.writers.empty()) waitMs = kRecancelMs;
    }
    ReleaseSRWLockExclusive(&w.lock);
    WaitForSingleObject(w.wake, waitMs);
  }
}

// Runs one write that may block with this thread listed, so that it can be
// cancelled once the deadline has passed. False when the write failed or
// was cancelled.
template <typename Write>
bool CancellableWrite(Write write) {
  StderrWrites& w = Writes();
  const DWORD self = GetCurrentThreadId();
  AcquireSRWLockExclusive(&w.lock);
  w.writers.push_back(self);
  const bool late = w.late;
  ReleaseSRWLockExclusive(&w.lock);
  if (late) SetEvent(w.wake);
  const bool ok = write();
  AcquireSRWLockExclusive(&w.lock);
  w.writers.erase(std::find(w.writers.begin(), w.writers.end(), self));
  ReleaseSRWLockExclusive(&w.lock);
  return ok;
}

}  // namespace

void LimitStderrWaits(std::chrono::steady_clock::time_point deadline) {
  StderrWrites& w = Writes();
  if (w.wake == nullptr) return;
  AcquireSRWLockExclusive(&w.lock);
  // A later stop request does not put off the first one's deadline.
  w.deadline = std::min(w.deadline, deadline);
  bool start = !w.cancellerStarted;
  if (start) {
    HANDLE t = CreateThread(nullptr, 64 * 1024, CancelLateWrites, nullptr,
                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    w.cancellerStarted = t != nullptr;
    if (t != nullptr) CloseHandle(t);
  }
  ReleaseSRWLockExclusive(&w.lock);
  SetEvent(w.wake);
}

void WriteStderr(const char* data, size_t len) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    // The console shows UTF-16 correctly whatever its code page; the
    // system's messages are not all ASCII.
    int wn = MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(len), nullptr, 0);
    if (wn > 0) {
      std::wstring wide(static_cast<size_t>(wn), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(len), &wide[0], wn);
      const wchar_t* p = wide.data();
      DWORD left = static_cast<DWORD>(wn);
      while (left > 0) {
        DWORD done = 0;
        if (!CancellableWrite([&] { return WriteConsoleW(h, p, left, &done, nullptr); }) ||
            done == 0) {
          return;
        }
        p += done;
        left -= done;
      }
      return;
    }
  }
  while (len > 0) {
    DWORD chunk = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
    DWORD done = 0;
    if (!CancellableWrite([&] { return WriteFile(h, data, chunk, &done, nullptr); }) || done == 0) {
      return;
    }
    data += done;
    len -= done;
  }
}

bool LocalTime(std::time_t t, std::tm* out) { return localtime_s(out, &t) == 0; }

// Windows hands out handles, not the lowest free number: a missing standard
// handle cannot be taken over by a socket.
void OpenMissingStdStreams() {}
