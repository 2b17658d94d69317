#include "stop.h"

#include <csignal>
#include <cstring>

#include "bqueue.h"

namespace {

BoundedQueue<int, 2> stopRequests;

extern "C" void OnStopSignal(int sig) {
  // Lock-free, so safe in a signal handler; a full queue drops the request.
  stopRequests.TryPut(sig == SIGINT ? kInterruptRequest : kTerminateRequest);
}

}  // namespace

void SubscribeStopRequests() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool TakeStopRequest(int* request) { return stopRequests.TryTake(request); }
