/*
 * Exercises a two-slot mailbox whose entries carry no value, so the results of TryPut and TryTake
 * are all there is to check. One test fills and empties it on a single thread; the other compares
 * successful puts and takes across three threads.
 */
#include "mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(MailboxTest, HoldsTwoAndDropsTheRest) {
  Mailbox<2> box;
  EXPECT_FALSE(box.TryTake());
  EXPECT_TRUE(box.TryPut());
  EXPECT_TRUE(box.TryPut());
  EXPECT_FALSE(box.TryPut());
  EXPECT_TRUE(box.TryTake());
  EXPECT_TRUE(box.TryPut());
  EXPECT_TRUE(box.TryTake());
  EXPECT_TRUE(box.TryTake());
  EXPECT_FALSE(box.TryTake());
}

TEST(MailboxTest, NothingLostOrDoubledAcrossThreads) {
  Mailbox<2> box;
  constexpr int kPerProducer = 20000;
  std::atomic<long long> puts{0}, takes{0};
  std::atomic<int> producersLeft{2};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; p++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerProducer; i++) {
        if (box.TryPut()) puts++;
      }
      // Lowered only after this producer's last put, so a consumer that reads zero needs just one
      // final drain.
      producersLeft--;
    });
  }
  threads.emplace_back([&] {
    for (;;) {
      if (box.TryTake()) {
        takes++;
      } else if (producersLeft.load() == 0) {
        while (box.TryTake()) takes++;
        break;
      }
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_GT(puts.load(), 0);
  EXPECT_EQ(puts.load(), takes.load());
}

}  // namespace
