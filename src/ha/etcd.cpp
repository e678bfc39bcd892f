// etcd v3 through its JSON gateway: every request a POST of one JSON object
// to /v3/<service>/<method>, keys and values base64, 64-bit integers as
// decimal strings, fields at their default (false, 0) left out of answers.

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/errors/errors.h"
#include "base/fsutil/fsutil.h"
#include "base/httpclient/httpclient.h"
#include "base/json/json.h"
#include "base/textform/textform.h"
#include "base/url/url.h"
#include "ha/ha.h"
#include "observe/hooks.h"
#include "simdjson.h"

namespace ha {
namespace {

using simdjson::dom::element;

// Returns `s` as a complete JSON string, quotes included, which is why the request templates below
// place it with a bare %s and add no quotes of their own.
std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendString(&out, s);
  return out;
}

// This Abseil's string_view is a type of its own.
absl::string_view A(std::string_view s) { return absl::string_view(s.data(), s.size()); }

std::string B64(std::string_view s) { return absl::Base64Escape(A(s)); }

// An int64 the gateway writes as a decimal string (or, leniently, a number).
std::optional<int64_t> Int(element e) {
  // Text is tried first because that is the gateway's normal form: "7587" gives 7587. Text that is
  // not a whole int64 gives nullopt at once and is not tried as a number.
  std::string_view text;
  if (e.get_string().get(text) == simdjson::SUCCESS) {
    int64_t v = 0;
    if (absl::SimpleAtoi(A(text), &v)) return v;
    return std::nullopt;
  }
  int64_t v = 0;
  if (e.get_int64().get(v) == simdjson::SUCCESS) return v;
  return std::nullopt;
}

// An answer of the key-value or lease service carries the member's header
// with the store's revision; one without it is not etcd's.
bool HasHeader(element e) {
  element header, revision;
  return e["header"].get(header) == simdjson::SUCCESS && header.is_object() &&
         header["revision"].get(revision) == simdjson::SUCCESS && Int(revision).has_value();
}

absl::Status Unreadable(std::string_view what) {
  return absl::UnavailableError(absl::StrCat("etcd: ", A(what), ": an answer that cannot be read"));
}

// An endpoint as a base URL: "host:port" gets the scheme that tls_enabled
// says; one given with its scheme stays as it is; no trailing slash.
std::string BaseURL(const std::string& endpoint, bool tls) {
  std::string base = absl::StrContains(endpoint, "://") ? endpoint : absl::StrCat(tls ? "https://" : "http://", endpoint);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Turns each Etcd operation into one POST. The public methods build the JSON body and read the
// answer; Call sees to the user's token, Exchange walks the endpoints, and Once sends a single
// request and sorts its outcome into a status code. Those codes steer the layers above:
// Unauthenticated makes Call log in again, InvalidArgument ends the walk, and other failures move
// Exchange on to the next endpoint. Threads share only the current client and login flag, both
// under mu_, and the preferred endpoint, which is atomic.
class GatewayEtcd final : public Etcd {
 public:
  GatewayEtcd(const config::EtcdConfig& settings, absl::Duration request_timeout, observe::Metrics* metrics)
      : settings_(settings), request_timeout_(request_timeout), metrics_(metrics) {
    for (const std::string& e : settings.Endpoints) endpoints_.push_back(BaseURL(e, settings.TLSEnabled));
    // A client without a token. It serves for good when no username is configured; otherwise Call
    // replaces it through Authenticate before the first operation is sent.
    client_ = MakeClient("");
  }

  absl::StatusOr<int64_t> Grant(absl::Duration ttl) override {
    // Rounds up so that the lease never lasts less than was asked for: 1.5 s becomes 2, and zero
    // or a negative duration becomes 1. Converting without Ceil would cut 1.5 s down to 1.
    const int64_t seconds = std::max<int64_t>(1, absl::ToInt64Seconds(absl::Ceil(ttl, absl::Seconds(1))));
    absl::StatusOr<Answer> a = Call("/v3/lease/grant", absl::StrFormat(R"({"TTL":"%d"})", seconds));
    if (!a.ok()) return a.status();
    element id;
    std::optional<int64_t> v;
    if (a->root["ID"].get(id) == simdjson::SUCCESS) v = Int(id);
    // Zero is refused along with a missing ID because a lease of 0 means "no lease" in Put; a key
    // written with it would never expire.
    if (!v || *v == 0) return absl::UnavailableError("etcd: lease grant: no lease in the answer");
    return *v;
  }

  absl::Status KeepAlive(int64_t lease) override {
    absl::StatusOr<Answer> a = Call("/v3/lease/keepalive", absl::StrFormat(R"({"ID":"%d"})", lease));
    if (!a.ok()) return a.status();
    // A stream of one message: {"result": {"header": ..., "ID": ..., "TTL":
    // ...}}; an expired lease answers without a TTL.
    element result, ttl;
    // The header is checked before the TTL is looked for, since a missing TTL is read as expiry.
    // Otherwise any unrelated JSON object with a "result" would report the lease as gone, and
    // NotFound is final for a claim where Unavailable is not.
    if (a->root["result"].get(result) != simdjson::SUCCESS || !HasHeader(result)) return Unreadable("lease keepalive");
    if (result["TTL"].get(ttl) != simdjson::SUCCESS) return absl::NotFoundError("etcd: the lease has expired");
    std::optional<int64_t> t = Int(ttl);
    if (!t) return Unreadable("lease keepalive");
    // A TTL written out as 0 means the same as one left out.
    if (*t <= 0) return absl::NotFoundError("etcd: the lease has expired");
    return absl::OkStatus();
  }

  absl::Status Revoke(int64_t lease) override {
    return Call("/v3/lease/revoke", absl::StrFormat(R"({"ID":"%d"})", lease)).status();
  }

  absl::StatusOr<bool> Create(std::string_view key, std::string_view value, int64_t lease,
                              std::string* existing) override {
    const std::string k = Quoted(B64(key));
    // A create_revision of 0 is how etcd describes a key that does not exist. The test, the write
    // and the read of the present value form one transaction, so of several replicas creating the
    // same key just one succeeds, and the others see the value that beat them.
    const std::string body = absl::StrFormat(
        R"({"compare":[{"key":%s,"target":"CREATE","result":"EQUAL","create_revision":"0"}],)"
        R"("success":[{"request_put":{"key":%s,"value":%s,"lease":"%d"}}],)"
        R"("failure":[{"request_range":{"key":%s}}]})",
        k, k, Quoted(B64(value)), lease, k);
    absl::StatusOr<Answer> a = Call("/v3/kv/txn", body);
    if (!a.ok()) return a.status();
    absl::StatusOr<bool> succeeded = Succeeded(a->root, "txn");
    // Passes on both an unreadable answer and true; only a clear false goes on to look for the
    // existing value.
    if (!succeeded.ok() || *succeeded) return succeeded;
    // The transaction failed because the key exists, so the range in the
    // same transaction finds it: responses[0].response_range.kvs[0].value.
    simdjson::dom::array responses, kvs;
    element range;
    std::string_view v64;
    // The order matters: each lookup uses what the one before it filled in, and the sizes are
    // checked before element 0 is taken.
    if (a->root["responses"].get(responses) != simdjson::SUCCESS || responses.size() != 1 ||
        responses.at(0)["response_range"].get(range) != simdjson::SUCCESS ||
        range["kvs"].get(kvs) != simdjson::SUCCESS || kvs.size() != 1 ||
        kvs.at(0)["value"].get(v64) != simdjson::SUCCESS) {
      return Unreadable("txn");
    }
    // The caller's string is first touched here; when the key was created it keeps what it held.
    existing->clear();
    if (!absl::Base64Unescape(A(v64), existing)) return Unreadable("txn");
    return false;
  }

  absl::StatusOr<bool> Replace(std::string_view key, int64_t held, std::string_view value, int64_t lease) override {
    const std::string k = Quoted(B64(key));
    // The key is compared by the lease it is bound to, not by its value. `held` and `lease` are
    // separate, so a successful swap can also move the key to another lease. There is no failure
    // branch, as the caller learns only that the compare did not hold.
    const std::string body = absl::StrFormat(
        R"({"compare":[{"key":%s,"target":"LEASE","result":"EQUAL","lease":"%d"}],)"
        R"("success":[{"request_put":{"key":%s,"value":%s,"lease":"%d"}}]})",
        k, held, k, Quoted(B64(value)), lease);
    absl::StatusOr<Answer> a = Call("/v3/kv/txn", body);
    if (!a.ok()) return a.status();
    return Succeeded(a->root, "txn");
  }

  absl::Status Put(std::string_view key, std::string_view value, int64_t lease) override {
    return Call("/v3/kv/put", absl::StrFormat(R"({"key":%s,"value":%s,"lease":"%d"})", Quoted(B64(key)),
                                              Quoted(B64(value)), lease))
        .status();
  }

  absl::StatusOr<std::optional<std::string>> Get(std::string_view key) override {
    // Without a range_end, etcd's range request covers exactly this key, so more than one entry in
    // the answer is treated as unreadable below.
    absl::StatusOr<Answer> a = Call("/v3/kv/range", absl::StrFormat(R"({"key":%s})", Quoted(B64(key))));
    if (!a.ok()) return a.status();
    // Must come before the test for "kvs": an answer without that field means "no such key" only
    // once the header shows that it is etcd's.
    if (!HasHeader(a->root)) return Unreadable("range");
    // No key: "kvs" left out (an empty list is the default).
    simdjson::dom::array kvs;
    if (a->root["kvs"].get(kvs) != simdjson::SUCCESS) return std::optional<std::string>();
    std::string_view v64;
    std::string value;
    if (kvs.size() != 1 || kvs.at(0)["value"].get(v64) != simdjson::SUCCESS || !absl::Base64Unescape(A(v64), &value)) {
      return Unreadable("range");
    }
    return std::optional<std::string>(std::move(value));
  }

 private:
  // Movable: the element points into the parser's document, which stays
  // where it is.
  struct Answer {
    std::unique_ptr<simdjson::dom::parser> parser = std::make_unique<simdjson::dom::parser>();
    // Valid only while `parser` lives and parses nothing else. Strings taken from it are views
    // into the same memory, so they must be copied before the Answer goes.
    element root;
  };

  // Whether a transaction's compare held ("succeeded", left out when false).
  static absl::StatusOr<bool> Succeeded(element root, std::string_view what) {
    // The header is what allows a missing "succeeded" to be read as false below rather than as a
    // foreign answer.
    if (!HasHeader(root)) return Unreadable(what);
    element e;
    if (root["succeeded"].get(e) != simdjson::SUCCESS) return false;
    bool succeeded = false;
    if (e.get(succeeded) != simdjson::SUCCESS) return Unreadable(what);
    return succeeded;
  }

  // Builds a new client for each token instead of changing one in place, because clients are const
  // and other threads may be sending through the current one. An empty token leaves the
  // Authorization header out.
  std::shared_ptr<const httpclient::Client> MakeClient(const std::string& token) const {
    httpclient::Options o;
    o.connect_timeout = settings_.DialTimeout;
    o.timeout = request_timeout_;
    o.timeout_key = "high_availability request";
    o.follow_redirects = false;
    httpclient::HTTPClientConfig http;
    http.FollowRedirects = false;
    http.TLSConfig.CAFile = settings_.TLSCAPath;
    http.TLSConfig.CertFile = settings_.TLSCertPath;
    http.TLSConfig.KeyFile = settings_.TLSKeyPath;
    http.TLSConfig.ServerName = settings_.TLSServerName;
    http.TLSConfig.InsecureSkipVerify = settings_.TLSInsecureSkipVerify;
    if (!token.empty()) http.HTTPHeaders.push_back({.Name = "Authorization", .Secrets = {token}});
    o.http = std::move(http);
    return std::make_shared<const httpclient::Client>(std::move(o));
  }

  // Hands out a shared reference, so a request in progress keeps its client even if Authenticate
  // replaces client_ meanwhile. Callers must not hold mu_.
  std::shared_ptr<const httpclient::Client> client() const {
    std::lock_guard<std::mutex> lock(mu_);
    return client_;
  }

  // A user's token, fetched again when etcd no longer takes the old one.
  absl::Status Authenticate() {
    std::string password = settings_.Password;
    // The file takes precedence over the configured password and is read at each login, so a
    // changed password is picked up the next time a token is needed.
    if (!settings_.PasswordFile.empty()) {
      absl::StatusOr<std::string> file = fsutil::ReadFile(settings_.PasswordFile);
      if (!file.ok()) return errors::Annotate(file.status(), "reading password_file");
      // Whitespace is cut from both ends, so the newline that usually closes such a file does not
      // become part of the password.
      password = std::string(absl::StripAsciiWhitespace(*file));
    }
    // Goes straight to Exchange, since Call would lead back here, and uses a client without a
    // token so that the old one is not sent along.
    absl::StatusOr<Answer> a = Exchange(
        *MakeClient(""), "/v3/auth/authenticate",
        absl::StrFormat(R"({"name":%s,"password":%s})", Quoted(settings_.Username), Quoted(password)));
    if (!a.ok()) return a.status();
    std::string_view token;
    if (a->root["token"].get(token) != simdjson::SUCCESS || token.empty()) {
      return absl::UnavailableError("etcd: authenticate: no token in the answer");
    }
    // Locked only after the network exchange, so other threads are not held up by a login. Client
    // and flag change together: a thread that sees authenticated_ set also gets a client with a
    // token. MakeClient must not take mu_, as it runs under the lock here.
    std::lock_guard<std::mutex> lock(mu_);
    client_ = MakeClient(std::string(token));
    authenticated_ = true;
    return absl::OkStatus();
  }

  // Sends one operation, logging in first if a username is configured and no login has succeeded
  // yet. It sends the request through Exchange at most twice: the second time follows a refused
  // token and a new login.
  absl::StatusOr<Answer> Call(std::string_view path, const std::string& body) {
    const bool needs_user = !settings_.Username.empty();
    bool fresh_token = false;
    if (needs_user) {
      bool have;
      {
        std::lock_guard<std::mutex> lock(mu_);
        have = authenticated_;
      }
      if (!have) {
        if (absl::Status s = Authenticate(); !s.ok()) return s;
        fresh_token = true;
      }
    }
    absl::StatusOr<Answer> a = Exchange(*client(), path, body);
    // A token fetched a moment ago in this same call is not replaced when refused, which keeps a
    // persistent refusal from causing further logins. A token from an earlier call may merely have
    // expired, so that case gets one new login and one more attempt.
    if (needs_user && !fresh_token && a.status().code() == absl::StatusCode::kUnauthenticated) {
      if (absl::Status s = Authenticate(); !s.ok()) return s;
      // client() is asked again because Authenticate has put a new client in place. The temporary
      // pointer lives until the whole statement ends, so the client outlasts the exchange.
      a = Exchange(*client(), path, body);
    }
    return a;
  }

  // One request, to each endpoint in turn from the last that answered,
  // until one gives an answer that is not a server-side failure.
  absl::StatusOr<Answer> Exchange(const httpclient::Client& c, std::string_view path, const std::string& body) {
    absl::Status last = absl::UnavailableError("etcd: no endpoints");
    const size_t n = endpoints_.size();
    // Read once, so that another thread changing preferred_ during the walk cannot make this one
    // skip or repeat an endpoint.
    const size_t first = preferred_.load();
    for (size_t i = 0; i < n; ++i) {
      // With three endpoints and first = 2 the order is 2, 0, 1.
      const size_t at = (first + i) % n;
      absl::StatusOr<url::URL> u = url::Parse(absl::StrCat(endpoints_[at], A(path)));
      if (!u.ok()) {
        last = absl::InvalidArgumentError(absl::StrFormat("etcd endpoint %s: %s", endpoints_[at], u.status().message()));
        // Nothing was sent, so this endpoint is not counted in the metrics.
        continue;
      }
      absl::StatusOr<Answer> a = Once(c, *u, body);
      if (a.ok()) {
        Count(true);
        // Only a successful answer moves the starting point; a refusal returned below leaves it
        // where it was.
        preferred_.store(at);
        return a;
      }
      Count(false);
      last = a.status();
      // The user's fault, not the member's: another member answers alike.
      if (a.status().code() == absl::StatusCode::kUnauthenticated ||
          a.status().code() == absl::StatusCode::kInvalidArgument) {
        return a;
      }
    }
    // The reason given by the last endpoint tried; those of earlier ones are dropped.
    return last;
  }

  void Count(bool answered) const {
    if (metrics_ != nullptr) metrics_->EtcdRequest(answered);
  }

  // Sends one request and classifies the result. Transport failures keep the HTTP client's own
  // status; a body that is not JSON is Unavailable whatever the HTTP status, so Exchange tries the
  // next endpoint.
  static absl::StatusOr<Answer> Once(const httpclient::Client& c, const url::URL& u, const std::string& body) {
    absl::StatusOr<httpclient::Response> r = c.Do("POST", u, body, "application/json");
    if (!r.ok()) return r.status();
    Answer a;
    if (a.parser->parse(r->body).get(a.root) != simdjson::SUCCESS) {
      return absl::UnavailableError(
          absl::StrFormat("etcd %s: status %d, an answer that is not JSON", u.Redacted(), r->status_code));
    }
    // Status 200 alone is not success: a body with an "error" field is handled as a failure too,
    // and any other status is a failure even without that field.
    if (r->status_code == 200) {
      element error;
      if (a.root["error"].get(error) != simdjson::SUCCESS) return a;
    }
    // {"error": "etcdserver: request timed out", "code": 14, "message": ...}
    std::string_view message = "unknown error";
    if (a.root["message"].get(message) != simdjson::SUCCESS && a.root["error"].get(message) != simdjson::SUCCESS) {
      message = "unknown error";
    }
    // A missing or non-integer code counts as 0, which matches none of the cases below and so ends
    // as Unavailable unless the message speaks of the token.
    int64_t code = 0;
    if (a.root["code"].get(code) != simdjson::SUCCESS) code = 0;
    const std::string text = absl::StrFormat("etcd %s: %s", u.Redacted(), message);
    // gRPC codes: 16 unauthenticated, 3 invalid argument, 7 permission denied.
    if (code == 16 || absl::StrContains(A(message), "invalid auth token")) return absl::UnauthenticatedError(text);
    // Permission denied shares InvalidArgument so that Exchange stops on it. Code 14, by contrast,
    // falls through to Unavailable and the next endpoint is tried.
    if (code == 3 || code == 7) return absl::InvalidArgumentError(text);
    return absl::UnavailableError(text);
  }

  const config::EtcdConfig settings_;
  const absl::Duration request_timeout_;
  observe::Metrics* const metrics_;
  std::vector<std::string> endpoints_;
  // An index into endpoints_, which does not change after construction. It is only a hint for
  // where to start, so it needs no lock.
  std::atomic<size_t> preferred_{0};
  mutable std::mutex mu_;
  std::shared_ptr<const httpclient::Client> client_;  // guarded by mu_
  // Never goes back to false: a refused token is noticed from etcd's answer, not from this flag.
  bool authenticated_ = false;                        // guarded by mu_
};

}  // namespace

// Checks the settings without contacting etcd, so an unreachable cluster shows up only at the
// first operation.
absl::StatusOr<std::unique_ptr<Etcd>> NewEtcd(const config::EtcdConfig& settings, absl::Duration request_timeout,
                                              observe::Metrics* metrics) {
  if (settings.Endpoints.empty()) return absl::InvalidArgumentError("etcd: no endpoints");
  for (const std::string& e : settings.Endpoints) {
    absl::StatusOr<url::URL> u = url::Parse(BaseURL(e, settings.TLSEnabled));
    if (!u.ok() || u->Hostname().empty() || (u->scheme != "http" && u->scheme != "https")) {
      return absl::InvalidArgumentError(absl::StrFormat("etcd endpoint %s: want host:port", textform::Quote(e)));
    }
  }
  return std::unique_ptr<Etcd>(new GatewayEtcd(settings, request_timeout, metrics));
}

}  // namespace ha
