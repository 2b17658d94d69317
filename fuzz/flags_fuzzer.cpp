// libFuzzer target for the command line. The input is the argument vector,
// each argument ended by a NUL byte; the first one is the program's name as
// invoked. Besides "does not crash", it checks what a user relies on: the
// outcome, the exact message forms and usage text, and that every value the
// parser accepts means the same when written out again.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "allow.h"
#include "flags.h"
#include "netaddr.h"
#include "runstate.h"
#include "usage_text.h"

namespace {

// Aborts so that libFuzzer stops and saves the input as a crash. The detail is printed through
// Quote, so control bytes in a fuzzed text do not reach the terminal raw.
[[noreturn]] void Violated(const char* what, const std::string& detail) {
  std::fprintf(stderr, "invariant violated: %s\n  %s\n", what, Quote(detail).c_str());
  std::abort();
}

// The detail is built by the caller even when the check holds, so its expression must be valid on
// the passing path too. Code after a Require may rely on the condition, because a failure never
// returns.
void Require(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) Violated(what, detail);
}

std::string ExpectedUsage(const std::string& program) { return UsageFor(program); }

// No length check is needed: compare cuts the count to what s has, and a shorter s then simply
// compares unequal.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The size test has to come first. With a longer suffix the subtraction would wrap and compare
// would throw std::out_of_range.
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Writes one code point as one to four bytes, e.g. 0xE9 becomes C3 A9. It does not reject
// surrogates or values above 0x10FFFF; Unquote filters those before calling.
void AppendUtf8(uint32_t r, std::string* out) {
  if (r < 0x80) {
    *out += static_cast<char>(r);
  } else if (r < 0x800) {
    *out += static_cast<char>(0xC0 | (r >> 6));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *out += static_cast<char>(0xE0 | (r >> 12));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (r >> 18));
    *out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Reads exactly count digits from position at. A count of 8 is the most a uint32_t can hold. On
// false, *value may be untouched or hold only the leading digits, so callers must not use it.
bool HexDigits(const std::string& s, size_t at, size_t count, uint32_t* value) {
  if (at + count > s.size()) return false;
  *value = 0;
  for (size_t i = at; i < at + count; i++) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;  // Quote writes lower-case hex only
    *value = *value * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

// Reads a double-quoted text as a user or a script would; false if it is not
// one. Printable characters stand as they are; everything else is escaped.
bool Unquote(const std::string& q, std::string* out) {
  // On false, out holds whatever was decoded before the bad spot; only a true result makes it
  // meaningful.
  out->clear();
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  // The bound stops before the closing quote. The loop header does not advance i: each branch must
  // add the length of what it consumed, or the loop would not end.
  for (size_t i = 1; i + 1 < q.size();) {
    unsigned char c = static_cast<unsigned char>(q[i]);
    // A bare quote here would mean the text had already ended. Bytes from 0x80 up pass, so UTF-8
    // characters may stand unescaped.
    if (c == '"' || c < 0x20 || c == 0x7F) return false;
    if (c != '\\') {
      *out += q[i++];
      continue;
    }
    // The character after the backslash must not be the closing quote itself. For the three
    // characters "\" i is 1 and 1 + 2 >= 3, so the text is refused instead of being read as an
    // escaped quote.
    if (i + 2 >= q.size()) return false;
    char e = q[i + 1];
    uint32_t v = 0;
    switch (e) {
      case 'a':
        *out += '\a';
        i += 2;
        break;
      case 'b':
        *out += '\b';
        i += 2;
        break;
      case 'f':
        *out += '\f';
        i += 2;
        break;
      case 'n':
        *out += '\n';
        i += 2;
        break;
      case 'r':
        *out += '\r';
        i += 2;
        break;
      case 't':
        *out += '\t';
        i += 2;
        break;
      case 'v':
        *out += '\v';
        i += 2;
        break;
      case '\\':
        *out += '\\';
        i += 2;
        break;
      case '"':
        *out += '"';
        i += 2;
        break;
      case 'x':
        if (!HexDigits(q, i + 2, 2, &v)) return false;
        *out += static_cast<char>(v);
        i += 4;
        break;
      case 'u':
        // Surrogates are not characters of their own and have no valid UTF-8 form, so an escape
        // that names one is refused.
        if (!HexDigits(q, i + 2, 4, &v) || (v >= 0xD800 && v <= 0xDFFF)) return false;
        AppendUtf8(v, out);
        i += 6;
        break;
      case 'U':
        // Eight digits can express more than Unicode holds, hence the upper limit that the
        // four-digit form does not need.
        if (!HexDigits(q, i + 2, 8, &v) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
          return false;
        AppendUtf8(v, out);
        i += 10;
        break;
      default:
        return false;
    }
  }
  return true;
}

// A quoted text is plain ASCII-safe for a log or a terminal: no raw control
// bytes, and it reads back to exactly the original.
void CheckQuote(const std::string& text) {
  const std::string q = Quote(text);
  std::string back;
  Require(Unquote(q, &back), "Quote gives a valid quoted text", q);
  Require(back == text, "Quote unquotes to its input", text);
}

// Writes v without a prefix, in lower case, for bases 2 to 16. Digits come out lowest first and
// are put in front: 10 in base 2 gives 0, 10, 010, 1010.
std::string InBase(uint64_t v, unsigned base) {
  // The loop below would give an empty text for zero.
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), "0123456789abcdef"[v % base]);
    v /= base;
  }
  return s;
}

// A number that parses reads the same in every notation the parser offers,
// and the signed and unsigned readings of an unsigned text agree.
void CheckNumbers(const std::string& text) {
  uint64_t u = 0;
  const NumError ue = ParseUint64(text, &u);
  if (ue == NumError::kNone) {
    // For u = 8 the texts are 8, 0x8, 0X8, 0b1000, 0o10 and 010; the last one holds the parser to
    // reading a leading zero as octal.
    for (const std::string& again :
         {std::to_string(u), "0x" + InBase(u, 16), "0X" + InBase(u, 16), "0b" + InBase(u, 2),
          "0o" + InBase(u, 8), "0" + InBase(u, 8)}) {
      // Starts at 1 so that a parser that reports success without writing the result is caught for
      // every u but 1.
      uint64_t v = 1;
      Require(ParseUint64(again, &v) == NumError::kNone && v == u, "unsigned value round-trips",
              text + " / " + again);
    }
  }
  // Signed and empty texts are left out: the block compares with the unsigned reading and also
  // puts its own minus in front, which would double an existing sign.
  if (!text.empty() && text[0] != '+' && text[0] != '-') {
    // 2^63 is one more than the largest int64_t, yet it is the magnitude of the smallest. That is
    // why the plain reading needs u < limit and the negated one allows u <= limit.
    const uint64_t limit = uint64_t(1) << 63;
    int64_t s = 0;
    const NumError se = ParseInt64(text, &s);
    if (ue == NumError::kNone && u < limit) {
      Require(se == NumError::kNone && static_cast<uint64_t>(s) == u, "signed reading agrees",
              text);
    } else {
      // A text that is fine as unsigned but too large here must be a range error; one that already
      // failed must fail for the same reason. So 9223372036854775808 gives kRange, and a syntax
      // error stays a syntax error.
      Require(se == (ue == NumError::kNone ? NumError::kRange : ue), "signed reading fails alike",
              text);
    }
    int64_t neg = 0;
    const NumError ne = ParseInt64("-" + text, &neg);
    if (ue == NumError::kNone && u <= limit) {
      // The negation is done in unsigned arithmetic, which wraps instead of overflowing. For u =
      // 2^63, 0 - u is 2^63 again, and the cast makes it the smallest int64_t.
      Require(ne == NumError::kNone && neg == static_cast<int64_t>(0 - u), "negated reading agrees",
              text);
    } else {
      Require(ne == (ue == NumError::kNone ? NumError::kRange : ue), "negated reading fails alike",
              text);
    }
  }
  // Unlike the block above, this also covers texts that carry their own sign.
  int64_t s = 0;
  if (ParseInt64(text, &s) == NumError::kNone) {
    // Converting before negating keeps the smallest int64_t from overflowing; its magnitude is
    // 2^63.
    const uint64_t mag = s < 0 ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
    // Values from zero up get an explicit plus, so that sign is tried too, e.g. +0x0 for zero.
    const std::string sign = s < 0 ? "-" : "+";
    for (const std::string& again :
         {std::to_string(s), sign + "0x" + InBase(mag, 16), sign + "0b" + InBase(mag, 2)}) {
      int64_t v = 1;
      Require(ParseInt64(again, &v) == NumError::kNone && v == s, "signed value round-trips",
              text + " / " + again);
    }
  }
}

// The option a command-line argument names: dashes and any "=value" removed.
bool NamesOption(const std::string& arg, const std::string& name, bool withValue) {
  // Without withValue the whole argument must match, so a caller can pass "baud=x" as the name to
  // look for exactly -baud=x or --baud=x. With withValue, anything may follow the "=", even
  // nothing.
  for (const std::string& dashes : {"-", "--"}) {
    if (arg == dashes + name && !withValue) return true;
    if (withValue && StartsWith(arg, dashes + name + "=")) return true;
  }
  return false;
}

// The predicate is a plain function pointer, so the lambdas passed in cannot capture; x carries
// the one text they need.
bool SomeArg(const std::vector<std::string>& args,
             bool (*pred)(const std::string&, const std::string&), const std::string& x) {
  for (const auto& a : args) {
    if (pred(a, x)) return true;
  }
  return false;
}

// Takes the message apart by its prefix, recovers the name or value it quotes, and checks that
// against both the arguments and the parsing functions. Each recognised form returns; reaching the
// end is a violation. A new message form or option has to be added to the lists here.
void CheckErrorMessage(const std::string& m, const std::vector<std::string>& args) {
  static const std::string kUndefined = "flag provided but not defined: -";
  static const std::string kNeedsArg = "flag needs an argument: -";
  static const std::string kInvalid = "invalid value ";
  static const std::string kBadSyntax = "bad flag syntax: ";
  static const std::string kBadBool = "invalid boolean value ";
  {
    // -allow's causes name the entry that is wrong.
    // The value may hold that text too: the quoted value is the one that
    // unquotes whole.
    const std::string mid = " for flag -allow: ";
    // Tries each place where the text occurs. For a value such as x" for flag -allow: the first
    // cut ends in an escaped quote, which Unquote refuses, so the search goes on. A message about
    // another flag finds no fitting cut and falls through to the checks below.
    for (size_t at = m.find(mid); StartsWith(m, kInvalid) && at != std::string::npos;
         at = m.find(mid, at + 1)) {
      std::string value;
      // The position can lie inside the prefix: in "invalid value for flag -allow: " it is 13
      // while the prefix has 14 characters. Without the test the length would wrap.
      if (at < kInvalid.size() || !Unquote(m.substr(kInvalid.size(), at - kInvalid.size()), &value))
        continue;
      Require(CheckAllowValue(value) == m.substr(at + mid.size()), "invalid -allow's cause", m);
      return;
    }
  }
  if (StartsWith(m, kBadBool)) {
    // A boolean's value only ever comes after "=": never the next argument.
    std::string flag;
    // These are the options that take a boolean; flag stays empty when the message ends in none of
    // them.
    for (const char* b : {"rfc2217", "takeover", "version"}) {
      if (EndsWith(m, std::string(" for -") + b + ": parse error")) flag = b;
    }
    const std::string tail = " for -" + flag + ": parse error";
    // The two lengths are added so that prefix and tail cannot overlap, which keeps the
    // subtraction below from wrapping.
    Require(!flag.empty() && m.size() >= kBadBool.size() + tail.size(),
            "invalid-boolean message has its form", m);
    const std::string quoted = m.substr(kBadBool.size(), m.size() - kBadBool.size() - tail.size());
    std::string value;
    // Quoting the value again demands the very spelling Quote gives, not just some escape that
    // means the same.
    Require(Unquote(quoted, &value) && Quote(value) == quoted, "invalid boolean is quoted", m);
    bool b = false;
    Require(!ParseBool(value, &b), "an invalid boolean does not parse", m);
    // The value is joined to the name, so the whole argument must be -version=maybe or
    // --version=maybe; the two words -version maybe do not count.
    Require(SomeArg(
                args,
                [](const std::string& a, const std::string& given) {
                  return NamesOption(a, given, false);
                },
                flag + "=" + value),
            "invalid boolean was given with =", m);
    return;
  }
  if (StartsWith(m, kUndefined)) {
    const std::string name = m.substr(kUndefined.size());
    // An argument like -x=1 must be reported as x, without its value.
    Require(!name.empty() && name.find('=') == std::string::npos, "undefined flag is a bare name",
            m);
    Require(name != "port" && name != "baud" && name != "listen" && name != "bind" &&
                name != "allow" && name != "rfc2217" && name != "takeover" &&
                name != "control-batch" && name != "clients" && name != "hold" &&
                name != "version" && name != "h" && name != "help",
            "a known flag is not reported undefined", m);
    // The reported name may have come from either form, alone or with a value.
    Require(SomeArg(
                args,
                [](const std::string& a, const std::string& n) {
                  return NamesOption(a, n, false) || NamesOption(a, n, true);
                },
                name),
            "undefined flag was given", m);
    return;
  }
  if (StartsWith(m, kNeedsArg)) {
    const std::string name = m.substr(kNeedsArg.size());
    // The boolean options are absent because they are complete without a value.
    Require(name == "port" || name == "baud" || name == "listen" || name == "bind" ||
                name == "allow" || name == "control-batch" || name == "clients" || name == "hold",
            "missing argument names a flag", m);
    // Had the flag stood earlier, the next word would have been taken as its value.
    Require(NamesOption(args.back(), name, false), "missing argument is the last flag", m);
    return;
  }
  if (StartsWith(m, kInvalid)) {
    // -allow was dealt with above. -port is in neither place, so an invalid-value message about it
    // ends in the violation below.
    for (const std::string name : {"baud", "listen", "bind", "control-batch", "clients", "hold"}) {
      for (const std::string cause :
           {"parse error", "value out of range", "not an IP address or localhost"}) {
        const std::string tail = " for flag -" + name + ": " + cause;
        // The length test keeps prefix and tail from sharing characters before the middle is cut
        // out.
        if (!EndsWith(m, tail) || m.size() < kInvalid.size() + tail.size()) continue;
        const std::string quoted =
            m.substr(kInvalid.size(), m.size() - kInvalid.size() - tail.size());
        std::string value;
        if (!Unquote(quoted, &value)) continue;
        Require(Quote(value) == quoted, "invalid value is quoted", m);
        if (name == "bind") {
          Require(CheckBindValue(value) == cause, "invalid value's cause", m);
        } else {
          // Parses the value again and applies the flag's own limits, to find out which cause the
          // message should have given.
          NumError e;
          if (name == "baud") {
            // A line speed is 1 to 2^32-1: other numbers do not fit it.
            int64_t v;
            e = ParseInt64(value, &v);
            // The limits count only after a successful parse, since v is not otherwise known to be
            // set. For -baud, 0 and 4294967296 become kRange, while abc stays kSyntax.
            if (e == NumError::kNone && (v < 1 || v > int64_t{UINT32_MAX})) e = NumError::kRange;
          } else if (name == "clients") {
            // At least one client.
            int64_t v;
            e = ParseInt64(value, &v);
            if (e == NumError::kNone && v < 1) e = NumError::kRange;
          } else if (name == "control-batch" || name == "hold") {
            // A duration in Go's form, never negative.
            int64_t ns;
            // ParseDuration only says yes or no, so each failure counts as syntax, and the range
            // cause is left for negative durations.
            e = ParseDuration(value, &ns) ? NumError::kNone : NumError::kSyntax;
            if (e == NumError::kNone && ns < 0) e = NumError::kRange;
          } else {
            // Only -listen gets here; its value is judged by ParseUint64 alone.
            uint64_t v;
            e = ParseUint64(value, &v);
          }
          Require(e == (cause == "parse error"          ? NumError::kSyntax
                        : cause == "value out of range" ? NumError::kRange
                                                        : NumError::kNone),
                  "invalid value's cause", m);
        }
        // The value may have come as -name=value in one argument or as the argument right after
        // -name; both are searched.
        bool given = false;
        for (size_t i = 0; i < args.size(); i++) {
          given =
              given || NamesOption(args[i], name + "=" + value, false) ||
              (NamesOption(args[i], name, false) && i + 1 < args.size() && args[i + 1] == value);
        }
        Require(given, "invalid value was given", m);
        return;
      }
    }
    // No flag and cause fitted. Violated does not return, so control never reaches the next form.
    Violated("invalid-value message has its form", m);
  }
  if (StartsWith(m, kBadSyntax)) {
    const std::string arg = m.substr(kBadSyntax.size());
    // Bad syntax is a third dash or an "=" right after the dashes, which leaves the name empty.
    Require(StartsWith(arg, "---") || StartsWith(arg, "-=") || StartsWith(arg, "--="),
            "bad syntax is bad", m);
    Require(SomeArg(
                args, [](const std::string& a, const std::string& x) { return a == x; }, arg),
            "bad syntax quotes an argument", m);
    return;
  }
  Violated("message is one of the five forms", m);
}

// What the parser left over is the tail of the arguments where the options
// end: after a "--" or at a word that is no option. The line that names it
// is one line of printable text that reads back as exactly those words.
void CheckIgnored(const std::vector<std::string>& args, const std::vector<std::string>& ignored) {
  // The size is compared first, because the iterator arithmetic after it would otherwise start
  // before the first argument.
  Require(ignored.size() <= args.size() &&
              std::equal(ignored.begin(), ignored.end(), args.end() - ignored.size()),
          "what is ignored is the arguments' tail");
  // Index of the first ignored word. For -port x -- a b with a and b ignored it is 3, and args[2]
  // is the "--".
  const size_t at = args.size() - ignored.size();
  if (!ignored.empty()) {
    const std::string& first = ignored.front();
    // An empty word and a lone "-" are no options either; both are covered by the size test.
    Require((at > 0 && args[at - 1] == "--") || first.size() < 2 || first[0] != '-',
            "options end after -- or at a word that is no option", first);
  }
  const std::string line = IgnoredText(ignored);
  const std::string prefix = "Ignoring arguments after the options:";
  Require(line.empty() == ignored.empty(), "a line exactly when something is ignored", line);
  if (line.empty()) return;
  Require(StartsWith(line, prefix), "the line has its form", line);
  // Bytes from 0x80 up are allowed, so only ASCII control bytes and DEL fail here.
  for (char c : line) {
    const auto b = static_cast<unsigned char>(c);
    Require(b >= 0x20 && b != 0x7F, "the line holds no control byte", line);
  }
  std::vector<std::string> back;
  // At the top of each round i stands on the space before a word; at the bottom it is moved to the
  // end of that word. The words a and b c thus have to appear as a "b c".
  for (size_t i = prefix.size(); i < line.size();) {
    Require(line[i] == ' ', "words are separated by single spaces", line);
    size_t end = ++i;
    if (i < line.size() && line[i] == '"') {
      for (end = i + 1; end < line.size() && line[end] != '"'; end++) {
        // Skips the escaped character, so \" does not end the word. After a final backslash end
        // can pass the line's size, which the check after the loop catches.
        if (line[end] == '\\') end++;
      }
      Require(end < line.size(), "a quoted word is closed", line);
      // Takes in the closing quote, which Unquote expects to see.
      end++;
      std::string word;
      Require(Unquote(line.substr(i, end - i), &word), "a quoted word unquotes", line);
      back.push_back(word);
    } else {
      end = line.find(' ', i);
      if (end == std::string::npos) end = line.size();
      // Two spaces in a row or one at the end of the line fail here. An empty word can therefore
      // only be shown as a pair of quotes.
      Require(end > i, "a plain word is not empty", line);
      back.push_back(line.substr(i, end - i));
    }
    i = end;
  }
  // Compares number, order and content at once, so a word that was split or merged is noticed.
  Require(back == ignored, "the line reads back as the ignored words", line);
}

// An accepted -bind value means addresses that, written out as the log
// writes them, read back as the same addresses.
void CheckBind(const std::string& bind) {
  std::vector<NetAddr> addrs;
  Require(ParseBindAddrs(bind, &addrs), "an accepted -bind value parses", bind);
  for (const NetAddr& a : addrs) {
    std::string host = FormatAddr(a);
    host.resize(host.size() - 2);  // ":0"
    if (a.v6) host = host.substr(1, host.size() - 2);
    std::vector<NetAddr> back;
    // One written address must give exactly one back. All 16 bytes are compared for IPv4 too, so
    // the part of ip that such an address does not need must be filled the same way each time.
    Require(ParseBindAddrs(host, &back) && back.size() == 1 && back[0].v6 == a.v6 &&
                std::equal(a.ip, a.ip + 16, back[0].ip) && back[0].zone == a.zone,
            "a bind address reads back as itself", bind + " / " + host);
  }
}

// Whatever the command line set, writing the values out as a command line
// again sets them to the same.
void CheckRoundTrip() {
  // The options are globals that the second parse overwrites, so their values are copied first.
  // Then the numbers and booleans are set to something different, so that an option the parse
  // fails to write shows up as a mismatch.
  const std::string port = *pPort;
  const int64_t baud = *pBaud;
  const uint64_t listen = *pListen;
  const bool rfc2217 = *pRfc2217;
  const bool version = *pVersion;
  const std::string bind = *pBind;
  const std::string allow = *pAllow;
  *pPort = "?";
  *pAllow = "?";
  *pBaud = baud ^ 1;
  *pListen = listen ^ 1;
  *pRfc2217 = !rfc2217;
  *pVersion = !version;
  *pBind = "?";
  // A boolean written alone is true; "=false" is the only way to say false.
  const std::vector<std::string> again = {"-port",
                                          port,
                                          rfc2217 ? "-rfc2217" : "--rfc2217=false",
                                          "--baud",
                                          std::to_string(baud),
                                          "-listen=0x" + InBase(listen, 16),
                                          "-bind=" + bind,
                                          "-allow",
                                          allow,
                                          version ? "--version=1" : "-version=0"};
  // The port and -allow texts are passed as separate words, so even a value that begins with a
  // dash must be taken as a value. An empty rest shows that none of these words ended the options
  // early.
  std::vector<std::string> rest;
  FlagSet::Result r = commandLine.Parse(again, &rest);
  Require(r.outcome == FlagSet::Outcome::kOk && rest.empty(), "written-out values parse",
          r.message);
  Require(*pPort == port && *pBaud == baud && *pListen == listen && *pRfc2217 == rfc2217 &&
              *pVersion == version && *pBind == bind && *pAllow == allow,
          "written-out values read the same", port);
}

}  // namespace

// Splits the input into words, checks numbers and quoting on each argument by itself, then parses
// them all and checks what the outcome promises.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    // Two NUL bytes in a row give an empty argument, which a real command line can hold as well.
    if (data[i] == 0) {
      words.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  // A last word without its NUL still counts, but a final NUL adds no empty word: both a NUL b and
  // a NUL b NUL give a and b.
  if (!cur.empty()) words.push_back(cur);
  const std::string program = words.empty() ? "serialgate" : words[0];
  std::vector<std::string> args;
  // With no words at all, begin() + 1 would be out of bounds; args then stays empty.
  if (!words.empty()) args.assign(words.begin() + 1, words.end());

  for (const auto& a : args) {
    CheckNumbers(a);
    // Looks also at the part after the first "=", so the number in -listen=0x10 is tested without
    // its flag name.
    const size_t eq = a.find('=');
    if (eq != std::string::npos) CheckNumbers(a.substr(eq + 1));
    CheckQuote(a);
  }
  CheckQuote(program);

  std::vector<std::string> ignored;
  // Sets the global option values that the checks for a successful parse read.
  const FlagSet::Result r = ParseCommandLine(args, &ignored);
  const std::string usage = commandLine.Usage(program);
  switch (r.outcome) {
    case FlagSet::Outcome::kOk: {
      Require(r.message.empty(), "success says nothing");
      CheckQuote(*pPort);
      // The same limits that CheckErrorMessage uses to expect a range error, seen from the
      // accepting side.
      Require(*pBaud >= 1 && *pBaud <= int64_t{UINT32_MAX}, "a baud taken is a line speed",
              std::to_string(*pBaud));
      CheckBind(*pBind);
      Require(CheckAllowValue(*pAllow).empty(), "an accepted -allow value parses", *pAllow);
      CheckIgnored(args, ignored);
      // Comes last because it overwrites the options and parses a second command line, while the
      // checks above read what the input itself set.
      CheckRoundTrip();
      break;
    }
    case FlagSet::Outcome::kHelp:
      // Exit status 0 with the usage alone.
      Require(r.message.empty(), "help has no message", r.message);
      Require(usage == ExpectedUsage(program), "usage text", usage);
      // The predicate does not use its second parameter, hence the empty text. It accepts a help
      // option anywhere among the arguments, with or without a value.
      Require(SomeArg(
                  args,
                  [](const std::string& a, const std::string&) {
                    return NamesOption(a, "h", false) || NamesOption(a, "h", true) ||
                           NamesOption(a, "help", false) || NamesOption(a, "help", true);
                  },
                  ""),
              "help was asked for");
      break;
    case FlagSet::Outcome::kError:
      // Exit status 2 with one message line and the usage.
      Require(!r.message.empty(), "an error has a message");
      // The leftover list belongs to a successful parse; after an error it must stay empty even if
      // words were not reached.
      Require(ignored.empty(), "an error ignores nothing");
      Require(usage == ExpectedUsage(program), "usage text", usage);
      CheckErrorMessage(r.message, args);
      break;
    default:
      // Prints the raw number, since a value outside the three outcomes has no name to show.
      Violated("outcome is ok, help or error", std::to_string(static_cast<int>(r.outcome)));
  }
  return 0;
}
