// The three routes over real HTTP on 127.0.0.1, with a scripted query API and
// the shipped templates in a temporary directory of the test's own.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "absl/synchronization/notification.h"

#include "app/app.h"
#include "base/log/log.h"
#include "observe/hooks.h"
#include "status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/http_client.h"
#include "support/scripted_api.h"
#include "support/service.h"

namespace app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Built to break out of several contexts at once: the closing tag ends a script block, the quote
// and bracket end an attribute, and the image needs no script element to run code.
constexpr char kHostile[] = "</script><script>alert(1)</script>\"><img src=x onerror=alert(2)>";

// A server over a handler table on 127.0.0.1, serving until destroyed.
class Serving {
 public:
  // Port 0 lets the system pick a free port, so tests can run side by side. A constructor cannot
  // use ASSERT, so a failure is recorded and `server_` stays null, which port() reports as 0 and
  // the destructor takes as nothing to stop.
  explicit Serving(const http::Mux& mux) {
    absl::StatusOr<std::unique_ptr<http::Server>> server = http::Server::Listen("127.0.0.1:0", mux.AsHandler());
    if (!server.ok()) {
      ADD_FAILURE() << server.status();
      return;
    }
    server_ = *std::move(server);
    // Started last, once `server_` is set, because the thread uses it through `this`.
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~Serving() {
    if (server_ == nullptr) return;
    // Shutdown has to come before the join: it is what makes Serve return, and the join would
    // otherwise wait without end.
    server_->Shutdown();
    thread_.join();
  }
  // The thread holds `this`, so the object must stay where it was built.
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  // 0 when the server could not listen.
  int port() const { return server_ == nullptr ? 0 : server_->port(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// Sets up one server with two checks, one answering and one failing, plus a metric type without
// checks. Tests that need other routes build their own Mux and Serving from the same parts.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::MetricConfig cpu;
    cpu.Name = "CPU 使用率";
    cpu.Query = "cpu";
    cpu.Threshold = 80;
    cpu.Unit = "%";
    cpu.Labels = {{"instance", "实例"}, {"job", "任务"}};
    // A copy of the first check with the same threshold and labels; only its name and query
    // differ, and the query is the one the scripted API refuses.
    config::MetricConfig down = cpu;
    down.Name = "failing";
    down.Query = "fail";
    config_.ProjectName = "项目<x>";
    config_.MetricTypes = {{"CPU", {cpu, down}}, {"空类型", {}}};
    api_ =
        std::make_shared<support::ScriptedAPI>([](const support::Call& c) -> absl::StatusOr<prometheus::QueryResult> {
          if (c.query == "fail") return absl::UnavailableError("server_error: server error: 503");
          // Range queries get one point at the start of the range, valued 85 and so above the
          // threshold of 80. Instant queries get two series, 91 and 50, one on each side of it.
          // Both kinds carry the hostile label value.
          if (c.is_range) {
            return support::MatrixOf({{{{"instance", kHostile}}, {{absl::ToUnixMillis(c.range.start), 85}}}});
          }
          return support::VectorOf({{{{"instance", "a:9100"}, {"job", "node"}}, 91, 0},
                                    {{{"instance", kHostile}, {"job", "javascript:alert(3)"}}, 50, 0}});
        });
    // The configuration is filled in before this, as the collector refers to it rather than to a
    // copy; `config_` is also declared ahead of `collector_`, so it outlives it.
    collector_ = metrics::NewCollector(api_, config_);
    setupRoutes(mux_, collector_, api_, config_, {collections_, dirs_});
    // Serving starts only after the routes are on the table, so no request can meet a half-filled
    // one.
    serving_.emplace(mux_);
    ASSERT_NE(serving_->port(), 0);
  }
  // Stops the server while every member still exists. Left to the destructors, `log_` would go
  // first, being declared after `serving_`, with the server still running.
  void TearDown() override { serving_.reset(); }
  // One request to the fixture's own server. Redirects are not followed, so tests see the 303 or
  // 301 itself.
  support::HttpAnswer Do(std::string_view method, std::string_view target, std::string_view headers = "") {
    return support::Fetch(serving_->port(), method, target, headers);
  }

  // Each test gets its own copy, which lets some of them delete or rewrite templates without
  // disturbing others.
  const support::WorkDir dir_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  // The test's own directories, beside those of any other test.
  const report::Dirs dirs_{(dir_.path() / "reports").string(), (dir_.path() / "templates").string()};
  std::string Template(std::string_view name) const { return dirs_.Templates + "/" + std::string(name); }
  config::Config config_;
  std::shared_ptr<support::ScriptedAPI> api_;
  limit::Limiter collections_{4, kMaxWaitingRequests};
  metrics::Collector collector_;
  http::Mux mux_;
  // Optional because it can be built only once the routes exist, and has to be stopped before the
  // fixture's members go.
  std::optional<Serving> serving_;
  logging::Capture log_;
};

// Follows a report from the request to the page, the directory listing and the log line, using the
// name from the first redirect throughout.
TEST_F(RoutesTest, ReportRedirectsToTheWrittenFile) {
  support::HttpAnswer get = Do("GET", "/getreport");
  ASSERT_EQ(get.status, 303);
  std::string location = get.Header("Location");
  // The file name carries eight digits, an underscore and six digits, so it is matched by pattern
  // and not by value.
  EXPECT_TRUE(std::regex_match(location, std::regex(R"(/reports/inspection_report_\d{8}_\d{6}\.html)"))) << location;
  EXPECT_EQ(get.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"" + location + "\">See Other</a>.\n\n");

  // A POST gets the same redirect, but without the short HTML body and its Content-Type.
  support::HttpAnswer post = Do("POST", "/getreport");
  EXPECT_EQ(post.status, 303);
  EXPECT_EQ(post.body, "");
  EXPECT_FALSE(post.Has("Content-Type"));

  support::HttpAnswer page = Do("GET", location);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("项目&lt;x&gt;"));
  EXPECT_THAT(page.body, HasSubstr("a:9100"));
  // Hostile label values appear only escaped: in the table as entities, in
  // the chart script as JSON escapes.
  EXPECT_THAT(page.body, Not(HasSubstr("<script>alert(1)")));
  EXPECT_THAT(page.body, Not(HasSubstr("<img src=x")));
  EXPECT_THAT(page.body, HasSubstr("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&#34;&gt;&lt;img src=x onerror=alert(2)&gt;"));
  EXPECT_THAT(page.body, HasSubstr(R"(\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e\"\u003e\u003cimg src=x onerror=alert(2)\u003e)"));
  EXPECT_THAT(page.body, HasSubstr("严重"));
  EXPECT_THAT(page.body, HasSubstr("无数据"));

  support::HttpAnswer listing = Do("GET", "/reports/");
  EXPECT_EQ(listing.status, 200);
  std::string name = location.substr(std::string("/reports/").size());
  EXPECT_THAT(listing.body, HasSubstr("<a href=\"" + name + "\">" + name + "</a>\n"));
  // The log gives the path on disk, while the redirect gives the URL; only the file name is common
  // to both.
  EXPECT_THAT(log_.Text(), HasSubstr("报告生成成功: " + dirs_.Reports + "/" + name));
}

TEST_F(RoutesTest, ReportFailures) {
  // The queries still work, so the failure comes from the missing template. The client gets a
  // general sentence, and the cause goes only to the log.
  std::filesystem::remove(Template("report.html"));
  support::HttpAnswer a = Do("GET", "/getreport");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Failed to generate report\n");
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_THAT(log_.Text(), HasSubstr("Error generating report: parsing template: "));
}

TEST_F(RoutesTest, RoutingRules) {
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  // An empty `location` means there is none to check. In /reports/x/../../etc/passwd the first
  // pair of dots drops x and the second drops reports, leaving /etc/passwd. An escaped backslash
  // is not a separator, so that target stays one file name under /reports/, which does not exist.
  const Case kCases[] = {
      {"/getreport/", 404, ""},
      {"/status/x", 404, ""},
      {"/reports", 301, "/reports/"},
      {"/reports/../x", 301, "/x"},
      {"/reports/x/../../etc/passwd", 301, "/etc/passwd"},
      {"/reports/nope.html", 404, ""},
      // Escaped dots and slashes are decoded first, then cleaned like any
      // other path: the answer is a redirect that leaves the file route.
      {"/reports/%2e%2e/%2e%2e/etc/passwd", 301, "/etc/passwd"},
      {"/reports/..%2fconfig", 301, "/config"},
      {"/reports/..%5c..%5cetc%5cpasswd", 404, ""},
      {"/", 404, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    support::HttpAnswer a = Do("GET", c.target);
    EXPECT_EQ(a.status, c.status);
    if (!c.location.empty()) {
      EXPECT_EQ(a.Header("Location"), c.location);
    }
    // An unknown route and a missing report file give the same answer.
    if (c.status == 404) {
      EXPECT_EQ(a.body, "404 page not found\n");
    }
  }
}

TEST_F(RoutesTest, StatusPage) {
  support::HttpAnswer a = Do("GET", "/status");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(a.body, HasSubstr("CPU 使用率"));
  EXPECT_THAT(a.body, Not(HasSubstr("<script>alert")));
  // 14 cells: 7 days above the threshold for one metric, 7 failed days of
  // the other.
  EXPECT_THAT(log_.Text(), HasSubstr("状态数据收集完成. 总指标数: 2, 正常: 0, 警告: 0, 异常: 14"));
  // Two checks times seven days, one query each. The failing check's days count as abnormal, like
  // those above the threshold.
  EXPECT_EQ(api_->calls().size(), 14u);

  // HEAD does all the work of GET and drops only the body, so the queries run again: 14 + 14 = 28.
  support::HttpAnswer head = Do("HEAD", "/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(api_->calls().size(), 28u);
}

TEST_F(RoutesTest, StatusTemplateFailures) {
  struct Case {
    std::string name;
    std::string text;  // empty: no template file
    std::string body;
    std::string log;
  };
  // In the last row the template fails after some output. The exact body and the 500 show that the
  // part already rendered, "start", never reaches the client.
  const Case kCases[] = {
      {"missing", "", "Failed to parse template\n", "Error parsing template: "},
      {"unknown function", "<p>{{nosuch 1}}</p>", "Failed to parse template\n", "Error parsing template: "},
      {"fails midway", "<p>start</p>{{.NoSuchField}}", "Failed to render template\n", "Error rendering template: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Template("status.html"));
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the request goes out.
    if (!c.text.empty()) std::ofstream(Template("status.html")) << c.text;
    // Calls add up over the rows, so each row compares with the count just before its own request.
    size_t before = api_->calls().size();
    support::HttpAnswer a = Do("GET", "/status");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, c.body);
    EXPECT_THAT(log_.Text(), HasSubstr(c.log));
    // The queries ran before the template was looked at.
    EXPECT_EQ(api_->calls().size(), before + 14);
  }
  // The same server picks up the new file, and the edit after it, because the template is read for
  // each request. The pipe passes `now` as the last argument of `date`, so this form and the
  // direct call below mean the same.
  std::ofstream(Template("status.html")) << "<p>{{len .Dates}} {{now | date \"%Y\"}}</p>";
  support::HttpAnswer a = Do("GET", "/status");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(std::regex_match(a.body, std::regex(R"(<p>7 \d{4}</p>)"))) << a.body;
  std::ofstream(Template("status.html")) << "<p>edited {{date \"%m\" now}}</p>";
  std::string edited = Do("GET", "/status").body;
  EXPECT_TRUE(std::regex_match(edited, std::regex(R"(<p>edited \d{2}</p>)"))) << edited;
}


// Reports and dashboards share the places: with one place and room for one
// waiter, a second collection waits for the first and a third is turned
// away at once; the waiting one completes once the first has.
TEST_F(RoutesTest, CollectionsBeyondTheLimitWaitThenAreRefused) {
  absl::Notification release;
  std::atomic<int> in_query{0}, most_at_once{0};
  auto slow =
      std::make_shared<support::ScriptedAPI>([&](const support::Call&) -> absl::StatusOr<prometheus::QueryResult> {
        const int now = ++in_query;
        // Raises the maximum without a lock. A failed exchange reloads `seen`, and the loop ends
        // once the stored value is at least `now`: with 1 stored and `now` = 2 it becomes 2, while
        // with 3 stored nothing is written.
        for (int seen = most_at_once.load(); now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
        }
        // Holds every query until the test lets go; queries after that pass straight through.
        release.WaitForNotification();
        --in_query;
        return support::VectorOf({});
      });
  config::Config one = config_;
  // Cut down to one check, so the first report has a single query to hang in.
  one.MetricTypes = {{"CPU", {config_.MetricTypes[0].Metrics[0]}}};
  const metrics::Collector collector = metrics::NewCollector(slow, one);
  limit::Limiter collections(1, 1);
  http::Mux mux;
  setupRoutes(mux, collector, slow, one, {collections, dirs_});
  // Declared after everything its handlers use, so it is stopped before any of that is destroyed.
  Serving serving(mux);
  const int port = serving.port();
  ASSERT_NE(port, 0);

  support::HttpAnswer first, second;
  // The loop below waits until this report is inside its query, which proves that it holds the
  // only place before the next request is sent.
  std::thread a([&] { first = support::Fetch(port, "GET", "/getreport"); });
  while (in_query.load() == 0) std::this_thread::yield();
  // Likewise, the third request is sent only once this one is counted as waiting; otherwise it
  // could take the waiting room itself.
  std::thread b([&] { second = support::Fetch(port, "GET", "/status"); });
  while (collections.Waiting() == 0) std::this_thread::yield();

  // Fetched on the test's own thread while both others are still blocked, so the refusal must come
  // at once or the test would hang here.
  support::HttpAnswer refused = support::Fetch(port, "GET", "/getreport");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Too many requests in progress\n");
  EXPECT_EQ(refused.Header("Retry-After"), "5");
  EXPECT_EQ(refused.Header("Content-Type"), "text/plain; charset=utf-8");

  release.Notify();
  a.join();
  b.join();
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(second.status, 200);
  // The dashboard's queries began only after the report had given up its place, so the two never
  // overlapped.
  EXPECT_EQ(most_at_once.load(), 1);
  // The client's port differs from run to run, so the match stops at the colon.
  EXPECT_THAT(log_.Text(), HasSubstr("Too many requests in progress: /getreport from 127.0.0.1:"));
}

// The dashboard queries through the handle it is given, reports through the
// collector's.
TEST_F(RoutesTest, DashboardQueriesThroughTheGivenHandle) {
  auto dashboard = std::make_shared<support::ScriptedAPI>(
      [](const support::Call&) -> absl::StatusOr<prometheus::QueryResult> { return support::MatrixOf({}); });
  http::Mux mux;
  // The two handles are different objects here: `collector_` still asks `api_`, and only the
  // dashboard asks the new one. The call counts tell them apart.
  setupRoutes(mux, collector_, dashboard, config_, {collections_, dirs_});
  Serving serving(mux);
  const int port = serving.port();
  ASSERT_NE(port, 0);

  EXPECT_EQ(support::Fetch(port, "GET", "/status").status, 200);
  EXPECT_EQ(dashboard->calls().size(), 14u);  // two metrics, seven days
  EXPECT_EQ(api_->calls().size(), 0u);
  EXPECT_EQ(support::Fetch(port, "GET", "/getreport").status, 303);
  // One query for each of the two checks; the one that fails does not keep the report from being
  // written.
  EXPECT_EQ(api_->calls().size(), 2u);
  EXPECT_EQ(dashboard->calls().size(), 14u);

}

// A series' value in the exposition of `metrics`; -1 when it is not there.
double Value(const observe::Metrics& metrics, std::string_view series) {
  const std::string text = metrics.Exposition();
  // The newline in front and the blank behind make the series match whole, at the start of a line.
  // A longer name with the same beginning, or a help line that mentions it, is not taken for it.
  const std::string line = std::string("\n") + std::string(series) + " ";
  const size_t at = text.find(line);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + line.size()));
}

// dashboard_cache through the route: off, every view asks every day; on, the
// ended days come from the cache (a failing check's excepted) and are
// counted in the services' metrics; turned off again by a reload, the cache
// is emptied.
TEST_F(RoutesTest, DashboardCacheFollowsItsKey) {
  const absl::Time now = absl::Now();
  // The cache's clock stands still at the moment the test began.
  status::DayCache cache([now] { return now; });
  observe::Metrics metrics;
  config::Config on = config_;
  on.DashboardCache = true;
  // Builds new routes and a new server for each view, as after a reload, while the cache and the
  // metrics live on between views.
  auto serve = [&](const config::Config& cfg) {
    http::Mux mux;
    setupRoutes(mux, collector_, api_, cfg,
                {.collections = collections_, .dirs = dirs_, .day_cache = &cache, .metrics = &metrics});
    Serving serving(mux);
    support::HttpAnswer a = support::Fetch(serving.port(), "GET", "/status");
    EXPECT_EQ(a.status, 200);
    // The page names the time it was made.
    return std::regex_replace(a.body, std::regex("生成于 [0-9: -]+"), "");
  };
  auto lookups = [&metrics] {
    return std::pair(Value(metrics, "promspect_dashboard_cache_hits_total"),
                     Value(metrics, "promspect_dashboard_cache_misses_total"));
  };
  // With the key off all 14 queries go out and nothing is stored. The counters read 0 and not -1,
  // so they are exposed before their first use.
  serve(config_);
  EXPECT_EQ(api_->calls().size(), 14u);
  EXPECT_EQ(cache.days(), 0u);
  EXPECT_THAT(log_.Text(), Not(HasSubstr("仪表盘缓存")));
  EXPECT_EQ(lookups(), std::pair(0.0, 0.0));

  // The cache is empty, so all 14 queries go out again. Only the six ended days are looked up, for
  // two checks: 12 misses. Today is never looked up.
  const std::string first = serve(on);
  EXPECT_EQ(api_->calls().size(), 28u);
  EXPECT_EQ(lookups(), std::pair(0.0, 12.0));
  // Six days of the first check are now hits, while the failing check misses six more times: 12 +
  // 6 = 18. With both checks asked about today as well, that makes 1 + 7 = 8 new queries, 36 in
  // all.
  EXPECT_EQ(serve(on), first);
  EXPECT_EQ(api_->calls().size(), 28u + 1 + 7);  // today's cpu; every day of the failing check
  EXPECT_EQ(lookups(), std::pair(6.0, 18.0));
  EXPECT_THAT(log_.Text(), HasSubstr("仪表盘缓存: 已结束的日查询 6 个由缓存回答, 6 个向 Prometheus 查询"));

  // Only the first check's ended days are kept; failed answers are not stored.
  EXPECT_EQ(cache.days(), 6u);
  // Turning the key off empties the cache and asks everything again, 36 + 14 = 50, without any
  // lookup being counted.
  serve(config_);
  EXPECT_EQ(cache.days(), 0u);
  EXPECT_EQ(api_->calls().size(), 36u + 14);
  EXPECT_EQ(lookups(), std::pair(6.0, 18.0));
  // Every view was timed and its answer counted.
  EXPECT_EQ(Value(metrics, R"(promspect_http_requests_total{code="200",handler="/status"})"), 4);
  // Four views in all: off, on, on, off.
  EXPECT_THAT(metrics.Exposition(), HasSubstr("\npromspect_dashboard_duration_seconds_count 4\n"));
}

}  // namespace
}  // namespace app
