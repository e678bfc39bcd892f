#ifndef PROMSPECT_BENCH_WORKLOAD_SCENARIOS_H_
#define PROMSPECT_BENCH_WORKLOAD_SCENARIOS_H_

// The workloads of the benchmark run; each adds its figures to the table.

#include <string>
#include <vector>

#include "harness.h"
#include "support/process.h"
#include "table.h"

namespace bench {

struct Env {
  std::string build;   // build tree holding the programs
  std::string source;  // repository root (templates)
  std::string work;    // scratch directory
  bool quick = false;  // fewer repetitions, for trying the harness out
};

// A fake Prometheus (tests/support/fake_prometheus) with its port.
struct Fake {
  support::Process process;
  int port;
};
Fake StartFake(const Env& env, const std::vector<std::string>& flags);

// A promspect process in its own working directory `dir` (config/,
// templates/, reports/), standard error in dir/promspect.log.
struct Promspect {
  std::string dir;
  std::string log;
  int port;
  support::Process process;
  std::string Url(const std::string& path) const;
};
// `metrics` metrics in groups of ten, each asking fake_metric_<i> with the
// labels instance, label_1 and label_2; `extra_yaml` is appended to the
// configuration.
Promspect StartPromspect(const Env& env, const std::string& name, int fake_port, int metrics,
                         const std::string& extra_yaml = "");
// promspect over the configuration `yaml`, with `process_env` ("NAME=value")
// added to its environment.
Promspect StartPromspectWithConfig(const Env& env, const std::string& name, const std::string& yaml,
                                   const std::vector<std::string>& process_env);

// Report, scale and concurrency figures.
void RunReportWorkloads(const Env& env, Table& table);
void RunDashboardWorkloads(const Env& env, Table& table);
void RunConcurrency(const Env& env, Table& table);
// query_concurrency 1 against 8, the backend answering after 10 ms.
void RunQueryConcurrency(const Env& env, Table& table);
// wrk against promspect and nginx; Google Benchmark programs.
void RunFileServing(const Env& env, Table& table);
void RunMicro(const Env& env, Table& table);

}  // namespace bench

#endif  // PROMSPECT_BENCH_WORKLOAD_SCENARIOS_H_
