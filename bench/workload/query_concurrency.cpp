// query_concurrency against a remote-like backend: a fake Prometheus that
// answers every query after 10 ms, the dashboard of 200 metrics (1,400 range
// queries) and the report of 100 metrics, one query at a time against 8.
// Then the same against a real Prometheus over the end-to-end data set, on
// this machine (it shares the cores with promspect).

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "scenarios.h"
#ifdef PROMSPECT_BENCH_E2E
#include "e2e/dataset.h"
#include "e2e/support.h"
#endif

namespace bench {
namespace {

// Takes a copy to sort, so the caller's order stays. The vector must not be empty: an even count
// averages the two middle values, and a size of 0 would index before the start.
double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median seconds of `path` over `runs` runs after one warm-up.
double Measure(const Promspect& p, const std::string& path, int runs) {
  HttpClient client;
  // /getreport answers with a redirect that the client does not follow, so 303 is its success. A
  // failed transfer has status 0 and ends the benchmark too.
  const int want = path == "/status" ? 200 : 303;
  std::vector<double> times;
  // Makes runs + 1 requests: with runs = 3, request 0 is dropped and three times are kept.
  for (int i = 0; i <= runs; ++i) {
    HttpResult r = client.Get(p.Url(path));
    if (r.status != want) Die(absl::StrFormat("GET %s answered %d", path, r.status));
    if (i > 0) times.push_back(r.seconds);
  }
  return MedianOf(times);
}

}  // namespace

void RunQueryConcurrency(const Env& env, Table& table) {
  Fake fake = StartFake(env, {"--delay-ms=10", "--vector=10", "--matrix=3:24"});
  struct Workload {
    std::string section, path;
    int metrics, queries;
  };
  const Workload workloads[] = {
      {"query_concurrency: dashboard M=200", "/status", 200, 1400},
      {"query_concurrency: report M=100", "/getreport", 100, 100},
  };
  const int runs = env.quick ? 1 : 3;
  for (const Workload& w : workloads) {
    double seconds[2];
    for (int c : {1, 8}) {
      Promspect p = StartPromspect(env, absl::StrFormat("qc-%d-%d", w.metrics, c), fake.port, w.metrics,
                                   absl::StrFormat("query_concurrency: %d\n", c));
      // The comparison serves as the index: 0 for a concurrency of 1, and 1 for 8.
      seconds[c == 8] = Measure(p, w.path, runs);
    }
    const double one = seconds[0], eight = seconds[1];
    std::fprintf(stderr, "%s: %.1f ms at 1, %.1f ms at 8\n", w.section.c_str(), one * 1e3, eight * 1e3);
    table.Add(w.section, absl::StrFormat("GET %s (%d queries, 10 ms each) at 1, median of %d", w.path, w.queries, runs),
              absl::StrFormat("%.1f ms", one * 1e3));
    table.Add(w.section, absl::StrFormat("the same at 8, median of %d", runs), absl::StrFormat("%.1f ms", eight * 1e3));
    // The delays alone would allow 1,400 / 175 = 8 x for the dashboard and 100 / 13 = 7.7 x for
    // the report, whose last round of 8 is not full, so 6 x leaves room for other work.
    table.Add(w.section, "speed-up at 8", absl::StrFormat("%.2f x", one / eight), ">= 6 x", one / eight >= 6);
  }

#ifdef PROMSPECT_BENCH_E2E
  const std::string section = "query_concurrency: real Prometheus";
  const e2e::Dataset data = e2e::MakeDataset(absl::Now());
  absl::StatusOr<std::unique_ptr<e2e::Prometheus>> prom = e2e::Prometheus::Start(data.openmetrics);
  if (!prom.ok()) {
    table.Add(section, "not run: Prometheus did not start", std::string(prom.status().message()));
    return;
  }
  // The end-to-end configuration's metric types, repeated up to the sizes
  // above.
  const std::string yaml = e2e::ConfigYaml("");
  const std::string marker = "metric_types:\n";
  // Splits the configuration just after the marker, so that the list below it can be repeated
  // under a single metric_types key.
  const std::string head = yaml.substr(0, yaml.find(marker) + marker.size());
  const std::string types = yaml.substr(head.size());
  int per_copy = 0;
  // The six spaces of indentation are part of the search, so names at another depth are not
  // counted.
  for (size_t at = types.find("\n      - name: "); at != std::string::npos; at = types.find("\n      - name: ", at + 1)) {
    ++per_copy;
  }
  if (per_copy == 0) Die("no metrics in the end-to-end configuration");
  // Queries stay 0 here because the real number depends on the rounded metric count and is
  // computed after the runs.
  const Workload real[] = {
      {section, "/status", 200, 0},
      {section, "/getreport", 100, 0},
  };
  for (const Workload& w : real) {
    // Rounds up to whole copies: with 30 metrics per copy, a target of 200 gives (200 + 29) / 30 =
    // 7 copies, or 210 metrics. The table reports this real count.
    const int copies = (w.metrics + per_copy - 1) / per_copy;
    std::string config = head;
    for (int i = 0; i < copies; ++i) config += types;
    double seconds[2];
    for (int c : {1, 8}) {
      Promspect p = StartPromspectWithConfig(
          env, absl::StrFormat("qc-real-%s-%d", w.path.substr(1), c),
          config + absl::StrFormat("query_concurrency: %d\n", c),
          {"PROMETHEUS_URL=" + (*prom)->url(), "TZ=" + data.tz});
      seconds[c == 8] = Measure(p, w.path, runs);
    }
    const int metrics = copies * per_copy;
    // The dashboard sends seven range queries per metric, as in 1,400 for 200 above, and the
    // report one.
    const int queries = w.path == "/status" ? 7 * metrics : metrics;
    std::fprintf(stderr, "%s %s: %.1f ms at 1, %.1f ms at 8\n", section.c_str(), w.path.c_str(), seconds[0] * 1e3,
                 seconds[1] * 1e3);
    table.Add(section, absl::StrFormat("GET %s (%d metrics, %d queries): at 1 / at 8, medians of %d", w.path, metrics,
                                       queries, runs),
              absl::StrFormat("%.1f ms / %.1f ms = %.2f x", seconds[0] * 1e3, seconds[1] * 1e3,
                              seconds[0] / seconds[1]));
  }
#endif
}

}  // namespace bench
