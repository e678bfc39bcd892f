// fake_prometheus: a stand-in Prometheus server for process-level tests and
// benchmarks. Prints its port on the first line of standard output, then
// serves on 127.0.0.1 until SIGINT or SIGTERM.
//
//   fake_prometheus [--port=N] [--vector=SAMPLES] [--matrix=SERIES:POINTS]
//                   [--query-file=PATH] [--range-file=PATH]
//                   [--status=CODE] [--delay-ms=MS]
//
// /api/v1/query answers with the file's content or a generated vector
// (default 10 samples), /api/v1/query_range with the file's content or a
// generated matrix (default 1 series of 24 points), every other path with
// 404. --status and --delay-ms apply to both query endpoints.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/fake_prometheus.h"

namespace {

int Usage(const char* message) {
  std::fprintf(stderr, "fake_prometheus: %s\n", message);
  std::fprintf(stderr,
               "usage: fake_prometheus [--port=N] [--vector=SAMPLES] [--matrix=SERIES:POINTS]\n"
               "                       [--query-file=PATH] [--range-file=PATH] [--status=CODE] [--delay-ms=MS]\n");
  return 2;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int samples = 10;
  int series = 1;
  int points = 24;
  int status = 200;
  int delay_ms = 0;
  std::string query_file;
  std::string range_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    size_t eq = arg.find('=');
    if (arg.substr(0, 2) != "--" || eq == std::string_view::npos) return Usage("bad argument");
    std::string_view name = arg.substr(2, eq - 2);
    std::string value(arg.substr(eq + 1));
    if (name == "port") {
      port = std::atoi(value.c_str());
    } else if (name == "vector") {
      samples = std::atoi(value.c_str());
    } else if (name == "matrix") {
      if (std::sscanf(value.c_str(), "%d:%d", &series, &points) != 2) return Usage("bad --matrix");
    } else if (name == "query-file") {
      query_file = value;
    } else if (name == "range-file") {
      range_file = value;
    } else if (name == "status") {
      status = std::atoi(value.c_str());
    } else if (name == "delay-ms") {
      delay_ms = std::atoi(value.c_str());
    } else {
      return Usage("unknown flag");
    }
  }

  std::string query_body;
  std::string range_body;
  if (!query_file.empty() && !ReadFile(query_file, &query_body)) return Usage("cannot read --query-file");
  if (!range_file.empty() && !ReadFile(range_file, &range_body)) return Usage("cannot read --range-file");
  if (query_file.empty()) query_body = support::GeneratedVectorBody(samples);
  if (range_file.empty()) range_body = support::GeneratedMatrixBody(series, points);

  // Signals are taken by sigwait below, not by any thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  {
    support::FakePrometheus server(
        [&](const support::FakeRequest& r) {
          support::FakeAnswer a;
          if (r.path == "/api/v1/query") {
            a = support::Json(query_body, status);
          } else if (r.path == "/api/v1/query_range") {
            a = support::Json(range_body, status);
          } else {
            return support::FakeAnswer{404, "404 page not found\n", "text/plain; charset=utf-8"};
          }
          a.delay = absl::Milliseconds(delay_ms);
          return a;
        },
        port);
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
  }
  return 0;
}
