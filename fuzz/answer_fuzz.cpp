// The answer decoder over arbitrary bodies of both query endpoints, with the
// status codes a server may send: a result or an error, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "prometheus/result.h"
#include "prometheus/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the status code; the rest is the body.
  static constexpr int kCodes[] = {200, 400, 422, 503, 500, 404, 302, 204};
  int code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  absl::StatusOr<prometheus::QueryResult> r = prometheus::internal::EvaluateAnswer(code, &body);
  if (r.ok()) {
    std::string text = prometheus::FormatResult(r->result) + prometheus::KindName(r->result);
    (void)text;
  }
  return 0;
}
