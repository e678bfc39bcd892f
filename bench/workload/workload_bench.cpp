// workload_bench: promspect as operators run it, against a fake Prometheus
// that serves pre-built answers, side by side with the floor of the same
// traffic (query_floor), plus file serving against nginx and the
// micro-benchmarks. Prints one table and writes it as Markdown.
//
//   workload_bench --build=DIR --source=DIR --work=DIR --out=FILE [--quick]
//
// DIR of --build holds the built programs, --source the repository (for the
// templates), --work is emptied and used for the working directories.
// Servers listen on loopback; run it inside a network namespace holding only
// loopback (bench/run does) since promspect listens on every interface.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "harness.h"
#include "scenarios.h"
#include "support/files.h"
#include "table.h"

namespace bench {
namespace {

std::string MachineLine() {
  std::string model;
  std::string cpuinfo = support::ReadFile("/proc/cpuinfo");
  size_t at = cpuinfo.find("model name");
  if (at != std::string::npos) {
    size_t colon = cpuinfo.find(':', at);
    size_t end = cpuinfo.find('\n', at);
    if (colon != std::string::npos && colon < end) model = cpuinfo.substr(colon + 2, end - colon - 2);
  }
  char date[64];
  std::time_t t = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
  return absl::StrFormat("%s; %d cores (%s)", date, std::thread::hardware_concurrency(),
                         model.empty() ? "unknown CPU" : model);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  bench::Env env;
  std::string out_path;
  std::string only;  // one workload family by name, to try it alone
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      std::string prefix = std::string("--") + name + "=";
      return arg.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (const char* v = value("build")) {
      env.build = v;
    } else if (const char* v = value("source")) {
      env.source = v;
    } else if (const char* v = value("work")) {
      env.work = v;
    } else if (const char* v = value("out")) {
      out_path = v;
    } else if (const char* v = value("only")) {
      only = v;
    } else if (arg == "--quick") {
      env.quick = true;
    } else {
      bench::Die("unknown argument " + arg);
    }
  }
  if (env.build.empty() || env.source.empty() || env.work.empty()) {
    bench::Die("usage: workload_bench --build=DIR --source=DIR --work=DIR [--out=FILE] [--quick] [--only=FAMILY]");
  }
  std::filesystem::remove_all(env.work);
  std::filesystem::create_directories(env.work);

  bench::Table table;
  const std::pair<const char*, void (*)(const bench::Env&, bench::Table&)> families[] = {
      {"report", bench::RunReportWorkloads},     {"dashboard", bench::RunDashboardWorkloads},
      {"concurrency", bench::RunConcurrency},    {"query_concurrency", bench::RunQueryConcurrency},
      {"serving", bench::RunFileServing},        {"micro", bench::RunMicro},
  };
  for (const auto& [name, run] : families) {
    if (only.empty() || only == name) run(env, table);
  }

  std::string text = "promspect benchmarks, " + bench::MachineLine() + "\n\n" + table.Markdown();
  std::printf("\n%s", text.c_str());
  if (!out_path.empty()) {
    support::WriteFile(out_path, "# Benchmark results\n\n" + text +
                                   "\nWritten by `bench/run`; see the README's Benchmarks section.\n");
  }
  return 0;
}
