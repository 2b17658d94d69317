// Stop requests from the operating system: interrupt and terminate (SIGINT,
// SIGTERM and SIGHUP; Ctrl+C, Ctrl+Break and the console's close, logoff and
// shutdown events). Both kinds are handled alike.
#ifndef SERIALGATE_STOP_H_
#define SERIALGATE_STOP_H_

// From now on the requests wait to be taken (by WaitStopRequest) instead of
// ending the process; a second before the first is taken may count as
// one. Delivery never waits.
void SubscribeStopRequests();

// Runs start() with the stop requests kept from the threads it starts (and
// theirs): a request then always reaches the thread that waits for it,
// never a worker blocked elsewhere. Nothing to do where requests do not
// arrive as signals.
void StartWithoutStopRequests(void (*start)(void*), void* arg);

// Takes a queued request, waiting for one as long as it takes.
void WaitStopRequest();

#endif  // SERIALGATE_STOP_H_
