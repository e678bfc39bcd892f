// File serving (wrk against promspect and nginx) and the micro-benchmarks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "scenarios.h"
#include "support/files.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

// Requests per second that wrk reports, 0 when it failed.
double Wrk(const Env& env, const std::string& url) {
  // Two threads keep 64 connections open; a quick run measures for 2 seconds instead of 10. The
  // output is piped because the rate is taken from its text.
  support::Process wrk({.argv = {"/usr/bin/wrk", "-t2", "-c64", env.quick ? "-d2s" : "-d10s", url},
                        .pipe_output = true});
  // Drained to the end before waiting: a child whose pipe fills up would block and never exit.
  std::string out = wrk.ReadToEnd();
  std::optional<int> status = wrk.Wait(absl::InfiniteDuration());
  size_t at = out.find("Requests/sec:");
  // An empty status also compares unequal to 0, so a run without an exit code counts as failed
  // like a nonzero one.
  if (status != 0 || at == std::string::npos) {
    std::fprintf(stderr, "wrk %s failed:\n%s\n", url.c_str(), out.c_str());
    return 0;
  }
  // Answers outside 2xx only raise a warning; the rate is still returned and reaches the table.
  if (out.find("Non-2xx") != std::string::npos) std::fprintf(stderr, "wrk %s: non-2xx answers:\n%s\n", url.c_str(), out.c_str());
  // 13 is the length of "Requests/sec:". atof skips the blanks after it and stops at the end of
  // the number.
  return std::atof(out.c_str() + at + 13);
}

// nginx takes no port 0, so it is handed a socket already listening on a port
// the OS chose (as in its binary upgrade: the descriptor named in $NGINX is
// taken for the listen directive of the same address). Sets *port.
support::Process StartNginx(const Env& env, const std::string& root, int* port) {
  // Close-on-exec keeps the socket out of other programs started from here; nginx is handed it
  // through pass_fd.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0 at bind, which makes the kernel choose one; getsockname then
  // overwrites addr with the real port, so it has to come last.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 511) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("cannot make a listening socket for nginx");
  }
  *port = ntohs(addr.sin_port);
  const std::string prefix = env.work + "/nginx";
  fs::create_directories(prefix + "/tmp");
  // "daemon off" keeps nginx in the foreground, so that the Process returned is the server itself
  // and stopping it works. The listen address must equal the one bound above, or nginx would not
  // match it with the inherited socket. Started as root, nginx would switch its workers to an
  // unprivileged user, who may be unable to read the scratch directory; hence the user line, left
  // out for other users.
  std::string conf = absl::StrFormat(
      "daemon off;\nworker_processes auto;\npid %s/nginx.pid;\nerror_log %s/error.log;\n%s"
      "events { worker_connections 1024; }\n"
      "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
      "  types { text/html html; }\n  default_type application/octet-stream;\n"
      "  client_body_temp_path %s/tmp/body;\n  proxy_temp_path %s/tmp/proxy;\n"
      "  fastcgi_temp_path %s/tmp/fastcgi;\n  uwsgi_temp_path %s/tmp/uwsgi;\n  scgi_temp_path %s/tmp/scgi;\n"
      "  server {\n    listen 127.0.0.1:%d;\n    root %s;\n    location /reports/ { autoindex on; }\n  }\n}\n",
      prefix, prefix, ::geteuid() == 0 ? "user root root;\n" : "", prefix, prefix, prefix, prefix, prefix, *port, root);
  support::WriteFile(prefix + "/nginx.conf", conf);
  support::Process p({.argv = {"/usr/sbin/nginx", "-p", prefix, "-e", prefix + "/error.log", "-c",
                               prefix + "/nginx.conf"},
                      .env = {"NGINX=3;"},
                      .log_path = prefix + "/stderr.log",
                      .pass_fd = listener});
  ::close(listener);
  if (!WaitUntilServing(absl::StrFormat("http://127.0.0.1:%d/", *port), 10)) Die("nginx did not start");
  return p;
}

}  // namespace

// Has promspect write one report, fills its directory with links to it, then loads the same two
// URLs, the report and the listing, on promspect and on nginx. Without either tool the table gets
// a row with no verdict and the remaining workloads still run.
void RunFileServing(const Env& env, Table& table) {
  const std::string section = "file serving";
  if (!fs::exists("/usr/bin/wrk") || !fs::exists("/usr/sbin/nginx")) {
    table.Add(section, "wrk and nginx", "not installed (apt-get install wrk nginx)");
    return;
  }
  // A real report of about 200 KB, and 999 more names for it so that the
  // listing holds 1,000 reports.
  Fake fake = StartFake(env, {"--vector=75"});
  Promspect p = StartPromspect(env, "serving", fake.port, 10);
  HttpClient client;
  HttpResult made = client.Get(p.Url("/getreport"));
  // The 303 carries the new report's address in its Location. Once the report is written, serving
  // it needs no backend, so the fake is stopped before anything is measured.
  if (made.status != 303) Die("GET /getreport for the served file failed");
  fake.process.Stop();
  // Cutting at "/reports/" gives the bare path whether or not the Location starts with a host; the
  // same path is then valid under p.dir and on nginx.
  const std::string path = made.location.substr(made.location.find("/reports/"));
  const std::string file = p.dir + path;
  for (int i = 1; i < 1000; ++i) {
    // Links add directory entries without copying data. The number is zero-padded to the six
    // digits of a real report's time: 1 becomes 000001.
    fs::create_hard_link(file, absl::StrFormat("%s/reports/inspection_report_20261101_%06d.html", p.dir, i));
  }
  const long size = FileSize(file);
  // Fetched once the links exist, only to put the size of the full listing into the label.
  HttpResult listing = client.Get(p.Url("/reports/"));

  const double ours_file = Wrk(env, p.Url(path));
  const double ours_list = Wrk(env, p.Url("/reports/"));
  int nginx_port = 0;
  // Started after promspect's measurements, so that nginx's workers do not run beside them. Its
  // root is promspect's working directory, so both serve the same files.
  support::Process nginx = StartNginx(env, p.dir, &nginx_port);
  const double nginx_file = Wrk(env, absl::StrFormat("http://127.0.0.1:%d%s", nginx_port, path));
  const double nginx_list = Wrk(env, absl::StrFormat("http://127.0.0.1:%d/reports/", nginx_port));
  nginx.Stop();

  // A failed nginx run gives 0 instead of a division by zero, and the target is then missed.
  const double ratio = nginx_file > 0 ? ours_file / nginx_file : 0;
  table.Add(section, absl::StrFormat("GET /reports/<%.0f KB report>, promspect / nginx", size / 1e3),
            absl::StrFormat("%.0f / %.0f req/s = %.2f", ours_file, nginx_file, ratio), ">= 0.5", ratio >= 0.5);
  table.Add(section,
            absl::StrFormat("GET /reports/ (1,000 entries, %.0f KB), promspect / nginx autoindex",
                            static_cast<double>(listing.body_bytes) / 1e3),
            absl::StrFormat("%.0f / %.0f req/s = %.2f", ours_list, nginx_list, nginx_list > 0 ? ours_list / nginx_list : 0));
}

namespace {

// The values of `field` in Google Benchmark's JSON output for every run of
// the benchmark named `name` (aggregates, named with a suffix, left out).
std::vector<double> BenchFields(const std::string& json, const std::string& name, const std::string& field) {
  std::vector<double> values;
  // The closing quote keeps out suffixed names such as BM_X_mean, and the opening one keeps
  // "run_name" from matching.
  const std::string key = "\"name\": \"" + name + "\"";
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    size_t f = json.find("\"" + field + "\": ", at);
    size_t next = json.find("\"name\": ", at + 1);
    // A field found beyond the next "name" belongs to a later entry, so this one has no such field
    // and is skipped.
    if (f == std::string::npos || (next != std::string::npos && f > next)) continue;
    // The 4 covers two quotes, the colon and the space: for bytes_per_second the number starts 16
    // + 4 = 20 characters after f.
    values.push_back(std::atof(json.c_str() + f + field.size() + 4));
  }
  return values;
}

// Throughput of a micro-benchmark over several runs: the best shows what the
// code does when nothing else wants the machine (this one shares its cores
// with other virtual machines, whose load can halve a figure for minutes);
// the median is printed beside it.
struct Throughput {
  double best = 0;
  double median = 0;
  int runs = 0;
};

// Without values everything stays 0, which misses a target. The median of five values is v[2]; of
// an even count, the upper of the middle two.
Throughput BenchThroughput(const std::string& json, const std::string& name, const std::string& field) {
  std::vector<double> v = BenchFields(json, name, field);
  Throughput t;
  t.runs = static_cast<int>(v.size());
  if (v.empty()) return t;
  std::sort(v.begin(), v.end());
  t.best = v.back();
  t.median = v[v.size() / 2];
  return t;
}

std::string RunBenchmark(const Env& env, const std::string& program, const std::string& filter) {
  std::vector<std::string> argv = {env.build + "/" + program, "--benchmark_filter=" + filter,
                                   "--benchmark_format=json"};
  if (env.quick) {
    argv.push_back("--benchmark_min_time=0.05");
  } else {
    argv.push_back("--benchmark_min_time=1");
    argv.push_back("--benchmark_repetitions=5");
  }
  support::Process p({.argv = argv, .pipe_output = true});
  std::string out = p.ReadToEnd();
  std::optional<int> status = p.Wait(absl::InfiniteDuration());
  // A failure does not end the run: whatever was printed is still parsed, and no matching entry
  // means a figure of 0.
  if (status != 0) std::fprintf(stderr, "%s failed\n", program.c_str());
  return out;
}

// With 5 runs, best 350e6, median 330e6 and scale 1e6 this gives "350 MB/s best of 5 (median
// 330)". For a single run both are equal, so the median is dropped.
std::string Figure(const Throughput& t, double scale, const char* unit) {
  if (t.runs <= 1) return absl::StrFormat("%.0f %s", t.best / scale, unit);
  return absl::StrFormat("%.0f %s best of %d (median %.0f)", t.best / scale, unit, t.runs, t.median / scale);
}

}  // namespace

void RunMicro(const Env& env, Table& table) {
  std::string t = RunBenchmark(env, "bench/tmpl/tmpl_bench", "BM_RenderReport");
  Throughput render = BenchThroughput(t, "BM_RenderReport", "bytes_per_second");
  // The verdict takes the best run, unrounded: 299.6 prints as 300 MB/s and still misses.
  table.Add("micro", "template engine, report-sized page (escaped HTML out)", Figure(render, 1e6, "MB/s"),
            ">= 300 MB/s", render.best / 1e6 >= 300);

  std::string a = RunBenchmark(env, "bench/prometheus/prometheus_bench", "BM_DecodeVectorAnswer10MB");
  Throughput decode = BenchThroughput(a, "BM_DecodeVectorAnswer10MB", "bytes_per_second");
  table.Add("micro", "answer parser, 10 MB vector answer into records", Figure(decode, 1e6, "MB/s"),
            ">= 500 MB/s", decode.best / 1e6 >= 500);

  // One run of the program covers both names below, which are picked out of the same output.
  std::string c = RunBenchmark(env, "bench/json/chart_bench", "BM_");
  for (const char* name : {"BM_ChartNumbers", "BM_ChartLabels"}) {
    Throughput mbps = BenchThroughput(c, name, "bytes_per_second");
    Throughput items = BenchThroughput(c, name, "items_per_second");
    // name + 3 drops the "BM_" prefix. The two rates are sorted separately, so their best values
    // may come from different runs.
    table.Add("micro", absl::StrFormat("chart encoder, %s", name + 3),
              absl::StrFormat("%s, %.0f M entries/s", Figure(mbps, 1e6, "MB/s"), items.best / 1e6));
  }
}

}  // namespace bench
