// promspect: inspection reports and a health dashboard for the metrics of a
// Prometheus server.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "app/app.h"
#include "base/flags/flags.h"
#include "base/log/log.h"
#include "base/url/url.h"

namespace {

std::atomic<http::Server*> running_server{nullptr};

// SIGINT and SIGTERM end the process promptly with status 0. Reports are
// renamed into place whole, so stopping mid-report loses nothing written.
void HandleStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any other thread exists, so every thread inherits it and
  // only the waiter below sees the signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    if (http::Server* server = running_server.load()) server->Shutdown();
    logging::Flush();  // _Exit runs no exit handlers
    std::_Exit(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet flag_set(argv[0]);
  const std::string* config_path = flag_set.String("config", "config/config.yaml", "Path to configuration file");
  const std::string* port = flag_set.String("port", "8091", "Port to run the HTTP server on");
  flags::ParseOrExit(flag_set, argc, argv);

  // A report of many samples frees tens of megabytes in small pieces; keep
  // them for the next report instead of handing them back and faulting them
  // in again (page faults were a tenth of a large report).
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);

  signal(SIGPIPE, SIG_IGN);  // a peer that hangs up is an error result, not a reason to die
  HandleStopSignals();

  absl::StatusOr<app::SetupResult> setup = app::setup(*config_path);
  if (!setup.ok()) logging::Fatalf("Error setting up: %s", setup.status().message());
  const config::Config& config = setup->config;
  // Reading a large configuration leaves megabytes of parser nodes freed but
  // scattered through the heap; hand those pages back before serving.
  malloc_trim(0);

  const metrics::Collector collector = metrics::NewCollector(setup->client.API, config);
  app::Schedules schedules = app::setupSchedules(collector, config);

  http::Mux mux;
  app::setupRoutes(mux, collector, config);

  logging::Printf("Starting server on port: %s with config: %s", *port, *config_path);
  logging::Printf("Prometheus URL: %s", url::Redacted(config.PrometheusURL));
  logging::Printf("获取报告地址: http://localhost:%s/getreport", *port);
  logging::Printf("健康看板地址: http://localhost:%s/status", *port);

  absl::StatusOr<std::unique_ptr<http::Server>> server = http::Server::Listen(":" + *port, mux.AsHandler());
  if (!server.ok()) logging::Fatalf("Error starting HTTP server: %s", server.status().message());
  running_server.store(server->get());
  (*server)->Serve();
  // Serve returns only after a stop signal, whose waiter ends the process.
  for (;;) pause();
}
