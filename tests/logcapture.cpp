#include "logcapture.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "logger.h"

namespace {

std::mutex mu;
std::vector<std::string>* captured = nullptr;

void Capture(const char* line, size_t len) {
  std::lock_guard<std::mutex> lock(mu);
  if (captured != nullptr) captured->emplace_back(line, len);
}

}  // namespace

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lock(mu);
  captured = new std::vector<std::string>();
  SetLogWriter(&Capture);
}

LogCapture::~LogCapture() {
  SetLogWriter(nullptr);
  std::lock_guard<std::mutex> lock(mu);
  delete captured;
  captured = nullptr;
}

std::vector<std::string> LogCapture::Lines() const {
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
