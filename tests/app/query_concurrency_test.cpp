// query_concurrency end to end: the promspect program against a fake
// Prometheus whose answers come back out of order. With 8 queries in flight
// the log must read byte for byte as with one (time stamps aside), and the
// report file and the dashboard page must be the same.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "gtest/gtest.h"
#include "support/fake_prometheus.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/service.h"

namespace {

constexpr int kMetrics = 12;

// Three types, the first name used twice, a metric name twice in one type.
std::string Config(int concurrency) {
  std::string yaml = "project_name: 并行\ncron_schedule: \"\"\nreport_cleanup:\n  enabled: false\nmetric_types:\n";
  const char* types[] = {"计算", "存储", "计算"};
  for (int i = 0; i < kMetrics; ++i) {
    if (i % 4 == 0) absl::StrAppendFormat(&yaml, "  - type: %s\n    metrics:\n", types[i / 4]);
    const char* kinds[] = {"greater", "less", "greater_equal", ""};
    absl::StrAppendFormat(&yaml,
                          "      - name: m%d\n        query: q_%d\n        threshold: %d\n"
                          "        threshold_type: \"%s\"\n        unit: \"%%\"\n"
                          "        labels:\n          instance: 实例\n          job: 任务\n",
                          i == 2 ? 1 : i, i, 10 + 5 * i, kinds[i % 4]);
  }
  if (concurrency != 0) absl::StrAppendFormat(&yaml, "query_concurrency: %d\n", concurrency);
  return yaml;
}

// Answers that differ per query and day, each after a delay that makes later
// queries come back before earlier ones.
support::FakeAnswer Answer(const support::FakeRequest& r) {
  const std::string& q = r.params.count("query") ? r.params.at("query") : "";
  const int i = q.rfind("q_", 0) == 0 ? std::atoi(q.c_str() + 2) : 0;
  support::FakeAnswer a;
  if (r.path == "/api/v1/query") {
    if (i % 6 == 5) {
      a = support::Json(support::ErrorBody("bad_data", "1:1: parse error"), 400);
    } else if (i % 6 == 4) {
      a = support::Json(support::ScalarBody("4"));
    } else {
      std::vector<support::FakeSample> samples;
      for (int k = 0; k <= i % 4; ++k) {
        support::FakeLabels labels = {{"__name__", "x"}, {"instance", absl::StrCat("host-", k)}};
        if (!(i % 3 == 0 && k == 1)) labels.push_back({"job", absl::StrCat("job-", i)});
        samples.push_back({labels, absl::StrCat(i * 7 + k * 3)});
      }
      a = support::Json(support::VectorBody(samples));
    }
  } else {
    const double start = std::atof(r.params.count("start") ? r.params.at("start").c_str() : "0");
    const int day = static_cast<int>(start / 86400) % 7;
    if (i == 7 && day == 3) {
      a = support::Json(support::ErrorBody("execution", "query timed out"), 422);
    } else if (i == 9) {
      a = support::Json(support::MatrixBody({}));
    } else {
      std::vector<support::FakeSeries> series(1 + (i + day) % 2);
      for (size_t s = 0; s < series.size(); ++s) {
        series[s].labels = {{"instance", absl::StrCat("host-", s)}};
        for (int h = 0; h < 3; ++h) {
          series[s].values.push_back({start + 3600 * h, absl::StrCat((i * 5 + day * 4 + h * 3 + s) % 60)});
        }
      }
      a = support::Json(support::MatrixBody(series));
    }
  }
  a.delay = absl::Milliseconds((kMetrics - i) % 5 + (7 - r.target.size() % 7) % 3);
  return a;
}

// Time stamps out: the log's line prefixes, the report's file name and the
// times written into the report.
std::string WithoutTimes(std::string text) {
  text = std::regex_replace(text, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "$1");
  text = std::regex_replace(text, std::regex(R"(inspection_report_[0-9_-]+\.html)"), "inspection_report_X.html");
  return std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\d[ T]\d\d:\d\d:\d\d)"), "T");
}

struct Collected {
  std::string report_log, report, status_log, page;
  size_t connections = 0;
};

Collected Collect(int concurrency, bool want_overlap) {
  // With want_overlap, the first query waits (up to 20 s) for a second one
  // to arrive: only a collection with queries in flight together lets it go
  // on at once.
  std::mutex mu;
  std::condition_variable arrived;
  int in_flight = 0;
  bool overlapped = false;
  support::FakePrometheus prom([&](const support::FakeRequest& r) {
    if (want_overlap) {
      std::unique_lock<std::mutex> lock(mu);
      ++in_flight;
      arrived.notify_all();
      if (in_flight >= 2) overlapped = true;
      arrived.wait_for(lock, std::chrono::seconds(20), [&] { return overlapped; });
      --in_flight;
    }
    return Answer(r);
  });
  support::Service s(absl::StrCat("query_concurrency_", concurrency), Config(concurrency), prom.url());
  Collected run;
  EXPECT_TRUE(s.started()) << s.Tail();
  if (!s.started()) return run;
  const size_t connections_before = prom.ConnectionCount();

  size_t before = s.Log().size();
  support::HttpAnswer report = support::Fetch(s.port(), "GET", "/getreport");
  EXPECT_EQ(report.status, 303) << report.raw;
  EXPECT_TRUE(s.LogHas(before, "报告生成成功: "));
  run.report_log = s.Log().substr(before);
  const std::string location = report.Header("Location");
  if (location.rfind("/reports/", 0) == 0) {
    run.report = support::ReadFile((s.dir() / location.substr(1)).string());
  }

  before = s.Log().size();
  support::HttpAnswer status = support::Fetch(s.port(), "GET", "/status");
  EXPECT_EQ(status.status, 200) << status.raw.substr(0, 300);
  EXPECT_TRUE(s.LogHas(before, "指标类型 [计算] 包含 4 个指标"));
  run.status_log = s.Log().substr(before);
  run.page = status.body;
  run.connections = prom.ConnectionCount() - connections_before;
  if (want_overlap) {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(overlapped) << "no two queries were ever in flight together";
  }
  EXPECT_TRUE(s.StopCleanly());
  return run;
}

TEST(QueryConcurrency, EightInFlightReadAsOneAfterAnother) {
  const Collected one = Collect(0, false);  // the key left out: one at a time
  const Collected eight = Collect(8, true);
  ASSERT_FALSE(one.report.empty());
  // The runs really differ in what they log and file: errors, scalars,
  // incomplete samples, empty matrices, failed days.
  for (const char* line : {"警告: 查询指标 m5 失败: ", "指标 [m4] 查询结果: scalar: 4", "标签数据不完整",
                           "指标 [m1] 原始数据: "}) {
    EXPECT_NE(one.report_log.find(line), std::string::npos) << line;
  }
  for (const char* line : {"指标 [m9] 查询结果为空", "的状态失败: ", "状态警告", "状态异常", "状态正常"}) {
    EXPECT_NE(one.status_log.find(line), std::string::npos) << line;
  }

  EXPECT_EQ(WithoutTimes(eight.report_log), WithoutTimes(one.report_log));
  EXPECT_EQ(WithoutTimes(eight.report), WithoutTimes(one.report));
  EXPECT_EQ(WithoutTimes(eight.status_log), WithoutTimes(one.status_log));
  EXPECT_EQ(WithoutTimes(eight.page), WithoutTimes(one.page));  // the page says when it was made
  // Kept open and reused: never more connections than queries in flight.
  EXPECT_LE(eight.connections, 8u);
  EXPECT_GE(eight.connections, 1u);
  EXPECT_EQ(one.connections, 1u);
}

}  // namespace
