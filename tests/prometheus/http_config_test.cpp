// Queries through a prometheus_http_config: credentials, headers, files read
// at every query, proxies, redirects, and errors that name what failed
// without a secret. TLS is covered end to end against a real Prometheus.

#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "prometheus/client.h"
#include "support/fake_prometheus.h"
#include "support/files.h"

namespace prometheus {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using support::FakePrometheus;
using support::FakeRequest;
using support::Json;

using Headers = std::vector<std::pair<std::string, std::string>>;

const absl::Time kAt = absl::FromUnixSeconds(1700000000);

std::shared_ptr<const PrometheusAPI> MustClient(const std::string& address, const config::HTTPClientConfig& http) {
  absl::StatusOr<Client> client = NewClient(address, absl::Seconds(10), http);
  EXPECT_TRUE(client.ok()) << client.status();
  return client.ok() ? client->API : nullptr;
}

// The request's header lines of the given names, in order.
Headers Only(const FakeRequest& r, const std::vector<std::string>& names) {
  Headers out;
  for (const auto& [name, value] : r.headers) {
    for (const std::string& n : names) {
      if (absl::AsciiStrToLower(name) == absl::AsciiStrToLower(n)) out.emplace_back(n, value);
    }
  }
  return out;
}

std::string Basic(const std::string& user, const std::string& password) {
  return "Basic " + absl::Base64Escape(user + ":" + password);
}

class HTTPConfigTest : public ::testing::Test {
 protected:
  HTTPConfigTest() : fake_([](const FakeRequest&) { return Json(support::VectorBody({})); }), dir_("http_config") {}

  std::string File(const std::string& name, const std::string& text) {
    support::WriteFile(dir_.path() / name, text);
    return (dir_.path() / name).string();
  }

  FakePrometheus fake_;
  support::TempDir dir_;
};

TEST_F(HTTPConfigTest, CredentialsAndHeadersReachTheServer) {
  struct Case {
    std::string name;
    std::string address_user;  // "user:pass@" in the address, or ""
    config::HTTPClientConfig http;
    Headers want;  // Authorization and X-Scope-OrgID lines, in order
  };
  const std::string password_file = File("password", "  from-file\n");
  const std::string token_file = File("token", "tok-123\n");
  const std::string tenant_file = File("tenant", "tenant-c\n");
  auto with = [](auto fill) {
    config::HTTPClientConfig c;
    fill(c);
    return c;
  };
  const Case kCases[] = {
      {"basic_auth password", "",
       with([](auto& c) { c.BasicAuth = config::BasicAuth{.Username = "prom", .Password = "pw"}; }),
       {{"Authorization", Basic("prom", "pw")}}},
      {"basic_auth password_file, trimmed", "",
       with([&](auto& c) { c.BasicAuth = config::BasicAuth{.Username = "prom", .PasswordFile = password_file}; }),
       {{"Authorization", Basic("prom", "from-file")}}},
      {"bearer credentials_file", "",
       with([&](auto& c) { c.Authorization = config::Authorization{.CredentialsFile = token_file}; }),
       {{"Authorization", "Bearer tok-123"}}},
      {"another type", "",
       with([](auto& c) { c.Authorization = config::Authorization{.Type = "Token", .Credentials = "abc"}; }),
       {{"Authorization", "Token abc"}}},
      {"tenant header from values, secrets and files", "",
       with([&](auto& c) {
         c.HTTPHeaders = {{.Name = "X-Scope-OrgID", .Values = {"tenant-a"}, .Secrets = {"tenant-b"}, .Files = {tenant_file}}};
       }),
       {{"X-Scope-OrgID", "tenant-a"}, {"X-Scope-OrgID", "tenant-b"}, {"X-Scope-OrgID", "tenant-c"}}},
      {"a password in the address still counts", "u:p@",
       with([](auto& c) { c.HTTPHeaders = {{.Name = "X-Scope-OrgID", .Values = {"t"}}}; }),
       {{"Authorization", Basic("u", "p")}, {"X-Scope-OrgID", "t"}}},
      {"the configured credentials win over the address's", "u:p@",
       with([](auto& c) { c.Authorization = config::Authorization{.Credentials = "tok"}; }),
       {{"Authorization", "Bearer tok"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    auto api = MustClient(absl::StrFormat("http://%s127.0.0.1:%d", c.address_user, fake_.port()), c.http);
    ASSERT_TRUE(api->Query("up", kAt).ok());
    ASSERT_TRUE(api->QueryRange("up", {kAt, kAt, absl::Hours(1)}).ok());
    for (const FakeRequest& r : fake_.Requests()) {
      EXPECT_THAT(Only(r, {"Authorization", "X-Scope-OrgID"}), ElementsAreArray(c.want)) << r.path;
    }
  }
}

// A rotated secret takes effect at the next query, without a new client.
TEST_F(HTTPConfigTest, FilesAreReadAtEveryQuery) {
  config::HTTPClientConfig http;
  http.BasicAuth = config::BasicAuth{.Username = "prom", .PasswordFile = File("password", "old\n")};
  http.HTTPHeaders = {{.Name = "X-Scope-OrgID", .Files = {File("tenant", "first")}}};
  auto api = MustClient(fake_.url(), http);
  ASSERT_TRUE(api->Query("up", kAt).ok());
  File("password", "new\n");
  File("tenant", "second");
  ASSERT_TRUE(api->Query("up", kAt).ok());
  std::vector<FakeRequest> got = fake_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].authorization, Basic("prom", "old"));
  EXPECT_EQ(got[1].authorization, Basic("prom", "new"));
  EXPECT_THAT(Only(got[1], {"X-Scope-OrgID"}), ElementsAreArray(Headers{{"X-Scope-OrgID", "second"}}));
}

TEST_F(HTTPConfigTest, FileErrorsNameTheKeyAndThePathButNoSecret) {
  const std::string missing = (dir_.path() / "missing").string();
  const std::string two_lines = File("two-lines", "hunter2\nX-Evil: 1\n");
  struct Case {
    std::string name;
    std::string scheme;
    config::HTTPClientConfig http;
    std::string want_cause;
  };
  auto with = [](auto fill) {
    config::HTTPClientConfig c;
    fill(c);
    return c;
  };
  const Case kCases[] = {
      {"password_file", "http",
       with([&](auto& c) { c.BasicAuth = config::BasicAuth{.Username = "hunter2", .PasswordFile = missing}; }),
       "reading basic_auth.password_file: open " + missing + ": no such file or directory"},
      {"credentials_file", "http",
       with([&](auto& c) { c.Authorization = config::Authorization{.CredentialsFile = missing}; }),
       "reading authorization.credentials_file: open " + missing + ": no such file or directory"},
      {"credentials_file of two lines", "http",
       with([&](auto& c) { c.Authorization = config::Authorization{.CredentialsFile = two_lines}; }),
       "authorization.credentials_file \"" + two_lines + "\": holds more than one line"},
      {"header file", "http",
       with([&](auto& c) { c.HTTPHeaders = {{.Name = "X-Scope-OrgID", .Secrets = {"hunter2"}, .Files = {missing}}}; }),
       "reading http_headers.X-Scope-OrgID.files: open " + missing + ": no such file or directory"},
      {"header file of two lines", "http",
       with([&](auto& c) { c.HTTPHeaders = {{.Name = "X-Scope-OrgID", .Files = {two_lines}}}; }),
       "http_headers.X-Scope-OrgID.files \"" + two_lines + "\": holds more than one line"},
      {"ca_file", "https", with([&](auto& c) { c.TLSConfig.CAFile = missing; }),
       "reading tls_config.ca_file: open " + missing + ": no such file or directory"},
      {"key_file", "https",
       with([&](auto& c) {
         c.TLSConfig.CertFile = two_lines;
         c.TLSConfig.KeyFile = missing;
       }),
       "reading tls_config.key_file: open " + missing + ": no such file or directory"},
      {"TLS files are not read for plain http", "http", with([&](auto& c) { c.TLSConfig.CAFile = missing; }), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    const std::string address = absl::StrFormat("%s://127.0.0.1:%d", c.scheme, fake_.port());
    absl::StatusOr<QueryResult> got = MustClient(address, c.http)->Query("up", kAt);
    if (c.want_cause.empty()) {
      EXPECT_TRUE(got.ok()) << got.status();
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(std::string(got.status().message()),
              absl::StrFormat("Post \"%s/api/v1/query\": %s", address, c.want_cause));
    EXPECT_THAT(std::string(got.status().message()), Not(HasSubstr("hunter2")));
    EXPECT_EQ(fake_.RequestCount(), 0u) << "a request went out without its credentials";
  }
}

// 401 and 403 keep their error and say what they mean; without an
// http_config the error is exactly as before.
TEST_F(HTTPConfigTest, RefusalsSaySo) {
  struct Case {
    int status;
    bool configured;
    std::string want;
  };
  const Case kCases[] = {
      {401, true,
       "client_error: client error: 401 (unauthorized: the server did not accept the credentials, or wants some)"},
      {403, true, "client_error: client error: 403 (forbidden: the credentials may not query this server)"},
      {404, true, "client_error: client error: 404"},
      {401, false, "client_error: client error: 401"},
      {403, false, "client_error: client error: 403"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrFormat("%d configured=%s", c.status, c.configured ? "true" : "false"));
    fake_.SetHandler([&](const FakeRequest&) { return support::FakeAnswer{c.status, "denied\n", "text/plain"}; });
    absl::StatusOr<Client> client = c.configured ? NewClient(fake_.url(), absl::Seconds(10), config::HTTPClientConfig{})
                                                 : NewClient(fake_.url(), absl::Seconds(10));
    ASSERT_TRUE(client.ok());
    absl::StatusOr<QueryResult> got = client->API->Query("up", kAt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(std::string(got.status().message()), c.want);
  }
}

TEST_F(HTTPConfigTest, FollowRedirects) {
  fake_.SetHandler([](const FakeRequest& r) {
    if (r.path == "/moved/api/v1/query") return Json(support::VectorBody({{{{"__name__", "up"}}, "1"}}));
    support::FakeAnswer a{302, "", "text/plain"};
    a.raw = "HTTP/1.1 302 Found\r\nLocation: /moved/api/v1/query\r\nContent-Length: 0\r\n\r\n";
    return a;
  });
  config::HTTPClientConfig follow;
  EXPECT_TRUE(MustClient(fake_.url(), follow)->Query("up", kAt).ok());
  config::HTTPClientConfig stay;
  stay.FollowRedirects = false;
  absl::StatusOr<QueryResult> got = MustClient(fake_.url(), stay)->Query("up", kAt);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(std::string(got.status().message()), "bad_response: bad response code 302");
}

// The fake stands for the proxy: a proxied request names the whole URL.
TEST_F(HTTPConfigTest, ProxyURLAndNoProxy) {
  config::HTTPClientConfig http;
  http.ProxyURL = fake_.url();
  ASSERT_TRUE(MustClient("http://prometheus.example:9090", http)->Query("up", kAt).ok());
  ASSERT_EQ(fake_.RequestCount(), 1u);
  EXPECT_EQ(fake_.Requests()[0].target, "http://prometheus.example:9090/api/v1/query");

  // Loopback goes through the proxy too, unless no_proxy names it.
  support::PortHold nothing_there;
  http.ProxyURL = absl::StrFormat("http://127.0.0.1:%d", nothing_there.port());
  EXPECT_FALSE(MustClient(fake_.url(), http)->Query("up", kAt).ok());
  http.NoProxy = "example.org,127.0.0.1";
  fake_.ClearRequests();
  ASSERT_TRUE(MustClient(fake_.url(), http)->Query("up", kAt).ok());
  EXPECT_EQ(fake_.Requests()[0].target, "/api/v1/query");
}

}  // namespace
}  // namespace prometheus
