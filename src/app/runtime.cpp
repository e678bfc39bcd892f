// Reloading the configuration, and the routes of an operator's tooling.

#include <utility>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "app/app.h"
#include "base/log/log.h"
#include "observe/observe.h"

namespace app {

// The generation in force.
struct Runtime::InForce {
  // Held just long enough to copy or replace the pointer. What it points to is const, so a reader
  // uses its copy without the lock.
  mutable std::mutex mu;
  std::shared_ptr<const Generation> generation;  // guarded by mu

  // Returns an owning copy: a caller keeps one consistent configuration to the end of its work,
  // even if a reload replaces the pointer meanwhile.
  std::shared_ptr<const Generation> Get() const {
    std::lock_guard<std::mutex> lock(mu);
    return generation;
  }
};

namespace {

// Every configuration key read only at start-up, and whether two
// configurations agree on it. The one list: RestartOnlyKeys, the reload's
// lines and the README follow it.
struct RestartOnlyKey {
  std::string_view name;
  bool (*same)(const config::Config&, const config::Config&);
};

// A key is added here with its comparison and nowhere else in this file. The order of the entries
// is the order of the names returned and of the reload's log lines.
constexpr RestartOnlyKey kRestartOnly[] = {
    {"listen_address", [](const config::Config& a, const config::Config& b) { return a.ListenAddress == b.ListenAddress; }},
    {"max_concurrent_collections",
     [](const config::Config& a, const config::Config& b) {
       return a.MaxConcurrentCollections == b.MaxConcurrentCollections;
     }},
    {"web_config_file", [](const config::Config& a, const config::Config& b) { return a.WebConfigFile == b.WebConfigFile; }},
    {"web_read_timeout", [](const config::Config& a, const config::Config& b) { return a.WebReadTimeout == b.WebReadTimeout; }},
    {"web_read_header_timeout",
     [](const config::Config& a, const config::Config& b) { return a.WebReadHeaderTimeout == b.WebReadHeaderTimeout; }},
    {"web_max_connections",
     [](const config::Config& a, const config::Config& b) { return a.WebMaxConnections == b.WebMaxConnections; }},
    {"templates_dir", [](const config::Config& a, const config::Config& b) { return a.TemplatesDir == b.TemplatesDir; }},
    {"reports_dir", [](const config::Config& a, const config::Config& b) { return a.ReportsDir == b.ReportsDir; }},
    {"high_availability",
     [](const config::Config& a, const config::Config& b) { return a.HighAvailability == b.HighAvailability; }},
};

}  // namespace

std::vector<std::string_view> RestartOnlyKeys() {
  std::vector<std::string_view> keys;
  for (const RestartOnlyKey& k : kRestartOnly) keys.push_back(k.name);
  return keys;
}

// The views returned point at the string literals of the table, so they stay valid after both
// configurations are gone.
std::vector<std::string_view> internal::RestartOnlyChanges(const config::Config& running,
                                                           const config::Config& loaded) {
  std::vector<std::string_view> changed;
  for (const RestartOnlyKey& k : kRestartOnly) {
    if (!k.same(running, loaded)) changed.push_back(k.name);
  }
  return changed;
}

Runtime::Runtime(std::string configPath, std::shared_ptr<const Generation> initial, const Services& services)
    : config_path_(std::move(configPath)),
      services_(services),
      at_start_(initial->config),
      current_(std::make_shared<InForce>()),
      report_runs_(std::make_shared<JobRunner>(observe::Job::kReport, services.metrics)),
      cleanup_runs_(std::make_shared<JobRunner>(observe::Job::kCleanup, services.metrics)) {
  // Moved from here and not in the initializer list, where at_start_ still reads the configuration
  // through it.
  current_->generation = std::move(initial);
  if (services_.metrics != nullptr) services_.metrics->ConfigLoaded(true, absl::Now());
}

Runtime::~Runtime() { Stop(); }

std::shared_ptr<const Generation> Runtime::current() const { return current_->Get(); }

Current Runtime::AsCurrent() {
  // Captures a bare `this`, so the function must not be called once the Runtime is destroyed. Each
  // call looks up the generation anew.
  return [this] { return current(); };
}

Schedules Runtime::MakeSchedules(std::shared_ptr<const Generation> generation) {
  // The getter shares ownership of the InForce holder instead of capturing `this`, so it does not
  // depend on the Runtime's lifetime. Both runners are shared too, and carry over from one set of
  // schedules to the next.
  internal::JobRuns runs{report_runs_, cleanup_runs_, [in_force = current_] { return in_force->Get(); }};
  return internal::setupSchedules(std::move(generation), services_, runs);
}

void Runtime::StartSchedules() {
  std::lock_guard<std::mutex> lock(schedules_mu_);
  // A Stop that came first wins: no schedule is started after it.
  if (stopped_) return;
  schedules_ = MakeSchedules(current());
}

namespace {

void StopLoops(Schedules& s) {
  // Either pointer can be null, as both are before StartSchedules and after Stop.
  if (s.report) s.report->Stop();
  if (s.cleanup) s.cleanup->Stop();
}

}  // namespace

absl::Status Runtime::Reload() {
  // Held for the whole reload, so reloads from SIGHUP and from /-/reload run one after the other,
  // and Stop waits for one under way. Readers of current() take the other mutex and are not held
  // up by the loading. Where both are needed, this one is locked first.
  std::lock_guard<std::mutex> lock(schedules_mu_);
  if (stopped_) return absl::FailedPreconditionError("shutting down");
  absl::StatusOr<std::shared_ptr<const Generation>> loaded = Load(config_path_, services_.metrics);
  // Nothing has been replaced yet, so a configuration that fails to load leaves the generation and
  // the schedules as they were.
  if (!loaded.ok()) {
    if (services_.metrics != nullptr) services_.metrics->ConfigLoaded(false, absl::Now());
    logging::Printf("Error reloading config: %s", loaded.status().message());
    return loaded.status();
  }
  // The server, its web configuration and the limiter keep what start-up
  // gave them; everything else of the new generation applies.
  for (std::string_view key : internal::RestartOnlyChanges(at_start_, (*loaded)->config)) {
    // Compared with the start-up configuration, not the previous reload's. If web_max_connections
    // was 100 at start and the file now says 200, each reload logs the key until the file says 100
    // again or the process restarts.
    logging::Printf("Reloading config: %s changed: needs a restart", key);
  }
  {
    // Scoped so that the lock is released before the schedules are rebuilt. The pointer is copied
    // here because MakeSchedules below still needs it.
    std::lock_guard<std::mutex> current_lock(current_->mu);
    current_->generation = *loaded;
  }
  // The old schedules start no further run; a run in progress keeps its own
  // generation and its runner, which the new schedules share.
  StopLoops(schedules_);
  schedules_ = MakeSchedules(*std::move(loaded));
  if (services_.metrics != nullptr) services_.metrics->ConfigLoaded(true, absl::Now());
  logging::Printf("Completed loading of configuration file: %s", config_path_);
  return absl::OkStatus();
}

void Runtime::Stop() {
  std::lock_guard<std::mutex> lock(schedules_mu_);
  // Set under the same mutex that Reload and StartSchedules take, so a reload waiting for it finds
  // the flag and cannot bring schedules back. The loops stop before the runners they feed.
  stopped_ = true;
  StopLoops(schedules_);
  schedules_ = Schedules{};
  // No run starts from here on, a takeover neither; those in progress end.
  report_runs_->Stop();
  cleanup_runs_->Stop();
}

void setupOperationRoutes(http::Mux& mux, Runtime& runtime) {
  auto text = [](std::string line) {
    return [line = std::move(line)](const http::Request&, http::Response& w) {
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.Write(line);
    };
  };
  // Null when nothing is measured: /metrics is then not registered, while the other routes are
  // still set up and pass the null on.
  observe::Metrics* const metrics = runtime.services().metrics;
  if (metrics != nullptr) {
    mux.Handle("/metrics", observe::InstrumentHandler(
                               "/metrics",
                               [metrics](const http::Request&, http::Response& w) {
                                 w.SetHeader("Content-Type", std::string(observe::kExpositionContentType));
                                 w.Write(metrics->Exposition());
                               },
                               metrics));
  }
  mux.Handle("/-/healthy", observe::InstrumentHandler("/-/healthy", text("promspect is Healthy.\n"), metrics));
  // Routes exist only once the configuration is loaded and the server
  // listens, so whoever reaches this is served by a ready process.
  mux.Handle("/-/ready", observe::InstrumentHandler("/-/ready", text("promspect is Ready.\n"), metrics));
  // The handler keeps a reference, so the Runtime must outlive every request served through this
  // mux.
  mux.Handle("/-/reload", observe::InstrumentHandler("/-/reload", [&runtime](const http::Request& r,
                                                                             http::Response& w) {
               // Read from the generation in force on each request, so a reload can switch this
               // route on or off without a restart. Once off, it answers 404 to every method, and
               // SIGHUP remains the way to reload.
               if (!runtime.current()->config.EnableLifecycle) {
                 http::Error(w, "404 page not found", 404);  // as for a path no route takes
                 return;
               }
               if (r.method != "POST" && r.method != "PUT") {
                 w.SetHeader("Allow", "POST, PUT");
                 http::Error(w, "Only POST or PUT requests allowed", 405);
                 return;
               }
               // Runs within the request, so a success is answered after the new generation is in
               // force. A failure, including "shutting down" after Stop, gives its message with
               // status 500.
               absl::Status s = runtime.Reload();
               if (!s.ok()) {
                 http::Error(w, std::string(s.message()), 500);
                 return;
               }
               w.SetHeader("Content-Type", "text/plain; charset=utf-8");
               w.Write("Configuration reloaded.\n");
             }, metrics));
}

}  // namespace app
