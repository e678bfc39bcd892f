#ifndef PROMSPECT_PROMETHEUS_WIRE_H_
#define PROMSPECT_PROMETHEUS_WIRE_H_

// The wire form of the Prometheus HTTP query API: endpoint addresses, request
// parameters and the evaluation of answers. Internal to the client; exposed
// for its tests and benchmarks.

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "base/url/url.h"
#include "prometheus/result.h"

namespace prometheus::internal {

// `address` with its path replaced by the address's own path, trailing
// slashes removed, joined with `endpoint` ("/api/v1/query") and cleaned.
url::URL Endpoint(const url::URL& address, std::string_view endpoint);

// Seconds since the epoch, shortest decimal form, the fraction from the
// nanoseconds ("1700000000.25", "1700000000").
std::string FormatTime(absl::Time t);
// Whole and fractional seconds ("3600", "0.5").
std::string FormatDuration(absl::Duration d);

// An error of the API as the log shows it: "<type>: <message>".
absl::Status ApiError(std::string_view type, std::string_view message);

// Evaluates one answer: its HTTP status code and its body. `body` may grow
// in capacity (the decoder needs padding behind the text) but keeps its
// content. Returns the decoded result or the error, e.g.
// "server_error: server error: 503" or "bad_data: parse error ...".
absl::StatusOr<QueryResult> EvaluateAnswer(int status_code, std::string* body);

}  // namespace prometheus::internal

#endif  // PROMSPECT_PROMETHEUS_WIRE_H_
