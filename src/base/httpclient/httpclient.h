#ifndef PROMSPECT_BASE_HTTPCLIENT_HTTPCLIENT_H_
#define PROMSPECT_BASE_HTTPCLIENT_HTTPCLIENT_H_

// The one seam to libcurl: HTTP exchanges (the Prometheus queries and the
// webhooks) and SMTP submissions (e-mail). One global initialisation, owned
// handles, failures sorted into classes, cancellation by cancel::CancelAll,
// timeouts, and Prometheus' http_config (credentials, TLS, proxy, redirects,
// headers) applied to each exchange. Nothing else in the service calls
// libcurl.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "base/url/url.h"

namespace httpclient {

// ---- http_config ----------------------------------------------------------
//
// How requests reach a secured or remote server, in the terms of Prometheus'
// own http_config. Secrets given inline are held here; files (password,
// credentials, certificates, header values) are only named, and read on
// every exchange, so a rotated file takes effect at the next one.
struct BasicAuth {
  std::string Username = {};
  std::string Password = {};  // secret
  std::string PasswordFile = {};

  bool operator==(const BasicAuth&) const = default;
};

struct Authorization {
  std::string Type = "Bearer";
  std::string Credentials = {};  // secret
  std::string CredentialsFile = {};

  bool operator==(const Authorization&) const = default;
};

struct TLSConfig {
  std::string CAFile = {};
  std::string CertFile = {};
  std::string KeyFile = {};
  std::string ServerName = {};  // the name the certificate must carry, and the SNI
  bool InsecureSkipVerify = false;
  std::string MinVersion = "TLS12";  // TLS10, TLS11, TLS12, TLS13
  std::string MaxVersion = {};       // empty: the newest the library has

  bool operator==(const TLSConfig&) const = default;
};

// One header: every value, secret and file adds one line of that name.
struct HTTPHeader {
  std::string Name = {};
  std::vector<std::string> Values = {};
  std::vector<std::string> Secrets = {};  // secret
  std::vector<std::string> Files = {};

  bool operator==(const HTTPHeader&) const = default;
};

struct HTTPClientConfig {
  std::optional<httpclient::BasicAuth> BasicAuth;
  std::optional<httpclient::Authorization> Authorization;
  httpclient::TLSConfig TLSConfig;
  std::string ProxyURL = {};  // may carry a password
  std::string NoProxy = {};   // comma-separated hosts, domains and CIDR ranges
  bool ProxyFromEnvironment = false;
  bool FollowRedirects = true;
  std::vector<HTTPHeader> HTTPHeaders;  // in file order

  bool operator==(const HTTPClientConfig&) const = default;
};

// ---- HTTP -------------------------------------------------------------------

struct Options {
  absl::Duration connect_timeout = absl::Seconds(30);  // name lookup, TCP and TLS together
  absl::Duration tls_handshake_timeout = absl::Seconds(10);
  absl::Duration keep_alive = absl::Seconds(30);
  // The whole exchange, from connecting to the last byte of the answer; it
  // also caps connect_timeout. Zero, negative or infinite: no limit.
  absl::Duration timeout = absl::ZeroDuration();
  // The setting that `timeout` comes from, named when it cuts an exchange.
  std::string timeout_key = "query_timeout";
  // Whether redirects are followed when `http` is absent; with `http`, its
  // follow_redirects decides.
  bool follow_redirects = true;
  // Authentication, TLS, proxy, redirects and headers in the terms of
  // Prometheus' http_config; its files are read for every exchange. Absent:
  // plain requests, proxies from the environment.
  std::optional<HTTPClientConfig> http;
};

struct Response {
  int status_code = 0;
  std::string body;
};

// Why an exchange produced no response.
enum class Failure {
  kNone,
  kSetup,       // bad URL or scheme, a file of the http_config unreadable
  kConnection,  // name lookup, connect, proxy, a connection that broke
  kTLS,         // handshake, certificate, client certificate
  kTimeout,     // Options::timeout cut it
  kCancelled,   // cancel::CancelAll
};

struct Outcome {
  Response response;      // when failure is kNone: any status code
  Failure failure = Failure::kNone;
  std::string cause;      // when failed; never holds the URL's path or query
};

// Thread-safe. Keeps idle connections for later exchanges from any thread.
// An exchange gives up at options.timeout, if set, and soon after
// cancel::Cancelled() turns true.
// Proxies come from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their lower-case
// forms) as they are when the client is made; loopback hosts are never
// proxied.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange: `method` is "POST" (with `body` of `content_type`) or
  // "GET". Credentials in the URL's user part are sent as basic auth unless
  // the http_config sets its own. With options.http, a file it names that
  // cannot be read fails the exchange before it starts, with the cause
  // naming the key and the path ("reading basic_auth.password_file: open
  // /run/pw: no such file or directory"), and a certificate that does not
  // verify says why (not trusted, expired or not yet valid, issued for
  // another name).
  Outcome Send(std::string_view method, const url::URL& u, std::string_view body,
               std::string_view content_type = "application/x-www-form-urlencoded") const;

  // Send, with a failure as a status reading `Post "<url>": <cause>`, the
  // URL shown without its password: Unavailable in general,
  // DeadlineExceeded with the cause "timed out after 2s (query_timeout)"
  // when options.timeout cut it, Cancelled with the cause "canceled" when
  // cancel::CancelAll() did.
  absl::StatusOr<Response> Do(std::string_view method, const url::URL& u, std::string_view body,
                              std::string_view content_type = "application/x-www-form-urlencoded") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- SMTP -------------------------------------------------------------------

struct MailOptions {
  std::string smarthost;  // "host:port"; port 465 speaks TLS from the start
  std::string from;
  std::vector<std::string> to;
  std::string username;  // empty: no AUTH
  std::string password;
  bool require_tls = true;  // STARTTLS, refusing to send without it
  std::string ca_file;      // PEM; empty: the system's trust store
  bool insecure_skip_verify = false;
  absl::Duration connect_timeout = absl::Seconds(10);
  absl::Duration timeout = absl::Seconds(60);
};

// Submits `message` (RFC 5322, CRLF line ends) to `options.to`. Errors name
// the class and the reason, never the password: "connection: ...",
// "TLS: ...", "authentication: <server's reply>", "rejected: <server's
// reply code and text>", "canceled".
absl::Status SendMail(const MailOptions& options, const std::string& message);

}  // namespace httpclient

#endif  // PROMSPECT_BASE_HTTPCLIENT_HTTPCLIENT_H_
