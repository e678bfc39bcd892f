#ifndef PROMSPECT_PROMETHEUS_CLIENT_H_
#define PROMSPECT_PROMETHEUS_CLIENT_H_

// The client of the Prometheus HTTP query API (version 1) and the
// two-operation interface through which every query of the system goes.

#include <memory>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "base/httpclient/httpclient.h"
#include "config/config.h"
#include "prometheus/result.h"

namespace prometheus {

struct Range {
  absl::Time start;
  absl::Time end;
  absl::Duration step;
};

// Instant and range queries. Implementations are thread-safe.
//
// An error's message is the text the log shows: an answer's error as
// "<type>: <message>" ("bad_data: parse error ...", "server_error: server
// error: 503"), a failed exchange as `Post "<url>": <cause>` with the
// password of the URL hidden, or a decoding error such as
// `unexpected value type "string"`. Warnings of an answer come back in the
// result; nothing in the system acts on them. Once cancel::CancelAll() is
// called, queries give up within about a second with Cancelled
// `Post "<url>": canceled`.
class PrometheusAPI {
 public:
  virtual ~PrometheusAPI() = default;
  // Evaluates `query` at `time`.
  virtual absl::StatusOr<QueryResult> Query(std::string_view query, absl::Time time) const = 0;
  // Evaluates `query` over [range.start, range.end] every range.step.
  virtual absl::StatusOr<QueryResult> QueryRange(std::string_view query, const Range& range) const = 0;
};

// The query handle bound to one server address, shared read-only by every
// request and job. Queries reuse kept-alive connections from any thread.
struct Client {
  std::shared_ptr<const PrometheusAPI> API;
};

// Parses `url` (the server address; a path is a prefix of the API's
// endpoints) and makes its client without contacting the server. Fails only
// on an unparsable address: "creating prometheus client: parse
// \"1.2.3.4:9090\": first path segment in URL cannot contain colon". An
// empty address or one without scheme is accepted; its queries then fail
// with `Post "<url>": unsupported protocol scheme "<scheme>"`.
absl::StatusOr<Client> NewClient(std::string_view url);

// As above, with a limit on each query, connection included: a query that
// runs longer fails with DeadlineExceeded `Post "<url>": timed out after
// <limit> (query_timeout)`, the limit in its shortest form ("2s", "1h30m").
// A zero or infinite limit means none.
absl::StatusOr<Client> NewClient(std::string_view url, absl::Duration query_timeout);

// As above, reaching the server as `http_config` says (authentication, TLS,
// proxy, redirects, headers; Prometheus' http_config). Files it names are
// read at every query, so a rotated secret needs no restart; one that cannot
// be read fails the query with `Post "<url>": reading
// basic_auth.password_file: open <path>: <reason>`. No secret enters an
// error. A 401 or 403 answer reads as without it, with the meaning added:
// "client_error: client error: 401 (unauthorized: ...)".
absl::StatusOr<Client> NewClient(std::string_view url, absl::Duration query_timeout,
                                 const config::HTTPClientConfig& http_config);

// The client of a configuration: its prometheus_url, with query_timeout and
// prometheus_http_config (when set) as above. The service and
// promspect-check both make theirs here. An address without scheme and host
// ("prom:9090", "user:pass@prom:9090") is refused, naming the key it came
// from: `prometheus_url "prom:9090" has no scheme and host: ...`
// (PROMETHEUS_URL when that variable is set).
absl::StatusOr<Client> NewClient(const config::Config& config);

// What made a query of a Client fail, for counting failures by kind: "timeout"
// (query_timeout cut it), "canceled" (a shutdown gave up on it), "transport"
// (no answer: connection, name lookup, TLS, a broken reply), the class of an
// HTTP status outside 2xx ("4xx", "5xx", "3xx", "1xx"), or "decoding" (a 2xx
// answer that is no usable result). "other" for an error that did not come
// from a Client's query, "" for an OK status. The error's message is the same
// either way.
std::string_view FailureClass(const absl::Status& status);

namespace internal {

// The HTTP client's limits as a query client uses them; exposed for tests.
using TransportOptions = httpclient::Options;

// NewClient with limits of the caller's choice.
absl::StatusOr<Client> NewClientWithOptions(std::string_view url, TransportOptions options);

}  // namespace internal

}  // namespace prometheus

#endif  // PROMSPECT_PROMETHEUS_CLIENT_H_
