// Bounded work and bounded time: a misbehaving backend under a schedule that
// comes due every second, a backend that never answers, more simultaneous
// reports than the service takes at once, and a stop signal in the middle of
// a report.

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/fake_prometheus.h"
#include "support/http_client.h"
#include "support/service.h"

namespace {

using support::Fetch;
using support::Service;
using support::FakeAnswer;
using support::FakeRequest;
using ::testing::HasSubstr;

// Files in reports/ whose names say they are not finished reports.
std::vector<std::string> StrayFiles(const std::filesystem::path& reports) {
  std::vector<std::string> stray;
  for (const auto& e : std::filesystem::directory_iterator(reports)) {
    const std::string name = e.path().filename().string();
    if (!std::regex_match(name, std::regex(R"(inspection_report_\d{8}_\d{6}\.html)"))) stray.push_back(name);
  }
  return stray;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::string MetricsConfig(const std::vector<std::string>& queries) {
  std::string yaml = "project_name: resilience\nmetric_types:\n  - type: T\n    metrics:\n";
  for (const std::string& q : queries) {
    absl::StrAppend(&yaml, "      - name: ", q, "\n        query: ", q,
                    "\n        threshold: 80\n        labels:\n          instance: 实例\n");
  }
  return yaml;
}

// One query answered 503, one with a body that breaks off, one with a large
// vector, one after five seconds: every report takes over five seconds and
// hundreds of megabytes.
class MisbehavingBackend {
 public:
  MisbehavingBackend()
      : large_(support::GeneratedVectorBody(100000, 3)),
        prom_([this](const FakeRequest& r) { return Answer(r); }) {}

  std::string url() const { return prom_.url(); }
  // Requests that began a report (its first query), scheduled or asked for.
  size_t ReportsBegun() const {
    size_t n = 0;
    for (const FakeRequest& r : prom_.Requests()) {
      if (r.path == "/api/v1/query" && r.params.count("query") && r.params.at("query") == "q_503") ++n;
    }
    return n;
  }

 private:
  FakeAnswer Answer(const FakeRequest& r) {
    const std::string q = r.params.count("query") ? r.params.at("query") : "";
    if (r.path == "/api/v1/query_range") return support::Json(support::MatrixBody({}));
    if (q == "q_503") return support::Json(support::ErrorBody("internal", "overloaded"), 503);
    if (q == "q_truncated") return support::Json(std::string(R"({"status":"success","data":{"resultType":"vec)"));
    if (q == "q_large") return support::Json(large_);
    FakeAnswer slow = support::Json(support::VectorBody({{{{"instance", "slow:9100"}}, "1"}}));
    slow.delay = absl::Seconds(5);
    return slow;
  }

  const std::string large_;
  support::FakePrometheus prom_;
};

const std::vector<std::string> kMisbehaving = {"q_503", "q_truncated", "q_large", "q_slow"};

// Under a schedule due every second, runs of the report job never pile up:
// each due time either runs or is skipped with a line naming the run in
// progress, memory stays within twice that of one report, and requests are
// still answered.
TEST(Resilience, ScheduleDueEverySecondAgainstASlowBackendDoesNotPileUp) {
  MisbehavingBackend backend;

  int64_t one_report_peak_kb = 0;
  {
    Service once("pileup_once", MetricsConfig(kMisbehaving), backend.url());
    ASSERT_TRUE(once.started()) << once.Tail();
    support::HttpAnswer report = Fetch(once.port(), "GET", "/getreport");
    ASSERT_EQ(report.status, 303) << report.raw.substr(0, 300);
    one_report_peak_kb = support::ProcStatusKb(once.pid(), "VmHWM");
    EXPECT_TRUE(once.StopCleanly());
  }
  ASSERT_GT(one_report_peak_kb, 0);

  Service s("pileup", MetricsConfig(kMisbehaving) + "cron_schedule: \"@every 1s\"\n", backend.url());
  ASSERT_TRUE(s.started()) << s.Tail();
  const size_t begun_before = backend.ReportsBegun();
  const auto start = std::chrono::steady_clock::now();
  int64_t peak_kb = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    ASSERT_TRUE(s.Running()) << s.Tail();
    peak_kb = std::max(peak_kb, support::ProcStatusKb(s.pid(), "VmHWM"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t runs = backend.ReportsBegun() - begun_before;
  const std::string log = s.Log();
  const size_t skips = Count(log, "跳过定时任务[report]: 上一次运行仍在进行（开始于 ");
  std::printf("peak resident memory: one report %lld kB, 60 s of a schedule due every second %lld kB\n",
              static_cast<long long>(one_report_peak_kb), static_cast<long long>(peak_kb));
  EXPECT_LT(peak_kb, 2 * one_report_peak_kb) << "one report alone peaked at " << one_report_peak_kb << " kB";
  // Each second is a due time: it ran or it was skipped, none is lost.
  // (A loop woken late can meet its next whole second at once, so there
  // may be more due times than seconds, never fewer.) Runs take over five
  // seconds, so most due times are skipped.
  EXPECT_GE(runs + skips + 2, static_cast<size_t>(elapsed_s)) << runs << " runs, " << skips << " skips";
  EXPECT_LE(runs, static_cast<size_t>(elapsed_s) / 5 + 1) << "runs of five seconds overlapped";
  EXPECT_GE(skips, runs) << "runs of five seconds and more, due every second";
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(跳过定时任务\[report\]: 上一次运行仍在进行（开始于 \d{4}/\d\d/\d\d \d\d:\d\d:\d\d）)")));

  support::HttpAnswer report = Fetch(s.port(), "GET", "/getreport");
  EXPECT_EQ(report.status, 303) << report.raw.substr(0, 300);
  support::HttpAnswer status = Fetch(s.port(), "GET", "/status");
  EXPECT_EQ(status.status, 200) << status.raw.substr(0, 300);
  EXPECT_TRUE(s.StopCleanly());
  EXPECT_THAT(StrayFiles(s.dir() / "reports"), ::testing::IsEmpty());
}

// A backend that accepts and never answers: each query gives up after
// query_timeout, the report is still written, and the log says why.
TEST(Resilience, QueriesToABackendThatNeverAnswersTimeOut) {
  support::FakePrometheus silent([](const FakeRequest&) {
    FakeAnswer never = support::Json("");
    never.delay = absl::Hours(1);  // cut short when the fake stops
    return never;
  });
  Service s("silent", MetricsConfig({"a", "b"}) + "query_timeout: 2s\n", silent.url());
  ASSERT_TRUE(s.started()) << s.Tail();
  support::HttpAnswer report = Fetch(s.port(), "GET", "/getreport");
  EXPECT_EQ(report.status, 303) << report.raw.substr(0, 300);
  EXPECT_TRUE(s.LogHas(0, "警告: 查询指标 a 失败: Post \"" + silent.url() + "/api/v1/query\": timed out after 2s"));
  EXPECT_TRUE(s.LogHas(0, "警告: 查询指标 b 失败: "));
  EXPECT_TRUE(s.StopCleanly());
}

// 70 reports asked for at once while the backend holds every query: four
// are collected at a time, 64 wait and are all answered, the rest are
// turned away at once.
TEST(Resilience, SimultaneousReportsBeyondTheLimitWaitOrAreRefused) {
  absl::Notification release;
  std::atomic<int> in_flight{0}, most{0};
  support::FakePrometheus held([&](const FakeRequest&) {
    const int now = ++in_flight;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    release.WaitForNotification();
    --in_flight;
    return support::Json(support::VectorBody({{{{"instance", "n:9100"}}, "1"}}));
  });
  Service s("limit", MetricsConfig({"q"}), held.url());
  ASSERT_TRUE(s.started()) << s.Tail();

  constexpr int kClients = 70;
  std::vector<support::HttpAnswer> answers(kClients);
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      answers[i] = Fetch(s.port(), "GET", "/getreport", "", absl::Seconds(120));
      if (answers[i].status == 503) ++refused;
    });
  }
  // The refusals come while every other request still waits.
  ASSERT_TRUE(support::WaitFor([&] { return refused.load() == kClients - 4 - 64; }, absl::Seconds(60)))
      << refused.load() << " refused\n" << s.Tail();
  EXPECT_EQ(in_flight.load(), 4);
  release.Notify();
  for (std::thread& t : clients) t.join();

  int reports = 0;
  for (const support::HttpAnswer& a : answers) {
    if (a.status == 503) {
      EXPECT_EQ(a.body, "Too many requests in progress\n");
      EXPECT_FALSE(a.Header("Retry-After").empty());
    } else {
      EXPECT_EQ(a.status, 303) << a.raw.substr(0, 300);
      ++reports;
    }
  }
  EXPECT_EQ(reports, 64 + 4);
  EXPECT_EQ(most.load(), 4);
  EXPECT_EQ(Count(s.Log(), "Too many requests in progress: /getreport from "), 2u);
  EXPECT_TRUE(s.StopCleanly());
}

// A stop signal while a report is being collected, asked for or scheduled:
// the process ends with status 0 and leaves no partial or temporary file.
// A report that finishes within the grace period is kept; one held up by a
// backend that never answers is abandoned after it, without any file.
TEST(Resilience, StopSignalInTheMiddleOfAReportLeavesNoPartialFile) {
  struct Case {
    std::string name;
    std::string extra_config;
    bool ask_for_report;
    bool backend_never_answers;
  };
  const Case kCases[] = {
      {"request", "", true, false},
      {"schedule", "cron_schedule: \"@every 1s\"\n", false, false},
      {"held_request", "", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MisbehavingBackend backend;
    std::atomic<int> held_queries{0};
    support::FakePrometheus silent([&](const FakeRequest&) {
      ++held_queries;
      FakeAnswer never = support::Json("");
      never.delay = absl::Hours(1);  // cut short when the fake stops
      return never;
    });
    Service s("stop_" + c.name, MetricsConfig(kMisbehaving) + c.extra_config,
              c.backend_never_answers ? silent.url() : backend.url());
    ASSERT_TRUE(s.started()) << s.Tail();
    std::thread client;
    if (c.ask_for_report) client = std::thread([&] { Fetch(s.port(), "GET", "/getreport"); });
    if (c.backend_never_answers) {
      ASSERT_TRUE(support::WaitFor([&] { return held_queries.load() > 0; }, absl::Seconds(30)));
    } else {
      // The first query failed; the slow one is under way.
      ASSERT_TRUE(support::WaitFor([&] { return backend.ReportsBegun() > 0; }, absl::Seconds(30)));
      ASSERT_TRUE(s.LogHas(0, "警告: 查询指标 q_503 失败"));
    }
    EXPECT_TRUE(s.StopCleanly());
    if (client.joinable()) client.join();
    EXPECT_THAT(StrayFiles(s.dir() / "reports"), ::testing::IsEmpty());
    if (c.backend_never_answers) {
      EXPECT_TRUE(std::filesystem::is_empty(s.dir() / "reports"));
      EXPECT_THAT(s.Log(), HasSubstr(": canceled"));
    }
  }
}

}  // namespace
