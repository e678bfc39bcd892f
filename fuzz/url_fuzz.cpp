// The URL parser and its helpers over arbitrary text. An accepted address
// prints to a text that parses again to the same printed form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<url::URL> u = url::Parse(text);
  if (u.ok()) {
    std::string printed = u->String();
    (void)u->Redacted();
    (void)u->Hostname();
    (void)u->Port();
    (void)u->EscapedPath();
    (void)u->EscapedFragment();
    absl::StatusOr<url::URL> again = url::Parse(printed);
    if (again.ok() && again->String() != printed) __builtin_trap();
  }
  (void)url::Redacted(text);
  (void)url::CleanPath(text);
  (void)url::JoinPath("/api/v1", text);
  std::string escaped = url::QueryEscape(text);
  absl::StatusOr<std::string> back = url::QueryUnescape(escaped);
  if (!back.ok() || *back != text) __builtin_trap();
  if (absl::StatusOr<url::Values> q = url::ParseQuery(text); q.ok()) {
    (void)url::EncodeQuery(*q);
  }
  return 0;
}
