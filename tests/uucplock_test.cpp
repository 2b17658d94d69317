#include "uucplock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

// A process id that no process has: a child that has been reaped.
long DeadPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

class LockDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sglockXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    chmod(dir_.c_str(), 0700);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_;
};

TEST(LockNameTest, IsThePathBelowDevWithSlashesAsUnderscores) {
  const struct {
    const char* resolved;
    const char* name;
  } cases[] = {
      {"/dev/ttyUSB0", "LCK..ttyUSB0"},
      {"/dev/pts/3", "LCK..pts_3"},
      {"/dev/serial/by-id/x", "LCK..serial_by-id_x"},
      {"/dev/", ""},
      {"/tmp/ttyS0", ""},
      {"/device/ttyS0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LockFileName(c.resolved), c.name) << c.resolved;
}

// The customary form: the process id in ten characters and a line end,
// readable by every program that looks for the owner.
TEST_F(LockDirTest, ATakenLockHoldsThePidAndGoesAwayWithItsHolder) {
  const long pid = getpid();
  std::string file, why;
  ASSERT_EQ(LockIn(dir_, "LCK..ttyS9", pid, &file, &why), LockOutcome::kTaken) << why;
  EXPECT_EQ(file, dir_ + "/LCK..ttyS9");
  char want[16];
  std::snprintf(want, sizeof want, "%10ld\n", pid);
  EXPECT_EQ(ReadFile(file), want);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing but the lock is left in the directory.
  EXPECT_EQ(access((dir_ + "/LTMP." + std::to_string(pid)).c_str(), F_OK), -1);
  UnlockDevice(file);
  EXPECT_EQ(access(file.c_str(), F_OK), -1);
}

TEST_F(LockDirTest, ALiveHolderKeepsItsLockAndAStaleOneIsTakenOver) {
  const std::string file = dir_ + "/LCK..ttyS9";
  const long me = getpid();
  const struct {
    std::string content;
    LockOutcome outcome;
    std::string why;
  } cases[] = {
      // The parent of this test is alive, and not this process.
      {std::to_string(getppid()) + "\n", LockOutcome::kHeld,
       "locked by process " + std::to_string(getppid()) + " (" + file + ")"},
      {"     " + std::to_string(DeadPid()) + "\n", LockOutcome::kTaken, ""},
      // Written a moment ago by a program that writes in place: not yet stale.
      {"", LockOutcome::kHeld, "locked by an unknown process (" + file + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(file, c.content);
    std::string taken, why;
    EXPECT_EQ(LockIn(dir_, "LCK..ttyS9", me, &taken, &why), c.outcome);
    EXPECT_EQ(why, c.why);
    if (c.outcome == LockOutcome::kHeld) {
      EXPECT_EQ(ReadFile(file), c.content) << "another's lock was overwritten";
      // Removing our lock leaves another's alone.
      UnlockDevice(file);
      EXPECT_EQ(ReadFile(file), c.content);
    } else {
      char want[16];
      std::snprintf(want, sizeof want, "%10ld\n", me);
      EXPECT_EQ(ReadFile(file), want);
    }
    unlink(file.c_str());
  }
}

TEST_F(LockDirTest, ADirectoryThatCannotTakeALockIsReportedNotFatal) {
  std::string file, why;
  EXPECT_EQ(LockIn(dir_ + "/none", "LCK..ttyS9", getpid(), &file, &why), LockOutcome::kUnusable);
  EXPECT_EQ(why, dir_ + "/none: No such file or directory");
  EXPECT_TRUE(file.empty());
  // Root writes where the mode says no: the case is one for other users.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
    EXPECT_EQ(LockIn(dir_, "LCK..ttyS9", getpid(), &file, &why), LockOutcome::kUnusable);
    EXPECT_EQ(why, dir_ + ": Permission denied");
  }
}

}  // namespace
