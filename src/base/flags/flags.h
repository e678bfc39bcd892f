#ifndef PROMSPECT_BASE_FLAGS_FLAGS_H_
#define PROMSPECT_BASE_FLAGS_FLAGS_H_

// Command-line flags with text values, read the way Go's flag package reads
// them: -name value, --name value, -name=value, --name=value; parsing stops at
// the first argument that is not a flag or after "--"; a later value wins.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

struct ParseResult {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  // What to write to standard error: empty when kOk; the usage text for
  // kHelp; the problem, a newline and the usage text for kError.
  std::string output;
  int exit_code = 0;  // 0 for kOk and kHelp, 2 for kError
};

// Not thread-safe; define and parse once at start-up.
class FlagSet {
 public:
  // `program` is the name shown in "Usage of <program>:", normally argv[0].
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag; the returned pointer holds its value (the default until a
  // parse sets it) and lives as long as the FlagSet. Defining a name twice,
  // or an empty name or one starting with '-' or holding '=', aborts.
  const std::string* String(std::string_view name, std::string_view default_value,
                            std::string_view usage);

  // A text flag that takes one of `choices` only (the default among them):
  // any other value fails the parse with `invalid value "loud" for flag
  // -log.level: want one of debug, info, warn, error`.
  const std::string* OneOf(std::string_view name, std::string_view default_value,
                           std::vector<std::string> choices, std::string_view usage);

  // Parses the arguments that follow the program name.
  ParseResult Parse(const std::vector<std::string>& args);

  // The value of a defined flag; empty for an unknown name.
  std::string Get(std::string_view name) const;
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:\n" then, per flag in name order,
  // "  -<name> string\n    \t<usage> (default \"<default>\")\n"; the default
  // part is left out when the default is empty.
  std::string Usage() const;

 private:
  struct Flag {
    std::string usage;
    std::string default_value;
    std::string value;
    std::vector<std::string> choices;  // empty: any value
  };

  std::string Failure(std::string_view problem) const;

  const std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;  // node-stable, in name order
  std::vector<std::string> rest_;
};

// Parses argv[1..argc); on help or a bad command line writes the result's text
// to standard error and ends the process with its exit status.
void ParseOrExit(FlagSet& set, int argc, const char* const* argv);

}  // namespace flags

#endif  // PROMSPECT_BASE_FLAGS_FLAGS_H_
