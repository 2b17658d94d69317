// A small command-line flag set: named string, signed and unsigned 64-bit
// options written -name value, -name=value or with two dashes, and boolean
// options written -name or -name=value, which never take the next argument.
#ifndef SERIALGATE_FLAGS_H_
#define SERIALGATE_FLAGS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class NumError { kNone, kSyntax, kRange };

// Integer syntax with an optional base prefix (0b, 0o, 0x, or a leading 0
// for octal) and underscores between digits.
NumError ParseInt64(const std::string& text, int64_t* out);
NumError ParseUint64(const std::string& text, uint64_t* out);

// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
bool ParseBool(const std::string& text, bool* out);

// A duration as Go writes it: an optional sign, then one or more decimal
// numbers, each with an optional fraction and a unit (ns, us, ms, s, m, h;
// for microseconds also U+00B5 or U+03BC before the s), as in "150ms",
// "1.5s" or "1h2m"; "0" alone is zero. False when the text is none or the
// value exceeds 64 bits of nanoseconds.
bool ParseDuration(const std::string& text, int64_t* ns);

// The shortest form ParseDuration reads back, as Go prints it ("150ms",
// "1m30s", "0s").
std::string FormatDuration(int64_t ns);

// Double-quoted text with backslash escapes for anything not printable.
std::string Quote(const std::string& text);

// The text as it stands where that reads back unmistakably among words
// joined by single spaces: not empty, printable, with no space and no double
// quote. Otherwise Quote(text), so that a word cannot pass for two, break
// the line or look like a quoted one.
std::string QuoteIfNeeded(const std::string& text);

class FlagSet {
 public:
  enum class Outcome {
    kOk,
    kHelp,   // -h or -help: print the usage alone, exit status 0
    kError,  // print the message and the usage, exit status 2
  };
  struct Result {
    Outcome outcome = Outcome::kOk;
    std::string message;
  };

  FlagSet();
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Why a text option refuses a value; empty when the value is accepted.
  using Check = std::string (*)(const std::string& value);

  // Declares an option; the returned pointer stays valid for the set's life.
  // A text option with a check takes only the values it accepts; the
  // default is not checked. A number outside min..max is refused like one
  // that does not fit its type.
  std::string* String(const std::string& name, const std::string& def, const std::string& help,
                      Check check = nullptr);
  int64_t* Int64(const std::string& name, int64_t def, const std::string& help,
                 int64_t min = INT64_MIN, int64_t max = INT64_MAX);
  uint64_t* Uint64(const std::string& name, uint64_t def, const std::string& help);
  bool* Bool(const std::string& name, bool def, const std::string& help);
  // A duration in nanoseconds, written as ParseDuration reads it; a
  // negative one is refused as out of range.
  int64_t* Duration(const std::string& name, int64_t def, const std::string& help);

  // Parses the arguments that follow the program name. Parsing stops at the
  // first argument shorter than two characters or not beginning with "-"
  // (a lone "-" included), and after "--", which is consumed; the rest is
  // returned in *rest if given.
  Result Parse(const std::vector<std::string>& args, std::vector<std::string>* rest = nullptr);

  // "Usage of PROGRAM:" and the options sorted by name, ending in a newline.
  std::string Usage(const std::string& program) const;

 private:
  struct Flag;
  Flag* Add(const std::string& name, const std::string& help);
  Flag* Find(const std::string& name);
  std::vector<std::unique_ptr<Flag>> flags_;
};

#endif  // SERIALGATE_FLAGS_H_
