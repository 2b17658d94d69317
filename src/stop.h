// Stop requests from the operating system: interrupt (2) and terminate (15).
#ifndef SERIALGATE_STOP_H_
#define SERIALGATE_STOP_H_

constexpr int kInterruptRequest = 2;
constexpr int kTerminateRequest = 15;

// From now on both requests are queued (room for 2; a request that finds the
// queue full is dropped) instead of ending the process. Delivery never waits.
void SubscribeStopRequests();

// Takes the oldest queued request without waiting.
bool TakeStopRequest(int* request);

// Takes the oldest queued request, waiting for one as long as it takes.
void WaitStopRequest(int* request);

#endif  // SERIALGATE_STOP_H_
