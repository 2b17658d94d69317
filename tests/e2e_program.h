// The program under test for the end-to-end tests: where it is, and when it
// has started.
#ifndef SERIALGATE_TESTS_E2E_PROGRAM_H_
#define SERIALGATE_TESTS_E2E_PROGRAM_H_

#include <cstdlib>
#include <string>
#include <thread>

#include "testutil.h"

// The one built beside these tests, unless the environment names another
// (a copy that an unprivileged user can run).
inline std::string ProgramPath() {
  const char* env = std::getenv("SERIALGATE_BIN");
  return env != nullptr && *env != '\0' ? env : SERIALGATE_BIN;
}

// Waits until the program has started and takes stop requests. It logs
// "Start exchange data" a moment before it subscribes to them, and a request
// in that moment ends it at once, as the system's default does.
inline bool WaitStarted(Proc& p, Ms timeout = Ms(5000)) {
  if (p.WaitForLine("Start exchange data", timeout) < 0) return false;
  std::this_thread::sleep_for(Ms(50));
  return true;
}

#endif  // SERIALGATE_TESTS_E2E_PROGRAM_H_
