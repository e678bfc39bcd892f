// promspect as a process against a real Prometheus server holding a week of
// generated data: the report, the dashboard, the scheduled report job, an
// address with a path prefix, and Prometheus scraping promspect's own metrics.

#include <chrono>
#include <filesystem>
#include <map>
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

  std::pair<std::string, std::string> GetReport() { return e2e::GetReport(*promspect_); }
  std::string GetStatus() { return e2e::GetStatus(*promspect_); }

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
  // The failed check's reason on the page is the error text of its log line.
  std::smatch reason;
  ASSERT_TRUE(std::regex_search(page, reason, std::regex("<p class=\"reason\">(bad_data: [^<]*)</p>")));
  std::string logged = std::regex_replace(reason[1].str(), std::regex("&#34;"), "\"");
  EXPECT_THAT(promspect_->Log(), HasSubstr("警告: 查询指标 查询写错 失败: " + logged));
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

// The judgement keys of the sample configuration against the same week:
// the report in configuration order, CPU 使用率 warning from its own level,
// and every dashboard day judged by its worst value for the kind.
TEST_F(E2ERealPrometheus, JudgementKeys) {
  absl::StatusOr<std::unique_ptr<Prometheus>> prom = Prometheus::Start(data_.openmetrics);
  ASSERT_TRUE(prom.ok()) << prom.status();
  prometheus_ = std::move(*prom);
  std::string config = ConfigYaml("");
  const std::string cpu_threshold = "        threshold: 80\n";
  ASSERT_NE(config.find(cpu_threshold), std::string::npos);
  config.insert(config.find(cpu_threshold) + cpu_threshold.size(), "        warning_threshold: 45\n");
  config += "report_order: configuration\ndashboard_daily_value: worst\n";
  promspect_ = std::make_unique<support::Service>("e2e", config, prometheus_->url(), data_.tz);
  ASSERT_TRUE(promspect_->started()) << promspect_->Tail();

  const std::string report = GetReport().second;
  std::vector<std::string> sections;
  for (std::string_view piece : Pieces(report, "<section id=\"type-", "</main>")) {
    sections.push_back(std::string(piece.substr(18, piece.find('"', 18) - 18)));
  }
  EXPECT_THAT(sections, testing::ElementsAre("CPU", "内存", "环境", "可用性", "安全"));
  // web-1 at 50 % passes the level of 45, which the 0.8 band (64) would not.
  EXPECT_THAT(report, MatchesRegex(R"((.|\n)*<td class="label-value">web-1</td>\s*<td class="num">50.00 %</td>\s*)"
                                   R"(<td class="num">&gt; 80 %<div class="warn-at"[^>]*>警告 &gt; 45 %</div></td>\s*)"
                                   R"(<td><span class="badge warning">警告</span></td>(.|\n)*)"));
  const size_t available = report.find("id=\"type-可用性\"");
  ASSERT_NE(available, std::string::npos);
  EXPECT_LT(report.find("id=\"check-可用性/服务在线\"", available), report.find("id=\"check-可用性/查询写错\"", available));

  const std::string page = GetStatus();
  const std::map<std::string, std::string> want = {
      {"CPU 使用率", "warning warning abnormal warning abnormal warning abnormal"},
      {"可用内存", "normal abnormal abnormal abnormal abnormal warning normal"},
      {"机房温度偏差", "abnormal normal abnormal abnormal abnormal normal abnormal"},
      {"服务在线", "normal abnormal normal abnormal normal abnormal abnormal"},
      {"缺失指标", "abnormal abnormal abnormal abnormal abnormal abnormal abnormal"},
      {"查询写错", "abnormal abnormal abnormal abnormal abnormal abnormal abnormal"},
      {"标签转义", "normal normal normal warning normal normal normal"},
  };
  std::map<std::string, std::string> got;
  for (const std::vector<Cell>& row : TableRows(page)) {
    if (row.size() != 8) continue;
    std::string words;
    for (size_t d = 1; d < row.size(); ++d) {
      const std::string cls = Attribute(row[d].html, "class").value_or("?");
      absl::StrAppend(&words, d > 1 ? " " : "", cls.substr(0, cls.find(' ')));
    }
    got[HtmlText(row[0].html.substr(0, row[0].html.find("<div")))] = words;
  }
  EXPECT_EQ(got, want);
  EXPECT_THAT(page, HasSubstr("&gt; 80 % 为异常，警告 &gt; 45 %"));
  EXPECT_THAT(promspect_->Log(), HasSubstr("指标 [可用内存] 最小值: "));
}

// Range queries promspect has sent, by its own /metrics.
int RangeQueries(support::Service& promspect) {
  const std::string body = support::Fetch(promspect.port(), "GET", "/metrics").body;
  std::smatch m;
  if (!std::regex_search(body, m, std::regex(R"(\npromspect_queries_total\{kind="range",result="success"\} (\d+))"))) {
    return -1;
  }
  return std::stoi(m[1].str());
}

// dashboard_resolution against the real engine: a 20-minute dip at 03:10
// two days ago reads in its day's cell with a 1m resolution and not
// without, each form of an hour's worst answered as meant. The key adds no
// range query to a view, and with dashboard_cache a second view asks only
// today's.
TEST_F(E2ERealPrometheus, ResolutionSeesADipBetweenTheHours) {
  absl::StatusOr<std::unique_ptr<Prometheus>> prom = Prometheus::Start(DipOpenMetrics(data_));
  ASSERT_TRUE(prom.ok()) << prom.status();
  prometheus_ = std::move(*prom);
  struct Case {
    std::string name, keys;
    bool resolved;
    int second_view;  // range queries of a second view
  };
  const Case kCases[] = {
      {"hourly", "", false, 4 * 7},
      {"resolution 1m", "dashboard_resolution: 1m\n", true, 4 * 7},
      {"resolution 1m, cached", "dashboard_resolution: 1m\ndashboard_cache: true\n", true, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    promspect_ = std::make_unique<support::Service>("e2e_dip", DipConfigYaml(c.keys), prometheus_->url(), data_.tz);
    ASSERT_TRUE(promspect_->started()) << promspect_->Tail();
    ExpectDipDashboard(GetStatus(), data_, c.resolved);
    const int first = RangeQueries(*promspect_);
    EXPECT_EQ(first, 4 * 7);
    GetStatus();
    EXPECT_EQ(RangeQueries(*promspect_) - first, c.second_view);
  }
}

// After a restart the report schedule's last run is the newest report's,
// so that PromspectNoScheduledReport does not take a restart soon after a
// due time for a missed run: the page's time, or with report_json the
// collection start its data file records.
TEST_F(E2ERealPrometheus, RestartKeepsTheLastScheduledRun) {
  absl::StatusOr<std::unique_ptr<Prometheus>> prom = Prometheus::Start(data_.openmetrics);
  ASSERT_TRUE(prom.ok()) << prom.status();
  prometheus_ = std::move(*prom);
  for (const std::string keys : {"", "report_json: true\n"}) {
    SCOPED_TRACE(keys);
    promspect_ = std::make_unique<support::Service>("e2e_restart", ConfigYaml("@every 1s") + keys,
                                                    prometheus_->url(), data_.tz);
    ASSERT_TRUE(promspect_->started()) << promspect_->Tail();
    ASSERT_TRUE(promspect_->process().WaitForLog("定时任务成功生成报告: ", absl::Seconds(30)));
    promspect_->process().Stop();

    std::filesystem::path newest;
    for (const auto& e : std::filesystem::directory_iterator(promspect_->dir() / "reports")) {
      if (e.path().extension() != ".html") continue;
      if (newest.empty() || e.last_write_time() > std::filesystem::last_write_time(newest)) newest = e.path();
    }
    ASSERT_FALSE(newest.empty());
    double want = std::chrono::duration<double>(
                      std::chrono::file_clock::to_sys(std::filesystem::last_write_time(newest))
                          .time_since_epoch())
                      .count();
    if (!keys.empty()) {
      std::smatch m;
      const std::string data = support::ReadFile(std::filesystem::path(newest).replace_extension(".json"));
      ASSERT_TRUE(std::regex_search(data, m, std::regex(R"re("generated":"([^"]+)")re")));
      absl::Time generated;
      std::string err;
      ASSERT_TRUE(absl::ParseTime(absl::RFC3339_full, m[1].str(), &generated, &err)) << err;
      want = absl::ToDoubleSeconds(generated - absl::UnixEpoch());
    }

    // Started again with its next due time far off: nothing runs.
    support::WriteFile(promspect_->dir() / "config/config.yaml", ConfigYaml("0 0 1 1 *") + keys);
    promspect_->Start({"-config", "config/config.yaml", "-port", "0"},
                      {"PROMETHEUS_URL=" + prometheus_->url(), "TZ=" + data_.tz});
    const int port = support::WaitForListeningPort(promspect_->pid());
    ASSERT_NE(port, 0) << promspect_->Tail();
    const std::string metrics = support::Fetch(port, "GET", "/metrics").body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        metrics, m, std::regex(R"(\npromspect_schedule_last_run_timestamp_seconds\{job="report"\} (\S+))")));
    EXPECT_NEAR(std::stod(m[1].str()), want, 1e-3);
  }
}

}  // namespace
}  // namespace e2e
