#ifndef PROMSPECT_BASE_ERRORS_ERRORS_H_
#define PROMSPECT_BASE_ERRORS_ERRORS_H_

// The one way errors here gain context and the one way they say what the
// operating system said, so that every message reads the same:
// "loading config: reading config file: open x.yaml: no such file or directory".

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace errors {

// "<context>: <cause's message>" with the cause's code; OK stays OK.
absl::Status Annotate(const absl::Status& cause, std::string_view context);

// The system's text for `err` as the log shows it: the first letter lower
// case unless the word is an acronym ("no such file or directory",
// "input/output error").
std::string ErrnoText(int err);

// "<op> <path>: <ErrnoText>", with the code that fits `err`
// ("open config.yaml: no such file or directory", NotFound).
absl::Status OsError(std::string_view op, std::string_view path, int err);

// ASCII letters compared without regard to case; other bytes exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace errors

#endif  // PROMSPECT_BASE_ERRORS_ERRORS_H_
