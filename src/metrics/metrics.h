#ifndef PROMSPECT_METRICS_METRICS_H_
#define PROMSPECT_METRICS_METRICS_H_

// Instant queries for every configured metric, classified into the records
// of one inspection report.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "config/config.h"
#include "prometheus/client.h"
#include "report/report.h"

namespace metrics {

// "critical", "warning" or "normal" for a value against its threshold:
// "greater" (also empty) and "greater_equal" warn from 0.8 × threshold,
// "less" and "less_equal" up to 1.2 × threshold, "equal" has no warning
// band; any other kind, "not_equal" included, is always "normal".
//
// The dashboard judges by other rules on purpose (status::checkThreshold:
// a 0.9 band, unknown kinds judged as "greater", "not_equal" honoured).
// Keep each to its own rules; do not bring one in line with the other.
std::string getStatus(double value, double threshold, std::string_view thresholdType);
// The same for a kind parsed at load time; the text is static.
std::string_view getStatus(double value, double threshold, config::ThresholdKind kind);
// The same with a metric's warning_threshold: when set, a value that is not
// critical is "warning" when it passes `warning` in the kind's direction and
// with its strictness (for "greater": value > warning), in place of the
// bands. Kinds without a band ignore it.
std::string_view getStatus(double value, double threshold, config::ThresholdKind kind,
                           std::optional<double> warning);

// Which side of the threshold getStatus judges critical, for readers:
// "> 80 %", "≥ 80 %", "< 2 GiB", "≤ 2 GiB", "≠ 1"; for a kind it never
// judges critical, "80 %（不判定）".
std::string ThresholdText(double threshold, std::string_view unit, config::ThresholdKind kind);
// When a value that is not critical is judged "warning" by a metric's
// warning_threshold: "> 70 %", "≤ 1 GiB"; "无" when the level equals the
// threshold (no warning band), "" for a kind without a band.
std::string WarningText(double threshold, double warning, std::string_view unit, config::ThresholdKind kind);

// True when no label value is empty or "-" (also for an empty list).
bool validateLabels(const std::vector<report::LabelData>& labels);

// Checks a record's labels against the metric's configured label table.
absl::Status validateMetricData(const report::MetricData& data,
                                const std::vector<std::pair<std::string, std::string>>& configLabels);

// Immutable once made; safe to use from several threads. `config` must
// outlive the collector: a generation (app::Generation) holds both.
struct Collector {
  std::shared_ptr<const prometheus::PrometheusAPI> Client;
  const config::Config* config = nullptr;

  // Runs every configured query in order (up to config->QueryConcurrency
  // at once, with the same log and result) and files the kept samples by
  // metric type and name. Failed queries and incomplete samples are logged
  // and skipped; the result is never an error.
  // A StatusOr by its documented signature; callers keep their error paths.
  absl::StatusOr<report::ReportData> CollectMetrics() const;

  // Compares a report this collector made with what the previous report
  // saw. Every series of a check that ran completely now and before, by the
  // values of the labels it displays: the ones gone since go to
  // data.Vanished (and, where the check's on_vanish counts them, become rows
  // of that status, marked report::kVanishedNote), the new ones to
  // data.Appeared. A check that is incomplete now, or that displays other
  // labels than the series recorded, is not compared; a check the
  // configuration no longer has is not either. Call before publishing.
  void CompareWithPrevious(report::ReportData& data, const report::History& previous) const;
};

Collector NewCollector(std::shared_ptr<const prometheus::PrometheusAPI> client, const config::Config& config);

}  // namespace metrics

#endif  // PROMSPECT_METRICS_METRICS_H_
