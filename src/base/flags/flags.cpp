/*
 * Keeps one map entry per defined flag and fills it from the command line. String and OneOf must
 * create the entries first and hand out pointers into them; Parse then writes values into those
 * same entries, so earlier pointers see the result, and leaves the remaining arguments in rest_.
 * Parse reports help and errors to its caller as a result, while ParseOrExit prints that result
 * and ends the process unless the parse succeeded.
 */
#include "base/flags/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "base/textform/textform.h"

namespace flags {

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

const std::string* FlagSet::String(std::string_view name, std::string_view default_value,
                                   std::string_view usage) {
  // A bad definition is a fault of the program, not of its user.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string_view::npos) {
    std::fprintf(stderr, "flag %s: bad name\n", std::string(name).c_str());
    std::abort();
  }
  // No choices are given here, so the list starts empty and Parse takes any value until OneOf
  // fills it.
  auto [it, inserted] = flags_.try_emplace(
      std::string(name),
      Flag{std::string(usage), std::string(default_value), std::string(default_value)});
  if (!inserted) {
    std::fprintf(stderr, "flag redefined: %s\n", std::string(name).c_str());
    std::abort();
  }
  return &it->second.value;
}

const std::string* FlagSet::OneOf(std::string_view name, std::string_view default_value,
                                  std::vector<std::string> choices, std::string_view usage) {
  const std::string* value = String(name, default_value, usage);
  flags_.find(name)->second.choices = std::move(choices);
  return value;
}

std::string FlagSet::Get(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? std::string() : it->second.value;
}

std::string FlagSet::Usage() const {
  std::string out = absl::StrFormat("Usage of %s:\n", program_);
  for (const auto& [name, flag] : flags_) {
    absl::StrAppendFormat(&out, "  -%s string\n    \t%s", name,
                          absl::StrReplaceAll(flag.usage, {{"\n", "\n    \t"}}));
    if (!flag.default_value.empty()) {
      absl::StrAppendFormat(&out, " (default %s)", textform::Quote(flag.default_value));
    }
    out += "\n";
  }
  return out;
}

std::string FlagSet::Failure(std::string_view problem) const {
  return absl::StrFormat("%s\n%s", problem, Usage());
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  auto error = [this](std::string_view problem) {
    return ParseResult{ParseResult::Outcome::kError, Failure(problem), 2};
  };
  // Only the leftovers are reset: flag values set by an earlier call stay until overwritten, and a
  // parse that fails returns with rest_ empty.
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an argument too
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {
        ++i;  // "--" ends the flags and is dropped
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(minuses);
    // The name has at least one character here, since "-" and "--" have already left the loop;
    // "---x" and "-=x" are refused.
    if (name[0] == '-' || name[0] == '=') {
      return error(absl::StrFormat("bad flag syntax: %s", arg));
    }
    ++i;
    bool has_value = false;
    std::string value;
    // The first '=' splits, so "-a=b=c" gives a the value "b=c", and "-a=" gives an empty value
    // without taking the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only for undefined names, so a program that defines its own "h" or "help" gets an
      // ordinary flag.
      if (name == "help" || name == "h") {
        return ParseResult{ParseResult::Outcome::kHelp, Usage(), 0};
      }
      return error(absl::StrFormat("flag provided but not defined: -%s", name));
    }
    if (!has_value) {
      // The next argument is the value whatever it looks like ("-port -x").
      if (i == args.size()) {
        return error(absl::StrFormat("flag needs an argument: -%s", name));
      }
      value = args[i++];
    }
    const std::vector<std::string>& choices = it->second.choices;
    if (!choices.empty() && std::find(choices.begin(), choices.end(), value) == choices.end()) {
      return error(absl::StrFormat("invalid value %s for flag -%s: want one of %s", textform::Quote(value), name,
                                   absl::StrJoin(choices, ", ")));
    }
    // Stored at once: flags ahead of a later bad argument keep their new values even though the
    // parse fails.
    it->second.value = std::move(value);
  }
  // For {"-a", "1", "--", "x"} with a defined, i ends at 3 and rest_ is {"x"}; without "--", i
  // stops on the first non-flag itself.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseResult{};
}

void ParseOrExit(FlagSet& set, int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseResult result = set.Parse(args);
  if (result.outcome == ParseResult::Outcome::kOk) return;
  std::fwrite(result.output.data(), 1, result.output.size(), stderr);
  std::fflush(stderr);
  std::exit(result.exit_code);
}

}  // namespace flags
