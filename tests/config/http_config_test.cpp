// prometheus_http_config: Prometheus' http_config keys, read strictly.

#include <fstream>
#include <string>

#include "base/log/log.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(HTTPConfig, DecodesEveryKey) {
  absl::StatusOr<Config> c = Parse(R"(prometheus_url: https://prom:9090
prometheus_http_config:
  basic_auth:
    username: promspect
    password_file: /run/secrets/prom-password
  tls_config:
    ca_file: /etc/promspect/ca.crt
    cert_file: client.crt
    key_file: client.key
    server_name: prom.internal
    insecure_skip_verify: no
    min_version: TLS13
  proxy_url: http://proxy:3128
  no_proxy: 10.0.0.0/8,.internal
  follow_redirects: false
  http_headers:
    X-Scope-OrgID:
      values: [tenant-a]
      secrets: [s1]
      files: [/run/tenant]
)");
  ASSERT_TRUE(c.ok()) << c.status();
  HTTPClientConfig want;
  want.BasicAuth = BasicAuth{.Username = "promspect", .PasswordFile = "/run/secrets/prom-password"};
  want.TLSConfig = {.CAFile = "/etc/promspect/ca.crt",
                    .CertFile = "client.crt",
                    .KeyFile = "client.key",
                    .ServerName = "prom.internal",
                    .MinVersion = "TLS13"};
  want.ProxyURL = "http://proxy:3128";
  want.NoProxy = "10.0.0.0/8,.internal";
  want.FollowRedirects = false;
  want.HTTPHeaders = {{.Name = "X-Scope-OrgID", .Values = {"tenant-a"}, .Secrets = {"s1"}, .Files = {"/run/tenant"}}};
  EXPECT_EQ(c->PrometheusHTTPConfig, want);
}

TEST(HTTPConfig, AbsentNullAndEmpty) {
  struct Case {
    std::string_view name;
    std::string yaml;
    std::optional<HTTPClientConfig> want;
  };
  HTTPClientConfig defaults;  // follow redirects, TLS 1.2 at least, no proxy
  HTTPClientConfig bearer;
  bearer.Authorization = Authorization{.Type = "Bearer", .CredentialsFile = "/t"};
  const Case kCases[] = {
      {"absent", "prometheus_url: http://p\n", std::nullopt},
      {"null", "prometheus_http_config:\n", std::nullopt},
      {"empty mapping", "prometheus_http_config: {}\n", defaults},
      {"null values keep defaults", "prometheus_http_config:\n  follow_redirects:\n  tls_config:\n    min_version:\n",
       defaults},
      {"authorization type defaults to Bearer",
       "prometheus_http_config:\n  authorization:\n    credentials_file: /t\n", bearer},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Config> got = Parse(c.yaml);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->PrometheusHTTPConfig, c.want);
  }
}

TEST(HTTPConfig, Errors) {
  struct Case {
    std::string_view name;
    std::string yaml;
    std::string want;  // the list after "yaml: unmarshal errors:\n  "
  };
  const Case kCases[] = {
      {"unknown key at the top of the block", "prometheus_http_config:\n  follow_redirect: false\n",
       "line 2: field follow_redirect not found in prometheus_http_config"},
      {"misspelt password_file", "prometheus_http_config:\n  basic_auth:\n    username: u\n    passwrd_file: /p\n",
       "line 4: field passwrd_file not found in prometheus_http_config.basic_auth"},
      {"unknown TLS key", "x: 1\nprometheus_http_config:\n  tls_config:\n    ca: |\n      PEM\n",
       "line 4: prometheus_http_config.tls_config.ca is not supported"},
      {"unknown key of a header", "prometheus_http_config:\n  http_headers:\n    X-Tenant:\n      value: [a]\n",
       "line 4: field value not found in prometheus_http_config.http_headers.X-Tenant"},
      {"oauth2", "prometheus_http_config:\n  oauth2:\n    client_id: x\n",
       "line 2: prometheus_http_config.oauth2 is not supported"},
      {"password and password_file",
       "prometheus_http_config:\n  basic_auth:\n    password: pw\n    password_file: /p\n",
       "line 3: prometheus_http_config.basic_auth: at most one of password and password_file may be set"},
      {"basic_auth and authorization",
       "prometheus_http_config:\n  basic_auth: {username: u}\n  authorization: {credentials: c}\n",
       "line 2: prometheus_http_config: at most one of basic_auth and authorization may be set"},
      {"credentials and credentials_file",
       "prometheus_http_config:\n  authorization:\n    credentials: c\n    credentials_file: /c\n",
       "line 3: prometheus_http_config.authorization: at most one of credentials and credentials_file may be set"},
      {"authorization type Basic", "prometheus_http_config:\n  authorization:\n    type: basic\n",
       "line 3: prometheus_http_config.authorization: type Basic is not allowed here, use basic_auth"},
      {"cert without key", "prometheus_http_config:\n  tls_config:\n    cert_file: c.crt\n",
       "line 3: prometheus_http_config.tls_config: cert_file and key_file must be set together"},
      {"unknown TLS version", "prometheus_http_config:\n  tls_config:\n    min_version: TLS1.2\n",
       "line 3: invalid prometheus_http_config.tls_config.min_version \"TLS1.2\": want TLS10, TLS11, TLS12 or "
       "TLS13"},
      {"insecure_skip_verify not a boolean", "prometheus_http_config:\n  tls_config:\n    insecure_skip_verify: 1\n",
       "line 3: cannot unmarshal !!int `1` into bool"},
      {"proxy_url and proxy_from_environment",
       "prometheus_http_config:\n  proxy_url: http://proxy:3128\n  proxy_from_environment: true\n",
       "line 2: prometheus_http_config: at most one of proxy_url and proxy_from_environment may be set"},
      {"no_proxy alone", "prometheus_http_config:\n  no_proxy: localhost\n",
       "line 2: prometheus_http_config: no_proxy needs proxy_url"},
      {"proxy_url without scheme, password never shown", "prometheus_http_config:\n  proxy_url: \"u:pw@:3128\"\n",
       "line 2: invalid prometheus_http_config.proxy_url: want http, https or socks5 scheme://host:port"},
      {"proxy_url without host", "prometheus_http_config:\n  proxy_url: \"http://u:pw@\"\n",
       "line 2: invalid prometheus_http_config.proxy_url: want http, https or socks5 scheme://host:port"},
      {"reserved header", "prometheus_http_config:\n  http_headers:\n    authorization:\n      values: [x]\n",
       "line 4: prometheus_http_config.http_headers: setting header \"authorization\" is not allowed"},
      {"header name with a blank", "prometheus_http_config:\n  http_headers:\n    \"X Tenant\":\n      values: [x]\n",
       "line 4: prometheus_http_config.http_headers: invalid header name \"X Tenant\""},
      {"header values not a list", "prometheus_http_config:\n  http_headers:\n    X-Tenant:\n      values: a\n",
       "line 4: prometheus_http_config.http_headers.X-Tenant.values must be a list of strings"},
      {"block not a mapping", "prometheus_http_config: yes\n",
       "line 1: cannot unmarshal !!bool `yes` into map"},
      {"merge key", "prometheus_http_config:\n  <<: {follow_redirects: false}\n",
       "line 2: merge keys are not supported in prometheus_http_config"},
      {"every fault listed, in order",
       "prometheus_http_config:\n  basic_auth:\n    user: u\n  tls_config:\n    key_fil: k\n",
       "line 3: field user not found in prometheus_http_config.basic_auth\n"
       "  line 5: field key_fil not found in prometheus_http_config.tls_config"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Config> got = Parse(c.yaml);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(std::string(got.status().message()), "yaml: unmarshal errors:\n  " + c.want);
  }
}

// A secret written wrong is reported without its value.
TEST(HTTPConfig, ErrorsNeverShowASecret) {
  const std::string kSecret = "hunter2-secret";
  const std::string kCases[] = {
      "prometheus_http_config:\n  basic_auth:\n    password: !!int " + kSecret + "\n",
      "prometheus_http_config:\n  authorization:\n    credentials: !!float " + kSecret + "\n",
      "prometheus_http_config:\n  http_headers:\n    X-Key:\n      secrets: [\"" + kSecret + "\\nX-Evil: 1\"]\n",
      "prometheus_http_config:\n  basic_auth:\n    password: [" + kSecret + "]\n",
  };
  for (const std::string& yaml : kCases) {
    SCOPED_TRACE(yaml);
    absl::StatusOr<Config> got = Parse(yaml);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(std::string(got.status().message()), HasSubstr("prometheus_http_config"));
    EXPECT_THAT(std::string(got.status().message()), Not(HasSubstr("hunter2")));
  }
}

// Unknown keys elsewhere stay ignored, as before.
TEST(HTTPConfig, StrictnessStaysInsideTheBlock) {
  absl::StatusOr<Config> got = Parse("prometheus_htp_config:\n  basic_auth: {}\nreport_cleanup:\n  enabld: true\n");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_FALSE(got->PrometheusHTTPConfig.has_value());
}

TEST(HTTPConfig, RelativeFilesAreTakenFromTheConfigurationDirectory) {
  const std::string dir = testing::TempDir();
  const std::string path = dir + "/http_config_test.yaml";
  std::ofstream(path) << "prometheus_http_config:\n"
                         "  authorization:\n    credentials_file: secrets/token\n"
                         "  tls_config:\n    ca_file: /abs/ca.crt\n    cert_file: c.crt\n    key_file: ../c.key\n"
                         "  http_headers:\n    X-Tenant:\n      files: [tenant]\n";
  logging::Capture capture;
  absl::StatusOr<Config> got = loadConfig(path);
  ASSERT_TRUE(got.ok()) << got.status();
  const HTTPClientConfig& h = *got->PrometheusHTTPConfig;
  EXPECT_EQ(h.Authorization->CredentialsFile, dir + "/secrets/token");
  EXPECT_EQ(h.TLSConfig.CAFile, "/abs/ca.crt");
  EXPECT_EQ(h.TLSConfig.CertFile, dir + "/c.crt");
  EXPECT_EQ(h.TLSConfig.KeyFile, dir + "/../c.key");
  EXPECT_THAT(h.HTTPHeaders[0].Files, testing::ElementsAre(dir + "/tenant"));
}

// So are the webhooks' body templates (the service runs from another
// working directory than the one the file lives in).
TEST(HTTPConfig, BodyTemplatesAreTakenFromTheConfigurationDirectory) {
  const std::string dir = testing::TempDir();
  const std::string path = dir + "/body_template_test.yaml";
  std::ofstream(path) << "delivery:\n  webhooks:\n"
                         "    - {url: http://a/, body_template: templates/webhook/slack.json}\n"
                         "    - {url: http://b/, body_template: /abs/wecom.json}\n"
                         "    - {url: http://c/}\n";
  logging::Capture capture;
  absl::StatusOr<Config> got = loadConfig(path);
  ASSERT_TRUE(got.ok()) << got.status();
  const std::vector<WebhookConfig>& hooks = got->Delivery.Webhooks;
  ASSERT_EQ(hooks.size(), 3u);
  EXPECT_EQ(hooks[0].BodyTemplate, dir + "/templates/webhook/slack.json");
  EXPECT_EQ(hooks[1].BodyTemplate, "/abs/wecom.json");
  EXPECT_EQ(hooks[2].BodyTemplate, "");
}

}  // namespace
}  // namespace config
