/*
 * Tests the bounded queue first on one thread for order and capacity, then with two producers and
 * one consumer, comparing sums of what went in and came out.
 */
#include "bqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(BoundedQueueTest, HoldsTwoAndDropsTheRest) {
  BoundedQueue<int, 2> q;
  int v = 0;
  EXPECT_FALSE(q.TryTake(&v));
  EXPECT_TRUE(q.TryPut(2));
  EXPECT_TRUE(q.TryPut(15));
  EXPECT_FALSE(q.TryPut(99));
  EXPECT_TRUE(q.TryTake(&v));
  EXPECT_EQ(v, 2);
  // The take freed one place, so 3 fits, and it must come out after 15.
  EXPECT_TRUE(q.TryPut(3));
  EXPECT_TRUE(q.TryTake(&v));
  EXPECT_EQ(v, 15);
  EXPECT_TRUE(q.TryTake(&v));
  EXPECT_EQ(v, 3);
  EXPECT_FALSE(q.TryTake(&v));
}

TEST(BoundedQueueTest, NothingLostOrDoubledAcrossThreads) {
  BoundedQueue<int, 2> q;
  constexpr int kPerProducer = 20000;
  std::atomic<long long> putSum{0}, takeSum{0};
  std::atomic<int> producersLeft{2};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; p++) {
    threads.emplace_back([&, p] {
      for (int i = 1; i <= kPerProducer; i++) {
        // Producer 0 puts 1 to 20000 and producer 1 puts 20001 to 40000, so no value repeats.
        int v = p * kPerProducer + i;
        if (q.TryPut(v)) putSum += v;
      }
      producersLeft--;
    });
  }
  threads.emplace_back([&] {
    int v;
    for (;;) {
      if (q.TryTake(&v)) {
        takeSum += v;
      } else if (producersLeft.load() == 0) {
        while (q.TryTake(&v)) takeSum += v;
        break;
      }
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_GT(putSum.load(), 0);
  EXPECT_EQ(putSum.load(), takeSum.load());
}

}  // namespace
