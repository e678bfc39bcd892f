// The judgement keys end to end: the promspect program against a fake
// Prometheus whose "up" has an outage and whose free memory dips every day.
// dashboard_daily_value: worst reads both days 异常 where the largest value
// reads 正常; report_order: configuration lists the report as configured.

#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/fake_prometheus.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/service.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Config(const std::string& keys) {
  std::string yaml = "project_name: 判定\ncron_schedule: \"\"\n" + keys + "metric_types:\n";
  struct Metric {
    const char* type;
    const char* name;
    const char* query;
    const char* threshold;
    const char* kind;
  };
  // Configured in an order that is not the order of names.
  const Metric kMetrics[] = {
      {"可用性", "采集目标在线", "up", "1", "equal"},
      {"内存", "可用内存", "mem", "0.5", "less"},
      {"CPU", "CPU 使用率", "cpu", "85", "greater"},
      {"CPU", "CPU iowait", "iowait", "20", "greater"},
  };
  std::string type;
  for (const Metric& m : kMetrics) {
    if (type != m.type) {
      type = m.type;
      absl::StrAppend(&yaml, "  - type: ", type, "\n    metrics:\n");
    }
    absl::StrAppend(&yaml, "      - name: ", m.name, "\n        query: ", m.query, "\n        threshold: ",
                    m.threshold, "\n        threshold_type: ", m.kind, "\n        labels:\n          instance: 实例\n");
  }
  return yaml;
}

// Each day: "up" answers 1, 0, 0, 1 at hours 0 to 3; free memory 8, 0.2
// and 8 GiB at hours 0, 6 and 12; the CPU checks stay low.
support::FakeAnswer Answer(const support::FakeRequest& r) {
  const std::string q = r.params.count("query") ? r.params.at("query") : "";
  const std::vector<std::string> up = {"1", "0", "0", "1"}, mem = {"8", "0.2", "8"};
  if (r.path == "/api/v1/query") {
    const std::string value = q == "up" ? "1" : q == "mem" ? "8" : q == "cpu" ? "50" : "2";
    return support::Json(support::VectorBody({{{{"instance", "node-1"}}, value}}));
  }
  const double start = std::atof(r.params.count("start") ? r.params.at("start").c_str() : "0");
  support::FakeSeries series{{{"instance", "node-1"}}, {}};
  if (q == "up") {
    for (size_t h = 0; h < up.size(); ++h) series.values.push_back({start + 3600 * h, up[h]});
  } else if (q == "mem") {
    for (size_t i = 0; i < mem.size(); ++i) series.values.push_back({start + 6 * 3600 * i, mem[i]});
  } else {
    series.values.push_back({start, q == "cpu" ? "50" : "2"});
  }
  return support::Json(support::MatrixBody({series}));
}

std::vector<std::string> All(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// The dashboard row of `name`: from its name cell to the end of the row.
std::string Row(const std::string& page, const std::string& name) {
  const size_t at = page.find("<td class=\"name\">" + name + "<");
  if (at == std::string::npos) return "";
  return page.substr(at, page.find("</tr>", at) - at);
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct Pages {
  std::string report, dashboard;
};

Pages Collect(const std::string& name, const std::string& keys) {
  support::FakePrometheus prom(Answer);
  support::Service s(name, Config(keys), prom.url());
  Pages pages;
  EXPECT_TRUE(s.started()) << s.Tail();
  if (!s.started()) return pages;
  const size_t before = s.Log().size();
  support::HttpAnswer report = support::Fetch(s.port(), "GET", "/getreport");
  EXPECT_EQ(report.status, 303) << report.raw;
  EXPECT_TRUE(s.LogHas(before, "报告生成成功: "));
  const std::string location = report.Header("Location");
  if (location.rfind("/reports/", 0) == 0) pages.report = support::ReadFile((s.dir() / location.substr(1)).string());
  support::HttpAnswer status = support::Fetch(s.port(), "GET", "/status");
  EXPECT_EQ(status.status, 200) << status.raw.substr(0, 300);
  pages.dashboard = status.body;
  EXPECT_TRUE(s.StopCleanly());
  return pages;
}

TEST(Judgement, WorstValueOfTheDay) {
  const Pages max = Collect("judgement_max", "");
  const Pages worst = Collect("judgement_worst", "dashboard_daily_value: worst\n");
  for (const char* name : {"采集目标在线", "可用内存"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Count(Row(max.dashboard, name), "<span class=\"normal value\""), 7) << Row(max.dashboard, name);
    EXPECT_EQ(Count(Row(worst.dashboard, name), "<span class=\"abnormal value\""), 7) << Row(worst.dashboard, name);
  }
  // The cells name the deciding value and its hour.
  EXPECT_THAT(Row(max.dashboard, "采集目标在线"), HasSubstr("：最大值 1.00（00:00）"));
  EXPECT_THAT(Row(worst.dashboard, "采集目标在线"), HasSubstr("：最差值 0.00（01:00）"));
  EXPECT_THAT(Row(max.dashboard, "可用内存"), HasSubstr("：最大值 8.00（00:00）"));
  EXPECT_THAT(Row(worst.dashboard, "可用内存"), HasSubstr("：最小值 0.20（06:00）"));
  // The CPU checks read the same either way; the legend says which value.
  for (const Pages* p : {&max, &worst}) {
    EXPECT_EQ(Count(Row(p->dashboard, "CPU 使用率"), "<span class=\"normal value\""), 7);
  }
  EXPECT_THAT(max.dashboard, Not(HasSubstr("最差值（")));
  EXPECT_THAT(worst.dashboard, HasSubstr("异常：当天最差值（按阈值类型取最大、最小或偏离阈值的值）超过阈值"));
}

TEST(Judgement, ReportOrder) {
  const Pages by_name = Collect("judgement_by_name", "");
  const Pages configured = Collect("judgement_configured", "report_order: configuration\n");
  EXPECT_THAT(All(by_name.report, "<section id=\"type-([^\"]*)\">"), ElementsAre("CPU", "内存", "可用性"));
  EXPECT_THAT(All(by_name.report, "<div class=\"card\" id=\"check-([^\"]*)\">"),
              ElementsAre("CPU/CPU iowait", "CPU/CPU 使用率", "内存/可用内存", "可用性/采集目标在线"));
  EXPECT_THAT(All(configured.report, "<section id=\"type-([^\"]*)\">"), ElementsAre("可用性", "内存", "CPU"));
  EXPECT_THAT(All(configured.report, "<div class=\"card\" id=\"check-([^\"]*)\">"),
              ElementsAre("可用性/采集目标在线", "内存/可用内存", "CPU/CPU 使用率", "CPU/CPU iowait"));
  // The dashboard follows the configuration either way.
  for (const Pages* p : {&by_name, &configured}) {
    EXPECT_THAT(All(p->dashboard, "<td class=\"name\">([^<]*)<"),
                ElementsAre("采集目标在线", "可用内存", "CPU 使用率", "CPU iowait"));
  }
}

}  // namespace
