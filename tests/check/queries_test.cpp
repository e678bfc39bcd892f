// promspect-check queries against a fake Prometheus, through the service's
// own client.

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "check/check.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/fake_prometheus.h"
#include "support/files.h"

namespace check {
namespace {

using ::testing::HasSubstr;

constexpr char kConfig[] = R"(prometheus_url: http://127.0.0.1:1
metric_types:
  - type: host
    metrics:
      - name: up
        query: up
        threshold: 1
        threshold_type: less
        labels: {instance: Host, job: Job}
      - name: broken
        query: rate(x[5m]
        labels: {instance: Host}
      - name: ranged
        query: up[5m]
        labels: {instance: Host}
)";

support::FakeAnswer Answer(const support::FakeRequest& r) {
  const std::string& q = r.params.at("query");
  if (q == "up") {
    return support::Json(support::VectorBody({
        {{{"instance", "a:9100"}, {"job", "node"}}, "0"},
        {{{"instance", "b:9100"}, {"job", "node"}}, "1"},
        {{{"instance", "c:9100"}}, "1"},
        {{{"job", "node"}, {"instance", ""}}, "1"},
    }));
  }
  if (q == "up[5m]") {
    return support::Json(support::MatrixBody({{{{"instance", "a:9100"}}, {{support::kFakeTime, "1"}}}}));
  }
  return support::Json(support::ErrorBody("bad_data", "1:12: parse error: unclosed left parenthesis"), 400);
}

TEST(Queries, ReportsFailuresMatricesAndMissingLabels) {
  support::FakePrometheus prom(Answer);
  support::TempDir dir("queries");
  const std::string file = (dir.path() / "config.yaml").string();
  support::WriteFile(file, kConfig);
  unsetenv("PROMETHEUS_URL");

  std::ostringstream out, err;
  EXPECT_EQ(Main({"queries", "--url", prom.url(), file}, out, err), 1) << out.str();
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr(file + ":6: info: metric `up` of type `host`: 4 series\n"));
  EXPECT_THAT(text, HasSubstr(file + ":6: warning: metric `up` of type `host`: 2 of 4 series lack label job, "
                                     "instance (missing or empty): the report leaves them out\n"));
  // The status each kept series gets on either side ("less", threshold 1).
  EXPECT_THAT(text, HasSubstr(file + ":6: info: metric `up` of type `host`: {instance=\"a:9100\", job=\"node\"} = 0: "
                                     "report critical, dashboard abnormal\n"));
  EXPECT_THAT(text, HasSubstr("{instance=\"b:9100\", job=\"node\"} = 1: report warning, dashboard warning\n"));
  EXPECT_THAT(text, HasSubstr(file + ":11: error: metric `broken` of type `host`: query failed: "));
  EXPECT_THAT(text, HasSubstr("unclosed left parenthesis"));
  EXPECT_THAT(text, HasSubstr(file + ":14: warning: metric `ranged` of type `host`: the result is a matrix, not a "
                                     "vector: the report leaves the metric out\n"));
  EXPECT_THAT(text, testing::EndsWith("ran 3 queries, 1 failed: 1 error, 2 warnings: FAILED\n"));
  EXPECT_EQ(prom.RequestCount(), 3u);
}

TEST(Queries, AddressFromEnvironmentAndAllGood) {
  support::FakePrometheus prom([](const support::FakeRequest&) {
    return support::Json(support::VectorBody({{{{"instance", "a"}}, "5"}}));
  });
  support::TempDir dir("queries");
  const std::string file = (dir.path() / "config.yaml").string();
  support::WriteFile(file, "prometheus_url: http://127.0.0.1:1\nmetric_types:\n  - type: t\n    metrics:\n"
                           "      - name: m\n        query: up\n        threshold: 10\n        labels: {instance: I}\n");
  setenv("PROMETHEUS_URL", prom.url().c_str(), 1);
  std::ostringstream out, err;
  EXPECT_EQ(Main({"queries", file}, out, err), 0) << out.str();
  unsetenv("PROMETHEUS_URL");
  EXPECT_THAT(out.str(), HasSubstr("{instance=\"a\"} = 5: report normal, dashboard normal\n"));
  EXPECT_EQ(prom.RequestCount(), 1u);
}

// A query that answers no series is a warning either way: without no_data
// the report would pass it in silence, and the text says which key changes
// that.
TEST(Queries, NoSeriesIsAWarningNamingNoData) {
  support::FakePrometheus prom([](const support::FakeRequest&) { return support::Json(support::VectorBody({})); });
  support::TempDir dir("queries");
  const std::string file = (dir.path() / "config.yaml").string();
  support::WriteFile(file, "metric_types:\n  - type: t\n    metrics:\n"
                           "      - name: quiet\n        query: a\n"
                           "      - name: loud\n        query: b\n        no_data: critical\n");
  std::ostringstream out, err;
  EXPECT_EQ(Main({"queries", "--url", prom.url(), file}, out, err), 0) << out.str();
  EXPECT_THAT(out.str(), HasSubstr(file + ":5: warning: metric `quiet` of type `t`: the query answers no series: the "
                                          "report shows \"查询无结果\" and judges nothing; set no_data: warning or "
                                          "critical to make that a finding\n"));
  EXPECT_THAT(out.str(), HasSubstr(file + ":7: warning: metric `loud` of type `t`: the query answers no series: the "
                                          "report counts one critical row for it (no_data)\n"));
}

TEST(Queries, NothingRunsForARefusedFile) {
  support::TempDir dir("queries");
  const std::string file = (dir.path() / "config.yaml").string();
  support::WriteFile(file, "metric_types: {a: b}\n");
  std::ostringstream out, err;
  EXPECT_EQ(Main({"queries", "--url", "http://127.0.0.1:1", file}, out, err), 1);
  EXPECT_THAT(out.str(), HasSubstr(file + ":1: error: the service refuses this file: cannot unmarshal"));
}

}  // namespace
}  // namespace check
