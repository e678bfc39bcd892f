#ifndef PROMSPECT_OBSERVE_OBSERVE_H_
#define PROMSPECT_OBSERVE_OBSERVE_H_

// promspect's own metrics, for a Prometheus server that scrapes it: one
// process-wide set, moved by the hooks below from any thread, and written out
// in the Prometheus text exposition format by Exposition(). The only place
// that knows the metric library.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/http/http.h"
#include "prometheus/client.h"

namespace observe {

enum class Trigger { kRequest, kSchedule };
enum class Job { kReport, kCleanup };
// A scheduled run that ran (and did its work), was skipped because the
// previous run of its job still went on, or ran and failed.
enum class RunResult { kRun, kSkipped, kFailure };

// One report attempt that got a place among the collections: collection and
// writing took `took`; a success also sets the last-success time to `now`.
void ReportFinished(Trigger trigger, bool success, absl::Duration took, absl::Time now);
// The rows of the report written last, by status.
void LatestReportRows(int64_t critical, int64_t warning, int64_t normal);
// One dashboard, collected and rendered (or failed) in `took`.
void DashboardFinished(absl::Duration took);
// One answered request of a registered route; `handler` is its pattern.
void HttpRequestServed(std::string_view handler, int code);
void ScheduleRun(Job job, RunResult result);
// Whether the job's schedule runs (set up with an accepted expression).
void ScheduleEnabled(Job job, bool enabled);
// One report file removed by a cleanup.
void CleanupRemovedFile();
// A load of the configuration: start-up counts as the first successful one.
void ConfigLoaded(bool success, absl::Time now);
// The directory whose report pages the scrape counts and measures, and how
// a report page's file name is told (the report module knows); nothing is
// counted until set.
void MeasureReportsIn(std::string dir, std::function<bool(std::string_view file_name)> is_report);

// Every metric in the text exposition format (version 0.0.4), the process_*
// metrics read from /proc at this moment.
std::string Exposition();
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// `api` with every query counted by kind ("instant", "range") and result
// ("success", or prometheus::FailureClass of the error) and timed. The
// answers and errors pass through unchanged.
std::shared_ptr<const prometheus::PrometheusAPI> Instrument(std::shared_ptr<const prometheus::PrometheusAPI> api);

// `h` with each answer counted under `handler` and its status code.
http::Handler InstrumentHandler(std::string handler, http::Handler h);

}  // namespace observe

#endif  // PROMSPECT_OBSERVE_OBSERVE_H_
