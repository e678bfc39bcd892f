// promspect: inspection reports and a health dashboard for the metrics of a
// Prometheus server.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "absl/time/time.h"

#include "app/app.h"
#include "base/cancel/cancel.h"
#include "base/flags/flags.h"
#include "base/log/log.h"
#include "base/url/url.h"

namespace {

// How long a stop signal leaves reports in progress to finish before they
// are cancelled.
constexpr absl::Duration kShutdownGrace = absl::Seconds(10);

std::atomic<http::Server*> running_server{nullptr};

// SIGINT and SIGTERM stop the server; main then drains the work in flight
// and returns with status 0. A second signal cancels that work at once.
// Before the server exists there is nothing to drain: the process ends.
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
    http::Server* server = running_server.load();
    if (server == nullptr) {
      logging::Flush();  // _Exit runs no exit handlers
      std::_Exit(0);
    }
    // Serve returns only after this call, so the server outlives it.
    server->Shutdown();
    sigwait(&set, &sig);
    cancel::CancelAll();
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
  limit::Limiter collections = app::NewCollectionLimiter(config);
  const report::Dirs dirs;  // reports/ and templates/ under the working directory
  delivery::Deliverer deliverer(config, dirs);
  app::Schedules schedules = app::setupSchedules(collector, config, collections, dirs, &deliverer);

  http::Mux mux;
  app::setupRoutes(mux, collector, setup->client.API, config, collections, dirs, &deliverer);

  logging::Printf("Starting server on port: %s with config: %s", *port, *config_path);
  logging::Printf("Prometheus URL: %s", url::Redacted(config.PrometheusURL));
  logging::Printf("获取报告地址: http://localhost:%s/getreport", *port);
  logging::Printf("健康看板地址: http://localhost:%s/status", *port);

  absl::StatusOr<std::unique_ptr<http::Server>> server = http::Server::Listen(app::listenAddress(config, *port), mux.AsHandler());
  if (!server.ok()) logging::Fatalf("Error starting HTTP server: %s", server.status().message());
  running_server.store(server->get());
  (*server)->Serve();
  // A stop signal: no new connections; finish or cancel what runs.
  app::drain(collections, schedules, kShutdownGrace);
  server->reset();  // waits for the connection threads
  // Last: every report that could still be handed to it has been.
  deliverer.Stop();
  return 0;
}
