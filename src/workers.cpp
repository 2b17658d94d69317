#include "workers.h"

#include <condition_variable>

#include "logger.h"

int64_t threadCnt = 0;
std::mutex threadCntMutex;

namespace {
// Never destroyed, like everything a detached worker may touch on its way
// out while the process exits.
std::condition_variable& threadCntChanged = *new std::condition_variable;
}  // namespace

void EnterThread(const std::string& name) {
  std::lock_guard<std::mutex> lock(threadCntMutex);
  threadCnt++;
  // Logged under the mutex so the lines come out in the order of the counts.
  Logf("Start thread %s---%lld", name.c_str(), static_cast<long long>(threadCnt));
  threadCntChanged.notify_all();
}

void ExitThread(const std::string& name) {
  std::lock_guard<std::mutex> lock(threadCntMutex);
  threadCnt--;
  Logf("Exit thread %s---%lld", name.c_str(), static_cast<long long>(threadCnt));
  threadCntChanged.notify_all();
}

int64_t ThreadCount() {
  std::lock_guard<std::mutex> lock(threadCntMutex);
  return threadCnt;
}

int64_t WaitThreadCount(int64_t limit, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(threadCntMutex);
  threadCntChanged.wait_for(lock, timeout, [limit] { return threadCnt <= limit; });
  return threadCnt;
}

void WaitThreadsEntered(int64_t count) {
  std::unique_lock<std::mutex> lock(threadCntMutex);
  threadCntChanged.wait(lock, [count] { return threadCnt >= count; });
}
