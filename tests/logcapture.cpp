#include "logcapture.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "logger.h"

namespace {

std::mutex mu;
std::vector<std::string>* captured = nullptr;

// The logger hands over several lines at a time; they are kept one by one.
void Capture(const char* lines, size_t len) {
  std::lock_guard<std::mutex> lock(mu);
  if (captured == nullptr) return;
  size_t start = 0;
  while (start < len) {
    const void* nl = std::memchr(lines + start, '\n', len - start);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - lines) + 1 : len;
    captured->emplace_back(lines + start, end - start);
    start = end;
  }
}

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(mu);
    captured = new std::vector<std::string>();
  }
  // Not under mu: switching writers waits for the lines queued before.
  SetLogWriter(&Capture);
}

LogCapture::~LogCapture() {
  // Lines logged during the test that are still queued are captured first.
  SetLogWriter(nullptr);
  std::lock_guard<std::mutex> lock(mu);
  delete captured;
  captured = nullptr;
}

std::vector<std::string> LogCapture::Lines() const {
  // The log's own thread writes the lines: those logged before this call
  // are waited for. Not under mu, which the writer takes.
  FlushLog();
  std::lock_guard<std::mutex> lock(mu);
  return *captured;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const auto& l : Lines()) {
    std::string m = l.size() >= 20 ? l.substr(20) : l;
    if (!m.empty() && m.back() == '\n') m.pop_back();
    out.push_back(m);
  }
  return out;
}

size_t LogCapture::Count(const std::string& message) const {
  size_t n = 0;
  for (const auto& m : Messages()) n += m == message;
  return n;
}

bool LogCapture::WaitFor(const std::string& message, int timeoutMs) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Count(message) == 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
