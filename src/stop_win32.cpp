#include "stop.h"

#include <windows.h>

#include "bqueue.h"

namespace {

BoundedQueue<int, 2> stopRequests;
// Set with every request, so the waiting main thread reacts at once.
HANDLE stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);

// Runs on a thread the system starts for each console control event.
BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      stopRequests.TryPut(kInterruptRequest);
      SetEvent(stopEvent);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stopRequests.TryPut(kTerminateRequest);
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

}  // namespace

void SubscribeStopRequests() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool TakeStopRequest(int* request) { return stopRequests.TryTake(request); }

void WaitStopRequest(int* request) {
  while (!stopRequests.TryTake(request)) WaitForSingleObject(stopEvent, INFINITE);
}
