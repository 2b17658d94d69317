#include "uucplock.h"

// Windows opens a port for one opener alone: no lock file is needed.
Err LockDevice(const std::string&, std::string* lockFile) {
  lockFile->clear();
  return Err{};
}

void UnlockDevice(const std::string&) {}

std::string LockFileName(const std::string&) { return std::string(); }

LockOutcome LockIn(const std::string&, const std::string&, long, std::string* lockFile,
                   std::string* why) {
  lockFile->clear();
  *why = "no lock files on Windows";
  return LockOutcome::kUnusable;
}
