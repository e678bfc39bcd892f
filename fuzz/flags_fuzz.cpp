// The flag parser over arbitrary command lines: the input, split at NUL
// bytes, is the argument list after the program name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/flags/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Starts with one empty argument, so empty input is a single empty argument; each NUL opens
  // another, and a trailing NUL leaves an empty last one.
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  flags::FlagSet set("promspect");
  const std::string* config = set.String("config", "config/config.yaml", "path of the configuration file");
  const std::string* port = set.String("port", "8091", "port of the HTTP server");
  flags::ParseResult r = set.Parse(args);
  switch (r.outcome) {
    case flags::ParseResult::Outcome::kOk:
      if (r.exit_code != 0 || !r.output.empty()) __builtin_trap();
      // The value looked up by name must agree with the one behind the pointer from registration.
      if (set.Get("config") != *config || set.Get("port") != *port) __builtin_trap();
      break;
    case flags::ParseResult::Outcome::kHelp:
      // Help prints exactly the usage text and counts as success.
      if (r.exit_code != 0 || r.output != set.Usage()) __builtin_trap();
      break;
    case flags::ParseResult::Outcome::kError:
      // An error exits with 2 and includes the usage text, with room for a message around it.
      if (r.exit_code != 2 || r.output.find(set.Usage()) == std::string::npos) __builtin_trap();
      break;
  }
  return 0;
}
