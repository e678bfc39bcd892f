#ifndef PROMSPECT_BASE_WEBCONFIG_WEBCONFIG_H_
#define PROMSPECT_BASE_WEBCONFIG_WEBCONFIG_H_

// The web configuration file that Prometheus and its exporters read with
// --web.config.file: TLS for the server, basic-auth users with bcrypt hashes
// and extra response headers. Parses it strictly (an unknown key is an
// error), turns it into a TLS context and a guard around an http::Handler,
// and reads it again whenever it or a file it names changes.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "base/http/http.h"

namespace webconfig {

// Go's crypto/tls names, as the file spells them.
enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

struct TlsServerConfig {
  std::string cert_file;       // paths resolved against the file's directory
  std::string key_file;
  std::string client_ca_file;  // empty: none
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  int min_version = 0;  // OpenSSL's TLS1_2_VERSION, ...; set by Parse
  int max_version = 0;  // 0: the newest the library knows
  // TLS 1.2 suites by OpenSSL's names, from the file's Go names; empty: the
  // ECDHE suites with AEAD ciphers only (TLS 1.3 suites are not configurable,
  // as in Go).
  std::vector<std::string> cipher_suites;
  bool prefer_server_cipher_suites = true;
  // Key exchange groups by OpenSSL's names ("P-256", "X25519"); empty: the
  // library's.
  std::vector<std::string> curve_preferences;

  bool operator==(const TlsServerConfig&) const = default;
};

struct Config {
  // Absent when the file sets none of cert_file, key_file, client_ca_file
  // and client_auth_type: the server then speaks plain HTTP.
  std::optional<TlsServerConfig> tls;
  // User name → bcrypt hash, in file order; empty: no authentication.
  std::vector<std::pair<std::string, std::string>> basic_auth_users;
  // Header name → value, in file order, added to every answer.
  std::vector<std::pair<std::string, std::string>> headers;

  bool operator==(const Config&) const = default;
};

// Decodes the file's text; relative paths in it are taken against `dir`.
// Errors name the problem: "yaml: unmarshal errors:\n  line 3: field foo not
// found in tls_server_config", "tls_server_config: missing key_file",
// "basic_auth_users: user \"ops\": not a bcrypt hash", ...
absl::StatusOr<Config> Parse(std::string_view yaml_text, std::string_view dir);

// Whether `password` matches the bcrypt `hash`, through the system's crypt
// library; a hash it cannot use never matches.
bool CheckPassword(std::string_view password, const std::string& hash);

// The configuration in force and what was built from it. Immutable.
struct Settings;

// Watches one web configuration file. Thread-safe: Current may be called
// from every connection thread at once.
class Watcher {
 public:
  // Reads the file and builds its settings. Errors name the file:
  // "open web.yml: no such file or directory",
  // "web.yml: tls_server_config: missing key_file".
  // `on_auth`, when given, is told at once and after every change that
  // loads whether requests must authenticate (basic authentication or a
  // required client certificate); it runs under the Watcher's lock.
  static absl::StatusOr<std::shared_ptr<Watcher>> Open(std::string path,
                                                       std::function<void(bool)> on_auth = nullptr);

  // A changed file counts once it has been left alone this long, so that
  // one being rewritten in place is never read half-written. A file whose
  // change time lies in the future counts once the clock passes it.
  static constexpr absl::Duration kSettle = absl::Seconds(1);

  // The settings, read again first when the file or a file it names changed
  // since the last call. A change that does not load is logged once and the
  // settings before it stay in force. A change that loads but turns a
  // means of authentication off is logged as a warning naming it.
  std::shared_ptr<const Settings> Current();

  // Whether the settings loaded at Open speak TLS.
  bool TlsAtStart() const { return tls_at_start_; }

  // `inner` behind basic authentication and with the extra headers, both as
  // the file says at each request. The Watcher must outlive the handler.
  http::Handler Protect(http::Handler inner);
  // The same check for the server to make from a request's head, before its
  // body is read. A verified password is cached, so Protect behind it does
  // not pay for it again; it and a request without credentials are decided
  // at once. Other credentials wait for a bcrypt check on a few threads of
  // their own, behind a bounded queue; when it is full they get 429 with
  // Retry-After.
  http::Authorizer Authorize();
  // The TLS context for each new connection, none for plain HTTP.
  http::TlsContexts Contexts();

 private:
  explicit Watcher(std::string path) : path_(std::move(path)) {}

  const std::string path_;
  bool tls_at_start_ = false;
  std::function<void(bool)> on_auth_;  // set before the Watcher is shared
  std::mutex mu_;
  std::shared_ptr<const Settings> current_;  // guarded by mu_
  std::string failed_fingerprint_;           // guarded by mu_; last logged failure
};

}  // namespace webconfig

#endif  // PROMSPECT_BASE_WEBCONFIG_WEBCONFIG_H_
