/*
 * Turns command-line text into typed option values, and values back into text for messages and the
 * usage screen. Declaring an option stores a record with its default and hands the caller a
 * pointer into it; Parse later writes through the same record, so options have to be declared
 * before Parse runs and callers read their pointers afterwards. Parse picks the number, duration
 * or boolean parser by the option's kind and words its errors through Quote, so odd bytes in an
 * argument show up as escapes. The number parsers work on an unsigned magnitude first and apply
 * sign and limits last, which lets the most negative 64-bit value through without signed overflow.
 */
#include "flags.h"

#include <algorithm>
#include <cstdio>

namespace {

// Sets bit 0x20, which turns 'A'..'Z' into 'a'..'z' and leaves digits as they are. Other
// characters may change too, but none of them lands in 'a'..'z', so the range tests on the result
// hold.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoresOk(const std::string& s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  size_t start = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) start = 1;
  bool hex = false;
  i = start;
  // The prefix counts as a digit, so "0x_1F" passes. "_1", "1__0" and "1_" do not: the first two
  // have an underscore with no digit before it, the last ends on one.
  if (s.size() - start >= 2 && s[start] == '0' &&
      (Lower(s[start + 1]) == 'b' || Lower(s[start + 1]) == 'o' || Lower(s[start + 1]) == 'x')) {
    i = start + 2;
    saw = '0';
    hex = Lower(s[start + 1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Reads an unsigned number with no sign; a '+' or '-' is a syntax error here. On overflow *out is
// UINT64_MAX, on a syntax error 0.
NumError ParseUnsigned(const std::string& whole, uint64_t* out) {
  *out = 0;
  if (whole.empty()) return NumError::kSyntax;
  std::string s = whole;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s = s.substr(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s = s.substr(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s = s.substr(2);
    } else {
      // A leading 0 alone means octal: "010" is 8 and "08" is a syntax error. "0" leaves no
      // digits, so the loop does not run and the result is 0. "0x" without digits also comes here
      // and fails, as 'x' is no octal digit.
      base = 8;
      s = s.substr(1);
    }
  }
  // The smallest n for which n * base no longer fits 64 bits. For base 10 it is
  // 1844674407370955162, as ten times that is 18446744073709551620, past UINT64_MAX
  // (18446744073709551615).
  const uint64_t cutoff = UINT64_MAX / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumError::kSyntax;
    }
    // Letters up to 'z' got values up to 35 above, so this one test refuses '9' in octal as well
    // as 'g' in hexadecimal.
    if (d >= base) return NumError::kSyntax;
    // Overflow is reported as soon as it happens, even if a malformed
    // character follows.
    if (n >= cutoff) {
      *out = UINT64_MAX;
      return NumError::kRange;
    }
    n *= base;
    // The product fits, but adding the digit may still wrap: 18446744073709551610 + 6 becomes 0,
    // which is less than n and shows the overflow.
    uint64_t n1 = n + d;
    if (n1 < n) {
      *out = UINT64_MAX;
      return NumError::kRange;
    }
    n = n1;
  }
  // The loop skips underscores wherever they stand, so their places are checked here. It takes the
  // whole text, not s, because an underscore right after a prefix is allowed only while the prefix
  // can be seen.
  if (underscores && !UnderscoresOk(whole)) return NumError::kSyntax;
  *out = n;
  return NumError::kNone;
}

}  // namespace

// Unlike ParseUnsigned, leaves 0 in *out on overflow too, so a caller sees either a parsed value
// or 0.
NumError ParseUint64(const std::string& text, uint64_t* out) {
  uint64_t v = 0;
  NumError e = ParseUnsigned(text, &v);
  *out = e == NumError::kNone ? v : 0;
  return e;
}

// Takes off one sign and leaves the rest to ParseUnsigned, which refuses a second one ("+-5") and
// an empty remainder ("-"). *out is 0 on any error.
NumError ParseInt64(const std::string& text, int64_t* out) {
  *out = 0;
  if (text.empty()) return NumError::kSyntax;
  std::string s = text;
  bool neg = false;
  if (s[0] == '+') {
    s = s.substr(1);
  } else if (s[0] == '-') {
    neg = true;
    s = s.substr(1);
  }
  uint64_t un = 0;
  NumError e = ParseUnsigned(s, &un);
  if (e == NumError::kSyntax) return e;
  // The two signs have different limits: 2^63 is accepted after a minus as INT64_MIN, but is out
  // of range without one.
  const uint64_t cutoff = uint64_t(1) << 63;
  if (e == NumError::kRange || (!neg && un >= cutoff) || (neg && un > cutoff)) {
    return NumError::kRange;
  }
  // Magnitude 2^63 has no positive int64_t to negate, so INT64_MIN is written directly.
  if (neg) {
    *out = un == cutoff ? INT64_MIN : -static_cast<int64_t>(un);
  } else {
    *out = static_cast<int64_t>(un);
  }
  return NumError::kNone;
}

namespace {

// Digits at the front of s[*at...] as a number; false past 2^63.
bool LeadingInt(const std::string& s, size_t* at, uint64_t* v) {
  *v = 0;
  for (; *at < s.size() && s[*at] >= '0' && s[*at] <= '9'; (*at)++) {
    // Tested before multiplying so that the product cannot wrap: at most 922337203685477580 gets
    // through, and ten times that plus 9 is 9223372036854775809, which fits uint64_t and is left
    // to the next test.
    if (*v > (uint64_t{1} << 63) / 10) return false;
    *v = *v * 10 + static_cast<uint64_t>(s[*at] - '0');
    // 2^63 itself passes, since "-9223372036854775808ns" is a valid duration; ParseDuration
    // refuses it later when there is no minus.
    if (*v > uint64_t{1} << 63) return false;
  }
  return true;
}

// The digits after a decimal point as a fraction f / scale; digits past
// what 63 bits hold are read and dropped.
void LeadingFraction(const std::string& s, size_t* at, uint64_t* f, double* scale) {
  *f = 0;
  *scale = 1;
  bool overflow = false;
  for (; *at < s.size() && s[*at] >= '0' && s[*at] <= '9'; (*at)++) {
    // The loop goes on so that *at ends behind the last digit, where the unit starts. *f and
    // *scale stop growing together, so f / scale stays right to the digits kept.
    if (overflow) continue;
    if (*f > (uint64_t{1} << 63) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = *f * 10 + static_cast<uint64_t>(s[*at] - '0');
    if (y > uint64_t{1} << 63) {
      overflow = true;
      continue;
    }
    *f = y;
    *scale *= 10;
  }
}

// Nanoseconds in one unit, or 0 for an unknown one. An empty unit also gives 0, which is how "5"
// without a unit is refused.
uint64_t UnitNs(const std::string& unit) {
  static const struct {
    const char* name;
    uint64_t ns;
  } kUnits[] = {{"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
                {"\xCE\xBCs", 1000},                                          // U+03BC Greek mu
                {"ms", 1000000},     {"s", 1000000000}, {"m", 60000000000},  {"h", 3600000000000}};
  for (const auto& u : kUnits) {
    if (unit == u.name) return u.ns;
  }
  return 0;
}

}  // namespace

// Adds up number and unit pairs in d as a magnitude: "1h2m" is 3600000000000 + 120000000000 =
// 3720000000000. The sign is applied at the end, and *ns is written only on success.
bool ParseDuration(const std::string& text, int64_t* ns) {
  const std::string& s = text;
  size_t at = 0;
  bool negative = false;
  if (at < s.size() && (s[at] == '-' || s[at] == '+')) negative = s[at++] == '-';
  // Zero is the one number allowed without a unit, with or without a sign; "00" goes on to the
  // loop and fails for lack of one.
  if (s.substr(at) == "0") {
    *ns = 0;
    return true;
  }
  if (at == s.size()) return false;
  uint64_t d = 0;
  while (at < s.size()) {
    if (s[at] != '.' && (s[at] < '0' || s[at] > '9')) return false;
    const size_t intStart = at;
    uint64_t v = 0;
    if (!LeadingInt(s, &at, &v)) return false;
    // Digits are needed on at least one side of the point: "1.s" and ".5s" are both valid.
    const bool pre = at != intStart;
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (at < s.size() && s[at] == '.') {
      const size_t fracStart = ++at;
      LeadingFraction(s, &at, &f, &scale);
      post = at != fracStart;
    }
    if (!pre && !post) return false;  // "." or "-.s"
    // The unit is everything up to the next digit or point, so a sign in the middle becomes part
    // of it: "1h-2m" looks up "h-" and fails.
    const size_t unitStart = at;
    while (at < s.size() && s[at] != '.' && (s[at] < '0' || s[at] > '9')) at++;
    const uint64_t unit = UnitNs(s.substr(unitStart, at - unitStart));
    if (unit == 0) return false;  // none, or one Go does not know
    // Checked by division, as the product could wrap before it was compared.
    if (v > (uint64_t{1} << 63) / unit) return false;
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale 10, which adds 5 * (1000000000 / 10) = 500000000. The cast
      // drops what is under a nanosecond, so "1.5ns" gives 1.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > uint64_t{1} << 63) return false;
    }
    d += v;
    if (d > uint64_t{1} << 63) return false;
  }
  // As in ParseInt64, 2^63 is valid only with a minus and has to bypass the negation.
  if (negative) {
    *ns = d == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(d);
    return true;
  }
  if (d > static_cast<uint64_t>(INT64_MAX)) return false;
  *ns = static_cast<int64_t>(d);
  return true;
}

std::string FormatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  // Subtracting in unsigned arithmetic gives the right magnitude for INT64_MIN as well, where -ns
  // would overflow.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Digits of v / 10^prec with the fraction's trailing zeros dropped.
  auto fixed = [](uint64_t v, int prec) {
    std::string frac;
    bool print = false;
    for (int i = 0; i < prec; i++) {
      const char digit = static_cast<char>('0' + v % 10);
      // Digits come from the right, so nothing is kept until the first nonzero one: 1500000 with
      // prec 6 skips five zeros, keeps "5" and leaves 1, giving "1.5".
      print = print || digit != '0';
      if (print) frac.insert(frac.begin(), digit);
      v /= 10;
    }
    std::string out = std::to_string(v);
    if (!frac.empty()) out += "." + frac;
    return out;
  };
  std::string out;
  if (u < 1000000000) {
    // Under a second: the largest unit that leaves a whole number in front.
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = fixed(u, 3) + "\xC2\xB5s";
    } else {
      out = fixed(u, 6) + "ms";
    }
  } else {
    // Built from the right: 90000000000 gives "30s", then one whole minute makes it "1m30s". Once
    // a larger unit appears the smaller ones stay, so an hour is "1h0m0s".
    out = fixed(u % 60000000000, 9) + "s";
    u /= 60000000000;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

// Matches whole spellings, so "tRUE" is refused; *out is left alone on failure.
bool ParseBool(const std::string& text, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) {
      *out = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (text == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 if the bytes
// there are not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeUtf8(const std::string& s, size_t i, uint32_t* rune) {
  // Plain char may be signed, so bytes are read as unsigned before they are compared and shifted.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t len;
  uint32_t r, min;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length; a smaller result is an overlong form.
    // C0 80 decodes to 0, below 0x80, and is refused.
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the loop below may then read all its
  // bytes.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (byte(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

// Code points outside the letters, marks, numbers, punctuation and symbols
// (plus the ASCII space): controls, format characters, separators other than
// U+0020, private use and noncharacters. Unassigned code points are treated
// as printable, which only means they are shown as they are.
bool IsPrintable(uint32_t r) {
  static const struct {
    uint32_t lo, hi;
  } kNotPrintable[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
      {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Both ends of a range belong to it. U+0020 is in none, so a space counts as printable and
  // QuoteIfNeeded has to test for it itself.
  for (const auto& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  // The last two code points of every plane are noncharacters.
  return (r & 0xFFFE) != 0xFFFE;
}

}  // namespace

// Walks the text one code point at a time and copies printable ones byte for byte.
std::string Quote(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t r = 0;
    size_t len = DecodeUtf8(text, i, &r);
    // Only the one bad byte is escaped and decoding resumes at the next, so valid text behind it
    // is still recognised. A lone byte FF becomes \xff.
    if (len == 0) {
      unsigned char b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i++;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(text, i, len);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          char buf[16];
          if (r < 0x20 || r == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out += buf;
        }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Returns the text unchanged or quoted as a whole. A backslash alone does not cause quoting, and
// an empty text becomes a pair of quotes.
std::string QuoteIfNeeded(const std::string& text) {
  bool plain = !text.empty();
  for (size_t i = 0; plain && i < text.size();) {
    uint32_t r = 0;
    const size_t len = DecodeUtf8(text, i, &r);
    // Invalid UTF-8 gives len 0, which would keep i in place, but plain is then false and ends the
    // loop.
    plain = len > 0 && r != ' ' && r != '"' && IsPrintable(r);
    i += len;
  }
  return plain ? text : Quote(text);
}

namespace {

std::string InvalidValue(const std::string& value, const std::string& name,
                         const std::string& why) {
  return "invalid value " + Quote(value) + " for flag -" + name + ": " + why;
}

}  // namespace

// One declared option. Which value field is in use follows from kind; kInt and kDuration share
// intValue and its limits. The pointers given to callers point at these fields, so a Flag must not
// move or be replaced while the set lives.
struct FlagSet::Flag {
  enum class Kind { kString, kInt, kUint, kBool, kDuration } kind = Kind::kString;
  std::string name;
  std::string help;
  // The default as text, kept at declaration because Parse overwrites the value itself; Usage
  // shows it unless defIsZero is set.
  std::string defText;
  bool defIsZero = false;
  std::string stringValue;
  Check check = nullptr;
  int64_t intValue = 0;
  int64_t intMin = INT64_MIN, intMax = INT64_MAX;
  uint64_t uintValue = 0;
  bool boolValue = false;
};

// Defined here, where Flag is complete, since destroying the unique_ptrs in flags_ needs the full
// type.
FlagSet::FlagSet() = default;
FlagSet::~FlagSet() = default;

// Each Flag has its own allocation, so its address holds when flags_ grows. Names are not checked
// for duplicates; Find returns the one declared first.
FlagSet::Flag* FlagSet::Add(const std::string& name, const std::string& help) {
  flags_.push_back(std::make_unique<Flag>());
  Flag* f = flags_.back().get();
  f->name = name;
  f->help = help;
  return f;
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& help, Check check) {
  Flag* f = Add(name, help);
  f->kind = Flag::Kind::kString;
  f->check = check;
  f->defText = def;
  f->defIsZero = def.empty();
  f->stringValue = def;
  return &f->stringValue;
}

int64_t* FlagSet::Int64(const std::string& name, int64_t def, const std::string& help, int64_t min,
                        int64_t max) {
  Flag* f = Add(name, help);
  f->kind = Flag::Kind::kInt;
  f->intMin = min;
  f->intMax = max;
  f->defText = std::to_string(def);
  f->defIsZero = def == 0;
  f->intValue = def;
  return &f->intValue;
}

uint64_t* FlagSet::Uint64(const std::string& name, uint64_t def, const std::string& help) {
  Flag* f = Add(name, help);
  f->kind = Flag::Kind::kUint;
  f->defText = std::to_string(def);
  f->defIsZero = def == 0;
  f->uintValue = def;
  return &f->uintValue;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& help) {
  Flag* f = Add(name, help);
  f->kind = Flag::Kind::kBool;
  f->defText = def ? "true" : "false";
  f->defIsZero = !def;
  f->boolValue = def;
  return &f->boolValue;
}

int64_t* FlagSet::Duration(const std::string& name, int64_t def, const std::string& help) {
  Flag* f = Add(name, help);
  f->kind = Flag::Kind::kDuration;
  // Makes Parse refuse negative durations as out of range; the default is not tested against it.
  f->intMin = 0;
  f->defText = FormatDuration(def);
  f->defIsZero = def == 0;
  f->intValue = def;
  return &f->intValue;
}

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

// Stores values as it goes: an option given twice keeps the last value, and after an error those
// already read stay set. *rest is written only on success.
FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args,
                               std::vector<std::string>* rest) {
  auto fail = [](std::string message) {
    Result r;
    r.outcome = Outcome::kError;
    r.message = std::move(message);
    return r;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        i++;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Refuses "---x" and "-=x", which have no usable name after the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    i++;
    bool hasValue = false;
    std::string value;
    // Splits at the first '=', so the value may contain more of them, and "-name=" gives an empty
    // value rather than none.
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      // Help applies only when the program has not declared an option of that name.
      if (name == "help" || name == "h") {
        Result r;
        r.outcome = Outcome::kHelp;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->kind == Flag::Kind::kBool) {
      // A boolean never takes the next argument: alone it means true.
      if (!hasValue) value = "true";
      if (!ParseBool(value, &f->boolValue)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      // In "-v false", with v a boolean, v becomes true and "false" is the next argument, which
      // ends the options.
      continue;
    }
    // The next argument is taken whatever it looks like, so "-n -5" sets n to -5.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    NumError e = NumError::kNone;
    switch (f->kind) {
      case Flag::Kind::kString:
        if (f->check != nullptr) {
          std::string why = f->check(value);
          if (!why.empty()) return fail(InvalidValue(value, name, why));
        }
        f->stringValue = value;
        break;
      case Flag::Kind::kInt: {
        int64_t v;
        e = ParseInt64(value, &v);
        // The option's own limits are reported in the same words as a number too large for its
        // type.
        if (e == NumError::kNone && (v < f->intMin || v > f->intMax)) e = NumError::kRange;
        if (e == NumError::kNone) f->intValue = v;
        break;
      }
      case Flag::Kind::kUint: {
        uint64_t v;
        e = ParseUint64(value, &v);
        if (e == NumError::kNone) f->uintValue = v;
        break;
      }
      case Flag::Kind::kDuration: {
        int64_t v;
        // ParseDuration tells only success or failure, so a duration too long for 64 bits is
        // reported as a parse error, not as out of range.
        e = ParseDuration(value, &v) ? NumError::kNone : NumError::kSyntax;
        if (e == NumError::kNone && v < f->intMin) e = NumError::kRange;
        if (e == NumError::kNone) f->intValue = v;
        break;
      }
      case Flag::Kind::kBool:
        break;  // handled above
    }
    if (e != NumError::kNone) {
      return fail(
          InvalidValue(value, name, e == NumError::kSyntax ? "parse error" : "value out of range"));
    }
  }
  // i is now the first argument not consumed, past a "--" if there was one.
  if (rest != nullptr) rest->assign(args.begin() + static_cast<long>(i), args.end());
  return Result{};
}

std::string FlagSet::Usage(const std::string& program) const {
  // Sorts pointers, as the method is const and flags_ keeps the order of declaration.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    switch (f->kind) {
      case Flag::Kind::kString:
        line += " string";
        break;
      case Flag::Kind::kInt:
        line += " int";
        break;
      case Flag::Kind::kUint:
        line += " uint";
        break;
      case Flag::Kind::kDuration:
        line += " duration";
        break;
      case Flag::Kind::kBool:
        break;  // Go lists a boolean with no type word
    }
    line += "\n    \t";
    for (char c : f->help) {
      line += c;
      // Indents further lines of a help text like the first.
      if (c == '\n') line += "    \t";
    }
    if (!f->defIsZero) {
      line += " (default ";
      // Text defaults are quoted so that spaces and control characters show; the others are
      // printed as stored, for example " (default 1m30s)".
      line += f->kind == Flag::Kind::kString ? Quote(f->defText) : f->defText;
      line += ")";
    }
    out += line + "\n";
  }
  return out;
}
