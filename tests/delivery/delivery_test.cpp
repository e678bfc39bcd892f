#include "delivery/delivery.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "base/http/http.h"
#include "base/log/log.h"
#include "base/tmpl/tmpl.h"
#include "delivery/email.h"
#include "delivery/webhook.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "metrics/metrics.h"
#include "observe/hooks.h"
#include "report/report.h"
#include "simdjson.h"
#include "support/files.h"
#include "support/receivers.h"
#include "support/scripted_api.h"

namespace delivery {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string SourceDir() { return std::getenv("PROMSPECT_SOURCE_DIR"); }

config::MetricConfig Metric(std::string name, std::string query, double threshold) {
  config::MetricConfig m;
  m.Name = std::move(name);
  m.Query = std::move(query);
  m.Threshold = threshold;
  m.Unit = "%";
  m.ThresholdType = "greater";
  m.Labels = {{"instance", "主机"}};
  return m;
}

prometheus::Sample At(std::string instance, double v) { return prometheus::Sample{{{"instance", instance}}, v, 0}; }

// A Prometheus whose answers a test changes between collections: query →
// samples, or a failure for queries not listed.
class World {
 public:
  World() {
    api_ = std::make_shared<support::ScriptedAPI>([this](const support::Call& c) -> absl::StatusOr<prometheus::QueryResult> {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = answers_.find(c.query);
      if (it == answers_.end()) return absl::UnavailableError("server error: 503");
      return support::VectorOf(it->second);
    });
  }
  void Set(std::map<std::string, std::vector<prometheus::Sample>> answers) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_ = std::move(answers);
  }
  std::shared_ptr<support::ScriptedAPI> api() const { return api_; }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<prometheus::Sample>> answers_;
  std::shared_ptr<support::ScriptedAPI> api_;
};

config::Config TwoGroups() {
  config::Config c;
  c.ProjectName = "生产集群";
  c.MetricTypes = {{"主机", {Metric("cpu", "cpu", 90), Metric("mem", "mem", 80)}}, {"磁盘", {Metric("disk", "disk", 85)}}};
  return c;
}

// Collects and completes a report as GenerateReport does, without a file.
// The collection log (a line per series) is not what these tests are about.
report::ReportData Collect(const config::Config& c, World& w) {
  logging::Capture quiet;
  metrics::Collector collector = metrics::NewCollector(w.api(), c);
  report::ReportData data = *collector.CollectMetrics();
  for (auto& [type, group] : data.MetricGroups) group.Stats = report::internal::ComputeStats(group);
  return data;
}

std::vector<std::string> Describe(const std::vector<ChangedRow>& rows) {
  std::vector<std::string> out;
  for (const ChangedRow& r : rows) {
    out.push_back(absl::StrCat(r.group, "/", r.metric, "/", r.row.labels.empty() ? "" : r.row.labels[0].value, ":",
                               r.before, "->", r.now));
  }
  return out;
}

std::vector<std::string> Describe(const std::vector<MetricRef>& refs) {
  std::vector<std::string> out;
  for (const MetricRef& r : refs) out.push_back(absl::StrCat(r.group, "/", r.metric));
  return out;
}

// ---- Changes ----------------------------------------------------------------

TEST(Changes, TwoReportsOneTurnsCriticalOneRecoversOneQueryFails) {
  const config::Config c = TwoGroups();
  World w;
  w.Set({{"cpu", {At("a", 10), At("b", 95)}}, {"mem", {At("a", 50)}}, {"disk", {At("a", 10), At("c", 99)}}});
  const Snapshot first = SnapshotOf(Collect(c, w), "inspection_report_1.html");
  // a's cpu turns critical, b's recovers, mem's query fails; c's disk stays
  // critical and is no change.
  w.Set({{"cpu", {At("a", 97), At("b", 20)}}, {"disk", {At("a", 10), At("c", 99)}}});
  const Snapshot second = SnapshotOf(Collect(c, w), "inspection_report_2.html");

  const Changes changes = Compare(&first, second);
  EXPECT_TRUE(changes.has_previous);
  EXPECT_EQ(changes.previous_file, "inspection_report_1.html");
  EXPECT_THAT(Describe(changes.alerting), ElementsAre("主机/cpu/a:normal->critical"));
  EXPECT_THAT(Describe(changes.recovered), ElementsAre("主机/cpu/b:critical->normal"));
  EXPECT_THAT(Describe(changes.newly_failing), ElementsAre("主机/mem"));
  EXPECT_THAT(Describe(changes.newly_working), IsEmpty());

  // And back: the query works again, a recovers, b is critical again.
  const Changes back = Compare(&second, first);
  EXPECT_THAT(Describe(back.alerting), ElementsAre("主机/cpu/b:normal->critical"));
  EXPECT_THAT(Describe(back.recovered), ElementsAre("主机/cpu/a:critical->normal"));
  EXPECT_THAT(Describe(back.newly_failing), IsEmpty());
  EXPECT_THAT(Describe(back.newly_working), ElementsAre("主机/mem"));
}

TEST(Changes, Table) {
  struct Case {
    std::string name;
    std::vector<prometheus::Sample> before, after;  // of "cpu"; empty: the query fails
    std::vector<std::string> alerting, recovered;
  };
  const std::vector<Case> cases = {
      {"new row already critical", {At("a", 1)}, {At("a", 1), At("n", 99)}, {"主机/cpu/n:->critical"}, {}},
      {"warning to critical is news", {At("a", 1), At("w", 95)}, {At("a", 1), At("w", 99)}, {}, {}},
      {"critical row gone while the query answers", {At("a", 1), At("g", 99)}, {At("a", 1)}, {}, {"主机/cpu/g:critical->"}},
      {"critical stays critical", {At("a", 99)}, {At("a", 98)}, {}, {}},
      {"rows of a failing query are not recovered", {At("a", 99)}, {}, {}, {}},
      {"labels tell rows apart", {At("a", 99)}, {At("A", 99), At("a", 1)}, {"主机/cpu/A:->critical"}, {"主机/cpu/a:critical->normal"}},
  };
  config::Config c;
  c.ProjectName = "p";
  config::MetricConfig cpu = Metric("cpu", "cpu", 90);
  cpu.ThresholdType = "greater";
  c.MetricTypes = {{"主机", {cpu}}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    World w;
    if (!tc.before.empty()) w.Set({{"cpu", tc.before}});
    const Snapshot before = SnapshotOf(Collect(c, w), "1");
    w.Set({});
    if (!tc.after.empty()) w.Set({{"cpu", tc.after}});
    const Snapshot after = SnapshotOf(Collect(c, w), "2");
    const Changes got = Compare(&before, after);
    EXPECT_EQ(Describe(got.alerting), tc.alerting);
    EXPECT_EQ(Describe(got.recovered), tc.recovered);
  }
}

// Only a check that could not run counts as failing: a query that answers
// with no samples is "no data", while an answer whose every sample lacks a
// configured label left the check without any row it could show.
TEST(Changes, NoDataIsNotAFailureButEverySampleDroppedIs) {
  const config::Config c = TwoGroups();
  World w;
  w.Set({{"cpu", {At("a", 10)}}, {"mem", {At("a", 50)}}, {"disk", {At("a", 10)}}});
  const Snapshot first = SnapshotOf(Collect(c, w), "1");
  const prometheus::Sample unlabelled{{{"job", "node"}}, 10, 0};
  w.Set({{"cpu", {}}, {"mem", {unlabelled}}, {"disk", {At("a", 10)}}});
  const Snapshot second = SnapshotOf(Collect(c, w), "2");
  const Changes changes = Compare(&first, second);
  EXPECT_THAT(Describe(changes.newly_failing), ElementsAre("主机/mem"));
  EXPECT_THAT(Describe(changes.newly_working), IsEmpty());
}

TEST(Changes, NoPreviousReportNoChanges) {
  config::Config c = TwoGroups();
  World w;
  w.Set({{"cpu", {At("a", 99)}}});
  const Snapshot s = SnapshotOf(Collect(c, w), "x");
  const Changes got = Compare(nullptr, s);
  EXPECT_FALSE(got.has_previous);
  EXPECT_TRUE(got.empty());
}

// ---- The report as data ------------------------------------------------------

const std::vector<std::string> kHostile = {"say \"hi\"\\", "two\nlines", "</script><script>alert(1)</script>",
                                           "bad \xff\xfe utf8", "tab\there \u2028"};

TEST(ReportJSON, RoundTripsHostileLabelsAndNumbersJSONCannotHold) {
  config::Config c;
  c.ProjectName = "p \"q\"";
  c.MetricTypes = {{"T", {Metric("m", "m", 1), Metric("failing", "nope", 1)}}};
  World w;
  std::vector<prometheus::Sample> samples;
  for (const std::string& h : kHostile) samples.push_back(At(h, 2));
  samples.push_back(At("nan", std::nan("")));
  samples.push_back(At("inf", -INFINITY));
  w.Set({{"m", samples}});
  const Snapshot s = SnapshotOf(Collect(c, w), "inspection_report_x.html");
  const std::string text = ToJSON(s);

  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(simdjson::padded_string(text)).get(root), simdjson::SUCCESS) << text;
  int64_t schema = 0;
  ASSERT_EQ(root["schema"].get(schema), simdjson::SUCCESS);
  EXPECT_EQ(schema, 1);
  EXPECT_THAT(text, Not(HasSubstr("</script>")));

  absl::StatusOr<Snapshot> back = FromJSON(text);
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(back->project, "p \"q\"");
  EXPECT_EQ(back->counts.total, 7);
  EXPECT_EQ(back->counts.critical, 5);  // 2 > 1; NaN and -Inf are not
  ASSERT_EQ(back->groups.size(), 1u);
  ASSERT_EQ(back->groups[0].metrics.size(), 2u);
  EXPECT_FALSE(back->groups[0].metrics[0].failed);
  EXPECT_TRUE(back->groups[0].metrics[1].failed);
  std::vector<std::string> values;
  for (const Row& r : back->groups[0].metrics[0].rows) values.push_back(r.labels.at(0).value);
  std::vector<std::string> want = kHostile;
  want[3] = "bad \uFFFD\uFFFD utf8";  // invalid bytes cannot survive JSON
  want.push_back("nan");
  want.push_back("inf");
  std::sort(values.begin(), values.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(values, want);
  for (const Row& r : back->groups[0].metrics[0].rows) {
    if (r.labels[0].value == "nan") EXPECT_TRUE(std::isnan(r.value));
    if (r.labels[0].value == "inf") EXPECT_EQ(r.value, -INFINITY);
  }
  EXPECT_EQ(back->groups[0].stats.TotalCount, 7);
}

// A host that stopped reporting between two reports, with on_vanish and
// no_data: counted rows and the listing survive the data file, the next
// report still lists the host with its first sighting, and a vanished
// series is no recovery.
TEST(Vanished, ListedCountedAndCarriedThroughTheDataFile) {
  config::Config c = TwoGroups();
  c.MetricTypes[0].Metrics[0].OnVanish = config::Escalation::kWarning;
  c.MetricTypes[0].Metrics[1].NoData = config::Escalation::kCritical;
  World w;
  w.Set({{"cpu", {At("a", 10), At("b", 95)}}, {"mem", {At("a", 1)}}, {"disk", {At("a", 1)}}});
  const Snapshot first = SnapshotOf(Collect(c, w), "inspection_report_20261217_080000.html");

  auto next = [&](const Snapshot& previous, const std::string& file) {
    logging::Capture quiet;
    metrics::Collector collector = metrics::NewCollector(w.api(), c);
    report::ReportData data = *collector.CollectMetrics();
    collector.CompareWithPrevious(data, HistoryOf(previous));
    for (auto& [type, group] : data.MetricGroups) group.Stats = report::internal::ComputeStats(group);
    absl::StatusOr<Snapshot> back = FromJSON(ToJSON(SnapshotOf(data, file)));
    EXPECT_TRUE(back.ok()) << back.status();
    return *back;
  };
  w.Set({{"cpu", {At("a", 10)}}, {"mem", {}}, {"disk", {At("a", 1)}}});
  const Snapshot second = next(first, "inspection_report_20261217_090000.html");
  EXPECT_EQ(second.previous_file, "inspection_report_20261217_080000.json");
  ASSERT_EQ(second.vanished.size(), 2u);  // cpu b, and mem a (mem answers nothing now)
  EXPECT_EQ(second.vanished[0].metric, "cpu");
  EXPECT_EQ(second.vanished[0].row.labels[0].value, "b");
  EXPECT_EQ(second.vanished[0].row.value, 95);
  EXPECT_EQ(second.vanished[0].row.status, "critical");
  EXPECT_EQ(second.vanished[0].counted, "warning");
  EXPECT_EQ(second.vanished[1].metric, "mem");
  EXPECT_EQ(second.vanished[1].counted, "");
  // cpu a, the counted vanished b; mem's no-data row; disk a.
  EXPECT_EQ(second.counts.total, 4);
  EXPECT_EQ(second.counts.warning, 1);
  EXPECT_EQ(second.counts.critical, 1);
  const std::vector<Row>& cpu = second.groups[0].metrics[0].rows;
  ASSERT_EQ(cpu.size(), 2u);
  EXPECT_TRUE(cpu[1].vanished);
  EXPECT_EQ(ValueText(cpu[1], "%"), "已消失");
  ASSERT_EQ(second.groups[0].metrics[1].rows.size(), 1u);
  EXPECT_TRUE(second.groups[0].metrics[1].rows[0].no_data);
  EXPECT_EQ(ValueText(second.groups[0].metrics[1].rows[0], "%"), "无数据");

  const Changes changes = Compare(&first, second);
  EXPECT_THAT(Describe(changes.recovered), IsEmpty());  // b did not recover: it is gone
  EXPECT_THAT(Describe(changes.alerting), ElementsAre("主机/mem/-:->critical"));
  EXPECT_THAT(Title(second), testing::EndsWith(" · 严重 1 · 警告 1 · 消失 2"));
  const std::string text = PlainSummary(second, changes, "", 1);
  EXPECT_THAT(text, HasSubstr("\n消失的序列（2）\n- 主机 / cpu {主机=b}: 最后 95.00 %（严重），最后出现 "));
  EXPECT_THAT(text, HasSubstr("\n- 还有 1 条"));
  EXPECT_LT(text.find("消失的序列"), text.find("- 严重 "));
  EXPECT_THAT(WebhookBody(second, changes, "", 1), HasSubstr("\"vanished\":2,\"vanished_series\":[{\"group\":\"主机\","
                                                             "\"metric\":\"cpu\",\"labels\":{\"主机\":\"b\"}"));

  // Still gone one report later: listed again, last seen when it was.
  const Snapshot third = next(second, "inspection_report_20261217_100000.html");
  ASSERT_EQ(third.vanished.size(), 2u);
  EXPECT_EQ(third.vanished[0].last_seen, first.generated);
  EXPECT_EQ(third.counts.warning, 1);
  EXPECT_THAT(Describe(Compare(&second, third).alerting), IsEmpty());
}

TEST(ReportJSON, RefusesOtherSchemasAndBrokenText) {
  EXPECT_THAT(FromJSON(R"({"schema":2,"groups":[]})").status().message(), HasSubstr("schema 2, want 1"));
  EXPECT_FALSE(FromJSON("{\"schema\":1,").ok());
  EXPECT_FALSE(FromJSON("{\"schema\":1}").ok());
}

// ---- Text templates ------------------------------------------------------------

TEST(TextTemplate, JsonKeepsHostileValuesInsideTheirString) {
  tmpl::Template t("t");
  t.TextMode();
  ASSERT_TRUE(t.Parse(R"({"v": {{json .V}}, "raw": "{{.R}}", "list": {{json .L}}})").ok());
  for (const std::string& h : kHostile) {
    SCOPED_TRACE(h);
    std::string out;
    ASSERT_TRUE(t.Execute(&out, tmpl::Value::MakeRecord({{"V", tmpl::Value::Text(h)},
                                                         {"R", tmpl::Value::Text("a<b&c")},
                                                         {"L", tmpl::Value::MakeList({tmpl::Value::Float(1.5),
                                                                                      tmpl::Value::Text(h)})}}))
                    .ok());
    // Text mode prints values unescaped: no HTML entities.
    EXPECT_THAT(out, HasSubstr("\"raw\": \"a<b&c\""));
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(simdjson::padded_string(out)).get(root), simdjson::SUCCESS) << out;
    std::string_view v;
    ASSERT_EQ(root["v"].get(v), simdjson::SUCCESS);
    if (h.find('\xff') == std::string::npos) EXPECT_EQ(v, h);
  }
}

// ---- Webhooks ------------------------------------------------------------------

using Receiver = support::WebhookReceiver;

struct Fixture {
  support::TempDir dir{"delivery"};
  report::Dirs dirs;
  Fixture() {
    dirs.Reports = (dir.path() / "reports").string();
    dirs.Templates = SourceDir() + "/templates";
    std::filesystem::create_directory(dirs.Reports);
  }
};

std::string JSONText(simdjson::dom::element e, std::string_view key) {
  std::string_view v;
  if (e[key].get(v) != simdjson::SUCCESS) return "<missing>";
  return std::string(v);
}

TEST(Webhook, FailureIsRetriedAndDeliveredOnceWithChangesAndReportData) {
  Fixture f;
  Receiver receiver({500});
  config::Config c = TwoGroups();
  c.ExternalURL = "https://promspect.example.com/";
  c.Delivery.On = {"request"};
  c.Delivery.Webhooks = {{receiver.url(), "", ""}};
  World w;
  w.Set({{"cpu", {At("a", 10), At("b", 95)}}, {"mem", {At("a", 50)}}, {"disk", {At("x\"</script>\n", 99)}}});
  std::vector<int> pauses;
  Options options;
  options.backoff = [&pauses](int attempt) {
    pauses.push_back(attempt);
    return absl::Milliseconds(1);
  };
  Deliverer deliverer(options);
  const auto settings = std::make_shared<const Settings>(c);

  report::ReportData first = Collect(c, w);
  absl::StatusOr<report::Published> published1 = report::Publish(first, f.dirs);
  ASSERT_TRUE(published1.ok()) << published1.status();
  const absl::StatusOr<std::string> path1 = published1->Page();
  // Only requests are delivered here: a scheduled report writes its data
  // and sends nothing.
  deliverer.ReportPublished(first, *published1, Trigger::kSchedule, settings);
  deliverer.WaitIdle();
  EXPECT_THAT(receiver.bodies(), IsEmpty());
  const std::string json1 = path1->substr(0, path1->size() - 5) + ".json";
  ASSERT_TRUE(std::filesystem::exists(json1));
  // The next report comes within the same second; file the first one under
  // an earlier name, as a report of yesterday.
  std::filesystem::rename(json1, f.dirs.Reports + "/inspection_report_20000101_000000.json");

  w.Set({{"cpu", {At("a", 97), At("b", 20)}}, {"disk", {At("x\"</script>\n", 99)}}});
  report::ReportData second = Collect(c, w);
  absl::StatusOr<report::Published> published2 = report::Publish(second, f.dirs);
  ASSERT_TRUE(published2.ok());
  const absl::StatusOr<std::string> path2 = published2->Page();
  const std::string html = support::ReadFile(*path2);
  deliverer.ReportPublished(second, *published2, Trigger::kRequest, settings);
  deliverer.WaitIdle();

  EXPECT_EQ(pauses, std::vector<int>{1});
  const std::vector<std::string> bodies = receiver.bodies();
  ASSERT_EQ(bodies.size(), 2u);  // the 500, then the one delivery
  EXPECT_EQ(bodies[0], bodies[1]);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(simdjson::padded_string(bodies[1])).get(root), simdjson::SUCCESS) << bodies[1];
  EXPECT_EQ(JSONText(root, "project"), "生产集群");
  EXPECT_THAT(JSONText(root, "title"), HasSubstr("· 严重 2 · 警告 0"));
  const std::string name = path2->substr(path2->rfind('/') + 1);
  EXPECT_EQ(JSONText(root, "url"), "https://promspect.example.com/reports/" + name);
  int64_t critical = 0;
  ASSERT_EQ(root["counts"]["critical"].get(critical), simdjson::SUCCESS);
  EXPECT_EQ(critical, 2);
  simdjson::dom::element changes = root["changes"];
  // The data file names the report it belongs to.
  EXPECT_EQ(JSONText(changes, "previous_file"), path1->substr(path1->rfind('/') + 1));
  std::vector<std::string> seen;
  for (std::string_view list : {"alerting", "recovered", "newly_failing", "newly_working"}) {
    for (simdjson::dom::element e : changes[list].get_array()) {
      std::string inst;
      simdjson::dom::element labels;
      if (e["labels"].get(labels) == simdjson::SUCCESS) inst = JSONText(labels, "主机");
      seen.push_back(absl::StrCat(std::string(list), ":", JSONText(e, "metric"), inst.empty() ? "" : "/", inst));
    }
  }
  EXPECT_THAT(seen, ElementsAre("alerting:cpu/a", "recovered:cpu/b", "newly_failing:mem"));
  std::string_view hostile;
  ASSERT_EQ(root["alerts"].at(1)["labels"]["主机"].get(hostile), simdjson::SUCCESS);
  EXPECT_EQ(hostile, "x\"</script>\n");
  // Delivery leaves the report as it was.
  EXPECT_EQ(support::ReadFile(*path2), html);
}

TEST(Webhook, ShippedTemplatesGiveJSONWithHostileLabels) {
  config::Config c = TwoGroups();
  c.ExternalURL = "https://promspect.example.com";
  World w;
  std::vector<prometheus::Sample> samples;
  for (const std::string& h : kHostile) samples.push_back(At(h, 99));
  w.Set({{"cpu", samples}, {"mem", {At("a", 1)}}});
  const Snapshot before = SnapshotOf(Collect(c, w), "inspection_report_1.html");
  w.Set({{"cpu", samples}, {"disk", {At("\"}\n", 99)}}});
  const Snapshot s = SnapshotOf(Collect(c, w), "inspection_report_2.html");
  const Changes changes = Compare(&before, s);
  for (const char* name : {"slack.json", "wecom.json"}) {
    SCOPED_TRACE(name);
    config::WebhookConfig hook{"http://x", "", SourceDir() + "/templates/webhook/" + name};
    absl::StatusOr<std::string> body = RenderWebhookBody(hook, s, changes, ReportURL(c.ExternalURL, s));
    ASSERT_TRUE(body.ok()) << body.status();
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(simdjson::padded_string(*body)).get(root), simdjson::SUCCESS) << *body;
    std::string_view text;
    if (std::string(name) == "slack.json") {
      ASSERT_EQ(root["text"].get(text), simdjson::SUCCESS);
      EXPECT_THAT(std::string(text), HasSubstr("<https://promspect.example.com/reports/inspection_report_2.html|"));
    } else {
      EXPECT_EQ(JSONText(root, "msgtype"), "markdown");
      ASSERT_EQ(root["markdown"]["content"].get(text), simdjson::SUCCESS);
      EXPECT_THAT(std::string(text), HasSubstr("](https://promspect.example.com/reports/inspection_report_2.html)"));
    }
    // Hostile labels read as text: no tag, no row of their own.
    if (std::string(name) == "slack.json") {
      EXPECT_THAT(std::string(text), HasSubstr("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"));
    } else {
      EXPECT_THAT(std::string(text), HasSubstr("\\</script\\>\\<script\\>alert\\(1\\)\\</script\\>"));
    }
    EXPECT_THAT(std::string(text), Not(HasSubstr("two\nlines")));
    EXPECT_THAT(std::string(text), HasSubstr("two\\"));
    EXPECT_THAT(std::string(text), HasSubstr("检查失败 主机 / mem"));
    EXPECT_THAT(std::string(text), HasSubstr("[生产集群] 巡检报告"));
  }
}

// Markup in label values reads as text in each shipped chat template: the
// body is valid JSON, and no link, mention, emphasis, special command or
// extra row comes out of a value.
TEST(Webhook, MarkupInValuesIsInert) {
  struct Case {
    std::string label;
    std::string slack_want;   // what the Slack text shows for it
    std::string wecom_want;   // what the WeCom markdown shows for it
  };
  const Case kCases[] = {
      {"<!channel>", "&lt;!channel&gt;", "\\<\\!channel\\>"},
      {"<http://x|click>", "&lt;http://x|click&gt;", "\\<http://x\\|click\\>"},
      {"[link](http://x)", "[link](http://x)", "\\[link\\]\\(http://x\\)"},
      {"@all", "@\xE2\x80\x8B" "all", "@\xE2\x80\x8B" "all"},
      {"*bold* _it_ `code`", "*bold* _it_ `code`", "\\*bold\\* \\_it\\_ \\`code\\`"},
      {"a & b", "a &amp; b", "a & b"},
      {"row\n- 严重 forged", "row\\n- 严重 forged", "row\\\\n- 严重 forged"},
      // Bidirectional overrides and isolates would reorder the line around them.
      {"db\u202E1-\u2066x\u2069", "db\\u202e1-\\u2066x\\u2069", "db\\u202e1-\\u2066x\\u2069"},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.label);
    config::Config c = TwoGroups();
    World w;
    w.Set({{"cpu", {At(tc.label, 99)}}});
    const Snapshot s = SnapshotOf(Collect(c, w), "inspection_report_1.html");
    for (const char* name : {"slack.json", "wecom.json"}) {
      SCOPED_TRACE(name);
      const bool slack = std::string(name) == "slack.json";
      config::WebhookConfig hook{"http://x", "", SourceDir() + "/templates/webhook/" + name};
      absl::StatusOr<std::string> body = RenderWebhookBody(hook, s, Changes{}, "");
      ASSERT_TRUE(body.ok()) << body.status();
      simdjson::dom::parser parser;
      simdjson::dom::element root;
      ASSERT_EQ(parser.parse(simdjson::padded_string(*body)).get(root), simdjson::SUCCESS) << *body;
      std::string_view text;
      ASSERT_EQ((slack ? root["text"] : root["markdown"]["content"]).get(text), simdjson::SUCCESS);
      EXPECT_THAT(std::string(text), HasSubstr(absl::StrCat("{主机=", slack ? tc.slack_want : tc.wecom_want, "}")));
      // The value is the row's whole text: nothing of it starts a row.
      EXPECT_THAT(std::string(text), Not(HasSubstr("\n- 严重 forged")));
    }
  }
}

// 5,000 series, 1,250 of them warning and 1,250 critical, with long labels
// and a previous report to change from: every message stays bounded, the
// chat bodies within their platform's limit, cut at a row boundary.
TEST(Messages, AReportOf5000SeriesGivesBoundedMessages) {
  config::Config c = TwoGroups();
  c.ExternalURL = "https://promspect.example.com";
  World w;
  auto series = [](double base) {
    std::vector<prometheus::Sample> out;
    for (int i = 0; i < 2500; ++i) {
      const double v = i % 2 == 0 ? base + i * 0.001 : 10;
      out.push_back(At(absl::StrCat("node-", i, "-", std::string(40, 'x'), "-数据中心"), v));
    }
    return out;
  };
  w.Set({{"cpu", series(80)}, {"disk", series(70)}});
  const Snapshot before = SnapshotOf(Collect(c, w), "inspection_report_1.html");
  w.Set({{"cpu", series(91.123456789)}, {"disk", series(86.5)}});
  const Snapshot s = SnapshotOf(Collect(c, w), "inspection_report_2.html");
  const Changes changes = Compare(&before, s);
  ASSERT_GT(changes.alerting.size(), 1000u);
  const std::string url = ReportURL(c.ExternalURL, s);

  const std::string html = EmailHTML(s, changes, url);
  const std::string text = PlainSummary(s, changes, url);
  const std::string generic = WebhookBody(s, changes, url);
  EXPECT_LT(html.size(), 40000u);
  EXPECT_LT(text.size(), 16000u);
  EXPECT_LT(generic.size(), 40000u);
  // 20 alert rows, the worst first, then the rest counted with the link.
  EXPECT_THAT(text, HasSubstr(absl::StrCat("- 还有 ", s.counts.critical + s.counts.warning - 20,
                                           " 条 查看报告: ", url)));
  // The farthest past its threshold, relative to it: disk 89.00 over 85
  // before cpu 93.62 over 90.
  EXPECT_THAT(text, HasSubstr("- 严重 磁盘 / disk {主机=node-2498-"));
  EXPECT_THAT(text, HasSubstr("89.00 % (阈值 > 85 %)"));
  EXPECT_THAT(text, Not(HasSubstr("{主机=node-0-")));
  EXPECT_THAT(text, Not(HasSubstr("- 严重 主机 / cpu")));
  EXPECT_THAT(generic, HasSubstr(absl::StrCat("\"alerts_omitted\":", s.counts.critical + s.counts.warning - 20)));
  for (const char* name : {"slack.json", "wecom.json"}) {
    SCOPED_TRACE(name);
    config::WebhookConfig hook{"http://x", "", SourceDir() + "/templates/webhook/" + name};
    absl::StatusOr<std::string> body = RenderWebhookBody(hook, s, changes, url);
    ASSERT_TRUE(body.ok()) << body.status();
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(simdjson::padded_string(*body)).get(root), simdjson::SUCCESS);
    const bool slack = std::string(name) == "slack.json";
    std::string_view content;
    ASSERT_EQ((slack ? root["text"] : root["markdown"]["content"]).get(content), simdjson::SUCCESS);
    EXPECT_LE(content.size(), slack ? kMrkdwnLimit : kMarkdownLimit);
    // Whole rows only, then the note, and the link last.
    EXPECT_TRUE(std::string(content).ends_with(slack ? "|查看报告>" : "(https://promspect.example.com/reports/inspection_report_2.html)"))
        << content;
    if (!slack) EXPECT_THAT(std::string(content), HasSubstr("……消息过长，另有 "));
  }
  // Without markup limits nothing is cut.
  EXPECT_THAT(MarkdownSummary(s, changes, url, kDefaultMaxRows, 0), Not(HasSubstr("消息过长")));
  // max_rows bounds every list; with 1 only the very worst row shows.
  const std::string one = PlainSummary(s, changes, url, 1);
  EXPECT_THAT(one, HasSubstr("{主机=node-2498-"));
  EXPECT_THAT(one, Not(HasSubstr("{主机=node-2496-")));
}

// A report whose every check failed (Prometheus unreachable) says so first
// in each message, with each check's reason before anything else.
TEST(Messages, AllFailedSaysSoFirst) {
  config::Config c = TwoGroups();
  World w;  // answers nothing: every query fails
  const Snapshot s = SnapshotOf(Collect(c, w), "inspection_report_1.html");
  ASSERT_TRUE(AllFailed(s));
  const std::string text = PlainSummary(s, Changes{}, "");
  EXPECT_TRUE(text.starts_with("全部 3 项检查均未完成，本报告不含任何检查结果\n")) << text;
  // The title leads with what could not run, not with counts of nothing.
  EXPECT_THAT(text, testing::ContainsRegex("\n\\[生产集群\\] 巡检未完成: 全部 3 项检查未能运行 · 巡检报告 [0-9: -]+\n"));
  EXPECT_THAT(text, HasSubstr("未完成的检查（3）\n- 主机 / cpu: server error: 503\n- 主机 / mem: server error: 503\n"
                              "- 磁盘 / disk: server error: 503"));
  const std::string html = EmailHTML(s, Changes{}, "");
  EXPECT_LT(html.find("全部 3 项检查均未完成"), html.find("<h2"));
  EXPECT_LT(html.find("未完成的检查（3）"), html.find("严重与警告"));
  EXPECT_THAT(html, HasSubstr("无（没有检查完成）"));
  const std::string generic = WebhookBody(s, Changes{}, "");
  EXPECT_THAT(generic, HasSubstr("\"incomplete\":3,\"incomplete_checks\":[{\"group\":\"主机\",\"metric\":\"cpu\","
                                 "\"reason\":\"server error: 503\"}"));
  EXPECT_THAT(Title(s), testing::StartsWith("[生产集群] 巡检未完成: 全部 3 项检查未能运行"));
  // A clean report's generic body has no incomplete keys at all.
  w.Set({{"cpu", {At("a", 1)}}, {"mem", {At("a", 1)}}, {"disk", {At("a", 1)}}});
  const Snapshot clean = SnapshotOf(Collect(c, w), "inspection_report_2.html");
  EXPECT_THAT(WebhookBody(clean, Changes{}, ""), Not(HasSubstr("incomplete")));
  EXPECT_THAT(Title(clean), Not(HasSubstr("未完成")));
}

TEST(Webhook, LogShowsNoTokenAndUrlFileIsRead) {
  EXPECT_EQ(RedactURL("https://hooks.slack.com/services/T0/B0/SECRET"), "https://hooks.slack.com/…");
  EXPECT_EQ(RedactURL("https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=SECRET"), "https://qyapi.weixin.qq.com/…");
  EXPECT_EQ(RedactURL("https://example.com?key=SECRET"), "https://example.com/?…");
  EXPECT_EQ(RedactURL("https://user:SECRET@example.com"), "https://example.com");
  EXPECT_EQ(RedactURL("not a url"), "(invalid url)");

  support::TempDir dir("hook");
  support::WriteFile(dir.path() / "url", "  https://example.com/t/SECRET \n");
  config::WebhookConfig hook{"", (dir.path() / "url").string(), ""};
  EXPECT_EQ(*WebhookURL(hook), "https://example.com/t/SECRET");
  hook.URLFile = (dir.path() / "missing").string();
  EXPECT_THAT(WebhookURL(hook).status().message(), HasSubstr("reading url_file"));
}

TEST(Webhook, PostErrorsNameTheReasonNotTheURL) {
  Receiver receiver({404});
  absl::Status s = PostJSON(receiver.url(), "{}");
  EXPECT_EQ(s.message(), "HTTP 404");
  // A port nothing listens on: connection refused.
  std::string closed;
  {
    Receiver gone({});
    closed = gone.url();
  }
  s = PostJSON(closed, "{}");
  EXPECT_THAT(s.message(), HasSubstr("connection: "));
  EXPECT_THAT(s.message(), Not(HasSubstr("SECRET")));
  EXPECT_FALSE(PostJSON("file:///etc/passwd", "{}").ok());
}

// A receiver's http_config: a private CA, credentials from files, and
// what fails when they are missing, each naming the key, never the URL.
TEST(Webhook, HttpConfigReachesTheReceiver) {
  support::TempDir dir("hook_http");
  const support::Certificate cert = support::MakeCertificate(dir.path());
  support::WriteFile(dir.path() / "password", "pw-from-file\n");
  support::WriteFile(dir.path() / "token", "tok-123\n");
  const std::string missing = (dir.path() / "missing").string();
  auto http = [](auto fill) {
    config::HTTPClientConfig c;
    fill(c);
    return std::optional<config::HTTPClientConfig>(c);
  };
  struct Case {
    std::string name;
    bool tls;
    std::optional<config::HTTPClientConfig> http;
    std::string want_error;  // "" for delivered
    std::string want_authorization;
  };
  const Case kCases[] = {
      {"private CA trusted by ca_file", true,
       http([&](auto& c) { c.TLSConfig.CAFile = cert.cert.string(); }), "", ""},
      {"private CA without http_config", true, std::nullopt, "TLS: ", ""},
      {"private CA, insecure_skip_verify", true,
       http([&](auto& c) { c.TLSConfig.InsecureSkipVerify = true; }), "", ""},
      {"server_name not on the certificate", true,
       http([&](auto& c) {
         c.TLSConfig.CAFile = cert.cert.string();
         c.TLSConfig.ServerName = "chat.example";
       }),
       "TLS: tls: failed to verify certificate: x509: certificate is not valid for \"chat.example\"", ""},
      {"basic_auth with password_file", false,
       http([&](auto& c) { c.BasicAuth = config::BasicAuth{"bot", "", (dir.path() / "password").string()}; }), "",
       "Basic " + absl::Base64Escape("bot:pw-from-file")},
      {"bearer credentials_file", false,
       http([&](auto& c) {
         c.Authorization = config::Authorization{"Bearer", "", (dir.path() / "token").string()};
       }),
       "", "Bearer tok-123"},
      {"password_file missing", false,
       http([&](auto& c) { c.BasicAuth = config::BasicAuth{"bot", "", missing}; }),
       "connection: reading basic_auth.password_file: open " + missing + ": no such file or directory", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Receiver receiver({}, c.tls ? &cert : nullptr);
    const absl::Status s = PostJSON(receiver.url(), "{\"a\":1}", c.http);
    if (c.want_error.empty()) {
      ASSERT_TRUE(s.ok()) << s;
      EXPECT_THAT(receiver.bodies(), ElementsAre("{\"a\":1}"));
      EXPECT_THAT(receiver.authorizations(), ElementsAre(c.want_authorization));
    } else {
      EXPECT_THAT(std::string(s.message()), HasSubstr(c.want_error));
      EXPECT_THAT(std::string(s.message()), Not(HasSubstr("SECRET")));
      EXPECT_THAT(receiver.bodies(), IsEmpty());
    }
  }
}

// The same keys in the configuration file, checked by the one decoder of
// prometheus_http_config, its messages naming the receiver.
TEST(Webhook, HttpConfigIsReadFromTheFile) {
  absl::StatusOr<config::Config> c = config::Parse(
      "delivery:\n  webhooks:\n    - url: https://chat.example/hook\n      http_config:\n"
      "        basic_auth: {username: bot, password_file: pw}\n"
      "        tls_config: {ca_file: ca.pem, server_name: chat.internal}\n"
      "        proxy_url: http://proxy:3128\n        follow_redirects: false\n");
  ASSERT_TRUE(c.ok()) << c.status();
  const std::optional<config::HTTPClientConfig>& http = c->Delivery.Webhooks.at(0).HTTPConfig;
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(http->BasicAuth->PasswordFile, "pw");
  EXPECT_EQ(http->TLSConfig.ServerName, "chat.internal");
  EXPECT_EQ(http->ProxyURL, "http://proxy:3128");
  EXPECT_FALSE(http->FollowRedirects);
  absl::StatusOr<config::Config> bad = config::Parse(
      "delivery:\n  webhooks:\n    - url: https://chat.example/hook\n      http_config:\n"
      "        basic_auth: {username: bot, passwrd: x}\n");
  EXPECT_THAT(std::string(bad.status().message()),
              HasSubstr("field passwrd not found in delivery.webhooks[0].http_config.basic_auth"));
}

// A delivery held to a claim starts, and each attempt of it, only while the
// claim is held; the hold is told when the delivery ended either way.
TEST(Deliverer, AHeldDeliveryStopsOnceItsClaimIsLost) {
  struct Case {
    std::string name;
    // Whether the claim is held, given the requests the receiver has had.
    bool (*held)(size_t requests);
    size_t requests;
    std::string log;
    std::string withheld;  // the counter's line
  };
  const Case kCases[] = {
      {"held throughout", [](size_t) { return true; }, 2, "报告已投递 webhook ", "withheld_total 0\n"},
      {"lost before it starts", [](size_t) { return false; }, 0, "报告投递未开始（定时任务的认领已失效）: ",
       "withheld_total 1\n"},
      {"lost after the first attempt", [](size_t n) { return n == 0; }, 1, "报告投递停止 webhook ",
       "withheld_total 0\n"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    Receiver receiver({500});
    config::Config c = TwoGroups();
    c.Delivery.On = {"schedule"};
    c.Delivery.Webhooks = {{receiver.url(), "", ""}};
    World w;
    w.Set({{"cpu", {At("a", 99)}}});
    observe::Metrics metrics;
    metrics.HAEnabled();
    Options options;
    options.backoff = [](int) { return absl::Milliseconds(1); };
    Deliverer deliverer(options, &metrics);
    report::ReportData data = Collect(c, w);
    absl::StatusOr<report::Published> published = report::Publish(data, f.dirs);
    ASSERT_TRUE(published.ok()) << published.status();
    auto hold = std::make_shared<Hold>([&receiver, &k] { return k.held(receiver.bodies().size()); });
    logging::Capture log;
    deliverer.ReportPublished(data, *published, Trigger::kSchedule, std::make_shared<const Settings>(c), hold);
    hold->WaitEnded();
    EXPECT_EQ(receiver.bodies().size(), k.requests);
    EXPECT_THAT(log.Text(), HasSubstr(k.log));
    EXPECT_THAT(metrics.Exposition(), HasSubstr("\npromspect_ha_deliveries_" + k.withheld));
  }
}

TEST(Deliverer, WithoutTheKeysNothingIsWritten) {
  Fixture f;
  config::Config c = TwoGroups();
  World w;
  w.Set({{"cpu", {At("a", 1)}}});
  Deliverer deliverer;
  const auto settings = std::make_shared<const Settings>(c);
  report::ReportData data = Collect(c, w);
  absl::StatusOr<report::Published> published = report::Publish(data, f.dirs);
  ASSERT_TRUE(published.ok());
  const absl::StatusOr<std::string> path = published->Page();
  deliverer.ReportPublished(data, *published, Trigger::kRequest, settings);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(f.dirs.Reports)) files.push_back(e.path().filename());
  EXPECT_EQ(files.size(), 1u);
}

TEST(Deliverer, ReportJSONIsWrittenBesideTheReport) {
  Fixture f;
  config::Config c = TwoGroups();
  c.ReportJSON = true;
  World w;
  w.Set({{"cpu", {At("a", 99)}}});
  Deliverer deliverer;
  const auto settings = std::make_shared<const Settings>(c);
  report::ReportData data = Collect(c, w);
  absl::StatusOr<report::Published> published = report::Publish(data, f.dirs);
  ASSERT_TRUE(published.ok());
  const absl::StatusOr<std::string> path = published->Page();
  deliverer.ReportPublished(data, *published, Trigger::kRequest, settings);
  const std::string json = support::ReadFile(path->substr(0, path->size() - 5) + ".json");
  absl::StatusOr<Snapshot> s = FromJSON(json);
  ASSERT_TRUE(s.ok()) << s.status() << json;
  EXPECT_EQ(s->file, path->substr(path->rfind('/') + 1));
  EXPECT_EQ(s->counts.critical, 1);
  // Nothing else: no hidden temporary file stays behind.
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(f.dirs.Reports)) ++n;
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace delivery
