// The rule that drops a client of a shared port that fell behind.
#include "fanout.h"

#include <gtest/gtest.h>

#include "tuning.h"

namespace {

// The limit is a tenth of the baud rate in bytes per second, times kShareQueueSeconds, held
// between kShareQueueMin and kShareQueueMax. At 9600 baud that is 960 bytes a second, 3840 in 4 s,
// so the floor applies.
TEST(FanOutTest, AQueueIsBoundedByWhatTheLineSendsWithinItsLimits) {
  const struct {
    uint64_t baud;
    size_t limit;
  } cases[] = {
      {9600, kShareQueueMin},  // 4 s of a slow line is less than the floor
      {115200, kShareQueueMin},      {4000000, 4000000 / 10 * kShareQueueSeconds},
      {4294967295u, kShareQueueMax},  // whatever the speed says
      {0, kShareQueueMin},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientQueueLimit(c.baud), c.limit) << c.baud;
}

TEST(FanOutTest, WhoIsDroppedAndWhenTheReaderWaits) {
  const size_t limit = 1000;
  // A client falls behind when its first two figures together pass the limit: 600 + 500 is dropped
  // at 1000. The third counts only when judging whether a client keeps up: 10 + 995 does not, so
  // the reader waits for the other one. Dropping needs at least one client that keeps up.
  const struct {
    const char* what;
    std::vector<Backlog> clients;
    bool wait;
    std::vector<bool> drop;
  } cases[] = {
      {"everyone within the limit", {{100, 0, 0}, {1000, 0, 0}}, false, {false, false}},
      {"one past it while the other keeps up", {{1001, 0, 0}, {10, 0, 0}}, false, {true, false}},
      {"what a stalled socket holds counts", {{600, 500, 500}, {10, 0, 0}}, false, {true, false}},
      {"a socket not asked is not held against its client",
       {{400, 0, 900}, {10, 0, 0}},
       false,
       {false, false}},
      {"nobody keeps up: the reader waits, nobody is dropped",
       {{1001, 0, 0}, {900, 200, 200}},
       true,
       {false, false}},
      {"one that keeps up only by its queue does not",
       {{1001, 0, 0}, {10, 0, 995}},
       true,
       {false, false}},
      {"a lone client past the limit is waited for", {{5000, 0, 0}}, true, {false}},
      {"a client whose place is free already keeps nobody's pace",
       {{5000, 0, 0}, {0, 0, 0, true}},
       true,
       {false, false}},
      {"no client", {}, false, {}},
  };
  for (const auto& c : cases) {
    FanOutPlan plan = PlanFanOut(c.clients, limit);
    EXPECT_EQ(plan.wait, c.wait) << c.what;
    EXPECT_EQ(plan.drop, c.drop) << c.what;
  }
}

// Both bounds are strict: exactly half (500 of 1000) does not ask yet, and a sum exactly at the
// limit (600 + 400) is not behind.
TEST(FanOutTest, ASocketIsAskedOnlyOnceItsClientIsHalfWay) {
  EXPECT_FALSE(AsksUnsent(500, 1000));
  EXPECT_TRUE(AsksUnsent(501, 1000));
  EXPECT_FALSE(FallsBehind(600, 400, 1000));
  EXPECT_TRUE(FallsBehind(600, 401, 1000));
}

}  // namespace
