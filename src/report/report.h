#ifndef PROMSPECT_REPORT_REPORT_H_
#define PROMSPECT_REPORT_REPORT_H_

// Inspection reports: the records one collection fills, their statistics and
// chart texts, the rendered report files under "reports", and their removal
// once they are too old. The field names are the report template's vocabulary.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "base/tmpl/tmpl.h"

namespace report {

struct LabelData {
  std::string Name;   // label name as configured
  std::string Alias;  // its display name
  std::string Value;  // the sample's value; never empty or "-" in a report
};

struct MetricData {
  std::string Instance;  // always empty
  std::string Name;
  std::string Description;
  double Value = 0;
  double Threshold = 0;
  std::string Unit;
  std::string Status;      // "normal", "warning" or "critical"
  std::string StatusText;  // "正常", "警告" or "严重"
  absl::Time Timestamp;    // when the record was made
  std::vector<LabelData> Labels;
};

struct GroupStats {
  double MaxValue = 0;
  double MinValue = 0;
  double Average = 0;
  int64_t AlertCount = 0;
  int64_t CriticalCount = 0;
  int64_t WarningCount = 0;
  int64_t TotalCount = 0;
};

struct MetricGroup {
  std::string Type;
  std::map<std::string, std::vector<MetricData>> MetricsByName;
  GroupStats Stats;
};

struct ReportData {
  absl::Time Timestamp;  // when the collection started
  std::map<std::string, MetricGroup> MetricGroups;
  // "labels" and one entry per "<type>_<metric>": JSON texts trusted as script.
  std::map<std::string, std::string> ChartData;
  std::string Project;
};

// "警告" for "warning", "严重" for "critical", "正常" for anything else.
std::string GetStatusText(std::string_view status);

// Completes `data` in place (every group's Stats, the ChartData texts),
// renders "templates/report.html" with it and writes the page, whole or not
// at all, to "reports/inspection_report_<YYYYMMDD_HHMMSS>.html" in local
// time. Returns that relative path. Errors begin "parsing template: ",
// "creating output file: " or "executing template: ".
absl::StatusOr<std::string> GenerateReport(ReportData& data);

// Removes every entry below "reports" (never the directory itself) whose
// modification time lies more than `maxAge` days of 86,400 s before now.
// Stops at the first error, which it returns unchanged.
absl::Status CleanupReports(int64_t maxAge);

// The report as the template sees it: tables as maps walked in key order,
// ChartData entries as trusted script, times in the local zone. The value
// reads `data` in place, so `data` must outlive it and every execution.
tmpl::Value ToValue(const ReportData& data);

namespace internal {
// Statistics of one group: counts by status, largest and smallest value (0 and
// the largest finite double for an empty group), arithmetic mean.
GroupStats ComputeStats(const MetricGroup& group);
// Fills data.ChartData and writes one log line per label value of a metric.
void FillChartData(ReportData& data);
// CleanupReports with the run's clock reading given.
absl::Status CleanupReportsAt(int64_t maxAge, absl::Time now);
}  // namespace internal

}  // namespace report

#endif  // PROMSPECT_REPORT_REPORT_H_
