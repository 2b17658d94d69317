#include "netaddr.h"

#include <chrono>
#include <cstdio>
#include <cstring>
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
    // The strict comparison keeps the first of equal runs. For 2001:0:0:1:0:0:0:1 the run of two
    // at group 1 gives way to the run of three at group 4, which prints 2001:0:0:1::1.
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
      // The loop's own i++ steps over the last group of the run.
      i += bestLen - 1;
      continue;
    }
    // After "::" the separator is already there.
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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal, four parts of 0 to 255 with no leading zeros: "010.0.0.1"
// is refused rather than read one way or the other (decimal, or octal as
// older parsers do).
bool ParseIPv4(const std::string& s, unsigned char* out) {
  size_t i = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
    size_t start = i;
    unsigned v = 0;
    // Stopping at three digits keeps v small; a fourth digit stays unread and fails the check for
    // the dot or for the end of the text.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      i++;
    }
    size_t digits = i - start;
    if (digits == 0 || v > 255 || (digits > 1 && s[start] == '0')) return false;
    // Written part by part, so a refused text can leave out partly filled.
    out[part] = static_cast<unsigned char>(v);
  }
  return i == s.size();
}

// Groups of one to four hex digits, at most one "::" standing for one or more
// zero groups, and optionally an IPv4 address in the last 32 bits.
bool ParseIPv6(const std::string& s, unsigned char* out) {
  // Parsed into a local buffer: out is untouched unless the whole text is good.
  unsigned char b[16] = {};
  size_t groups = 0;
  bool hasGap = false;
  size_t gap = 0;  // the group index where "::" stands
  size_t i = 0;
  if (s.compare(0, 2, "::") == 0) {
    hasGap = true;
    i = 2;
  }
  while (i < s.size()) {
    // More text after eight groups would write past the 16 bytes of b.
    if (groups == 8) return false;
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && HexDigit(s[i]) >= 0 && i - start < 4) {
      v = v * 16 + static_cast<unsigned>(HexDigit(s[i]));
      i++;
    }
    if (i < s.size() && s[i] == '.') {
      // The IPv4 tail takes the last two groups.
      if (groups > 6 || !ParseIPv4(s.substr(start), b + (groups * 2))) return false;
      groups += 2;
      break;
    }
    if (i == start) return false;
    b[groups * 2] = static_cast<unsigned char>(v >> 8);
    b[(groups * 2) + 1] = static_cast<unsigned char>(v);
    groups++;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    i++;
    if (i < s.size() && s[i] == ':') {
      if (hasGap) return false;
      hasGap = true;
      gap = groups;
      i++;
    } else if (i == s.size()) {
      return false;  // a lone trailing ":"
    }
  }
  if (!hasGap) {
    if (groups != 8) return false;
  } else {
    if (groups == 8) return false;  // "::" must stand for at least one group
    const size_t tail = groups - gap;
    // Groups were stored without the gap; those after it now move to the end. For "fe80::1:2",
    // groups is 3 and gap 1, so 4 bytes move from offset 2 to 12 and the 10 bytes from offset 2
    // are zeroed. The ranges can overlap, hence memmove.
    std::memmove(b + (16 - (tail * 2)), b + (gap * 2), tail * 2);
    std::memset(b + (gap * 2), 0, 16 - (groups * 2));
  }
  std::memcpy(out, b, 16);
  return true;
}

// A zone is printed in log lines: printable ASCII only, and nothing that
// would blur where the address ends.
bool ZoneOk(const std::string& zone) {
  if (zone.empty()) return false;
  for (char c : zone) {
    if (c <= ' ' || c > '~' || c == '%' || c == '[' || c == ']') return false;
  }
  return true;
}

}  // namespace

std::string FormatIP(const NetAddr& addr) {
  if (!addr.v6) return FormatIPv4(addr.ip);
  if (IsV4Mapped(addr.ip)) return FormatIPv4(addr.ip + 12);
  return FormatIPv6(addr.ip);
}

std::string FormatAddr(const NetAddr& addr) {
  std::string host = FormatIP(addr);
  if (addr.v6 && !IsV4Mapped(addr.ip)) {
    host = "[" + host + (addr.zone.empty() ? "" : "%" + addr.zone) + "]";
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

// The closed flag changes only the error's kind, not its text.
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

bool ParseBindAddrs(const std::string& text, std::vector<NetAddr>* out) {
  out->clear();
  if (text.empty()) return true;
  NetAddr a;
  if (text == "localhost") {
    a.ip[0] = 127;
    a.ip[3] = 1;
    out->push_back(a);
    NetAddr loop6;
    loop6.v6 = true;
    loop6.ip[15] = 1;
    out->push_back(loop6);
    return true;
  }
  if (ParseIPv4(text, a.ip)) {
    out->push_back(a);
    return true;
  }
  const size_t pct = text.find('%');
  // A failed ParseIPv4 may have left bytes in a.ip; success here overwrites all 16.
  if (!ParseIPv6(text.substr(0, pct), a.ip)) return false;
  if (pct != std::string::npos) {
    a.zone = text.substr(pct + 1);
    if (!ZoneOk(a.zone)) return false;
  }
  if (IsV4Mapped(a.ip)) {
    if (!a.zone.empty()) return false;
    std::memmove(a.ip, a.ip + 12, 4);
    std::memset(a.ip + 4, 0, 12);
  } else {
    a.v6 = true;
  }
  out->push_back(a);
  return true;
}

// An empty result means the value is valid.
std::string CheckBindValue(const std::string& value) {
  std::vector<NetAddr> addrs;
  return ParseBindAddrs(value, &addrs) ? std::string() : "not an IP address or localhost";
}

std::string ListenFailureText(const NetAddr& at, const std::string& cause) {
  return NetErrorText("listen", FormatAddr(at), "", cause);
}

bool NumericZone(const std::string& zone, uint32_t* index) {
  // UINT32_MAX has ten digits, and ten digits cannot overflow the 64-bit sum.
  if (zone.empty() || zone.size() > 10) return false;
  uint64_t v = 0;
  for (char c : zone) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *index = static_cast<uint32_t>(v);
  return true;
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
  // Rounded up, so 1 ns left gives 1 ms and not 0, which callers take as expired. A wait cut to
  // max ends early, and the caller has to ask again.
  int64_t ms = (deadlineNs - now + 999999) / 1000000;
  return ms > max ? max : ms;
}

bool DualStack(bool (*probe)()) {
  static std::once_flag once;
  static bool dual = false;
  // The first caller's probe decides for the whole process; simultaneous callers wait for it, and
  // later probes are not run.
  std::call_once(once, [probe] { dual = probe(); });
  return dual;
}
