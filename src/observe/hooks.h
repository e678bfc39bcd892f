#ifndef PROMSPECT_OBSERVE_HOOKS_H_
#define PROMSPECT_OBSERVE_HOOKS_H_

// promspect's own metrics, for a Prometheus server that scrapes it: one
// observe::Metrics, made by main and handed to whatever counts, moved by its
// hooks from any thread and written out in the Prometheus text exposition
// format by Exposition(). The only place that knows the metric library; it
// knows no other module, so that any module may count through it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"

namespace observe {

// What started a report: a request (/getreport) or the report schedule. The
// one name for it, in the metrics and in delivery.on alike.
enum class Trigger { kRequest, kSchedule };
enum class Job { kReport, kCleanup };
// A scheduled run that ran (and did its work), was skipped because the
// previous run of its job still went on, or ran and failed; with high
// availability also one that another replica claimed (kSkippedPeer), that
// nobody could claim, etcd being out of reach (kNoQuorum), or that this
// replica ran unclaimed for that reason (kRunWithoutQuorum,
// high_availability.run_without_quorum).
enum class RunResult { kRun, kSkipped, kFailure, kSkippedPeer, kNoQuorum, kRunWithoutQuorum };

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// The registry and every family of promspect's metrics, each series there
// (at 0) from construction. Thread-safe: every method may be called from any
// thread. Whoever is handed a Metrics keeps only a pointer, so it must
// outlive everything it is handed to (the deliverer, the etcd client, the
// instrumented Prometheus clients and routes, the schedules).
class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One report attempt that got a place among the collections: collection and
  // writing took `took`; a success also sets the last-success time to `now`.
  void ReportFinished(Trigger trigger, bool success, absl::Duration took, absl::Time now);
  // The rows of the report written last, by status.
  void LatestReportRows(int64_t critical, int64_t warning, int64_t normal);
  // The checks of the report written last that could not run or ran in part.
  void LatestReportIncompleteChecks(int64_t incomplete);
  // The series the report written last listed as vanished.
  void LatestReportVanishedSeries(int64_t vanished);

  // The receivers of the configuration in use, named by kind and position
  // ("email:0", "webhook:1"): each gets its series with both results at 0,
  // so that every combination is there from the first scrape.
  void DeliveryChannels(const std::vector<std::string>& channels);
  // One delivery to `channel` finished, after its retries: delivered or not.
  void DeliveryFinished(std::string_view channel, bool success, absl::Time now);
  // One dashboard, collected and rendered (or failed) in `took`.
  void DashboardFinished(absl::Duration took);
  // Days of one dashboard that had ended, answered from the dashboard cache
  // (`hits`) or asked of Prometheus and kept (`misses`).
  void DashboardCacheLookups(int64_t hits, int64_t misses);
  // One answered request of a registered route; `handler` is its pattern.
  void HttpRequestServed(std::string_view handler, int code);
  void ScheduleRun(Job job, RunResult result);
  // Whether the job's schedule runs (set up with an accepted expression).
  void ScheduleEnabled(Job job, bool enabled);
  // When the job is next due by its calendar; absl::InfiniteFuture() or a
  // disabled schedule: 0.
  void ScheduleNextRun(Job job, absl::Time next);
  // When a due run of the job last started (a skipped time is not a run).
  void ScheduleLastRun(Job job, absl::Time started);
  // Report files removed by a cleanup.
  void CleanupRemovedFiles(int64_t files);
  // High availability is on: promspect_ha_enabled is 1, and the etcd request
  // counts and the replica results of the schedule counts are shown (at 0)
  // from then on. Without it none of them is. Once is enough; again changes
  // nothing.
  void HAEnabled();
  // One request to an etcd member, answered or not; counted once HAEnabled.
  void EtcdRequest(bool success);
  // A scheduled report's delivery not started because its claim could no
  // longer be renewed; counted once HAEnabled.
  void DeliveryWithheld();
  // A load of the configuration: start-up counts as the first successful one.
  void ConfigLoaded(bool success, absl::Time now);
  // Whether the web configuration in force makes requests authenticate
  // (promspect_web_auth_enabled); 0 until told, and without one.
  void WebAuthEnabled(bool enabled);
  // The directory whose report pages the scrape counts and measures, and how
  // a report page's file name is told (the report module knows); nothing is
  // counted until set.
  void MeasureReportsIn(std::string dir, std::function<bool(std::string_view file_name)> is_report);
  // One query of the Prometheus client: its kind ("instant", "range"), its
  // result ("success", or the failure class of its error) and its time.
  void QueryFinished(std::string_view kind, std::string_view result, absl::Duration took);

  // Every metric in the text exposition format (version 0.0.4,
  // kExpositionContentType), the process_* metrics read from /proc at this
  // moment.
  std::string Exposition() const;

 private:
  struct Families;
  const std::unique_ptr<Families> families_;
};

}  // namespace observe

#endif  // PROMSPECT_OBSERVE_HOOKS_H_
