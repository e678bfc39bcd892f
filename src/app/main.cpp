// promspect: inspection reports and a health dashboard for the metrics of a
// Prometheus server.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdlib>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"

#include "app/app.h"
#include "base/cancel/cancel.h"
#include "base/flags/flags.h"
#include "base/log/log.h"
#include "base/url/url.h"
#include "base/webconfig/webconfig.h"
#include "delivery/delivery.h"
#include "ha/ha.h"
#include "observe/hooks.h"
#include "status/status.h"

namespace {

// How long a stop signal leaves reports in progress to finish before they
// are cancelled.
constexpr absl::Duration kShutdownGrace = absl::Seconds(10);

// A request declaring a longer body gets 413 before it is read.
constexpr uint64_t kMaxRequestBody = 64 << 10;

std::atomic<http::Server*> running_server{nullptr};

const char* SignalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// SIGINT and SIGTERM stop the server, each stop signal logged in one line; main then drains the work in flight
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
      logging::Printf("Received %s before the server started, exiting", SignalName(sig));
      logging::Flush();  // _Exit runs no exit handlers
      std::_Exit(0);
    }
    logging::Printf("Received %s, stopping: no new requests, finishing the work in progress", SignalName(sig));
    // Serve returns only after this call, so the server outlives it.
    server->Shutdown();
    sigwait(&set, &sig);
    logging::Printf("Received %s again, cancelling the work in progress", SignalName(sig));
    cancel::CancelAll();
  }).detach();
}

// SIGHUP reloads the configuration. Blocked here, before any other thread
// exists, and waited for once there is something to reload: one that comes
// earlier waits until then.
void BlockReloadSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The waiter holds the runtime, so it never goes away under a reload; it
// ends with the process.
void ReloadOnSignal(std::shared_ptr<app::Runtime> runtime) {
  std::thread([runtime = std::move(runtime)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Logged and counted by Reload, whatever the outcome.
      runtime->Reload().IgnoreError();
    }
  }).detach();
}

}  // namespace

// How a replica names itself in etcd: the host and the address it serves
// ("host/127.0.0.1:8091", "host/:8091" on every interface).
std::string ReplicaName(const config::Config& config, std::string_view port) {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "%s", "localhost");
  return absl::StrCat(host, "/", config.ListenAddress, ":", std::string(port));
}

// With high_availability: the replica's claims in etcd, its requests and the
// high-availability metrics shown in `metrics`. Null without the block.
std::unique_ptr<ha::Coordinator> NewCoordinator(const config::Config& config, const std::string& port,
                                                observe::Metrics& metrics) {
  const config::HighAvailability& settings = config.HighAvailability;
  if (!settings.Enabled) return nullptr;
  // A request waits at most this long for a member, so that a member cut
  // off from the others leaves time to ask the next within the lease.
  const absl::Duration request_timeout = std::clamp(settings.LeaseTTL / 2, absl::Seconds(1), absl::Seconds(5));
  absl::StatusOr<std::unique_ptr<ha::Etcd>> etcd = ha::NewEtcd(settings.Etcd, request_timeout, &metrics);
  if (!etcd.ok()) logging::Fatalf("Error setting up: high_availability: %s", etcd.status().message());
  std::vector<std::string> endpoints;
  for (const std::string& e : settings.Etcd.Endpoints) endpoints.push_back(url::Redacted(e));
  logging::Printf("high availability: etcd %s, keys under %s, this replica %s", absl::StrJoin(endpoints, ", "),
                  settings.KeyPrefix + config.ProjectName + "/", ReplicaName(config, port));
  metrics.HAEnabled();
  return std::make_unique<ha::Coordinator>(*std::move(etcd), settings, ReplicaName(config, port));
}

int main(int argc, char** argv) {
  flags::FlagSet flag_set(argv[0]);
  const std::string* config_path = flag_set.String("config", "config/config.yaml", "Path to configuration file");
  const std::string* port = flag_set.String("port", "8091", "Port to run the HTTP server on");
  const std::string* log_level =
      flag_set.OneOf("log.level", "info", {"debug", "info", "warn", "error"},
                     "Only log messages with the given severity or above: debug, info, warn, error.\n"
                     "warn leaves out the trace of each query and sample, keeping one line per check");
  flags::ParseOrExit(flag_set, argc, argv);
  logging::Level level = logging::Level::kInfo;
  logging::ParseLevel(*log_level, &level);  // one of the flag's choices
  logging::SetLevel(level);

  // A report of many samples frees tens of megabytes in small pieces; keep
  // them for the next report instead of handing them back and faulting them
  // in again (page faults were a tenth of a large report).
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);

  signal(SIGPIPE, SIG_IGN);  // a peer that hangs up is an error result, not a reason to die
  BlockReloadSignal();  // before the first thread, which would inherit it unblocked
  HandleStopSignals();

  // Made first, so that it outlives everything below that counts in it.
  observe::Metrics metrics;
  absl::StatusOr<std::shared_ptr<const app::Generation>> loaded = app::Load(*config_path, &metrics);
  if (!loaded.ok()) logging::Fatalf("Error setting up: %s", loaded.status().message());
  // Start-up's own reading, for the restart-only keys (app::RestartOnlyKeys)
  // and the start-up lines; every report takes the generation in force.
  const config::Config& config = (*loaded)->config;
  std::shared_ptr<webconfig::Watcher> web;  // null: plain HTTP, open to all
  if (!config.WebConfigFile.empty()) {
    absl::StatusOr<std::shared_ptr<webconfig::Watcher>> w = webconfig::Watcher::Open(
        config.WebConfigFile, [&metrics](bool auth) { metrics.WebAuthEnabled(auth); });
    if (!w.ok()) logging::Fatalf("Error setting up: loading web config file: %s", w.status().message());
    web = *std::move(w);
  }
  // Reading a large configuration leaves megabytes of parser nodes freed but
  // scattered through the heap; hand those pages back before serving.
  malloc_trim(0);

  // Sized once: a reload leaves max_concurrent_collections as it was.
  limit::Limiter collections = app::NewCollectionLimiter(config);
  absl::StatusOr<report::Dirs> named_dirs = report::NamedDirs(config.TemplatesDir, config.ReportsDir);
  if (!named_dirs.ok()) logging::Fatalf("Error setting up: %s", named_dirs.status().message());
  // Each report brings the delivery settings of its generation.
  delivery::Deliverer deliverer({}, &metrics);
  // Kept across reloads, so that a reload that leaves a check alone keeps
  // its days; used only while dashboard_cache is on.
  status::DayCache day_cache;
  std::unique_ptr<ha::Coordinator> coordinator = NewCoordinator(config, *port, metrics);
  const app::Services services{collections, *std::move(named_dirs), &deliverer, coordinator.get(), &day_cache,
                               &metrics};
  auto runtime = std::make_shared<app::Runtime>(*config_path, *loaded, services);
  app::RestoreScheduleLastRun(config, services);
  runtime->StartSchedules();

  http::Mux mux;
  app::setupRoutes(mux, runtime->AsCurrent(), services);
  app::setupOperationRoutes(mux, *runtime);

  logging::Printf("Starting server on port: %s with config: %s", *port, *config_path);
  logging::Printf("Prometheus URL: %s", url::Redacted(config.PrometheusURL));
  const char* scheme = web && web->TlsAtStart() ? "https" : "http";
  logging::Printf("获取报告地址: %s://localhost:%s/getreport", scheme, *port);
  logging::Printf("健康看板地址: %s://localhost:%s/status", scheme, *port);

  http::ServerOptions server_options;
  server_options.read_timeout = config.WebReadTimeout;
  server_options.read_header_timeout = config.WebReadHeaderTimeout;
  server_options.max_connections = static_cast<int>(std::min<int64_t>(config.WebMaxConnections, 1 << 30));
  // No route reads a request body; POST /-/reload takes an empty one.
  server_options.max_body_bytes = kMaxRequestBody;
  // Stored reports come from the local disk and never wait on a limit; a
  // listing, which may read and sort a large directory, is made on a
  // worker, so that no other connection waits for it.
  server_options.serve_inline = [](const http::Request& r) {
    return absl::StartsWith(r.path, "/reports/") && !absl::EndsWith(r.path, "/");
  };
  if (web) {
    server_options.tls = web->Contexts();
    server_options.authorize = web->Authorize();
  }
  absl::StatusOr<std::unique_ptr<http::Server>> server = http::Server::Listen(
      app::listenAddress(config, *port), web ? web->Protect(mux.AsHandler()) : mux.AsHandler(), server_options);
  if (!server.ok()) logging::Fatalf("Error starting HTTP server: %s", server.status().message());
  running_server.store(server->get());
  if (coordinator != nullptr && *port == "0") coordinator->SetIdentity(ReplicaName(config, std::to_string((*server)->port())));
  ReloadOnSignal(runtime);
  (*server)->Serve();
  // A stop signal: no new connections; finish or cancel what runs.
  if (coordinator != nullptr) coordinator->Stop();  // no due time is taken over from here on
  app::drain(collections, *runtime, kShutdownGrace);
  server->reset();  // waits for the connection threads
  coordinator.reset();  // waits for a run it took over from another replica
  // Last: every report that could still be handed to it has been.
  deliverer.Stop();
  return 0;
}
