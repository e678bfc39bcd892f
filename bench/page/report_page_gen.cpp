// Writes one report page of `metrics` checks × `series` rows each through
// the real template and report module, for the page-load benchmark:
//
//   report_page_gen TEMPLATES_DIR REPORTS_DIR METRICS SERIES
//
// The rows look like the workload benchmark's fake Prometheus answers:
// three labels, values i % 100 + 0.25 against "greater 50", so half the rows
// are critical and a tenth warning. Prints the page's path.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "metrics/metrics.h"
#include "report/report.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: report_page_gen TEMPLATES_DIR REPORTS_DIR METRICS SERIES\n");
    return 2;
  }
  const int metrics = std::atoi(argv[3]), series = std::atoi(argv[4]);
  report::ReportData data;
  data.Project = "页面基准";
  data.Timestamp = absl::Now();
  const report::Text unit = "%", instance = "instance", alias = "实例", l1 = "label_1", l2 = "label_2";
  for (int m = 0; m < metrics; ++m) {
    const std::string type = absl::StrFormat("类型 %d", m / 10);
    report::MetricGroup& group = data.MetricGroups[type];
    group.Type = type;
    const report::Text name = absl::StrFormat("指标 %d", m);
    const report::Text description = absl::StrFormat("基准指标 <%d>", m);
    group.ThresholdTexts[name] = "> 50 %";
    std::vector<report::MetricData>& rows = group.MetricsByName[name];
    for (int i = 0; i < series; ++i) {
      report::MetricData r;
      r.Name = name;
      r.Description = description;
      r.Value = i % 100 + 0.25;
      r.Threshold = 50;
      r.Unit = unit;
      r.Status = std::string(metrics::getStatus(r.Value, 50, config::ThresholdKind::kGreater));
      r.StatusText = report::GetStatusText(r.Status);
      r.Timestamp = data.Timestamp;
      r.Labels = {{instance, alias, absl::StrFormat("host-%d:9100", i)},
                  {l1, "标签 1", absl::StrFormat("value-%d", i % 8)},
                  {l2, "标签 2", absl::StrFormat("value-%d", i % 9)}};
      rows.push_back(std::move(r));
    }
  }
  absl::StatusOr<report::Published> page = report::Publish(data, report::Dirs{argv[2], argv[1]});
  if (!page.ok()) {
    std::fprintf(stderr, "report_page_gen: %s\n", std::string(page.status().message()).c_str());
    return 1;
  }
  std::printf("%s\n", page->Page().c_str());
  return 0;
}
