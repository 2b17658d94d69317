// The -bind cases that the native and the Wine end-to-end tests both run:
// which loopback clients the program serves and which it refuses.
#ifndef SERIALGATE_TESTS_BIND_CASES_H_
#define SERIALGATE_TESTS_BIND_CASES_H_

#include <vector>

struct BindCase {
  const char* bind;
  std::vector<const char*> served, refused;
};

inline std::vector<BindCase> BindCases() {
  return {
      {"127.0.0.1", {"127.0.0.1"}, {"::1"}},
      {"::1", {"::1"}, {"127.0.0.1"}},
      {"localhost", {"127.0.0.1", "::1"}, {}},
  };
}

#endif  // SERIALGATE_TESTS_BIND_CASES_H_
