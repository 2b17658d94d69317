// Who owns a shared line: the client connected longest that still sends.
#include "lineowner.h"

#include <gtest/gtest.h>

namespace {

TEST(LineOwnerTest, TheOldestClientThatStillSends) {
  const struct {
    const char* what;
    // Oldest client first; the first flag marks one that has gone, the second one that ended its
    // stream, and either flag rules it out.
    std::vector<LineSeat> clients;
    // An index into clients that still counts the seats passed over: {true, false}, {false, false}
    // gives 1.
    size_t owner;
  } cases[] = {
      {"a lone client", {{false, false}}, 0},
      {"the first to join", {{false, false}, {false, false}}, 0},
      {"the oldest has gone", {{true, false}, {false, false}}, 1},
      {"the oldest ended its stream and only waits for replies",
       {{false, true}, {false, false}, {false, false}},
       1},
      {"nobody sends any more", {{false, true}, {true, false}}, kNoOwner},
      {"no client", {}, kNoOwner},
  };
  for (const auto& c : cases) EXPECT_EQ(LineOwner(c.clients), c.owner) << c.what;
}

}  // namespace
