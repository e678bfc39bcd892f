// The built executable as Prometheus and an operator's tooling see it: its
// own metrics, the health routes, and reloading the configuration by SIGHUP
// and by POST /-/reload.

#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/fake_prometheus.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/service.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One scrape: each sample line's series (name and labels as written, labels
// in name order) and value.
using Samples = std::map<std::string, double>;

// Malformed lines fail the test but do not stop the parse, so one bad line does not hide the
// others. Assignment through the map means a series printed twice keeps its last value without any
// complaint here; the lint in the first test is the stricter check on the format.
Samples Parse(const std::string& text) {
  Samples out;
  for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
    if (absl::StartsWith(line, "#")) continue;
    // The split is at the last blank because label values may contain blanks themselves while a
    // sample value cannot. This relies on samples without a trailing time stamp, which would
    // otherwise be taken for the value.
    const size_t blank = line.rfind(' ');
    double v = 0;
    EXPECT_NE(blank, absl::string_view::npos) << line;
    // EXPECT_NE does not leave the function, so the line has to be skipped by hand: npos + 1 wraps
    // to 0 and the whole line would be parsed as a number.
    if (blank == absl::string_view::npos) continue;
    EXPECT_TRUE(absl::SimpleAtod(line.substr(blank + 1), &v)) << line;
    out[std::string(line.substr(0, blank))] = v;
  }
  return out;
}

// The series' value; fails the test when the scrape lacks it.
double Get(const Samples& s, const std::string& series) {
  auto it = s.find(series);
  if (it == s.end()) {
    // ASSERT macros need a function returning void, so the failure is recorded and NaN returned.
    // NaN compares unequal to everything, itself included, so a caller's EXPECT_EQ fails too
    // instead of passing on a made-up number.
    ADD_FAILURE() << "no series " << series;
    return std::nan("");
  }
  return it->second;
}

// Each call is itself a request that the program counts, but under /metrics the count shows up one
// scrape later. Tests that compare request counts must therefore keep track of how many scrapes
// they make.
support::HttpAnswer FetchMetrics(int port) {
  support::HttpAnswer a = support::Fetch(port, "GET", "/metrics");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  return a;
}

Samples Scrape(int port) { return Parse(FetchMetrics(port).body); }

// Counts matches that do not overlap, since the search resumes behind the previous match. The text
// searched for must not be empty, or the search would never advance.
int Count(const std::string& text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Three samples of "up" judged against 80: critical, warning and normal;
// "broken" is refused with a 503.
support::FakeAnswer Answer(const support::FakeRequest& r) {
  // The branches differ in type, so the conditional yields a temporary string; binding it to a
  // const reference keeps it alive until the function returns.
  const std::string& q = r.params.count("query") ? r.params.at("query") : "";
  // Tested before the path, so "broken" is refused for instant and range queries alike. The
  // dashboard counts in the first test depend on that.
  if (q == "broken") return support::Json(support::ErrorBody("unavailable", "overloaded"), 503);
  // An empty matrix is still a successful answer, so these range queries count under
  // result="success".
  if (r.path.find("query_range") != std::string::npos) return support::Json(support::MatrixBody({}));
  return support::Json(support::VectorBody({{{{"instance", "a"}}, "90"}, {{{"instance", "b"}}, "70"},
                                            {{{"instance", "c"}}, "10"}}));
}

// The head supplies the top-level keys and needs no newline at its end, as the appended text
// begins with one. The query argument replaces that of metric "m" alone; metric "down" keeps
// asking for "broken", so a report made with this configuration has one check that fails.
std::string Config(const std::string& head, const std::string& query = "up") {
  return absl::StrCat(head,
                      "\nmetric_types:\n  - type: T\n    metrics:\n      - name: m\n        threshold: 80\n"
                      "        labels:\n          instance: 实例\n        query: ",
                      query, "\n      - name: down\n        query: broken\n");
}

// The report the answer to /getreport points at.
std::string ReportOf(const support::Service& service, const support::HttpAnswer& a) {
  EXPECT_EQ(a.status, 303) << a.body;
  std::string location = a.Header("Location");
  EXPECT_THAT(location, StartsWith("/reports/"));
  // The leading slash is dropped because joining a path with an absolute one discards the left
  // side, which would look for /reports at the root of the file system.
  return support::ReadFile(service.dir() / location.substr(1));
}

// Brackets one report between two scrapes and compares the counters, then loads the dashboard and
// scrapes a third time. The order matters: an extra request or report in between would shift the
// expected numbers.
TEST(Operations, MetricsAreWellFormedAndCountAReport) {
  support::FakePrometheus prom(Answer);
  support::Service service("metrics", Config("project_name: p"), prom.url());
  ASSERT_TRUE(service.started()) << service.Tail();

  // The format passes promtool's lint without a single finding.
  const std::string first = FetchMetrics(service.port()).body;
  support::WriteFile(service.dir() / "scrape.txt", first);
  // promtool reads the metrics from standard input, so a shell is needed for the redirection. It
  // prints its findings, hence the check for empty output besides the status.
  absl::StatusOr<std::string> lint =
      support::RunCommand({"sh", "-c", "promtool check metrics < " + (service.dir() / "scrape.txt").string()},
                          absl::Seconds(30), (service.dir() / "promtool.log").string());
  ASSERT_TRUE(lint.ok()) << lint.status();
  EXPECT_EQ(*lint, "");
  for (std::string_view family :
       {"promspect_build_info{", "promspect_config_last_reload_successful 1", "process_cpu_seconds_total ",
        "process_resident_memory_bytes ", "process_virtual_memory_bytes ", "process_open_fds ", "process_max_fds ",
        "process_start_time_seconds "}) {
    EXPECT_THAT(first, HasSubstr(family));
  }

  const Samples before = Parse(first);
  const std::string report = ReportOf(service, support::Fetch(service.port(), "GET", "/getreport"));
  EXPECT_THAT(report, HasSubstr("实例"));
  const Samples after = Scrape(service.port());

  struct Delta {
    std::string series;
    double want;
  };
  // The report asks two instant queries, one per configured metric: "up" succeeds and "broken"
  // gets a 503, which counts as 5xx and not as a transport error. Both are timed, so the duration
  // count grows by 2. No range query is made for a report.
  const Delta kDeltas[] = {
      {R"(promspect_reports_total{result="success",trigger="request"})", 1},
      {R"(promspect_reports_total{result="failure",trigger="request"})", 0},
      {R"(promspect_reports_total{result="success",trigger="schedule"})", 0},
      {R"(promspect_report_duration_seconds_count{trigger="request"})", 1},
      {R"(promspect_queries_total{kind="instant",result="success"})", 1},
      {R"(promspect_queries_total{kind="instant",result="5xx"})", 1},
      {R"(promspect_queries_total{kind="instant",result="transport"})", 0},
      {R"(promspect_query_duration_seconds_count{kind="instant"})", 2},
      {R"(promspect_queries_total{kind="range",result="success"})", 0},
      // The scrape before this one, not this one.
      {R"(promspect_http_requests_total{code="200",handler="/metrics"})", 1},
      {"promspect_reports_stored", 1},
  };
  for (const Delta& d : kDeltas) {
    SCOPED_TRACE(d.series);
    // A labelled series may be missing until its first event, so absence before the report reads
    // as 0. Afterwards it must exist, even where the expected change is 0, because Get fails on a
    // missing series.
    const double was = before.count(d.series) ? before.at(d.series) : 0;
    EXPECT_EQ(Get(after, d.series) - was, d.want);
  }
  EXPECT_EQ(Get(after, R"(promspect_http_requests_total{code="303",handler="/getreport"})"), 1);
  EXPECT_EQ(Get(after, R"(promspect_report_rows{status="critical"})"), 1);
  EXPECT_EQ(Get(after, R"(promspect_report_rows{status="warning"})"), 1);
  EXPECT_EQ(Get(after, R"(promspect_report_rows{status="normal"})"), 1);
  // The check whose query the server refused did not run.
  EXPECT_EQ(Get(before, "promspect_report_incomplete_checks"), 0);
  EXPECT_EQ(Get(after, "promspect_report_incomplete_checks"), 1);
  // Exact equality holds because this report is the sole file in the directory.
  EXPECT_EQ(Get(after, "promspect_reports_stored_bytes"), static_cast<double>(report.size()));
  // One second of slack, since the two time stamps may be rounded differently.
  EXPECT_GT(Get(after, "promspect_last_report_success_timestamp_seconds"),
            Get(after, "process_start_time_seconds") - 1);
  EXPECT_EQ(Get(before, "promspect_last_report_success_timestamp_seconds"), 0);

  // The dashboard: seven range queries per metric, one of them refused.
  ASSERT_EQ(support::Fetch(service.port(), "GET", "/status").status, 200);
  const Samples dashboard = Scrape(service.port());
  EXPECT_EQ(Get(dashboard, "promspect_dashboard_duration_seconds_count"), 1);
  // Plain totals will do here, as the report was shown above to add no range queries: 7 for "up",
  // answered with empty matrices, and 7 refusals for "broken".
  EXPECT_EQ(Get(dashboard, R"(promspect_queries_total{kind="range",result="success"})"), 7);
  EXPECT_EQ(Get(dashboard, R"(promspect_queries_total{kind="range",result="5xx"})"), 7);
}

// No fake Prometheus is run for this test, so both routes have to answer 200 without a server to
// query.
TEST(Operations, HealthRoutesAnswerOneLine) {
  support::Service service("health", "", "http://127.0.0.1:1");
  ASSERT_TRUE(service.started()) << service.Tail();
  struct Case {
    std::string path;
    std::string body;
  };
  const Case kCases[] = {{"/-/healthy", "promspect is Healthy.\n"}, {"/-/ready", "promspect is Ready.\n"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    support::HttpAnswer a = support::Fetch(service.port(), "GET", c.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

// A scheduled report held up by a slow query: the runs that come due
// meanwhile are skipped, each counted once; a reload that drops the schedule
// stops them, and the run in progress still finishes with the configuration
// it began with.
TEST(Operations, SkippedRunsAndARunThatOutlivesItsSchedule) {
  // Declared before the fake server, so it outlives the handler that waits on it.
  absl::Notification release;
  support::FakePrometheus prom([&release](const support::FakeRequest& r) {
    // Holds back just the "slow" query; "broken" is answered at once. Once notified, the wait
    // returns immediately, so later queries pass straight through.
    if (r.params.count("query") && r.params.at("query") == "slow") release.WaitForNotification();
    return Answer(r);
  });
  // Declared after the fake server and so run before its destructor. If an ASSERT returns early,
  // this frees a handler still waiting, which could otherwise block the teardown. The check is
  // needed because a Notification may be notified only once, and the normal path does so further
  // down.
  absl::Cleanup unblock = [&release] {
    if (!release.HasBeenNotified()) release.Notify();
  };
  support::Service service("skips", Config("project_name: alpha\ncron_schedule: \"@every 1s\"", "slow"), prom.url());
  ASSERT_TRUE(service.started()) << service.Tail();
  // A skip in the log proves that an earlier run has started and is still held, which the rest of
  // the test depends on.
  ASSERT_TRUE(service.process().WaitForLog("跳过定时任务[report]", absl::Seconds(15))) << service.Tail();

  support::WriteFile(service.dir() / "config/config.yaml", Config("project_name: beta"));
  // The log position is taken before the signal, so the wait cannot be satisfied by the loading
  // message from startup.
  const size_t mark = service.Log().size();
  service.process().Signal(SIGHUP);
  ASSERT_TRUE(service.LogHas(mark, "Completed loading of configuration file: config/config.yaml")) << service.Tail();
  // The old schedule's loop has ended: every skip it made is in the log.
  const std::string log = service.Log();
  EXPECT_THAT(log.substr(mark), HasSubstr("未配置定时任务，请手动触发生成报告"));
  const Samples held = Scrape(service.port());
  EXPECT_EQ(Get(held, R"(promspect_schedule_runs_total{job="report",result="skipped"})"),
            Count(log, "跳过定时任务[report]: 上一次运行仍在进行（开始于 "));
  // A run is counted when it ends, not when it starts: the held one is under way and still reads 0
  // here, then 1 after the release.
  EXPECT_EQ(Get(held, R"(promspect_schedule_runs_total{job="report",result="run"})"), 0);
  EXPECT_EQ(Get(held, R"(promspect_schedule_enabled{job="report"})"), 0);

  release.Notify();
  ASSERT_TRUE(service.process().WaitForLog("定时任务成功生成报告: reports/")) << service.Tail();
  const Samples done = Scrape(service.port());
  EXPECT_EQ(Get(done, R"(promspect_schedule_runs_total{job="report",result="run"})"), 1);
  EXPECT_EQ(Get(done, R"(promspect_reports_total{result="success",trigger="schedule"})"), 1);
  EXPECT_EQ(Get(done, R"(promspect_report_duration_seconds_count{trigger="schedule"})"), 1);
  // Unchanged since the reload, although the run went on: the dropped schedule produced no further
  // skips.
  EXPECT_EQ(Get(done, R"(promspect_schedule_runs_total{job="report",result="skipped"})"),
            Get(held, R"(promspect_schedule_runs_total{job="report",result="skipped"})"));
  // Written with the configuration the run started with.
  std::string written;
  // The skipped runs wrote nothing, so the loop finds the one report and its order does not
  // matter.
  for (const auto& e : std::filesystem::directory_iterator(service.dir() / "reports")) {
    written = support::ReadFile(e.path());
  }
  EXPECT_THAT(written, HasSubstr("alpha"));
  EXPECT_THAT(written, Not(HasSubstr("beta")));
}

TEST(Operations, CleanupCountsTheFilesItRemoves) {
  // The service is set up here but started further down, so that the reports and the configuration
  // are in place before the first cleanup comes due.
  support::Service service("cleanup");
  const std::filesystem::path reports = service.dir() / "reports";
  for (std::string name : {"inspection_report_20200101_000000.html", "inspection_report_20200102_000000.html"}) {
    support::WriteFile(reports / name, "old");
    std::filesystem::last_write_time(reports / name,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(72));
  }
  // Keeps its fresh modification time and must survive. Its four bytes are the stored size
  // expected at the end.
  support::WriteFile(reports / "inspection_report_20991231_000000.html", "new!");
  support::WriteFile(service.dir() / "config/config.yaml",
                     "report_cleanup:\n  enabled: true\n  max_age: 1\n  cron_schedule: \"@every 1s\"\n");
  // Port 0 lets the system pick a free port, which is then looked up through the process id.
  support::Process& p = service.Start({"-port", "0"}, {"PROMETHEUS_URL="});
  const int port = support::WaitForListeningPort(p.pid());
  ASSERT_NE(port, 0) << p.Log();
  ASSERT_TRUE(p.WaitForLog("报告清理成功", absl::Seconds(15))) << p.Log();
  const Samples s = Scrape(port);
  // Exactly 2 however often the job has run by now, since later runs find nothing left to remove.
  // The number of runs depends on timing, so it only has a lower bound.
  EXPECT_EQ(Get(s, "promspect_cleanup_removed_files_total"), 2);
  EXPECT_GE(Get(s, R"(promspect_schedule_runs_total{job="cleanup",result="run"})"), 1);
  EXPECT_EQ(Get(s, R"(promspect_schedule_runs_total{job="cleanup",result="failure"})"), 0);
  EXPECT_EQ(Get(s, R"(promspect_schedule_enabled{job="cleanup"})"), 1);
  // By its calendar: a run started, the next one is due after it.
  const double last_run = Get(s, R"(promspect_schedule_last_run_timestamp_seconds{job="cleanup"})");
  EXPECT_GE(last_run, Get(s, "process_start_time_seconds") - 1);
  EXPECT_GT(Get(s, R"(promspect_schedule_next_run_timestamp_seconds{job="cleanup"})"), last_run);
  // This configuration gives no schedule for reports, and a job without one shows 0 as its next
  // run.
  EXPECT_EQ(Get(s, R"(promspect_schedule_next_run_timestamp_seconds{job="report"})"), 0);
  EXPECT_EQ(Get(s, "promspect_reports_stored"), 1);
  EXPECT_EQ(Get(s, "promspect_reports_stored_bytes"), 4);
}

// SIGHUP: a good file is used by the next report, a broken one leaves the
// old configuration in force and shows in the reload metric.
TEST(Operations, SighupReloadsOrKeepsTheOldConfiguration) {
  support::FakePrometheus prom(Answer);
  support::Service service("sighup", Config("project_name: alpha"), prom.url());
  ASSERT_TRUE(service.started()) << service.Tail();
  const std::filesystem::path file = service.dir() / "config/config.yaml";
  // The load at startup already sets this time stamp, which gives the later reload something to be
  // compared with.
  const double started_at = Get(Scrape(service.port()), "promspect_config_last_reload_success_timestamp_seconds");

  support::WriteFile(file, Config("project_name: beta-project"));
  size_t mark = service.Log().size();
  service.process().Signal(SIGHUP);
  ASSERT_TRUE(service.LogHas(mark, "Completed loading of configuration file: config/config.yaml")) << service.Tail();
  // The URL from the environment is applied again on reload; the new file names none, so the next
  // report could not reach the fake server without it.
  EXPECT_THAT(service.Log().substr(mark), HasSubstr("使用环境变量中的 Prometheus URL: " + prom.url()));
  std::string report = ReportOf(service, support::Fetch(service.port(), "GET", "/getreport"));
  EXPECT_THAT(report, HasSubstr("beta-project"));
  EXPECT_THAT(report, Not(HasSubstr("alpha")));
  Samples s = Scrape(service.port());
  EXPECT_EQ(Get(s, "promspect_config_last_reload_successful"), 1);
  const double reloaded_at = Get(s, "promspect_config_last_reload_success_timestamp_seconds");
  // Strictly greater, although both loads may fall within the same second, so the metric has to
  // carry fractions of a second.
  EXPECT_GT(reloaded_at, started_at);

  // The bracket is never closed, so this fails as YAML before any key is looked at.
  support::WriteFile(file, "project_name: [gamma\n");
  mark = service.Log().size();
  service.process().Signal(SIGHUP);
  ASSERT_TRUE(service.LogHas(mark, "Error reloading config: loading config: parsing config file: yaml: line "))
      << service.Tail();
  s = Scrape(service.port());
  EXPECT_EQ(Get(s, "promspect_config_last_reload_successful"), 0);
  // A failed reload clears the success flag but leaves the time of the last good one untouched.
  EXPECT_EQ(Get(s, "promspect_config_last_reload_success_timestamp_seconds"), reloaded_at);
  report = ReportOf(service, support::Fetch(service.port(), "GET", "/getreport"));
  EXPECT_THAT(report, HasSubstr("beta-project"));
  EXPECT_TRUE(service.Running());
  EXPECT_TRUE(service.StopCleanly());
}

// POST /-/reload exists only with enable_lifecycle: true, which a reload
// itself may turn on and off.
TEST(Operations, ReloadRouteFollowsEnableLifecycle) {
  support::FakePrometheus prom(Answer);
  support::Service service("lifecycle", Config("project_name: p"), prom.url());
  ASSERT_TRUE(service.started()) << service.Tail();
  const std::filesystem::path file = service.dir() / "config/config.yaml";
  const int port = service.port();

  struct Step {
    std::string name;
    std::string config;  // written before the request; empty: left as it is
    std::string method;
    int status;
    std::string body;
    double reload_ok;  // promspect_config_last_reload_successful afterwards
  };
  // The second step leaves an enabling file on disk that the route ignores. The SIGHUP after these
  // steps loads that very file, so the order of the steps matters.
  const Step kSteps[] = {
      {"off: not found", "", "POST", 404, "404 page not found\n", 1},
      {"off: a good file is not read either", Config("project_name: p\nenable_lifecycle: true"), "POST", 404,
       "404 page not found\n", 1},
  };
  // Steps share the program and its file, so each starts from what the previous one left. The
  // scrape after the request shows whether a reload was tried and how it went: a 404 or 405 leaves
  // the metric as it was.
  auto run = [&](const Step& s) {
    SCOPED_TRACE(s.name);
    if (!s.config.empty()) support::WriteFile(file, s.config);
    support::HttpAnswer a = support::Fetch(port, s.method, "/-/reload");
    EXPECT_EQ(a.status, s.status);
    EXPECT_EQ(a.body, s.body);
    EXPECT_EQ(Get(Scrape(port), "promspect_config_last_reload_successful"), s.reload_ok);
  };
  for (const Step& s : kSteps) run(s);

  // SIGHUP turns it on.
  size_t mark = service.Log().size();
  service.process().Signal(SIGHUP);
  ASSERT_TRUE(service.LogHas(mark, "Completed loading of configuration file")) << service.Tail();

  // Whether the route exists is decided by the configuration in force when the request arrives. A
  // broken file therefore leaves it on, and the reload that turns it off still answers 200; the
  // next request gets the 404. The PUT step reloads the file written by the step before it.
  const Step kOn[] = {
      {"on: reloads", Config("project_name: q\nenable_lifecycle: true"), "POST", 200, "Configuration reloaded.\n",
       1},
      {"on: PUT too", "", "PUT", 200, "Configuration reloaded.\n", 1},
      {"on: GET is not allowed", "", "GET", 405, "Only POST or PUT requests allowed\n", 1},
      {"on: a broken file", "enable_lifecycle: true\nmax_concurrent_collections: 0\n", "POST", 500,
       "loading config: parsing config file: yaml: unmarshal errors:\n  line 2: invalid max_concurrent_collections 0: "
       "must be at least 1\n",
       0},
      {"on: still on after the failure", Config("project_name: r\nenable_lifecycle: true"), "POST", 200,
       "Configuration reloaded.\n", 1},
      {"on: turned off by its own reload", Config("project_name: s"), "POST", 200, "Configuration reloaded.\n", 1},
      {"off again", "", "POST", 404, "404 page not found\n", 1},
  };
  for (const Step& s : kOn) run(s);
  // The last good reload was the one with project "s"; the final 404 changed nothing.
  EXPECT_THAT(ReportOf(service, support::Fetch(port, "GET", "/getreport")), HasSubstr("<title>s 巡检报告"));
  const Samples s = Scrape(port);
  // The four are the first reload, the PUT, the one after the failure and the one that turns the
  // route off. The three 404s are the two steps before SIGHUP and the last step.
  EXPECT_EQ(Get(s, R"(promspect_http_requests_total{code="200",handler="/-/reload"})"), 4);
  EXPECT_EQ(Get(s, R"(promspect_http_requests_total{code="404",handler="/-/reload"})"), 3);
  EXPECT_EQ(Get(s, R"(promspect_http_requests_total{code="500",handler="/-/reload"})"), 1);
}

}  // namespace
