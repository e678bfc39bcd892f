/*
 * Checks how the dashboard turns Prometheus samples into cells: the window of day labels, the
 * value that decides a day, its word (normal, warning or abnormal), the cell's text and the log
 * lines written on the way. The pure parts, such as checkThreshold, internal::DayValue and
 * internal::PromQLDuration, are driven by tables of edge values. The collecting path runs against
 * a support::ScriptedAPI, which answers from a lambda and records the calls, so a test can compare
 * both the queries sent and the rows that came back. The time is passed in as an argument, which
 * keeps labels, year changes and leap days fixed. The last test renders the shipped template from
 * rows filled by hand.
 */
#include "status/status.h"

#include <limits>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "base/log/log.h"
#include "base/tmpl/tmpl.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/scripted_api.h"
#include "support/warning_cases.h"

namespace status {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Compares false with every number and with itself. That is why a NaN threshold leaves the ordered
// kinds normal in the table below, while "equal" finds 5 different from it and says abnormal.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The kind arrives here as text, and the match is exact: "GREATER", "gt" and "less " are all
// judged as greater. The last of these shows it best, since 95 against 100 would be abnormal under
// "less" but is a warning under greater, being over 90.
TEST(CheckThreshold, Table) {
  struct Case {
    double value, threshold;
    std::string_view kind, want;
  };
  // The warning band starts at 0.9 × threshold for the greater kinds and ends at threshold ÷ 0.9
  // for the less kinds. Its edge belongs to the band just for the kinds with "equal" in their
  // name: 90 against 100 is normal for greater but a warning for greater_equal, and 100 against 90
  // is normal for less but a warning for less_equal. Below zero the band vanishes: for -10 it
  // would start at -9, above the threshold, so -10 is already normal.
  const Case kCases[] = {
      {100.01, 100, "greater", "abnormal"},
      {100, 100, "greater", "warning"},
      {90.5, 100, "greater", "warning"},
      {90, 100, "greater", "normal"},
      {100, 100, "greater_equal", "abnormal"},
      {90, 100, "greater_equal", "warning"},
      {89.99, 100, "greater_equal", "normal"},
      {89.9, 90, "less", "abnormal"},
      {90, 90, "less", "warning"},
      {99.99, 90, "less", "warning"},
      {100, 90, "less", "normal"},
      {90, 90, "less_equal", "abnormal"},
      {100, 90, "less_equal", "warning"},
      {100.01, 90, "less_equal", "normal"},
      // t ÷ 0.9, not t × 1.1111111111111112.
      {3.333333333333333, 3, "less_equal", "warning"},
      {3.3333333333333335, 3, "less_equal", "normal"},
      {5, 5, "equal", "normal"},
      {5.000001, 5, "equal", "abnormal"},
      {5, 5, "not_equal", "abnormal"},
      {4, 5, "not_equal", "normal"},
      {95, 100, "", "warning"},
      {95, 100, "GREATER", "warning"},
      {95, 100, "gt", "warning"},
      {95, 100, "less ", "warning"},
      {-9.5, -10, "greater", "abnormal"},
      {-10, -10, "greater", "normal"},
      {-10.5, -10, "greater", "normal"},
      {0, 0, "greater", "normal"},
      {0.0001, 0, "greater", "abnormal"},
      {0, 0, "less", "normal"},
      {0, 0, "less_equal", "abnormal"},
      {0, 5, "greater", "normal"},
      {0, 5, "less", "abnormal"},
      {0, 5, "less_equal", "abnormal"},
      {5, kNaN, "greater", "normal"},
      {5, kNaN, "greater_equal", "normal"},
      {5, kNaN, "less", "normal"},
      {5, kNaN, "less_equal", "normal"},
      {5, kNaN, "not_equal", "normal"},
      {5, kNaN, "equal", "abnormal"},
      {kNaN, 5, "greater", "normal"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.value << " " << c.kind << " " << c.threshold);
    EXPECT_EQ(checkThreshold(c.value, c.threshold, c.kind), c.want);
  }
}

// The window ends on the date that `now` has in the given zone and runs backwards from there,
// oldest label first. Labels hold month and day without a year, so the cases sit where a step back
// crosses a month, a leap day or a year.
TEST(GenerateStatusData, Windows) {
  absl::TimeZone shanghai, auckland;
  ASSERT_TRUE(absl::LoadTimeZone("Asia/Shanghai", &shanghai));
  ASSERT_TRUE(absl::LoadTimeZone("Pacific/Auckland", &auckland));
  struct Case {
    std::string name;
    absl::Time now;
    absl::TimeZone zone;
    std::vector<std::string> want;
  };
  // Builds the instant from a wall-clock time in the zone, so that each case reads as the user's
  // own clock would.
  auto at = [](absl::TimeZone z, int y, int m, int d, int hh, int mm) {
    return absl::FromCivil(absl::CivilSecond(y, m, d, hh, mm, 0), z);
  };
  const Case kCases[] = {
      {"1 March, common year", at(shanghai, 2027, 3, 1, 12, 0), shanghai,
       {"02-23", "02-24", "02-25", "02-26", "02-27", "02-28", "03-01"}},
      {"1 March, leap year", at(shanghai, 2028, 3, 1, 12, 0), shanghai,
       {"02-24", "02-25", "02-26", "02-27", "02-28", "02-29", "03-01"}},
      {"2 March, leap year", at(shanghai, 2028, 3, 2, 0, 0), shanghai,
       {"02-25", "02-26", "02-27", "02-28", "02-29", "03-01", "03-02"}},
      {"3 January", at(shanghai, 2027, 1, 3, 23, 59), shanghai,
       {"12-28", "12-29", "12-30", "12-31", "01-01", "01-02", "01-03"}},
      {"last day of a month", at(shanghai, 2026, 4, 30, 8, 0), shanghai,
       {"04-24", "04-25", "04-26", "04-27", "04-28", "04-29", "04-30"}},
      // 00:05 in Auckland is still the previous day in UTC.
      {"just after local midnight", at(auckland, 2026, 7, 1, 0, 5), auckland,
       {"06-25", "06-26", "06-27", "06-28", "06-29", "06-30", "07-01"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Gives just the labels and an empty frame: no rows, no types and zero counts, which the
    // collector fills later. In the Auckland case the instant is 30 June 12:05 in UTC, so a window
    // computed in UTC would end one label too early.
    StatusData d = internal::GenerateStatusDataAt(7, c.now, c.zone);
    EXPECT_THAT(d.Dates, ElementsAreArray(c.want));
    EXPECT_THAT(d.Metrics, IsEmpty());
    EXPECT_THAT(d.Summary.TypeCounts, IsEmpty());
    EXPECT_EQ(d.Summary.Normal + d.Summary.Warning + d.Summary.Abnormal + d.Summary.TotalMetrics, 0);
  }
  // A window of one day is today alone, not yesterday and today.
  EXPECT_THAT(internal::GenerateStatusDataAt(1, at(shanghai, 2026, 5, 1, 9, 0), shanghai).Dates,
              ElementsAre("05-01"));
}

// Sets the kind's text and its parsed form from the same argument, so a case can't hold two that
// disagree. Odd spellings are allowed, and tests pass "Greater" to reach the unknown kind. The
// unit is "%" unless the caller overwrites it, which matters wherever a cell's text is compared.
config::MetricConfig Metric(std::string name, std::string query, double threshold, std::string kind) {
  config::MetricConfig m;
  m.Name = std::move(name);
  m.Query = std::move(query);
  m.Threshold = threshold;
  m.Unit = "%";
  m.ThresholdType = std::move(kind);
  m.Kind = config::ParseThresholdKind(m.ThresholdType);
  return m;
}

// Each series carries the same label, so two of them in one answer differ only in their samples.
// An empty list gives a series that exists but has no samples, which is a different answer from an
// empty matrix.
prometheus::Series Series(std::vector<prometheus::SamplePair> values) { return {{{"job", "node"}}, std::move(values)}; }

// log_ exists before the test body runs, so its messages start with the first one the collector
// writes and can be compared by position.
class CollectTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test judges days in a zone that
  // failed to load.
  void SetUp() override { ASSERT_TRUE(absl::LoadTimeZone("Asia/Shanghai", &zone_)); }
  absl::Time At(int y, int m, int d, int hh, int mm, int ss) {
    return absl::FromCivil(absl::CivilSecond(y, m, d, hh, mm, ss), zone_);
  }
  absl::TimeZone zone_;
  logging::Capture log_;
};

TEST_F(CollectTest, OneCellOfEachKindLogsItsSequence) {
  absl::Time now = At(2027, 1, 3, 10, 0, 0);
  // Each query text stands for one kind of answer: an error, an empty matrix, a result that isn't
  // a matrix, a day of NaN, or real values. Sample times are offsets from the start of the asked
  // range, so all seven days look alike.
  support::ScriptedAPI api([&](const support::Call& c) -> absl::StatusOr<prometheus::QueryResult> {
    if (c.query == "fail") return absl::UnavailableError("server_error: server error: 503");
    if (c.query == "empty") return support::MatrixOf({});
    if (c.query == "scalar") return prometheus::QueryResult{prometheus::Scalar{{0, 1}}, {}};
    if (c.query == "nan") return support::MatrixOf({Series({{absl::ToUnixMillis(c.range.start), kNaN}})});
    int64_t t0 = absl::ToUnixMillis(c.range.start);
    // Three series make up one day: 40 and a NaN, then 95 at 13:00, then one without samples. The
    // largest real value over all of them is 95, which lies above 90 and not above 100, hence the
    // warning.
    return support::MatrixOf({Series({{t0, 40}, {t0 + 3600000, kNaN}}), Series({{t0 + 13 * 3600000, 95}}), Series({})});
  });
  config::Config cfg;
  cfg.MetricTypes = {{"主机", {Metric("cpu", "up", 100, "")}},
                     {"其他", {Metric("bad", "fail", 1, "less"), Metric("none", "empty", 1, "greater"),
                               Metric("odd", "scalar", 1, ""), Metric("nans", "nan", 1, "")}}};
  absl::StatusOr<StatusData> data = internal::CollectMetricStatusAt(api, cfg, now, zone_);
  ASSERT_TRUE(data.ok());
  EXPECT_THAT(data->Dates, ElementsAre("12-28", "12-29", "12-30", "12-31", "01-01", "01-02", "01-03"));
  // The rows of both types lie in one flat list.
  ASSERT_EQ(data->Metrics.size(), 5u);
  for (const MetricStatus& row : data->Metrics) {
    SCOPED_TRACE(row.Name);
    ASSERT_EQ(row.DailyStatus.size(), 7u);
    for (const std::string& d : data->Dates) {
      EXPECT_EQ(row.DailyStatus.at(d), row.Name == "cpu" ? "warning" : "abnormal");
    }
  }
  EXPECT_EQ(data->Metrics[0].ThresholdType, "");
  // These count cells, not checks: one check with seven warnings, and four checks with seven
  // abnormal days each. The 14 days without data are a part of the 28 abnormal ones, not an
  // addition to them. TotalMetrics does count checks, so it is 5 and not 35.
  EXPECT_EQ(data->Summary.Warning, 7);
  EXPECT_EQ(data->Summary.Abnormal, 28);
  EXPECT_EQ(data->Summary.NoData, 14);  // none and nans; bad and odd failed
  EXPECT_EQ(data->Summary.Normal, 0);
  EXPECT_EQ(data->Summary.TotalMetrics, 5);
  EXPECT_THAT(data->Summary.TypeCounts, ElementsAre(std::pair<const std::string, int64_t>("主机", 1),
                                                    std::pair<const std::string, int64_t>("其他", 4)));

  // December labels in early January are last year's days; each range runs
  // from local midnight for 86,399 s at a one-hour step.
  std::vector<support::Call> calls = api.calls();
  // Five checks times seven days. The indexes below rely on the calls coming check by check and,
  // within a check, oldest day first: 0 to 6 are cpu's, and 6 is today.
  ASSERT_EQ(calls.size(), 35u);
  EXPECT_EQ(calls[0].range.start, At(2026, 12, 28, 0, 0, 0));
  EXPECT_EQ(calls[0].range.end, At(2026, 12, 28, 23, 59, 59));
  EXPECT_EQ(calls[6].range.start, At(2027, 1, 3, 0, 0, 0));
  EXPECT_EQ(calls[6].range.step, absl::Hours(1));

  std::vector<std::string> log = log_.Messages();
  // Written before each query, as one message with line breaks inside it. The leading line break
  // is part of the text, and the lookups further down use it to recognise the start of the next
  // day's or next check's block.
  const std::string block =
      "\n查询指标: [cpu]\n时间范围: 2026-12-28 00:00:00 到 2026-12-28 23:59:59\nPromQL: up\n调试步骤:\n1. 打开 Prometheus "
      "UI\n2. 粘贴查询: up\n3. 设置时间范围为: 2026-12-28 00:00:00 到 2026-12-28 23:59:59\n-------------------";
  // Guards the iterator arithmetic below, which takes ten messages from the front and three from
  // the back.
  ASSERT_GE(log.size(), 12u);
  // The whole life of one cell, cpu on 12-28, after the three opening lines. Samples are logged
  // one by one, NaN included. The series without samples counts among the three returned but adds
  // no line of its own.
  EXPECT_THAT(std::vector<std::string>(log.begin(), log.begin() + 10),
              ElementsAre("开始收集指标状态数据，时间范围: [12-28 12-29 12-30 12-31 01-01 01-02 01-03]",
                          "处理指标类型: 主机", "处理指标: cpu (阈值: 100 %, 阈值类型: )", block,
                          "指标 [cpu] 返回 3 个时间序列", "指标 [cpu] 时间: 00:00:00, 值: 40",
                          "指标 [cpu] 时间: 01:00:00, 值: NaN", "指标 [cpu] 时间: 13:00:00, 值: 95",
                          "指标 [cpu] 最大值: 95, 阈值: 100, 阈值类型: , 状态: warning",
                          "指标 [cpu] 在 12-28 状态警告"));
  // Returns the first message equal to `first` and the two after it, so each check is looked at on
  // its earliest day, 12-28. When the message is missing or has fewer than two after it, the list
  // is empty and the caller's comparison fails without reading past the end.
  auto after = [&](const std::string& first) {
    auto it = std::find(log.begin(), log.end(), first);
    EXPECT_NE(it, log.end()) << first;
    if (it == log.end() || it + 2 >= log.end()) return std::vector<std::string>{};
    return std::vector<std::string>(it, it + 3);
  };
  // A failed day is logged twice, once where the query is run and once where the cell is filled.
  // The third message is the block for 12-29, which shows that one failure doesn't stop the
  // remaining days.
  EXPECT_THAT(after("执行查询失败 [fail]: server_error: server error: 503"),
              ElementsAre("执行查询失败 [fail]: server_error: server error: 503",
                          "查询指标 [bad] 在 12-28 的状态失败: server_error: server error: 503",
                          testing::StartsWith("\n查询指标: [bad]\n时间范围: 2026-12-29 00:00:00")));
  // An empty answer is no error: it has its own message and then the ordinary abnormal line, with
  // no failure line between them.
  EXPECT_THAT(after("指标 [none] 查询结果为空"),
              ElementsAre("指标 [none] 查询结果为空", "指标 [none] 在 12-28 状态异常", testing::StartsWith("\n")));
  EXPECT_THAT(after("指标 [odd] 返回了意外的结果类型: scalar"),
              ElementsAre("指标 [odd] 返回了意外的结果类型: scalar", "指标 [odd] 在 12-28 状态异常",
                          testing::StartsWith("\n")));
  // A day without any real sample is not a healthy day.
  EXPECT_THAT(after("指标 [nans] 返回 1 个时间序列"),
              ElementsAre("指标 [nans] 返回 1 个时间序列", "指标 [nans] 时间: 00:00:00, 值: NaN", "指标 [nans] 查询结果为空"));
  EXPECT_THAT(std::vector<std::string>(log.end() - 3, log.end()),
              ElementsAre("状态数据收集完成. 总指标数: 5, 正常: 0, 警告: 7, 异常: 28", "指标类型 [主机] 包含 1 个指标",
                          "指标类型 [其他] 包含 4 个指标"));
}

// Goes through QueryMetricStatusAt for a single day without naming a daily value, so the largest
// sample decides whatever the kind.
TEST_F(CollectTest, DayValueIsTheLargestRealSample) {
  struct Case {
    std::string name;
    std::vector<std::vector<double>> series;
    double threshold;
    std::string kind, want;
  };
  // In the second case the 5 alone would be abnormal under "less 10", but the maximum of 20 is
  // judged, and that is above 10 ÷ 0.9, about 11.1, so normal. In the third, -3 is above -5 and so
  // abnormal, though -8 is not. The last has nothing to judge and is abnormal for want of data.
  const Case kCases[] = {
      {"largest across series", {{40}, {70}}, 60, "greater", "abnormal"},
      {"less judges the maximum", {{5, 20}}, 10, "less", "normal"},
      {"all negative, judged by the real maximum", {{-8, -3}}, -5, "greater", "abnormal"},
      {"negative below a less threshold", {{-8, -3}}, 5, "less", "abnormal"},
      {"NaN among values", {{kNaN, 12, 3}}, 12, "greater_equal", "abnormal"},
      {"series without samples", {{}}, 5, "greater", "abnormal"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    support::ScriptedAPI api([&](const support::Call& call) -> absl::StatusOr<prometheus::QueryResult> {
      std::vector<prometheus::Series> series;
      for (const auto& values : c.series) {
        std::vector<prometheus::SamplePair> pairs;
        // All samples share the start of the day as their time, since just the values bear on the
        // word.
        for (double v : values) pairs.push_back({absl::ToUnixMillis(call.range.start), v});
        series.push_back(Series(pairs));
      }
      return support::MatrixOf(series);
    });
    // The label has no year, so `now` must supply it. Here 05-01 is the day before `now`.
    auto [word, err] = internal::QueryMetricStatusAt(api, Metric("m", "q", c.threshold, c.kind), "05-01",
                                                     At(2026, 5, 2, 0, 0, 0), zone_);
    EXPECT_TRUE(err.ok());
    EXPECT_EQ(word, c.want);
  }
}

TEST_F(CollectTest, RepeatedTypesAndBadLabels) {
  // The one sample lies at the epoch, far outside every range asked for, and still decides the
  // day: samples are taken as answered, not filtered by time. Its value of 1 against 5 is normal,
  // since the band starts at 4.5.
  support::ScriptedAPI api([](const support::Call&) { return support::MatrixOf({Series({{0, 1}})}); });
  config::Config cfg;
  cfg.MetricTypes = {{"T", {Metric("a", "q", 5, ""), Metric("b", "q", 5, "")}},
                     {"Empty", {}},
                     {"T", {Metric("c", "q", 5, ""), Metric("d", "q", 5, ""), Metric("e", "q", 5, "")}}};
  absl::StatusOr<StatusData> data = internal::CollectMetricStatusAt(api, cfg, At(2026, 5, 1, 9, 0, 0), zone_);
  ASSERT_TRUE(data.ok());
  // The total adds up all blocks, 2 + 0 + 3. TypeCounts is keyed by name, so the second "T"
  // replaces the first one's 2 with its own 3 instead of making 5. A type without checks still
  // gets an entry of 0 and a log line.
  EXPECT_EQ(data->Summary.TotalMetrics, 5);
  EXPECT_EQ(data->Summary.TypeCounts.at("T"), 3);
  EXPECT_EQ(data->Summary.TypeCounts.at("Empty"), 0);
  EXPECT_EQ(data->Metrics.size(), 5u);
  EXPECT_EQ(data->Summary.Normal, 35);
  EXPECT_THAT(log_.Text(), testing::HasSubstr("指标类型 [Empty] 包含 0 个指标"));

  // A label must be a real date in exactly the two-digit month-day form. Anything else gives both
  // the word abnormal and an error, so a caller that reads just the word still doesn't see a
  // healthy day.
  for (std::string_view bad : {"13-01", "02-30", "5-01", "05/01", ""}) {
    auto [word, err] = internal::QueryMetricStatusAt(api, Metric("m", "q", 1, ""), bad, At(2026, 5, 1, 9, 0, 0), zone_);
    EXPECT_EQ(word, "abnormal") << bad;
    EXPECT_FALSE(err.ok()) << bad;
  }
  // 29 February is valid here because the year is taken from `now`, and 2028 is a leap year. In a
  // common year the same label would be no date at all.
  auto [word, err] = internal::QueryMetricStatusAt(api, Metric("m", "q", 5, ""), "02-29", At(2028, 3, 1, 9, 0, 0), zone_);
  EXPECT_TRUE(err.ok());
}

}  // namespace
}  // namespace status

namespace status {
namespace {

// Every cell says why it got its word: the deciding value with its unit and
// sample time, no data, or the failure in the system's words.
TEST_F(CollectTest, EveryCellCarriesItsDetail) {
  absl::Time now = At(2027, 1, 3, 10, 0, 0);
  support::ScriptedAPI api([&](const support::Call& c) -> absl::StatusOr<prometheus::QueryResult> {
    if (c.query == "fail") return absl::InvalidArgumentError("bad_data: 1:5: parse error: unexpected end of input");
    if (c.query == "empty") return support::MatrixOf({});
    if (c.query == "scalar") return prometheus::QueryResult{prometheus::Scalar{{0, 1}}, {}};
    if (c.query == "nan") return support::MatrixOf({Series({{absl::ToUnixMillis(c.range.start), kNaN}})});
    int64_t t0 = absl::ToUnixMillis(c.range.start);
    // The two equal maxima at 13:00 and 14:00 are there for the tie. Against cpu's 90 the value is
    // abnormal, and against plain's 100 it falls in the band above 90 and is a warning.
    return support::MatrixOf({Series({{t0, 40}, {t0 + 13 * 3600000, 95.5}, {t0 + 14 * 3600000, 95.5}})});
  });
  config::Config cfg;
  config::MetricConfig plain = Metric("plain", "up", 100, "");
  // Without a unit the text must lose the space before it too: "95.50（13:00）", not "95.50
  // （13:00）".
  plain.Unit = "";
  cfg.MetricTypes = {{"T",
                      {Metric("cpu", "up", 90, ""), plain, Metric("bad", "fail", 1, ""), Metric("none", "empty", 1, ""),
                       Metric("odd", "scalar", 1, ""), Metric("nans", "nan", 1, "")}}};
  absl::StatusOr<StatusData> data = internal::CollectMetricStatusAt(api, cfg, now, zone_);
  ASSERT_TRUE(data.ok());
  struct Want {
    std::string word, kind, text, error;
  };
  // In the order of the configured checks, since the loop pairs them by index. Error is filled
  // just for failed cells, and Text is then the same words behind a prefix. A day without data is
  // abnormal but has its own kind, so a reader can tell it from a failure and from a bad value.
  const Want kWant[] = {
      {"abnormal", "value", "最大值 95.50 %（13:00）", ""},
      {"warning", "value", "最大值 95.50（13:00）", ""},
      {"abnormal", "failed", "查询失败: bad_data: 1:5: parse error: unexpected end of input",
       "bad_data: 1:5: parse error: unexpected end of input"},
      {"abnormal", "nodata", "无数据（当天查询无结果）", ""},
      {"abnormal", "failed", "查询失败: unexpected result type: scalar", "unexpected result type: scalar"},
      {"abnormal", "nodata", "无数据（当天的样本都是 NaN）", ""},
  };
  ASSERT_EQ(data->Metrics.size(), std::size(kWant));
  for (size_t i = 0; i < std::size(kWant); ++i) {
    const MetricStatus& row = data->Metrics[i];
    SCOPED_TRACE(row.Name);
    ASSERT_EQ(row.DailyDetail.size(), 7u);
    for (const std::string& date : data->Dates) {
      const DayDetail& d = row.DailyDetail.at(date);
      EXPECT_EQ(row.DailyStatus.at(date), kWant[i].word);
      EXPECT_EQ(d.Kind, kWant[i].kind);
      EXPECT_EQ(d.Text, kWant[i].text);
      EXPECT_EQ(d.Error, kWant[i].error);
    }
  }
  // The first of equal maxima decides; its time is that sample's.
  const DayDetail& first = data->Metrics[0].DailyDetail.at("12-28");
  // The detail keeps the number and the instant themselves beside the rounded text.
  EXPECT_EQ(first.Value, 95.5);
  EXPECT_EQ(first.Time, At(2026, 12, 28, 13, 0, 0));

  tmpl::Template t("t");
  // Reads the same details the way a page does, through the converted value: a lookup by day label
  // in a map and then fields by name. This would catch a field that is set in C++ but doesn't
  // reach the template.
  ASSERT_TRUE(t.Parse("{{range .Metrics}}{{with index .DailyDetail \"01-03\"}}{{.Kind}}/{{.Text}};{{end}}{{end}}").ok());
  std::string out;
  ASSERT_TRUE(t.Execute(&out, CopyToValue(*data)).ok());
  EXPECT_EQ(out,
            "value/最大值 95.50 %（13:00）;value/最大值 95.50（13:00）;failed/查询失败: bad_data: 1:5: parse error: "
            "unexpected end of input;nodata/无数据（当天查询无结果）;failed/查询失败: unexpected result type: scalar;"
            "nodata/无数据（当天的样本都是 NaN）;");
}

}  // namespace
}  // namespace status

namespace status {
namespace {

// With a warning_threshold, its level replaces the 0.9 band, exactly as in
// the report.
TEST(CheckThreshold, WarningThreshold) {
  // The cases are shared with the report, which says "critical" where the dashboard says
  // "abnormal". That one word is translated in the comparison and the others must match as they
  // are.
  for (const support::WarningCase& c : support::kWarningCases) {
    SCOPED_TRACE(testing::Message() << c.value << " against " << c.threshold << ", warning " << c.warning
                                    << ", kind " << static_cast<int>(c.kind));
    EXPECT_EQ(checkThreshold(c.value, c.threshold, c.kind, c.warning), c.word == "critical" ? "abnormal" : c.word);
  }
  using config::ThresholdKind;
  // Unknown kinds are "greater" here, level included; equal and not_equal
  // have no band.
  EXPECT_EQ(checkThreshold(75, 85, ThresholdKind::kUnknown, 70.0), "warning");
  // Under greater, 1 over a level of 0 would be a warning; here the level changes nothing and the
  // word is normal or abnormal. The checks around these turn on 0.9 × 85 = 76.5: 75 is a warning
  // only through its level of 70, while 77 needs no level.
  EXPECT_EQ(checkThreshold(1, 1, ThresholdKind::kEqual, 0.0), "normal");
  EXPECT_EQ(checkThreshold(1, 1, ThresholdKind::kNotEqual, 0.0), "abnormal");
  EXPECT_EQ(checkThreshold(0.5, 1, ThresholdKind::kNotEqual, 0.0), "normal");
  // Without a level, the band as before.
  EXPECT_EQ(checkThreshold(77, 85, ThresholdKind::kGreater, std::nullopt), "warning");
}

// The value that decides a day, fed the samples of an answer in order.
TEST(DayValue, PicksByKind) {
  using config::DailyValue;
  struct Sample {
    int hour;
    double value;
  };
  // The values that should decide are repeated where a tie matters: 8 in the dip, 0 in the outage,
  // 95 in the spike. The expected hour then tells whether the first of them was kept.
  const std::vector<Sample> kDip = {{0, 8}, {1, 8}, {2, 0.2}, {3, kNaN}, {4, 8}};
  const std::vector<Sample> kOutage = {{0, 1}, {1, 0}, {2, 0}, {3, 1}};
  const std::vector<Sample> kSteady = {{0, 1}, {1, 1}, {2, kNaN}};
  const std::vector<Sample> kOnlyNaN = {{0, kNaN}, {1, kNaN}};
  const std::vector<Sample> kSpike = {{0, 40}, {5, 95}, {6, 95}, {7, -3}};
  struct Case {
    std::string name;
    std::vector<Sample> samples;
    double threshold;
    std::string kind;
    DailyValue daily;
    bool any;
    double value;
    int hour;
    std::string_view what;
  };
  // For example, the outage under "equal 1" meets 1 at hour 0, which is on the threshold, then 0
  // at hour 1, which is off it and is kept although hour 2 is off as well. The steady day is never
  // off, so it falls back to its largest value, the 1 at hour 0.
  const Case kCases[] = {
      // The largest, first of equals, whatever the kind, with max.
      {"dip, max", kDip, 0.5, "less", DailyValue::kMax, true, 8, 0, "最大值"},
      {"outage, max", kOutage, 1, "equal", DailyValue::kMax, true, 1, 0, "最大值"},
      {"spike, max", kSpike, 90, "greater", DailyValue::kMax, true, 95, 5, "最大值"},
      // worst: largest for the greater kinds and unknown ones.
      {"spike, greater", kSpike, 90, "greater", DailyValue::kWorst, true, 95, 5, "最大值"},
      {"spike, greater_equal", kSpike, 90, "greater_equal", DailyValue::kWorst, true, 95, 5, "最大值"},
      {"spike, unknown kind", kSpike, 90, "Greater", DailyValue::kWorst, true, 95, 5, "最大值"},
      // smallest for the less kinds, NaN hours skipped.
      {"dip, less", kDip, 0.5, "less", DailyValue::kWorst, true, 0.2, 2, "最小值"},
      {"dip, less_equal", kDip, 0.5, "less_equal", DailyValue::kWorst, true, 0.2, 2, "最小值"},
      {"negative among positives, less", kSpike, 0, "less", DailyValue::kWorst, true, -3, 7, "最小值"},
      // equal: the first value off the threshold; none, the largest.
      {"outage, equal", kOutage, 1, "equal", DailyValue::kWorst, true, 0, 1, "最差值"},
      {"steady, equal", kSteady, 1, "equal", DailyValue::kWorst, true, 1, 0, "最差值"},
      // not_equal: the first value on the threshold; none, the largest.
      {"outage, not_equal 0", kOutage, 0, "not_equal", DailyValue::kWorst, true, 0, 1, "最差值"},
      {"steady, not_equal 0", kSteady, 0, "not_equal", DailyValue::kWorst, true, 1, 0, "最差值"},
      // No real sample: nothing decides.
      {"only NaN, worst", kOnlyNaN, 1, "less", DailyValue::kWorst, false, 0, 0, "最小值"},
      {"no samples, worst", {}, 1, "equal", DailyValue::kWorst, false, 0, 0, "最差值"},
      {"no samples, max", {}, 1, "equal", DailyValue::kMax, false, 0, 0, "最大值"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    config::MetricConfig m = Metric("m", "q", c.threshold, c.kind);
    internal::DayValue day(m, c.daily);
    for (const Sample& s : c.samples) day.Add(s.hour * 3600000LL, s.value);
    EXPECT_EQ(day.any(), c.any);
    // Checked before the early exit because the name follows from the kind and the setting alone.
    // It is the same for a day without samples.
    EXPECT_EQ(day.Name(), c.what);
    // With nothing decided, the value and its time mean nothing, and the zeros in the table are
    // just fillers.
    if (!c.any) continue;
    EXPECT_EQ(day.value(), c.value);
    EXPECT_EQ(day.timestamp_ms(), c.hour * 3600000LL);
  }
}

// dashboard_daily_value: worst turns the outage and the dip abnormal; the
// cell names the deciding value and its hour, and the log its name.
TEST_F(CollectTest, WorstValueOfTheDay) {
  absl::Time now = At(2026, 5, 3, 12, 0, 0);
  support::ScriptedAPI api([&](const support::Call& c) -> absl::StatusOr<prometheus::QueryResult> {
    int64_t t0 = absl::ToUnixMillis(c.range.start);
    auto at = [&](int hour) { return t0 + hour * 3600000LL; };
    if (c.query == "up") return support::MatrixOf({Series({{at(0), 1}, {at(1), 0}, {at(2), 0}, {at(3), 1}})});
    if (c.query == "mem") return support::MatrixOf({Series({{at(0), 8}, {at(3), 0.2}, {at(4), kNaN}, {at(5), 8}})});
    if (c.query == "cpu") return support::MatrixOf({Series({{at(0), 40}, {at(9), 80}})});
    return support::MatrixOf({Series({})});  // a series without samples
  });
  config::Config cfg;
  config::MetricConfig cpu = Metric("cpu", "cpu", 90, "greater");
  // Chosen so that the level matters: 80 is above 70 but below 0.9 × 90 = 81, so without the level
  // the day would be normal.
  cpu.WarningThreshold = 70;
  config::MetricConfig mem = Metric("mem", "mem", 0.5, "less");
  mem.Unit = "GiB";
  config::MetricConfig up = Metric("up", "up", 1, "equal");
  up.Unit = "";
  cfg.MetricTypes = {{"T", {up, mem, cpu, Metric("none", "none", 1, "less")}}};
  struct Want {
    std::string word, text;
  };
  for (config::DailyValue daily : {config::DailyValue::kMax, config::DailyValue::kWorst}) {
    SCOPED_TRACE(static_cast<int>(daily));
    const bool worst = daily == config::DailyValue::kWorst;
    cfg.DashboardDailyValue = daily;
    // A fresh capture for each pass, so that the line about mem from the first setting can't
    // satisfy the check made for the second.
    logging::Capture log;
    absl::StatusOr<StatusData> data = internal::CollectMetricStatusAt(api, cfg, now, zone_);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->DailyValue, worst ? "worst" : "max");
    // Only up and mem change with the setting. For cpu the worst value of a "greater" check is its
    // largest anyway, and a day without samples has no value to pick. Cells show two decimals,
    // while the log line below writes the same number as 0.2.
    const std::map<std::string, Want> want = {
        {"up", worst ? Want{"abnormal", "最差值 0.00（01:00）"} : Want{"normal", "最大值 1.00（00:00）"}},
        {"mem", worst ? Want{"abnormal", "最小值 0.20 GiB（03:00）"} : Want{"normal", "最大值 8.00 GiB（00:00）"}},
        {"cpu", {"warning", "最大值 80.00 %（09:00）"}},  // by its level of 70, not 0.9 × 90
        {"none", {"abnormal", "无数据（当天查询无结果）"}},
    };
    ASSERT_EQ(data->Metrics.size(), 4u);
    for (const MetricStatus& row : data->Metrics) {
      SCOPED_TRACE(row.Name);
      // The level's text is empty for a check without one, so the 0.9 band isn't presented as a
      // configured level.
      EXPECT_EQ(row.WarningText, row.Name == "cpu" ? "> 70 %" : "");
      for (const std::string& d : data->Dates) {
        EXPECT_EQ(row.DailyStatus.at(d), want.at(row.Name).word);
        EXPECT_EQ(row.DailyDetail.at(d).Text, want.at(row.Name).text);
      }
    }
    EXPECT_THAT(log.Text(), testing::HasSubstr(worst ? "指标 [mem] 最小值: 0.2, 阈值: 0.5, 阈值类型: less, 状态: abnormal"
                                                     : "指标 [mem] 最大值: 8, 阈值: 0.5, 阈值类型: less, 状态: normal"));
  }
}

// dashboard_resolution: each point of the day's range is the worst of the
// hour before it at that step, the subquery picked by the day's pick; the
// points run from just before 01:00 to just before midnight, and the cell
// names the hour of its value.
TEST_F(CollectTest, ResolutionAsksForTheWorstOfEachHour) {
  struct Case {
    std::string name;
    config::MetricConfig metric;
    config::DailyValue daily;
    std::string want_query;
  };
  // The query is set between line breaks because a PromQL comment runs to the end of its line and
  // would otherwise swallow the closing bracket. For "equal", the hour's maximum is used if it is
  // off the threshold, else its minimum, so a deviation to either side shows. For "not_equal", the
  // left side exists only if some step hit the threshold; otherwise the plain maximum answers.
  const Case kCases[] = {
      {"greater, max", Metric("m", "up", 80, "greater"), config::DailyValue::kMax, "max_over_time((\nup\n)[1h:1m])"},
      {"less, max", Metric("m", "up", 1, "less"), config::DailyValue::kMax, "max_over_time((\nup\n)[1h:1m])"},
      {"less, worst", Metric("m", "up", 1, "less_equal"), config::DailyValue::kWorst,
       "min_over_time((\nup\n)[1h:1m])"},
      {"equal, worst", Metric("m", "up", 1, "equal"), config::DailyValue::kWorst,
       "max_over_time((\nup\n)[1h:1m]) != 1 or min_over_time((\nup\n)[1h:1m])"},
      {"not_equal, worst", Metric("m", "up # a comment", -0.5, "not_equal"), config::DailyValue::kWorst,
       "max_over_time(((\nup # a comment\n) == -0.5)[1h:1m]) or max_over_time((\nup # a comment\n)[1h:1m])"},
      {"unknown kind, worst", Metric("m", "up", 1, "Greater"), config::DailyValue::kWorst,
       "max_over_time((\nup\n)[1h:1m])"},
  };
  const absl::Time now = At(2026, 5, 3, 12, 0, 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    support::ScriptedAPI api([](const support::Call& call) -> absl::StatusOr<prometheus::QueryResult> {
      const int64_t t0 = absl::ToUnixMillis(call.range.start);
      return support::MatrixOf({Series({{t0, 0.5}, {t0 + 2 * 3600000, 0.5}, {t0 + 23 * 3600000, 0.5}})});
    });
    config::Config cfg;
    cfg.MetricTypes = {{"T", {c.metric}}};
    cfg.DashboardDailyValue = c.daily;
    cfg.DashboardResolution = absl::Minutes(1);
    absl::StatusOr<StatusData> data = internal::CollectMetricStatusAt(api, cfg, now, zone_);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->Resolution, "1m");
    std::vector<support::Call> calls = api.calls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[0].query, c.want_query);
    // At a one-hour step this gives 24 points, 00:59:59.999 to 23:59:59.999, each looking back
    // over its own hour. The millisecond keeps a sample taken exactly on the hour in the hour it
    // begins, and midnight in the next day.
    EXPECT_EQ(calls[0].range.start, At(2026, 4, 27, 1, 0, 0) - absl::Milliseconds(1));
    EXPECT_EQ(calls[0].range.end, At(2026, 4, 28, 0, 0, 0) - absl::Milliseconds(1));
    EXPECT_EQ(calls[0].range.step, absl::Hours(1));
    // With a resolution of zero the query is sent exactly as configured, without wrapping.
    EXPECT_EQ(internal::DayQuery(c.metric, c.daily, absl::ZeroDuration()), c.metric.Query);
  }
  // The hour of the deciding point, the last one of the day included.
  support::ScriptedAPI api([](const support::Call& call) -> absl::StatusOr<prometheus::QueryResult> {
    // The range starts at 00:59:59.999, so the point three hours later is 03:59:59.999 and speaks
    // for 03:00–04:00, and the one 23 hours later for 23:00–24:00. Both checks get the same
    // answer: low picks the 0 and high the 2.
    const int64_t t0 = absl::ToUnixMillis(call.range.start);
    return support::MatrixOf({Series({{t0, 1}, {t0 + 3 * 3600000, 0}, {t0 + 23 * 3600000, 2}})});
  });
  config::Config cfg;
  cfg.MetricTypes = {{"T", {Metric("low", "low", 0.5, "less"), Metric("high", "high", 1.5, "greater")}}};
  cfg.DashboardDailyValue = config::DailyValue::kWorst;
  cfg.DashboardResolution = absl::Seconds(90);
  absl::StatusOr<StatusData> data = internal::CollectMetricStatusAt(api, cfg, now, zone_);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(api.calls()[0].query, "min_over_time((\nlow\n)[1h:90s])");
  EXPECT_EQ(data->Metrics[0].DailyDetail.at("05-01").Text, "最小值 0.00 %（03:00–04:00）");
  EXPECT_EQ(data->Metrics[1].DailyDetail.at("05-01").Text, "最大值 2.00 %（23:00–24:00）");
}

// The text must be a whole number of a single unit, the largest that divides the duration evenly:
// 90 seconds is no whole number of minutes and stays "90s", and 1.5 seconds becomes "1500ms".
TEST(PromQLDuration, OneWholeUnit) {
  const std::pair<absl::Duration, std::string_view> kCases[] = {
      {absl::Hours(1), "1h"},         {absl::Minutes(1), "1m"},         {absl::Seconds(90), "90s"},
      {absl::Minutes(30), "30m"},     {absl::Milliseconds(1500), "1500ms"}, {absl::Seconds(3599), "3599s"},
  };
  for (const auto& [d, want] : kCases) EXPECT_EQ(internal::PromQLDuration(d), want);
}

}  // namespace
// The shipped dashboard writes thresholds as a configuration does, whatever
// their magnitude.
TEST(ShippedDashboard, ThresholdsAsAConfigurationWritesThem) {
  StatusData data;
  data.Dates = {"12-16"};
  // Filled by position, so the order of the struct's leading fields matters here. Shortest-form
  // printing of a double would tend to write 1.5e+06 and 5e-05 for these two thresholds.
  MetricStatus rows{"队列长度", {{"12-16", "abnormal"}}, 1.5e6, "条", "greater"};
  data.Metrics.push_back(rows);
  data.Metrics.push_back({"latency", {{"12-16", "normal"}}, 0.00005, "s", "less_equal"});

  tmpl::Template page("status.html");
  page.Funcs(statusFuncMap());
  // The template is read from the source tree, or from below the working directory when the
  // variable isn't set.
  const char* source = std::getenv("PROMSPECT_SOURCE_DIR");
  ASSERT_TRUE(page.ParseFile(absl::StrCat(source ? source : ".", "/templates/status.html")).ok());
  std::string html;
  ASSERT_TRUE(page.Execute(&html, CopyToValue(data)).ok());
  // The greater sign comes out escaped because the page is HTML, while ≤ needs no escaping and
  // appears as it is.
  EXPECT_THAT(html, HasSubstr("&gt; 1500000 条 为异常"));
  EXPECT_THAT(html, HasSubstr("≤ 0.00005 s 为异常"));
  EXPECT_THAT(html, Not(HasSubstr("e+06")));
}

}  // namespace status
