// Decoding of query answers, and whole queries against the in-process fake
// server over loopback.

#include <string>

#include "benchmark/benchmark.h"
#include "prometheus/client.h"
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
