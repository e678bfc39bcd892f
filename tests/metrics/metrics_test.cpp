/*
 * Checks how query answers become the rows of a report: a value is judged against its threshold,
 * samples with incomplete labels are dropped, and what is left is filed by type and metric name.
 * No server is needed, as a ScriptedAPI answers by query text, the config is built in code and
 * logging::Capture holds the messages to compare. A collector test sets up answers and config
 * first, then calls CollectMetrics; CompareWithPrevious comes last, because it works on the data
 * just collected.
 */
#include "metrics/metrics.h"

#include <cmath>
#include <limits>

#include "base/log/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/scripted_api.h"
#include "support/warning_cases.h"

namespace metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// For "greater" a value above the threshold is critical and one from 0.8 times the threshold up is
// a warning, so against 100 the value 80 still warns and 79.9 is normal. For "less" the band
// reaches up to 1.2 times the threshold: against 10, 12 warns and 12.5 does not. The "_equal"
// kinds move the threshold itself from warning to critical.
TEST(GetStatus, Table) {
  struct Case {
    double value;
    double threshold;
    std::string_view kind;
    std::string_view want;
  };
  // The products are taken in double, so 0.8 * 3 is 2.4000000000000004 and the value 2.4 falls
  // just below the band. With threshold -10 the edge is -8, already on the critical side, which
  // leaves no room for a warning. NaN fails the ordering comparisons and ends as normal, yet it
  // differs from any number and is critical for "equal". An empty kind works as "greater"; other
  // case or a leading space matches no kind and gives normal.
  const Case kCases[] = {
      {101, 100, "greater", "critical"},
      {100, 100, "greater", "warning"},
      {80, 100, "greater", "warning"},
      {79.9, 100, "greater", "normal"},
      {101, 100, "", "critical"},
      {79.9, 100, "", "normal"},
      {100, 100, "greater_equal", "critical"},
      {99, 100, "greater_equal", "warning"},
      {79, 100, "greater_equal", "normal"},
      {9, 10, "less", "critical"},
      {10, 10, "less", "warning"},
      {12, 10, "less", "warning"},
      {12.5, 10, "less", "normal"},
      {10, 10, "less_equal", "critical"},
      {11, 10, "less_equal", "warning"},
      {13, 10, "less_equal", "normal"},
      // Band edges are the computed products.
      {2.4, 3, "greater", "normal"},
      {2.4000000000000004, 3, "greater", "warning"},
      {3.6, 3, "less", "normal"},
      {3.5999999999999996, 3, "less", "warning"},
      {0, 0, "greater", "warning"},
      {-1, 0, "greater", "normal"},
      {1, 0, "greater", "critical"},
      {0, 0, "less", "warning"},
      {-1, 0, "less", "critical"},
      {1, 0, "less", "normal"},
      // A negative threshold has no warning band.
      {-9, -10, "greater", "critical"},
      {-10, -10, "greater", "normal"},
      {-11, -10, "greater", "normal"},
      {-11, -10, "less", "critical"},
      {-10, -10, "less", "normal"},
      {-9, -10, "less", "normal"},
      {0.1 + 0.2, 0.3, "equal", "critical"},
      {0.3, 0.3, "equal", "normal"},
      {kNaN, 100, "greater", "normal"},
      {kNaN, 100, "greater_equal", "normal"},
      {kNaN, 100, "less", "normal"},
      {kNaN, 100, "less_equal", "normal"},
      {kNaN, 100, "bogus", "normal"},
      {kNaN, 100, "equal", "critical"},
      {5, kNaN, "equal", "critical"},
      {5, kNaN, "greater", "normal"},
      {kInf, 100, "greater", "critical"},
      {-kInf, 100, "less", "critical"},
      {-0.0, 0.0, "equal", "normal"},
      {1000, 1, "not_equal", "normal"},
      {1000, 1, "Greater", "normal"},
      {1000, 1, " greater", "normal"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.value << " " << c.kind << " " << c.threshold);
    EXPECT_EQ(getStatus(c.value, c.threshold, c.kind), c.want);
  }
}

// Words other than the two exact ones fall back to the text for normal, so a capitalised "Warning"
// reads as 正常 and is not reported as an error.
TEST(GetStatusText, Table) {
  EXPECT_EQ(report::GetStatusText("warning"), "警告");
  EXPECT_EQ(report::GetStatusText("critical"), "严重");
  for (std::string_view other : {"normal", "", "abnormal", "Warning"}) {
    EXPECT_EQ(report::GetStatusText(other), "正常") << other;
  }
}

// An empty list passes, since nothing in it can be missing. An empty string and "-" both count as
// no value, and one such label fails the whole list.
TEST(Validate, Labels) {
  EXPECT_TRUE(validateLabels({}));
  EXPECT_TRUE(validateLabels({{"instance", "主机", "a:9100"}}));
  EXPECT_FALSE(validateLabels({{"instance", "主机", "a"}, {"job", "任务", "-"}}));
  EXPECT_FALSE(validateLabels({{"instance", "主机", ""}}));

  // validateMetricData holds a row against this list: the number of labels must agree, the names
  // must be configured and the values must be present. The rows below break one rule at a time, so
  // each gets its own message.
  std::vector<std::pair<std::string, std::string>> configured = {{"instance", "主机"}, {"job", "任务"}};
  report::MetricData data;
  data.Labels = {{"instance", "主机", "a"}};
  EXPECT_EQ(validateMetricData(data, configured).message(), "标签数量不匹配: 期望 2, 实际 1");
  data.Labels = {{"instance", "主机", "a"}, {"device", "设备", "sda"}};
  EXPECT_EQ(validateMetricData(data, configured).message(), "发现未配置的标签: device");
  data.Labels = {{"instance", "主机", "a"}, {"job", "任务", "-"}};
  EXPECT_EQ(validateMetricData(data, configured).message(), "标签 job 值为空");
  // The same labels in the other order still pass, so they are matched by name and not by
  // position.
  data.Labels = {{"job", "任务", "node"}, {"instance", "主机", "a"}};
  EXPECT_TRUE(validateMetricData(data, configured).ok());
}

prometheus::Sample S(prometheus::LabelSet labels, double value) { return {std::move(labels), value, 1700000000000}; }

config::MetricConfig Metric(std::string name, std::string query, double threshold, std::string kind,
                            std::vector<std::pair<std::string, std::string>> labels) {
  config::MetricConfig m;
  m.Name = std::move(name);
  // Reads m.Name because name has been moved from by now, and its content is no longer specified.
  m.Description = "desc of " + m.Name;
  m.Query = std::move(query);
  m.Threshold = threshold;
  m.Unit = "%";
  m.ThresholdType = std::move(kind);
  m.Kind = config::ParseThresholdKind(m.ThresholdType);
  m.Labels = std::move(labels);
  return m;
}

// Answers, config and captured log start empty for each test. The script captures this and looks
// into vectors_ only when a query comes, so a test may fill the map after api_ is built, but must
// do so before CollectMetrics.
class CollectorTest : public ::testing::Test {
 protected:
  // Answers by query text: "fail" errors, "scalar" a scalar, "matrix" a
  // matrix, "empty" an empty vector, anything else a vector from `vectors_`.
  std::shared_ptr<support::ScriptedAPI> api_ = std::make_shared<support::ScriptedAPI>(
      [this](const support::Call& call) -> absl::StatusOr<prometheus::QueryResult> {
        if (call.query == "fail") return absl::UnavailableError("server_error: server error: 503");
        if (call.query == "scalar") return prometheus::QueryResult{prometheus::Scalar{{1700000000500, 2.5}}, {}};
        if (call.query == "matrix") return support::MatrixOf({{{{"__name__", "up"}}, {{1700000000000, 1}}}});
        auto it = vectors_.find(call.query);
        // A query without an entry, "empty" included, gets a successful answer with no samples.
        // That is not a failure, and the collector treats the two differently.
        if (it == vectors_.end()) return support::VectorOf({});
        return support::VectorOf(it->second);
      });
  std::map<std::string, std::vector<prometheus::Sample>> vectors_;
  config::Config config_;
  logging::Capture log_;
};

TEST_F(CollectorTest, FilesSamplesWithLogLines) {
  // Only the first sample has both configured labels. The second lacks job and the third instance;
  // each logs the missing label and then that the record is skipped. In the fourth, instance is
  // present as "-", so it logs the skip line alone.
  vectors_["cpu"] = {
      S({{"__name__", "cpu"}, {"instance", "a:9100"}, {"job", "node"}}, 91),
      S({{"instance", "b:9100"}}, 9),
      S({{"job", "node"}}, 50),
      S({{"instance", "-"}, {"job", "node"}}, 50),
  };
  config_.ProjectName = "生产";
  config_.MetricTypes = {{"CPU", {Metric("使用率", "cpu", 90, "greater", {{"instance", "主机"}, {"job", "任务"}})}}};
  Collector collector = NewCollector(api_, config_);
  absl::Time before = absl::Now();
  absl::StatusOr<report::ReportData> data = collector.CollectMetrics();
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->Project, "生产");
  EXPECT_GE(data->Timestamp, before);
  EXPECT_THAT(data->ChartData, IsEmpty());
  const std::vector<report::MetricData>& rows = data->MetricGroups.at("CPU").MetricsByName.at("使用率");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "critical");
  EXPECT_EQ(rows[0].StatusText, "严重");
  EXPECT_EQ(rows[0].Instance, "");
  EXPECT_EQ(rows[0].Description, "desc of 使用率");
  EXPECT_EQ(rows[0].Unit, "%");
  EXPECT_EQ(rows[0].Threshold, 90);
  EXPECT_GE(rows[0].Timestamp, data->Timestamp);
  // Labels come out in configured order, with the alias from the config and the value from the
  // sample. __name__ is on the sample but not configured, so it is not among them.
  ASSERT_EQ(rows[0].Labels.size(), 2u);
  EXPECT_EQ(rows[0].Labels[0].Name, "instance");
  EXPECT_EQ(rows[0].Labels[0].Alias, "主机");
  EXPECT_EQ(rows[0].Labels[0].Value, "a:9100");
  EXPECT_EQ(rows[0].Labels[1].Value, "node");

  // ElementsAre asks for exactly these messages in this order: the whole answer as one message
  // with a line per sample, then the raw line of each sample followed by its warnings. Sample
  // times are in milliseconds and print as seconds.
  EXPECT_THAT(log_.Messages(),
              ElementsAre("指标 [使用率] 查询结果: cpu{instance=\"a:9100\", job=\"node\"} => 91 @[1700000000]\n"
                          "{instance=\"b:9100\"} => 9 @[1700000000]\n"
                          "{job=\"node\"} => 50 @[1700000000]\n"
                          "{instance=\"-\", job=\"node\"} => 50 @[1700000000]",
                          "指标 [使用率] 原始数据: cpu{instance=\"a:9100\", job=\"node\"}, 值: 91",
                          "指标 [使用率] 原始数据: {instance=\"b:9100\"}, 值: 9",
                          "警告: 指标 [使用率] 标签 [job] 缺失或为空",
                          "警告: 指标 [使用率] 标签数据不完整，跳过该条记录",
                          "指标 [使用率] 原始数据: {job=\"node\"}, 值: 50",
                          "警告: 指标 [使用率] 标签 [instance] 缺失或为空",
                          "警告: 指标 [使用率] 标签数据不完整，跳过该条记录",
                          "指标 [使用率] 原始数据: {instance=\"-\", job=\"node\"}, 值: 50",
                          "警告: 指标 [使用率] 标签数据不完整，跳过该条记录"));
}

TEST_F(CollectorTest, SkipsFailuresAndOtherKinds) {
  vectors_["v"] = {S({{"instance", "a"}}, 9)};
  config_.MetricTypes = {
      {"Empty type", {}},
      {"Mixed",
       {Metric("failing", "fail", 1, "", {}), Metric("scalar", "scalar", 1, "", {}),
        Metric("matrix", "matrix", 1, "", {}), Metric("none", "empty", 1, "", {}),
        Metric("nolabels", "v", 10, "less", {})}},
  };
  absl::StatusOr<report::ReportData> data = NewCollector(api_, config_).CollectMetrics();
  ASSERT_TRUE(data.ok());
  EXPECT_THAT(data->MetricGroups.at("Empty type").MetricsByName, IsEmpty());
  const auto& by_name = data->MetricGroups.at("Mixed").MetricsByName;
  // A missing entry and an empty list mean different things: these three have no entry at all,
  // while "none" was answered and has an entry without rows.
  EXPECT_EQ(by_name.count("failing") + by_name.count("scalar") + by_name.count("matrix"), 0u);
  EXPECT_THAT(by_name.at("none"), IsEmpty());
  ASSERT_EQ(by_name.at("nolabels").size(), 1u);
  EXPECT_THAT(by_name.at("nolabels")[0].Labels, IsEmpty());
  EXPECT_EQ(by_name.at("nolabels")[0].StatusText, "严重");  // 9 < 10 with "less"

  EXPECT_THAT(log_.Messages(), ElementsAre("警告: 查询指标 failing 失败: server_error: server error: 503",
                                           "指标 [scalar] 查询结果: scalar: 2.5 @[1700000000.5]",
                                           "指标 [matrix] 查询结果: up =>\n1 @[1700000000]",
                                           "指标 [none] 查询结果: ",
                                           "指标 [nolabels] 查询结果: {instance=\"a\"} => 9 @[1700000000]",
                                           "指标 [nolabels] 原始数据: {instance=\"a\"}, 值: 9"));
}

// Below info the answer and sample trace is left out; failures and label
// warnings stay, and at warn one line per check counts its rows instead.
TEST_F(CollectorTest, QuieterLevelsLeaveOutTheTrace) {
  // Against 90 the values give one status each: 95 is critical, 85 is over 0.8 * 90 = 72 and
  // warns, 10 is normal. The last sample has no instance and is dropped, hence 4 samples but 3
  // rows in the summary.
  vectors_["cpu"] = {
      S({{"instance", "a"}}, 95),
      S({{"instance", "b"}}, 85),
      S({{"instance", "c"}}, 10),
      S({{"job", "x"}}, 10),
  };
  config_.MetricTypes = {{"CPU", {Metric("使用率", "cpu", 90, "greater", {{"instance", "主机"}}),
                                  Metric("failing", "fail", 1, "", {}), Metric("none", "empty", 1, "", {})}}};
  struct Case {
    logging::Level level;
    std::vector<std::string> want;
  };
  const std::string kMissing = "警告: 指标 [使用率] 标签 [instance] 缺失或为空";
  const std::string kSkipped = "警告: 指标 [使用率] 标签数据不完整，跳过该条记录";
  const std::string kFailed = "警告: 查询指标 failing 失败: server_error: server error: 503";
  // A summary follows the label warnings of its own check and precedes the lines of the next one.
  // A failed query has no summary, while an empty answer has one with zeros. At error the
  // summaries go as well.
  const Case kCases[] = {
      {logging::Level::kWarn,
       {kMissing, kSkipped, "指标 [使用率] 汇总: 样本 4, 行 3 (严重 1, 警告 1, 正常 1)", kFailed,
        "指标 [none] 汇总: 样本 0, 行 0 (严重 0, 警告 0, 正常 0)"}},
      {logging::Level::kError, {kMissing, kSkipped, kFailed}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(logging::LevelName(c.level));
    log_.Clear();
    logging::SetLevel(c.level);
    absl::StatusOr<report::ReportData> data = NewCollector(api_, config_).CollectMetrics();
    // Set back before the ASSERT, since that returns from the test on failure and would skip this
    // call.
    logging::SetLevel(logging::Level::kInfo);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->MetricGroups.at("CPU").MetricsByName.at("使用率").size(), 3u);
    EXPECT_EQ(log_.Messages(), c.want);
  }
}

TEST_F(CollectorTest, RepeatedNamesReplaceInOrder) {
  vectors_["first"] = {S({{"i", "1"}}, 1)};
  vectors_["second"] = {S({{"i", "2"}}, 2), S({{"i", "3"}}, 3)};
  // Type "T" and the names "m" and "n" repeat. In the second type "m" gets two rows, then fails
  // and keeps them; "n" gets one row and then two.
  config_.MetricTypes = {
      {"T", {Metric("m", "first", 10, "", {{"i", "I"}})}},
      {"T", {Metric("m", "second", 10, "", {{"i", "I"}}), Metric("m", "fail", 10, "", {{"i", "I"}}),
             Metric("n", "first", 10, "", {{"i", "I"}}), Metric("n", "second", 10, "", {{"i", "I"}})}},
  };
  absl::StatusOr<report::ReportData> data = NewCollector(api_, config_).CollectMetrics();
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data->MetricGroups.size(), 1u);
  const auto& by_name = data->MetricGroups.at("T").MetricsByName;
  // The later type replaced the earlier group, though both were queried; a
  // failing later metric keeps the earlier list, a succeeding one replaces it.
  EXPECT_EQ(by_name.at("m").size(), 2u);
  // Two and not three: the later list takes the place of the earlier one and is not added to it.
  EXPECT_EQ(by_name.at("n").size(), 2u);
  std::vector<std::string> queries;
  for (const support::Call& c : api_->calls()) queries.push_back(c.query);
  EXPECT_THAT(queries, ElementsAre("first", "second", "fail", "first", "second"));
}

TEST_F(CollectorTest, NameLabelAndNaN) {
  vectors_["up"] = {S({{"__name__", "up"}, {"instance", "a"}}, kNaN)};
  vectors_["rate"] = {S({{"instance", "a"}}, 1)};
  // Two checks get the same NaN: the empty kind compares by order and finds it normal, "equal"
  // finds it critical. "rate" asks for __name__ as a label, which its sample does not carry, so
  // the sample is dropped and the list stays empty.
  config_.MetricTypes = {{"T",
                          {Metric("up", "up", 1, "", {{"__name__", "名称"}}), Metric("eq", "up", 1, "equal", {}),
                           Metric("rate", "rate", 1, "", {{"__name__", "名称"}})}}};
  absl::StatusOr<report::ReportData> data = NewCollector(api_, config_).CollectMetrics();
  ASSERT_TRUE(data.ok());
  const auto& by_name = data->MetricGroups.at("T").MetricsByName;
  ASSERT_EQ(by_name.at("up").size(), 1u);
  EXPECT_EQ(by_name.at("up")[0].Labels[0].Value, "up");
  EXPECT_EQ(by_name.at("up")[0].Status, "normal");
  EXPECT_EQ(by_name.at("eq")[0].Status, "critical");
  EXPECT_THAT(by_name.at("rate"), IsEmpty());
  EXPECT_THAT(log_.Text(), testing::HasSubstr("指标 [up] 原始数据: up{instance=\"a\"}, 值: NaN"));
}

TEST_F(CollectorTest, NoTypesSendsNothing) {
  absl::StatusOr<report::ReportData> data = NewCollector(api_, config_).CollectMetrics();
  ASSERT_TRUE(data.ok());
  EXPECT_THAT(data->MetricGroups, IsEmpty());
  EXPECT_THAT(api_->calls(), IsEmpty());
}

}  // namespace
}  // namespace metrics

namespace metrics {
namespace {

// The side of the threshold the report judges critical, in the kinds'
// own terms; the collector files it per check, failed ones included.
TEST(ThresholdText, Table) {
  using config::ThresholdKind;
  struct Case {
    double threshold;
    std::string_view unit;
    ThresholdKind kind;
    std::string_view want;
  };
  // Equality is turned round to "≠", because a value that differs is the critical one. The space
  // goes with the unit, so an empty unit leaves none behind. Numbers such as 1500000 and 0.00005
  // keep plain digits, while 1e21 is shown with an exponent. Kinds that are not judged show the
  // threshold without an operator.
  const Case kCases[] = {
      {80, "%", ThresholdKind::kGreater, "> 80 %"},
      {80, "%", ThresholdKind::kGreaterEqual, "≥ 80 %"},
      {2, "GiB", ThresholdKind::kLess, "< 2 GiB"},
      {2, "GiB", ThresholdKind::kLessEqual, "≤ 2 GiB"},
      {1, "", ThresholdKind::kEqual, "≠ 1"},
      {-10.5, "°C", ThresholdKind::kGreater, "> -10.5 °C"},
      {1.5e6, "条", ThresholdKind::kGreater, "> 1500000 条"},
      {0.00005, "s", ThresholdKind::kLess, "< 0.00005 s"},
      {1e21, "B", ThresholdKind::kGreater, "> 1e+21 B"},
      {1, "", ThresholdKind::kNotEqual, "1（不判定）"},
      {5, "ms", ThresholdKind::kUnknown, "5 ms（不判定）"},
  };
  for (const Case& c : kCases) EXPECT_EQ(ThresholdText(c.threshold, c.unit, c.kind), c.want);
}

TEST(ThresholdText, FiledPerCheck) {
  auto api = std::make_shared<support::ScriptedAPI>(
      [](const support::Call& call) -> absl::StatusOr<prometheus::QueryResult> {
        if (call.query == "fail") return absl::UnavailableError("down");
        return support::VectorOf({});
      });
  config::Config cfg;
  cfg.MetricTypes = {{"T", {Metric("a", "ok", 2, "less_equal", {}), Metric("b", "fail", 1, "equal", {})}}};
  logging::Capture log;
  absl::StatusOr<report::ReportData> data = NewCollector(api, cfg).CollectMetrics();
  ASSERT_TRUE(data.ok());
  EXPECT_THAT(data->MetricGroups.at("T").ThresholdTexts,
              ElementsAre(std::pair<const std::string, std::string>("a", "≤ 2 %"),
                          std::pair<const std::string, std::string>("b", "≠ 1 %")));
}

}  // namespace
}  // namespace metrics

namespace metrics {
namespace {

// With a warning_threshold, its level replaces the 0.8 / 1.2 bands.
TEST(GetStatus, WarningThreshold) {
  for (const support::WarningCase& c : support::kWarningCases) {
    SCOPED_TRACE(testing::Message() << c.value << " against " << c.threshold << ", warning " << c.warning
                                    << ", kind " << static_cast<int>(c.kind));
    EXPECT_EQ(getStatus(c.value, c.threshold, c.kind, c.warning), c.word);
  }
  // Kinds without a band ignore a level; so does the report's "normal" for
  // kinds it does not judge.
  using config::ThresholdKind;
  EXPECT_EQ(getStatus(1, 1, ThresholdKind::kEqual, 0.0), "normal");
  EXPECT_EQ(getStatus(0.5, 1, ThresholdKind::kEqual, 0.0), "critical");
  EXPECT_EQ(getStatus(1, 1, ThresholdKind::kNotEqual, 0.0), "normal");
  // For "greater" the value 5 against 1 would be critical; an unknown kind judges nothing and
  // gives normal.
  EXPECT_EQ(getStatus(5, 1, ThresholdKind::kUnknown, 0.0), "normal");
  // Without a level, the bands as before.
  EXPECT_EQ(getStatus(0, 0, ThresholdKind::kGreater, std::nullopt), "warning");
  // The band starts at 0.8 * 85 = 68, so 69.5 is inside it.
  EXPECT_EQ(getStatus(69.5, 85, ThresholdKind::kGreater, std::nullopt), "warning");
}

TEST(WarningText, Table) {
  using config::ThresholdKind;
  struct Case {
    double threshold, warning;
    std::string_view unit;
    ThresholdKind kind;
    std::string_view want;
  };
  // The operator is that of the kind, put before the level instead of the threshold. Where both
  // are equal, as 0 and 0 for "greater", a value past the level is past the threshold too, so no
  // warning is possible and the text is 无. "equal" has no band to describe and gets an empty text.
  const Case kCases[] = {
      {85, 70, "%", ThresholdKind::kGreater, "> 70 %"},
      {85, 75.5, "%", ThresholdKind::kGreaterEqual, "≥ 75.5 %"},
      {0.5, 1, "GiB", ThresholdKind::kLess, "< 1 GiB"},
      {-10, -8, "°C", ThresholdKind::kLessEqual, "≤ -8 °C"},
      {0, 0, "", ThresholdKind::kGreater, "无"},
      {0.5, 0.5, "GiB", ThresholdKind::kLess, "无"},
      {1, 1, "", ThresholdKind::kEqual, ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(WarningText(c.threshold, c.warning, c.unit, c.kind), c.want);
}

// The collector judges samples by the level and files its text per check;
// with report_order: configuration it files the configured order too.
TEST(Collector, WarningThresholdAndOrder) {
  auto api = std::make_shared<support::ScriptedAPI>(
      [](const support::Call& call) -> absl::StatusOr<prometheus::QueryResult> {
        if (call.query == "fail") return absl::UnavailableError("down");
        return support::VectorOf({{{{"instance", "a"}}, 0}, {{{"instance", "b"}}, 0.5}});
      });
  config::Config cfg;
  config::MetricConfig errors = Metric("z errors", "errors", 0, "greater", {{"instance", "实例"}});
  // A level of 0 is not the same as no level: with it the value 0 is normal, while without it the
  // band of threshold 0 begins at 0 and would warn.
  errors.WarningThreshold = 0;
  // With threshold 0.4 the 1.2 band would end at 0.48, below the sample 0.5, so only the level 1
  // can make that sample a warning.
  config::MetricConfig memory = Metric("a memory", "memory", 0.4, "less", {{"instance", "实例"}});
  memory.WarningThreshold = 1;
  // Neither the types nor the checks stand in sorted order ("z errors" comes before "m failed"),
  // so the configured order cannot be mistaken for the order by name.
  cfg.MetricTypes = {{"磁盘", {errors, Metric("m failed", "fail", 1, "", {})}},
                     {"其他", {memory}},
                     {"CPU", {}}};
  for (config::ReportOrder order : {config::ReportOrder::kName, config::ReportOrder::kConfiguration}) {
    SCOPED_TRACE(static_cast<int>(order));
    cfg.ReportOrder = order;
    logging::Capture log;
    absl::StatusOr<report::ReportData> data = NewCollector(api, cfg).CollectMetrics();
    ASSERT_TRUE(data.ok());
    const report::MetricGroup& disks = data->MetricGroups.at("磁盘");
    ASSERT_EQ(disks.MetricsByName.at("z errors").size(), 2u);
    EXPECT_EQ(disks.MetricsByName.at("z errors")[0].Status, "normal");  // 0 against "> 0" with no band
    EXPECT_EQ(disks.MetricsByName.at("z errors")[1].Status, "critical");
    const report::MetricGroup& other = data->MetricGroups.at("其他");
    EXPECT_EQ(other.MetricsByName.at("a memory")[0].Status, "critical");
    EXPECT_EQ(other.MetricsByName.at("a memory")[1].Status, "warning");  // 0.5 < 1, the 1.2 band would not
    EXPECT_THAT(disks.WarningTexts, ElementsAre(std::pair<const std::string, std::string>("z errors", "无")));
    EXPECT_THAT(other.WarningTexts, ElementsAre(std::pair<const std::string, std::string>("a memory", "< 1 %")));
    if (order == config::ReportOrder::kName) {
      EXPECT_THAT(data->GroupOrder, IsEmpty());
      EXPECT_THAT(disks.CheckOrder, IsEmpty());
    } else {
      EXPECT_THAT(data->GroupOrder, ElementsAre("磁盘", "其他", "CPU"));
      EXPECT_THAT(disks.CheckOrder, ElementsAre("z errors", "m failed"));
      EXPECT_THAT(other.CheckOrder, ElementsAre("a memory"));
    }
  }
}

}  // namespace
}  // namespace metrics

namespace metrics {
namespace {

using config::Escalation;

// What a check that sees nothing becomes, by its no_data and the default:
// an empty answer and a NaN sample, for an ordering kind and for "equal".
TEST(Collector, NoData) {
  struct Case {
    // No value means the check says nothing and the default applies; kNone is an answer of its own
    // and overrides the default.
    std::optional<Escalation> own;
    Escalation fallback;
    std::string kind;
    std::string empty_row;  // status of the row an empty answer gives; "" for none
    std::string nan_status;
  };
  // In the last row NaN differs from 1, so "equal" already finds it critical and the milder
  // warning does not lower it. The empty answer has no value to judge, so there the setting alone
  // decides and the row is a warning.
  const Case cases[] = {
      {std::nullopt, Escalation::kNone, "greater", "", "normal"},
      {Escalation::kWarning, Escalation::kNone, "greater", "warning", "warning"},
      {Escalation::kCritical, Escalation::kNone, "less", "critical", "critical"},
      {std::nullopt, Escalation::kCritical, "greater", "critical", "critical"},
      {Escalation::kNone, Escalation::kCritical, "greater", "", "normal"},  // its own word wins
      {Escalation::kWarning, Escalation::kNone, "equal", "warning", "critical"},  // never milder than the kind
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.empty_row);
    auto api = std::make_shared<support::ScriptedAPI>([](const support::Call& call) {
      if (call.query == "nan") return support::VectorOf({S({{"instance", "a"}}, kNaN)});
      return support::VectorOf({});
    });
    config::Config cfg;
    cfg.DefaultNoData = c.fallback;
    config::MetricConfig empty = Metric("empty", "empty", 1, c.kind, {{"instance", "主机"}});
    config::MetricConfig nan = Metric("nan", "nan", 1, c.kind, {{"instance", "主机"}});
    empty.NoData = nan.NoData = c.own;
    cfg.MetricTypes = {{"T", {empty, nan}}};
    logging::Capture log;
    absl::StatusOr<report::ReportData> data = NewCollector(api, cfg).CollectMetrics();
    ASSERT_TRUE(data.ok());
    const auto& by_name = data->MetricGroups.at("T").MetricsByName;
    if (c.empty_row.empty()) {
      EXPECT_THAT(by_name.at("empty"), IsEmpty());
    } else {
      ASSERT_EQ(by_name.at("empty").size(), 1u);
      const report::MetricData& row = by_name.at("empty")[0];
      EXPECT_EQ(row.Status, c.empty_row);
      EXPECT_EQ(row.StatusText, report::GetStatusText(c.empty_row));
      EXPECT_EQ(row.Note, report::kNoDataNote);
      // NaN is unequal to itself, so EXPECT_EQ could not check this.
      EXPECT_TRUE(std::isnan(row.Value));
      ASSERT_EQ(row.Labels.size(), 1u);
      EXPECT_EQ(row.Labels[0].Alias, "主机");
    }
    ASSERT_EQ(by_name.at("nan").size(), 1u);
    EXPECT_EQ(by_name.at("nan")[0].Status, c.nan_status);
    EXPECT_EQ(by_name.at("nan")[0].Note, "");  // a NaN sample is a sample: its row shows NaN
  }
}

// The type is fixed to "T", which the config compared with it also uses. The label name comes last
// with a default, so only a series stored under another label has to give it.
report::SeenSeries Seen(std::string check, std::string instance, double value, std::string status,
                        absl::Time last_seen, std::string label = "instance") {
  return {"T", std::move(check), {{std::move(label), std::move(instance)}}, value, std::move(status), last_seen};
}

// Series of the previous report against this one's, by on_vanish and the
// default: what is listed, what is counted, and what is left alone.
TEST(Collector, VanishedAndAppearedSeries) {
  const absl::Time earlier = absl::FromUnixSeconds(1765000000);
  const absl::Time long_ago = absl::FromUnixSeconds(1764000000);
  struct Case {
    std::optional<Escalation> own;
    Escalation fallback;
    std::string counted;  // the counted row's status; "" when only listed
  };
  const Case cases[] = {
      {std::nullopt, Escalation::kNone, ""},
      {Escalation::kNone, Escalation::kCritical, ""},
      {Escalation::kWarning, Escalation::kNone, "warning"},
      {std::nullopt, Escalation::kCritical, "critical"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counted);
    // The return type is spelled out because the branches return different types, a result and an
    // error status, from which a lambda cannot deduce one.
    auto api = std::make_shared<support::ScriptedAPI>([](const support::Call& call) -> absl::StatusOr<prometheus::QueryResult> {
      if (call.query == "up") return support::VectorOf({S({{"instance", "a"}}, 1), S({{"instance", "c"}}, 1)});
      if (call.query == "fail") return absl::UnavailableError("down");
      if (call.query == "relabelled") return support::VectorOf({S({{"host", "x"}}, 1)});
      return support::VectorOf({});
    });
    config::Config cfg;
    cfg.DefaultOnVanish = c.fallback;
    config::MetricConfig up = Metric("up", "up", 1, "less", {{"instance", "主机"}});
    up.OnVanish = c.own;
    cfg.MetricTypes = {{"T",
                        {up, Metric("failing", "fail", 1, "", {{"instance", "主机"}}),
                         Metric("relabelled", "relabelled", 1, "", {{"host", "主机名"}})}}};
    report::History previous;
    previous.File = "inspection_report_20261217_080000.json";
    previous.Complete = {{"T", "up"}, {"T", "failing"}, {"T", "relabelled"}, {"T", "removed"}};
    previous.Series = {
        Seen("up", "a", 1, "normal", earlier),
        Seen("up", "b", 0.5, "warning", earlier),      // gone now
        Seen("up", "d", 1, "normal", long_ago),        // listed as vanished before, still gone
        Seen("failing", "a", 1, "normal", earlier),    // its check fails now: not compared
        Seen("relabelled", "x", 1, "normal", earlier, "instance"),  // shown under other labels then
        Seen("removed", "a", 1, "normal", earlier),    // no longer configured
    };
    logging::Capture log;
    Collector collector = NewCollector(api, cfg);
    absl::StatusOr<report::ReportData> data = collector.CollectMetrics();
    ASSERT_TRUE(data.ok());
    // Needs the data that CollectMetrics has filled and changes it in place: it adds the lists of
    // vanished and appeared series and, where vanishing counts, rows to the check itself.
    collector.CompareWithPrevious(*data, previous);

    EXPECT_EQ(data->ComparedWith, previous.File);
    ASSERT_EQ(data->Vanished.size(), 2u);
    const report::VanishedSeries& b = data->Vanished[0];
    EXPECT_EQ(b.Type, "T");
    EXPECT_EQ(b.Name, "up");
    ASSERT_EQ(b.Labels.size(), 1u);
    EXPECT_EQ(b.Labels[0].Alias, "主机");
    EXPECT_EQ(b.Labels[0].Value, "b");
    EXPECT_EQ(b.Value, 0.5);
    // Taken over from the previous report and not judged again: for "less" with threshold 1, the
    // value 0.5 would be critical.
    EXPECT_EQ(b.Status, "warning");
    EXPECT_EQ(b.LastSeen, earlier);
    EXPECT_EQ(b.Counted, c.counted);
    EXPECT_EQ(data->Vanished[1].Labels[0].Value, "d");
    // Keeps the time the history gives for this series, so one that stays away does not look more
    // recently seen with each further report.
    EXPECT_EQ(data->Vanished[1].LastSeen, long_ago);
    // "a" is in both reports and "c" only in this one. The sample of "relabelled" is not listed,
    // though the history has no series with its host label.
    ASSERT_EQ(data->Appeared.size(), 1u);
    EXPECT_EQ(data->Appeared[0].Labels[0].Value, "c");

    const std::vector<report::MetricData>& rows = data->MetricGroups.at("T").MetricsByName.at("up");
    if (c.counted.empty()) {
      EXPECT_EQ(rows.size(), 2u);
      continue;
    }
    ASSERT_EQ(rows.size(), 4u);
    // The counted rows come after this run's own two samples, "a" and "c", with "b" first as in
    // Vanished.
    for (size_t i : {2, 3}) {
      EXPECT_EQ(rows[i].Status, c.counted);
      EXPECT_EQ(rows[i].Note, report::kVanishedNote);
      EXPECT_TRUE(std::isnan(rows[i].Value));
    }
    EXPECT_EQ(rows[2].Labels[0].Value, "b");
  }
}

}  // namespace
}  // namespace metrics
