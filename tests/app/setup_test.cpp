// Start-up as the service does it: the configuration file read into a
// working client.

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "absl/strings/str_format.h"
#include "app/app.h"
#include "gtest/gtest.h"
#include "support/fake_prometheus.h"

namespace app {
namespace {

// Points PROMETHEUS_URL, which wins over the file, at `url` for one scope.
class ScopedPrometheusURL {
 public:
  explicit ScopedPrometheusURL(const std::string& url) {
    if (const char* old = std::getenv("PROMETHEUS_URL")) old_ = old;
    ::setenv("PROMETHEUS_URL", url.c_str(), 1);
  }
  ~ScopedPrometheusURL() {
    if (old_) {
      ::setenv("PROMETHEUS_URL", old_->c_str(), 1);
    } else {
      ::unsetenv("PROMETHEUS_URL");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The client made at start-up keeps to the configured query limit.
TEST(Setup, ClientKeepsToQueryTimeout) {
  support::FakePrometheus prom([](const support::FakeRequest&) {
    support::FakeAnswer a = support::Json(support::VectorBody({}));
    a.delay = absl::Seconds(60);  // cut short when the fake stops
    return a;
  });
  ScopedPrometheusURL url(prom.url());
  const std::string path = testing::TempDir() + "setup_test_config.yaml";
  std::ofstream(path) << "project_name: p\nquery_timeout: 500ms\n";

  absl::StatusOr<SetupResult> setup_result = setup(path);
  ASSERT_TRUE(setup_result.ok()) << setup_result.status();
  absl::StatusOr<prometheus::QueryResult> r = setup_result->client.API->Query("up", absl::Now());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(std::string(r.status().message()),
            absl::StrFormat(R"(Post "%s/api/v1/query": timed out after 500ms (query_timeout))", prom.url()));
}

TEST(Setup, ListenAddress) {
  const struct {
    std::string configured;
    std::string address;
  } kCases[] = {
      {"", ":8091"},
      {"127.0.0.1", "127.0.0.1:8091"},
      {"[::1]", "[::1]:8091"},
      {"::1", "[::1]:8091"},
      {"localhost", "localhost:8091"},
  };
  for (const auto& c : kCases) {
    config::Config cfg;
    cfg.ListenAddress = c.configured;
    EXPECT_EQ(listenAddress(cfg, "8091"), c.address) << c.configured;
  }
}

}  // namespace
}  // namespace app
