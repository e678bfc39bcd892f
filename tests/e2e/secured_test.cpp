// promspect as a process against a real Prometheus that requires TLS and
// basic auth (--web.config.file), with certificates made here by openssl:
// the report and the dashboard through prometheus_http_config, client
// certificates, and each way the connection can be refused, which must be
// logged clearly while the report is still written.

#include <crypt.h>

#include <filesystem>
#include <regex>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "e2e/checks.h"
#include "e2e/dataset.h"
#include "e2e/support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/service.h"

namespace e2e {
namespace {


constexpr char kUser[] = "promspect";
constexpr char kPassword[] = "e2e-S3cret-pw";

std::string Bcrypt(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The lowest cost: the test pays for every check Prometheus makes.
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting) == nullptr) return "";
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), setting, &data);
  return hash != nullptr && hash[0] == '$' ? hash : "";
}

absl::Status OpenSSL(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  return support::RunCommand(args, absl::Seconds(30), (dir / "openssl.log").string()).status();
}

// A CA, a server certificate for localhost and 127.0.0.1, the same one
// expired, a client certificate, and one no CA signed, all in `dir`.
absl::Status MakeCertificates(const std::filesystem::path& dir) {
  auto path = [&](const char* name) { return (dir / name).string(); };
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, ec.begin(), ec.end());
    return args;
  };
  support::WriteFile(dir / "server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  support::WriteFile(dir / "client.ext", "extendedKeyUsage=clientAuth\n");
  const std::vector<std::vector<std::string>> steps = {
      with({"req", "-x509", "-keyout", path("ca.key"), "-out", path("ca.crt"), "-days", "2", "-subj",
            "/CN=promspect e2e CA"}),
      with({"req", "-keyout", path("server.key"), "-out", path("server.csr"), "-subj", "/CN=localhost"}),
      {"x509", "-req", "-in", path("server.csr"), "-CA", path("ca.crt"), "-CAkey", path("ca.key"), "-CAcreateserial",
       "-days", "2", "-extfile", path("server.ext"), "-out", path("server.crt")},
      // Valid until yesterday.
      {"x509", "-req", "-in", path("server.csr"), "-CA", path("ca.crt"), "-CAkey", path("ca.key"), "-CAcreateserial",
       "-days", "-1", "-extfile", path("server.ext"), "-out", path("expired.crt")},
      // A client certificate that signs itself: no CA the server trusts.
      with({"req", "-x509", "-keyout", path("foreign.key"), "-out", path("foreign.crt"), "-days", "2", "-subj",
            "/CN=promspect", "-addext", "extendedKeyUsage=clientAuth"}),
      with({"req", "-keyout", path("client.key"), "-out", path("client.csr"), "-subj", "/CN=promspect"}),
      {"x509", "-req", "-in", path("client.csr"), "-CA", path("ca.crt"), "-CAkey", path("ca.key"), "-CAcreateserial",
       "-days", "2", "-extfile", path("client.ext"), "-out", path("client.crt")},
  };
  for (const auto& step : steps) {
    if (absl::Status s = OpenSSL(dir, step); !s.ok()) return s;
  }
  return absl::OkStatus();
}

struct WebConfig {
  std::string server_cert = "server.crt";
  bool require_client_cert = false;
};

class E2ESecuredPrometheus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new Dataset(MakeDataset(absl::Now()));
    dir_ = new support::TempDir("e2e_secured");
    hash_ = new std::string(Bcrypt(kPassword));
    if (hash_->empty()) return;
    if (absl::Status s = MakeCertificates(dir()); !s.ok()) {
      std::cerr << s << "\n";
      return;
    }
    support::WriteFile(dir() / "password", std::string(kPassword) + "\n");
    WriteWebConfig({});
    absl::StatusOr<std::unique_ptr<Prometheus>> prom =
        Prometheus::Start(data_->openmetrics, "", (dir() / "web.yml").string());
    if (!prom.ok()) {
      std::cerr << prom.status() << "\n";
      return;
    }
    prometheus_ = prom->release();
  }

  static void TearDownTestSuite() {
    delete prometheus_;
    delete dir_;
    delete data_;
    delete hash_;
    prometheus_ = nullptr;
  }

  // Prometheus reads its web configuration at every request, so each test
  // starts from TLS with basic auth and changes it where it needs to.
  void SetUp() override {
    ASSERT_FALSE(hash_->empty()) << "no bcrypt in libcrypt";
    ASSERT_NE(prometheus_, nullptr) << "the secured Prometheus did not start";
    WriteWebConfig({});
  }

  void TearDown() override {
    if (HasFailure() && promspect_) std::cerr << "promspect's log:\n" << promspect_->Log();
    if (HasFailure() && prometheus_) std::cerr << "prometheus's log:\n" << prometheus_->log();
  }

  static std::filesystem::path dir() { return dir_->path(); }

  static void WriteWebConfig(const WebConfig& w) {
    std::string y = absl::StrFormat("tls_server_config:\n  cert_file: %s\n  key_file: %s\n",
                                    (dir() / w.server_cert).string(), (dir() / "server.key").string());
    if (w.require_client_cert) {
      y += absl::StrFormat("  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: %s\n",
                           (dir() / "ca.crt").string());
    }
    y += absl::StrFormat("basic_auth_users:\n  %s: %s\n", kUser, *hash_);
    support::WriteFile(dir() / "web.yml", y);
  }

  // promspect with `http_config` (the block's lines, indented by two) as
  // its prometheus_http_config.
  void StartPromspect(const std::string& http_config) {
    std::string config = ConfigYaml("") + "prometheus_http_config:\n" + http_config;
    promspect_ = std::make_unique<support::Service>("e2e_secured", config, prometheus_->url(), data_->tz);
    ASSERT_TRUE(promspect_->started()) << promspect_->Tail();
  }

  std::string GetReport() { return e2e::GetReport(*promspect_).second; }
  std::string GetStatus() { return e2e::GetStatus(*promspect_); }

  // Every query failed with `error` (`post` true: a failed exchange, which
  // names the request; an empty `error` stands for any cause), yet the
  // report was written, every metric in it as a check that could not run, and every dashboard cell was
  // judged abnormal for it.
  void ExpectEveryQueryFailed(const std::string& error, bool post) {
    const std::string page = GetReport();
    GetStatus();
    const std::string log = promspect_->Log();
    auto text = [&](const char* endpoint) {
      std::string t = post ? absl::StrFormat("Post \"%s/api/v1/%s\": %s", prometheus_->url(), endpoint, error) : error;
      return error.empty() ? t : t + "\n";
    };
    for (const ExpectedMetric& m : ExpectedMetrics()) {
      SCOPED_TRACE(m.name);
      EXPECT_EQ(Count(log, absl::StrFormat("警告: 查询指标 %s 失败: %s", m.name, text("query"))), 1)
          << "no line for the metric's failure: " << text("query");
      EXPECT_EQ(page.find("<h3>" + m.name + "<span class=\"desc\">"), std::string::npos)
          << "the failed metric has a table";
      EXPECT_NE(page.find("<h3>" + m.name + "<span class=\"badge failed\">"), std::string::npos)
          << "the failed metric is not shown as a check that could not run";
      for (const std::string& date : data_->dates) {
        EXPECT_EQ(Count(log, absl::StrFormat("查询指标 [%s] 在 %s 的状态失败: %s", m.name, date, text("query_range"))),
                  1)
            << date;
      }
    }
    EXPECT_EQ(Count(log, kPassword), 0) << "the password is in the log";
  }

  static int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  std::string CAFile() const { return "    ca_file: " + (dir() / "ca.crt").string() + "\n"; }
  std::string BasicAuth(const std::string& password_file) const {
    return absl::StrFormat("  basic_auth:\n    username: %s\n    password_file: %s\n", kUser, password_file);
  }

  static Dataset* data_;
  static support::TempDir* dir_;
  static std::string* hash_;
  static Prometheus* prometheus_;
  std::unique_ptr<support::Service> promspect_;
};

Dataset* E2ESecuredPrometheus::data_ = nullptr;
support::TempDir* E2ESecuredPrometheus::dir_ = nullptr;
std::string* E2ESecuredPrometheus::hash_ = nullptr;
Prometheus* E2ESecuredPrometheus::prometheus_ = nullptr;

TEST_F(E2ESecuredPrometheus, ReportAndDashboardWithCAFileAndPasswordFile) {
  ASSERT_NO_FATAL_FAILURE(StartPromspect(BasicAuth((dir() / "password").string()) + "  tls_config:\n" + CAFile()));
  EXPECT_THAT(prometheus_->url(), testing::StartsWith("https://127.0.0.1:"));
  ExpectReport(GetReport());
  const std::string status = GetStatus();
  ExpectDashboard(status, promspect_->Log(), *data_);
  EXPECT_EQ(Count(promspect_->Log(), kPassword), 0);
}

TEST_F(E2ESecuredPrometheus, EachRefusalIsLoggedClearlyAndTheReportStillWritten) {
  support::WriteFile(dir() / "wrong-password", "not-the-password\n");
  const std::string missing = (dir() / "no-such-password").string();
  struct Case {
    std::string name;
    WebConfig server;
    std::string http_config;
    std::string error;
    bool post = true;  // a failed exchange, not an answer
  };
  const Case kCases[] = {
      {"wrong password", {}, BasicAuth((dir() / "wrong-password").string()) + "  tls_config:\n" + CAFile(),
       "client_error: client error: 401 (unauthorized: the server did not accept the credentials, or wants some)",
       false},
      {"missing password file", {}, BasicAuth(missing) + "  tls_config:\n" + CAFile(),
       "reading basic_auth.password_file: open " + missing + ": no such file or directory"},
      {"no CA: the server's certificate is not trusted", {}, BasicAuth((dir() / "password").string()),
       "tls: failed to verify certificate: x509: certificate signed by unknown authority (not trusted: "
       "tls_config.ca_file names the CA to trust)"},
      {"server name mismatch", {},
       BasicAuth((dir() / "password").string()) + "  tls_config:\n" + CAFile() + "    server_name: prometheus.example\n",
       "tls: failed to verify certificate: x509: certificate is not valid for \"prometheus.example\" (issued for "
       "another name: tls_config.server_name sets the name to expect)"},
      {"expired server certificate", {.server_cert = "expired.crt"},
       BasicAuth((dir() / "password").string()) + "  tls_config:\n" + CAFile(),
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteWebConfig(c.server);
    ASSERT_NO_FATAL_FAILURE(StartPromspect(c.http_config));
    ExpectEveryQueryFailed(c.error, c.post);
    if (HasFailure()) return;
  }
}

// Other TLS settings that must still reach the server: the name the
// certificate carries when it is not the address's, verification turned
// off, and the protocol versions bounded.
TEST_F(E2ESecuredPrometheus, TLSSettingsThatConnect) {
  struct Case {
    std::string name, tls_config;
  };
  const Case kCases[] = {
      {"server_name", CAFile() + "    server_name: localhost\n"},
      {"insecure_skip_verify without a CA", "    insecure_skip_verify: true\n"},
      {"TLS 1.3 only", CAFile() + "    min_version: TLS13\n"},
      {"TLS 1.2 only", CAFile() + "    min_version: TLS12\n    max_version: TLS12\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartPromspect(BasicAuth((dir() / "password").string()) + "  tls_config:\n" + c.tls_config));
    ExpectReport(GetReport());
  }
}

TEST_F(E2ESecuredPrometheus, ClientCertificate) {
  WriteWebConfig({.require_client_cert = true});
  const std::string client_cert = absl::StrFormat("    cert_file: %s\n    key_file: %s\n",
                                                  (dir() / "client.crt").string(), (dir() / "client.key").string());
  ASSERT_NO_FATAL_FAILURE(
      StartPromspect(BasicAuth((dir() / "password").string()) + "  tls_config:\n" + CAFile() + client_cert));
  ExpectReport(GetReport());
  const std::string status = GetStatus();
  ExpectDashboard(status, promspect_->Log(), *data_);

  // Without one, or with one of another CA, the server ends the exchange.
  // Under TLS 1.3 it judges the certificate after the handshake, so the
  // client sees its alert or, when its request is already under way, a
  // reset connection; under TLS 1.2 the alert ends the handshake itself.
  const std::string foreign_cert = absl::StrFormat("    cert_file: %s\n    key_file: %s\n",
                                                   (dir() / "foreign.crt").string(), (dir() / "foreign.key").string());
  const std::string refused =
      "remote error: tls: bad certificate (the server did not accept the client certificate, or wants one: "
      "tls_config.cert_file and key_file)";
  struct Case {
    std::string name, tls_config, error;
  };
  const Case kCases[] = {
      {"none, TLS 1.3", CAFile(), ""},
      {"another CA's, TLS 1.3", CAFile() + foreign_cert, ""},
      {"none, TLS 1.2", CAFile() + "    max_version: TLS12\n", refused},
      {"another CA's, TLS 1.2", CAFile() + foreign_cert + "    max_version: TLS12\n", refused},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartPromspect(BasicAuth((dir() / "password").string()) + "  tls_config:\n" + c.tls_config));
    ExpectEveryQueryFailed(c.error, true);
  }
}

// A password file rewritten while promspect runs counts at the next report.
TEST_F(E2ESecuredPrometheus, RotatedPasswordFileTakesEffectWithoutRestart) {
  const std::filesystem::path file = dir() / "rotating-password";
  support::WriteFile(file, "old-password\n");
  ASSERT_NO_FATAL_FAILURE(StartPromspect(BasicAuth(file.string()) + "  tls_config:\n" + CAFile()));
  GetReport();
  // The logger writes in batches; the report's closing line comes last.
  ASSERT_TRUE(promspect_->process().WaitForLog("报告生成成功", absl::Seconds(10)));
  EXPECT_EQ(Count(promspect_->Log(), "client error: 401"), static_cast<int>(ExpectedMetrics().size()));
  support::WriteFile(file, std::string(kPassword) + "\n");
  ExpectReport(GetReport());
}

}  // namespace
}  // namespace e2e
