#include "stop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

#include "mailbox.h"

namespace {

Mailbox<2> stopRequests;
// Written by the handler after every request, so the waiting main thread
// reacts at once rather than at its next look.
int wakePipe[2] = {-1, -1};

extern "C" void OnStopSignal(int) {
  int saved = errno;
  // Lock-free, so safe in a signal handler; a full queue drops the request.
  stopRequests.TryPut();
  if (wakePipe[1] >= 0) {
    char one = 1;
    ssize_t r = write(wakePipe[1], &one, 1);
    (void)r;
  }
  errno = saved;
}

}  // namespace

void SubscribeStopRequests() {
  if (wakePipe[0] < 0 && pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
    wakePipe[0] = wakePipe[1] = -1;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Closing the terminal is to this program what closing the console window
  // is on Windows: the terminate request.
  sigaction(SIGHUP, &sa, nullptr);
}

void WaitStopRequest() {
  while (!stopRequests.TryTake()) {
    if (wakePipe[0] < 0) {
      poll(nullptr, 0, 1000);  // no pipe to wait on: look again in a while
      continue;
    }
    pollfd p = {wakePipe[0], POLLIN, 0};
    if (poll(&p, 1, -1) > 0) {
      char sink[16];
      while (read(wakePipe[0], sink, sizeof sink) > 0) {
      }
    }
  }
}

void StartWithoutStopRequests(void (*start)(void*), void* arg) {
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  start(arg);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}
