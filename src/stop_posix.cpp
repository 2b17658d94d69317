#include "stop.h"

#include <pthread.h>

#include <csignal>
#include <initializer_list>

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  // Closing the terminal is to this program what closing the console window
  // is on Windows: the terminate request.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

}  // namespace

// The requests are never delivered to a handler: blocked in this thread,
// and in every thread it starts from now on, they wait in the kernel until
// WaitStopRequest takes them. No request can then land where nobody looks,
// nor be held back by whatever a handler would have interrupted.
void SubscribeStopRequests() {
  const sigset_t stops = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void StartWithoutStopRequests(void (*start)(void*), void* arg) {
  // Already kept from every thread started after SubscribeStopRequests.
  const sigset_t stops = StopSignals();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  start(arg);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void WaitStopRequest() {
  const sigset_t stops = StopSignals();
  int sig = 0;
  while (sigwait(&stops, &sig) != 0) {
  }
}
