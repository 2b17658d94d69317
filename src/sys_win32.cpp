#include "sys.h"

#include <windows.h>

#include <cwchar>

namespace {

std::string ToUtf8(const wchar_t* text, int len) {
  if (len <= 0) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, len, &out[0], n, nullptr, nullptr);
  return out;
}

// The message in one language, without its trailing line break; empty when
// the system has none there.
std::string MessageIn(DWORD code, DWORD langId) {
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           langId, buf, sizeof buf / sizeof buf[0], nullptr);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n')) n--;
  return ToUtf8(buf, static_cast<int>(n));
}

}  // namespace

std::string SystemMessage(long code) {
  const DWORD c = static_cast<DWORD>(code);
  std::string msg = MessageIn(c, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (msg.empty()) msg = MessageIn(c, MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT));
  if (msg.empty()) msg = "winapi error #" + std::to_string(c);
  return msg;
}

long LastSystemError() { return static_cast<long>(GetLastError()); }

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
        if (!WriteConsoleW(h, p, left, &done, nullptr) || done == 0) return;
        p += done;
        left -= done;
      }
      return;
    }
  }
  while (len > 0) {
    DWORD chunk = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
    DWORD done = 0;
    if (!WriteFile(h, data, chunk, &done, nullptr) || done == 0) return;
    data += done;
    len -= done;
  }
}

bool LocalTime(std::time_t t, std::tm* out) { return localtime_s(out, &t) == 0; }

// Windows hands out handles, not the lowest free number: a missing standard
// handle cannot be taken over by a socket.
void OpenMissingStdStreams() {}
