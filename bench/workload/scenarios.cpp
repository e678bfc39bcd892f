/*
 * Runs promspect against a fake Prometheus and adds timing, size and memory rows to a table, some
 * with a pass limit. Each workload starts the fake first, since its port goes into promspect's
 * configuration, then starts promspect in its own directory under env.work. The report and
 * dashboard workloads alternate promspect requests with query_floor runs over the same queries, so
 * the difference or ratio shows promspect's own cost. The concurrency workload compares requests
 * in sequence with requests at once and checks the files left behind. A failed start ends the
 * program through Die.
 */
#include "scenarios.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "support/files.h"

namespace bench {

namespace fs = std::filesystem;

Fake StartFake(const Env& env, const std::vector<std::string>& flags) {
  std::vector<std::string> argv = {env.build + "/tests/support/fake_prometheus", "--port=0"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  support::Process p({.argv = argv, .pipe_output = true});
  // With port 0 the fake chooses its own port and prints it on its first line. An empty or
  // non-numeric line becomes 0 and is treated as a failed start.
  int port = std::atoi(p.ReadLine().c_str());
  if (port <= 0) Die("fake_prometheus did not start");
  return Fake{std::move(p), port};
}

std::string Promspect::Url(const std::string& path) const {
  return absl::StrFormat("http://127.0.0.1:%d%s", port, path);
}

// Writes a configuration of `metrics` metrics, each with its own query name fake_metric_<i>, the
// same names that the floor's forms use. extra_yaml is appended after the metric list, so it must
// hold whole top-level keys, such as "query_concurrency: 8\n".
Promspect StartPromspect(const Env& env, const std::string& name, int fake_port, int metrics,
                         const std::string& extra_yaml) {
  std::string yaml = absl::StrFormat(
      "prometheus_url: http://127.0.0.1:%d\nproject_name: 基准集群\ncron_schedule: \"\"\n"
      "report_cleanup:\n  enabled: false\nmetric_types:\n",
      fake_port);
  for (int i = 0; i < metrics; ++i) {
    // Opens a new group at 0, 10, 20 and so on, so 200 metrics fall into 20 groups.
    if (i % 10 == 0) absl::StrAppendFormat(&yaml, "  - type: 分组%d\n    metrics:\n", i / 10);
    absl::StrAppendFormat(&yaml,
                          "      - name: 指标 %d\n        description: 基准指标 <%d>\n        query: fake_metric_%d\n"
                          "        threshold: 50\n        threshold_type: greater\n        unit: \"%%\"\n"
                          "        labels:\n          instance: 实例\n          label_1: 标签一\n"
                          "          label_2: 标签二\n",
                          i, i, i);
  }
  return StartPromspectWithConfig(env, name, yaml + extra_yaml, {});
}

// Lays out a working directory with its own config, reports and templates, because promspect is
// started there with a relative config path. The name must differ between instances that run at
// the same time, or they would share reports and log.
Promspect StartPromspectWithConfig(const Env& env, const std::string& name, const std::string& yaml,
                                   const std::vector<std::string>& process_env) {
  const std::string dir = env.work + "/" + name;
  fs::create_directories(dir + "/config");
  fs::create_directories(dir + "/reports");
  fs::create_directories(dir + "/templates");
  for (const char* t : {"report.html", "status.html"}) {
    fs::copy_file(env.source + "/templates/" + t, dir + "/templates/" + t, fs::copy_options::overwrite_existing);
  }
  support::WriteFile(dir + "/config/config.yaml", yaml);
  const std::string log = dir + "/promspect.log";
  // Port 0: the OS picks a free port, read back once promspect listens.
  support::Process p({.argv = {env.build + "/src/app/promspect", "-config", "config/config.yaml", "-port", "0"},
                      .workdir = dir,
                      .env = process_env,
                      .log_path = log});
  const int port = support::WaitForListeningPort(p.pid(), absl::Seconds(10));
  if (port == 0) Die("promspect did not start; see " + log);
  Promspect ps{dir, log, port, std::move(p)};
  // A listening port does not yet prove that requests are answered, so a GET must bring back some
  // status before any timing starts.
  if (!WaitUntilServing(ps.Url("/reports/"), 10)) Die("promspect did not serve; see " + log);
  return ps;
}

namespace {

// Runs query_floor over the forms in `forms_path`; returns seconds and adds
// the answer bytes to *bytes.
double Floor(const Env& env, int fake_port, const std::string& path, const std::string& forms_path, double* bytes) {
  support::Process q({.argv = {env.build + "/bench/workload/query_floor",
                               absl::StrFormat("http://127.0.0.1:%d", fake_port), path, forms_path},
                      .pipe_output = true});
  // Reads until the child closes its output, then waits for the exit status, so a child blocked on
  // a full pipe cannot hang the wait.
  std::string out = q.ReadToEnd();
  std::optional<int> status = q.Wait(absl::InfiniteDuration());
  double seconds = 0;
  size_t answer_bytes = 0;
  // An empty optional also compares unequal to 0, so a child without an exit status counts as
  // failed.
  if (status != 0 || std::sscanf(out.c_str(), "%lf %zu", &seconds, &answer_bytes) != 2) Die("query_floor failed");
  *bytes += static_cast<double>(answer_bytes);
  return seconds;
}

std::string Ms(double seconds) { return absl::StrFormat("%.1f ms", seconds * 1e3); }
std::string Mb(double bytes) {
  // Decimal units, with the switch at 100,000 bytes: 99,000 prints as 99.0 KB and 300,000 as 0.3
  // MB.
  return bytes < 1e5 ? absl::StrFormat("%.1f KB", bytes / 1e3) : absl::StrFormat("%.1f MB", bytes / 1e6);
}

// The machine is shared, so single runs stray; medians of alternating runs
// compare like with like.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One measured size. json, log and page first hold totals over the n counted runs and become
// averages at the end of MeasureReport, while the two times are medians.
struct ReportRun {
  int m = 0;
  int s = 0;
  int n = 0;
  double promspect = 0;  // median seconds per report
  double floor = 0;      // median seconds of the same queries by query_floor
  double json = 0;       // answer bytes of one report
  double log = 0;        // log bytes of one report
  double page = 0;       // bytes of one report file
  long rss = 0;          // peak resident bytes of the process
  long idle_rss = 0;     // its resident bytes before the first report
};

// The order matters: resting memory is read before the first report, the warm-up runs come next,
// and the log size is taken after them so that their log lines do not count.
ReportRun MeasureReport(const Env& env, int m, int s, int n) {
  ReportRun run{m, s, n};
  Fake fake = StartFake(env, {absl::StrFormat("--vector=%d", s)});
  Promspect p = StartPromspect(env, absl::StrFormat("report-%d-%d", m, s), fake.port, m);
  const std::string forms = p.dir + "/forms.txt";
  std::string text;
  // One line per metric, naming the queries that StartPromspect configured, so floor and promspect
  // ask the same questions.
  for (int i = 0; i < m; ++i) absl::StrAppendFormat(&text, "query=fake_metric_%d&time=1700000000\n", i);
  support::WriteFile(forms, text);

  run.idle_rss = support::ProcStatusKb(p.process.pid(), "VmRSS") * 1024;
  HttpClient client;
  std::vector<double> promspect_times, floor_times;
  auto report = [&](bool count) {
    HttpResult r = client.Get(p.Url("/getreport"));
    if (r.status != 303 || r.location.empty()) Die(absl::StrFormat("GET /getreport answered %d", r.status));
    // Location is a full URL, so the part from /reports/ on is cut out and joined to the working
    // directory to find the file.
    const std::string file = p.dir + r.location.substr(r.location.find("/reports/"));
    if (count) {
      promspect_times.push_back(r.seconds);
      run.page += static_cast<double>(FileSize(file));
    }
    fs::remove(file);
  };
  report(false);  // connections and page cache warm
  double unused = 0;
  Floor(env, fake.port, "/api/v1/query", forms, &unused);
  // The log reaches its file a few milliseconds after the answer, so it is
  // measured over the whole run once it has settled.
  auto settled_log_size = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return static_cast<double>(FileSize(p.log));
  };
  const double log_before = settled_log_size();
  for (int i = 0; i < n; ++i) {
    report(true);
    floor_times.push_back(Floor(env, fake.port, "/api/v1/query", forms, &run.json));
  }
  run.log = settled_log_size() - log_before;
  // VmHWM is the peak since the process started, so it includes the warm-up report. The value is
  // in kilobytes of 1,024 bytes.
  run.rss = support::ProcStatusKb(p.process.pid(), "VmHWM") * 1024;
  run.promspect = Median(promspect_times);
  run.floor = Median(floor_times);
  for (double* x : {&run.json, &run.log, &run.page}) *x /= n;
  std::fprintf(stderr, "report (%d, %d): %.1f ms, floor %.1f ms\n", m, s, run.promspect * 1e3, run.floor * 1e3);
  return run;
}

}  // namespace

void RunReportWorkloads(const Env& env, Table& table) {
  struct Size {
    int m, s, n;
  };
  // m * s gives 100, 10,000, 100,000 and 100,000 samples. The second entry must stay (100, 100),
  // since the scale rows take runs[1] as their base.
  const Size sizes[] = {{10, 10, 21}, {100, 100, 7}, {100, 1000, 5}, {1000, 100, 5}};
  std::vector<ReportRun> runs;
  for (const Size& z : sizes) runs.push_back(MeasureReport(env, z.m, z.s, env.quick ? 1 : z.n));

  for (const ReportRun& r : runs) {
    const std::string section = absl::StrFormat("report (%d, %d)", r.m, r.s);
    const bool big = r.m * r.s >= 100000;
    table.Add(section, absl::StrFormat("GET /getreport, median of %d", r.n), Ms(r.promspect));
    table.Add(section, "floor: same queries by query_floor", Ms(r.floor));
    table.Add(section, "ratio promspect / floor", absl::StrFormat("%.2f", r.promspect / r.floor));
    table.Add(section, "bytes: answers + log + report",
              absl::StrFormat("%s + %s + %s", Mb(r.json), Mb(r.log), Mb(r.page)));
    const double own = r.promspect - r.floor;
    // Bytes handled per second of promspect's own time: 150 MB with 300 ms against a floor of 100
    // ms gives 150 / 0.2 = 750 MB/s. If the floor was as slow or slower, the result is 0, which
    // fails the limit of the big sizes.
    const double mbps = own > 0 ? (r.json + r.log + r.page) / own / 1e6 : 0;
    if (big) {
      table.Add(section, "processing throughput", absl::StrFormat("%.0f MB/s", mbps), ">= 500 MB/s", mbps >= 500);
    } else {
      table.Add(section, "processing throughput", absl::StrFormat("%.0f MB/s", mbps));
    }
    const double limit = 4 * r.json;
    if (r.m * r.s >= 10000) {
      table.Add(section, "peak RSS of promspect", Mb(static_cast<double>(r.rss)),
                absl::StrFormat("< 4 x answers = %s", Mb(limit)), static_cast<double>(r.rss) < limit);
    } else {
      table.Add(section, "peak RSS of promspect", Mb(static_cast<double>(r.rss)));
    }
    const double growth = static_cast<double>(r.rss - r.idle_rss);
    table.Add(section, "peak RSS above the idle process",
              absl::StrFormat("%s - %s = %s (%.1f x answers)", Mb(static_cast<double>(r.rss)),
                              Mb(static_cast<double>(r.idle_rss)), Mb(growth), growth / r.json));
  }
  // Scale: time per sample of the larger sizes against (100, 100).
  const ReportRun& base = runs[1];
  // 50 ms for 10,000 samples is 5,000 ns each; 600 ms for 100,000 is 6,000 ns, a ratio of 1.2,
  // which passes.
  const double base_per_sample = base.promspect / (base.m * base.s);
  for (size_t i = 2; i < runs.size(); ++i) {
    const ReportRun& r = runs[i];
    const double per_sample = r.promspect / (r.m * r.s);
    const double ratio = per_sample / base_per_sample;
    table.Add("scale", absl::StrFormat("time per sample (%d, %d) / (100, 100)", r.m, r.s),
              absl::StrFormat("%.0f ns / %.0f ns = %.2f", per_sample * 1e9, base_per_sample * 1e9, ratio),
              "<= 1.5 (no worse than linear)", ratio <= 1.5);
  }
}

void RunDashboardWorkloads(const Env& env, Table& table) {
  struct Size {
    int m, n;
  };
  const Size sizes[] = {{10, 21}, {50, 9}, {200, 7}};
  for (const Size& z : sizes) {
    const int n = env.quick ? 1 : z.n;
    Fake fake = StartFake(env, {"--matrix=3:24"});
    Promspect p = StartPromspect(env, absl::StrFormat("status-%d", z.m), fake.port, z.m);
    const std::string forms = p.dir + "/forms.txt";
    std::string text;
    for (int i = 0; i < z.m; ++i) {
      // Seven one-day windows per metric. The end is inclusive and one second short of the next
      // start, so a step of 3,600 gives 24 points and neighbouring windows share none.
      for (int d = 0; d < 7; ++d) {
        absl::StrAppendFormat(&text, "query=fake_metric_%d&start=%d&end=%d&step=3600\n", i, 1700000000 + d * 86400,
                              1700000000 + d * 86400 + 86399);
      }
    }
    support::WriteFile(forms, text);
    HttpClient client;
    std::vector<double> promspect_times, floor_times;
    double bytes = 0, page = 0;
    auto status = [&]() {
      HttpResult r = client.Get(p.Url("/status"));
      if (r.status != 200) Die(absl::StrFormat("GET /status answered %d", r.status));
      page = static_cast<double>(r.body_bytes);
      return r.seconds;
    };
    // One uncounted pair of runs warms both sides up; the bytes it added are then cleared.
    status();
    Floor(env, fake.port, "/api/v1/query_range", forms, &bytes);
    bytes = 0;
    for (int i = 0; i < n; ++i) {
      promspect_times.push_back(status());
      floor_times.push_back(Floor(env, fake.port, "/api/v1/query_range", forms, &bytes));
    }
    const double promspect = Median(promspect_times);
    const double floor = Median(floor_times);
    std::fprintf(stderr, "status %d: %.1f ms, floor %.1f ms\n", z.m, promspect * 1e3, floor * 1e3);
    const std::string section = absl::StrFormat("dashboard M=%d", z.m);
    table.Add(section, absl::StrFormat("GET /status (%d range queries), median of %d", 7 * z.m, n),
              absl::StrFormat("%s (page %.0f KB)", Ms(promspect), page / 1e3));
    table.Add(section, "floor: same queries by query_floor", Ms(floor));
    const double ratio = promspect / floor;
    if (z.m == 200) {
      table.Add(section, "ratio promspect / floor", absl::StrFormat("%.2f", ratio), "<= 1.5", ratio <= 1.5);
    } else {
      table.Add(section, "ratio promspect / floor", absl::StrFormat("%.2f", ratio));
    }
  }
}

void RunConcurrency(const Env& env, Table& table) {
  constexpr int kClients = 8;
  Fake fake = StartFake(env, {"--vector=100"});
  Promspect p = StartPromspect(env, "concurrency", fake.port, 100);
  {
    HttpClient warm;
    warm.Get(p.Url("/getreport"));
  }
  // Alternating rounds of eight in sequence and eight at once; the files of
  // the last concurrent round are checked.
  std::vector<HttpResult> results(kClients);
  std::vector<double> sequential_times, concurrent_times;
  const int rounds = env.quick ? 1 : 3;
  for (int round = 0; round < rounds; ++round) {
    double start = Now();
    {
      HttpClient client;
      for (int i = 0; i < kClients; ++i) {
        if (client.Get(p.Url("/getreport")).status != 303) Die("sequential /getreport failed");
      }
    }
    sequential_times.push_back(Now() - start);
    // Drops the reports of the sequential part, and of earlier rounds, so the files counted at the
    // end come from the last concurrent round alone.
    fs::remove_all(p.dir + "/reports");
    fs::create_directories(p.dir + "/reports");

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread builds
      // its client first and then spins on go, which keeps creating the threads out of the
      // measured time.
      threads.emplace_back([&, i] {
        HttpClient client;
        while (!go.load()) std::this_thread::yield();
        results[i] = client.Get(p.Url("/getreport"));
      });
    }
    start = Now();
    go = true;
    for (std::thread& t : threads) t.join();
    concurrent_times.push_back(Now() - start);
  }
  const double sequential = Median(sequential_times);
  const double concurrent = Median(concurrent_times);

  int answered = 0;
  std::set<std::string> names;
  for (const HttpResult& r : results) {
    if (r.status == 303) ++answered;
    names.insert(r.location);
  }
  int complete = 0, files = 0, temporaries = 0;
  for (const auto& entry : fs::directory_iterator(p.dir + "/reports")) {
    const std::string name = entry.path().filename().string();
    // Names starting with a dot count as temporary files, and one left over is enough to fail the
    // check.
    if (name[0] == '.') {
      ++temporaries;
      continue;
    }
    ++files;
    std::string text = support::ReadFile(entry.path().string());
    // The closing tag and newline are 8 bytes; a file that ends with them is taken as written to
    // its end.
    if (text.size() >= 8 && text.compare(text.size() - 8, 8, "</html>\n") == 0) ++complete;
  }
  // Reports finished within one second share their name; the later rename
  // wins, so there is one complete file per second of completion.
  const bool ok = answered == kClients && complete == files && files == static_cast<int>(names.size()) &&
                  temporaries == 0;
  // Eight answers finishing in two different seconds should leave 2 names, 2 files and 2 complete
  // files.
  table.Add("concurrency (100, 100)", "8 clients at once: answers, files",
            absl::StrFormat("%d x 303; %d distinct names, %d files, %d complete, %d temporaries left", answered,
                            names.size(), files, complete, temporaries),
            "all complete, one per name", ok);
  // With 800 ms in sequence, the eight at once must finish in 480 ms or less.
  const double ratio = concurrent / sequential;
  table.Add("concurrency (100, 100)", absl::StrFormat("8 at once / 8 in sequence, medians of %d", rounds),
            absl::StrFormat("%s / %s = %.2f", Ms(concurrent), Ms(sequential), ratio), "<= 0.6", ratio <= 0.6);
}

}  // namespace bench
