// Captures the log lines written during a test.
#ifndef SERIALGATE_TESTS_LOGCAPTURE_H_
#define SERIALGATE_TESTS_LOGCAPTURE_H_

#include <string>
#include <vector>

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Whole lines, each with its stamp and trailing newline.
  std::vector<std::string> Lines() const;
  // Lines with the 20-character stamp and the newline removed.
  std::vector<std::string> Messages() const;
  size_t Count(const std::string& message) const;
  bool WaitFor(const std::string& message, int timeoutMs) const;
};

#endif  // SERIALGATE_TESTS_LOGCAPTURE_H_
