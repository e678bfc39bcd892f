/*
 * Builds status messages from the outside in: OsError puts the operation and path before
 * ErrnoText's wording, and Annotate prefixes further context to a failed status.
 */
#include "base/errors/errors.h"

#include <cstring>

#include "absl/strings/str_format.h"

namespace errors {
namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

absl::Status Annotate(const absl::Status& cause, std::string_view context) {
  if (cause.ok()) return cause;
  return absl::Status(cause.code(), absl::StrFormat("%s: %s", context, cause.message()));
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // The second letter decides: "No such file" has a small o, so its N is lowered, while two
  // leading capitals leave the text as it is.
  if (!text.empty() && !(text.size() > 1 && IsUpper(text[1]))) text[0] = Lower(text[0]);
  return text;
}

absl::Status OsError(std::string_view op, std::string_view path, int err) {
  return absl::Status(absl::ErrnoToStatusCode(err), absl::StrFormat("%s %s: %s", op, path, ErrnoText(err)));
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace errors
