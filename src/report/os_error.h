#ifndef PROMSPECT_REPORT_OS_ERROR_H_
#define PROMSPECT_REPORT_OS_ERROR_H_

#include <cstring>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"

namespace report::internal {

// "<op> <path>: <reason>", the reason in lower case as the log shows it
// ("remove reports/x: directory not empty").
inline absl::Status OsError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return absl::Status(absl::ErrnoToStatusCode(err), absl::StrFormat("%s %s: %s", op, path, reason));
}

}  // namespace report::internal

#endif  // PROMSPECT_REPORT_OS_ERROR_H_
