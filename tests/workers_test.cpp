/*
 * Checks that entering and leaving threads keeps a shared count, that each change logs a line with
 * the new count, and that a caller can wait for a worker to enter. The count outlives a test, so
 * each test brings it back to 0.
 */
#include "workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "logcapture.h"

namespace {

TEST(WorkersTest, LogsEachChangeWithTheNewCount) {
  LogCapture log;
  int64_t base = ThreadCount();
  ASSERT_EQ(base, 0);
  EnterThread("Listen");
  EnterThread("ReadComm");
  EnterThread("ReadTCP");
  EXPECT_EQ(ThreadCount(), 3);
  ExitThread("ReadTCP");
  ExitThread("ReadComm");
  ExitThread("Listen");
  EXPECT_EQ(ThreadCount(), 0);
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"Start thread Listen---1", "Start thread ReadComm---2",
                                      "Start thread ReadTCP---3", "Exit thread ReadTCP---2",
                                      "Exit thread ReadComm---1", "Exit thread Listen---0"}));
}

TEST(WorkersTest, LinesFollowTheCountsUnderConcurrency) {
  LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; i++) {
        EnterThread("w");
        ExitThread("w");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ThreadCount(), 0);
  // Replaying the lines in order must reproduce every logged count.
  int64_t count = 0;
  auto messages = log.Messages();
  // 8 threads times 100 rounds times 2 lines.
  ASSERT_EQ(messages.size(), 1600u);
  for (const auto& m : messages) {
    count += m.rfind("Start", 0) == 0 ? 1 : -1;
    // The count starts after the three dashes: "Start thread w---5" gives "5".
    EXPECT_EQ(m.substr(m.find("---") + 3), std::to_string(count)) << m;
  }
}

TEST(WorkersTest, WaitingForAWorkerToEnterEndsWhenItHas) {
  LogCapture log;
  std::atomic<bool> entered{false};
  std::thread worker([&] {
    // The delay lets the wait below begin first. The flag is set before EnterThread, so finding it
    // false after the wait would mean the wait ended early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    entered.store(true);
    EnterThread("Listen");
  });
  WaitThreadsEntered(1);
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(ThreadCount(), 1);
  worker.join();
  ExitThread("Listen");
}

}  // namespace
