// A misbehaving Prometheus under a live promspect: errors, slowness, broken
// and oversized bodies, strange values and a server that goes away. Every
// request is answered, each failure is logged, and the process keeps serving.

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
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

// The names and queries here come back in the expected log lines: a report logs a failure under
// the metric name (cpu, mem), the dashboard under the query text (cpu_q, mem_q). Changing either
// means changing the expected strings in the tests below.
constexpr char kConfig[] = R"(project_name: faults
metric_types:
  - type: CPU
    metrics:
      - name: cpu
        query: cpu_q
        threshold: 80
        labels:
          instance: 实例
  - type: Memory
    metrics:
      - name: mem
        query: mem_q
        threshold: 90
        threshold_type: less
        labels:
          instance: 实例
)";

// Body of an instant query answer with one series. The value is passed as text, so it reaches the
// JSON as written.
std::string Vector(const std::string& value, const std::string& instance = "node-1:9100") {
  return support::VectorBody({{{{"instance", instance}}, value}});
}

// The range query counterpart of Vector: one series holding a single point at kFakeTime.
std::string Matrix(const std::string& value) {
  return support::MatrixBody({{{{"instance", "node-1:9100"}}, {{support::kFakeTime, value}}}});
}

// Valid answers for both endpoints.
FakeAnswer Healthy(const FakeRequest& r) {
  // The two endpoints need different result shapes, a matrix for a range query and a vector for an
  // instant one. Any path other than query_range gets the vector.
  if (r.path == "/api/v1/query_range") return support::Json(Matrix("12"));
  return support::Json(Vector("12"));
}

// A report and a dashboard both answered, the report file in place.
void ExpectServed(Service& s) {
  support::HttpAnswer report = Fetch(s.port(), "GET", "/getreport");
  EXPECT_EQ(report.status, 303) << report.raw;
  std::string location = report.Header("Location");
  // A fatal assertion returns from this helper only, so a calling test still goes on to its
  // StopCleanly check.
  ASSERT_THAT(location, HasSubstr("/reports/inspection_report_"));
  support::HttpAnswer page = Fetch(s.port(), "GET", location);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("</html>"));
  support::HttpAnswer status = Fetch(s.port(), "GET", "/status");
  // The raw answer holds the whole page, so only its first 300 bytes go into the failure message.
  EXPECT_EQ(status.status, 200) << status.raw.substr(0, 300);
  EXPECT_THAT(status.body, HasSubstr("</html>"));
}

// All cases run against one process and swap only the fake server's handler, so damage left by one
// bad answer can surface in a later case or in the healthy round at the end.
TEST(Faults, BadAnswersAreLoggedAndServiceGoesOn) {
  struct Case {
    std::string name;
    support::FakeHandler handler;
    std::vector<std::string> report_lines;  // expected in the log after /getreport
    std::vector<std::string> status_lines;  // expected after /status
  };
  // 50u << 20 is 52,428,800 spaces. JSON allows whitespace after the document, so the padded
  // answer is still valid and the case expects success lines. The handler captures this string by
  // reference, so it must outlive the server that calls it.
  const std::string fifty_mb_padding(50u << 20, ' ');
  const Case kCases[] = {
      {"server error",
       [](const FakeRequest&) { return support::Json(support::ErrorBody("internal", "boom"), 503); },
       {"警告: 查询指标 cpu 失败: server_error: server error: 503",
        "警告: 查询指标 mem 失败: server_error: server error: 503"},
       {"执行查询失败 [cpu_q]: server_error: server error: 503", " 的状态失败: server_error: server error: 503"}},
      {"hang-up before answering",
       [](const FakeRequest&) {
         FakeAnswer a;
         // The expected lines for this case stop after the colon, which leaves the wording of the
         // connection error open.
         a.hang_up = true;
         return a;
       },
       {"警告: 查询指标 cpu 失败: ", "警告: 查询指标 mem 失败: "},
       {"执行查询失败 [cpu_q]: ", "执行查询失败 [mem_q]: "}},
      {"slow answers",
       [](const FakeRequest& r) {
         FakeAnswer a = Healthy(r);
         // The answers are late but valid, so this case expects the lines of a successful query,
         // not warnings.
         a.delay = absl::Milliseconds(300);
         return a;
       },
       {"指标 [cpu] 查询结果: ", "指标 [mem] 查询结果: "},
       {"指标 [cpu] 返回 1 个时间序列"}},
      {"truncated JSON",
       [](const FakeRequest& r) {
         std::string body = r.path == "/api/v1/query_range" ? Matrix("1") : Vector("1");
         // Half the text is handed over as the complete body, so the failure lies in the JSON
         // itself and is expected as bad_response.
         return support::Json(body.substr(0, body.size() / 2));
       },
       {"警告: 查询指标 cpu 失败: bad_response: "},
       {"执行查询失败 [cpu_q]: bad_response: "}},
      {"50 MB body",
       [&fifty_mb_padding](const FakeRequest& r) {
         // The dashboard sends fourteen range queries; one large answer each
         // for the two instant queries is enough.
         if (r.path == "/api/v1/query_range") return support::Json(Matrix("3"));
         return support::Json(Vector("3") + fifty_mb_padding);
       },
       {"指标 [cpu] 查询结果: ", "指标 [mem] 查询结果: "},
       {"指标 [cpu] 返回 1 个时间序列"}},
      {"NaN and infinities everywhere",
       [](const FakeRequest& r) {
         if (r.path == "/api/v1/query_range") {
           // Series a has two points one second apart and series b has one, so the dashboard meets
           // non-finite values both within a series and as a series' only point.
           return support::Json(support::MatrixBody(
               {{{{"instance", "a"}}, {{support::kFakeTime, "NaN"}, {support::kFakeTime + 1, "+Inf"}}},
                {{{"instance", "b"}}, {{support::kFakeTime, "-Inf"}}}}));
         }
         return support::Json(support::VectorBody(
             {{{{"instance", "a"}}, "NaN"}, {{{"instance", "b"}}, "+Inf"}, {{{"instance", "c"}}, "-Inf"}}));
       },
       {"指标 [cpu] 原始数据: {instance=\"a\"}, 值: NaN", "指标 [cpu] 原始数据: {instance=\"c\"}, 值: -Inf"},
       {"指标 [cpu] 时间: ", "值: +Inf"}},
      {"invalid UTF-8 in label values",
       [](const FakeRequest& r) {
         // Range queries stay valid here, which is why the report expects bad_response while the
         // dashboard expects one time series.
         if (r.path == "/api/v1/query_range") return support::Json(Matrix("5"));
         // The middle piece is an ordinary literal because a raw string would keep the \x escapes
         // as plain text. The bytes 0xff and 0xfe never occur in UTF-8, and 0xc0 0xaf is an
         // overlong form.
         return support::Json(
             R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"instance":"bad)"
             "\xff\xfe\xc0\xaf<b>"
             R"("},"value":[1700000000,"5"]}]}})");
       },
       {"警告: 查询指标 cpu 失败: bad_response: "},
       {"指标 [cpu] 返回 1 个时间序列"}},
  };
  support::FakePrometheus prom(Healthy);
  Service s("bad_answers", kConfig, prom.url());
  ASSERT_TRUE(s.started()) << s.Tail();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    prom.SetHandler(c.handler);
    // Searching starts at the log's present end, so earlier cases can't satisfy this one. The
    // "server error" warning for cpu, for example, also begins with the text the hang-up case
    // looks for.
    size_t before = s.Log().size();
    support::HttpAnswer report = Fetch(s.port(), "GET", "/getreport");
    EXPECT_EQ(report.status, 303) << report.raw;
    for (const std::string& line : c.report_lines) EXPECT_TRUE(s.LogHas(before, line));
    // Without the redirect there is no Location to follow, and the status check above has already
    // recorded the failure.
    if (report.status == 303) {
      support::HttpAnswer page = Fetch(s.port(), "GET", report.Header("Location"));
      EXPECT_EQ(page.status, 200);
      EXPECT_THAT(page.body, HasSubstr("</html>"));
    }
    // Measured again so that lines written for the report don't count for the dashboard.
    before = s.Log().size();
    support::HttpAnswer status = Fetch(s.port(), "GET", "/status");
    EXPECT_EQ(status.status, 200) << status.raw.substr(0, 300);
    EXPECT_THAT(status.body, HasSubstr("</html>"));
    for (const std::string& line : c.status_lines) EXPECT_TRUE(s.LogHas(before, line));
    // Fatal, because with the process gone every remaining case would fail for the same reason.
    ASSERT_TRUE(s.Running()) << s.Tail();
  }
  prom.SetHandler(Healthy);
  ExpectServed(s);
  EXPECT_TRUE(s.StopCleanly());
}

// Answers no well-behaved server sends, from a raw socket.
TEST(Faults, BrokenWireAnswers) {
  struct Case {
    std::string name;
    std::string answer;
  };
  // The first answer promises 5000 bytes and sends 60; the second announces a chunk of 0xff, or
  // 255, bytes and sends 15.
  const Case kCases[] = {
      {"body shorter than its length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n\r\n"
       R"({"status":"success","data":{"resultType":"vector","result":[)"},
      {"chunked body cut off",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
       "ff\r\n{\"status\":\"succ"},
      {"no status line", "\x16\x03\x01garbage\r\n\r\n"},
      {"header without end", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    support::FakePrometheus raw([&c](const FakeRequest&) { return support::Raw(c.answer); });
    // A new process for each case starts with its own log, so the searches below can begin at 0.
    Service s("wire", kConfig, raw.url());
    ASSERT_TRUE(s.started()) << s.Tail();
    support::HttpAnswer report = Fetch(s.port(), "GET", "/getreport");
    EXPECT_EQ(report.status, 303) << report.raw;
    EXPECT_TRUE(s.LogHas(0, "警告: 查询指标 cpu 失败: "));
    support::HttpAnswer status = Fetch(s.port(), "GET", "/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_TRUE(s.LogHas(0, "执行查询失败 [mem_q]: "));
    EXPECT_TRUE(s.StopCleanly());
  }
}

// The server stops while a report and a dashboard are being collected, then
// comes back on the same port.
TEST(Faults, PrometheusGoesAwayMidCollection) {
  auto slow = [](const FakeRequest& r) {
    FakeAnswer a = Healthy(r);
    // The delay keeps both first queries open long enough for the 10 ms polling below to notice
    // them and take the server down before they are answered.
    a.delay = absl::Milliseconds(400);
    return a;
  };
  auto prom = std::make_unique<support::FakePrometheus>(slow);
  // Saved now because the server object is gone by the time the port is needed again.
  const int prom_port = prom->port();
  Service s("goes_away", kConfig, prom->url());
  ASSERT_TRUE(s.started()) << s.Tail();

  // std::launch::async is required: a deferred call would run only at get(), and the loop waiting
  // for two requests would never end.
  auto report = std::async(std::launch::async, [&] { return Fetch(s.port(), "GET", "/getreport"); });
  auto status = std::async(std::launch::async, [&] { return Fetch(s.port(), "GET", "/status"); });
  // Both are inside their first query now; the server goes away under them,
  // its port held for its return.
  while (prom->RequestCount() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto hold = std::make_unique<support::PortHold>(prom_port);
  prom.reset();

  EXPECT_EQ(report.get().status, 303);
  // A future's get() can be called only once, so the answer is kept for both checks.
  support::HttpAnswer dashboard = status.get();
  EXPECT_EQ(dashboard.status, 200);
  EXPECT_THAT(dashboard.body, HasSubstr("</html>"));
  EXPECT_TRUE(s.LogHas(0, "警告: 查询指标 mem 失败: "));
  EXPECT_TRUE(s.LogHas(0, "执行查询失败 [mem_q]: "));

  // The service was given its URL at start, so the new server must use the same port. The hold is
  // released only once that server exists, leaving no gap in which the port is unclaimed.
  prom = std::make_unique<support::FakePrometheus>(Healthy, prom_port);
  hold.reset();
  ExpectServed(s);
  EXPECT_TRUE(s.StopCleanly());
}

}  // namespace
