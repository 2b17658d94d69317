#include "admit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Clock = RefusalLog::Clock;

// A script of refusals (client set) and looks at the clock (client empty),
// each at a time in ms, with the lines each must give.
struct Step {
  int ms;
  std::string client;
  std::vector<std::string> lines;
};

void RunSteps(const std::vector<Step>& steps, const std::vector<std::string>& flushed) {
  RefusalLog log;
  const Clock::time_point t0{};
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.ms) + " ms " + s.client);
    const Clock::time_point at = t0 + std::chrono::milliseconds(s.ms);
    EXPECT_EQ(s.client.empty() ? log.Due(at) : log.Refused(s.client, at), s.lines);
  }
  EXPECT_EQ(log.Flush(), flushed);
}

TEST(RefusalLogTest, AFloodIsOneLineAPeriodPerHostWithItsCount) {
  const std::string full = "Refused 10.0.0.1:1000: not in -allow";
  // One refusal: logged in full, nothing held.
  RunSteps({{0, "10.0.0.1:1000", {full}}, {5000, "", {}}}, {});
  // Refusals within the period are counted; the count comes once it is over
  // and the next refusal starts a new period, logged in full.
  RunSteps(
      {{0, "10.0.0.1:1000", {full}},
       {10, "10.0.0.1:1001", {}},
       {999, "10.0.0.1:1002", {}},
       {1000,
        "10.0.0.1:1003",
        {"Refused 10.0.0.1 2 more times: not in -allow", "Refused 10.0.0.1:1003: not in -allow"}}},
      {});
  // A look at the clock gives the count of a period that is over.
  RunSteps({{0, "10.0.0.1:1000", {full}},
            {1, "10.0.0.1:1001", {}},
            {500, "", {}},
            {1200, "", {"Refused 10.0.0.1 1 more time: not in -allow"}}},
           {});
  // Hosts are counted apart; an IPv6 host keeps its brackets.
  RunSteps({{0, "10.0.0.1:1000", {full}},
            {1, "[2001:db8::1]:7", {"Refused [2001:db8::1]:7: not in -allow"}},
            {2, "[2001:db8::1]:8", {}},
            {3, "10.0.0.1:1001", {}},
            {4, "10.0.0.1:1002", {}}},
           {"Refused 10.0.0.1 2 more times: not in -allow",
            "Refused [2001:db8::1] 1 more time: not in -allow"});
}

// Addresses without end cannot grow the table without end: past its bound
// they are counted together.
TEST(RefusalLogTest, HostsPastTheBoundAreCountedTogether) {
  RefusalLog log;
  const Clock::time_point t0{};
  for (size_t i = 0; i < RefusalLog::kMaxHosts; i++)
    ASSERT_EQ(
        log.Refused("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1", t0)
            .size(),
        1u);
  EXPECT_TRUE(log.Refused("10.9.9.9:1", t0).empty());
  EXPECT_TRUE(log.Refused("10.9.9.8:1", t0).empty());
  EXPECT_EQ(log.Due(t0 + RefusalLog::kPeriod),
            std::vector<std::string>{"Refused other clients 2 more times: not in -allow"});
  EXPECT_EQ(log.Refused("10.9.9.9:1", t0 + RefusalLog::kPeriod),
            std::vector<std::string>{"Refused 10.9.9.9:1: not in -allow"});
}

}  // namespace
