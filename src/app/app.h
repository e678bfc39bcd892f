#ifndef PROMSPECT_APP_APP_H_
#define PROMSPECT_APP_APP_H_

// The service shell: start-up, the scheduled jobs and the HTTP routes.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "base/cron/cron.h"
#include "base/http/http.h"
#include "base/limit/limit.h"
#include "base/tmpl/tmpl.h"
#include "config/config.h"
#include "delivery/delivery.h"
#include "metrics/metrics.h"
#include "prometheus/client.h"
#include "report/report.h"

namespace app {

struct SetupResult {
  prometheus::Client client;
  config::Config config;
};

// The Prometheus client for the configuration's address, with its client
// settings (query_timeout); the service and promspect-check both make theirs
// here.
absl::StatusOr<prometheus::Client> newClient(const config::Config& config);

// Loads the configuration ("loading config: ...") and creates the Prometheus
// client for its address ("initializing Prometheus client: ...").
absl::StatusOr<SetupResult> setup(const std::string& configPath);

// The address the HTTP server listens on for `port`: every interface
// (":port") unless `listen_address` names one; an IPv6 address is put in
// brackets when written without them.
std::string listenAddress(const config::Config& config, const std::string& port);

// The schedulers that start-up made and started; they run as long as they
// are kept.
struct Schedules {
  std::unique_ptr<cron::Scheduler> report;
  std::unique_ptr<cron::Scheduler> cleanup;
};

// The limit on reports and dashboards collected at once, across requests and
// schedules: `max_concurrent_collections` places, and at most this many
// requests waiting behind them before further ones are turned away.
constexpr int64_t kMaxWaitingRequests = 64;
limit::Limiter NewCollectionLimiter(const config::Config& config);

// Sets up the report schedule and then, when enabled, the cleanup schedule,
// logging one line for each. A refused expression costs that schedule only.
// A run that comes due while the previous run of its job still goes on is
// skipped with one log line. `collector`, `config` and `collections` must
// outlive the schedules. Reports are written and cleaned under `dirs`. Every
// report made goes to `deliverer` (when given), which must outlive them too.
Schedules setupSchedules(const metrics::Collector& collector, const config::Config& config,
                         limit::Limiter& collections, report::Dirs dirs = {},
                         delivery::Deliverer* deliverer = nullptr);

// One run of each job, as the schedules call them. A report run waits for a
// place among the collections; it ends without a report when the limiter is
// closed (shutdown).
void runReportJob(const metrics::Collector& collector, limit::Limiter& collections, const report::Dirs& dirs = {},
                  delivery::Deliverer* deliverer = nullptr);
void runCleanupJob(const config::Config& config, const report::Dirs& dirs = {});

// Registers /getreport, /reports/ and /status; the dashboard queries through
// `client`, the query handle start-up made (the one the collector holds too).
// `collector`, `config` and `collections` must outlive the table. Templates
// and reports are read and written under `dirs`. Reports made on request go
// to `deliverer` (when given) after the file is complete.
void setupRoutes(http::Mux& mux, const metrics::Collector& collector,
                 std::shared_ptr<const prometheus::PrometheusAPI> client, const config::Config& config,
                 limit::Limiter& collections, report::Dirs dirs = {}, delivery::Deliverer* deliverer = nullptr);

// Both collect under `collections`: a request waits for a place in arrival
// order, or is answered 503 "Too many requests in progress" with Retry-After
// when kMaxWaitingRequests already wait (or the service is stopping).
http::Handler makeReportHandler(const metrics::Collector& collector, limit::Limiter& collections,
                                report::Dirs dirs = {}, delivery::Deliverer* deliverer = nullptr);
http::Handler makeStatusHandler(std::shared_ptr<const prometheus::PrometheusAPI> client, const config::Config& config,
                                limit::Limiter& collections, report::Dirs dirs = {});

// The end of a stop signal's shutdown, after the server stopped accepting:
// refuses collections not yet started, gives those in progress `grace` to
// finish, then cancels what is left (cancel::CancelAll) and waits for every
// scheduled run to end. Afterwards nothing uses the collector or the
// configuration but the server's remaining connection threads, which end
// with the server.
void drain(limit::Limiter& collections, Schedules& schedules, absl::Duration grace);

// The template functions of the dashboard: "now" and "date" (layout first,
// time last; strftime layout).
tmpl::FuncMap statusFuncMap();

// The dashboard template "<dirs.Templates>/status.html", read anew and
// parsed with statusFuncMap().
absl::StatusOr<tmpl::Template> parseStatusTemplate(const report::Dirs& dirs);

}  // namespace app

#endif  // PROMSPECT_APP_APP_H_
