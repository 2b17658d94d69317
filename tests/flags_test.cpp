/*
 * Checks command-line parsing from single values up to whole argument lists, mostly with tables of
 * inputs and expected results. The FlagsTest cases parse into sets of their own or call the
 * number, duration and quoting helpers directly, so they leave nothing behind. The CommandLineTest
 * cases go through ParseCommandLine, which fills the program's global table, read back through
 * pPort and pVersion. Those values outlive a parse, so these tests set them back before each row
 * and after the last one. The usage text ties both sides together: the local table and the global
 * one must print the same help.
 */
#include "flags.h"

#include <gtest/gtest.h>

#include "allow.h"
#include "netaddr.h"
#include "runstate.h"
#include "usage_text.h"

namespace {

// A fresh set with the program's own table, so each case starts from the
// defaults.
struct Table {
  // Must stay the first member: members are initialized in the order they are declared, and each
  // pointer below comes from a call on this set.
  FlagSet set;
  // Names, defaults and help texts here have to match the program's own table word for word, since
  // UsageIsSortedWithDefaults compares both with one expected text. An option added to the program
  // is added here too.
  std::string* port = set.String("port", "COM1", "Serial port");
  int64_t* baud = set.Int64("baud", 115200, "Serial baud");
  uint64_t* listen = set.Uint64("listen", 5500, "TCP listen port");
  bool* rfc2217 = set.Bool(
      "rfc2217", false,
      "Line control (RFC 2217): clients may set the line's speed and format, DTR, RTS and break");
  // The last argument is a check run on a given value: eth0 and the bracketed [::1] are refused,
  // while ::1, localhost, fe80::1%eth0 and the empty text pass.
  std::string* bind = set.String(
      "bind", "", "IP address or localhost to listen on (empty: every address)", CheckBindValue);
  int64_t* controlBatch = set.Duration(
      "control-batch", 0,
      "RFC 2217: a DTR or RTS change waits this long for the other line's, and both change "
      "together (0: each at once)");
  std::string* allow =
      set.String("allow", "",
                 "Client networks let in, comma-separated CIDR or addresses (empty: every client)",
                 CheckAllowValue);
  // The final 1 is the lowest value accepted, not the default, which is the 1 after the name. So
  // -clients 0 is a number but out of range.
  int64_t* clients = set.Int64("clients", 1, "Clients that share the port at once", 1);
  int64_t* hold = set.Duration(
      "hold", 0,
      "When the device goes away, its clients stay connected this long while it is opened again "
      "by its name (0: the session ends)");
  bool* takeover =
      set.Bool("takeover", false,
               "A client that arrives while a session runs ends it and is served at once");
  bool* version = set.Bool("version", false, "Print the version and exit");
};

using O = FlagSet::Outcome;

// Command lines that parse: the values they leave and the arguments left
// over. Help is a success too: nothing is set.
TEST(FlagsTest, ParsesCommandLines) {
  // An option that needs a value takes the next argument whatever it looks like, so -port -baud
  // sets the port to "-baud". Only the first "=" splits name from value, and a repeated option
  // keeps its last value. Parsing stops at the first word that is no option: a lone "-" stays in
  // the rest, while "--" is consumed. Help is recognized without being in the table, and anything
  // after its "=" is ignored.
  const struct {
    std::vector<std::string> args;
    O outcome;
    std::string port;
    int64_t baud;
    uint64_t listen;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, O::kOk, "COM1", 115200, 5500, {}},
      {{"-listen=6000"}, O::kOk, "COM1", 115200, 6000, {}},
      {{"--listen=6000"}, O::kOk, "COM1", 115200, 6000, {}},
      {{"-listen", "6000"}, O::kOk, "COM1", 115200, 6000, {}},
      {{"--port", "/dev/ttyUSB0", "-baud=9600"}, O::kOk, "/dev/ttyUSB0", 9600, 5500, {}},
      {{"-port="}, O::kOk, "", 115200, 5500, {}},
      {{"-port", "-baud"}, O::kOk, "-baud", 115200, 5500, {}},
      {{"-port=a=b"}, O::kOk, "a=b", 115200, 5500, {}},
      {{"-baud", "1", "-baud", "2"}, O::kOk, "COM1", 2, 5500, {}},
      {{"-listen", "5500", "extra", "-port", "COM9"},
       O::kOk,
       "COM1",
       115200,
       5500,
       {"extra", "-port", "COM9"}},
      {{"-baud=7", "-", "-port=X"}, O::kOk, "COM1", 7, 5500, {"-", "-port=X"}},
      {{"-baud=7", "--", "-port=X"}, O::kOk, "COM1", 7, 5500, {"-port=X"}},
      {{"x"}, O::kOk, "COM1", 115200, 5500, {"x"}},
      {{"-h"}, O::kHelp, "COM1", 115200, 5500, {}},
      {{"--help"}, O::kHelp, "COM1", 115200, 5500, {}},
      {{"-help=yes"}, O::kHelp, "COM1", 115200, 5500, {}},
      {{"--h=1"}, O::kHelp, "COM1", 115200, 5500, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Table t;
    std::vector<std::string> rest;
    FlagSet::Result r = t.set.Parse(c.args, &rest);
    EXPECT_EQ(r.outcome, c.outcome);
    // The message is empty for help as well as for success; only an error carries text.
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(*t.port, c.port);
    EXPECT_EQ(*t.baud, c.baud);
    EXPECT_EQ(*t.listen, c.listen);
    // After help the leftover arguments are not compared; the CommandLineTest rows cover that for
    // the program's own parse.
    if (c.outcome == O::kOk) {
      EXPECT_EQ(rest, c.rest);
    }
  }
}

// A message names the option with one dash however many were typed, so --bogus=1 is reported as
// -bogus. Names are case-sensitive, and three dashes or an empty name are bad syntax rather than
// an unknown option. "-listen -1" shows that the -1 is taken as the value and then fails as an
// unsigned number, instead of being read as an option. 18446744073709551616 is 2^64, one more than
// the type holds, hence the range text. Refused values appear quoted and escaped, so a newline in
// one cannot split the message.
TEST(FlagsTest, RefusesBadCommandLinesWithTheirMessages) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Port=x"}, "flag provided but not defined: -Port"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"---port=x"}, "bad flag syntax: ---port=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-listen", "-1"}, "invalid value \"-1\" for flag -listen: parse error"},
      {{"-baud", "abc"}, "invalid value \"abc\" for flag -baud: parse error"},
      {{"-listen=18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -listen: value out of range"},
      {{"-baud=\"\\\n"}, "invalid value \"\\\"\\\\\\n\" for flag -baud: parse error"},
      {{"-bind", "eth0"}, "invalid value \"eth0\" for flag -bind: not an IP address or localhost"},
      {{"-bind=127.0.0.1", "--bind=[::1]"},
       "invalid value \"[::1]\" for flag -bind: not an IP address or localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Table t;
    // The second argument of Parse may be left out when the leftover words do not matter.
    FlagSet::Result r = t.set.Parse(c.args);
    EXPECT_EQ(r.outcome, O::kError);
    EXPECT_EQ(r.message, c.message);
  }
}

// A boolean is set by its name alone and never takes the next argument;
// with "=" it takes Go's spellings of true and false.
TEST(FlagsTest, BooleansNeverTakeTheNextArgument) {
  // The row "-rfc2217", "false" is the trap for users: the switch ends up on, and "false" ends
  // option parsing as a leftover word. The row with -listen after the switch shows that parsing
  // goes on with the very next argument. Spelling is matched exactly, so tRUE fails although true,
  // True and TRUE pass. The error wording differs from that of other types: "invalid boolean
  // value", and no word "flag" before the name.
  const struct {
    std::vector<std::string> args;
    bool value;
    uint64_t listen;
    std::vector<std::string> rest;
    std::string message;
  } cases[] = {
      {{}, false, 5500, {}, ""},
      {{"-rfc2217"}, true, 5500, {}, ""},
      {{"--rfc2217"}, true, 5500, {}, ""},
      {{"-rfc2217=true"}, true, 5500, {}, ""},
      {{"-rfc2217", "-rfc2217=false"}, false, 5500, {}, ""},
      {{"-rfc2217=1"}, true, 5500, {}, ""},
      {{"-rfc2217=T"}, true, 5500, {}, ""},
      {{"-rfc2217=True"}, true, 5500, {}, ""},
      {{"-rfc2217=TRUE"}, true, 5500, {}, ""},
      {{"-rfc2217=0"}, false, 5500, {}, ""},
      {{"-rfc2217=f"}, false, 5500, {}, ""},
      {{"-rfc2217=F"}, false, 5500, {}, ""},
      {{"-rfc2217=FALSE"}, false, 5500, {}, ""},
      {{"-rfc2217=False"}, false, 5500, {}, ""},
      {{"-rfc2217", "false"}, true, 5500, {"false"}, ""},
      {{"-rfc2217", "-listen", "1"}, true, 1, {}, ""},
      {{"-listen", "1", "-rfc2217"}, true, 1, {}, ""},
      {{"-rfc2217=yes"},
       false,
       5500,
       {},
       "invalid boolean value \"yes\" for -rfc2217: parse error"},
      {{"-rfc2217="}, false, 5500, {}, "invalid boolean value \"\" for -rfc2217: parse error"},
      {{"-rfc2217=tRUE"},
       false,
       5500,
       {},
       "invalid boolean value \"tRUE\" for -rfc2217: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Table t;
    std::vector<std::string> rest;
    FlagSet::Result r = t.set.Parse(c.args, &rest);
    // An empty expected message stands for a row that must parse, so the table needs no outcome
    // column.
    EXPECT_EQ(r.outcome, c.message.empty() ? O::kOk : O::kError);
    EXPECT_EQ(r.message, c.message);
    // Values and leftovers in a refused row are fillers and are not compared.
    if (!c.message.empty()) continue;
    EXPECT_EQ(*t.rfc2217, c.value);
    EXPECT_EQ(*t.listen, c.listen);
    EXPECT_EQ(rest, c.rest);
  }
}

// A text option with a check takes what it accepts, as any text option
// does, and a refused value leaves the one before it in place.
TEST(FlagsTest, CheckedTextOptionTakesOnlyAcceptedValues) {
  const struct {
    std::vector<std::string> args;
    O outcome;
    std::string bind;
  } cases[] = {
      {{}, O::kOk, ""},
      {{"-bind", "::1"}, O::kOk, "::1"},
      {{"-bind=localhost", "-bind="}, O::kOk, ""},
      {{"--bind=fe80::1%eth0"}, O::kOk, "fe80::1%eth0"},
      {{"-bind=127.0.0.1", "-bind=localhost.", "-bind=::1"}, O::kError, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Table t;
    EXPECT_EQ(t.set.Parse(c.args).outcome, c.outcome);
    EXPECT_EQ(*t.bind, c.bind);
  }
}

// One text read both as signed and as unsigned. A value counts only where its error is kNone;
// beside another error the 0 is a filler.
struct NumCase {
  std::string text;
  NumError intErr;
  int64_t intValue;
  NumError uintErr;
  uint64_t uintValue;
};

// The prefix picks the base: 0x1C200 is 65536 + 49152 + 512 = 115200, and a bare leading 0 means
// octal, so 010 is 8 and 08 is malformed. An underscore may stand between digits or right after a
// prefix, but not first, last or doubled. The unsigned parser takes no sign at all, not even "+".
// The signed range is lopsided: 9223372036854775808 is out of range, yet fits with a minus sign.
TEST(FlagsTest, ParsesNumbers) {
  const NumError ok = NumError::kNone, syn = NumError::kSyntax, rng = NumError::kRange;
  const NumCase cases[] = {
      {"0", ok, 0, ok, 0},
      {"115200", ok, 115200, ok, 115200},
      {"+5", ok, 5, syn, 0},
      {"-5", ok, -5, syn, 0},
      {"--5", syn, 0, syn, 0},
      {"+-5", syn, 0, syn, 0},
      {"-", syn, 0, syn, 0},
      {"", syn, 0, syn, 0},
      {" 1", syn, 0, syn, 0},
      {"0x1C200", ok, 115200, ok, 115200},
      {"0X1c200", ok, 115200, ok, 115200},
      {"-0x10", ok, -16, syn, 0},
      {"0b101", ok, 5, ok, 5},
      {"0B101", ok, 5, ok, 5},
      {"0b102", syn, 0, syn, 0},
      {"0o17", ok, 15, ok, 15},
      {"0O17", ok, 15, ok, 15},
      {"010", ok, 8, ok, 8},
      {"08", syn, 0, syn, 0},
      {"0x", syn, 0, syn, 0},  // too short for a prefix: octal "x"
      {"0b", syn, 0, syn, 0},
      {"0xg", syn, 0, syn, 0},
      {"1_000", ok, 1000, ok, 1000},
      {"1__0", syn, 0, syn, 0},
      {"_1", syn, 0, syn, 0},
      {"1_", syn, 0, syn, 0},
      {"0x_1F", ok, 31, ok, 31},
      {"0_7", ok, 7, ok, 7},
      {"-1_0", ok, -10, syn, 0},
      {"9223372036854775807", ok, INT64_MAX, ok, 9223372036854775807ull},
      {"9223372036854775808", rng, 0, ok, 9223372036854775808ull},
      {"-9223372036854775808", ok, INT64_MIN, syn, 0},
      {"-9223372036854775809", rng, 0, syn, 0},
      {"18446744073709551615", rng, 0, ok, UINT64_MAX},
      {"18446744073709551616", rng, 0, rng, 0},
      {"0xFFFFFFFFFFFFFFFF", rng, 0, ok, UINT64_MAX},
      {"0x10000000000000000", rng, 0, rng, 0},
      // Overflow is found before the malformed tail.
      {"99999999999999999999x", rng, 0, rng, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 42, so a parser that reports success without storing its result fails the
    // comparison.
    int64_t i = 42;
    uint64_t u = 42;
    EXPECT_EQ(ParseInt64(c.text, &i), c.intErr);
    if (c.intErr == ok) {
      EXPECT_EQ(i, c.intValue);
    }
    EXPECT_EQ(ParseUint64(c.text, &u), c.uintErr);
    if (c.uintErr == ok) {
      EXPECT_EQ(u, c.uintValue);
    }
  }
}

TEST(FlagsTest, QuotesLikeSourceStrings) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"COM1", "\"COM1\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 kept
      {"\xff", "\"\\xff\""},                                         // invalid byte
      {"\xc3", "\"\\xc3\""},                                         // truncated sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                                // overlong form
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                       // surrogate
      {"\xc2\x85", "\"\\u0085\""},                                   // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},                                   // no-break space
      {"\xe2\x80\xa8", "\"\\u2028\""},                               // line separator
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},                       // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // emoji kept
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

// Words that read back unmistakably stand as they are; any other is quoted.
TEST(FlagsTest, QuotesOnlyWordsThatNeedIt) {
  // Quotes are needed for an empty word, a space, a double quote, a control or unprintable
  // character, or a broken byte. A backslash alone does not call for them. One input is split into
  // two literals because a hex escape runs on over following hex digits, and the "b" after \xa0
  // would become part of it.
  const struct {
    std::string in, out;
  } cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"-baud=9600", "-baud=9600"},
      {"-", "-"},
      {"C:\\dev\\x41", "C:\\dev\\x41"},  // no quote in it: nothing to mistake
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\\tb\""},
      {"x\ny", "\"x\\ny\""},
      {"\r", "\"\\r\""},
      {"\"a", "\"\\\"a\""},
      {"a\"", "\"a\\\"\""},
      {"\x1b[2J", "\"\\x1b[2J\""},
      {"\x7f", "\"\\x7f\""},
      {"a\xc2\xa0"
       "b",
       "\"a\\u00a0b\""},                // no-break space
      {"\xe2\x80\xa8", "\"\\u2028\""},  // line separator
      {"\xff", "\"\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteIfNeeded(c.in), c.out) << c.in;
}

// The program takes no operands: what follows the options is ignored,
// changes nothing, and is named in one line.
TEST(CommandLineTest, ArgumentsAfterTheOptionsAreIgnoredAndNamed) {
  // The expected line puts one space before each word, and this is why words that are empty or
  // hold spaces must be quoted: without quotes their borders would be lost.
  const std::string kLine = "Ignoring arguments after the options:";
  const struct {
    std::vector<std::string> args;
    O outcome;
    std::string port;
    std::vector<std::string> ignored;
    std::string line;
  } cases[] = {
      {{"-listen", "5500", "-port", "/dev/ttyUSB0"}, O::kOk, "/dev/ttyUSB0", {}, ""},
      {{"-allow", "10.0.0.0/8,::1", "--"}, O::kOk, "COM1", {}, ""},
      {{"-listen", "5500", "extra", "-port", "COM9"},
       O::kOk,
       "COM1",
       {"extra", "-port", "COM9"},
       kLine + " extra -port COM9"},
      {{"-listen", "5500", "/dev/ttyUSB0", "-baud", "9600"},
       O::kOk,
       "COM1",
       {"/dev/ttyUSB0", "-baud", "9600"},
       kLine + " /dev/ttyUSB0 -baud 9600"},
      {{"-rfc2217", "yes"}, O::kOk, "COM1", {"yes"}, kLine + " yes"},
      {{"-", "-port=X"}, O::kOk, "COM1", {"-", "-port=X"}, kLine + " - -port=X"},
      {{"--", "-port=X"}, O::kOk, "COM1", {"-port=X"}, kLine + " -port=X"},
      {{"--", "--"}, O::kOk, "COM1", {"--"}, kLine + " --"},
      {{"--", "-h"}, O::kOk, "COM1", {"-h"}, kLine + " -h"},
      {{"x", "-nope"}, O::kOk, "COM1", {"x", "-nope"}, kLine + " x -nope"},
      {{"--", "", "a b", "x\ny", "\"a", "b\"", "C:\\dev"},
       O::kOk,
       "COM1",
       {"", "a b", "x\ny", "\"a", "b\"", "C:\\dev"},
       kLine + " \"\" \"a b\" \"x\\ny\" \"\\\"a\" \"b\\\"\" C:\\dev"},
      // Help and errors are as before: nothing is left over to name.
      {{"-h", "x"}, O::kHelp, "COM1", {}, ""},
      {{"-nope", "x"}, O::kError, "COM1", {}, ""},
  };
  // The port is reset in each row because ParseCommandLine writes to the global table, and a port
  // set by the first row would otherwise show up in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    *pPort = "COM1";
    // Starts with a leftover entry to show that ParseCommandLine replaces the list instead of
    // adding to it, also when it returns help or an error.
    std::vector<std::string> ignored = {"stale"};
    FlagSet::Result r = ParseCommandLine(c.args, &ignored);
    EXPECT_EQ(r.outcome, c.outcome);
    // A message is present exactly when the outcome is an error.
    EXPECT_EQ(r.message.empty(), c.outcome != O::kError);
    EXPECT_EQ(*pPort, c.port);
    EXPECT_EQ(ignored, c.ignored);
    // With nothing ignored the text is empty, without the introductory words.
    EXPECT_EQ(IgnoredText(ignored), c.line);
  }
  *pPort = "COM1";
}

// -version is a switch of the program's own table like the others: alone it
// is on, with "=" it takes Go's spellings, and it never takes the next
// argument.
TEST(CommandLineTest, VersionIsASwitch) {
  // The message column also decides the expected outcome: empty means the row must parse. The row
  // "-version", "false" leaves the switch on and hands "false" to the ignored words.
  const struct {
    std::vector<std::string> args;
    bool version;
    std::vector<std::string> ignored;
    std::string message;
  } cases[] = {
      {{}, false, {}, ""},
      {{"-version"}, true, {}, ""},
      {{"--version"}, true, {}, ""},
      {{"-version=true"}, true, {}, ""},
      {{"-version=1"}, true, {}, ""},
      {{"-version=t"}, true, {}, ""},
      {{"-version=TRUE"}, true, {}, ""},
      {{"-version=false"}, false, {}, ""},
      {{"-version=0"}, false, {}, ""},
      {{"-version=F"}, false, {}, ""},
      {{"-version", "-version=False"}, false, {}, ""},
      {{"-version", "false"}, true, {"false"}, ""},
      {{"-version=yes"}, false, {}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-version=tRUE"}, false, {}, "invalid boolean value \"tRUE\" for -version: parse error"},
  };
  // The switch is turned off before each row; without that, the rows expecting false could see the
  // true of an earlier one.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    *pVersion = false;
    std::vector<std::string> ignored;
    FlagSet::Result r = ParseCommandLine(c.args, &ignored);
    EXPECT_EQ(r.outcome, c.message.empty() ? O::kOk : O::kError);
    EXPECT_EQ(r.message, c.message);
    // For a refused value only the outcome and message are checked.
    if (c.message.empty()) {
      EXPECT_EQ(*pVersion, c.version);
      EXPECT_EQ(ignored, c.ignored);
    }
  }
  *pVersion = false;
}

TEST(FlagsTest, UsageIsSortedWithDefaults) {
  Table t;
  // The program name goes into the heading as given, path included.
  EXPECT_EQ(t.set.Usage("./serialgate"), UsageFor("./serialgate"));
  // The same expected text as for the local table, so a change to either table alone makes this
  // test fail.
  EXPECT_EQ(commandLine.Usage("./serialgate"), UsageFor("./serialgate"));
}

// Options are listed by name, not in the order added: name is added first but printed after count.
// Each line of a help text gets the same indent, and a default is shown quoted and escaped only if
// it is not empty.
TEST(FlagsTest, UsageLeavesOutZeroDefaultsAndQuotesText) {
  FlagSet set;
  set.String("name", "", "Empty by default");
  set.Int64("count", 0, "Zero by default");
  set.String("sep", "\t\"", "Two lines\nof help");
  EXPECT_EQ(set.Usage("p"),
            "Usage of p:\n"
            "  -count int\n"
            "    \tZero by default\n"
            "  -name string\n"
            "    \tEmpty by default\n"
            "  -sep string\n"
            "    \tTwo lines\n"
            "    \tof help (default \"\\t\\\"\")\n");
  // A boolean has no type word; a default of true is shown, false is not.
  FlagSet bools;
  // Added in reverse order, so the output below also shows that booleans are sorted by name.
  bools.Bool("on", true, "Set unless turned off");
  bools.Bool("off", false, "Set when given");
  EXPECT_EQ(bools.Usage("p"),
            "Usage of p:\n"
            "  -off\n"
            "    \tSet when given\n"
            "  -on\n"
            "    \tSet unless turned off (default true)\n");
}

// Go's duration syntax, values and refusals alike, and the form Go prints
// a duration in, which the usage shows as a default.
TEST(FlagsTest, DurationsReadAsGoReadsThem) {
  // Durations are counted in nanoseconds, so a millisecond is 1000000.
  const int64_t kMs = 1000000, kS = 1000 * kMs;
  // A number needs a unit unless it is zero, which is why "150" fails and "0" passes. Units may be
  // combined and even repeated: 1m1m is 120 s. Both UTF-8 spellings of the micro prefix are read,
  // the micro sign (C2 B5) and the Greek letter mu (CE BC). 2562048h is the first whole hour count
  // too large: it makes 9223372800 s, while 64 bits of nanoseconds end near 9223372036 s.
  const struct {
    const char* text;
    bool ok;
    int64_t ns;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"150ms", true, 150 * kMs},
      {"1.5s", true, 1500 * kMs},
      {".5s", true, 500 * kMs},
      {"5.s", true, 5 * kS},
      {"1h2m3s", true, 3723 * kS},
      {"1m1m", true, 120 * kS},
      {"2us", true, 2000},
      {"2\xC2\xB5s", true, 2000},
      {"2\xCE\xBCs", true, 2000},
      {"7ns", true, 7},
      {"+3ms", true, 3 * kMs},
      {"-3ms", true, -3 * kMs},
      {"1.0000000001s", true, kS},  // past nanoseconds: dropped
      {"9223372036854775807ns", true, INT64_MAX},
      {"-9223372036854775808ns", true, INT64_MIN},
      {"9223372036854775808ns", false, 0},
      {"2562048h", false, 0},
      {"", false, 0},
      {"0s0", false, 0},
      {"150", false, 0},
      {"ms", false, 0},
      {".s", false, 0},
      {"1d", false, 0},
      {"1 s", false, 0},
      {"1S", false, 0},
      {"-", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A start value no row expects, so a success that stores nothing is noticed.
    int64_t ns = 12345;
    EXPECT_EQ(ParseDuration(c.text, &ns), c.ok);
    if (c.ok) {
      EXPECT_EQ(ns, c.ns);
    }
  }
  // Below a second the largest fitting unit is used with a fraction, so 1500 ns prints as 1.5
  // microseconds. From a minute on, the smaller units are kept even when zero: 3600 s is 1h0m0s.
  const struct {
    int64_t ns;
    const char* text;
  } printed[] = {
      {0, "0s"},
      {7, "7ns"},
      {1500, "1.5\xC2\xB5s"},
      {150 * kMs, "150ms"},
      {kS, "1s"},
      {1500 * kMs, "1.5s"},
      {90 * kS, "1m30s"},
      {3723 * kS, "1h2m3s"},
      {3600 * kS, "1h0m0s"},
      {-3 * kMs, "-3ms"},
  };
  for (const auto& p : printed) {
    EXPECT_EQ(FormatDuration(p.ns), p.text);
    // Reading the printed text back must give the same number, so a default copied from the usage
    // text is a valid value for its option.
    int64_t back = 0;
    EXPECT_TRUE(ParseDuration(p.text, &back));
    EXPECT_EQ(back, p.ns);
  }
}

TEST(FlagsTest, ClientsTakesOneOrMore) {
  // Zero and "x" fail for different reasons and with different texts: 0 is a number below the
  // minimum, x is no number.
  const struct {
    std::vector<std::string> args;
    O outcome;
    int64_t clients;
    std::string message;
  } cases[] = {
      {{}, O::kOk, 1, ""},
      {{"-clients", "3"}, O::kOk, 3, ""},
      {{"--clients=10"}, O::kOk, 10, ""},
      {{"-clients", "0"},
       O::kError,
       1,
       "invalid value \"0\" for flag -clients: value out of range"},
      {{"-clients=x"}, O::kError, 1, "invalid value \"x\" for flag -clients: parse error"},
      {{"-clients"}, O::kError, 1, "flag needs an argument: -clients"},
  };
  for (const auto& c : cases) {
    Table t;
    FlagSet::Result r = t.set.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);
    if (c.outcome == O::kOk) {
      EXPECT_EQ(*t.clients, c.clients);
    }
  }
}

// "150" has no unit and is a parse error. "-1s" is a duration that ParseDuration accepts, but the
// option refuses anything negative, so it is reported as out of range.
TEST(FlagsTest, DurationOptionTakesGoDurationsAndRefusesOthers) {
  const struct {
    std::vector<std::string> args;
    O outcome;
    int64_t ns;
    std::string message;
  } cases[] = {
      {{}, O::kOk, 0, ""},
      {{"-control-batch", "150ms"}, O::kOk, 150000000, ""},
      {{"--control-batch=0"}, O::kOk, 0, ""},
      {{"-control-batch=150"},
       O::kError,
       0,
       "invalid value \"150\" for flag -control-batch: parse error"},
      {{"-control-batch", "-1s"},
       O::kError,
       0,
       "invalid value \"-1s\" for flag -control-batch: value out of range"},
      {{"-control-batch"}, O::kError, 0, "flag needs an argument: -control-batch"},
  };
  for (const auto& c : cases) {
    Table t;
    FlagSet::Result r = t.set.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);
    if (c.outcome == O::kOk) {
      EXPECT_EQ(*t.controlBatch, c.ns);
    }
  }
  // The default is given in nanoseconds and shown as FormatDuration writes it: 1500000000 becomes
  // 1.5s, without the quotes a text default gets.
  FlagSet set;
  set.Duration("wait", 1500000000, "How long");
  EXPECT_EQ(set.Usage("p"), "Usage of p:\n  -wait duration\n    \tHow long (default 1.5s)\n");
}

}  // namespace
