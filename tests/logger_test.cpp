#include "logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "logcapture.h"

namespace {

TEST(LoggerTest, StampIsLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  char buf[kMaxStampLen];
  // 2021-03-07 09:04:05 UTC
  size_t n = FormatStamp(1615107845, buf);
  EXPECT_EQ(std::string(buf, n), "2021/03/07 09:04:05 ");
  setenv("TZ", "EST5", 1);
  tzset();
  n = FormatStamp(1615107845, buf);
  EXPECT_EQ(std::string(buf, n), "2021/03/07 04:04:05 ");
  unsetenv("TZ");
  tzset();
}

TEST(LoggerTest, AppendsNewlineOnlyWhenMissing) {
  LogCapture log;
  LogText("Start exchange data");
  LogText("already ends\n");
  LogText("");
  Logf("Serail->TCP %d bytes", 256);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const auto& l : lines) {
    EXPECT_TRUE(std::regex_search(l, stamp)) << l;
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
  }
  EXPECT_EQ(lines[0].substr(20), "Start exchange data\n");
  EXPECT_EQ(lines[1].substr(20), "already ends\n");
  EXPECT_EQ(lines[2].substr(20), "\n");
  EXPECT_EQ(lines[3].substr(20), "Serail->TCP 256 bytes\n");
}

TEST(LoggerTest, LongMessagesAreWhole) {
  LogCapture log;
  std::string big(5000, 'x');
  LogText(big);
  Logf("%s", big.c_str());
  auto m = log.Messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], big);
  EXPECT_EQ(m[1], big);
}

TEST(LoggerTest, LinesOfThreadsDoNotInterleave) {
  LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      std::string msg(300 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 200; i++) LogText(msg);
    });
  }
  for (auto& th : threads) th.join();
  auto m = log.Messages();
  ASSERT_EQ(m.size(), 800u);
  for (const auto& line : m) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line, std::string(line.size(), line[0]));
    EXPECT_EQ(line.size(), 300u + static_cast<size_t>(line[0] - 'a'));
  }
}

TEST(LoggerDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(Fatal("listen tcp: address 70000: invalid port"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp: address 70000: invalid port\n$");
}

}  // namespace
