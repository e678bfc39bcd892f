// Rendering a report-sized page: 2,000 table rows with three labels each and
// one script holding a 2,000-number chart array. Reports rows per second,
// output bytes per second and heap allocations per row; the parse of the
// template (done once per request by the callers) is measured on its own.

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/tmpl/tmpl.h"
#include "allocation_count.h"
#include "benchmark/benchmark.h"

namespace {

using tmpl::Value;

// Four groups of five metrics with 100 samples each give 4 * 5 * 100 = 2,000 rows. kRows also
// sizes the chart array and divides the allocation count, so changing a factor here keeps the
// figures per row right.
constexpr int kGroups = 4;
constexpr int kMetricsPerGroup = 5;
constexpr int kSamplesPerMetric = 100;
constexpr int kRows = kGroups * kMetricsPerGroup * kSamplesPerMetric;

// The project name is printed in three contexts: the title, the heading and a quoted string inside
// the script. Range rebinds the dot, so .Name and .Value inside the .Labels loop belong to the
// label, while the same names outside it belong to the row. The field names must match the keys
// that MakeReport puts in its records.
const char kPage[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>{{.Project}} 巡检报告</title>
<style>td.critical { color: #c00 } td.warning { color: #c80 }</style></head>
<body>
<h1>{{.Project}}</h1>
<p>生成时间: {{.Timestamp.Format "%Y-%m-%d %H:%M:%S"}}</p>
{{range $type, $group := .MetricGroups -}}
<h2 id="{{$type}}">{{$type}}</h2>
<p>最大值 {{$group.Stats.MaxValue}} 最小值 {{$group.Stats.MinValue}}
 告警 {{$group.Stats.AlertCount}}/{{$group.Stats.TotalCount}}</p>
<table>
<tr><th>指标</th><th>标签</th><th>值</th><th>阈值</th><th>状态</th></tr>
{{range $name, $list := $group.MetricsByName}}{{range $list -}}
<tr class="{{.Status}}"><td title="{{.Description}}">{{.Name}}</td>
<td>{{range .Labels}}<span class="label" data-name="{{.Name}}">{{.Alias}}={{.Value}}</span> {{end}}</td>
<td>{{printf "%.2f" .Value}}{{.Unit}}</td><td>{{.Threshold}}</td>
<td class="{{.Status}}">{{.StatusText}}</td></tr>
{{end}}{{end -}}
</table>
{{end -}}
<script>
var labels = {{index .ChartData "labels"}};
var series = {{index .ChartData "node_cpu"}};
var project = "{{.Project}}";
</script>
</body></html>
)";

// Builds the data from fixed numbers and a fixed time and zone, so repeated runs render the same
// page and their byte counts compare. Children are built first and moved into their parent: labels
// into a record, records into a metric's list, lists into a group.
Value MakeReport() {
  absl::TimeZone zone = absl::FixedTimeZone(8 * 3600);
  absl::Time now = absl::FromUnixSeconds(1777611845);
  tmpl::Map groups;
  std::string labels_json = "[";
  for (int g = 0; g < kGroups; ++g) {
    std::string type = absl::StrFormat("type%d", g);
    tmpl::Map by_name;
    for (int m = 0; m < kMetricsPerGroup; ++m) {
      std::string name = absl::StrFormat("metric_%d", m);
      tmpl::List records;
      for (int s = 0; s < kSamplesPerMetric; ++s) {
        std::string instance = absl::StrFormat("host-%03d.example.org:9100", s);
        // The instance names repeat in each metric, so the first one alone supplies the chart
        // labels: 100 entries, with the comma left out before entry 0.
        if (g == 0 && m == 0) labels_json += absl::StrFormat("%s\"%s\"", s ? "," : "", instance);
        tmpl::List labels = {
            Value::MakeRecord({{"Name", Value::Text("instance")}, {"Alias", Value::Text("实例")},
                               {"Value", Value::Text(instance)}}),
            Value::MakeRecord({{"Name", Value::Text("job")}, {"Alias", Value::Text("任务")},
                               {"Value", Value::Text("node <exporter>")}}),
            Value::MakeRecord({{"Name", Value::Text("device")}, {"Alias", Value::Text("设备")},
                               {"Value", Value::Text(absl::StrFormat("sd%c", 'a' + s % 26))}}),
        };
        // Multiples of 10 are also multiples of 5, so they are tested first: s = 20 is critical,
        // 25 is warning, 26 is normal. This gives 10, 10 and 80 of each 100 samples.
        std::string status = s % 10 == 0 ? "critical" : s % 5 == 0 ? "warning" : "normal";
        records.push_back(Value::MakeRecord({
            {"Instance", Value::Text("")},
            {"Name", Value::Text(name)},
            {"Description", Value::Text("CPU usage of the node, in \"percent\"")},
            {"Value", Value::Float(37.5 + s * 0.25)},
            {"Threshold", Value::Float(80)},
            {"Unit", Value::Text("%")},
            {"Status", Value::Text(status)},
            {"StatusText", Value::Text(status == "normal" ? "正常" : status == "warning" ? "警告" : "严重")},
            {"Timestamp", Value::Time(now, zone)},
            {"Labels", Value::MakeList(std::move(labels))},
        }));
      }
      by_name[name] = Value::MakeList(std::move(records));
    }
    groups[type] = Value::MakeRecord({
        {"Type", Value::Text(type)},
        {"MetricsByName", Value::MakeMap(std::move(by_name))},
        {"Stats", Value::MakeRecord({{"MaxValue", Value::Float(62.25)}, {"MinValue", Value::Float(37.5)},
                                     {"Average", Value::Float(0)}, {"AlertCount", Value::Int(30)},
                                     {"CriticalCount", Value::Int(10)}, {"WarningCount", Value::Int(20)},
                                     {"TotalCount", Value::Int(500)}})},
    });
  }
  labels_json += "]";
  // The chart array: one number per table row.
  std::string series = "[";
  // Repeats the row values, 37.5 to 62.25 in steps of 0.25, starting over after each 100 numbers.
  for (int i = 0; i < kRows; ++i) series += absl::StrFormat("%s%.2f", i ? "," : "", 37.5 + (i % 100) * 0.25);
  series += "]";
  return Value::MakeRecord({
      {"Timestamp", Value::Time(now, zone)},
      {"MetricGroups", Value::MakeMap(std::move(groups))},
      {"ChartData", Value::MakeMap({{"labels", Value::Script(labels_json)}, {"node_cpu", Value::Script(series)}})},
      {"Project", Value::Text("生产环境 <prod>")},
  });
}

// The data and the parsed template are made before the loop, so neither counts towards the render
// time. The allocation counter is read right before and after Execute and the differences are
// summed.
void BM_RenderReport(benchmark::State& state) {
  const Value report = MakeReport();
  tmpl::Template t("report.html");
  if (!t.Parse(kPage).ok()) {
    state.SkipWithError("parse failed");
    return;
  }
  std::string out;
  size_t bytes = 0;
  int64_t allocations = 0;
  for (auto _ : state) {
    // Clearing instead of making a new string lets later iterations reuse the buffer that the
    // first one grew.
    out.clear();
    int64_t before = bench::allocations.load(std::memory_order_relaxed);
    absl::Status s = t.Execute(&out, report);
    allocations += bench::allocations.load(std::memory_order_relaxed) - before;
    if (!s.ok()) {
      state.SkipWithError(std::string(s.message()).c_str());
      return;
    }
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // The library multiplies this count by the iterations and divides by the elapsed time, which
  // gives rows per second.
  state.counters["rows"] = benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["page_bytes"] = static_cast<double>(out.size());
  // With 3 iterations and 12,000 allocations this gives 12,000 / 3 / 2,000 = 2 per row.
  state.counters["allocs_per_row"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations()) / kRows;
}
BENCHMARK(BM_RenderReport)->Unit(benchmark::kMillisecond);

// A new Template per iteration means that its construction and destruction are timed along with
// the parse.
void BM_ParseReportTemplate(benchmark::State& state) {
  for (auto _ : state) {
    tmpl::Template t("report.html");
    absl::Status s = t.Parse(kPage);
    if (!s.ok()) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseReportTemplate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
