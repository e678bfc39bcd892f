#ifndef PROMSPECT_APP_APP_H_
#define PROMSPECT_APP_APP_H_

// The service shell: start-up, the scheduled jobs and the HTTP routes.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "base/cron/cron.h"
#include "base/http/http.h"
#include "base/tmpl/tmpl.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "prometheus/client.h"

namespace app {

struct SetupResult {
  prometheus::Client client;
  config::Config config;
};

// Loads the configuration ("loading config: ...") and creates the Prometheus
// client for its address ("initializing Prometheus client: ...").
absl::StatusOr<SetupResult> setup(const std::string& configPath);

// The schedulers that start-up made and started; they run as long as they
// are kept.
struct Schedules {
  std::unique_ptr<cron::Scheduler> report;
  std::unique_ptr<cron::Scheduler> cleanup;
};

// Sets up the report schedule and then, when enabled, the cleanup schedule,
// logging one line for each. A refused expression costs that schedule only.
// `collector` and `config` must outlive the schedules.
Schedules setupSchedules(const metrics::Collector& collector, const config::Config& config);

// One run of each job, as the schedules call them.
void runReportJob(const metrics::Collector& collector);
void runCleanupJob(const config::Config& config);

// Registers /getreport, /reports/ and /status. `collector` and `config` must
// outlive the table.
void setupRoutes(http::Mux& mux, const metrics::Collector& collector, const config::Config& config);

http::Handler makeReportHandler(const metrics::Collector& collector);
http::Handler makeStatusHandler(std::shared_ptr<const metrics::PrometheusAPI> client, const config::Config& config);

// The template functions of the dashboard: "now" and "date" (layout first,
// time last; strftime layout).
tmpl::FuncMap statusFuncMap();

}  // namespace app

#endif  // PROMSPECT_APP_APP_H_
