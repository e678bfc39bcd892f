// Checks that could not be completed, from a Prometheus answer over HTTP to
// the shipped report template: a failed query, an answer of another kind, and
// samples dropped for lack of a configured label are each listed with their
// reason, beside the records, which keep their meaning.

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/log/log.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "metrics/metrics.h"
#include "prometheus/client.h"
#include "report/report.h"
#include "support/fake_prometheus.h"
#include "support/files.h"

namespace report {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

config::MetricConfig Check(std::string name, std::string query, std::vector<std::pair<std::string, std::string>> labels) {
  config::MetricConfig m;
  m.Name = std::move(name);
  m.Query = std::move(query);
  m.Threshold = 80;
  m.Unit = "%";
  m.Labels = std::move(labels);
  return m;
}

const std::vector<std::pair<std::string, std::string>> kInstance = {{"instance", "实例"}};

// Answers by query text, as a Prometheus server would.
support::FakeAnswer Answer(const support::FakeRequest& r) {
  const std::string q = r.params.count("query") ? r.params.at("query") : "";
  if (q == "rate(up[5m]") {
    return support::Json(
        support::ErrorBody("bad_data", "invalid parameter \"query\": 1:11: parse error: unclosed left parenthesis"),
        400);
  }
  if (q == "scalar(up)") return support::Json(support::ScalarBody("1"));
  if (q == "up[5m]") return support::Json(support::MatrixBody({{{{"__name__", "up"}}, {{support::kFakeTime, "1"}}}}));
  if (q == "all_missing") {
    return support::Json(support::VectorBody({{{{"job", "a"}}, "1"}, {{{"job", "b"}}, "2"}}));
  }
  if (q == "half_missing") {
    return support::Json(support::VectorBody({{{{"instance", "web-1"}}, "10"},
                                              {{{"job", "x"}}, "20"},
                                              {{{"instance", "web-2"}}, "90"},
                                              {{{"instance", ""}}, "30"}}));
  }
  if (q == "two_labels") {
    return support::Json(support::VectorBody({{{{"instance", "a"}, {"job", "j"}}, "1"},
                                              {{{"instance", "b"}}, "2"},
                                              {{{"other", "c"}}, "3"}}));
  }
  if (q == "nothing") return support::Json(support::VectorBody({}));
  return support::Json(support::VectorBody({{{{"instance", "ok-1"}}, "5"}}));
}

class IncompleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.ProjectName = "巡检";
    config_.MetricTypes = {
        {"可用性",
         {Check("正常", "up", kInstance), Check("语法错误", "rate(up[5m]", kInstance),
          Check("标量", "scalar(up)", kInstance), Check("矩阵", "up[5m]", kInstance)}},
        {"标签",
         {Check("全部缺标签", "all_missing", kInstance), Check("一半缺标签", "half_missing", kInstance),
          Check("两个标签", "two_labels", {{"instance", "实例"}, {"job", "任务"}})}},
    };
    absl::StatusOr<prometheus::Client> client = prometheus::NewClient(prom_.url());
    ASSERT_TRUE(client.ok()) << client.status();
    client_ = *client;
  }

  report::ReportData Collect() {
    absl::StatusOr<report::ReportData> data = metrics::NewCollector(client_.API, config_).CollectMetrics();
    EXPECT_TRUE(data.ok());
    return *std::move(data);
  }

  support::FakePrometheus prom_{Answer};
  prometheus::Client client_;
  config::Config config_;
};

std::string Describe(const IncompleteCheck& c) {
  std::string labels;
  for (const auto& [label, n] : c.MissingLabels) absl::StrAppend(&labels, " ", label, "=", n);
  return absl::StrCat(c.Type, " | ", c.Name, " | ", c.Query, " | ", c.Cause, " | ", c.Reason, " | ", c.Samples, "/",
                      c.Dropped, labels);
}

constexpr char kBadData[] = "bad_data: invalid parameter \"query\": 1:11: parse error: unclosed left parenthesis";

TEST_F(IncompleteTest, EachCheckThatCouldNotCompleteHasItsReason) {
  logging::Capture log;
  ReportData data = Collect();

  std::vector<std::string> all;
  for (const IncompleteCheck* c : AllIncomplete(data)) all.push_back(Describe(*c));
  // Groups in key order ("可用性" < "标签" in UTF-8), checks in configuration order.
  EXPECT_THAT(all,
              ElementsAre(absl::StrCat("可用性 | 语法错误 | rate(up[5m] | query_failed | ", kBadData, " | 0/0"),
                          "可用性 | 标量 | scalar(up) | unexpected_result | unexpected result type: scalar | 0/0",
                          "可用性 | 矩阵 | up[5m] | unexpected_result | unexpected result type: matrix | 0/0",
                          "标签 | 全部缺标签 | all_missing | samples_dropped | "
                          "2 of 2 samples dropped: missing label instance | 2/2 instance=2",
                          "标签 | 一半缺标签 | half_missing | samples_dropped | "
                          "2 of 4 samples dropped: missing label instance | 4/2 instance=2",
                          "标签 | 两个标签 | two_labels | samples_dropped | "
                          "2 of 3 samples dropped: missing label instance (1), missing label job (2) | 3/2 "
                          "instance=1 job=2"));
  EXPECT_EQ(data.MetricGroups.at("可用性").Incomplete.size(), 3u);
  EXPECT_EQ(data.MetricGroups.at("标签").Incomplete.size(), 3u);

  // The records keep their meaning: no entry for a failed query or another
  // kind of answer, an empty list when every sample was dropped, the kept
  // rows otherwise.
  const auto& up = data.MetricGroups.at("可用性").MetricsByName;
  EXPECT_EQ(up.size(), 1u);
  EXPECT_EQ(up.count("正常"), 1u);
  const auto& labelled = data.MetricGroups.at("标签").MetricsByName;
  EXPECT_THAT(labelled.at("全部缺标签"), IsEmpty());
  ASSERT_EQ(labelled.at("一半缺标签").size(), 2u);
  EXPECT_EQ(labelled.at("一半缺标签")[1].Labels[0].Value, "web-2");
  EXPECT_EQ(labelled.at("两个标签").size(), 1u);

  // The reason of a failed query is the text the log gives, and the log
  // says nothing new.
  EXPECT_THAT(log.Messages(), testing::Contains(absl::StrCat("警告: 查询指标 语法错误 失败: ", kBadData)));
  for (const std::string& line : log.Messages()) {
    EXPECT_THAT(line, Not(HasSubstr("samples dropped")));
    EXPECT_THAT(line, Not(HasSubstr("unexpected result type")));
  }
}

TEST_F(IncompleteTest, StatisticsCountOnlyTheRecords) {
  ReportData data = Collect();
  for (auto& [type, group] : data.MetricGroups) group.Stats = internal::ComputeStats(group);
  EXPECT_EQ(data.MetricGroups.at("可用性").Stats.TotalCount, 1);
  EXPECT_EQ(data.MetricGroups.at("标签").Stats.TotalCount, 3);
  EXPECT_EQ(data.MetricGroups.at("标签").Stats.CriticalCount, 1);  // web-2 at 90 against 80
}

// The shipped template: the block at the top with every check, its group and
// its reason; a count per group in the overview; the check in its section as
// a failure, or its kept rows with the drop count.
TEST_F(IncompleteTest, ShippedTemplateShowsTheBlockFirst) {
  support::TempDir dir("incomplete_report");
  std::filesystem::create_directories(dir.path() / "templates");
  std::filesystem::create_directories(dir.path() / "reports");
  std::filesystem::copy_file(std::filesystem::path(std::getenv("PROMSPECT_SOURCE_DIR")) / "templates/report.html",
                             dir.path() / "templates/report.html");
  config_.MetricTypes.push_back({"干净", {Check("只有正常", "up", kInstance)}});
  ReportData data = Collect();
  logging::Capture log;
  absl::StatusOr<std::string> path =
      GenerateReport(data, Dirs{(dir.path() / "reports").string(), (dir.path() / "templates").string()});
  ASSERT_TRUE(path.ok()) << path.status();
  const std::string page = support::ReadFile(*path);

  const size_t block = page.find("未完成的检查（6）");
  const size_t overview = page.find("概览");
  const size_t first_group = page.find("<section id=\"type-");
  ASSERT_NE(block, std::string::npos) << page;
  EXPECT_LT(block, overview);
  EXPECT_LT(overview, first_group);
  const std::string listing = page.substr(block, overview - block);
  for (const std::string& row : {
           std::string("<td><a href=\"#type-%e5%8f%af%e7%94%a8%e6%80%a7\">可用性</a></td>\n        <td>语法错误</td>\n"
                       "        <td class=\"reason\">bad_data: invalid parameter &#34;query&#34;: 1:11: parse error: "
                       "unclosed left parenthesis</td>\n        <td><code>rate(up[5m]</code></td>"),
           std::string("<td>标量</td>\n        <td class=\"reason\">unexpected result type: scalar</td>"),
           std::string("<td>矩阵</td>\n        <td class=\"reason\">unexpected result type: matrix</td>"),
           std::string("<td>全部缺标签</td>\n        <td class=\"reason\">2 of 2 samples dropped: missing label "
                       "instance</td>"),
           std::string("<td>一半缺标签</td>\n        <td class=\"reason\">2 of 4 samples dropped: missing label "
                       "instance</td>"),
       }) {
    EXPECT_THAT(listing, HasSubstr(row));
  }
  EXPECT_THAT(listing, Not(HasSubstr("只有正常")));

  // Overview: the failed count is a column of its own; the records' counts
  // are unchanged.
  EXPECT_THAT(page, HasSubstr("<td class=\"num\"><span class=\"count failed\">3</span></td>"));
  EXPECT_THAT(page, HasSubstr("<td class=\"num\"><span class=\"count\">0</span></td>"));

  // Sections: each failed check is a failure card, never "no data"; the
  // partly dropped check keeps its table with the drop count beside it.
  const std::string sections = page.substr(first_group);
  for (const char* name : {"语法错误", "标量", "矩阵", "全部缺标签"}) {
    EXPECT_THAT(sections, HasSubstr(std::string("\">\n    <h3>") + name + "<span class=\"badge failed\">未完成</span></h3>"));
  }
  EXPECT_THAT(sections, Not(HasSubstr("查询无结果")));
  EXPECT_THAT(sections, HasSubstr("<p class=\"dropped\">2 行已显示；2 of 4 samples dropped: missing label instance</p>"));
  EXPECT_THAT(sections, HasSubstr("<td class=\"label-value\">web-2</td>"));
}

TEST_F(IncompleteTest, CleanReportHasNoBlock) {
  config_.MetricTypes = {{"干净", {Check("只有正常", "up", kInstance)}}};
  ReportData data = Collect();
  EXPECT_THAT(AllIncomplete(data), IsEmpty());
  tmpl::Template t("t");
  ASSERT_TRUE(t.Parse("{{len .Incomplete}}{{range .MetricGroups}}/{{len .Incomplete}}{{end}}").ok());
  std::string out;
  ASSERT_TRUE(t.Execute(&out, ViewOf(data)).ok());
  EXPECT_EQ(out, "0/0");
}

// What the checks did not see, on the shipped page: the verdict line first,
// each figure linking to where it is; the vanished series in their own
// section above the overview; the rows standing for no data and for a
// vanished series with their words in place of a value.
TEST_F(IncompleteTest, ShippedTemplateShowsVerdictVanishedAndNoData) {
  config::MetricConfig empty = Check("无结果", "nothing", kInstance);
  empty.NoData = config::Escalation::kCritical;
  config::MetricConfig up = Check("在线", "up", kInstance);
  up.OnVanish = config::Escalation::kWarning;
  config_.MetricTypes = {{"主机", {up, empty}}};
  support::TempDir dir("vanished_report");
  std::filesystem::create_directories(dir.path() / "templates");
  std::filesystem::create_directories(dir.path() / "reports");
  std::filesystem::copy_file(std::filesystem::path(std::getenv("PROMSPECT_SOURCE_DIR")) / "templates/report.html",
                             dir.path() / "templates/report.html");
  logging::Capture log;
  metrics::Collector collector = metrics::NewCollector(client_.API, config_);
  ReportData data = *collector.CollectMetrics();
  History previous;
  previous.File = "inspection_report_20261217_080000.json";
  previous.Complete = {{"主机", "在线"}};
  previous.Series = {{"主机", "在线", {{"instance", "ok-1"}}, 5, "normal", absl::FromUnixSeconds(1765958400)},
                     {"主机", "在线", {{"instance", "<b>gone</b>"}}, 7, "normal", absl::FromUnixSeconds(1765958400)}};
  collector.CompareWithPrevious(data, previous);
  absl::StatusOr<std::string> path =
      GenerateReport(data, Dirs{(dir.path() / "reports").string(), (dir.path() / "templates").string()});
  ASSERT_TRUE(path.ok()) << path.status();
  const std::string page = support::ReadFile(*path);

  const size_t verdict = page.find("id=\"verdict\"");
  const size_t vanished = page.find("id=\"vanished\"");
  const size_t overview = page.find("概览");
  ASSERT_NE(verdict, std::string::npos);
  ASSERT_NE(vanished, std::string::npos);
  EXPECT_LT(verdict, vanished);
  EXPECT_LT(vanished, overview);
  const std::string line = page.substr(verdict, vanished - verdict);
  EXPECT_THAT(line, HasSubstr("<span class=\"figure critical\"><a href=\"#check-%e4%b8%bb%e6%9c%ba%2f%e6%97%a0%e7%bb%93%e6%9e%9c\">严重 <strong>1</strong></a></span>"));
  EXPECT_THAT(line, HasSubstr("<span class=\"figure warning\"><a href=\"#check-%e4%b8%bb%e6%9c%ba%2f%e5%9c%a8%e7%ba%bf\">警告 <strong>1</strong></a></span>"));
  EXPECT_THAT(line, HasSubstr("<span class=\"figure\">未完成 <strong>0</strong></span>"));
  EXPECT_THAT(line, HasSubstr("<span class=\"figure vanished\"><a href=\"#vanished\">消失 <strong>1</strong></a></span>"));
  const std::string listing = page.substr(vanished, overview - vanished);
  EXPECT_THAT(listing, HasSubstr("消失的序列（1）"));
  EXPECT_THAT(listing, HasSubstr("<td class=\"label-value\">实例=&lt;b&gt;gone&lt;/b&gt;</td>"));
  EXPECT_THAT(listing, HasSubstr("<td class=\"num\">7.00 %</td>"));
  EXPECT_THAT(listing, HasSubstr("<span class=\"badge warning\">警告</span>"));
  EXPECT_THAT(page, HasSubstr("<td class=\"num\"><span class=\"note\">无数据</span></td>"));
  EXPECT_THAT(page, HasSubstr("<td class=\"num\"><span class=\"note\">已消失</span></td>"));
  EXPECT_THAT(page, Not(HasSubstr("查询无结果")));
  EXPECT_EQ(data.MetricGroups.at("主机").Stats.CriticalCount, 1);
  EXPECT_EQ(data.MetricGroups.at("主机").Stats.WarningCount, 1);
}

// Every match of `pattern`'s first group in `text`, in order.
std::vector<std::string> All(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// report_order: configuration lists groups and checks, failed ones among
// them, as configured, in every part of the shipped template; by name the
// groups are sorted and each group's failed checks come first.
TEST_F(IncompleteTest, ShippedTemplateInEitherOrder) {
  config_.MetricTypes.push_back({"干净", {Check("只有正常", "up", kInstance)}});
  struct Case {
    config::ReportOrder order;
    std::vector<std::string> groups;
    std::vector<std::string> checks;
  };
  const Case kCases[] = {
      {config::ReportOrder::kName,
       {"可用性", "干净", "标签"},
       {"可用性/语法错误", "可用性/标量", "可用性/矩阵", "可用性/正常", "干净/只有正常", "标签/一半缺标签",
        "标签/两个标签", "标签/全部缺标签"}},
      {config::ReportOrder::kConfiguration,
       {"可用性", "标签", "干净"},
       {"可用性/正常", "可用性/语法错误", "可用性/标量", "可用性/矩阵", "标签/全部缺标签", "标签/一半缺标签",
        "标签/两个标签", "干净/只有正常"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.order));
    config_.ReportOrder = c.order;
    support::TempDir dir("ordered_report");
    std::filesystem::create_directories(dir.path() / "templates");
    std::filesystem::create_directories(dir.path() / "reports");
    std::filesystem::copy_file(std::filesystem::path(std::getenv("PROMSPECT_SOURCE_DIR")) / "templates/report.html",
                               dir.path() / "templates/report.html");
    ReportData data = Collect();
    logging::Capture log;
    absl::StatusOr<std::string> path =
        GenerateReport(data, Dirs{(dir.path() / "reports").string(), (dir.path() / "templates").string()});
    ASSERT_TRUE(path.ok()) << path.status();
    const std::string page = support::ReadFile(*path);
    const size_t overview = page.find("概览"), toc = page.find("<nav class=\"card toc\""),
                 sections = page.find("<section id=\"type-");
    ASSERT_LT(overview, toc);
    ASSERT_LT(toc, sections);
    // The overview's rows, the contents and the sections.
    EXPECT_EQ(All(page.substr(overview, toc - overview), "<td><a href=\"#type-[^\"]*\">([^<]*)</a></td>"), c.groups);
    EXPECT_EQ(All(page.substr(toc, sections - toc), "<a class=\"group\" href=\"[^\"]*\">([^<]*)</a>"), c.groups);
    EXPECT_EQ(All(page.substr(sections), "<section id=\"type-([^\"]*)\">"), c.groups);
    EXPECT_EQ(All(page.substr(sections), "<div class=\"card[^\"]*\" id=\"check-([^\"]*)\">"), c.checks);
    std::vector<std::string> toc_checks;
    for (const std::string& href : All(page.substr(toc, sections - toc), "<a class=\"check[^\"]*\" href=\"#check-([^\"]*)\">")) {
      toc_checks.push_back(href);
    }
    EXPECT_EQ(toc_checks.size(), c.checks.size());
  }
}

}  // namespace
}  // namespace report
