#include "netaddr.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "net.h"
#include "sys.h"

namespace {

std::string FormatIPv4(const unsigned char* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// RFC 5952: lower-case hex, no leading zeros, the longest run of two or more
// zero groups (the first of equal runs) written as "::".
std::string FormatIPv6(const unsigned char* b) {
  unsigned groups[8];
  for (int i = 0; i < 8; i++) groups[i] = (unsigned(b[size_t{2} * i]) << 8) | b[size_t{2} * i + 1];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

bool IsV4Mapped(const unsigned char* b) {
  for (int i = 0; i < 10; i++) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

std::string FormatAddr(const NetAddr& addr) {
  std::string host;
  if (!addr.v6) {
    host = FormatIPv4(addr.ip);
  } else if (IsV4Mapped(addr.ip)) {
    host = FormatIPv4(addr.ip + 12);
  } else {
    host = "[" + FormatIPv6(addr.ip) + "]";
  }
  return host + ":" + std::to_string(addr.port);
}

std::string NetErrorText(const std::string& op, const std::string& local, const std::string& remote,
                         const std::string& cause) {
  std::string out = op + " tcp";
  if (!local.empty() && !remote.empty()) {
    out += " " + local + "->" + remote;
  } else if (!local.empty()) {
    out += " " + local;
  } else if (!remote.empty()) {
    out += " " + remote;
  }
  return out + ": " + cause;
}

Err NetErr(const std::string& op, const std::string& local, const std::string& remote,
           const std::string& cause, bool closed) {
  return MakeErr(NetErrorText(op, local, remote, cause),
                 closed ? ErrKind::kClosed : ErrKind::kOther);
}

std::string SyscallCause(const char* call, long code) {
  return std::string(call) + ": " + SystemMessage(code);
}

std::string InvalidPortText(uint64_t port) {
  return NetErrorText("listen", "", "", "address " + std::to_string(port) + ": invalid port");
}

std::string ListenFailureText(uint64_t port, const char* call, long code) {
  return NetErrorText("listen", "0.0.0.0:" + std::to_string(port), "", SyscallCause(call, code));
}

int64_t DeadlineNs(Deadline deadline) {
  int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  // 0 means "no deadline", so a real deadline at the clock's epoch moves by 1 ns.
  if (ns == 0 && deadline != Deadline{}) ns = 1;
  return ns;
}

int64_t WaitMsUntil(int64_t deadlineNs, int64_t max) {
  if (deadlineNs == 0) return -1;
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  if (now >= deadlineNs) return 0;
  int64_t ms = (deadlineNs - now + 999999) / 1000000;
  return ms > max ? max : ms;
}

bool DualStack(bool (*probe)()) {
  static std::once_flag once;
  static bool dual = false;
  std::call_once(once, [probe] { dual = probe(); });
  return dual;
}

TcpTimers tcpTimers;
