// The manual page (and the README's copy of the usage text) against the
// program's own option table, so that an option added to the program
// without its entry in the manual fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runstate.h"

namespace {

std::vector<std::string> ManualLines() {
  std::ifstream in(SERIALGATE_MANUAL);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of a .SH section, its heading left out.
std::vector<std::string> Section(const std::vector<std::string>& lines, const std::string& name) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& line : lines) {
    if (line.rfind(".SH ", 0) == 0) {
      in = line == ".SH " + name;
      continue;
    }
    if (in) out.push_back(line);
  }
  return out;
}

// Roff text as it prints: "\-" is a dash, font changes print nothing.
std::string Printed(const std::string& roff) {
  std::string out;
  for (size_t i = 0; i < roff.size(); i++) {
    if (roff[i] == '\\' && i + 1 < roff.size() && roff[i + 1] == '-') {
      out += '-';
      i++;
    } else if (roff[i] == '\\' && i + 2 < roff.size() && roff[i + 1] == 'f') {
      i += 2;
    } else {
      out += roff[i];
    }
  }
  return out;
}

// A macro line's arguments as printed, double-quoted ones whole.
std::vector<std::string> MacroArgs(const std::string& line) {
  std::vector<std::string> args;
  size_t i = line.find(' ');
  while (i != std::string::npos && i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    if (i == line.size()) break;
    size_t end;
    if (line[i] == '"') {
      end = line.find('"', i + 1);
      if (end == std::string::npos) end = line.size();
      args.push_back(Printed(line.substr(i + 1, end - i - 1)));
      i = end + 1;
    } else {
      end = line.find(' ', i);
      if (end == std::string::npos) end = line.size();
      args.push_back(Printed(line.substr(i, end - i)));
      i = end;
    }
  }
  return args;
}

std::string Macro(const std::string& line) { return line.substr(0, line.find(' ')); }

// How an option is written: "value" (a name and its value), "switch" (a
// boolean, -name or -name=bool) or "alone" (a name that takes nothing).
using Forms = std::map<std::string, std::string>;

std::string Show(const Forms& forms) {
  std::string out;
  for (const auto& f : forms) out += " -" + f.first + ":" + f.second;
  return out;
}

// The program's options from its usage text: a kind word after the name,
// none for a boolean. -h and -help are the parser's own and take nothing.
Forms ProgramForms() {
  Forms forms = {{"h", "alone"}, {"help", "alone"}};
  std::istringstream usage(commandLine.Usage("serialgate"));
  for (std::string line; std::getline(usage, line);) {
    if (line.rfind("  -", 0) != 0) continue;
    const size_t space = line.find(' ', 3);
    forms[line.substr(3, space == std::string::npos ? space : space - 3)] =
        space == std::string::npos ? "switch" : "value";
  }
  return forms;
}

// The OPTIONS section's entries: the tag line after each .TP names one or
// more options, each followed by its value's placeholder (.BI), by
// "[=bool]" (a switch), or by nothing.
Forms ManualOptionForms(const std::vector<std::string>& options) {
  Forms forms;
  for (size_t i = 0; i + 1 < options.size(); i++) {
    if (options[i] != ".TP") continue;
    const std::string& tag = options[i + 1];
    const std::vector<std::string> args = MacroArgs(tag);
    bool named = false;
    for (size_t k = 0; k < args.size(); k++) {
      if (args[k].size() < 2 || args[k][0] != '-') continue;
      named = true;
      std::string form = "alone";
      if (k + 2 < args.size() && args[k + 1] == "[" && args[k + 2] == "=bool") {
        form = "switch";
      } else if (Macro(tag) == ".BI" && k + 1 < args.size() && args[k + 1][0] == ' ') {
        form = "value";
      }
      EXPECT_EQ(forms.count(args[k].substr(1)), 0u) << "listed twice: " << tag;
      forms[args[k].substr(1)] = form;
    }
    EXPECT_TRUE(named) << "an entry that names no option: " << tag;
  }
  return forms;
}

TEST(ManualTest, OptionsDescribeEveryOptionOfTheProgramInItsForm) {
  const std::vector<std::string> options = Section(ManualLines(), "OPTIONS");
  ASSERT_FALSE(options.empty()) << "no OPTIONS section in " << SERIALGATE_MANUAL;
  const Forms manual = ManualOptionForms(options);
  const Forms program = ProgramForms();
  EXPECT_EQ(manual, program) << "manual:" << Show(manual) << "\nprogram:" << Show(program);
}

// SYNOPSIS: "[-name placeholder]" for an option with a value, "[-name]" for
// a switch, and a line "serialgate -name" of its own for one that does
// something else than serve (a switch, or help).
TEST(ManualTest, SynopsisNamesEveryOptionInItsForm) {
  const std::vector<std::string> synopsis = Section(ManualLines(), "SYNOPSIS");
  ASSERT_FALSE(synopsis.empty()) << "no SYNOPSIS section in " << SERIALGATE_MANUAL;
  Forms manual;
  for (size_t i = 0; i < synopsis.size(); i++) {
    const std::vector<std::string> args = MacroArgs(synopsis[i]);
    if (Macro(synopsis[i]) == ".RB" && args.size() >= 2 && args[0] == "[") {
      const bool value = args.size() == 2 && i + 1 < synopsis.size() &&
                         Macro(synopsis[i + 1]) == ".IR" && MacroArgs(synopsis[i + 1]).size() == 2;
      const bool alone = args.size() == 3 && args[2] == "]";
      EXPECT_TRUE(value || alone) << synopsis[i];
      manual[args[1].substr(1)] = value ? "value" : "switch";
    } else if (Macro(synopsis[i]) == ".B" && args.size() == 2 && args[0] == "serialgate") {
      manual[args[1].substr(1)] = "line";
    }
  }
  Forms program = ProgramForms();
  program.erase("help");
  for (auto& f : program) {
    if (f.second != "value" && manual.count(f.first) != 0 && manual[f.first] == "line")
      f.second = "line";
  }
  EXPECT_EQ(manual, program) << "manual:" << Show(manual) << "\nprogram:" << Show(program);
}

// The usage text the manual shows is the one the program prints.
TEST(ManualTest, UsageTextIsTheProgramsOwn) {
  const std::vector<std::string> options = Section(ManualLines(), "OPTIONS");
  std::string shown;
  bool after = false, in = false;
  for (const std::string& line : options) {
    if (line == "The usage text is:") after = true;
    if (after && line == ".nf") {
      in = true;
    } else if (in && line == ".fi") {
      break;
    } else if (in) {
      shown += Printed(line) + "\n";
    }
  }
  EXPECT_EQ(shown, commandLine.Usage("serialgate"));
}

// The README shows the usage text too, in the fenced block that starts with
// its first line.
TEST(ManualTest, ReadmeUsageTextIsTheProgramsOwn) {
  std::ifstream in(SERIALGATE_README);
  std::string shown;
  bool in_block = false, found = false;
  for (std::string line; std::getline(in, line);) {
    if (!found && line == "Usage of serialgate:") in_block = found = true;
    if (in_block && line.rfind("```", 0) == 0) break;
    if (in_block) shown += line + "\n";
  }
  ASSERT_TRUE(found) << "no usage text in " << SERIALGATE_README;
  EXPECT_EQ(shown, commandLine.Usage("serialgate"));
}

// The messages of a bad command line, as the manual lists them: the lines
// of the first block after "The messages are:", each a pattern whose
// italic placeholders stand for any text.
std::vector<std::string> ManualMessages() {
  const std::vector<std::string> options = Section(ManualLines(), "OPTIONS");
  std::vector<std::string> out;
  bool after = false, in = false;
  for (const std::string& line : options) {
    if (line == "The messages are:") after = true;
    if (after && line == ".nf") {
      in = true;
    } else if (in && line == ".fi") {
      break;
    } else if (in) {
      out.push_back(line);
    }
  }
  return out;
}

std::regex MessagePattern(const std::string& roff) {
  std::string re;
  for (size_t i = 0; i < roff.size(); i++) {
    if (roff.compare(i, 3, "\\fI") == 0) {
      const size_t end = roff.find("\\fP", i);
      re += ".+";
      i = end == std::string::npos ? roff.size() : end + 2;
    } else if (roff.compare(i, 2, "\\-") == 0) {
      re += '-';
      i++;
    } else {
      if (std::string("\\^$.|?*+()[]{}").find(roff[i]) != std::string::npos) re += '\\';
      re += roff[i];
    }
  }
  return std::regex(re);
}

// Every message the program gives for a bad command line is one the manual
// lists, and every one the manual lists is one the program gives: a case
// for each way a command line can be refused.
TEST(ManualTest, MessagesOfABadCommandLineAreTheProgramsOwn) {
  const std::vector<std::vector<std::string>> bad = {
      {"-nosuch"},
      {"-port"},
      {"-baud", "fast"},
      {"-baud", "0"},
      {"-bind", "gatehost"},
      {"-allow", "10.0.0.0/33"},
      {"-allow", "10.0.0.300"},
      {"-allow", "10.0.0.1,,10.0.0.2"},
      {"-allow", " , "},
      {"-allow", "10.1.2.3/8"},
      {"-rfc2217=yes"},
      {"---listen", "1"},
  };
  const std::vector<std::string> listed = ManualMessages();
  ASSERT_FALSE(listed.empty()) << "no list of messages after \"The messages are:\"";
  std::vector<bool> given(listed.size(), false);
  for (const std::vector<std::string>& args : bad) {
    std::vector<std::string> ignored;
    const FlagSet::Result r = ParseCommandLine(args, &ignored);
    ASSERT_EQ(r.outcome, FlagSet::Outcome::kError) << args[0];
    bool found = false;
    for (size_t i = 0; i < listed.size(); i++) {
      if (std::regex_match(r.message, MessagePattern(listed[i]))) {
        found = true;
        given[i] = true;
      }
    }
    EXPECT_TRUE(found) << "not in the manual's messages: " << r.message;
  }
  for (size_t i = 0; i < listed.size(); i++) {
    EXPECT_TRUE(given[i]) << "a message the program never gives, or one with no case here: "
                          << Printed(listed[i]);
  }
}

}  // namespace
