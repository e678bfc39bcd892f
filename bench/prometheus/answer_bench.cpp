// Decoding of query answers, their log text forms, and whole queries against
// the in-process fake server over loopback.

#include <string>
#include <variant>

#include "benchmark/benchmark.h"
#include "prometheus/client.h"
#include "prometheus/result.h"
#include "prometheus/wire.h"
#include "support/fake_prometheus.h"

namespace {

void BM_DecodeVector(benchmark::State& state) {
  const std::string body = support::GeneratedVectorBody(static_cast<int>(state.range(0)), 3);
  std::string copy;
  for (auto _ : state) {
    copy = body;
    auto r = prometheus::internal::EvaluateAnswer(200, &copy);
    if (!r.ok()) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeVector)->Arg(100)->Arg(10000)->Arg(100000);

void BM_DecodeVectorAnswer10MB(benchmark::State& state) {
  // About 10 MB: 75,000 samples of three labels each. The decoder may grow the
  // buffer for its padding but leaves the text as it was, so one copy serves
  // every iteration and only decoding is timed.
  std::string body = support::GeneratedVectorBody(75000, 3);
  const size_t size = body.size();
  size_t samples = 0;
  for (auto _ : state) {
    auto r = prometheus::internal::EvaluateAnswer(200, &body);
    if (!r.ok() || body.size() != size) {
      state.SkipWithError("decoding failed");
      return;
    }
    samples = std::get<prometheus::Vector>(r->result).samples.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["answer_bytes"] = static_cast<double>(size);
  state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_DecodeVectorAnswer10MB)->Unit(benchmark::kMillisecond);

void BM_DecodeMatrix(benchmark::State& state) {
  // A day at one-hour resolution per series, as the dashboard asks for.
  const std::string body = support::GeneratedMatrixBody(static_cast<int>(state.range(0)), 24);
  std::string copy;
  for (auto _ : state) {
    copy = body;
    auto r = prometheus::internal::EvaluateAnswer(200, &copy);
    if (!r.ok()) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0) * 24);
}
BENCHMARK(BM_DecodeMatrix)->Arg(10)->Arg(1000);

// A vector as a report of 100,000 samples logs it: decoded from a generated
// answer, so labels and values look like the server's.
prometheus::Vector DecodedVector(int samples) {
  std::string body = support::GeneratedVectorBody(samples, 3);
  auto r = prometheus::internal::EvaluateAnswer(200, &body);
  if (!r.ok()) return {};
  return std::get<prometheus::Vector>(std::move(r->result));
}

void BM_FormatResult(benchmark::State& state) {
  const prometheus::Result result = DecodedVector(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = prometheus::FormatResult(result);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FormatResult)->Arg(100000)->Unit(benchmark::kMillisecond);

// The per-sample lines of the collector: label set and value of each sample.
void BM_FormatLabelSetAndValue(benchmark::State& state) {
  const prometheus::Vector vector = DecodedVector(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const prometheus::Sample& s : vector.samples) {
      std::string labels = prometheus::FormatLabelSet(s.metric);
      std::string value = prometheus::FormatValue(s.value);
      bytes += labels.size() + value.size();
      benchmark::DoNotOptimize(labels);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FormatLabelSetAndValue)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_QueryOverLoopback(benchmark::State& state) {
  const std::string body = support::GeneratedVectorBody(static_cast<int>(state.range(0)), 3);
  support::FakePrometheus prom([&](const support::FakeRequest&) { return support::Json(body); });
  absl::StatusOr<prometheus::Client> client = prometheus::NewClient(prom.url());
  if (!client.ok()) {
    state.SkipWithError("no client");
    return;
  }
  for (auto _ : state) {
    auto r = client->API->Query("fake_metric", absl::Now());
    if (!r.ok()) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryOverLoopback)->Arg(1)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
