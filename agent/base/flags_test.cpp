/*
 * Tests FlagSet in two groups: usage listings compared character for character with Go's layout,
 * and table-driven parsing of argument lists. Each parsing case builds a fresh Fixture, so values
 * set by one case do not carry into the next. Error and help output is compared with the usage
 * printed by an untouched reference Fixture.
 */
#include "agent/base/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace kelto::flags {
namespace {

using namespace std::chrono_literals;
using Outcome = FlagSet::Outcome;

TEST(FlagSetUsageTest, EnrollListing) {
  FlagSet set("enroll");
  // The flags are defined out of name order, and the listing sorts them. Empty string defaults are
  // omitted, and each string flag gets the value name "string".
  set.String("token", "", "your Kelto session token (required)");
  set.String("identity", "", "your identityId from GET /api/whoami (required)");
  set.String("label", "", "a name for this device, e.g. \"Tovan's MacBook\" (required)");
  std::ostringstream out;
  set.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of enroll:\n"
            "  -identity string\n"
            "    \tyour identityId from GET /api/whoami (required)\n"
            "  -label string\n"
            "    \ta name for this device, e.g. \"Tovan's MacBook\" (required)\n"
            "  -token string\n"
            "    \tyour Kelto session token (required)\n");
}

TEST(FlagSetUsageTest, ListsNonZeroDefaults) {
  FlagSet set("keltoagentctl ui");
  set.String("controller", "https://c.test:8443", "Controller base URL");
  set.String("socket", "", "Agent IPC address");
  set.Duration("idle-timeout", 15min, "disconnect a terminal after this long without input");
  set.Duration("server-idle", 1h, "stop the server after this long");
  // A zero duration, like a false switch or an empty string, lists no default.
  set.Duration("grace", 0s, "zero duration");
  set.Bool("once", false, "exit when the terminal ends");
  // A true switch shows "(default true)", and switches take no value name.
  set.Bool("color", true, "colour output");
  std::ostringstream out;
  set.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of keltoagentctl ui:\n"
            "  -color\n"
            "    \tcolour output (default true)\n"
            "  -controller string\n"
            "    \tController base URL (default \"https://c.test:8443\")\n"
            "  -grace duration\n"
            "    \tzero duration\n"
            "  -idle-timeout duration\n"
            "    \tdisconnect a terminal after this long without input (default 15m0s)\n"
            "  -once\n"
            "    \texit when the terminal ends\n"
            "  -server-idle duration\n"
            "    \tstop the server after this long (default 1h0m0s)\n"
            "  -socket string\n"
            "    \tAgent IPC address\n");
}

TEST(FlagSetUsageTest, LayoutDetails) {
  FlagSet set("");
  // The map orders the flags file, multi, o, quoted, v, so v comes last. Only v, a one-letter
  // switch, has a 4-character prefix and keeps its help on the same line; "o" gets " string" and
  // wraps.
  set.Bool("v", false, "one-letter switch stays on its line");
  set.String("o", "", "one-letter string flag does not");
  // The backquoted word replaces the type name and loses its quotes in the help.
  set.String("file", "", "a `path` to read");
  set.String("multi", "", "first line\nsecond line");
  // The default is printed with Go-style quoting: a printable character such as é stays, while
  // control bytes, the no-break space and an invalid byte become escapes.
  set.String("quoted", "a \"b\"\\\n\t\x01\x7f\u00e9\u00a0\xff", "default needs escapes");
  std::ostringstream out;
  set.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  -file path\n"
            "    \ta path to read\n"
            "  -multi string\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -o string\n"
            "    \tone-letter string flag does not\n"
            "  -quoted string\n"
            "    \tdefault needs escapes (default \"a "
            "\\\"b\\\"\\\\\\n\\t\\x01\\x7f\u00e9\\u00a0\\xff\")\n"
            "  -v\tone-letter switch stays on its line\n");
}

// One flag of each type, the way the commands define them.
struct Fixture {
  // The set is declared first, so the pointer members below are initialized after it exists.
  FlagSet set{"test"};
  std::string* token = set.String("token", "none", "session token");
  bool* once = set.Bool("once", false, "exit after one session");
  std::chrono::nanoseconds* idle = set.Duration("idle", 15min, "idle limit");
};

TEST(FlagSetParseTest, Syntax) {
  // Each case gives the arguments, the three expected values and the leftover arguments. Durations
  // use Go syntax, so "1h30m" is 90min and "-1m" is negative.
  const struct {
    std::vector<std::string> args;
    std::string token;
    bool once;
    std::chrono::nanoseconds idle;
    std::vector<std::string> rest;
  } kCases[] = {
      {{}, "none", false, 15min, {}},
      {{"-token", "abc", "rest", "-once"}, "abc", false, 15min, {"rest", "-once"}},
      {{"--token=a=b", "-idle=1h30m"}, "a=b", false, 90min, {}},
      {{"-token="}, "", false, 15min, {}},
      {{"-token", "-once"}, "-once", false, 15min, {}},  // a value may start with a dash
      {{"-once", "x"}, "none", true, 15min, {"x"}},      // a switch takes no argument
      {{"-once", "--once=false"}, "none", false, 15min, {}},
      {{"-once=T"}, "none", true, 15min, {}},
      {{"--idle", "-1m", "--", "-once"}, "none", false, -1min, {"-once"}},
      {{"-once", "-", "-token", "x"}, "none", true, 15min, {"-", "-token", "x"}},
  };
  for (const auto& c : kCases) {
    // A fresh Fixture per case, since Parse writes through the pointers into the set.
    Fixture f;
    std::ostringstream err;
    EXPECT_EQ(f.set.Parse(c.args, err), Outcome::kOk) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(*f.token, c.token);
    EXPECT_EQ(*f.once, c.once);
    EXPECT_EQ(*f.idle, c.idle);
    EXPECT_EQ(f.set.Args(), c.rest);
  }
}

TEST(FlagSetParseTest, ErrorsWriteMessageThenUsage) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } kCases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1", "-once"}, "flag provided but not defined: -x"},
      {{"-token"}, "flag needs an argument: -token"},
      {{"-idle", "soon"}, "invalid value \"soon\" for flag -idle: parse error"},
      {{"-idle=1\td"}, "invalid value \"1\\td\" for flag -idle: parse error"},
      {{"-once=maybe"}, "invalid boolean value \"maybe\" for -once: parse error"},
      {{"---token"}, "bad flag syntax: ---token"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  // Parse prints usage after the error line, so the expected text is the message, a newline, then
  // this usage.
  Fixture reference;
  std::ostringstream usage;
  reference.set.PrintUsage(usage);
  for (const auto& c : kCases) {
    Fixture f;
    std::ostringstream err;
    EXPECT_EQ(f.set.Parse(c.args, err), Outcome::kError) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.str(), c.message + "\n" + usage.str());
  }
}

TEST(FlagSetParseTest, HelpWritesUsageAlone) {
  Fixture reference;
  std::ostringstream usage;
  reference.set.PrintUsage(usage);
  // The last list shows that help stops parsing at -h, before the undefined -x could raise an
  // error.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"-token", "t", "-h", "-x"}}) {
    Fixture f;
    std::ostringstream err;
    EXPECT_EQ(f.set.Parse(args, err), Outcome::kHelp) << ::testing::PrintToString(args);
    // Help writes only the usage, with no message line before it.
    EXPECT_EQ(err.str(), usage.str());
  }
}

TEST(FlagSetParseTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet set("test");
  // Defining h takes it out of the help check in ParseOne.
  bool* h = set.Bool("h", false, "human-readable output");
  std::ostringstream err;
  EXPECT_EQ(set.Parse({"-h"}, err), Outcome::kOk);
  EXPECT_TRUE(*h);
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace kelto::flags
