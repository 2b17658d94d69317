#include "uucplock.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

void PrintTo(LockOutcome o, std::ostream* os) {
  *os << (o == LockOutcome::kTaken ? "kTaken" : o == LockOutcome::kHeld ? "kHeld" : "kUnusable");
}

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

// A process that lives until the test is over: another program's holder.
class LiveChild {
 public:
  LiveChild() : pid_(fork()) {
    if (pid_ == 0) {
      pause();
      _exit(0);
    }
  }
  ~LiveChild() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  long pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The old binary form: the process id as the machine's int.
std::string BinaryPid(long pid) {
  const int value = static_cast<int>(pid);
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string TextPid(long pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10ld\n", pid);
  return text;
}

// Sets a file's modification time into the past.
void Age(const std::string& path, int seconds) {
  struct timeval times[2] = {};
  gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// LockIn as users run it, held to the modes of files and directories: in
// this process where it is not root's, else in a child that runs as nobody.
// Its lock, if it takes one, names that child.
LockOutcome LockInAsUser(const std::string& dir, const std::string& name, std::string* lockFile,
                         std::string* why) {
  if (geteuid() != 0) return LockIn(dir, name, getpid(), lockFile, why);
  const passwd* nobody = getpwnam("nobody");
  int fds[2];
  if (nobody == nullptr || pipe(fds) != 0) {
    ADD_FAILURE() << "no user nobody, or no pipe";
    return LockOutcome::kUnusable;
  }
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    std::string file, text;
    const LockOutcome outcome = LockIn(dir, name, getpid(), &file, &text);
    const std::string out = std::string(1, static_cast<char>(outcome)) + file + '\0' + text;
    _exit(write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t r = 0;
  while ((r = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(r));
  close(fds[0]);
  int status = -1;
  waitpid(child, &status, 0);
  const size_t end = got.find('\0', 1);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || end == std::string::npos) {
    ADD_FAILURE() << "the child that runs as nobody failed: status " << status;
    return LockOutcome::kUnusable;
  }
  *lockFile = got.substr(1, end - 1);
  *why = got.substr(end + 1);
  return static_cast<LockOutcome>(got[0]);
}

class LockDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sglockXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Tests take rights away from the directory and what is in it.
    std::system(("chmod -R u+rwX '" + dir_ + "' && rm -rf '" + dir_ + "'").c_str());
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
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"LCK..ttyS9"});
  UnlockDevice(file);
  EXPECT_EQ(access(file.c_str(), F_OK), -1);
}

// Other programs write the holder in forms of their own; whatever the form,
// a live holder keeps its lock, and only a lock naming no process at all
// goes by its age.
TEST_F(LockDirTest, ALiveHolderKeepsItsLockInAnyFormAndAStaleOneIsTakenOver) {
  const std::string file = dir_ + "/LCK..ttyS9";
  const long me = getpid();
  const LiveChild holder;
  const long live = holder.pid();
  const long dead = DeadPid();
  const std::string byLive = "locked by process " + std::to_string(live) + " (" + file + ")";
  const std::string unknown = "locked by an unknown process (" + file + ")";
  char minicomLive[64], minicomDead[64];
  std::snprintf(minicomLive, sizeof minicomLive, "%10ld minicom user\n", live);
  std::snprintf(minicomDead, sizeof minicomDead, "%10ld minicom user\n", dead);
  const struct {
    const char* form;
    std::string content;
    int age;  // seconds since it was written
    LockOutcome outcome;
    std::string why;
  } cases[] = {
      {"ten characters", TextPid(live), 3600, LockOutcome::kHeld, byLive},
      {"ten characters, dead", "     " + std::to_string(dead) + "\n", 0, LockOutcome::kTaken, ""},
      {"minicom", minicomLive, 3600, LockOutcome::kHeld, byLive},
      {"minicom, dead", minicomDead, 0, LockOutcome::kTaken, ""},
      {"blanks first", "   " + std::to_string(live) + "\n", 3600, LockOutcome::kHeld, byLive},
      {"text after", std::to_string(live) + " extra", 3600, LockOutcome::kHeld, byLive},
      {"no line end", std::to_string(live), 3600, LockOutcome::kHeld, byLive},
      {"binary", BinaryPid(live), 3600, LockOutcome::kHeld, byLive},
      {"binary, dead", BinaryPid(dead), 0, LockOutcome::kTaken, ""},
      // An earlier run of this very process.
      {"own", TextPid(me), 0, LockOutcome::kTaken, ""},
      // Written a moment ago by a program that writes in place: not yet stale.
      {"empty", "", 0, LockOutcome::kHeld, unknown},
      {"garbage", "garbage\n", 0, LockOutcome::kHeld, unknown},
      {"zero", "0\n", 0, LockOutcome::kHeld, unknown},
      {"negative", "-" + std::to_string(live) + "\n", 0, LockOutcome::kHeld, unknown},
      {"too large", "99999999999\n", 0, LockOutcome::kHeld, unknown},
      {"binary zero", BinaryPid(0), 0, LockOutcome::kHeld, unknown},
      {"garbage, old", "garbage\n", 60, LockOutcome::kTaken, ""},
      {"empty, old", "", 60, LockOutcome::kTaken, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    WriteFile(file, c.content);
    if (c.age > 0) Age(file, c.age);
    std::string taken, why;
    EXPECT_EQ(LockIn(dir_, "LCK..ttyS9", me, &taken, &why), c.outcome);
    EXPECT_EQ(why, c.why);
    if (c.outcome == LockOutcome::kHeld) {
      EXPECT_TRUE(taken.empty());
      EXPECT_EQ(ReadFile(file), c.content) << "another's lock was overwritten";
      // Removing our lock leaves another's alone.
      UnlockDevice(file);
      EXPECT_EQ(ReadFile(file), c.content);
    } else {
      EXPECT_EQ(taken, file);
      EXPECT_EQ(ReadFile(file), TextPid(me));
    }
    unlink(file.c_str());
  }
  EXPECT_TRUE(Entries(dir_).empty());
}

// Files put in the lock directory beforehand, under any name, take nothing
// away: a directory stands for another user's file in a shared directory,
// which this user may not remove.
TEST_F(LockDirTest, FilesPlantedInTheLockDirectoryDoNotTurnLockingOff) {
  const std::string victim = dir_ + "/victim";
  WriteFile(victim, "keep\n");
  std::vector<std::string> planted;
  for (long pid : {static_cast<long>(getpid()), 1L, 12345L}) {
    const std::string temp = dir_ + "/LTMP." + std::to_string(pid);
    ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((temp + "/x").c_str(), 0755), 0);
    planted.push_back("LTMP." + std::to_string(pid));
  }
  ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/LTMP.link").c_str()), 0);
  planted.push_back("LTMP.link");
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    std::string file, why;
    ASSERT_EQ(LockIn(dir_, "LCK..ttyS9", getpid(), &file, &why), LockOutcome::kTaken) << why;
    EXPECT_EQ(ReadFile(file), TextPid(getpid()));
    UnlockDevice(file);
    std::vector<std::string> want = planted;
    want.push_back("victim");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Entries(dir_), want);
  }
  EXPECT_EQ(ReadFile(victim), "keep\n");
}

// LockIn, failing the test rather than hanging it should LockIn wait on
// a named pipe at file: a writer that comes and goes ends the wait.
LockOutcome LockInWithoutWaiting(const std::string& dir, const std::string& name,
                                 const std::string& file, std::string* lockFile, std::string* why) {
  auto result =
      std::async(std::launch::async, [&] { return LockIn(dir, name, getpid(), lockFile, why); });
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "waited on " << file;
    int fd = open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  return result.get();
}

// What stands at the lock's name and is no lock file is neither followed
// nor removed: the client is turned away with what it is.
TEST_F(LockDirTest, SomethingOtherThanALockFileAtTheNameIsNamedAndLeftAlone) {
  const std::string file = dir_ + "/LCK..ttyS9";
  const std::string target = dir_ + "/target";
  const std::string stale = TextPid(DeadPid());
  const struct {
    const char* what;
    std::function<int()> make;
  } cases[] = {
      {"a symbolic link", [&] { return symlink(target.c_str(), file.c_str()); }},
      {"a symbolic link", [&] { return symlink((dir_ + "/none").c_str(), file.c_str()); }},
      {"a directory", [&] { return mkdir(file.c_str(), 0755); }},
      {"a named pipe", [&] { return mkfifo(file.c_str(), 0644); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(target, stale);
    ASSERT_EQ(c.make(), 0) << std::strerror(errno);
    struct stat before {};
    ASSERT_EQ(lstat(file.c_str(), &before), 0);
    std::string taken, why;
    EXPECT_EQ(LockInWithoutWaiting(dir_, "LCK..ttyS9", file, &taken, &why), LockOutcome::kHeld);
    EXPECT_EQ(why, "locked (" + file + " is " + c.what + ", not a lock file)");
    EXPECT_TRUE(taken.empty());
    struct stat after {};
    ASSERT_EQ(lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(ReadFile(target), stale);
    std::system(("rm -rf '" + file + "'").c_str());
  }
}

// Root may remove any file: the case is one for other users, and is run as one.
TEST_F(LockDirTest, AStaleLockThatCannotBeRemovedTurnsTheClientAway) {
  // The lock sits in a directory this user may not remove files from,
  // while it may write the temporary file beside it: as another user's lock
  // in a shared directory with the sticky bit.
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  const std::string sub = dir_ + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const std::string file = sub + "/LCK..ttyS9";
  const long dead = DeadPid();
  const struct {
    std::string content;
    std::string owner;
  } cases[] = {
      {TextPid(dead), "process " + std::to_string(dead)},
      {"garbage\n", "an unknown process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(chmod(sub.c_str(), 0755), 0);
    WriteFile(file, c.content);
    Age(file, 60);
    ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
    std::string taken, why;
    EXPECT_EQ(LockInAsUser(dir_, "sub/LCK..ttyS9", &taken, &why), LockOutcome::kHeld);
    EXPECT_EQ(why,
              "stale lock of " + c.owner + " cannot be removed (" + file + ": Permission denied)");
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(ReadFile(file), c.content);
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"sub"});
  }
}

// A lock file this user may not read names its holder to nobody: it is
// taken for held.
TEST_F(LockDirTest, ALockThatCannotBeReadIsHeld) {
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  const std::string file = dir_ + "/LCK..ttyS9";
  WriteFile(file, TextPid(DeadPid()));
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  Age(file, 60);
  std::string taken, why;
  EXPECT_EQ(LockInAsUser(dir_, "LCK..ttyS9", &taken, &why), LockOutcome::kHeld);
  EXPECT_EQ(why, "locked by an unknown process (" + file + ": Permission denied)");
  EXPECT_EQ(access(file.c_str(), F_OK), 0);
}

TEST_F(LockDirTest, ADirectoryThatCannotTakeALockIsReportedNotFatal) {
  std::string file, why;
  EXPECT_EQ(LockIn(dir_ + "/none", "LCK..ttyS9", getpid(), &file, &why), LockOutcome::kUnusable);
  EXPECT_EQ(why, dir_ + "/none: No such file or directory");
  EXPECT_TRUE(file.empty());
}

// Where no lock can be taken, sessions go on without one, but not under a
// live holder's lock.
TEST_F(LockDirTest, ADirectoryThisUserMayNotWriteStillHonoursALiveLock) {
  const std::string file = dir_ + "/LCK..ttyS9";
  const LiveChild holder;
  const std::string denied = dir_ + ": Permission denied";
  const struct {
    const char* form;
    std::string content;  // none for no lock at all
    int age;
    LockOutcome outcome;
    std::string why;
  } cases[] = {
      {"no lock", "", -1, LockOutcome::kUnusable, denied},
      {"live", TextPid(holder.pid()), 3600, LockOutcome::kHeld,
       "locked by process " + std::to_string(holder.pid()) + " (" + file + ")"},
      {"binary, live", BinaryPid(holder.pid()), 3600, LockOutcome::kHeld,
       "locked by process " + std::to_string(holder.pid()) + " (" + file + ")"},
      {"fresh garbage", "garbage\n", 0, LockOutcome::kHeld,
       "locked by an unknown process (" + file + ")"},
      {"fresh and empty", "", 0, LockOutcome::kHeld, "locked by an unknown process (" + file + ")"},
      {"dead", TextPid(DeadPid()), 0, LockOutcome::kUnusable, denied},
      // A lock that names no process is stale once it is old, as anywhere.
      {"old garbage", "garbage\n", 60, LockOutcome::kUnusable, denied},
      {"old and empty", "", 60, LockOutcome::kUnusable, denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    unlink(file.c_str());
    if (c.age >= 0) {
      WriteFile(file, c.content);
      if (c.age > 0) Age(file, c.age);
    }
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
    std::string taken, why;
    EXPECT_EQ(LockInAsUser(dir_, "LCK..ttyS9", &taken, &why), c.outcome);
    EXPECT_EQ(why, c.why);
    EXPECT_TRUE(taken.empty());
  }
}

}  // namespace
