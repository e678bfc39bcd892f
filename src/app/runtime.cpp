// Reloading the configuration, and the routes of an operator's tooling.

#include <utility>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "app/app.h"
#include "base/log/log.h"
#include "observe/observe.h"

namespace app {

// Whether a run of one job goes on, across the schedules that replace each
// other: a new schedule skips its job while the old schedule's run still
// goes on, as one schedule skips its own.
struct Runtime::JobGuard {
  std::mutex mu;
  bool running = false;  // guarded by mu
  absl::Time since;      // guarded by mu
};

Runtime::Runtime(std::string configPath, std::shared_ptr<const Loaded> initial, limit::Limiter& collections,
                 report::Dirs dirs, delivery::Deliverer* deliverer)
    : config_path_(std::move(configPath)),
      collections_(collections),
      dirs_(std::move(dirs)),
      deliverer_(deliverer),
      report_guard_(std::make_shared<JobGuard>()),
      cleanup_guard_(std::make_shared<JobGuard>()),
      current_(std::move(initial)) {
  observe::ConfigLoaded(true, absl::Now());
}

Runtime::~Runtime() { Stop(); }

std::shared_ptr<const Loaded> Runtime::current() const {
  std::lock_guard<std::mutex> lock(current_mu_);
  return current_;
}

Current Runtime::AsCurrent() {
  return [this] { return current(); };
}

Schedules Runtime::MakeSchedules(std::shared_ptr<const Loaded> loaded) {
  internal::JobWrapper guarded = [this](observe::Job job, std::function<void()> run) -> std::function<void()> {
    std::shared_ptr<JobGuard> guard = job == observe::Job::kReport ? report_guard_ : cleanup_guard_;
    return [guard, job, run = std::move(run)] {
      {
        std::lock_guard<std::mutex> lock(guard->mu);
        if (guard->running) {
          const absl::Time since = guard->since;
          internal::LogSkip(job, since);
          return;
        }
        guard->running = true;
        guard->since = absl::Now();
      }
      run();
      std::lock_guard<std::mutex> lock(guard->mu);
      guard->running = false;
    };
  };
  return internal::setupSchedules(std::move(loaded), collections_, dirs_, guarded, deliverer_);
}

void Runtime::StartSchedules() {
  std::lock_guard<std::mutex> lock(schedules_mu_);
  if (stopped_) return;
  schedules_ = MakeSchedules(current());
}

namespace {

void StopLoops(Schedules& s) {
  if (s.report) s.report->Stop();
  if (s.cleanup) s.cleanup->Stop();
}

bool RunGoesOn(const Schedules& s) {
  return (s.report && s.report->RunInProgress()) || (s.cleanup && s.cleanup->RunInProgress());
}

}  // namespace

absl::Status Runtime::Reload() {
  std::lock_guard<std::mutex> lock(schedules_mu_);
  if (stopped_) return absl::FailedPreconditionError("shutting down");
  absl::StatusOr<std::shared_ptr<const Loaded>> loaded = Load(config_path_);
  if (!loaded.ok()) {
    observe::ConfigLoaded(false, absl::Now());
    logging::Printf("Error reloading config: %s", loaded.status().message());
    return loaded.status();
  }
  {
    std::lock_guard<std::mutex> current_lock(current_mu_);
    current_ = *loaded;
  }
  // The old schedules start no further run; the run each may have in
  // progress keeps its own configuration and is waited for later.
  StopLoops(schedules_);
  retired_.push_back(std::move(schedules_));
  std::erase_if(retired_, [](const Schedules& s) { return !RunGoesOn(s); });
  schedules_ = MakeSchedules(*std::move(loaded));
  observe::ConfigLoaded(true, absl::Now());
  logging::Printf("Completed loading of configuration file: %s", config_path_);
  return absl::OkStatus();
}

void Runtime::Stop() {
  std::lock_guard<std::mutex> lock(schedules_mu_);
  stopped_ = true;
  StopLoops(schedules_);
  for (Schedules& s : retired_) StopLoops(s);
  // Destroying a scheduler waits for its run in progress.
  schedules_ = Schedules{};
  retired_.clear();
}

void setupOperationRoutes(http::Mux& mux, Runtime& runtime) {
  auto text = [](std::string line) {
    return [line = std::move(line)](const http::Request&, http::Response& w) {
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.Write(line);
    };
  };
  mux.Handle("/metrics", observe::InstrumentHandler("/metrics", [](const http::Request&, http::Response& w) {
               w.SetHeader("Content-Type", std::string(observe::kExpositionContentType));
               w.Write(observe::Exposition());
             }));
  mux.Handle("/-/healthy", observe::InstrumentHandler("/-/healthy", text("promspect is Healthy.\n")));
  // Routes exist only once the configuration is loaded and the server
  // listens, so whoever reaches this is served by a ready process.
  mux.Handle("/-/ready", observe::InstrumentHandler("/-/ready", text("promspect is Ready.\n")));
  mux.Handle("/-/reload", observe::InstrumentHandler("/-/reload", [&runtime](const http::Request& r,
                                                                             http::Response& w) {
               if (!runtime.current()->config.EnableLifecycle) {
                 http::Error(w, "404 page not found", 404);  // as for a path no route takes
                 return;
               }
               if (r.method != "POST" && r.method != "PUT") {
                 w.SetHeader("Allow", "POST, PUT");
                 http::Error(w, "Only POST or PUT requests allowed", 405);
                 return;
               }
               absl::Status s = runtime.Reload();
               if (!s.ok()) {
                 http::Error(w, std::string(s.message()), 500);
                 return;
               }
               w.SetHeader("Content-Type", "text/plain; charset=utf-8");
               w.Write("Configuration reloaded.\n");
             }));
}

}  // namespace app
