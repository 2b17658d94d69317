// The count of running worker threads. Workers are never joined: this count
// is how the shutdown drain learns they ended (a session's supervisor counts
// its own pumps, session.h).
#ifndef SERIALGATE_WORKERS_H_
#define SERIALGATE_WORKERS_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

extern int64_t threadCnt;
extern std::mutex threadCntMutex;

// First and last step of every worker; each logs the new count.
void EnterThread(const std::string& name);
void ExitThread(const std::string& name);

// A copy of threadCnt taken under threadCntMutex.
int64_t ThreadCount();

// Waits until threadCnt is at most limit or the time is up; returns the
// count as it then stands. Wakes as soon as a worker exits.
int64_t WaitThreadCount(int64_t limit, std::chrono::milliseconds timeout);

// Waits until threadCnt is at least count: a worker just started counts
// only from its EnterThread on.
void WaitThreadsEntered(int64_t count);

#endif  // SERIALGATE_WORKERS_H_
