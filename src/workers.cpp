#include "workers.h"

#include "logger.h"

int64_t threadCnt = 0;
std::mutex threadCntMutex;

void EnterThread(const std::string& name) {
  std::lock_guard<std::mutex> lock(threadCntMutex);
  threadCnt++;
  // Logged under the mutex so the lines come out in the order of the counts.
  Logf("Start thread %s---%lld", name.c_str(), static_cast<long long>(threadCnt));
}

void ExitThread(const std::string& name) {
  std::lock_guard<std::mutex> lock(threadCntMutex);
  threadCnt--;
  Logf("Exit thread %s---%lld", name.c_str(), static_cast<long long>(threadCnt));
}

int64_t ThreadCount() {
  std::lock_guard<std::mutex> lock(threadCntMutex);
  return threadCnt;
}
