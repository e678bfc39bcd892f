/*
 * Runs argument lists through FlagSet and compares outcome, exit code, output, flag values and
 * leftover arguments. Flags are registered first, which yields a pointer to each value; Parse then
 * runs, and the tests read the results through those pointers. The cases that make ParseOrExit end
 * the process run as death tests in a child process.
 */
#include "base/flags/flags.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace flags {
namespace {

using Outcome = ParseResult::Outcome;

// Lists config ahead of port although ProgramFlags registers port first, so every comparison with
// this text also checks that usage is sorted by name.
constexpr std::string_view kUsage =
    "Usage of ./promspect:\n"
    "  -config string\n"
    "    \tPath to configuration file (default \"config/config.yaml\")\n"
    "  -port string\n"
    "    \tPort to run the HTTP server on (default \"8091\")\n";

// The program's own two flags, defined in the opposite of name order.
struct ProgramFlags {
  ProgramFlags()
      : set("./promspect"),
        port(set.String("port", "8091", "Port to run the HTTP server on")),
        config(set.String("config", "config/config.yaml", "Path to configuration file")) {}
  // Has to stay declared ahead of the two pointers: members are initialised in declaration order,
  // and both String calls need a constructed set.
  FlagSet set;
  const std::string* port;
  const std::string* config;
};

TEST(FlagSet, Parse) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::string port;
    // What Args() should return after parsing; the default lets rows whose arguments are all
    // consumed leave it out.
    std::vector<std::string> rest = {};
  };
  const std::string kConfig = "config/config.yaml", kPort = "8091";
  // Parsing stops at the first argument that is no flag, so "serve", "-" and "" stay in rest with
  // all that follows, while "--" stops it and is itself dropped. The argument after a flag is
  // taken as its value whatever it looks like: "-config -port" stores "-port". Only the first
  // equals sign splits, so "--config=x=y.yaml" gives "x=y.yaml". The last of several settings
  // wins.
  const Case kCases[] = {
      {{}, kConfig, kPort},
      {{"-port", "9000"}, kConfig, "9000"},
      {{"--port", "9000", "-config=a.yaml"}, "a.yaml", "9000"},
      {{"--config=x=y.yaml"}, "x=y.yaml", kPort},
      {{"-port="}, kConfig, ""},
      {{"-port", ""}, kConfig, ""},
      {{"-port", "1", "--port=2"}, kConfig, "2"},
      {{"-config", "-port"}, "-port", kPort},
      {{"-port", "9000", "serve", "-config", "other.yaml"},
       kConfig,
       "9000",
       {"serve", "-config", "other.yaml"}},
      {{"-port", "1", "--", "-port", "2"}, kConfig, "1", {"-port", "2"}},
      {{"-", "-port", "2"}, kConfig, kPort, {"-", "-port", "2"}},
      {{"", "-port", "2"}, kConfig, kPort, {"", "-port", "2"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A fresh set for each row, so that no value carries over from the row before.
    ProgramFlags f;
    ParseResult got = f.set.Parse(c.args);
    EXPECT_EQ(got.outcome, Outcome::kOk);
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.output, "");
    EXPECT_EQ(*f.config, c.config);
    EXPECT_EQ(*f.port, c.port);
    // Looking the flag up by name must agree with the pointer handed out at registration.
    EXPECT_EQ(f.set.Get("port"), c.port);
    EXPECT_EQ(f.set.Args(), c.rest);
  }
}

TEST(FlagSet, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string problem;  // first line of the output; empty for help
  };
  // Messages about a known or unknown flag name it with one dash however it was typed, so
  // "--verbose=1" reports -verbose, while syntax errors quote the whole argument. Help ends
  // parsing as soon as it is met: the undefined "-nope" after "-help=yes" is not reported.
  const Case kCases[] = {
      {{"-h"}, Outcome::kHelp, ""},
      {{"--help"}, Outcome::kHelp, ""},
      {{"-port", "1", "-help=yes", "-nope"}, Outcome::kHelp, ""},
      {{"-verbose"}, Outcome::kError, "flag provided but not defined: -verbose"},
      {{"--verbose=1"}, Outcome::kError, "flag provided but not defined: -verbose"},
      {{"-Port", "1"}, Outcome::kError, "flag provided but not defined: -Port"},
      {{"-port"}, Outcome::kError, "flag needs an argument: -port"},
      {{"-config", "a", "--config"}, Outcome::kError, "flag needs an argument: -config"},
      {{"---port", "1"}, Outcome::kError, "bad flag syntax: ---port"},
      {{"-=1"}, Outcome::kError, "bad flag syntax: -=1"},
      {{"--=1"}, Outcome::kError, "bad flag syntax: --=1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProgramFlags f;
    ParseResult got = f.set.Parse(c.args);
    EXPECT_EQ(got.outcome, c.outcome);
    if (c.outcome == Outcome::kHelp) {
      EXPECT_EQ(got.exit_code, 0);
      EXPECT_EQ(got.output, kUsage);
    } else {
      EXPECT_EQ(got.exit_code, 2);
      EXPECT_EQ(got.output, c.problem + "\n" + std::string(kUsage));
    }
  }
}

// A flag with a fixed set of values takes only those, and the default
// stands until one is given; a refused value leaves the flag as it was.
TEST(FlagSet, OneOf) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;  // empty: parsed
    std::string level;
  };
  // Values are matched with their case, so "WARN" is refused. An empty value counts as given and
  // is refused too; it does not stand for the default.
  const Case kCases[] = {
      {{}, "", "info"},
      {{"-log.level", "warn"}, "", "warn"},
      {{"--log.level=debug"}, "", "debug"},
      {{"-log.level=error", "-log.level", "info"}, "", "info"},
      {{"-log.level", "WARN"}, R"(invalid value "WARN" for flag -log.level: want one of debug, info, warn, error)", "info"},
      {{"-log.level="}, R"(invalid value "" for flag -log.level: want one of debug, info, warn, error)", "info"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet set("promspect");
    const std::string* level = set.OneOf("log.level", "info", {"debug", "info", "warn", "error"}, "Log level");
    ParseResult got = set.Parse(c.args);
    if (c.problem.empty()) {
      EXPECT_EQ(got.outcome, Outcome::kOk);
    } else {
      EXPECT_EQ(got.outcome, Outcome::kError);
      EXPECT_EQ(got.exit_code, 2);
      // The usage text comes from the set under test, so this pins the problem line and the order
      // of the two, not the usage wording.
      EXPECT_EQ(got.output, c.problem + "\n" + set.Usage());
    }
    EXPECT_EQ(*level, c.level);
  }
}

TEST(FlagSet, UsageText) {
  FlagSet set("/usr/bin/tool");
  set.String("zeta", "", "No default shown");
  set.String("alpha", "say \"hi\"", "Two lines\nof usage");
  // Flags come out in name order, an empty default is not mentioned, a second line of help gets
  // the same indent as the first, and quotes inside a default are escaped.
  EXPECT_EQ(set.Usage(),
            "Usage of /usr/bin/tool:\n"
            "  -alpha string\n"
            "    \tTwo lines\n"
            "    \tof usage (default \"say \\\"hi\\\"\")\n"
            "  -zeta string\n"
            "    \tNo default shown\n");
}

TEST(ParseOrExit, ExitStatusAndStandardError) {
  // These arrays start with the program name, as argv does, whereas the lists given to Parse hold
  // the arguments alone.
  const char* help[] = {"./promspect", "-help"};
  const char* bad[] = {"./promspect", "-nope"};
  EXPECT_EXIT(
      {
        ProgramFlags f;
        ParseOrExit(f.set, 2, help);
      },
      testing::ExitedWithCode(0), "^Usage of ./promspect:\n  -config string\n");
  EXPECT_EXIT(
      {
        ProgramFlags f;
        ParseOrExit(f.set, 2, bad);
      },
      testing::ExitedWithCode(2), "^flag provided but not defined: -nope\nUsage of ./promspect:\n");
  // A successful parse returns to the caller, so this case can run in the test process itself.
  const char* good[] = {"./promspect", "-port", "1"};
  ProgramFlags f;
  ParseOrExit(f.set, 3, good);
  EXPECT_EQ(*f.port, "1");
}

}  // namespace
}  // namespace flags
