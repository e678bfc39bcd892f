// promspect as a process against a real Prometheus server holding a week of
// generated data: the report, the dashboard, the scheduled report job, an
// address with a path prefix, and Prometheus scraping promspect's own metrics.

#include <regex>

#include "absl/strings/str_cat.h"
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

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class E2ERealPrometheus : public ::testing::Test {
 protected:
  void SetUp() override { data_ = MakeDataset(absl::Now()); }

  // Starts Prometheus over the data set and promspect against it.
  void StartBoth(const std::string& cron_schedule, const std::string& route_prefix = "") {
    absl::StatusOr<std::unique_ptr<Prometheus>> prom = Prometheus::Start(data_.openmetrics, route_prefix);
    ASSERT_TRUE(prom.ok()) << prom.status();
    prometheus_ = std::move(*prom);
    promspect_ = std::make_unique<support::Service>("e2e", ConfigYaml(cron_schedule), prometheus_->url(), data_.tz);
    ASSERT_TRUE(promspect_->started()) << promspect_->Tail();
  }

  // GET /getreport, follow the redirect; the report's path and page.
  std::pair<std::string, std::string> GetReport() {
    support::HttpAnswer a = support::Fetch(promspect_->port(), "GET", "/getreport");
    EXPECT_EQ(a.status, 303) << a.body << promspect_->Log();
    std::string location = a.Header("Location");
    EXPECT_THAT(location, MatchesRegex(R"(/reports/inspection_report_[0-9]{8}_[0-9]{6}\.html)"));
    support::HttpAnswer page = support::Fetch(promspect_->port(), "GET", location);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    return {location, page.body};
  }

  std::string GetStatus() {
    support::HttpAnswer a = support::Fetch(promspect_->port(), "GET", "/status");
    EXPECT_EQ(a.status, 200) << a.body << promspect_->Log();
    // The logger writes in batches; the closing line comes after every cell's.
    EXPECT_TRUE(promspect_->process().WaitForLog("状态数据收集完成", absl::Seconds(10)));
    return a.body;
  }

  void TearDown() override {
    if (HasFailure() && promspect_) std::cerr << "promspect's log:\n" << promspect_->Log();
  }

  Dataset data_;
  std::unique_ptr<Prometheus> prometheus_;
  std::unique_ptr<support::Service> promspect_;
};

TEST_F(E2ERealPrometheus, ReportShowsEveryRowStatusAndStatistic) {
  ASSERT_NO_FATAL_FAILURE(StartBoth(""));
  const std::string hour_before = absl::FormatTime("%Y%m%d_%H", absl::Now(), data_.zone);
  auto [location, page] = GetReport();
  const std::string hour_after = absl::FormatTime("%Y%m%d_%H", absl::Now(), data_.zone);
  ExpectReport(page);
  // Named after the local time of the TZ promspect was given.
  EXPECT_THAT(location, testing::AnyOf(HasSubstr("inspection_report_" + hour_before),
                                       HasSubstr("inspection_report_" + hour_after)));
  support::HttpAnswer listing = support::Fetch(promspect_->port(), "GET", "/reports/");
  EXPECT_THAT(listing.body, HasSubstr(location.substr(std::string("/reports/").size())));
}

TEST_F(E2ERealPrometheus, DashboardShowsEveryCellAndCounter) {
  ASSERT_NO_FATAL_FAILURE(StartBoth(""));
  std::string page = GetStatus();
  ExpectDashboard(page, promspect_->Log(), data_);
}

TEST_F(E2ERealPrometheus, ScheduledJobWritesTheReport) {
  ASSERT_NO_FATAL_FAILURE(StartBoth("@every 1s"));
  ASSERT_TRUE(promspect_->process().WaitForLog("定时任务成功生成报告: ", absl::Seconds(30)));
  std::smatch m;
  std::string log = promspect_->Log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(定时任务成功生成报告: (reports/inspection_report_\d{8}_\d{6}\.html))")));
  promspect_->process().Stop();  // no further runs while the file is read
  ExpectReport(support::ReadFile(promspect_->dir() / m[1].str()));
}

// Prometheus scrapes promspect like any other target: the report asked for
// shows in promspect_reports_total, read back through PromQL.
TEST_F(E2ERealPrometheus, PrometheusScrapesPromspectsOwnMetrics) {
  ASSERT_NO_FATAL_FAILURE(StartBoth(""));
  GetReport();
  prometheus_->Scrape("promspect", promspect_->port());
  const std::string query = R"(promspect_reports_total{job="promspect",trigger="request",result="success"})";
  std::string answer;
  // Scrapes come every second once the reload is through.
  EXPECT_TRUE(support::WaitFor(
      [&] {
        answer = prometheus_->Query(query);
        return answer.find(R"("result":[{)") != std::string::npos;
      },
      absl::Seconds(60)))
      << answer << "\nPrometheus' log:\n" << prometheus_->log();
  EXPECT_THAT(answer, HasSubstr(absl::StrCat(R"("instance":"127.0.0.1:)", promspect_->port(), R"(")")));
  EXPECT_THAT(answer, MatchesRegex(R"(.*"value":\[[0-9.]+,"1"\].*)"));
}

TEST_F(E2ERealPrometheus, AddressWithPathPrefix) {
  ASSERT_NO_FATAL_FAILURE(StartBoth("", "/prom"));
  EXPECT_THAT(prometheus_->url(), testing::EndsWith("/prom"));
  EXPECT_THAT(promspect_->Log(), HasSubstr("使用环境变量中的 Prometheus URL: " + prometheus_->url()));
  ExpectReport(GetReport().second);
  std::string page = GetStatus();
  ExpectDashboard(page, promspect_->Log(), data_);
}

}  // namespace
}  // namespace e2e
