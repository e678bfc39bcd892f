// What an inspection must not let pass as green, end to end against real
// Prometheus servers: a host whose series stop (the same world without it,
// served by a second server after a restart), a check that answers no series,
// and a NaN sample. The page, one e-mail, one generic webhook body and the
// data file each say so.

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "e2e/support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "simdjson.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/receivers.h"
#include "support/service.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Two hours of samples, each minute up to `now`, of node_up for `hosts` and a
// temperature that reads NaN; nothing of backup_ok.
std::string Series(absl::Time now, const std::vector<std::string>& hosts) {
  std::string out = "# HELP node_up Generated.\n# TYPE node_up gauge\n";
  const int64_t end = absl::ToUnixSeconds(now);
  for (const std::string& host : hosts) {
    for (int64_t t = end - 7200; t <= end; t += 60) absl::StrAppendFormat(&out, "node_up{instance=\"%s\"} 1 %d\n", host, t);
  }
  out += "# HELP node_temp Generated.\n# TYPE node_temp gauge\n";
  for (int64_t t = end - 7200; t <= end; t += 60) absl::StrAppendFormat(&out, "node_temp{instance=\"a\"} NaN %d\n", t);
  return out + "# EOF\n";
}

std::string Config(int smtp_port, const std::string& hook_url) {
  return absl::StrCat(R"(project_name: 静默故障
report_json: true
external_url: http://promspect.example/
delivery:
  on: [request]
  email:
    - to: [ops@example.com]
      from: promspect@example.com
      smarthost: 127.0.0.1:)", smtp_port, R"(
      require_tls: false
  webhooks:
    - url: )", hook_url, R"(
metric_types:
  - type: 主机
    metrics:
      - name: 在线
        query: node_up
        threshold: 0.5
        threshold_type: less
        labels: {instance: 主机}
        on_vanish: critical
      - name: 温度
        query: node_temp
        threshold: 80
        labels: {instance: 主机}
        no_data: warning
      - name: 备份
        query: backup_ok
        threshold: 0.5
        threshold_type: less
        labels: {instance: 主机}
        no_data: critical
)");
}

std::string Text(simdjson::dom::element e, std::string_view key) {
  std::string_view v;
  return e[key].get(v) == simdjson::SUCCESS ? std::string(v) : "<missing>";
}

// "<group>/<metric>/<status>/<value_text>" of every row of the data file.
std::vector<std::string> DataRows(simdjson::dom::element root) {
  std::vector<std::string> rows;
  for (simdjson::dom::element g : root["groups"].get_array()) {
    for (simdjson::dom::element m : g["metrics"].get_array()) {
      for (simdjson::dom::element r : m["rows"].get_array()) {
        std::string labels;
        for (simdjson::dom::element l : r["labels"].get_array()) labels += Text(l, "value");
        rows.push_back(absl::StrCat(Text(m, "name"), " ", labels, " ", Text(r, "status"), " ", Text(r, "value_text")));
      }
    }
  }
  return rows;
}

TEST(E2EQuietFaults, VanishedHostNoDataAndNaNAreFindingsEverywhere) {
  const absl::Time now = absl::Now();
  absl::StatusOr<std::unique_ptr<Prometheus>> both = Prometheus::Start(Series(now, {"a", "b"}));
  ASSERT_TRUE(both.ok()) << both.status();

  support::TempDir dir("e2e-quiet");
  support::SmtpServer smtp(dir.path(), nullptr, /*auth=*/false);
  ASSERT_GT(smtp.port(), 0);
  support::WebhookReceiver hook({});
  support::Service promspect("e2e-quiet", Config(smtp.port(), hook.url()), (*both)->url());
  ASSERT_TRUE(promspect.started()) << promspect.Tail();

  // The first report sees both hosts; nothing to compare with yet.
  auto [first, first_page] = GetReport(promspect);
  EXPECT_THAT(first_page, Not(HasSubstr("消失的序列")));
  ASSERT_TRUE(support::WaitFor([&] { return smtp.messages().size() == 1 && hook.bodies().size() == 1; },
                               absl::Seconds(60)))
      << promspect.Log();

  // Host b stops reporting: the same world without it, after a restart.
  absl::StatusOr<std::unique_ptr<Prometheus>> without_b = Prometheus::Start(Series(now, {"a"}));
  ASSERT_TRUE(without_b.ok()) << without_b.status();
  promspect.Start({"-config", "config/config.yaml", "-port", "0"}, {"PROMETHEUS_URL=" + (*without_b)->url(), "TZ=UTC"});
  ASSERT_TRUE(promspect.WaitUntilStarted(absl::Seconds(30))) << promspect.Tail();
  // Reports are named by the second: the next one gets a name of its own.
  const std::string first_second = first.substr(first.size() - 11, 6);
  ASSERT_TRUE(support::WaitFor([&] { return absl::FormatTime("%H%M%S", absl::Now(), absl::UTCTimeZone()) != first_second; },
                               absl::Seconds(5)));
  auto [second, page] = GetReport(promspect);
  ASSERT_NE(first, second);
  ASSERT_TRUE(support::WaitFor([&] { return smtp.messages().size() == 2 && hook.bodies().size() == 2; },
                               absl::Seconds(60)))
      << promspect.Log();

  // The page: the verdict first, the vanished host in its own section, the
  // no-data and NaN rows with their statuses.
  EXPECT_THAT(page, testing::ContainsRegex("<a href=\"#vanished\">消失 <strong>1</strong></a>"));
  EXPECT_THAT(page, testing::ContainsRegex("严重 <strong>2</strong>"));  // b vanished, no backup
  EXPECT_THAT(page, testing::ContainsRegex("警告 <strong>1</strong>"));  // the NaN temperature
  const size_t vanished_at = page.find("消失的序列（1）");
  ASSERT_NE(vanished_at, std::string::npos);
  EXPECT_LT(vanished_at, page.find("概览"));
  std::vector<std::string> rows;
  for (const auto& row : TableRows(page)) {
    std::string line;
    for (const Cell& c : row) line += (line.empty() ? "" : "|") + c.text;
    rows.push_back(line);
  }
  EXPECT_THAT(rows, testing::Contains(testing::MatchesRegex(
                        "主机\\|在线\\|主机=b\\|1.00\\|正常\\|[0-9-]+ [0-9:]+\\|严重")));
  EXPECT_THAT(rows, testing::Contains("b|已消失|< 0.5|严重"));
  EXPECT_THAT(rows, testing::Contains("-|无数据|< 0.5|严重"));
  EXPECT_THAT(rows, testing::Contains("a|NaN|> 80|警告"));

  // The data file.
  const std::string base = second.substr(std::string("/reports/").size(), second.size() - 9 - 5);
  const std::string data_text = support::ReadFile(promspect.dir() / "reports" / (base + ".json"));
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(simdjson::padded_string(data_text)).get(root), simdjson::SUCCESS) << data_text;
  EXPECT_THAT(DataRows(root), testing::UnorderedElementsAre("在线 a normal 1.00", "在线 b critical 已消失",
                                                            "温度 a warning NaN", "备份 - critical 无数据"));
  simdjson::dom::array vanished;
  ASSERT_EQ(root["changes"]["vanished"].get(vanished), simdjson::SUCCESS) << data_text;
  ASSERT_EQ(vanished.size(), 1u);
  EXPECT_EQ(Text(vanished.at(0), "metric"), "在线");
  EXPECT_EQ(Text(vanished.at(0)["labels"].at(0), "value"), "b");
  EXPECT_EQ(Text(vanished.at(0), "counted"), "critical");
  EXPECT_EQ(Text(root["changes"], "previous_file"), first.substr(9, first.size() - 9 - 5) + ".json");

  // The e-mail: the subject counts the vanished series, the text part lists
  // it right after the counts, before the rows.
  const std::string listing = support::ParseMail(smtp.messages()[1], dir.path() / "parsed");
  EXPECT_THAT(listing, testing::ContainsRegex("subject \\[静默故障\\] 巡检报告 [^\n]* · 严重 2 · 警告 1 · 消失 1\n"));
  const std::string text = support::ReadFile(dir.path() / "parsed" / "body.txt");
  const size_t listed = text.find("消失的序列（1）\n- 主机 / 在线 {主机=b}: 最后 1.00（正常），最后出现 ");
  EXPECT_NE(listed, std::string::npos) << text;
  EXPECT_LT(listed, text.find("- 严重 "));
  EXPECT_THAT(text, HasSubstr("- 严重 主机 / 备份 {主机=-}: 无数据 (阈值 < 0.5)"));

  // The generic webhook.
  const std::string body = hook.bodies()[1];
  simdjson::dom::element hook_root;
  ASSERT_EQ(parser.parse(simdjson::padded_string(body)).get(hook_root), simdjson::SUCCESS) << body;
  int64_t count = 0;
  EXPECT_EQ(hook_root["vanished"].get(count), simdjson::SUCCESS);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Text(hook_root["vanished_series"].at(0), "metric"), "在线");
  EXPECT_EQ(Text(hook_root["vanished_series"].at(0)["labels"], "主机"), "b");
  EXPECT_THAT(body, HasSubstr("\"value_text\":\"无数据\""));
  // A vanished series is not a recovery.
  EXPECT_THAT(body, HasSubstr("\"recovered\":[]"));

  support::HttpAnswer metrics = support::Fetch(promspect.port(), "GET", "/metrics");
  EXPECT_THAT(metrics.body, HasSubstr("promspect_report_vanished_series 1\n"));
}

}  // namespace
}  // namespace e2e
