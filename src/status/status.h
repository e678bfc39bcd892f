#ifndef PROMSPECT_STATUS_STATUS_H_
#define PROMSPECT_STATUS_STATUS_H_

// The seven-day health dashboard: one range query per metric and local
// calendar day, the day judged by its largest value. With a resolution
// (dashboard_resolution) each hour of the day is the worst value within it
// at that step, so that a dip between two full hours is seen.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/tmpl/tmpl.h"
#include "config/config.h"
#include "prometheus/client.h"

namespace status {

struct StatusSummary {
  int64_t Normal = 0;    // cells (metric × day) per status word
  int64_t Warning = 0;
  int64_t Abnormal = 0;  // failed queries included
  int64_t NoData = 0;    // of Abnormal, the cells without data
  int64_t TotalMetrics = 0;
  std::map<std::string, int64_t> TypeCounts;  // type → metrics of its last occurrence
};

// Why a day got its status word, for a reader who must tell "too high"
// from "no data" from "the query failed".
struct DayDetail {
  // "value" (a real sample decided the day), "nodata" (no real sample, or
  // none at all) or "failed" (the query failed, its answer was not a
  // matrix, or the day's label could not be read).
  std::string Kind = {};
  double Value = 0;          // the day's largest real sample, for "value"
  absl::Time Time = {};      // when that sample was taken, for "value"
  std::string Error = {};    // the failure in the system's words, for "failed"
  // One line for the hover text and screen readers: "最大值 95.00 %（13:00）",
  // "无数据" or "查询失败: <error>".
  std::string Text = {};
};

struct MetricStatus {
  std::string Name;
  std::map<std::string, std::string> DailyStatus;  // date label → status word
  double Threshold = 0;
  std::string Unit;
  std::string ThresholdType;  // as configured, possibly empty
  std::map<std::string, DayDetail> DailyDetail = {};  // date label → why that word
  // When a day reads "warning" by the metric's warning_threshold: "> 70 %",
  // "无" (no warning band); "" without one.
  std::string WarningText = {};
};

struct StatusData {
  StatusSummary Summary;
  std::vector<MetricStatus> Metrics;  // configuration order
  std::vector<std::string> Dates;     // "MM-DD", oldest first, today last
  // How a day is judged: "max" (its largest value) or "worst" (its worst
  // for each metric's kind), from dashboard_daily_value.
  std::string DailyValue = "max";
  // dashboard_resolution as configured ("1m"); "" when unset.
  std::string Resolution = {};
  // Collected with a dashboard cache: the ended days answered from it, and
  // those asked of Prometheus instead. Not shown on the page.
  int64_t CacheHits = 0;
  int64_t CacheMisses = 0;
};

// "abnormal", "warning" or "normal" for a day's value against its threshold
// (warning band: above 0.9 × t for the "greater" kinds, below t ÷ 0.9 for
// the "less" kinds; unknown kinds count as "greater").
//
// Reports judge by other rules on purpose (metrics::getStatus: a 0.8 / 1.2
// band, unknown kinds and "not_equal" always "normal"). Keep each to its own
// rules; do not bring one in line with the other.
std::string checkThreshold(double value, double threshold, std::string_view thresholdType);
// The same for a kind parsed at load time; the text is static.
std::string_view checkThreshold(double value, double threshold, config::ThresholdKind kind);
// The same with a metric's warning_threshold: when set, a value that is not
// abnormal is "warning" when it passes `warning` in the kind's direction and
// with its strictness (for "greater" and unknown kinds: value > warning),
// in place of the band. "equal" and "not_equal" ignore it.
std::string_view checkThreshold(double value, double threshold, config::ThresholdKind kind,
                                std::optional<double> warning);

// An empty record whose Dates are the `days` local calendar days ending today.
absl::StatusOr<StatusData> GenerateStatusData(int days);

// What a dashboard asked of Prometheus for local days that have ended, kept
// between views so that a view asks only for today (dashboard_cache). An
// entry is keyed by the query text sent for the check (its own, or the
// subquery of a resolution: internal::DayQuery) and the day's start and end,
// and holds the day's deciding sample, or that there was none; days picked
// another way (dashboard_daily_value with the check's kind) count as absent.
// Failed queries are never kept. At most kDaysPerCheck days per query text,
// the oldest dropped first. Thread-safe; one per process, made at start-up
// and outliving every view and reload.
class DayCache {
 public:
  static constexpr size_t kDaysPerCheck = 8;

  // What judges a day: its deciding real sample, or none (no data): then
  // whether there were samples, all of them NaN.
  struct Answer {
    bool any = false;
    double value = 0;
    int64_t timestamp_ms = 0;
    bool nan_only = false;
  };

  // `now` says which days have ended, and is the dashboard's clock while
  // the cache is in use.
  explicit DayCache(std::function<absl::Time()> now = [] { return absl::Now(); }) : now_(std::move(now)) {}
  absl::Time Now() const { return now_(); }

  // `resolution` as dashboard_resolution (zero: unset).
  std::optional<Answer> Find(const config::MetricConfig& metric, config::DailyValue daily, absl::Duration resolution,
                             absl::Time start, absl::Time end) const;
  void Store(const config::MetricConfig& metric, config::DailyValue daily, absl::Duration resolution,
             absl::Time start, absl::Time end, const Answer& answer);
  // Drops the days of every query text not in `queries` (those internal::
  // DayQuery gives for the configuration in force): checks gone from it, or
  // asked another way now.
  void Retain(const std::set<std::string>& queries);
  void Clear();
  size_t days() const;  // entries held

 private:
  // The days of one query text sent, picked the one way `pick` says.
  struct Days {
    std::pair<int, uint64_t> pick;
    std::map<absl::Time, std::pair<absl::Time, Answer>> by_start;  // start → (end, answer)
  };

  const std::function<absl::Time()> now_;
  mutable std::mutex mu_;
  std::map<std::string, Days> checks_;  // by query text; guarded by mu_
};

// Fills the grid with 7 × metrics range queries, one after another, or up to
// config.QueryConcurrency at once with the same log and result. Failed
// queries become "abnormal" cells; the result is never an error.
// A StatusOr by its documented signature; callers keep their error paths.
absl::StatusOr<StatusData> CollectMetricStatus(const prometheus::PrometheusAPI& client, const config::Config& config);
// The same with `cache` (when not null): days that have ended by the cache's
// clock are answered from it when it holds them and kept in it once asked;
// checks gone from `config` leave it. The record is the same as without
// but for CacheHits and CacheMisses; the log has the query lines of the days
// asked only, and one line that counts the days answered from the cache.
absl::StatusOr<StatusData> CollectMetricStatus(const prometheus::PrometheusAPI& client, const config::Config& config,
                                               DayCache* cache);

// One metric on the day a date label stands for; an error when the label
// cannot be read or the query fails (the word is then "abnormal").
std::pair<std::string, absl::Status> queryMetricStatus(const prometheus::PrometheusAPI& client,
                                                       const config::MetricConfig& metric, std::string_view date);

tmpl::Value CopyToValue(const StatusData& data);

namespace internal {
// The same with the clock and zone pinned.
StatusData GenerateStatusDataAt(int days, absl::Time now, absl::TimeZone zone);
absl::StatusOr<StatusData> CollectMetricStatusAt(const prometheus::PrometheusAPI& client, const config::Config& config,
                                                 absl::Time now, absl::TimeZone zone);
absl::StatusOr<StatusData> CollectMetricStatusAt(const prometheus::PrometheusAPI& client, const config::Config& config,
                                                 absl::Time now, absl::TimeZone zone, DayCache* cache);
std::pair<std::string, absl::Status> QueryMetricStatusAt(const prometheus::PrometheusAPI& client,
                                                         const config::MetricConfig& metric, std::string_view date,
                                                         absl::Time now, absl::TimeZone zone);
// The same, and why: `detail` is filled for every outcome but a failed
// query or an unreadable label, whose detail the caller makes from the error.
std::pair<std::string, absl::Status> QueryMetricStatusAt(const prometheus::PrometheusAPI& client,
                                                         const config::MetricConfig& metric, std::string_view date,
                                                         absl::Time now, absl::TimeZone zone, DayDetail* detail);
// The same with the day's value chosen by `daily`: with kWorst, the largest
// real sample for the "greater" kinds and unknown ones, the smallest for the
// "less" kinds, for "equal" the first differing from the threshold and for
// "not_equal" the first equal to it (else, for these two, as with kMax).
std::pair<std::string, absl::Status> QueryMetricStatusAt(const prometheus::PrometheusAPI& client,
                                                         const config::MetricConfig& metric, std::string_view date,
                                                         absl::Time now, absl::TimeZone zone, DayDetail* detail,
                                                         config::DailyValue daily);
// The query text a dashboard day sends for `metric`: the check's query, or
// with a positive `resolution` the worst value of each hour ending at a
// point of the day's range, evaluated every `resolution`:
// "max_over_time((\n<query>\n)[1h:1m])" where the day is judged by its
// largest value, min_over_time where by its smallest, and for the worst of
// "equal" and "not_equal" the value differing from (equal to) the threshold
// when there is one in the hour, else as before. The query stands on lines of
// its own so that a comment in it ends there.
std::string DayQuery(const config::MetricConfig& metric, config::DailyValue daily, absl::Duration resolution);
// A duration in the one unit of PromQL that writes it whole ("1m", "90s",
// "1500ms"), which every engine of the Prometheus query language reads.
std::string PromQLDuration(absl::Duration d);

// Picks the sample that decides a day, fed every sample of the answer in
// order; NaN samples never decide. Ties keep the earlier sample.
class DayValue {
 public:
  DayValue(const config::MetricConfig& metric, config::DailyValue daily);
  void Add(int64_t timestamp_ms, double value);
  bool any() const { return any_; }  // a real sample was added
  double value() const { return value_; }
  int64_t timestamp_ms() const { return timestamp_ms_; }
  // What the value is, for the cell and the log: "最大值", "最小值" (worst of
  // a "less" kind) or "最差值" (worst of "equal", "not_equal").
  std::string_view Name() const;
  // What the pick depends on: two pickers with equal keys pick the same
  // sample from the same samples.
  std::pair<int, uint64_t> PickKey() const;
  // DayQuery's subquery of `query` at `step` (PromQL duration) for this pick.
  std::string HourlyWorst(std::string_view query, std::string_view step) const;

 private:
  enum class Pick { kLargest, kSmallest, kDiffering, kEqual };
  double threshold_;
  Pick pick_;
  bool any_ = false;
  bool found_ = false;  // kDiffering, kEqual: the deciding sample is found
  double value_ = 0;
  int64_t timestamp_ms_ = 0;
};
}  // namespace internal

// The template functions of the dashboard: "now" and "date" (layout first,
// time last; strftime layout).
tmpl::FuncMap statusFuncMap();

// The dashboard template "<templates_dir>/status.html", read anew and parsed
// with statusFuncMap().
absl::StatusOr<tmpl::Template> parseStatusTemplate(const std::string& templates_dir);

}  // namespace status

#endif  // PROMSPECT_STATUS_STATUS_H_
