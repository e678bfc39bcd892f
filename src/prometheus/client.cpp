/*
 * Sends PromQL queries to a Prometheus server over HTTP and tags each failed one with a short
 * class that can be counted. The NewClient overloads turn an address or a configuration into
 * transport options and end in NewClientWithOptions, which parses the address and wraps an
 * HttpAPI. Both kinds of query go through Send, which does the exchange, has the answer evaluated
 * and attaches the class as a status payload. FailureClass reads that payload back later, so the
 * class strings written and those recognised must stay the same set.
 */
#include "prometheus/client.h"

#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/str_format.h"
#include "base/errors/errors.h"
#include "base/httpclient/httpclient.h"
#include "base/textform/textform.h"
#include "base/url/url.h"
#include "prometheus/wire.h"

namespace prometheus {
namespace {

// The failure class rides along as a payload, so that the message stays the
// one the log shows.
constexpr char kFailureClassUrl[] = "promspect/query-failure-class";

std::string_view TransportFailure(absl::StatusCode code) {
  switch (code) {
    case absl::StatusCode::kDeadlineExceeded:
      return "timeout";
    case absl::StatusCode::kCancelled:
      return "canceled";
    default:
      return "transport";
  }
}

// Send asks for this class only after the answer failed to evaluate, which is why a 2xx code means
// "decoding" and not success. Integer division picks the group: 503 / 100 is 5, so "5xx".
std::string_view StatusClass(int status_code) {
  switch (status_code / 100) {
    case 1:
      return "1xx";
    case 2:
      return "decoding";
    case 3:
      return "3xx";
    case 4:
      return "4xx";
    case 5:
      return "5xx";
    default:
      return "transport";  // no HTTP status at all
  }
}

// Expects an error: absl ignores SetPayload on an OK status.
absl::Status Classified(absl::Status status, std::string_view failure_class) {
  status.SetPayload(kFailureClassUrl, absl::Cord(std::string(failure_class)));
  return status;
}

class HttpAPI final : public PrometheusAPI {
 public:
  HttpAPI(url::URL address, internal::TransportOptions options)
      : query_url_(internal::Endpoint(address, "/api/v1/query")),
        query_range_url_(internal::Endpoint(address, "/api/v1/query_range")),
        explain_refusals_(options.http.has_value()),
        transport_(options) {}

  absl::StatusOr<QueryResult> Query(std::string_view query, absl::Time time) const override {
    return Send(query_url_, {{"query", std::string(query)}, {"time", internal::FormatTime(time)}});
  }

  absl::StatusOr<QueryResult> QueryRange(std::string_view query, const Range& range) const override {
    return Send(query_range_url_, {{"query", std::string(query)},
                                   {"start", internal::FormatTime(range.start)},
                                   {"end", internal::FormatTime(range.end)},
                                   {"step", internal::FormatDuration(range.step)}});
  }

 private:
  // POST with the parameters as a form; a server that refuses POST (405,
  // 501) gets the same parameters once more as a GET query string.
  absl::StatusOr<QueryResult> Send(const url::URL& endpoint, url::Values params) const {
    // Encoded once, so that the POST body and the GET query string are identical.
    const std::string form = url::EncodeQuery(std::move(params));
    absl::StatusOr<httpclient::Response> response = transport_.Do("POST", endpoint, form);
    // The GET response replaces the refused POST, so errors and classes below describe the last
    // exchange. There is no third attempt: a 405 to the GET ends as "4xx".
    if (response.ok() && (response->status_code == 405 || response->status_code == 501)) {
      url::URL get_url = endpoint;
      get_url.raw_query = form;
      get_url.force_query = false;
      response = transport_.Do("GET", get_url, "");
    }
    // No HTTP answer arrived, so the class comes from the status code of the transport error, e.g.
    // kDeadlineExceeded gives "timeout".
    if (!response.ok()) return Classified(response.status(), TransportFailure(response.status().code()));
    absl::StatusOr<QueryResult> answer = internal::EvaluateAnswer(response->status_code, &response->body);
    if (answer.ok()) return answer;
    absl::Status error = answer.status();
    // Must come before Classified: ExplainRefusal builds a new status from code and message alone,
    // which would drop a payload set earlier.
    if (explain_refusals_) error = ExplainRefusal(response->status_code, error);
    return Classified(std::move(error), StatusClass(response->status_code));
  }

  // With an http_config, a refusal says what it means for the credentials.
  static absl::Status ExplainRefusal(int status_code, const absl::Status& error) {
    std::string_view why;
    if (status_code == 401) why = "unauthorized: the server did not accept the credentials, or wants some";
    if (status_code == 403) why = "forbidden: the credentials may not query this server";
    // Codes other than 401 and 403 keep their error unchanged.
    if (why.empty()) return error;
    return absl::Status(error.code(), absl::StrFormat("%s (%s)", error.message(), why));
  }

  // All members are const after construction, so queries from several threads share them without a
  // lock here.
  const url::URL query_url_;
  const url::URL query_range_url_;
  const bool explain_refusals_;
  const httpclient::Client transport_;
};

}  // namespace

namespace internal {

absl::StatusOr<Client> NewClientWithOptions(std::string_view address, TransportOptions options) {
  absl::StatusOr<url::URL> u = url::Parse(address);
  if (!u.ok()) return errors::Annotate(u.status(), "creating prometheus client");
  return Client{std::make_shared<const HttpAPI>(std::move(*u), options)};
}

}  // namespace internal

std::string_view FailureClass(const absl::Status& status) {
  if (status.ok()) return "";
  absl::optional<absl::Cord> payload = status.GetPayload(kFailureClassUrl);
  if (!payload) return "other";
  const std::string text(*payload);
  // Returns the matching literal rather than a view of `text`, which is destroyed on return. A
  // class added to TransportFailure or StatusClass must be listed here too, or it is reported as
  // "other".
  for (std::string_view known : {"timeout", "canceled", "transport", "1xx", "3xx", "4xx", "5xx", "decoding"}) {
    if (text == known) return known;
  }
  return "other";
}

absl::StatusOr<Client> NewClient(std::string_view url) {
  return internal::NewClientWithOptions(url, internal::TransportOptions{});
}

absl::StatusOr<Client> NewClient(std::string_view url, absl::Duration query_timeout) {
  internal::TransportOptions options;
  options.timeout = query_timeout;
  return internal::NewClientWithOptions(url, options);
}

absl::StatusOr<Client> NewClient(std::string_view url, absl::Duration query_timeout,
                                 const config::HTTPClientConfig& http_config) {
  internal::TransportOptions options;
  options.timeout = query_timeout;
  // Engaging this optional, even with a default-constructed configuration, also switches on the
  // explanations for 401 and 403.
  options.http = http_config;
  return internal::NewClientWithOptions(url, options);
}

absl::StatusOr<Client> NewClient(const config::Config& config) {
  // A configured address needs its scheme: "user:pass@host:9090" would read
  // as scheme "user" and every query would fail showing it.
  if (!config.PrometheusURL.empty()) {
    // An address that does not parse passes this check on purpose of the error text:
    // NewClientWithOptions parses it again and returns the annotated parse error. One such as
    // "//host:9090" parses but has no scheme, so it is refused here. An empty address skips the
    // check and still yields a client.
    absl::StatusOr<url::URL> u = url::Parse(config.PrometheusURL);
    if (u.ok() && (u->scheme.empty() || !u->opaque.empty() || u->host.empty())) {
      return absl::InvalidArgumentError(absl::StrFormat(
          "%s %s has no scheme and host: write it as http://host:port or https://host:port",
          config::EnvironmentURL() ? "PROMETHEUS_URL" : "prometheus_url",
          textform::Quote(url::Redacted(config.PrometheusURL))));
    }
  }
  // Without an http_config the option stays unset, so refusals keep their plain message.
  if (config.PrometheusHTTPConfig) {
    return NewClient(config.PrometheusURL, config.QueryTimeout, *config.PrometheusHTTPConfig);
  }
  return NewClient(config.PrometheusURL, config.QueryTimeout);
}

}  // namespace prometheus
