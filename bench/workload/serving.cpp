// File serving (wrk against promspect and nginx) and the micro-benchmarks.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "scenarios.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

// Requests per second that wrk reports, 0 when it failed.
double Wrk(const Env& env, const std::string& url) {
  Process wrk({"/usr/bin/wrk", "-t2", "-c64", env.quick ? "-d2s" : "-d10s", url}, "", true);
  int status = 0;
  std::string out = wrk.ReadAll(&status);
  size_t at = out.find("Requests/sec:");
  if (status != 0 || at == std::string::npos) {
    std::fprintf(stderr, "wrk %s failed:\n%s\n", url.c_str(), out.c_str());
    return 0;
  }
  if (out.find("Non-2xx") != std::string::npos) std::fprintf(stderr, "wrk %s: non-2xx answers:\n%s\n", url.c_str(), out.c_str());
  return std::atof(out.c_str() + at + 13);
}

Process StartNginx(const Env& env, const std::string& root, int port) {
  const std::string prefix = env.work + "/nginx";
  fs::create_directories(prefix + "/tmp");
  std::string conf = absl::StrFormat(
      "daemon off;\nworker_processes auto;\npid %s/nginx.pid;\nerror_log %s/error.log;\n%s"
      "events { worker_connections 1024; }\n"
      "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
      "  types { text/html html; }\n  default_type application/octet-stream;\n"
      "  client_body_temp_path %s/tmp/body;\n  proxy_temp_path %s/tmp/proxy;\n"
      "  fastcgi_temp_path %s/tmp/fastcgi;\n  uwsgi_temp_path %s/tmp/uwsgi;\n  scgi_temp_path %s/tmp/scgi;\n"
      "  server {\n    listen 127.0.0.1:%d;\n    root %s;\n    location /reports/ { autoindex on; }\n  }\n}\n",
      prefix, prefix, ::geteuid() == 0 ? "user root root;\n" : "", prefix, prefix, prefix, prefix, prefix, port, root);
  WriteFile(prefix + "/nginx.conf", conf);
  Process p({"/usr/sbin/nginx", "-p", prefix, "-e", prefix + "/error.log", "-c", prefix + "/nginx.conf"}, "", false,
            "", prefix + "/stderr.log");
  if (!WaitUntilServing(absl::StrFormat("http://127.0.0.1:%d/", port), 10)) Die("nginx did not start");
  return p;
}

}  // namespace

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
  if (made.status != 303) Die("GET /getreport for the served file failed");
  fake.process.Stop();
  const std::string path = made.location.substr(made.location.find("/reports/"));
  const std::string file = p.dir + path;
  for (int i = 1; i < 1000; ++i) {
    fs::create_hard_link(file, absl::StrFormat("%s/reports/inspection_report_20261101_%06d.html", p.dir, i));
  }
  const long size = FileSize(file);
  HttpResult listing = client.Get(p.Url("/reports/"));

  const int nginx_port = FreePort();
  const double ours_file = Wrk(env, p.Url(path));
  const double ours_list = Wrk(env, p.Url("/reports/"));
  Process nginx = StartNginx(env, p.dir, nginx_port);
  const double nginx_file = Wrk(env, absl::StrFormat("http://127.0.0.1:%d%s", nginx_port, path));
  const double nginx_list = Wrk(env, absl::StrFormat("http://127.0.0.1:%d/reports/", nginx_port));
  nginx.Stop();

  const double ratio = nginx_file > 0 ? ours_file / nginx_file : 0;
  table.Add(section, absl::StrFormat("GET /reports/<%.0f KB report>, promspect / nginx", size / 1e3),
            absl::StrFormat("%.0f / %.0f req/s = %.2f", ours_file, nginx_file, ratio), ">= 0.5", ratio >= 0.5);
  table.Add(section,
            absl::StrFormat("GET /reports/ (1,000 entries, %.0f KB), promspect / nginx autoindex",
                            static_cast<double>(listing.body_bytes) / 1e3),
            absl::StrFormat("%.0f / %.0f req/s = %.2f", ours_list, nginx_list, nginx_list > 0 ? ours_list / nginx_list : 0));
}

namespace {

// The value of `field` in Google Benchmark's JSON output for the benchmark
// named `name`; 0 when absent.
double BenchField(const std::string& json, const std::string& name, const std::string& field) {
  size_t at = json.find("\"name\": \"" + name + "\"");
  if (at == std::string::npos) return 0;
  size_t f = json.find("\"" + field + "\": ", at);
  size_t next = json.find("\"name\": ", at + 1);
  if (f == std::string::npos || (next != std::string::npos && f > next)) return 0;
  return std::atof(json.c_str() + f + field.size() + 4);
}

std::string RunBenchmark(const Env& env, const std::string& program, const std::string& filter) {
  Process p({env.build + "/" + program, "--benchmark_filter=" + filter, "--benchmark_format=json",
             env.quick ? "--benchmark_min_time=0.05" : "--benchmark_min_time=1"},
            "", true);
  int status = 0;
  std::string out = p.ReadAll(&status);
  if (status != 0) std::fprintf(stderr, "%s failed\n", program.c_str());
  return out;
}

}  // namespace

void RunMicro(const Env& env, Table& table) {
  std::string t = RunBenchmark(env, "bench/tmpl/tmpl_bench", "BM_RenderReport");
  double render = BenchField(t, "BM_RenderReport", "bytes_per_second") / 1e6;
  table.Add("micro", "template engine, report-sized page (escaped HTML out)", absl::StrFormat("%.0f MB/s", render),
            ">= 300 MB/s", render >= 300);

  std::string a = RunBenchmark(env, "bench/prometheus/prometheus_bench", "BM_DecodeVectorAnswer10MB");
  double decode = BenchField(a, "BM_DecodeVectorAnswer10MB", "bytes_per_second") / 1e6;
  table.Add("micro", "answer parser, 10 MB vector answer into records", absl::StrFormat("%.0f MB/s", decode),
            ">= 500 MB/s", decode >= 500);

  std::string c = RunBenchmark(env, "bench/json/chart_bench", "BM_");
  for (const char* name : {"BM_ChartNumbers", "BM_ChartLabels"}) {
    double mbps = BenchField(c, name, "bytes_per_second") / 1e6;
    double items = BenchField(c, name, "items_per_second") / 1e6;
    table.Add("micro", absl::StrFormat("chart encoder, %s", name + 3),
              absl::StrFormat("%.0f MB/s (%.0f M entries/s)", mbps, items));
  }
}

}  // namespace bench
