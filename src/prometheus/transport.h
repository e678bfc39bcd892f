#ifndef PROMSPECT_PROMETHEUS_TRANSPORT_H_
#define PROMSPECT_PROMETHEUS_TRANSPORT_H_

// The HTTP exchange under the query client, over libcurl. Internal to the
// client; exposed for its tests.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "base/url/url.h"
#include "config/config.h"
#include "prometheus/client.h"

namespace prometheus::internal {

struct TransportOptions {
  absl::Duration connect_timeout = absl::Seconds(30);  // name lookup, TCP and TLS together
  absl::Duration tls_handshake_timeout = absl::Seconds(10);
  absl::Duration keep_alive = absl::Seconds(30);
  // The whole exchange, from connecting to the last byte of the answer; it
  // also caps connect_timeout. Zero, negative or infinite: no limit.
  absl::Duration timeout = absl::ZeroDuration();
  // Authentication, TLS, proxy, redirects and headers in the terms of
  // Prometheus' http_config; its files are read for every exchange. Absent:
  // plain requests, proxies from the environment, redirects followed.
  std::optional<config::HTTPClientConfig> http;
};

struct HttpResponse {
  int status_code = 0;
  std::string body;
};

// Thread-safe. Keeps idle connections for later exchanges from any thread.
// An exchange gives up at options.timeout, if set, and soon after
// cancel::Cancelled() turns true.
// Proxies come from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their lower-case
// forms) as they are when the transport is made; loopback hosts are never
// proxied.
class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange: `method` is "POST" (with `form` as an
  // application/x-www-form-urlencoded body) or "GET". Any status code is a
  // response. A failure to exchange reads `Post "<url>": <cause>`, the URL
  // shown without its password: Unavailable in general, DeadlineExceeded
  // with the cause "timed out after 2s (query_timeout)" when options.timeout
  // cut it, Cancelled with the cause "canceled" when cancel::CancelAll() did.
  // With options.http, a file it names that cannot be read fails the
  // exchange before it starts, with the cause naming the key and the path
  // ("reading basic_auth.password_file: open /run/pw: no such file or
  // directory"), and a certificate that does not verify says why (not
  // trusted, expired or not yet valid, issued for another name).
  absl::StatusOr<HttpResponse> Do(std::string_view method, const url::URL& u, std::string_view form) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// NewClient with transport limits of the caller's choice.
absl::StatusOr<Client> NewClientWithOptions(std::string_view url, TransportOptions options);

}  // namespace prometheus::internal

#endif  // PROMSPECT_PROMETHEUS_TRANSPORT_H_
