#include "stop.h"

#include <windows.h>

#include <cstdlib>

#include "mailbox.h"

namespace {

Mailbox<2> stopRequests;
// Set with every request, so the waiting main thread reacts at once.
HANDLE stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);

// A process in session 0 (a service, or a task run whether or not anyone is
// logged on) gets the logoff event of every user who logs off; stopping
// then would end the bridge with status 0, so nothing would restart it.
bool inServiceSession = false;

// Runs on a thread the system starts for each console control event.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event == CTRL_LOGOFF_EVENT && inServiceSession) return TRUE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      stopRequests.TryPut();
      SetEvent(stopEvent);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stopRequests.TryPut();
      SetEvent(stopEvent);
      // The system ends the process as soon as this handler returns from
      // one of these events. Holding on gives the orderly stop its chance
      // until the system's own time limit runs out or main returns.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

// Quick Edit lets a mouse selection freeze the console's output until it
// ends: every log line, and with the log's lock both pumps, would wait for
// it. The user's console gets its mode back when the program ends.
HANDLE consoleInput = nullptr;
DWORD consoleInputMode = 0;

void RestoreConsoleInput() { SetConsoleMode(consoleInput, consoleInputMode); }

void LeaveQuickEdit() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return;
  // The Quick Edit bit means something only with ENABLE_EXTENDED_FLAGS set,
  // in what the console reports as in what it is told.
  if (!SetConsoleMode(in, (mode & ~ENABLE_QUICK_EDIT_MODE) | ENABLE_EXTENDED_FLAGS)) return;
  if ((mode & ENABLE_EXTENDED_FLAGS) == 0 || (mode & ENABLE_QUICK_EDIT_MODE) == 0) return;
  consoleInput = in;
  consoleInputMode = mode;
  std::atexit(RestoreConsoleInput);
}

}  // namespace

void SubscribeStopRequests() {
  DWORD session = 0;
  inServiceSession = ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0;
  LeaveQuickEdit();
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void WaitStopRequest() {
  while (!stopRequests.TryTake()) WaitForSingleObject(stopEvent, INFINITE);
}

// Console control events come on a thread of their own, not as signals.
void StartWithoutStopRequests(void (*start)(void*), void* arg) { start(arg); }
