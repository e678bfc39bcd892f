/*
 * Turns Prometheus range queries into one word and one detail text per metric and calendar day,
 * and gathers them for a status page. A date label is resolved to a day's bounds; a day already
 * over is looked up in the cache if there is one, and otherwise the query's samples are reduced to
 * one deciding value, which is compared with the threshold. Cached and fresh answers pass through
 * the same judging step. Cells may be queried in parallel, while rows and counters change only in
 * steps that run in order. The end copies the result into template values and parses the page
 * template.
 */
#include "status/status.h"

#include <bit>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "base/log/log.h"
#include "base/ordered/ordered.h"
#include "base/textform/textform.h"

namespace status {
namespace {

// For "greater" with threshold 80 the band starts above 0.9 × 80 = 72; for "less" with threshold 9
// it starts below 9 ÷ 0.9 = 10.
constexpr double kWarningFactor = 0.9;

// Accepts exactly two ASCII digits, so "+5", " 5" and "5" are refused. `*out` is written only on
// success.
bool TwoDigits(std::string_view s, int* out) {
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
  *out = (s[0] - '0') * 10 + (s[1] - '0');
  return true;
}

// Reads "MM-DD"; 02-29 is accepted.
absl::Status ParseLabel(std::string_view date, int* month, int* day) {
  // The length test comes first, which keeps date[2] and both substr calls in range. A failure in
  // the day part can leave `*month` already written.
  if (date.size() != 5 || date[2] != '-' || !TwoDigits(date.substr(0, 2), month) ||
      !TwoDigits(date.substr(3, 2), day)) {
    return absl::InvalidArgumentError(absl::StrFormat("parsing time %s as \"01-02\": cannot parse %s as \"01-02\"",
                                                      textform::Quote(date), textform::Quote(date)));
  }
  // Must precede the day test, which computes its limit from the month. For December that limit is
  // month 13, day 0, which CivilDay normalizes to 2000-12-31.
  if (*month < 1 || *month > 12) {
    return absl::InvalidArgumentError(absl::StrFormat("parsing time %s: month out of range", textform::Quote(date)));
  }
  // A leap year, so that 02-29 reads.
  // Day 0 of the next month is the last day of this one.
  if (*day < 1 || *day > absl::CivilDay(2000, *month + 1, 0).day()) {
    return absl::InvalidArgumentError(absl::StrFormat("parsing time %s: day out of range", textform::Quote(date)));
  }
  return absl::OkStatus();
}

std::string LocalDateTime(absl::Time t, absl::TimeZone zone) { return absl::FormatTime("%Y-%m-%d %H:%M:%S", t, zone); }

// Appends "15:04:05" in `zone`, as FormatTime("%H:%M:%S") writes it. The
// dashboard logs one such time per sample, and the general formatter cost
// more than the rest of that line together (profile of a 200-metric /status).
void AppendClockTime(std::string* out, absl::Time t, absl::TimeZone zone) {
  absl::CivilSecond cs = zone.At(t).cs;
  const int parts[] = {cs.hour(), cs.minute(), cs.second()};
  char text[8] = {0, 0, ':', 0, 0, ':', 0, 0};
  // Digits go to positions 0–1, 3–4 and 6–7, leaving the colons at 2 and 5. With 09:05:30, i = 1
  // writes '0' and '5' to positions 3 and 4.
  for (int i = 0; i < 3; ++i) {
    text[3 * i] = static_cast<char>('0' + parts[i] / 10);
    text[3 * i + 1] = static_cast<char>('0' + parts[i] % 10);
  }
  // The array has no terminating NUL, so the length has to be passed along.
  out->append(text, sizeof text);
}

DayDetail FailedDay(std::string error) {
  DayDetail d{"failed"};
  // Reads `error` before the next line moves it away; in the other order the text could lose its
  // message.
  d.Text = "查询失败: " + error;
  d.Error = std::move(error);
  return d;
}

// Why a day has no data: no series answered, or only NaN samples.
DayDetail NoDataDay(bool nan_only) {
  // Filled by position, with the epoch-like default time left as a placeholder; a change in the
  // order of DayDetail's fields has to be repeated here and in ValueDay.
  return DayDetail{"nodata", 0, {}, "", nan_only ? "无数据（当天的样本都是 NaN）" : "无数据（当天查询无结果）"};
}

// With a resolution, a point of the day's range stands for the hour that
// ends just after it (kHourEdge later).
constexpr absl::Duration kHourEdge = absl::Milliseconds(1);

// "最大值 95.00 %（13:00）": the value and when it was sampled; with a
// resolution the hour it is the worst of, "（03:00–04:00）".
DayDetail ValueDay(std::string_view name, double value, absl::Time time, const std::string& unit,
                   absl::TimeZone zone, absl::Duration resolution) {
  DayDetail d{"value", value, time};
  std::string when = absl::FormatTime("%H:%M", time, zone);
  if (resolution > absl::ZeroDuration()) {
    // A point at 03:59:59.999 gives an end of 04:00 and, an hour earlier, a start of 03:00.
    // Without the added millisecond the text would read 02:59–03:59.
    const absl::Time end = time + kHourEdge;
    std::string until = absl::FormatTime("%H:%M", end, zone);
    // The day's last hour ends at the next midnight; "23:00–00:00" would seem to run backwards, so
    // it is written as "23:00–24:00".
    if (until == "00:00") until = "24:00";
    when = absl::StrCat(absl::FormatTime("%H:%M", end - absl::Hours(1), zone), "–", until);
  }
  d.Text = absl::StrCat(std::string(name), " ", textform::Measure(value, unit), "（", when, "）");
  return d;
}

}  // namespace

// Judges with the default band, since no warning level is passed on.
std::string_view checkThreshold(double value, double threshold, config::ThresholdKind kind) {
  return checkThreshold(value, threshold, kind, std::nullopt);
}

// In the ordered kinds the threshold is tested before the warning level, so a value past both is
// "abnormal". The level uses the kind's own comparison: with "greater or equal", threshold 80 and
// no level, 75 is a "warning"; with a level of 78 it is "normal". NaN compares false and would
// come out "normal" in these kinds, which is why DayValue::Add drops it beforehand.
std::string_view checkThreshold(double value, double threshold, config::ThresholdKind kind,
                                std::optional<double> warning) {
  using config::ThresholdKind;
  // Without a warning level, the band: above 0.9 × t, or below t ÷ 0.9
  // (a division, which differs from × 1.1111111111111112 in the last bit).
  switch (kind) {
    case ThresholdKind::kGreaterEqual:
      if (value >= threshold) return "abnormal";
      if (value >= (warning ? *warning : kWarningFactor * threshold)) return "warning";
      return "normal";
    case ThresholdKind::kLess:
      if (value < threshold) return "abnormal";
      if (value < (warning ? *warning : threshold / kWarningFactor)) return "warning";
      return "normal";
    case ThresholdKind::kLessEqual:
      if (value <= threshold) return "abnormal";
      if (value <= (warning ? *warning : threshold / kWarningFactor)) return "warning";
      return "normal";
    // The two equality kinds have no band, so `warning` is ignored. The comparison is exact,
    // without a tolerance.
    case ThresholdKind::kEqual:
      return value == threshold ? "normal" : "abnormal";
    case ThresholdKind::kNotEqual:
      return value == threshold ? "abnormal" : "normal";
    case ThresholdKind::kGreater:
    case ThresholdKind::kUnknown:
      break;
  }
  // "greater", and every kind not named above.
  if (value > threshold) return "abnormal";
  if (value > (warning ? *warning : kWarningFactor * threshold)) return "warning";
  return "normal";
}

namespace {

// "> 70 %" and the like for a row's warning_threshold, "无" when it equals
// the threshold; "" without one or for a kind without a band.
std::string WarningTextOf(const config::MetricConfig& m) {
  using config::ThresholdKind;
  if (!m.WarningThreshold) return "";
  std::string_view sign;
  // The signs mirror the comparisons in checkThreshold, including the treatment of an unknown kind
  // as "greater"; change both together.
  switch (m.Kind) {
    case ThresholdKind::kGreater:
    case ThresholdKind::kUnknown:
      sign = "> ";
      break;
    case ThresholdKind::kGreaterEqual:
      sign = "≥ ";
      break;
    case ThresholdKind::kLess:
      sign = "< ";
      break;
    case ThresholdKind::kLessEqual:
      sign = "≤ ";
      break;
    case ThresholdKind::kEqual:
    case ThresholdKind::kNotEqual:
      return "";
  }
  // With equal levels the warning test repeats the threshold test, which has already returned
  // "abnormal", so such a row can't reach "warning".
  if (*m.WarningThreshold == m.Threshold) return "无";
  return absl::StrCat(std::string(sign), textform::Level(*m.WarningThreshold, m.Unit));
}

}  // namespace

std::string checkThreshold(double value, double threshold, std::string_view thresholdType) {
  return std::string(checkThreshold(value, threshold, config::ParseThresholdKind(thresholdType)));
}

namespace internal {

StatusData GenerateStatusDataAt(int days, absl::Time now, absl::TimeZone zone) {
  StatusData data;
  // A negative count would turn into a huge size when converted; here it gives an empty list, and
  // the loop below doesn't run.
  data.Dates.resize(days > 0 ? days : 0);
  absl::CivilDay today = absl::ToCivilDay(now, zone);
  for (int i = 0; i < days; ++i) {
    absl::CivilDay day = today - i;  // calendar days, not 24-hour spans
    // Filled from the back, so the oldest day comes first and today last. With 7 days on
    // 2024-03-02, index 6 is "03-02" and index 0 is "02-25". The label drops the year, which
    // BoundsOf works out again.
    data.Dates[days - 1 - i] = absl::StrFormat("%02d-%02d", day.month(), day.day());
  }
  return data;
}

std::pair<std::string, absl::Status> QueryMetricStatusAt(const prometheus::PrometheusAPI& client,
                                                         const config::MetricConfig& metric, std::string_view date,
                                                         absl::Time now, absl::TimeZone zone) {
  DayDetail ignored;
  return QueryMetricStatusAt(client, metric, date, now, zone, &ignored);
}

DayValue::DayValue(const config::MetricConfig& metric, config::DailyValue daily) : threshold_(metric.Threshold) {
  using config::ThresholdKind;
  // The largest value stands for the day unless the worst is asked for. Even then it stays right
  // for the "greater" kinds, which fall to the default below, because their worst value is the
  // largest.
  pick_ = Pick::kLargest;
  if (daily != config::DailyValue::kWorst) return;
  switch (metric.Kind) {
    case ThresholdKind::kLess:
    case ThresholdKind::kLessEqual:
      pick_ = Pick::kSmallest;
      break;
    case ThresholdKind::kEqual:
      pick_ = Pick::kDiffering;
      break;
    case ThresholdKind::kNotEqual:
      pick_ = Pick::kEqual;
      break;
    default:
      break;
  }
}

// Takes the samples one at a time and keeps the one that stands for the day. The first real sample
// is taken whatever its value, so a day of negative values works without a starting minimum. The
// comparisons are strict, so among equal values the one added first keeps its timestamp. NaN
// returns before any_ is set, which leaves a day of nothing but NaN without a value.
void DayValue::Add(int64_t timestamp_ms, double value) {
  if (std::isnan(value) || found_) return;
  bool take = !any_;
  switch (pick_) {
    case Pick::kSmallest:
      take = take || value < value_;
      break;
    case Pick::kDiffering:
    case Pick::kEqual:
      // The first sample that decides against the day wins; until one
      // comes, the largest stands for the day.
      found_ = (pick_ == Pick::kDiffering) == (value != threshold_);
      take = take || found_ || value > value_;
      break;
    case Pick::kLargest:
      take = take || value > value_;
      break;
  }
  if (take) {
    value_ = value;
    timestamp_ms_ = timestamp_ms;
  }
  any_ = true;
}

// Identifies the rule by which a sample is chosen, so that the cache can tell whether an answer
// fits another check. Two checks of one query with thresholds 80 and 90 that both pick the largest
// share an answer, because Judge applies the threshold afterwards.
std::pair<int, uint64_t> DayValue::PickKey() const {
  // The threshold matters only to the picks that compare with it.
  const bool by_threshold = pick_ == Pick::kDiffering || pick_ == Pick::kEqual;
  // The bit pattern gives an exact comparison, in which even a NaN threshold equals itself.
  return {static_cast<int>(pick_), by_threshold ? std::bit_cast<uint64_t>(threshold_) : 0};
}

std::string DayValue::HourlyWorst(std::string_view query, std::string_view step) const {
  // The line breaks keep a trailing "# comment" in the configured query from swallowing the
  // closing parenthesis. The parentheses make the subquery range apply to the whole expression and
  // not just its last operand.
  const std::string inner = absl::StrCat("(\n", std::string(query), "\n)");
  auto over = [&](std::string_view fn, std::string_view expr) {
    return absl::StrCat(std::string(fn), "(", std::string(expr), "[1h:", std::string(step), "])");
  };
  const std::string threshold = textform::Float(threshold_);
  // Each branch builds an expression that gives, for every point, the sample of the preceding hour
  // that Add would want to see. Add then picks among these hourly values by the same rule.
  switch (pick_) {
    case Pick::kSmallest:
      return over("min_over_time", inner);
    // `or` supplies the smallest value for series that the `!=` filter removed. With threshold 1,
    // an hour of 1 and 0 has its largest filtered out and answers 0; an hour of 1 and 5 answers 5;
    // an hour of only 1 answers 1.
    case Pick::kDiffering:
      // An hour with a value other than the threshold has it as its largest
      // or its smallest.
      return absl::StrCat(over("max_over_time", inner), " != ", threshold, " or ", over("min_over_time", inner));
    // The inner `==` keeps only samples equal to the threshold, so an hour that touched it answers
    // with the threshold itself. An hour that never did is absent there, and `or` supplies its
    // largest value.
    case Pick::kEqual:
      return absl::StrCat(over("max_over_time", absl::StrCat("(", inner, " == ", threshold, ")")), " or ",
                          over("max_over_time", inner));
    case Pick::kLargest:
      break;
  }
  return over("max_over_time", inner);
}

std::string_view DayValue::Name() const {
  switch (pick_) {
    case Pick::kSmallest:
      return "最小值";
    case Pick::kDiffering:
    case Pick::kEqual:
      return "最差值";
    case Pick::kLargest:
      break;
  }
  return "最大值";
}

std::pair<std::string, absl::Status> QueryMetricStatusAt(const prometheus::PrometheusAPI& client,
                                                         const config::MetricConfig& metric, std::string_view date,
                                                         absl::Time now, absl::TimeZone zone, DayDetail* detail) {
  return QueryMetricStatusAt(client, metric, date, now, zone, detail, config::DailyValue::kMax);
}

// Writes the duration in the largest unit that divides it evenly, as a whole number: 60 minutes
// give "1h", 90 minutes "90m", 1.5 seconds "1500ms". Parts below a millisecond are cut off.
std::string PromQLDuration(absl::Duration d) {
  const int64_t ms = absl::ToInt64Milliseconds(d);
  for (const auto& [unit, size] : {std::pair<std::string_view, int64_t>{"h", 3'600'000}, {"m", 60'000}, {"s", 1'000}}) {
    if (ms % size == 0) return absl::StrCat(ms / size, std::string(unit));
  }
  return absl::StrCat(ms, "ms");
}

// Gives both the text sent to Prometheus and the key of the cache, so QueryDay, the cache and the
// Retain step have to build it from the same arguments. Without a resolution it is the configured
// query unchanged.
std::string DayQuery(const config::MetricConfig& metric, config::DailyValue daily, absl::Duration resolution) {
  if (resolution <= absl::ZeroDuration()) return metric.Query;
  return DayValue(metric, daily).HourlyWorst(metric.Query, PromQLDuration(resolution));
}

}  // namespace internal

namespace {

// `end` is the last second of the range and not the start of the next day.
struct DayBounds {
  absl::Time start;
  absl::Time end;
};

// The range of the day a date label stands for: the most recent such day
// not after today (December labels in early January belong to last year),
// from local midnight for 86,399 seconds.
absl::StatusOr<DayBounds> BoundsOf(std::string_view date, absl::Time now, absl::TimeZone zone) {
  int month = 0, day_of_month = 0;
  if (absl::Status s = ParseLabel(date, &month, &day_of_month); !s.ok()) return s;
  absl::CivilDay today = absl::ToCivilDay(now, zone);
  absl::CivilDay day(today.year(), month, day_of_month);
  // On 2024-01-03 the label "12-30" first gives 2024-12-30, which lies ahead, and so becomes
  // 2023-12-30. The comparison is strict, so today's own label stays in this year.
  if (day > today) day = absl::CivilDay(today.year() - 1, month, day_of_month);
  absl::Time start = absl::FromCivil(absl::CivilSecond(day), zone);
  return DayBounds{start, start + absl::Seconds(86400 - 1)};
}

// The word and detail of a day by what decided it.
std::string Judge(const config::MetricConfig& metric, config::DailyValue daily, absl::Duration resolution,
                  const DayCache::Answer& answer, absl::TimeZone zone, DayDetail* detail) {
  // Missing data counts as "abnormal"; the "nodata" kind in the detail is what sets it apart from
  // a breached threshold.
  if (!answer.any) {
    *detail = NoDataDay(answer.nan_only);
    return "abnormal";
  }
  // Gets no samples here; it serves only to name the pick in the text.
  internal::DayValue picker(metric, daily);
  *detail = ValueDay(picker.Name(), answer.value, absl::FromUnixMillis(answer.timestamp_ms), metric.Unit, zone,
                     resolution);
  // The word is computed anew from the stored value, so a cached answer follows a changed
  // threshold, warning level or unit.
  return std::string(checkThreshold(answer.value, metric.Threshold, metric.Kind, metric.WarningThreshold));
}

// One metric on one day, queried and logged; `*kept` is set to what decided
// the day when the answer was a value or no data (what a cache may keep).
std::pair<std::string, absl::Status> QueryDay(const prometheus::PrometheusAPI& client,
                                              const config::MetricConfig& metric, std::string_view date,
                                              absl::Time now, absl::TimeZone zone, DayDetail* detail,
                                              config::DailyValue daily, absl::Duration resolution,
                                              std::optional<DayCache::Answer>* kept) {
  absl::StatusOr<DayBounds> bounds = BoundsOf(date, now, zone);
  // `*detail` and `*kept` stay untouched here and when the query fails; the collecting caller
  // builds the detail from the returned status.
  if (!bounds.ok()) return {"abnormal", bounds.status()};
  absl::Time start = bounds->start, end = bounds->end;
  const std::string query = internal::DayQuery(metric, daily, resolution);
  if (resolution > absl::ZeroDuration()) {
    // Each point judges the hour before it, [point + edge - 1h, point +
    // edge): 24 points from just before 01:00 cover the day from midnight
    // to midnight, whether an engine's windows include their start (as
    // Prometheus 2) or not (Prometheus 3, VictoriaMetrics).
    start += absl::Hours(1) - kHourEdge;
    end = start + absl::Hours(23);
  }
  std::string from = LocalDateTime(start, zone), to = LocalDateTime(end, zone);
  logging::Printf(
      "\n查询指标: [%s]\n时间范围: %s 到 %s\nPromQL: %s\n调试步骤:\n1. 打开 Prometheus UI\n2. 粘贴查询: %s\n3. "
      "设置时间范围为: %s 到 %s\n-------------------",
      metric.Name, from, to, textform::Inert(query), textform::Inert(query), from, to);

  // The step is one hour in both modes. Without a resolution the points are the day's start and
  // each full hour after it, 24 in all, since the 25th would lie one second past the end.
  absl::StatusOr<prometheus::QueryResult> answer = client.QueryRange(query, prometheus::Range{start, end, absl::Hours(1)});
  // `*kept` stays unset on a failure, so the day is asked again next time and an outage isn't
  // remembered as its result.
  if (!answer.ok()) {
    logging::Printf("执行查询失败 [%s]: %s", textform::Inert(query),
                    textform::Inert(std::string(answer.status().message())));
    return {"abnormal", answer.status()};
  }
  const auto* matrix = std::get_if<prometheus::Matrix>(&answer->result);
  // The status is OK although the day failed, so the detail has to be filled here. `*kept` stays
  // unset as well.
  if (matrix == nullptr) {
    logging::Printf("指标 [%s] 返回了意外的结果类型: %s", metric.Name, prometheus::KindName(answer->result));
    *detail = FailedDay("unexpected result type: " + prometheus::KindName(answer->result));
    return {"abnormal", absl::OkStatus()};
  }
  if (matrix->series.empty()) {
    logging::Printf("指标 [%s] 查询结果为空", metric.Name);
    *detail = NoDataDay(false);
    *kept = DayCache::Answer{};
    return {"abnormal", absl::OkStatus()};
  }
  logging::Printf("指标 [%s] 返回 %d 个时间序列", metric.Name, matrix->series.size());
  // The day's value is its largest real sample (or its worst, by the
  // metric's kind), negative ones included; a day without any is no
  // evidence of health.
  internal::DayValue day_value(metric, daily);
  // Tells series with only NaN samples from series with no samples at all, which get different
  // texts.
  bool sampled = false;
  // Samples of all series feed one DayValue, so a single bad series can decide the day for the
  // whole metric.
  for (const prometheus::Series& series : matrix->series) {
    sampled = sampled || !series.values.empty();
    for (const prometheus::SamplePair& p : series.values) {
      {
        logging::Line line;  // "指标 [%s] 时间: %s, 值: %s", built in place once per sample
        line.text()->append("指标 [").append(metric.Name).append("] 时间: ");
        AppendClockTime(line.text(), absl::FromUnixMillis(p.timestamp_ms), zone);
        line.text()->append(", 值: ");
        textform::AppendPlainFloat(line.text(), p.value);
      }
      day_value.Add(p.timestamp_ms, p.value);
    }
  }
  if (!day_value.any()) {
    logging::Printf("指标 [%s] 查询结果为空", metric.Name);
    *detail = NoDataDay(sampled);
    *kept = DayCache::Answer{.nan_only = sampled};
    return {"abnormal", absl::OkStatus()};
  }
  *kept = DayCache::Answer{true, day_value.value(), day_value.timestamp_ms()};
  // Judges the very answer that may be cached, so a later hit gives the same word and text as long
  // as the metric's settings stay the same.
  std::string word = Judge(metric, daily, resolution, **kept, zone, detail);
  logging::Printf("指标 [%s] %s: %s, 阈值: %s, 阈值类型: %s, 状态: %s", metric.Name, day_value.Name(),
                  textform::Float(day_value.value()), textform::Float(metric.Threshold), metric.ThresholdType, word);
  return {word, absl::OkStatus()};
}

}  // namespace

namespace internal {

std::pair<std::string, absl::Status> QueryMetricStatusAt(const prometheus::PrometheusAPI& client,
                                                         const config::MetricConfig& metric, std::string_view date,
                                                         absl::Time now, absl::TimeZone zone, DayDetail* detail,
                                                         config::DailyValue daily) {
  // QueryDay needs a place for the answer, but this path has no cache and drops it. The zero
  // resolution sends the configured query as it stands.
  std::optional<DayCache::Answer> kept;
  return QueryDay(client, metric, date, now, zone, detail, daily, absl::ZeroDuration(), &kept);
}

absl::StatusOr<StatusData> CollectMetricStatusAt(const prometheus::PrometheusAPI& client, const config::Config& config,
                                                 absl::Time now, absl::TimeZone zone) {
  return CollectMetricStatusAt(client, config, now, zone, nullptr);
}

// Collects the last seven days of each configured metric. `cache` may be null, in which case each
// cell is queried. A failing cell becomes an "abnormal" day of its row and doesn't end the
// collection.
absl::StatusOr<StatusData> CollectMetricStatusAt(const prometheus::PrometheusAPI& client, const config::Config& config,
                                                 absl::Time now, absl::TimeZone zone, DayCache* cache) {
  const config::DailyValue daily = config.DashboardDailyValue;
  const absl::Duration resolution = config.DashboardResolution;
  if (cache != nullptr) {
    // Drops cached queries that the current configuration no longer produces, for example after a
    // metric's query or the resolution has changed.
    std::set<std::string> queries;
    for (const config::MetricType& type : config.MetricTypes) {
      for (const config::MetricConfig& metric : type.Metrics) queries.insert(DayQuery(metric, daily, resolution));
    }
    cache->Retain(queries);
  }
  StatusData data = GenerateStatusDataAt(7, now, zone);
  if (daily == config::DailyValue::kWorst) data.DailyValue = "worst";
  if (resolution > absl::ZeroDuration()) data.Resolution = PromQLDuration(resolution);
  logging::Printf("开始收集指标状态数据，时间范围: %s", textform::TextList(data.Dates));
  StatusSummary& summary = data.Summary;
  // The cells' queries may run in parallel; the steps that log a cell's
  // outcome and count it run in order on this thread, as the sequential loop.
  ordered::Runner runner(config.QueryConcurrency);
  // Carries the outcome of one cell from its query, which may run on another thread, to the step
  // that records it. The query part writes to its own Cell and leaves `data` alone.
  struct Cell {
    std::string word;
    absl::Status err;
    DayDetail detail;
    bool ended = false;   // a day over, looked up in the cache
    bool cached = false;  // and answered from it
  };
  for (const config::MetricType& type : config.MetricTypes) {
    logging::Printf("处理指标类型: %s", type.Type);
    summary.TypeCounts[type.Type] = static_cast<int64_t>(type.Metrics.size());
    summary.TotalMetrics += static_cast<int64_t>(type.Metrics.size());
    for (const config::MetricConfig& metric : type.Metrics) {
      logging::Printf("处理指标: %s (阈值: %s %s, 阈值类型: %s)", metric.Name, textform::Float(metric.Threshold),
                      metric.Unit, metric.ThresholdType);
      // The row is filled by the steps of its cells, which follow this one.
      runner.Then([&] {
        // Pushed once per metric ahead of its cells; the recording steps below find their row
        // through back().
        data.Metrics.push_back({metric.Name, {}, metric.Threshold, metric.Unit, metric.ThresholdType});
        data.Metrics.back().WarningText = WarningTextOf(metric);
      });
      for (const std::string& date : data.Dates) {
        // Both lambdas capture by reference and may run after this iteration has moved on. `date`
        // and `metric` refer to elements of data.Dates and config, so neither container may change
        // before runner.Finish().
        runner.Submit(
            [&] {
              Cell cell;
              absl::StatusOr<DayBounds> bounds = BoundsOf(date, now, zone);
              // Today's range ends later than `now`, so today is queried afresh and not stored, as
              // its samples can still change. A label without valid bounds also skips the cache,
              // and QueryDay returns its error.
              cell.ended = cache != nullptr && bounds.ok() && bounds->end < now;
              if (cell.ended) {
                if (std::optional<DayCache::Answer> answer =
                        cache->Find(metric, daily, resolution, bounds->start, bounds->end)) {
                  cell.cached = true;
                  cell.word = Judge(metric, daily, resolution, *answer, zone, &cell.detail);
                  return cell;
                }
              }
              std::optional<DayCache::Answer> kept;
              std::tie(cell.word, cell.err) =
                  QueryDay(client, metric, date, now, zone, &cell.detail, daily, resolution, &kept);
              // `kept` is empty after a failure, so only values and days without data are stored.
              if (cell.ended && kept) cache->Store(metric, daily, resolution, bounds->start, bounds->end, *kept);
              return cell;
            },
            [&](Cell cell) {
              // Cells that were not looked up, such as today's, count as neither hit nor miss.
              if (cell.ended) ++(cell.cached ? data.CacheHits : data.CacheMisses);
              // back() is the right row only because the steps run in order: the row's own step
              // comes before its cells, and the next row's after them.
              MetricStatus& row = data.Metrics.back();
              if (!cell.err.ok()) {
                logging::Printf("查询指标 [%s] 在 %s 的状态失败: %s", metric.Name, date,
                                textform::Inert(std::string(cell.err.message())));
                // A failed query counts as "abnormal" but not in NoData, which is kept for queries
                // that did answer.
                row.DailyStatus[date] = "abnormal";
                row.DailyDetail[date] = FailedDay(std::string(cell.err.message()));
                ++summary.Abnormal;
                return;
              }
              row.DailyStatus[date] = cell.word;
              row.DailyDetail[date] = std::move(cell.detail);
              if (cell.word == "normal") {
                logging::Printf("指标 [%s] 在 %s 状态正常", metric.Name, date);
                ++summary.Normal;
              } else if (cell.word == "warning") {
                logging::Printf("指标 [%s] 在 %s 状态警告", metric.Name, date);
                ++summary.Warning;
              } else {
                logging::Printf("指标 [%s] 在 %s 状态异常", metric.Name, date);
                ++summary.Abnormal;
                // Reads the row because cell.detail has been moved from. NoData counts a part of
                // Abnormal, so Normal, Warning and Abnormal add up to the number of cells: 3
                // metrics over 7 days give 21, while TotalMetrics stays 3.
                if (row.DailyDetail[date].Kind == "nodata") ++summary.NoData;
              }
            });
      }
    }
  }
  // Has to come before the counters are read below and before `data` is returned, as the steps
  // write to both through references.
  runner.Finish();
  if (cache != nullptr) {
    logging::Printf("仪表盘缓存: 已结束的日查询 %d 个由缓存回答, %d 个向 Prometheus 查询", data.CacheHits,
                    data.CacheMisses);
  }
  logging::Printf("状态数据收集完成. 总指标数: %d, 正常: %d, 警告: %d, 异常: %d", summary.TotalMetrics, summary.Normal,
                  summary.Warning, summary.Abnormal);
  for (const auto& [type, count] : summary.TypeCounts) {
    logging::Printf("指标类型 [%s] 包含 %d 个指标", type, count);
  }
  return data;
}

}  // namespace internal

absl::StatusOr<StatusData> GenerateStatusData(int days) {
  return internal::GenerateStatusDataAt(days, absl::Now(), absl::LocalTimeZone());
}

absl::StatusOr<StatusData> CollectMetricStatus(const prometheus::PrometheusAPI& client, const config::Config& config) {
  return internal::CollectMetricStatusAt(client, config, absl::Now(), absl::LocalTimeZone());
}

absl::StatusOr<StatusData> CollectMetricStatus(const prometheus::PrometheusAPI& client, const config::Config& config,
                                               DayCache* cache) {
  if (cache == nullptr) return CollectMetricStatus(client, config);
  // The time comes from the cache's own clock, which thereby decides which days are over and may
  // be looked up.
  return internal::CollectMetricStatusAt(client, config, cache->Now(), absl::LocalTimeZone(), cache);
}

std::pair<std::string, absl::Status> queryMetricStatus(const prometheus::PrometheusAPI& client,
                                                       const config::MetricConfig& metric, std::string_view date) {
  return internal::QueryMetricStatusAt(client, metric, date, absl::Now(), absl::LocalTimeZone());
}

// Builds the record tree the page template reads. The field names are plain strings, so renaming
// one here means renaming it in the template too. The lists and maps are filled first and then
// moved into their records; the cache counters are not passed on.
tmpl::Value CopyToValue(const StatusData& data) {
  tmpl::Map type_counts;
  for (const auto& [type, count] : data.Summary.TypeCounts) type_counts.emplace(type, tmpl::Value::Int(count));
  tmpl::List rows;
  rows.reserve(data.Metrics.size());
  bool warning_levels = false;
  for (const MetricStatus& m : data.Metrics) {
    // An empty text means the row has no warning level or its kind has no band. A level equal to
    // the threshold still counts here, as its text "无" is not empty.
    warning_levels = warning_levels || !m.WarningText.empty();
    tmpl::Map daily;
    for (const auto& [date, word] : m.DailyStatus) daily.emplace(date, tmpl::Value::Text(word));
    tmpl::Map details;
    for (const auto& [date, d] : m.DailyDetail) {
      details.emplace(date, tmpl::Value::MakeRecord({
                                {"Kind", tmpl::Value::Text(d.Kind)},
                                {"Value", tmpl::Value::Float(d.Value)},
                                {"Time", tmpl::Value::Time(d.Time, absl::LocalTimeZone())},
                                {"Error", tmpl::Value::Text(d.Error)},
                                {"Text", tmpl::Value::Text(d.Text)},
                            }));
    }
    // `daily` and `details` are moved from here, which is fine because each row declares new ones.
    rows.push_back(tmpl::Value::MakeRecord({
        {"Name", tmpl::Value::Text(m.Name)},
        {"DailyStatus", tmpl::Value::MakeMap(std::move(daily))},
        {"Threshold", tmpl::Value::Float(m.Threshold)},
        {"Unit", tmpl::Value::Text(m.Unit)},
        {"ThresholdType", tmpl::Value::Text(m.ThresholdType)},
        {"ThresholdText", tmpl::Value::Text(textform::Level(m.Threshold, m.Unit))},
        {"DailyDetail", tmpl::Value::MakeMap(std::move(details))},
        {"WarningText", tmpl::Value::Text(m.WarningText)},
    }));
  }
  tmpl::List dates;
  for (const std::string& d : data.Dates) dates.push_back(tmpl::Value::Text(d));
  return tmpl::Value::MakeRecord({
      {"Summary", tmpl::Value::MakeRecord({
                      {"Normal", tmpl::Value::Int(data.Summary.Normal)},
                      {"Warning", tmpl::Value::Int(data.Summary.Warning)},
                      {"Abnormal", tmpl::Value::Int(data.Summary.Abnormal)},
                      {"NoData", tmpl::Value::Int(data.Summary.NoData)},
                      {"TotalMetrics", tmpl::Value::Int(data.Summary.TotalMetrics)},
                      {"TypeCounts", tmpl::Value::MakeMap(std::move(type_counts))},
                  })},
      {"Metrics", tmpl::Value::MakeList(std::move(rows))},
      {"Dates", tmpl::Value::MakeList(std::move(dates))},
      {"DailyValue", tmpl::Value::Text(data.DailyValue)},
      {"Resolution", tmpl::Value::Text(data.Resolution)},
      // Some row has a warning_threshold of its own.
      {"WarningLevels", tmpl::Value::Bool(warning_levels)},
  });
}

// Gives the template the functions "now" and "date". Each checks its arguments itself and returns
// an error status when they don't fit.
tmpl::FuncMap statusFuncMap() {
  tmpl::FuncMap funcs;
  funcs["now"] = [](const std::vector<tmpl::Value>& args) -> absl::StatusOr<tmpl::Value> {
    if (!args.empty()) return absl::InvalidArgumentError("now takes no arguments");
    return tmpl::Value::Time(absl::Now(), absl::LocalTimeZone());
  };
  funcs["date"] = [](const std::vector<tmpl::Value>& args) -> absl::StatusOr<tmpl::Value> {
    // The count is tested first, so args[0] and args[1] exist when their kinds are read.
    if (args.size() != 2 || args[0].kind() != tmpl::Value::Kind::kText ||
        args[1].kind() != tmpl::Value::Kind::kTime) {
      return absl::InvalidArgumentError("date takes a layout text and a time");
    }
    // The layout uses absl::FormatTime's percent codes, such as "%H:%M", and the time is written
    // in the zone it carries.
    return tmpl::Value::Text(absl::FormatTime(args[0].AsText(), args[1].AsTime(), args[1].AsZone()));
  };
  return funcs;
}

absl::StatusOr<tmpl::Template> parseStatusTemplate(const std::string& templates_dir) {
  tmpl::Template page("status.html");
  page.Funcs(statusFuncMap());
  // A failed parse returns its status in place of a page, so a caller has to check the result
  // before using the template.
  if (absl::Status s = page.ParseFile(templates_dir + "/status.html"); !s.ok()) return s;
  return page;
}

}  // namespace status
