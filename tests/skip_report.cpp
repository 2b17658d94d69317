// ctest shows a skipped GoogleTest test as "***Skipped" and no more; the
// reason is in the test's output, which ctest prints only with -V. Under
// ctest (SERIALGATE_SKIP_REPORT names a directory) each skip's reason is
// written there, and tests/skip-reasons.sh prints them after the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class SkipReport : public ::testing::EmptyTestEventListener {
 public:
  // Called with GoogleTest's lock held: asking it for the current test
  // here would wait for ever, so the reason is kept for OnTestEnd.
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.skipped()) return;
    std::string why = result.message();
    for (char& c : why) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    why_ += (why_.empty() ? "" : " ") + (why.empty() ? std::string("(no reason given)") : why);
  }

  void OnTestEnd(const ::testing::TestInfo& test) override {
    std::string why;
    why.swap(why_);
    const char* dir = std::getenv("SERIALGATE_SKIP_REPORT");
    if (why.empty() || dir == nullptr || *dir == '\0') return;
    const std::string name = std::string(test.test_suite_name()) + "." + test.name();
    // One file a test: ctest runs them in processes of their own, at once.
    std::string file = name;
    for (char& c : file) {
      if (c == '/') c = '_';
    }
    std::ofstream(std::string(dir) + "/" + file, std::ios::app) << name << ": " << why << "\n";
  }

 private:
  std::string why_;
};

// Before gtest_main's main runs the tests; the listeners own what they hold.
const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipReport);
  return true;
}();

}  // namespace
