/*
 * Tests a console journal from its text format up to the writer behind it. The format tests pin
 * single lines and round trips through AppendJournalLine and ParseJournalLine, and the cutter
 * tests feed timed bytes through RecordCutter and rebuild the stream from what comes out. The
 * writer tests append to a Journal, wait with Flush or Close because appending does not wait for
 * the file, then read the file back through ParseAll and check order and loss by the sequence
 * number that Numbered puts in a payload. The last tests put an obstacle in the writer's way and
 * check that appending and closing still return and that lost bytes are counted. Stamps are local
 * time, so tests that compare them against fixed text pin the process-wide TZ with TzScope.
 */
#include "journal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logcapture.h"
#include "sys.h"
#include "testutil.h"

namespace {

using std::chrono::microseconds;
using std::chrono::steady_clock;

// Waits that only a fault makes long.
constexpr Ms kLong{60000};

// Flush and Close take a point in time, not a length. The steady clock keeps that point where it
// is when the wall clock is set.
SteadyTime Later(Ms d) { return steady_clock::now() + d; }

// A negative count gives a time before 1970, which the stamp test uses.
WallTime AtMicros(int64_t us) { return WallTime(microseconds(us)); }

// TZ for the length of a scope.
class TzScope {
 public:
  // TZ belongs to the whole process, so a scope affects other threads as well, and nested scopes
  // must end in reverse order for the first value to come back.
  explicit TzScope(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the changed variable; a conversion to local time need not look
    // at TZ again by itself.
    tzset();
  }
  ~TzScope() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // An unset TZ and an empty one mean different zones, so a variable that was absent is
      // removed again, not set to "".
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// AppendJournalLine adds to what its target holds, so an empty string gives the one line alone,
// with its line feed.
std::string Line(const JournalRecord& r) {
  std::string out;
  AppendJournalLine(r, &out);
  return out;
}

// The default stamp is 2027/01/01 00:56:11.123456 in UTC, the time spelled out in the expected
// lines below. Those comparisons hold only while TZ is UTC.
JournalRecord Rec(RecordKind kind, std::string bytes, bool newline = true, std::string addr = "",
                  WallTime stamp = AtMicros(1798764971123456)) {
  JournalRecord r;
  r.stamp = stamp;
  r.kind = kind;
  r.addr = std::move(addr);
  r.bytes = std::move(bytes);
  r.newline = newline;
  return r;
}

// Uses EXPECT and not ASSERT, so one failure shows all the fields that differ.
void ExpectSame(const JournalRecord& want, const JournalRecord& got, const std::string& what) {
  EXPECT_EQ(got.stamp, want.stamp) << what;
  EXPECT_EQ(got.kind, want.kind) << what;
  EXPECT_EQ(got.addr, want.addr) << what;
  EXPECT_EQ(got.bytes, want.bytes) << what;
  EXPECT_EQ(got.newline, want.newline) << what;
}

// Puts the journal's own escapes on raw bytes, so a failure message stays on one line of plain
// ASCII.
std::string Printable(const std::string& s) {
  std::string out;
  EscapeJournalBytes(s.data(), s.size(), &out);
  return out;
}

// The zones are POSIX strings, in which the sign counts westward: EST5 is five hours behind UTC,
// so 00:56 becomes 19:56 of the day before. The case of -1 microsecond needs rounding down to the
// second before: 23:59:59 with a fraction of 999999, not second 0 with a negative fraction.
TEST(JournalFormatTest, StampIsLocalTimeWithMicroseconds) {
  const struct {
    const char* tz;
    int64_t micros;
    const char* text;
  } cases[] = {
      {"UTC0", 1798764971123456, "2027/01/01 00:56:11.123456"},
      {"UTC0", 0, "1970/01/01 00:00:00.000000"},
      {"UTC0", 999999, "1970/01/01 00:00:00.999999"},
      {"UTC0", -1, "1969/12/31 23:59:59.999999"},
      {"UTC0", 1709208000000001, "2024/02/29 12:00:00.000001"},
      {"UTC0", 2147483648000000, "2038/01/19 03:14:08.000000"},
      {"EST5", 1798764971123456, "2026/12/31 19:56:11.123456"},
      // Summer and winter time of one zone.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1814443200000000, "2027/07/01 14:00:00.000000"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1798804800500000, "2027/01/01 13:00:00.500000"},
  };
  for (const auto& c : cases) {
    TzScope tz(c.tz);
    EXPECT_EQ(FormatJournalStamp(AtMicros(c.micros)), c.text) << c.tz << " " << c.micros;
    // A time below a microsecond is dropped, never rounded up.
    EXPECT_EQ(FormatJournalStamp(AtMicros(c.micros) + std::chrono::nanoseconds(999)), c.text);
    JournalRecord back;
    // A stamp alone is no valid line, so the smallest event is built around it to read it back.
    // This shows that parsing undoes formatting in the same zone, in summer time as well.
    const Err err = ParseJournalLine(std::string(c.text) + " = x", &back);
    ASSERT_FALSE(err) << c.text << ": " << err.text;
    EXPECT_EQ(back.stamp, AtMicros(c.micros)) << c.tz << " " << c.text;
  }
}

TEST(JournalFormatTest, EscapesAllButPrintableAscii) {
  const struct {
    // A std::string and not a C string, which would end at the zero byte of one of the cases.
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"Booting Linux", "Booting Linux"},
      {" !~", " !~"},
      {"\\", "\\\\"},
      {"\t", "\\t"},
      {"\r", "\\r"},
      {"\n", "\\x0a"},
      {std::string(1, '\0'), "\\x00"},
      {"\x1b[0m", "\\x1b[0m"},
      {"\x7f", "\\x7f"},
      {"\x80\xff", "\\x80\\xff"},
      {"\xc3\xa9", "\\xc3\\xa9"},
      // What looks like an escape is escaped itself.
      {"\\x41", "\\\\x41"},
      {"a\\", "a\\\\"},
      {"C:\\tmp\\r", "C:\\\\tmp\\\\r"},
      {"\r\n", "\\r\\x0a"},
  };
  for (const auto& c : cases) {
    // The text already there must survive: the function appends and does not overwrite.
    std::string out = "kept:";
    EscapeJournalBytes(c.bytes.data(), c.bytes.size(), &out);
    EXPECT_EQ(out, std::string("kept:") + c.text) << c.text;
  }
}

// A single backslash at the end marks a device or client record that no line feed ended.
// Backslashes in the data are doubled, so the length of the final run decides: the one-byte record
// "\" is written as two backslashes when whole and as three when cut.
TEST(JournalFormatTest, LinesAreAsDocumented) {
  const struct {
    JournalRecord record;
    const char* line;
  } cases[] = {
      {Rec(RecordKind::kDevice, "U-Boot 2024.01\r"),
       "2027/01/01 00:56:11.123456 < U-Boot 2024.01\\r\n"},
      {Rec(RecordKind::kDevice, "autoboot:  2 ", false),
       "2027/01/01 00:56:11.123456 < autoboot:  2 \\\n"},
      // The lone backslash of a cut after a backslash byte.
      {Rec(RecordKind::kDevice, "\\", false), "2027/01/01 00:56:11.123456 < \\\\\\\n"},
      {Rec(RecordKind::kDevice, "\\"), "2027/01/01 00:56:11.123456 < \\\\\n"},
      {Rec(RecordKind::kDevice, ""), "2027/01/01 00:56:11.123456 < \n"},
      {Rec(RecordKind::kDevice, "", false), "2027/01/01 00:56:11.123456 < \\\n"},
      {Rec(RecordKind::kClient, "reboot\r", true, "192.0.2.7:51234"),
       "2027/01/01 00:56:11.123456 > 192.0.2.7:51234 reboot\\r\n"},
      {Rec(RecordKind::kClient, "\x03", false, "[2001:db8::1]:23"),
       "2027/01/01 00:56:11.123456 > [2001:db8::1]:23 \\x03\\\n"},
      {Rec(RecordKind::kClient, " a b", true, "odd name"),
       "2027/01/01 00:56:11.123456 > odd\\x20name  a b\n"},
      {Rec(RecordKind::kEvent, "client 192.0.2.7:51234 joined"),
       "2027/01/01 00:56:11.123456 = client 192.0.2.7:51234 joined\n"},
      // An event is whole: no cut mark whatever newline says.
      {Rec(RecordKind::kEvent, "journal opened", false),
       "2027/01/01 00:56:11.123456 = journal opened\n"},
      {Rec(RecordKind::kEvent, "two\nlines\\"), "2027/01/01 00:56:11.123456 = two\\x0alines\\\\\n"},
  };
  // The expected lines carry UTC times, so the zone must be set before anything is formatted or
  // parsed.
  TzScope tz("UTC0");
  for (const auto& c : cases) {
    EXPECT_EQ(Line(c.record), c.line);
    JournalRecord back;
    const Err err = ParseJournalLine(c.line, &back);
    ASSERT_FALSE(err) << c.line << ": " << err.text;
    JournalRecord want = c.record;
    // An event line has no cut mark, so the flag given to the writer cannot be read back; the
    // parser reports true.
    if (want.kind == RecordKind::kEvent) want.newline = true;
    ExpectSame(want, back, c.line);
    // The line feed may be left off.
    std::string bare = c.line;
    bare.pop_back();
    ASSERT_FALSE(ParseJournalLine(bare, &back)) << bare;
    ExpectSame(want, back, bare);
  }
}

// The parser refuses spellings that the writer does not produce, even where the meaning could be
// guessed. "\x41" would stand for "A", which is written plainly, and "\x09" for a tab, which is
// written "\t". One record thus has one text, and a line read and written again is unchanged.
TEST(JournalFormatTest, ParseTakesOnlyWhatIsWritten) {
  const char* const cases[] = {
      "",
      "2027/01/01 00:56:11.123456",
      "2027/01/01 00:56:11.123456 <",
      "2027/01/01 00:56:11 < no microseconds",
      "2027/01/01 00:56:11.12345 < five digits",
      "2027-01-01 00:56:11.123456 < dashes",
      "2027/02/30 00:56:11.123456 < no such day",
      "2027/01/01 24:00:00.000000 < no such hour",
      "2027/01/01 00:56:11.123456 ? no such kind",
      "2027/01/01 00:56:11.123456 <no space",
      "2027/01/01 00:56:11.123456 < \\X1b uppercase X",
      "2027/01/01 00:56:11.123456 < \\x1B uppercase digit",
      "2027/01/01 00:56:11.123456 < \\x41 printable as hex",
      "2027/01/01 00:56:11.123456 < \\x5c backslash as hex",
      "2027/01/01 00:56:11.123456 < \\x09 tab as hex",
      "2027/01/01 00:56:11.123456 < \\x0d return as hex",
      "2027/01/01 00:56:11.123456 < \\n not an escape",
      "2027/01/01 00:56:11.123456 < \\x1",
      "2027/01/01 00:56:11.123456 < \\xg0",
      "2027/01/01 00:56:11.123456 < raw\ttab",
      "2027/01/01 00:56:11.123456 < raw\rreturn",
      "2027/01/01 00:56:11.123456 < raw \x80 byte",
      "2027/01/01 00:56:11.123456 < two\nlines",
      "2027/01/01 00:56:11.123456 = event cut\\",
      "2027/01/01 00:56:11.123456 > ",
      "2027/01/01 00:56:11.123456 >  text without address",
      "2027/01/01 00:56:11.123456 > address-only",
      "2027/01/01 00:56:11.123456 > cut\\ text",
      "2027/01/01 00:56:11.123456 > \\x41:1 text",
  };
  TzScope tz("UTC0");
  for (const char* line : cases) {
    JournalRecord r;
    // An Err counts as true when it holds a failure, so true means the line was refused.
    EXPECT_TRUE(ParseJournalLine(line, &r)) << "taken: " << Printable(line);
  }
}

// Random records of every kind, with bytes drawn to hit the escapes often.
std::vector<JournalRecord> RandomRecords(uint32_t seed, size_t n) {
  // The caller gives the seed, so a failing set of records can be made again.
  std::mt19937 rng(seed);
  // Holds the pieces of escapes as well as bytes that need them, so the data often contains text
  // such as a backslash followed by "x0a", which must not be read back as a line feed.
  const std::string tricky = "\\x\t\r\n 0a";
  std::vector<JournalRecord> out;
  int64_t t = 1798764971000000;
  for (size_t i = 0; i < n; i++) {
    // Adds less than five seconds, possibly nothing, so stamps do not go backwards but may repeat.
    t += static_cast<int64_t>(rng() % 5000000);
    // The values of RecordKind are the mark characters in the line, so a drawn mark can be cast
    // straight to a kind.
    const auto kind = static_cast<RecordKind>("<>="[rng() % 3]);
    std::string bytes;
    // At least a quarter of the records are empty; the others have up to 299 bytes.
    const size_t len = rng() % 4 == 0 ? 0 : rng() % 300;
    for (size_t k = 0; k < len; k++) {
      bytes += rng() % 2 ? static_cast<char>(rng() % 256) : tricky[rng() % tricky.size()];
    }
    std::string addr;
    if (kind == RecordKind::kClient)
      addr = "10.0.0." + std::to_string(rng() % 256) + ":" + std::to_string(rng() % 65536);
    // Events get newline set, since that is how they read back; the other kinds draw it.
    out.push_back(
        Rec(kind, bytes, kind == RecordKind::kEvent || rng() % 2 == 0, addr, AtMicros(t)));
  }
  return out;
}

// Covers the 256 byte values singly, cut and whole, and all together in one record. That makes 2 *
// (1 + 1 + 256) + 1 = 517 fixed records, plus 3000 random ones, in one text.
TEST(JournalFormatTest, EveryByteAndRandomRecordsReadBackExactly) {
  TzScope tz("UTC0");
  std::vector<JournalRecord> records;
  const std::string all = AllByteValues();
  for (bool newline : {true, false}) {
    records.push_back(Rec(RecordKind::kDevice, all, newline));
    records.push_back(Rec(RecordKind::kClient, all, newline, "192.0.2.1:1"));
    for (int b = 0; b < 256; b++)
      records.push_back(Rec(RecordKind::kDevice, std::string(1, static_cast<char>(b)), newline));
  }
  records.push_back(Rec(RecordKind::kEvent, all));
  for (const JournalRecord& r : RandomRecords(7, 3000)) records.push_back(r);
  std::string file;
  for (const JournalRecord& r : records) AppendJournalLine(r, &file);
  // One line a record, nothing but printable ASCII in it.
  std::vector<std::string> lines;
  std::istringstream in(file);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // A line feed from the data that was left unescaped would split its record and make the counts
  // differ.
  ASSERT_EQ(lines.size(), records.size());
  for (size_t i = 0; i < lines.size(); i++) {
    // Holds whether char is signed or not: a byte from 0x80 up is either negative and fails the
    // lower test, or large and fails the upper one.
    for (char c : lines[i]) ASSERT_TRUE(c >= 0x20 && c <= 0x7e) << i << ": " << lines[i];
    JournalRecord back;
    const Err err = ParseJournalLine(lines[i], &back);
    ASSERT_FALSE(err) << lines[i] << ": " << err.text;
    ExpectSame(records[i], back, lines[i]);
    // Read and written again, the same line.
    EXPECT_EQ(Line(back), lines[i] + "\n");
  }
}

// One step of a cutter's life: bytes at a moment, a Tick, or a Flush.
struct Step {
  // The time is in milliseconds from the start of a case. A Flush takes no time, so its value is
  // not used.
  enum { kFeed, kTick, kFlush } what;
  std::string bytes;
  int atMs;
};
Step FeedAt(std::string bytes, int ms) { return {Step::kFeed, std::move(bytes), ms}; }
Step TickAt(int ms) { return {Step::kTick, "", ms}; }
Step Flush() { return {Step::kFlush, "", 0}; }

// One record as the cutter handed it out, with its stamp in milliseconds from the start of the
// case so that the tables can use small numbers.
struct Cut {
  std::string bytes;
  bool newline;
  int stampMs;
  // Lets EXPECT_EQ compare whole vectors of cuts.
  bool operator==(const Cut& o) const {
    return bytes == o.bytes && newline == o.newline && stampMs == o.stampMs;
  }
};

// Found by the test library when it prints a mismatch; without it the records would be shown as
// raw memory.
std::ostream& operator<<(std::ostream& os, const Cut& c) {
  return os << "{\"" << Printable(c.bytes) << "\", " << (c.newline ? "newline" : "cut") << ", "
            << c.stampMs << "ms}";
}

// A record that reaches the bound is held back until its next byte is known. With 8 bytes,
// "01234567" followed by a line feed is one whole record, not a cut and then an empty one, while a
// following "8" makes it a cut and starts the next record. The stamp is that of the record's first
// byte; the quiet runs from its last.
TEST(RecordCutterTest, CutsAtLineFeedsAfterAQuietAndAtTheBound) {
  // Quiet 100 ms, bound 8 bytes.
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<Cut> cuts;
    // The last byte's time plus the quiet of 100 ms: bytes at 0 and 90 give 190.
    int deadlineMs;  // after the steps; -1: nothing waits
  } cases[] = {
      {"line feeds",
       {FeedAt("ab\ncd\n\n", 0)},
       {{"ab", true, 0}, {"cd", true, 0}, {"", true, 0}},
       -1},
      {"a line over two reads, stamped by its first",
       {FeedAt("ab", 0), FeedAt("c\nd", 10)},
       {{"abc", true, 0}},
       110},
      {"not yet quiet", {FeedAt("ab", 0), TickAt(99)}, {}, 100},
      {"quiet", {FeedAt("ab", 0), TickAt(100)}, {{"ab", false, 0}}, -1},
      {"the quiet counts from the last byte",
       {FeedAt("a", 0), FeedAt("b", 90), TickAt(150)},
       {},
       190},
      {"quiet since the last byte",
       {FeedAt("a", 0), FeedAt("b", 90), TickAt(190)},
       {{"ab", false, 0}},
       -1},
      {"bytes after a quiet with no tick between",
       {FeedAt("ab", 0), FeedAt("cd\n", 150)},
       {{"ab", false, 0}, {"cd", true, 150}},
       -1},
      {"an empty read is a tick", {FeedAt("ab", 0), FeedAt("", 100)}, {{"ab", false, 0}}, -1},
      {"the bound", {FeedAt("0123456789ab\n", 0)}, {{"01234567", false, 0}, {"89ab", true, 0}}, -1},
      {"the bound twice",
       {FeedAt("0123456789abcdefg", 0)},
       {{"01234567", false, 0}, {"89abcdef", false, 0}},
       100},
      {"a line feed right after the bound ends that record",
       {FeedAt("01234567\n", 0)},
       {{"01234567", true, 0}},
       -1},
      {"a full record waits for its next byte",
       {FeedAt("01234567", 0), FeedAt("\nx", 5)},
       {{"01234567", true, 0}},
       105},
      {"a full record ended by quiet",
       {FeedAt("01234567", 0), TickAt(100)},
       {{"01234567", false, 0}},
       -1},
      {"the bound across reads",
       {FeedAt("0123", 0), FeedAt("4567", 20), FeedAt("89\n", 40)},
       {{"01234567", false, 0}, {"89", true, 40}},
       -1},
      {"flush", {FeedAt("ab", 0), Flush()}, {{"ab", false, 0}}, -1},
      {"flush with nothing waiting",
       {FeedAt("ab\n", 0), Flush(), TickAt(500)},
       {{"ab", true, 0}},
       -1},
      {"line feed only after a cut",
       {FeedAt("ab", 0), TickAt(100), FeedAt("\n", 120)},
       {{"ab", false, 0}, {"", true, 120}},
       -1},
  };
  // The cutter takes two clocks, a steady one that measures the quiet and a wall clock for the
  // stamps. Both are moved by the same offsets here, so one number in a step serves for both.
  const SteadyTime steady0 = steady_clock::now();
  const WallTime wall0 = AtMicros(1798764971000000);
  for (const auto& c : cases) {
    std::vector<Cut> got;
    // The callback copies the bytes into the Cut, so the comparison does not depend on the
    // cutter's buffer after the call.
    RecordCutter cutter(
        [&](WallTime stamp, const char* data, size_t len, bool newline) {
          const auto ms = std::chrono::duration_cast<Ms>(stamp - wall0).count();
          got.push_back({std::string(data, len), newline, static_cast<int>(ms)});
        },
        Ms(100), 8);
    for (const Step& s : c.steps) {
      switch (s.what) {
        case Step::kFeed:
          // A length of zero is allowed: an empty read carries no data but still lets a quiet that
          // has run out end the record.
          cutter.Feed(s.bytes.data(), s.bytes.size(), steady0 + Ms(s.atMs), wall0 + Ms(s.atMs));
          break;
        case Step::kTick:
          cutter.Tick(steady0 + Ms(s.atMs));
          break;
        case Step::kFlush:
          cutter.Flush();
          break;
      }
    }
    EXPECT_EQ(got, c.cuts) << c.name;
    // With nothing waiting, the deadline is the largest time there is, so a caller can take the
    // minimum with other deadlines without a special case.
    if (c.deadlineMs < 0) {
      EXPECT_EQ(cutter.Deadline(), SteadyTime::max()) << c.name;
    } else {
      EXPECT_EQ(cutter.Deadline(), steady0 + Ms(c.deadlineMs)) << c.name;
    }
  }
}

// A device's stream through the cutter into journal lines: bytes of every
// value, lines short and past the bound, reads of every size, quiets now
// and then.
struct CutStream {
  // The bytes as the device sent them, and the journal text made from them. Decoding the second
  // must give the first.
  std::string bytes;
  std::string journal;
};

CutStream CutRandomStream(uint32_t seed, size_t len) {
  std::mt19937 rng(seed);
  CutStream out;
  // Whole lines are added until the length is reached, so the stream may run past len by part of a
  // line.
  while (out.bytes.size() < len) {
    // Short lines, long ones, and ones at a bound's worth and either side.
    size_t line = rng() % 120;
    // One line in six may have up to 9999 bytes, more than twice the cutter's bound of 4096.
    if (rng() % 6 == 0) line = rng() % 10000;
    // Gives 4095 to 4097 or 8191 to 8193 bytes, the lengths at which an error by one in the bound
    // would show.
    if (rng() % 10 == 0) line = 4096 * (1 + rng() % 2) + rng() % 3 - 1;
    // Any byte but the line feed, which only ends a line here: a line is
    // as long as drawn.
    for (size_t k = 0; k < line; k++) {
      const char c =
          rng() % 3 == 0 ? static_cast<char>(rng() % 256) : static_cast<char>(0x20 + rng() % 95);
      out.bytes += c == '\n' ? '\x0b' : c;
    }
    // A quarter of the lines get no line feed and run on into the next one, or end the stream
    // open.
    if (rng() % 4 != 0) out.bytes += '\n';
  }
  RecordCutter cutter(
      [&](WallTime stamp, const char* data, size_t n, bool newline) {
        // Each record becomes a journal line at once and keeps the stamp from the cutter, not the
        // default one of Rec.
        AppendJournalLine(Rec(RecordKind::kDevice, std::string(data, n), newline, "", stamp),
                          &out.journal);
      },
      Ms(100), 4096);
  SteadyTime steady = steady_clock::now();
  WallTime wall = AtMicros(1798764971000000);
  for (size_t at = 0; at < out.bytes.size();) {
    // Reads have 1 to 3000 bytes and take no notice of lines, so a line may be spread over several
    // reads and a read may hold many lines.
    const size_t n = std::min<size_t>(out.bytes.size() - at, 1 + rng() % 3000);
    cutter.Feed(out.bytes.data() + at, n, steady, wall);
    at += n;
    // One pause in eight is 150 ms, beyond the quiet of 100 ms; the others are below 20 ms. Each
    // read has at least one byte and starts the quiet anew, so short pauses do not add up to a
    // cut.
    const Ms pause(rng() % 8 == 0 ? 150 : rng() % 20);
    steady += pause;
    wall += pause;
    cutter.Tick(steady);
  }
  // Hands out an unfinished last record, without which the journal would lack the stream's end.
  cutter.Flush();
  return out;
}

// Rebuilds the stream by joining the bytes of the records, with a line feed after those marked as
// ended by one. A cut adds nothing, so wherever the bound or a quiet fell, the result must equal
// the input.
TEST(RecordCutterTest, ItsRecordsGiveTheStreamBackExactly) {
  TzScope tz("UTC0");
  for (uint32_t seed = 1; seed <= 5; seed++) {
    const CutStream s = CutRandomStream(seed, 200000);
    std::string back;
    size_t records = 0;
    size_t cuts = 0;
    std::istringstream in(s.journal);
    for (std::string l; std::getline(in, l);) {
      JournalRecord r;
      const Err err = ParseJournalLine(l, &r);
      ASSERT_FALSE(err) << l << ": " << err.text;
      ASSERT_EQ(r.kind, RecordKind::kDevice);
      ASSERT_LE(r.bytes.size(), 4096u);
      back += r.bytes;
      if (r.newline) back += '\n';
      records++;
      cuts += !r.newline;
    }
    // Where they part, rather than both streams in full.
    const auto diff = std::mismatch(back.begin(), back.end(), s.bytes.begin(), s.bytes.end());
    ASSERT_TRUE(back == s.bytes) << "seed " << seed << ": " << back.size()
                                 << " bytes read back for " << s.bytes.size()
                                 << ", the first difference at " << (diff.first - back.begin());
    // The stream did exercise the bound and the quiet.
    EXPECT_GT(cuts, 0u);
    EXPECT_GT(records, 100u);
  }
}

// Gives an empty string for a file that cannot be opened as well as for an empty one, so callers
// check that they got records.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held. The stream is a temporary that is closed at the end of the
// statement, so the data can be read as soon as this returns.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A directory of a test's own, removed after it.
class TempDir {
 public:
  // On failure the path stays empty. A constructor cannot use ASSERT, so the tests check the path
  // before they use it.
  TempDir() {
    // An array and not a pointer to a literal, since mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/sgjournalXXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs kJournalReader in a shell, with the journal on its input and the device bytes expected on
// its output. The added event and client lines must leave no trace there, even though the event's
// text contains a "<".
TEST(JournalReaderTest, TheOneLinerGivesTheDeviceBytesExactly) {
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs python3 to run the reader's one-liner";
  TzScope tz("UTC0");
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  CutStream s = CutRandomStream(11, 300000);
  // Every byte value, cut and whole, and lines of other kinds between.
  std::string want = s.bytes;
  std::string journal = s.journal;
  const std::string all = AllByteValues();
  AppendJournalLine(Rec(RecordKind::kEvent, "client 192.0.2.1:5 joined \\ <"), &journal);
  AppendJournalLine(Rec(RecordKind::kDevice, all, false), &journal);
  AppendJournalLine(Rec(RecordKind::kClient, all, true, "192.0.2.1:5"), &journal);
  AppendJournalLine(Rec(RecordKind::kDevice, all, true), &journal);
  AppendJournalLine(Rec(RecordKind::kDevice, "\\", false), &journal);
  AppendJournalLine(Rec(RecordKind::kDevice, "", true), &journal);
  // What the added device records give: all values cut, so with no line feed after them, all
  // values again with one, a lone backslash that is cut, and an empty record that is just a line
  // feed.
  want += all + all + "\n\\\n";
  const std::string rec = dir.path() + "/console.rec";
  const std::string bin = dir.path() + "/console.bin";
  WriteFile(rec, journal);
  const std::string cmd = std::string(kJournalReader) + " <'" + rec + "' >'" + bin + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string got = ReadFile(bin);
  // Sizes are compared first and the contents as a plain truth value, so a failure does not print
  // hundreds of kilobytes of binary data.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the bytes differ";
}

// The records of a journal's text, each line read back; a line that does
// not parse fails the test.
std::vector<JournalRecord> ParseAll(const std::string& text) {
  std::vector<JournalRecord> out;
  if (!text.empty()) {
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. Lines that
    // fail to parse are left out of the result, so later counts are off as well.
    EXPECT_EQ(text.back(), '\n') << "the journal ends inside a line";
  }
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    JournalRecord r;
    const Err err = ParseJournalLine(l, &r);
    EXPECT_FALSE(err) << Printable(l) << ": " << err.text;
    if (!err) out.push_back(std::move(r));
  }
  return out;
}

bool IsEvent(const JournalRecord& r, const std::string& text) {
  return r.kind == RecordKind::kEvent && r.bytes == text;
}

// A device record's bytes that say which it is: "seq 00000042 " and then
// filler up to len.
std::string Numbered(size_t seq, size_t len) {
  // The head takes 13 characters for numbers up to eight digits, well within the buffer.
  char head[32];
  std::snprintf(head, sizeof head, "seq %08zu ", seq);
  std::string s = head;
  while (s.size() < len) s += static_cast<char>('a' + (s.size() + seq) % 26);
  // The head is kept whole even when len is shorter: Numbered(5, 3) still gives the 13 bytes of
  // "seq 00000005 ". The filler depends on the number too, so a record with bytes from another one
  // does not compare equal.
  s.resize(std::max(len, std::strlen(head)));
  return s;
}

// The number of a Numbered record; -1 for other bytes.
long NumberOf(const std::string& bytes) {
  // Twelve bytes are "seq " and eight digits, the least that can hold a number; strtol then stops
  // at the space.
  if (bytes.compare(0, 4, "seq ") != 0 || bytes.size() < 12) return -1;
  return std::strtol(bytes.c_str() + 4, nullptr, 10);
}

// Runs fn on a thread of its own and waits up to limit for it to return.
// One that does not is a failure: release() is called to let it out, and
// the thread is left to end on its own (fn holds what it uses).
bool ReturnsWithin(Ms limit, std::function<void()> fn, const std::function<void()>& release) {
  // Shared with the thread, which may set it after this function has given up and returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), done] {
    fn();
    *done = true;
  });
  const SteadyTime until = Later(limit);
  while (!*done && steady_clock::now() < until) std::this_thread::sleep_for(Ms(5));
  if (*done) {
    t.join();
    return true;
  }
  // The release comes before the thread is let go, but nothing waits for its effect. A caller that
  // gets false must therefore not destroy what fn still uses.
  release();
  t.detach();
  return false;
}

// Gives the tests a journal path in a directory of their own and settings that can be changed
// before OpenJournal.
class JournalWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.path() + "/console.rec";
    settings_.path = path_;
    // Short, so that tests which need a second try after a failure do not have to wait long.
    settings_.retryPause = Ms(20);
  }

  std::unique_ptr<Journal> OpenJournal() {
    std::unique_ptr<Journal> j;
    const Err err = Journal::Open(settings_, &j);
    EXPECT_FALSE(err) << err.text;
    // Null after a failure, which has been reported by then; the tests check the pointer before
    // using it.
    return j;
  }

  TempDir dir_;
  std::string path_;
  JournalSettings settings_;
};

// Four threads append 5000 records apiece with no lock of their own. Between threads any mixture
// is right; within one thread the numbers must run without a gap.
TEST_F(JournalWriterTest, EveryThreadsRecordsArriveWholeAndInOrder) {
  // Room for all: nothing may be dropped here.
  settings_.queueLimit = size_t{1} << 30;
  std::unique_ptr<Journal> j = OpenJournal();
  ASSERT_TRUE(j);
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The number t is captured by value, because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      const std::string addr = "192.0.2." + std::to_string(t) + ":" + std::to_string(5000 + t);
      for (int i = 0; i < kEach; i++) {
        // The text ends in an escape byte, a backslash and a tab, so escaping is under test here
        // too, while the numbers in front stay readable for sscanf.
        const std::string text = std::to_string(t) + " " + std::to_string(i) + " \x1b\\\t";
        const WallTime now = std::chrono::system_clock::now();
        switch (i % 3) {
          case 0:
            j->Device(now, text.data(), text.size(), i % 2 == 0);
            break;
          case 1:
            j->Client(now, addr, text.data(), text.size(), true);
            break;
          default:
            j->Event(now, text);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Called after all the threads are joined, so it covers the records of all of them.
  ASSERT_TRUE(j->Flush(Later(kLong)));
  const std::vector<JournalRecord> records = ParseAll(ReadFile(path_));
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(IsEvent(records[0], "journal opened"));
  // The number expected next from each thread.
  std::vector<int> next(kThreads, 0);
  for (size_t k = 1; k < records.size(); k++) {
    const JournalRecord& r = records[k];
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(r.bytes.c_str(), "%d %d", &t, &i), 2) << Printable(r.bytes);
    ASSERT_TRUE(t >= 0 && t < kThreads) << Printable(r.bytes);
    ASSERT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t;
    next[static_cast<size_t>(t)]++;
    // In the order of the switch in the threads: i % 3 is 0 for Device, 1 for Client and 2 for
    // Event.
    const RecordKind want[] = {RecordKind::kDevice, RecordKind::kClient, RecordKind::kEvent};
    EXPECT_EQ(r.kind, want[i % 3]);
    EXPECT_EQ(r.bytes, std::to_string(t) + " " + std::to_string(i) + " \x1b\\\t");
    if (r.kind == RecordKind::kDevice) {
      EXPECT_EQ(r.newline, i % 2 == 0);
    }
    if (r.kind == RecordKind::kClient) {
      EXPECT_EQ(r.addr, "192.0.2." + std::to_string(t) + ":" + std::to_string(5000 + t));
    }
  }
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[static_cast<size_t>(t)], kEach) << t;
}

// Numbered records go through one turn, several, and one for nearly every record. A line is the
// payload plus 30 bytes of stamp, mark and line feed: 100 records of 100 bytes make 13000 bytes,
// past a bound of 10000 once. In the last case a line of 330 bytes exceeds the bound of 100 by
// itself, so a file holds one record, and of 0 to 4 the two files keep 3 and 4.
TEST_F(JournalWriterTest, RotationLosesNothingAtTheTurn) {
  const struct {
    const char* name;
    uint64_t maxBytes;
    size_t recordLen;
    size_t count;
    long firstKept;  // the first record in path.1 + path; -1: not known here
  } cases[] = {
      {"one turn", 10000, 100, 100, 0},
      {"several turns", 10000, 100, 400, -1},
      {"records larger than the bound", 100, 300, 5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files of the case before are removed; otherwise the journal would append to them.
    std::remove(path_.c_str());
    std::remove((path_ + ".1").c_str());
    settings_.maxBytes = c.maxBytes;
    {
      std::unique_ptr<Journal> j = OpenJournal();
      ASSERT_TRUE(j);
      for (size_t i = 0; i < c.count; i++) {
        const std::string b = Numbered(i, c.recordLen);
        j->Device(std::chrono::system_clock::now(), b.data(), b.size(), true);
      }
      // Flushed, and then closed by the end of the scope, before either file is read.
      ASSERT_TRUE(j->Flush(Later(kLong)));
    }
    const std::string older = ReadFile(path_ + ".1");
    const std::string newer = ReadFile(path_);
    const std::vector<JournalRecord> a = ParseAll(older);
    const std::vector<JournalRecord> b = ParseAll(newer);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // A file holds no more than the bound, unless a record alone does.
    if (a.size() > 2) {
      EXPECT_LE(older.size(), c.maxBytes);
    }
    if (b.size() > 2) {
      EXPECT_LE(newer.size(), c.maxBytes);
    }
    // The file in use begins with a turn in all cases. The older one still begins with the opening
    // if just one turn took place, since it is then the very first file.
    EXPECT_TRUE(IsEvent(b[0], "journal rotated"));
    EXPECT_TRUE(IsEvent(a[0], c.firstKept == 0 ? "journal opened" : "journal rotated"));
    // Records numbered one after another up to the last, none twice.
    long expect = c.firstKept;
    // The older file comes first, so the numbers run on from the end of one into the start of the
    // next.
    for (const auto* file : {&a, &b}) {
      for (size_t k = 1; k < file->size(); k++) {
        const JournalRecord& r = (*file)[k];
        ASSERT_EQ(r.kind, RecordKind::kDevice) << Printable(r.bytes);
        const long n = NumberOf(r.bytes);
        // Where the first record left is not known beforehand, the first one found sets the start;
        // from there on no gap is allowed.
        if (expect < 0) expect = n;
        ASSERT_EQ(n, expect);
        EXPECT_EQ(r.bytes, Numbered(static_cast<size_t>(n), c.recordLen));
        expect++;
      }
    }
    EXPECT_EQ(expect, static_cast<long>(c.count));
  }
}

// A directory in the way of the older file makes the rename fail for as long as it stands there.
// Records must go on into the same file, and the failure must be reported once, however many tries
// follow.
TEST_F(JournalWriterTest, ARotationThatFailsLosesNothingAndIsTriedAgain) {
  LogCapture log;
  settings_.maxBytes = 2000;
  // Nothing can be renamed onto a directory.
  const std::string older = path_ + ".1";
  ASSERT_EQ(mkdir(older.c_str(), 0700), 0);
  WriteFile(older + "/kept", "x");
  std::unique_ptr<Journal> j = OpenJournal();
  ASSERT_TRUE(j);
  size_t next = 0;
  // The counter next runs on through all calls, so the records have one numbering over the whole
  // test. The flush makes each batch reach the file before the test goes on.
  auto append = [&](size_t n) {
    for (size_t end = next + n; next < end; next++) {
      const std::string b = Numbered(next, 40);
      j->Device(std::chrono::system_clock::now(), b.data(), b.size(), true);
    }
    ASSERT_TRUE(j->Flush(Later(kLong)));
  };
  append(100);
  // Past the pause after a failed turn: the next one is tried, and fails.
  std::this_thread::sleep_for(settings_.retryPause * 3);
  append(100);
  const std::vector<JournalRecord> r = ParseAll(ReadFile(path_));
  // The opening event, 200 records and a single event about the failed turn.
  ASSERT_EQ(r.size(), 202u);
  EXPECT_TRUE(IsEvent(r[0], "journal opened"));
  // The failure said once where the first turn failed; the records go on
  // past the bound.
  long n = 0;
  size_t said = 0;
  for (size_t k = 1; k < r.size(); k++) {
    if (r[k].kind == RecordKind::kEvent) {
      EXPECT_TRUE(IsEvent(r[k], "journal could not be rotated"));
      said++;
      continue;
    }
    ASSERT_EQ(NumberOf(r[k].bytes), n++);
  }
  EXPECT_EQ(said, 1u);
  size_t renameLogged = 0;
  for (const std::string& m : log.Messages()) {
    renameLogged += m.find("Journal " + path_ + ": rename to " + older + ": ") == 0 &&
                    m.find("; the journal goes on past its bound") != std::string::npos;
  }
  EXPECT_EQ(renameLogged, 1u);
  // With the way clear, a later turn goes through.
  ASSERT_EQ(std::system(("rm -rf '" + older + "'").c_str()), 0);
  const SteadyTime until = Later(kLong);
  struct stat st {};
  // One record is appended in each round to give the journal an occasion to try the turn again
  // once its pause is over. If that does not happen in time, st stays zeroed and the check below
  // fails.
  while (stat(older.c_str(), &st) != 0 && steady_clock::now() < until) {
    std::this_thread::sleep_for(Ms(5));
    append(1);
  }
  ASSERT_TRUE(S_ISREG(st.st_mode));
  append(10);
  std::vector<JournalRecord> all = ParseAll(ReadFile(older));
  const std::vector<JournalRecord> b = ParseAll(ReadFile(path_));
  ASSERT_FALSE(b.empty());
  EXPECT_TRUE(IsEvent(b[0], "journal rotated"));
  // The older file first, then the current one; with the events skipped, the records must number
  // from 0 to the last appended without a gap.
  all.insert(all.end(), b.begin(), b.end());
  long expect = 0;
  for (const JournalRecord& rec : all) {
    if (rec.kind == RecordKind::kEvent) continue;
    ASSERT_EQ(NumberOf(rec.bytes), expect);
    expect++;
  }
  EXPECT_EQ(expect, static_cast<long>(next));
  EXPECT_TRUE(log.WaitFor("Journal " + path_ + ": rotated again", 10000));
}

// The way an outside tool rotates a log: rename the file, then ask for a reopen. A rename does not
// affect an open file, so the journal writes to the moved one until it has reopened. Reopen takes
// its place among the records appended before and after it.
TEST_F(JournalWriterTest, ReopenAfterTheFileWasMovedAway) {
  std::unique_ptr<Journal> j = OpenJournal();
  ASSERT_TRUE(j);
  auto append = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
      const std::string b = Numbered(i, 40);
      j->Device(std::chrono::system_clock::now(), b.data(), b.size(), true);
    }
  };
  append(0, 100);
  ASSERT_TRUE(j->Flush(Later(kLong)));
  const std::string moved = dir_.path() + "/console.rec.old";
  ASSERT_EQ(std::rename(path_.c_str(), moved.c_str()), 0);
  // Appended before Reopen: still the old file's, written or not yet.
  append(100, 200);
  j->Reopen();
  append(200, 300);
  ASSERT_TRUE(j->Flush(Later(kLong)));
  const std::vector<JournalRecord> old = ParseAll(ReadFile(moved));
  const std::vector<JournalRecord> now = ParseAll(ReadFile(path_));
  // The opening event and records 0 to 199, though the second hundred came after the rename; the
  // new file has its event and records 200 to 299.
  ASSERT_EQ(old.size(), 201u);
  ASSERT_EQ(now.size(), 101u);
  EXPECT_TRUE(IsEvent(old[0], "journal opened"));
  EXPECT_TRUE(IsEvent(now[0], "journal reopened"));
  for (size_t i = 0; i < 200; i++) EXPECT_EQ(NumberOf(old[i + 1].bytes), static_cast<long>(i));
  for (size_t i = 0; i < 100; i++)
    EXPECT_EQ(NumberOf(now[i + 1].bytes), static_cast<long>(200 + i));
}

// If the name has become a symbolic link by the time of the reopen, the journal keeps writing to
// the file it has open and does not follow the link.
TEST_F(JournalWriterTest, ReopenRefusesALinkPlantedAtTheName) {
  LogCapture log;
  std::unique_ptr<Journal> j = OpenJournal();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Flush(Later(kLong)));
  const std::string moved = dir_.path() + "/console.rec.old";
  const std::string victim = dir_.path() + "/victim";
  WriteFile(victim, "precious\n");
  ASSERT_EQ(std::rename(path_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
  j->Reopen();
  j->Device(std::chrono::system_clock::now(), "after", 5, true);
  ASSERT_TRUE(j->Flush(Later(kLong)));
  EXPECT_EQ(ReadFile(victim), "precious\n");
  const std::vector<JournalRecord> old = ParseAll(ReadFile(moved));
  // The opening event, the failed reopen and the record appended after it, all in the moved file.
  ASSERT_EQ(old.size(), 3u);
  EXPECT_TRUE(IsEvent(old[1], "journal could not be reopened"));
  EXPECT_EQ(old[2].bytes, "after");
  bool logged = false;
  for (const std::string& m : log.Messages())
    logged |= m.find("Journal " + path_ + ": is a symbolic link") == 0;
  EXPECT_TRUE(logged);
}

TEST_F(JournalWriterTest, RefusesWhatIsNotAPlainFileAtTheName) {
  const std::string victim = dir_.path() + "/victim";
  const std::string absent = dir_.path() + "/absent";
  // The read end of the pipe in the last case. With it open, opening the pipe for writing would
  // succeed at once, so the refusal has to come from the kind of the file.
  int reader = -1;
  const struct {
    const char* name;
    std::function<void()> plant;
    const char* why;
  } cases[] = {
      {"a link to a file", [&] { ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0); },
       "is a symbolic link"},
      {"a link to nothing", [&] { ASSERT_EQ(symlink(absent.c_str(), path_.c_str()), 0); },
       "is a symbolic link"},
      {"a link to a directory", [&] { ASSERT_EQ(symlink("/tmp", path_.c_str()), 0); },
       "is a symbolic link"},
      {"a directory", [&] { ASSERT_EQ(mkdir(path_.c_str(), 0700), 0); }, "is a directory"},
      {"a pipe nobody reads", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); },
       "is a named pipe that nobody reads"},
      {"a pipe being read",
       [&] {
         ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
         reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(reader, 0);
       },
       "is a named pipe, not a plain file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case left, a directory included. For a link, rm removes the link and
    // not what it points to.
    std::system(("rm -rf '" + path_ + "'").c_str());
    WriteFile(victim, "precious\n");
    c.plant();
    // An open that waited for a reader of a pipe would wait for ever: one
    // then comes and goes to let it out.
    auto err = std::make_shared<Err>();
    auto j = std::make_shared<std::unique_ptr<Journal>>();
    // A local copy, since capturing the member would capture the fixture, which a thread left
    // behind could outlive.
    const JournalSettings settings = settings_;
    const bool returned = ReturnsWithin(
        kLong, [=] { *err = Journal::Open(settings, j.get()); },
        [&] { close(open(path_.c_str(), O_RDONLY | O_NONBLOCK)); });
    ASSERT_TRUE(returned) << "the open waited";
    EXPECT_FALSE(*j);
    // The message must begin with the path and the reason; more text may follow.
    EXPECT_EQ(err->text.find("Journal " + path_ + ": " + c.why), 0u) << err->text;
    EXPECT_EQ(ReadFile(victim), "precious\n");
    // A plain creating open through a link to nothing would make the file it points to.
    EXPECT_NE(access(absent.c_str(), F_OK), 0) << "a link's target was created";
    if (reader >= 0) close(reader);
    reader = -1;
  }
  // Missing directories on the way are not created; the open fails with the system's own message.
  settings_.path = dir_.path() + "/no/such/dir/console.rec";
  std::unique_ptr<Journal> j;
  const Err err = Journal::Open(settings_, &j);
  EXPECT_EQ(err.text, "Journal " + settings_.path + ": " + SystemMessage(ENOENT));
}

// A new file asks for mode 0640, from which the umask can just take bits away: 022 and 027 clear
// none that are set, 077 clears the group's read bit and leaves 0600. An existing file keeps its
// mode, and the opening event goes after its records.
TEST_F(JournalWriterTest, IsCreated0640AndAnExistingOneKeepsItsModeAndRecords) {
  const struct {
    mode_t umask;
    const char* before;  // nullptr: no file yet
    mode_t existing;
    mode_t want;
  } cases[] = {
      {0, nullptr, 0, 0640},
      {022, nullptr, 0, 0640},
      {027, nullptr, 0, 0640},
      {077, nullptr, 0, 0600},
      {0, "2027/01/01 00:56:11.123456 < kept\n", 0600, 0600},
      {0, "2027/01/01 00:56:11.123456 < kept\n", 0644, 0644},
  };
  // The umask belongs to the process. It is 0 while the test makes its own files, takes the case's
  // value while the journal opens, and is put back at the end.
  const mode_t old = umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
    std::remove(path_.c_str());
    if (c.before != nullptr) {
      WriteFile(path_, c.before);
      ASSERT_EQ(chmod(path_.c_str(), c.existing), 0);
    }
    umask(c.umask);
    {
      std::unique_ptr<Journal> j = OpenJournal();
      ASSERT_TRUE(j);
      ASSERT_TRUE(j->Flush(Later(kLong)));
    }
    umask(0);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The mask leaves out the bits for the kind of file, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << (st.st_mode & 07777);
    const std::vector<JournalRecord> r = ParseAll(ReadFile(path_));
    const size_t kept = c.before != nullptr ? 1 : 0;
    ASSERT_EQ(r.size(), kept + 1);
    if (kept > 0) {
      EXPECT_EQ(r[0].bytes, "kept");
    }
    EXPECT_TRUE(IsEvent(r[kept], "journal opened"));
  }
  umask(old);
}

// A disk that does not take the journal for a while, and then does again
// (or never does).
class Obstacle {
 public:
  // Virtual because the test destroys the obstacles through a pointer to this base. The calls come
  // in the order Prepare, Block, Unblock, Written; the defaults suit a plain file that recovers.
  virtual ~Obstacle() = default;
  // The journal's path in dir; an empty one and *skip to skip the test.
  virtual std::string Prepare(const std::string& dir, std::string* skip) = 0;
  // Handed on to the journal's settings: true for a path that is a pipe or a device and not a
  // plain file.
  virtual bool AnyKind() const { return false; }
  // Once the journal's first event is written.
  virtual void Block(const std::string& path) { (void)path; }
  // False sends the test down a shorter path, where closing has to give up on the records.
  virtual bool Recovers() const { return true; }
  virtual void Unblock() {}
  // What the journal wrote, once it is closed.
  virtual std::string Written(const std::string& path) { return ReadFile(path); }
  // A failed write is logged (a disk that stalls has no failure to log).
  virtual bool Fails() const { return true; }
};

// A small file system of its own, filled up to the last byte.
class FullTmpfs : public Obstacle {
 public:
  // Detaches the file system even if it is still in use. This must come before the directory
  // around it is removed, which holds because the test declares the directory first.
  ~FullTmpfs() override {
    if (!mount_.empty()) umount2(mount_.c_str(), MNT_DETACH);
  }
  std::string Prepare(const std::string& dir, std::string* skip) override {
    const std::string m = dir + "/fs";
    if (mkdir(m.c_str(), 0700) != 0) {
      *skip = "cannot make " + m;
      return "";
    }
    if (mount("tmpfs", m.c_str(), "tmpfs", 0, "size=8m") != 0) {
      *skip = "a tmpfs of its own needs root (mount: " + SystemMessage(errno) + ")";
      return "";
    }
    // Set once the mount has succeeded, so the destructor does not try to unmount a plain
    // directory.
    mount_ = m;
    return m + "/console.rec";
  }
  void Block(const std::string&) override {
    fill_ = mount_ + "/fill";
    const int fd = open(fill_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(65536, 'f');
    // After a failed write the size is halved, from 65536 down to 1, and the loop ends at 0. By
    // then not even a single byte fits. A write that succeeds, in part or in full, is repeated
    // with the same size.
    for (size_t len = block.size(); len > 0;) {
      if (write(fd, block.data(), len) < 0) {
        ASSERT_EQ(errno, ENOSPC);
        len /= 2;
      }
    }
    close(fd);
  }
  // The space is free at once, as Block closed its descriptor and nothing else holds the file.
  void Unblock() override { ASSERT_EQ(unlink(fill_.c_str()), 0); }

 private:
  std::string mount_;
  std::string fill_;
};

// The process's limit on the size of a file it writes: writes past it
// fail (EFBIG) until the limit is raised again. Any user can do that.
class FileSizeLimit : public Obstacle {
 public:
  // Puts the limit back even if the test ended early; otherwise it would hold for all later tests
  // in the process.
  ~FileSizeLimit() override { Unblock(); }
  std::string Prepare(const std::string& dir, std::string*) override {
    return dir + "/console.rec";
  }
  void Block(const std::string& path) override {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write fails
    // with EFBIG instead.
    oldSignal_ = signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit is lowered, so any user may raise it again up to the unchanged hard one.
    // A record of the test takes 1024 + 30 = 1054 bytes as a line: in 3000 bytes two fit, and the
    // third stops after 892.
    rlimit lim = old_;
    // Part of a record still fits: the write stops inside it.
    lim.rlim_cur = static_cast<rlim_t>(st.st_size) + 3000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    blocked_ = true;
  }
  void Unblock() override {
    // May be called several times, by the test and then by the destructor; the old values are put
    // back once.
    if (!blocked_) return;
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldSignal_);
    blocked_ = false;
  }

 private:
  rlimit old_{};
  void (*oldSignal_)(int) = SIG_DFL;
  bool blocked_ = false;
};

// A pipe that its reader does not read for a while: the writer's write
// waits in the system, as on a stalled disk.
class UnreadPipe : public Obstacle {
 public:
  // The thread is joined before its descriptor is closed. It ends when the journal has closed the
  // pipe's write end.
  ~UnreadPipe() override {
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::string Prepare(const std::string& dir, std::string* skip) override {
    const std::string path = dir + "/console.pipe";
    // The read end must be open before the journal opens the pipe for writing. O_NONBLOCK lets
    // this open return although there is no writer yet.
    fd_ = mkfifo(path.c_str(), 0600) == 0 ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (fd_ < 0) *skip = "no named pipe: " + SystemMessage(errno);
    return fd_ < 0 ? "" : path;
  }
  bool AnyKind() const override { return true; }
  bool Fails() const override { return false; }
  // Reading has to wait for data from here on: with O_NONBLOCK still set, an empty pipe would give
  // an error, which the loop takes for the end. To be called once, as assigning over a running
  // std::thread ends the program.
  void Unblock() override {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that the write end is closed and all of the data has been read.
        if (n <= 0) break;
        got_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // The text belongs to the reader thread until it is joined, and the join returns after the
  // journal has been closed. Calling this on an open journal would wait.
  std::string Written(const std::string&) override {
    if (reader_.joinable()) reader_.join();
    return got_;
  }

 private:
  int fd_ = -1;
  std::thread reader_;
  std::string got_;
};

// A device that is always full.
class DevFull : public Obstacle {
 public:
  // Writes to this device fail with ENOSPC, while opening it works.
  std::string Prepare(const std::string&, std::string* skip) override {
    if (access("/dev/full", W_OK) != 0) *skip = "no /dev/full to write to";
    return access("/dev/full", W_OK) == 0 ? "/dev/full" : "";
  }
  bool AnyKind() const override { return true; }
  bool Recovers() const override { return false; }
};

// Holds a function that makes the obstacle and not the obstacle itself, so mounts, limits and
// pipes exist just for the length of their test.
struct ObstacleCase {
  const char* name;
  std::function<std::unique_ptr<Obstacle>()> make;
};

// Makes the test library show the name instead of the raw bytes of the struct.
void PrintTo(const ObstacleCase& c, std::ostream* os) { *os << c.name; }

class JournalObstacleTest : public ::testing::TestWithParam<ObstacleCase> {};

// Appends far more than the queue can hold while the obstacle stands, then removes it and makes up
// the account: the bytes found in the journal and the bytes reported as lost must add up to the
// bytes appended. The log must give the same sum of losses.
TEST_P(JournalObstacleTest, NeverHoldsUpAppendAndCountsWhatItCouldNotWrite) {
  // The directory outlives what the obstacle puts in it (a mount).
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::unique_ptr<Obstacle> o = GetParam().make();
  std::string skip;
  const std::string path = o->Prepare(dir.path(), &skip);
  if (path.empty()) GTEST_SKIP() << skip;
  LogCapture log;
  JournalSettings settings;
  settings.path = path;
  settings.anyKind = o->AnyKind();
  settings.maxBytes = 0;
  // 512 KiB against the 8 MiB appended below: about a sixteenth fits, so the journal has to drop
  // records.
  settings.queueLimit = size_t{512} << 10;
  settings.retryPause = Ms(20);
  std::unique_ptr<Journal> opened;
  const Err err = Journal::Open(settings, &opened);
  ASSERT_FALSE(err) << err.text;
  // Shared with a call that may never return.
  std::shared_ptr<Journal> j(std::move(opened));
  // Gets the opening event written before the obstacle is set up. A device that takes nothing
  // would keep this waiting until the deadline, so it is left out there.
  if (o->Recovers()) {
    ASSERT_TRUE(j->Flush(Later(kLong)));
  }
  o->Block(path);

  // 8 MiB for a journal that takes nothing: every call returns at once.
  constexpr size_t kRecords = 8192;
  constexpr size_t kLen = 1024;
  const bool returned = ReturnsWithin(
      kLong,
      [j] {
        for (size_t i = 0; i < kRecords; i++) {
          const std::string b = Numbered(i, kLen);
          j->Device(std::chrono::system_clock::now(), b.data(), b.size(), true);
        }
      },
      [&] { o->Unblock(); });
  ASSERT_TRUE(returned) << "Append waited for the disk";

  const std::string prefix = "Journal " + path + ": ";
  if (!o->Recovers()) {
    // Close gets half a second to write, and the check around it a minute: it must give up by its
    // own deadline and count what is left, 8192 * 1024 = 8388608 bytes.
    ASSERT_TRUE(ReturnsWithin(
        kLong, [j] { j->Close(Later(Ms(500))); }, [] {}))
        << "Close waited for a disk that takes nothing";
    // Nothing reached the device: all of it is counted, the first event too.
    EXPECT_EQ(log.Count(prefix + std::to_string(kRecords * kLen) +
                        " bytes and 1 event could not be written"),
              1u);
    // Reported once, although the write is tried again after each pause of 20 ms.
    EXPECT_EQ(log.Count(prefix + "write: " + SystemMessage(ENOSPC) +
                        "; the journal keeps its records and tries again"),
              1u);
    return;
  }
  o->Unblock();
  // The count comes once writing works again; records after it are kept.
  ASSERT_TRUE(j->Flush(Later(kLong)));
  constexpr size_t kAfter = 16;
  for (size_t i = 0; i < kAfter; i++) {
    const std::string b = Numbered(kRecords + i, kLen);
    j->Device(std::chrono::system_clock::now(), b.data(), b.size(), true);
  }
  ASSERT_TRUE(j->Flush(Later(kLong)));
  // Closed before the text is fetched, since the pipe's reader ends when the write end is closed.
  j->Close(Later(kLong));
  const std::vector<JournalRecord> records = ParseAll(o->Written(path));
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(IsEvent(records[0], "journal opened"));
  // The whole event must match and the number is captured. An event that counted lost events as
  // well would not match and would fail the check on the kind below.
  const std::regex lost("journal: (\\d+) bytes could not be written");
  uint64_t present = 0;
  uint64_t counted = 0;
  long last = -1;
  size_t marks = 0;
  size_t afterMark = 0;
  for (size_t k = 1; k < records.size(); k++) {
    const JournalRecord& r = records[k];
    std::smatch m;
    if (r.kind == RecordKind::kEvent && std::regex_match(r.bytes, m, lost)) {
      counted += std::stoull(m[1]);
      marks++;
      continue;
    }
    ASSERT_EQ(r.kind, RecordKind::kDevice) << Printable(r.bytes);
    const long n = NumberOf(r.bytes);
    // Numbers may skip, since records were dropped, but a repeated or late one fails.
    ASSERT_GT(n, last) << "out of order";
    last = n;
    ASSERT_EQ(r.bytes, Numbered(static_cast<size_t>(n), kLen));
    present += r.bytes.size();
    // Counts the records appended after the obstacle was removed that come after a report of loss.
    // All 16 must, so the report stands in front of them.
    if (marks > 0 && n >= static_cast<long>(kRecords)) afterMark++;
  }
  EXPECT_GE(marks, 1u);
  EXPECT_EQ(afterMark, kAfter);
  // Here (8192 + 16) * 1024 = 8404992 payload bytes; the stamps and marks of the lines are not
  // part of the count.
  EXPECT_EQ(present + counted, (kRecords + kAfter) * kLen);
  // The log counts the same bytes.
  uint64_t logged = 0;
  // The path goes into the pattern as plain text, so its special characters get a backslash:
  // "console.rec" becomes "console\.rec", in which the dot matches just a dot.
  const std::regex loggedLost(
      std::regex_replace(prefix, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
      "(\\d+) bytes could not be written");
  for (const std::string& m : log.Messages()) {
    std::smatch sm;
    if (std::regex_match(m, sm, loggedLost)) logged += std::stoull(sm[1]);
  }
  EXPECT_EQ(logged, counted);
  // Failures may be logged more than once, as writing can fail again after it has worked; a
  // stalled pipe gives no error at all.
  if (o->Fails()) {
    size_t failed = 0;
    for (const std::string& m : log.Messages())
      failed += m.find(prefix + "write: ") == 0 &&
                m.find("; the journal keeps its records and tries again") != std::string::npos;
    EXPECT_GE(failed, 1u);
    EXPECT_GE(log.Count(prefix + "writing again"), 1u);
  }
}

// The names become part of the test names, where the test library allows letters and digits, so a
// new case needs a name without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Obstacles, JournalObstacleTest,
    ::testing::Values(
        ObstacleCase{"FullTmpfs", [] { return std::unique_ptr<Obstacle>(new FullTmpfs); }},
        ObstacleCase{"FileSizeLimit", [] { return std::unique_ptr<Obstacle>(new FileSizeLimit); }},
        ObstacleCase{"UnreadPipe", [] { return std::unique_ptr<Obstacle>(new UnreadPipe); }},
        ObstacleCase{"DevFull", [] { return std::unique_ptr<Obstacle>(new DevFull); }}),
    [](const ::testing::TestParamInfo<ObstacleCase>& info) { return info.param.name; });

TEST(JournalCloseTest, DoesNotWaitForeverForAWriteThatNeverReturns) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/console.pipe";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Kept open without reading. The journal can then open the pipe, and its writes stop once the
  // pipe is full.
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  LogCapture log;
  JournalSettings settings;
  settings.path = path;
  settings.anyKind = true;
  std::unique_ptr<Journal> opened;
  ASSERT_FALSE(Journal::Open(settings, &opened));
  std::shared_ptr<Journal> j(std::move(opened));
  const std::string b(1000, 'x');
  for (int i = 0; i < 1000; i++)
    j->Device(std::chrono::system_clock::now(), b.data(), b.size(), true);
  // The pipe holds some of it; the writer waits in a write for the rest.
  // A Close that waited for it would wait for ever: the end of the pipe
  // then lets it out (the write fails).
  void (*oldPipe)(int) = signal(SIGPIPE, SIG_IGN);
  // Close gets 300 ms and the check a minute, so a Close that waits for the write shows clearly as
  // a failure.
  const bool returned = ReturnsWithin(
      kLong, [j] { j->Close(Later(Ms(300))); }, [&] { close(reader); });
  // A writer let out that way goes on writing to the pipe's end for a
  // while: SIGPIPE stays ignored then, as the program ignores it.
  ASSERT_TRUE(returned) << "Close waited for a write that does not return";
  signal(SIGPIPE, oldPipe);
  // How much is lost depends on what the pipe took, so the test looks for the report and not for a
  // number.
  bool counted = false;
  for (const std::string& m : log.Messages())
    counted |= m.find("Journal " + path + ": ") == 0 &&
               m.find(" could not be written") != std::string::npos;
  EXPECT_TRUE(counted);
  // Read now, the pipe lets the writer out of its write; it writes no more
  // and closes the file.
  fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK);
  char buf[65536];
  size_t total = 0;
  // Ends when the writer has closed its end, which makes read return 0. If the writer kept the
  // pipe open, the test would stay here.
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
  close(reader);
  // The payloads alone come to 1000 * 1000 bytes, and stamps would add to that. Less than this
  // shows that the queue was not written out after Close had given up on it.
  EXPECT_LT(total, b.size() * 1000);
  // The last share goes after the pipe has been drained, when the writer is no longer held in its
  // write.
  j.reset();
}

}  // namespace
