// Rendering a large report straight from its records: 100,000 samples with
// three labels each, read in place through the report's record views and
// handed out in pieces as GenerateReport does. Reports rows per second,
// output bytes per second and heap allocations per row, which must stay
// near zero: a view allocates nothing per record it shows.

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/tmpl/tmpl.h"
#include "allocation_count.h"
#include "benchmark/benchmark.h"
#include "report/report.h"

namespace {

// Times the template engine writing a large HTML page from report records and counts the heap
// allocations it makes on the way. MakeReport builds the records once, the page template is parsed
// once, and each iteration only executes it over a view of those records. The output goes to a
// callback that adds up the piece sizes and keeps nothing, so buffering a whole page does not
// distort the figures. The allocation counter covers the whole process, so it is read right before
// and after each execution.
constexpr int kGroups = 4;
constexpr int kMetricsPerGroup = 25;
constexpr int kSamplesPerMetric = 1000;
// 4 × 25 × 1000 = 100,000 rows; both per-row figures divide or scale by this.
constexpr int kRows = kGroups * kMetricsPerGroup * kSamplesPerMetric;

// Nested ranges visit groups, metric names, records and labels, so the innermost span is written
// three times per row. Values land in text, attributes and a script, which are different escaping
// contexts.
const char kPage[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>{{.Project}} 巡检报告</title></head>
<body>
<h1>{{.Project}}</h1>
{{range $type, $group := .MetricGroups -}}
<h2 id="{{$type}}">{{$group.Type}}</h2>
<p>最大值 {{$group.Stats.MaxValue}} 告警 {{$group.Stats.AlertCount}}/{{$group.Stats.TotalCount}}</p>
<table>
{{range $name, $list := $group.MetricsByName}}{{range $list -}}
<tr class="{{.Status}}"><td title="{{.Description}}">{{.Name}}{{.Instance}}</td>
<td>{{range .Labels}}<span class="label" data-name="{{.Name}}">{{.Alias}}={{.Value}}</span> {{end}}</td>
<td>{{printf "%.2f" .Value}}{{.Unit}}</td><td>{{.Threshold}}</td>
<td class="{{.Status}}">{{.StatusText}}</td></tr>
{{end}}{{end -}}
</table>
{{end -}}
<script>var labels = {{index .ChartData "labels"}};</script>
</body></html>
)";

// Strings that repeat are made once outside the loops, while host names and most row values vary.
// Angle brackets and quotes in the project, job and description give the escaper real work.
report::ReportData MakeReport() {
  report::ReportData data;
  data.Project = "生产环境 <prod>";
  data.Timestamp = absl::FromUnixSeconds(1777611845);
  const report::Text instance_name = "instance", instance_alias = "实例";
  const report::Text job_name = "job", job_alias = "任务", job = "node <exporter>";
  const report::Text device_name = "device", device_alias = "设备";
  const report::Text description = "CPU usage of the node, in \"percent\"", unit = "%";
  for (int g = 0; g < kGroups; ++g) {
    report::MetricGroup& group = data.MetricGroups[absl::StrFormat("type%d", g)];
    group.Type = absl::StrFormat("type%d", g);
    for (int m = 0; m < kMetricsPerGroup; ++m) {
      const report::Text name = absl::StrFormat("metric_%d", m);
      std::vector<report::MetricData>& records = group.MetricsByName[name];
      for (int s = 0; s < kSamplesPerMetric; ++s) {
        report::MetricData r;
        r.Name = name;
        r.Description = description;
        r.Value = 37.5 + s * 0.25;
        r.Threshold = 80;
        r.Unit = unit;
        // Tens are tested first because they are also multiples of five: s = 20 is critical, s =
        // 25 warning, s = 21 normal. The status is set by position, not by comparing value and
        // threshold.
        r.Status = s % 10 == 0 ? "critical" : s % 5 == 0 ? "warning" : "normal";
        r.StatusText = report::GetStatusText(r.Status);
        r.Timestamp = data.Timestamp;
        r.Labels = {{instance_name, instance_alias, absl::StrFormat("host-%04d.example.org:9100", s)},
                    {job_name, job_alias, job},
                    {device_name, device_alias, absl::StrFormat("sd%c", 'a' + s % 26)}};
        records.push_back(std::move(r));
      }
    }
  }
  data.ChartData["labels"] = "[\"host-0000.example.org:9100\"]";
  return data;
}

void BM_RenderReportFromRecords(benchmark::State& state) {
  const report::ReportData data = MakeReport();
  tmpl::Template t("report.html");
  if (!t.Parse(kPage).ok()) {
    state.SkipWithError("parse failed");
    return;
  }
  size_t bytes = 0;
  int64_t allocations = 0;
  for (auto _ : state) {
    size_t page_bytes = 0;
    // The window includes ViewOf, so allocations made while building the view count as well.
    int64_t before = bench::allocations.load(std::memory_order_relaxed);
    absl::Status s = t.ExecuteTo(
        [&](std::string_view piece) {
          page_bytes += piece.size();
          benchmark::DoNotOptimize(piece.data());
          return absl::OkStatus();
        },
        report::ViewOf(data));
    allocations += bench::allocations.load(std::memory_order_relaxed) - before;
    if (!s.ok()) {
      state.SkipWithError(std::string(s.message()).c_str());
      return;
    }
    bytes += page_bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // This flag multiplies by the iterations and divides by the time, giving rows per second.
  state.counters["rows"] = benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
  // Averages over iterations and rows: 200 allocations per page would show as 0.002.
  state.counters["allocs_per_row"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations()) / kRows;
}
BENCHMARK(BM_RenderReportFromRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
