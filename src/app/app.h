#ifndef PROMSPECT_APP_APP_H_
#define PROMSPECT_APP_APP_H_

// The service shell: start-up, the scheduled jobs and the HTTP routes.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "base/cron/cron.h"
#include "base/http/http.h"
#include "base/limit/limit.h"
#include "base/tmpl/tmpl.h"
#include "config/config.h"
#include "delivery/delivery.h"
#include "ha/ha.h"
#include "metrics/metrics.h"
#include "observe/observe.h"
#include "prometheus/client.h"
#include "report/report.h"
#include "status/status.h"

namespace app {

struct SetupResult {
  prometheus::Client client;
  config::Config config;
};

// Loads the configuration ("loading config: ...") and creates the Prometheus
// client for its address ("initializing Prometheus client: ...").
absl::StatusOr<SetupResult> setup(const std::string& configPath);

// One generation: everything a reload replaces, made together from one
// configuration and immutable once made: the configuration, the Prometheus
// client (its queries counted for /metrics), the collector over both and the
// delivery settings with their receivers. Every report, dashboard, scheduled
// run and delivery takes the generation in force when it starts and uses
// nothing else until it ends, so a reload never changes one midway and what
// a report shows is what its data file and messages say.
struct Generation {
  Generation() = default;
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;

  config::Config config;
  prometheus::Client client;
  metrics::Collector collector;  // points into `config`: never copied
  std::shared_ptr<const delivery::Settings> delivery;
};

// setup, then the collector and the delivery settings: the configuration at
// `configPath` ready to use, its queries and the series of its receivers
// counted in `own_metrics` (when not null), which must outlive the
// generation.
absl::StatusOr<std::shared_ptr<const Generation>> Load(const std::string& configPath,
                                                       observe::Metrics* own_metrics = nullptr);

// The generation in force, taken once at the start of each report,
// dashboard and scheduled run.
using Current = std::function<std::shared_ptr<const Generation>()>;

// The address the HTTP server listens on for `port`: every interface
// (":port") unless `listen_address` names one; an IPv6 address is put in
// brackets when written without them.
std::string listenAddress(const config::Config& config, const std::string& port);

// The configuration keys that only start-up reads: the server's address and
// web configuration file, and the size of the collection limiter. (The
// `port` flag is start-up's too; a reload reads no flags.) A reload that
// changes one logs "Reloading config: <key> changed: needs a restart" and
// applies everything else.
std::vector<std::string_view> RestartOnlyKeys();

// The long-lived services of the process, made once by main (or a test) and
// outliving every schedule, route and runtime handed this record. They are
// the same across reloads. Thread-safe: the limiter, the deliverer and the
// metrics are; the directories are fixed.
struct Services {
  limit::Limiter& collections;  // reports and dashboards collected at once
  report::Dirs dirs = {};       // templates read and reports written here
  delivery::Deliverer* deliverer = nullptr;  // null: reports are only published
  // With high_availability: scheduled jobs run only for the due times this
  // replica claims. Null: every due time runs here.
  ha::Coordinator* coordinator = nullptr;
  // Ended days of the dashboard, used while the configuration in force has
  // dashboard_cache on (and emptied while it is off); null: never used.
  status::DayCache* day_cache = nullptr;
  // promspect's own metrics, which every report, dashboard, scheduled run,
  // route and reload counts in, and /metrics shows. Null: nothing counted,
  // and no /metrics route.
  observe::Metrics* metrics = nullptr;
};

// The runs of one scheduled job, whoever starts them: the ticks of its
// schedules (also of a schedule a reload replaced) and, with high
// availability, the due times taken over from another replica. The runner
// alone knows whether a run of its job goes on and since when: a run that
// would start meanwhile is skipped (internal::LogSkip). Thread-safe.
class JobRunner {
 public:
  // Skips are counted in `metrics` (when not null), which must outlive the
  // runner.
  JobRunner(observe::Job job, observe::Metrics* metrics);
  // Stop.
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Starts `run` on a thread of the runner and returns at once. false: a
  // run goes on (the skip logged and counted), or the runner was stopped.
  bool Start(std::function<void()> run);
  // The same, `run` on this thread, returning once it ended.
  bool Run(const std::function<void()>& run);
  // No run starts from now on (no log); waits for the one in progress.
  // Not from within a run.
  void Stop();
  // Blocks until no run goes on.
  void WaitIdle();

 private:
  // Whether a run may begin now; it then goes on until Finish.
  bool Begin();
  void Finish();

  const observe::Job job_;
  observe::Metrics* const metrics_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;  // guarded by mu_
  absl::Time since_;      // of the run in progress; guarded by mu_
  bool stopped_ = false;  // guarded by mu_
  std::thread thread_;    // of the last run Start began; guarded by mu_
};

// The schedulers that start-up made and started, and the runners of their
// jobs; they run as long as they are kept.
struct Schedules {
  // First, so that they outlive the schedulers that start their runs.
  std::shared_ptr<JobRunner> report_runs;
  std::shared_ptr<JobRunner> cleanup_runs;
  std::unique_ptr<cron::Scheduler> report;
  std::unique_ptr<cron::Scheduler> cleanup;
};

// The limit on reports and dashboards collected at once, across requests and
// schedules: `max_concurrent_collections` places, and at most this many
// requests waiting behind them before further ones are turned away.
constexpr int64_t kMaxWaitingRequests = 64;
limit::Limiter NewCollectionLimiter(const config::Config& config);

// The step of ProduceReport that failed.
enum class Step { kCollect, kGenerate };

// The one way a report is made, for the route and the schedule alike:
// collects with `generation`'s collector, publishes the page under
// services.dirs, counts the attempt in services.metrics (`trigger`), calls
// `announce` (when given) and hands the report to services.deliverer (when
// given) with `generation`'s delivery settings (and `hold`, when given). The
// caller holds a place among the collections. On failure, sets `*failed_at`
// and returns the step's error; nothing is handed over.
absl::StatusOr<report::Published> ProduceReport(
    const Generation& generation, const Services& services, observe::Trigger trigger, Step* failed_at,
    const std::function<void(const report::Published&)>& announce = nullptr,
    std::shared_ptr<delivery::Hold> hold = nullptr);

// Sets up the report schedule and then, when enabled, the cleanup schedule,
// logging one line for each. A refused expression costs that schedule only.
// A run that comes due while the previous run of its job still goes on is
// skipped with one log line. Every run uses `generation`, which the
// schedules keep, and `services`. With high availability, a scheduled
// report's run lasts until its delivery ended, so that its claim is held
// that long.
Schedules setupSchedules(std::shared_ptr<const Generation> generation, const Services& services);

// At start-up, before the schedules start: the report schedule's last run
// (services.metrics) is taken from the newest report in services.dirs.Reports,
// so that a restart soon after a due time does not read as a missed run.
// Nothing without a report schedule, metrics or a report.
void RestoreScheduleLastRun(const config::Config& config, const Services& services);

// One run of each job, as the schedules call them. A report run waits for a
// place among the collections; it ends without a report when the limiter is
// closed (shutdown). Its delivery is handed over with `hold` (when given).
void runReportJob(const Generation& generation, const Services& services,
                  std::shared_ptr<delivery::Hold> hold = nullptr);
void runCleanupJob(const config::Config& config, const Services& services);

// Registers /getreport, /reports/ and /status, each answer counted in
// services.metrics, which also measures the reports stored from then on.
// Each request takes the generation `current` gives when it starts: reports
// through its collector, the dashboard through its client.
// Reports made on request go to services.deliverer (when given) after the
// file is complete.
void setupRoutes(http::Mux& mux, Current current, const Services& services);
// The same over one fixed configuration: reports through `collector`, the
// dashboard through `client`.
void setupRoutes(http::Mux& mux, const metrics::Collector& collector,
                 std::shared_ptr<const prometheus::PrometheusAPI> client, const config::Config& config,
                 const Services& services);

// Both collect under services.collections: a request waits for a place in
// arrival order, or is answered 503 "Too many requests in progress" with
// Retry-After when kMaxWaitingRequests already wait (or the service is
// stopping).
http::Handler makeReportHandler(Current current, const Services& services);
http::Handler makeStatusHandler(Current current, const Services& services);

// The generation in force and the schedules made from it, replaced together
// by Reload. Thread-safe.
class Runtime {
 public:
  // `initial` is the generation start-up loaded from `configPath`; what
  // `services` refers to must outlive the runtime.
  Runtime(std::string configPath, std::shared_ptr<const Generation> initial, const Services& services);
  // Stop(), if not done yet.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::shared_ptr<const Generation> current() const;
  Current AsCurrent();  // the runtime must outlive it
  const Services& services() const { return services_; }

  // Sets up the schedules of the current generation (setupSchedules), their
  // runs and the due times taken over from other replicas going through the
  // runtime's one runner per job; a takeover runs with the generation in
  // force when it starts.
  void StartSchedules();

  // Reads the configuration file again, with the environment override, as
  // start-up does. On success the new generation is used by every report,
  // dashboard and delivery that starts afterwards, and the schedules are
  // replaced: the old ones start no further run, and a run in progress
  // finishes with the generation it started with (its delivery too); the
  // new schedule skips its job while such a run goes on (the runners outlive
  // the schedules). A restart-only key
  // that differs from start-up's gets its line (RestartOnlyKeys). On
  // failure nothing changes. Either way one log line ("Error reloading
  // config: loading config: ..." with start-up's chain of errors) and the
  // reload metrics (services.metrics). Returns the failure, in that chain.
  // One reload at a time; after Stop, FailedPrecondition and nothing else.
  absl::Status Reload();

  // Stops every schedule and runner and waits for the runs in progress
  // (takeovers included). Reloads are refused from then on.
  void Stop();

 private:
  struct InForce;
  Schedules MakeSchedules(std::shared_ptr<const Generation> generation);

  const std::string config_path_;
  const Services services_;
  const config::Config at_start_;  // what the restart-only keys were at start-up
  // Shared with the takeovers, which may be started after the runtime's end
  // (they are refused then).
  const std::shared_ptr<InForce> current_;
  const std::shared_ptr<JobRunner> report_runs_;
  const std::shared_ptr<JobRunner> cleanup_runs_;

  // Held by Reload, StartSchedules and Stop, in that order before the
  // generation's lock.
  std::mutex schedules_mu_;
  Schedules schedules_;
  bool stopped_ = false;
};

// The routes an operator's tooling uses: GET /metrics (the text exposition
// of the runtime's services().metrics; only with one), /-/healthy and
// /-/ready (200 with one line of text), and POST or PUT /-/reload
// (Runtime::Reload: 200, or 500 with the error's text), which is not found
// (404) unless the configuration in force has enable_lifecycle set. Each
// answer counted in those metrics. `runtime` must outlive the table.
void setupOperationRoutes(http::Mux& mux, Runtime& runtime);

// The end of a stop signal's shutdown, after the server stopped accepting:
// refuses collections not yet started, gives those in progress `grace` to
// finish, then cancels what is left (cancel::CancelAll) and waits for every
// scheduled run to end (Runtime::Stop). Afterwards nothing uses a generation
// but the server's remaining connection threads, which end with the server.
void drain(limit::Limiter& collections, Runtime& runtime, absl::Duration grace);

namespace internal {
// The runners of the two jobs, and the generation a due time taken over from
// another replica runs with.
struct JobRuns {
  std::shared_ptr<JobRunner> report;
  std::shared_ptr<JobRunner> cleanup;
  Current current;
};
// setupSchedules with the runs going through `runs`.
Schedules setupSchedules(std::shared_ptr<const Generation> generation, const Services& services,
                         const JobRuns& runs);
// The restart-only keys whose values differ between `running` (start-up's)
// and `loaded`, in RestartOnlyKeys() order.
std::vector<std::string_view> RestartOnlyChanges(const config::Config& running, const config::Config& loaded);
// A run of `job` skipped because the one that began at `running_since` still
// goes on: one log line, one count in `metrics` (when not null).
void LogSkip(observe::Metrics* metrics, observe::Job job, absl::Time running_since);
// When the newest report page in `dir` was made: the collection start its
// data file records when it has one that reads, else the page's modification
// time (the newest page is the one modified last). nullopt without a page.
std::optional<absl::Time> NewestReportTime(const std::string& dir);
}  // namespace internal

}  // namespace app

#endif  // PROMSPECT_APP_APP_H_
