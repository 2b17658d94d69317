// Runs a program with its standard error a pipe that nobody reads, the way
// a stalled log reader leaves it; standard input and output are passed on.
// The program's own log then fills the pipe and stays stuck, which is what
// a stop must still get through. Exits with the program's status.
//
//   unread_stderr PROGRAM [ARGS...]
//
// Ctrl+C and Ctrl+Break in a shared console reach the program; this one
// ignores them and waits for it.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

// The command line after our own name, as the system gave it: the program's
// arguments keep their quoting.
const wchar_t* ProgramCommandLine() {
  const wchar_t* p = GetCommandLineW();
  // The first argument ends at its closing quote, or else at white space;
  // no escapes in it.
  if (*p == L'"') {
    p++;
    while (*p != L'\0' && *p != L'"') p++;
    if (*p == L'"') p++;
  } else {
    while (*p != L'\0' && *p != L' ' && *p != L'\t') p++;
  }
  while (*p == L' ' || *p == L'\t') p++;
  return p;
}

BOOL WINAPI IgnoreControl(DWORD) { return TRUE; }

// An inheritable copy of one of our standard handles; null when there is
// none.
HANDLE Inheritable(DWORD which) {
  HANDLE h = GetStdHandle(which), copy = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

}  // namespace

int main() {
  const wchar_t* args = ProgramCommandLine();
  if (*args == L'\0') {
    std::fprintf(stderr, "usage: unread_stderr PROGRAM [ARGS...]\n");
    return 2;
  }
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0) ||
      !SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0)) {
    std::fprintf(stderr, "unread_stderr: pipe: error %lu\n", GetLastError());
    return 3;
  }
  // A handler, not SetConsoleCtrlHandler(nullptr, TRUE): that would be
  // inherited, and the program would never see Ctrl+C.
  SetConsoleCtrlHandler(IgnoreControl, TRUE);

  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = Inheritable(STD_INPUT_HANDLE);
  si.hStdOutput = Inheritable(STD_OUTPUT_HANDLE);
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi = {};
  // CreateProcessW may write into the command line.
  const size_t len = wcslen(args);
  wchar_t* cmd = new wchar_t[len + 1];
  wcscpy(cmd, args);
  if (!CreateProcessW(nullptr, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "unread_stderr: starting %ls: error %lu\n", args, GetLastError());
    return 3;
  }
  // Only the program holds the write end; the read end stays open, unread,
  // until the program has ended.
  CloseHandle(writeEnd);
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 3;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(readEnd);
  return static_cast<int>(status);
}
