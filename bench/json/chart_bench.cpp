// The chart encoder: the number series and label arrays that a report page
// carries for its charts, one entry per label value.

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "benchmark/benchmark.h"

namespace {

constexpr int kEntries = 10000;

void BM_ChartNumbers(benchmark::State& state) {
  // Values as queries return them: whole numbers, two decimals, ratios, and
  // a label value the metric lacks now and then.
  std::vector<std::optional<double>> series;
  for (int i = 0; i < kEntries; ++i) {
    if (i % 50 == 49) {
      series.push_back(std::nullopt);
    } else {
      series.push_back(i % 3 == 0 ? i : (i % 3 == 1 ? 37.5 + i * 0.01 : 1.0 / (i + 3)));
    }
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::NumberArray(series);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ChartNumbers);

void BM_ChartLabels(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < kEntries; ++i) texts.push_back("host-" + std::to_string(i) + ".例子.internal:9100 <a&b>");
  const std::vector<std::string_view> labels(texts.begin(), texts.end());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::StringArray(labels);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ChartLabels);

}  // namespace

BENCHMARK_MAIN();
