// Turns at the device: a client that gives its turn up and asks again goes
// behind whoever waits, and one that stops waiting leaves no hole.
#include "devicewrite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "testutil.h"

namespace {

// Polls every millisecond until another thread is queued behind the holder, giving up after 5 s. A
// started thread may not have reached Take yet, so the tests call this before going on.
bool WaitContended(DeviceTurns& turns) {
  const auto end = std::chrono::steady_clock::now() + Ms(5000);
  while (!turns.Contended()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(Ms(1));
  }
  return true;
}

TEST(DeviceTurnsTest, AHolderThatAsksAgainGoesBehindTheOneWaiting) {
  DeviceTurns turns;
  // Both are 0: their addresses, not their values, tell the takers apart.
  const int a = 0, b = 0;
  auto never = [] { return false; };
  ASSERT_TRUE(turns.Take(&a, never));
  EXPECT_FALSE(turns.Contended());
  std::mutex m;
  std::string order;
  std::thread other([&] {
    ASSERT_TRUE(turns.Take(&b, never));
    {
      std::lock_guard<std::mutex> lock(m);
      order += "b";
    }
    turns.Give(&b);
  });
  ASSERT_TRUE(WaitContended(turns));
  // Given up before b had queued, the turn could go straight back to a and the order would be
  // "ab".
  turns.Give(&a);
  ASSERT_TRUE(turns.Take(&a, never));
  {
    std::lock_guard<std::mutex> lock(m);
    order += "a";
  }
  turns.Give(&a);
  other.join();
  EXPECT_EQ(order, "ba");
}

TEST(DeviceTurnsTest, AWaiterThatGivesUpLeavesTheQueue) {
  DeviceTurns turns;
  const int a = 0, b = 0, c = 0;
  auto never = [] { return false; };
  ASSERT_TRUE(turns.Take(&a, never));
  std::atomic<bool> stop{false};
  // -1 until a Take returns, then 0 for gave up, 1 for b served, 2 for c served.
  std::atomic<int> result{-1};
  std::thread quitter([&] { result.store(turns.Take(&b, [&] { return stop.load(); }) ? 1 : 0); });
  ASSERT_TRUE(WaitContended(turns));
  stop.store(true);
  // Comes after the store, so that the woken waiter finds stop already true.
  turns.Wake();
  quitter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(turns.Contended());
  turns.Give(&a);
  // Nobody is left before the next one.
  std::thread next([&] { result.store(turns.Take(&c, never) ? 2 : 0); });
  // Would hang here if b still held a place ahead of c.
  next.join();
  EXPECT_EQ(result.load(), 2);
  turns.Give(&c);
}

}  // namespace
