#include "controlbatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Clock = ControlBatch::Clock;
using Ms = std::chrono::milliseconds;

// One step of a client's stream at a time in ms: a DTR or RTS change, other
// input ("x": payload or another command), or the timer looking at the
// batch ("t").
struct Step {
  int at;
  const char* what;  // "D1", "D0", "R1", "R0", "x", "t"
};

// What a step made the caller apply, written as the lines it sets: "D1R0"
// for one change of both, "" for nothing.
std::string Applied(const OutputChange& c) {
  std::string out;
  if ((c.which & kLineDtr) != 0) out += (c.on & kLineDtr) != 0 ? "D1" : "D0";
  if ((c.which & kLineRts) != 0) out += (c.on & kLineRts) != 0 ? "R1" : "R0";
  return out;
}

std::vector<std::string> Replay(Ms window, const std::vector<Step>& steps) {
  ControlBatch batch(window);
  const Clock::time_point t0 = Clock::now();
  std::vector<std::string> out;
  for (const Step& s : steps) {
    const Clock::time_point now = t0 + Ms(s.at);
    const std::string what = s.what;
    OutputChange c;
    if (what == "x") {
      c = batch.Release();
    } else if (what == "t") {
      c = batch.Expire(now);
    } else {
      c = batch.Change(what[0] == 'D' ? kLineDtr : kLineRts, what[1] == '1', now);
    }
    out.push_back(Applied(c));
  }
  return out;
}

using V = std::vector<std::string>;

TEST(ControlBatchTest, PairsWithinTheWindowChangeTogetherAndNothingIsLostOrReordered) {
  const struct {
    const char* name;
    int window;
    std::vector<Step> steps;
    V applied;
  } cases[] = {
      {"off: each at once", 0, {{0, "D0"}, {1, "R1"}, {2, "x"}, {3, "t"}}, {"D0", "R1", "", ""}},
      // The flashing tools' reset: DTR off + RTS on, 100 ms, DTR on + RTS
      // off, 50 ms, DTR off; each pair a round trip apart.
      {"reset sequence",
       150,
       {{0, "D0"}, {40, "R1"}, {140, "D1"}, {180, "R0"}, {230, "D0"}, {300, "t"}, {380, "t"}},
       {"", "D0R1", "", "D1R0", "", "", "D0"}},
      {"the other line too late: the timer applies the first alone",
       150,
       {{0, "D0"}, {149, "t"}, {150, "t"}, {200, "R1"}, {360, "t"}},
       {"", "", "D0", "", "R1"}},
      {"the other line at the window's edge still pairs",
       150,
       {{0, "R1"}, {150, "D0"}},
       {"", "D0R1"}},
      {"the same line twice: the first at once, the second held",
       150,
       {{0, "D0"}, {10, "D1"}, {20, "R0"}},
       {"", "D0", "D1R0"}},
      {"anything else first applies what is held",
       150,
       {{0, "R1"}, {5, "x"}, {6, "x"}, {10, "D0"}, {200, "t"}},
       {"", "R1", "", "", "D0"}},
      {"a late change whose timer has not run yet goes first, alone",
       150,
       {{0, "D0"}, {300, "R1"}, {460, "t"}},
       {"", "D0", "R1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Replay(Ms(c.window), c.steps), c.applied);
  }
}

TEST(ControlBatchTest, DueTellsWhenTheHeldChangeExpires) {
  ControlBatch batch(Ms(150));
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(batch.Due(), Clock::time_point::max());
  batch.Change(kLineDtr, false, t0);
  EXPECT_EQ(batch.Due(), t0 + Ms(150));
  batch.Change(kLineRts, true, t0 + Ms(10));
  EXPECT_EQ(batch.Due(), Clock::time_point::max());
  batch.Change(kLineRts, false, t0 + Ms(20));
  batch.Change(kLineRts, true, t0 + Ms(30));  // the same line: held afresh
  EXPECT_EQ(batch.Due(), t0 + Ms(180));
}

}  // namespace
