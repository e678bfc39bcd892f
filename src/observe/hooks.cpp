/*
 * Counts and times what the program does and renders it as Prometheus text. The Metrics methods
 * are hooks that each turn one event into label values and update series held in Families, whose
 * constructor creates the series it can name in advance. Series for high availability sit in a
 * second registry, which HAEnabled makes once and publishes through an atomic pointer; until then
 * the hooks that use it do nothing. Exposition joins both registries, then adds the stored reports
 * and process figures, which are kept nowhere and are measured anew on each call.
 */
#include "observe/hooks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "prometheus/counter.h"
#include "prometheus/family.h"
#include "prometheus/gauge.h"
#include "prometheus/histogram.h"
#include "prometheus/registry.h"
#include "prometheus/text_serializer.h"

namespace observe {
namespace {

namespace pm = ::prometheus;

#ifndef PROMSPECT_VERSION
// Used when the build defines no value, so promspect_build_info carries both labels in any build.
#define PROMSPECT_VERSION "unknown"
#endif
#ifndef PROMSPECT_REVISION
#define PROMSPECT_REVISION "unknown"
#endif

// Keeps the fraction: a time 1.5 s after the epoch gives 1.5. An infinite time would give an
// infinite value, which is why ScheduleNextRun handles that case before calling this.
double UnixSeconds(absl::Time t) { return absl::ToDoubleSeconds(t - absl::UnixEpoch()); }

// Seconds from a few milliseconds (one cached query) to the two minutes of
// the default query_timeout.
const pm::Histogram::BucketBoundaries kQueryBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                       1,     2.5,  5,     10,   30,  60,  120};
// A whole report or dashboard: many queries, up to several minutes.
const pm::Histogram::BucketBoundaries kCollectionBuckets = {0.05, 0.1, 0.25, 0.5, 1,   2.5,
                                                            5,    10,  30,   60,  120, 300};

// Every result a query may be counted under, so that each series exists
// (at 0) from the first scrape and rates over them need no absent().
constexpr std::string_view kQueryResults[] = {"success", "timeout", "canceled", "transport", "1xx",
                                              "3xx",     "4xx",     "5xx",      "decoding",  "other"};

// The names returned here and by the next two functions are label values. The constructor and the
// hooks must both take them from here, or a hook would count under a new series while the one
// created at 0 never moved.
std::string_view TriggerName(Trigger t) { return t == Trigger::kRequest ? "request" : "schedule"; }
std::string_view JobName(Job j) { return j == Job::kReport ? "report" : "cleanup"; }
std::string_view RunName(RunResult r) {
  // Has no default branch, so a compiler that checks enum switches can point out an enumerator
  // added without a name.
  switch (r) {
    case RunResult::kRun:
      return "run";
    case RunResult::kSkipped:
      return "skipped";
    case RunResult::kFailure:
      return "failure";
    case RunResult::kSkippedPeer:
      return "skipped_peer";
    case RunResult::kNoQuorum:
      return "no_quorum";
    case RunResult::kRunWithoutQuorum:
      return "run_without_quorum";
  }
  // Reached only by a value outside the enumerators; it is counted as a failure rather than under
  // an empty label.
  return "failure";
}

// Builds the label set that selects a series. The views are copied into owned strings, so
// arguments need to live only until the call returns. If a key is given twice, the first value
// stays, because emplace does not overwrite.
pm::Labels L(std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  pm::Labels out;
  for (const auto& [k, v] : labels) out.emplace(std::string(k), std::string(v));
  return out;
}

// Registered only once high availability is on, so that without it the
// exposition is what it always was.
struct HAMetrics {
  // Works like the constructor of Families: a metric without labels is bound to its single series
  // by Add({}), while one with labels keeps the family so that hooks can choose the series.
  HAMetrics()
      : etcd_requests(pm::BuildCounter()
                          .Name("promspect_ha_etcd_requests_total")
                          .Help("Requests to etcd members for schedule claims, by whether a member answered.")
                          .Register(registry)),
        withheld(pm::BuildCounter()
                     .Name("promspect_ha_deliveries_withheld_total")
                     .Help("Scheduled deliveries not started because their claim's lease could not be renewed.")
                     .Register(registry)
                     .Add({})) {
    // No reference is kept because the value never changes after this; the registry owns the
    // gauge.
    pm::BuildGauge()
        .Name("promspect_ha_enabled")
        .Help("1 when replicas coordinate their scheduled jobs through etcd.")
        .Register(registry)
        .Add({})
        .Set(1);
    // Creates both results at 0, with the same words EtcdRequest uses later.
    for (std::string_view result : {"success", "failure"}) etcd_requests.Add(L({{"result", result}}));
  }
  // Must stay ahead of the two references: members are initialised in declaration order, and both
  // are registered in this registry.
  pm::Registry registry;
  pm::Family<pm::Counter>& etcd_requests;
  pm::Counter& withheld;
};

// --- Measured at scrape time ---

pm::MetricFamily Gauge(std::string name, std::string help, double value) {
  // Builds a family with one unlabelled sample by hand, outside any registry. That suits a value
  // read during the scrape, which needs no object to live between scrapes.
  pm::MetricFamily f{std::move(name), std::move(help), pm::MetricType::Gauge, {}};
  pm::ClientMetric m;
  m.gauge.value = value;
  f.metric.push_back(std::move(m));
  return f;
}

pm::MetricFamily Counter(std::string name, std::string help, double value) {
  // Takes the total as it stands, such as CPU seconds kept by the kernel. A counter of the library
  // could only be incremented, so the previous reading would have to be remembered to add the
  // difference.
  pm::MetricFamily f{std::move(name), std::move(help), pm::MetricType::Counter, {}};
  pm::ClientMetric m;
  m.counter.value = value;
  f.metric.push_back(std::move(m));
  return f;
}

void AppendReportsStored(const std::string& dir, const std::function<bool(std::string_view)>& is_report,
                         std::vector<pm::MetricFamily>& out) {
  // Both totals stay 0 when no predicate is set or the directory cannot be opened, and the two
  // families are still appended, so the series do not disappear from the exposition.
  double files = 0, bytes = 0;
  DIR* d = is_report ? ::opendir(dir.c_str()) : nullptr;
  if (d != nullptr) {
    while (struct dirent* e = ::readdir(d)) {
      // The name is tested first, which spares a stat call for entries that are not reports. Only
      // direct entries of the directory are looked at; subdirectories are not entered.
      if (!is_report(e->d_name)) continue;
      // Filled relative to the open directory, so no path has to be joined. Symbolic links are not
      // followed and then fail the regular-file test, so a link to a report adds neither to the
      // count nor to the size.
      struct stat st;
      // A report a cleanup removes meanwhile is simply not counted.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      files += 1;
      // Adds the file's length, not the disk blocks it occupies: files of 1000 and 500 bytes give
      // a count of 2 and a total of 1500.
      bytes += static_cast<double>(st.st_size);
    }
    ::closedir(d);
  }
  out.push_back(Gauge("promspect_reports_stored", "Report files in the reports directory.", files));
  out.push_back(Gauge("promspect_reports_stored_bytes", "Total size of the report files in the reports directory.", bytes));
}

// Reads to the end of the stream instead of asking for a size first, since files under /proc
// commonly report a size of 0. A file that cannot be opened yields an empty string, which callers
// must handle.
std::string ReadSmallFile(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The metrics every Prometheus client library exports for its process, from
// /proc/self/stat (fields as proc(5) numbers them), /proc/self/fd and the
// boot time in /proc/stat.
void AppendProcess(std::vector<pm::MetricFamily>& out) {
  const std::string stat = ReadSmallFile("/proc/self/stat");
  // The command name in parentheses may hold blanks: fields count from after it.
  const size_t close = stat.rfind(')');
  // Also the way out when the file could not be read. None of the process families is appended
  // then, instead of a set of misleading zeros.
  if (close == std::string::npos) return;
  // The last parenthesis is the one searched for, because the name may contain one itself. From
  // "42 (a) b) S 1 7" the split starts at "S", so f[0] is "S" and f[1] is "1". The 2 skips the
  // parenthesis and the blank after it.
  std::vector<std::string> f = absl::StrSplit(stat.substr(close + 2), ' ');
  // f[0] is field 3 (state); field n is f[n - 3].
  auto field = [&](int n) {
    // A field that is absent or not a number reads as 0. An n below 3 also ends here, because the
    // negative index becomes a huge size_t and fails the bounds test.
    double v = 0;
    if (static_cast<size_t>(n - 3) < f.size() && !absl::SimpleAtod(f[n - 3], &v)) v = 0;
    return v;
  };
  // The kernel gives times in clock ticks and resident memory in pages; both units depend on the
  // system and are asked for at run time.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  double boot = 0;
  // StrSplit takes over the temporary string and the range-for keeps the splitter alive, so the
  // line views stay valid throughout the loop.
  for (absl::string_view line : absl::StrSplit(ReadSmallFile("/proc/stat"), '\n')) {
    // On a match the prefix is cut off and line holds just the number, in seconds since the epoch.
    if (absl::ConsumePrefix(&line, "btime ")) {
      if (!absl::SimpleAtod(line, &boot)) boot = 0;
      break;
    }
  }
  double open_fds = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (struct dirent* e = ::readdir(d)) {
      // Skips "." and "..", leaving one entry per descriptor.
      if (e->d_name[0] != '.') open_fds += 1;
    }
    ::closedir(d);
    // With descriptors 0, 1 and 2 open, the listing shows four entries and the result is 3. The
    // subtraction belongs inside the branch: if the directory cannot be opened, the count must
    // stay 0 and not become -1.
    open_fds -= 1;  // the descriptor of the listing itself
  }
  // Zeroed so that a limit reads as 0, not as an indeterminate value, if getrlimit fails.
  struct rlimit files {};
  ::getrlimit(RLIMIT_NOFILE, &files);
  struct rlimit as {};
  ::getrlimit(RLIMIT_AS, &as);

  // User plus system time: 1200 and 300 ticks at 100 ticks per second give 15 seconds.
  out.push_back(Counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                        (field(14) + field(15)) / ticks));
  // An unlimited resource is reported as -1 in the two limit gauges below, since RLIM_INFINITY
  // cast to double would look like a real, enormous limit.
  out.push_back(Gauge("process_open_fds", "Number of open file descriptors.", open_fds));
  out.push_back(Gauge("process_max_fds", "Maximum number of open file descriptors.",
                      files.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(files.rlim_cur)));
  out.push_back(Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", field(23)));
  out.push_back(Gauge("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
                      as.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(as.rlim_cur)));
  // Field 24 counts pages, unlike field 23 above, which is in bytes already: 2560 pages of 4096
  // bytes give 10485760.
  out.push_back(Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", field(24) * page));
  // Field 22 is the start in ticks after boot. With a boot time of 1700000000 and 50000 ticks at
  // 100 per second, the result is 1700000500.
  out.push_back(Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                      boot + field(22) / ticks));
}

}  // namespace

// The families and their series. Counters, gauges and histograms of the
// library are thread-safe, and Family::Add returns the existing series for
// labels it has seen, so the hooks take no lock of their own. registry_ is
// declared first: the families are made in it.
struct Metrics::Families {
  // The initialisers follow the order of the members below. Metrics without labels end in Add({})
  // and are bound to their one series, so their hooks skip the label lookup; the others are bound
  // to the family.
  Families()
      : reports_(pm::BuildCounter()
                     .Name("promspect_reports_total")
                     .Help("Reports attempted, by what triggered them and whether a report file was written.")
                     .Register(registry_)),
        report_duration_(pm::BuildHistogram()
                             .Name("promspect_report_duration_seconds")
                             .Help("Time to collect and write one report, by trigger.")
                             .Register(registry_)),
        last_success_(pm::BuildGauge()
                          .Name("promspect_last_report_success_timestamp_seconds")
                          .Help("Unix time of the last report written successfully; 0 before the first.")
                          .Register(registry_)
                          .Add({})),
        report_rows_(pm::BuildGauge()
                         .Name("promspect_report_rows")
                         .Help("Rows of the report written last, by status.")
                         .Register(registry_)),
        incomplete_checks_(pm::BuildGauge()
                               .Name("promspect_report_incomplete_checks")
                               .Help("Checks of the report written last that could not run, or ran only in part.")
                               .Register(registry_)
                               .Add({})),
        vanished_series_(pm::BuildGauge()
                             .Name("promspect_report_vanished_series")
                             .Help("Series the report written last no longer saw, of those the report before it had.")
                             .Register(registry_)
                             .Add({})),
        deliveries_(pm::BuildCounter()
                        .Name("promspect_deliveries_total")
                        .Help("Deliveries of reports, by receiver (kind:position) and whether they arrived.")
                        .Register(registry_)),
        last_delivery_(pm::BuildGauge()
                           .Name("promspect_last_delivery_success_timestamp_seconds")
                           .Help("Unix time of the last delivery that arrived, by receiver; 0 before the first.")
                           .Register(registry_)),
        schedule_next_(pm::BuildGauge()
                           .Name("promspect_schedule_next_run_timestamp_seconds")
                           .Help("Unix time the job is next due by its schedule; 0 without a schedule.")
                           .Register(registry_)),
        schedule_last_(pm::BuildGauge()
                           .Name("promspect_schedule_last_run_timestamp_seconds")
                           .Help("Unix time a due run of the job last started; 0 before the first.")
                           .Register(registry_)),
        queries_(pm::BuildCounter()
                     .Name("promspect_queries_total")
                     .Help("Queries sent to Prometheus, by kind and result (success or the failure class).")
                     .Register(registry_)),
        query_duration_(pm::BuildHistogram()
                            .Name("promspect_query_duration_seconds")
                            .Help("Time of one query to Prometheus, answer decoded, by kind.")
                            .Register(registry_)),
        dashboard_duration_(pm::BuildHistogram()
                                .Name("promspect_dashboard_duration_seconds")
                                .Help("Time to collect and render one dashboard.")
                                .Register(registry_)
                                .Add({}, kCollectionBuckets)),
        cache_hits_(pm::BuildCounter()
                        .Name("promspect_dashboard_cache_hits_total")
                        .Help("Ended days of dashboards answered from the dashboard cache.")
                        .Register(registry_)
                        .Add({})),
        cache_misses_(pm::BuildCounter()
                          .Name("promspect_dashboard_cache_misses_total")
                          .Help("Ended days of dashboards not in the dashboard cache, asked of Prometheus.")
                          .Register(registry_)
                          .Add({})),
        http_requests_(pm::BuildCounter()
                           .Name("promspect_http_requests_total")
                           .Help("HTTP requests answered, by route pattern and status code.")
                           .Register(registry_)),
        schedule_runs_(pm::BuildCounter()
                           .Name("promspect_schedule_runs_total")
                           .Help("Times a scheduled job came due, by job and whether it ran, was skipped or failed.")
                           .Register(registry_)),
        schedule_enabled_(pm::BuildGauge()
                              .Name("promspect_schedule_enabled")
                              .Help("1 when the job's schedule runs, 0 when none is configured or it was refused.")
                              .Register(registry_)),
        cleanup_removed_(pm::BuildCounter()
                             .Name("promspect_cleanup_removed_files_total")
                             .Help("Report files removed by cleanups.")
                             .Register(registry_)
                             .Add({})),
        reload_ok_(pm::BuildGauge()
                       .Name("promspect_config_last_reload_successful")
                       .Help("Whether the last load of the configuration succeeded.")
                       .Register(registry_)
                       .Add({})),
        reload_time_(pm::BuildGauge()
                         .Name("promspect_config_last_reload_success_timestamp_seconds")
                         .Help("Unix time of the last successful load of the configuration.")
                         .Register(registry_)
                         .Add({})),
        web_auth_(pm::BuildGauge()
                      .Name("promspect_web_auth_enabled")
                      .Help("1 when the web configuration in force makes every request authenticate (basic "
                            "authentication or a required client certificate), else 0.")
                      .Register(registry_)
                      .Add({})) {
    // The information is in the labels and the value is constant, so no member refers to this
    // gauge.
    pm::BuildGauge()
        .Name("promspect_build_info")
        .Help("Always 1; the labels name the build.")
        .Register(registry_)
        .Add(L({{"version", PROMSPECT_VERSION}, {"revision", PROMSPECT_REVISION}}))
        .Set(1);
    // From here on, series whose label values are known in advance are created at 0. The label
    // names and values must match those the hooks pass, or a hook would open a second series
    // beside the one made here.
    for (Trigger t : {Trigger::kRequest, Trigger::kSchedule}) {
      for (std::string_view result : {"success", "failure"}) reports_.Add(L({{"trigger", TriggerName(t)}, {"result", result}}));
      // Bucket bounds take effect only when a histogram series is first made. ReportFinished
      // passes the same ones, because Add needs them as an argument even for an existing series.
      report_duration_.Add(L({{"trigger", TriggerName(t)}}), kCollectionBuckets);
    }
    for (std::string_view status : {"critical", "warning", "normal"}) report_rows_.Add(L({{"status", status}}));
    for (std::string_view kind : {"instant", "range"}) {
      // Two kinds by ten results make 20 series. A result outside the list would still be counted
      // by QueryFinished, but its series would begin only with that first query.
      for (std::string_view result : kQueryResults) queries_.Add(L({{"kind", kind}, {"result", result}}));
      query_duration_.Add(L({{"kind", kind}}), kQueryBuckets);
    }
    for (Job j : {Job::kReport, Job::kCleanup}) {
      // Lists only the results possible without coordination between replicas; HAEnabled adds the
      // other three, so they do not appear in an installation that runs alone.
      for (RunResult r : {RunResult::kRun, RunResult::kSkipped, RunResult::kFailure}) {
        schedule_runs_.Add(L({{"job", JobName(j)}, {"result", RunName(r)}}));
      }
      schedule_enabled_.Add(L({{"job", JobName(j)}}));
      schedule_next_.Add(L({{"job", JobName(j)}}));
      schedule_last_.Add(L({{"job", JobName(j)}}));
    }
  }

  // Owns the families and series that the references below point to, so those references are valid
  // exactly as long as this object.
  pm::Registry registry_;
  pm::Family<pm::Counter>& reports_;
  pm::Family<pm::Histogram>& report_duration_;
  pm::Gauge& last_success_;
  pm::Family<pm::Gauge>& report_rows_;
  pm::Gauge& incomplete_checks_;
  pm::Gauge& vanished_series_;
  // Receivers are not known at construction; DeliveryChannels creates their series here and in
  // last_delivery_.
  pm::Family<pm::Counter>& deliveries_;
  pm::Family<pm::Gauge>& last_delivery_;
  pm::Family<pm::Gauge>& schedule_next_;
  pm::Family<pm::Gauge>& schedule_last_;
  pm::Family<pm::Counter>& queries_;
  pm::Family<pm::Histogram>& query_duration_;
  pm::Histogram& dashboard_duration_;
  pm::Counter& cache_hits_;
  pm::Counter& cache_misses_;
  // Starts without series: the handler and code pairs become known only as requests are answered.
  pm::Family<pm::Counter>& http_requests_;
  pm::Family<pm::Counter>& schedule_runs_;
  pm::Family<pm::Gauge>& schedule_enabled_;
  pm::Counter& cleanup_removed_;
  pm::Gauge& reload_ok_;
  pm::Gauge& reload_time_;
  pm::Gauge& web_auth_;

  // Guards the directory and its predicate as a pair, which MeasureReportsIn writes and Exposition
  // copies. The metrics themselves do not need it.
  std::mutex dir_mu_;
  std::string reports_dir_;                            // guarded by dir_mu_
  std::function<bool(std::string_view)> is_report_;  // guarded by dir_mu_

  // Made once, by the first HAEnabled; read without a lock once published.
  std::once_flag ha_once_;
  // Owns the object; hooks and Exposition reach it only through ha_published_.
  std::unique_ptr<HAMetrics> ha_;
  // Null until HAEnabled has finished its setup, so a non-null pointer means a fully built object.
  // It is never reset, and a loaded pointer stays usable for the life of Families.
  std::atomic<HAMetrics*> ha_published_{nullptr};
};

Metrics::Metrics() : families_(std::make_unique<Families>()) {}

// Defined here because destroying a std::unique_ptr needs the complete type, and Families is
// complete only in this file.
Metrics::~Metrics() = default;

// Failed reports are timed too, so the histogram's count equals successes plus failures for a
// trigger. Only a success moves the timestamp, which lets an alert on its age notice a run of
// failures.
void Metrics::ReportFinished(Trigger trigger, bool success, absl::Duration took, absl::Time now) {
  Families& m = *families_;
  m.reports_.Add(L({{"trigger", TriggerName(trigger)}, {"result", success ? "success" : "failure"}})).Increment();
  m.report_duration_.Add(L({{"trigger", TriggerName(trigger)}}), kCollectionBuckets)
      .Observe(absl::ToDoubleSeconds(took));
  if (success) m.last_success_.Set(UnixSeconds(now));
}

// The gauges are overwritten, not added to: they describe one report, and a status with no rows
// must be passed as 0 to clear the previous report's number.
void Metrics::LatestReportRows(int64_t critical, int64_t warning, int64_t normal) {
  Families& m = *families_;
  m.report_rows_.Add(L({{"status", "critical"}})).Set(static_cast<double>(critical));
  m.report_rows_.Add(L({{"status", "warning"}})).Set(static_cast<double>(warning));
  m.report_rows_.Add(L({{"status", "normal"}})).Set(static_cast<double>(normal));
}

void Metrics::LatestReportIncompleteChecks(int64_t incomplete) {
  families_->incomplete_checks_.Set(static_cast<double>(incomplete));
}

void Metrics::LatestReportVanishedSeries(int64_t vanished) {
  families_->vanished_series_.Set(static_cast<double>(vanished));
}

// Makes both results and the timestamp visible at 0 before a first delivery. Calling it again, for
// instance with a changed list, keeps the values of known channels; series of channels no longer
// listed are not removed.
void Metrics::DeliveryChannels(const std::vector<std::string>& channels) {
  Families& m = *families_;
  for (const std::string& channel : channels) {
    for (std::string_view result : {"success", "failure"}) {
      m.deliveries_.Add(L({{"channel", channel}, {"result", result}}));
    }
    m.last_delivery_.Add(L({{"channel", channel}}));
  }
}

// The channel must be spelled exactly as it was given to DeliveryChannels; another spelling would
// start separate series. A failure leaves the time of the last arrival as it was.
void Metrics::DeliveryFinished(std::string_view channel, bool success, absl::Time now) {
  Families& m = *families_;
  m.deliveries_.Add(L({{"channel", channel}, {"result", success ? "success" : "failure"}})).Increment();
  if (success) m.last_delivery_.Add(L({{"channel", channel}})).Set(UnixSeconds(now));
}

void Metrics::ScheduleNextRun(Job job, absl::Time next) {
  // InfiniteFuture stands for no next run and is exported as 0, as the help text promises;
  // converted directly it would appear as infinity.
  families_->schedule_next_.Add(L({{"job", JobName(job)}}))
      .Set(next == absl::InfiniteFuture() ? 0 : UnixSeconds(next));
}

void Metrics::ScheduleLastRun(Job job, absl::Time started) {
  families_->schedule_last_.Add(L({{"job", JobName(job)}})).Set(UnixSeconds(started));
}

void Metrics::DashboardFinished(absl::Duration took) {
  families_->dashboard_duration_.Observe(absl::ToDoubleSeconds(took));
}

// Takes the numbers of one lookup round and adds them to running totals: 6 hits and 1 miss raise
// the counters by 6 and 1.
void Metrics::DashboardCacheLookups(int64_t hits, int64_t misses) {
  families_->cache_hits_.Increment(static_cast<double>(hits));
  families_->cache_misses_.Increment(static_cast<double>(misses));
}

// Failed queries are observed as well, so a timeout shows in the long buckets. The duration is
// split by kind only; adding the result would multiply the histogram's many bucket series.
void Metrics::QueryFinished(std::string_view kind, std::string_view result, absl::Duration took) {
  Families& m = *families_;
  m.queries_.Add(L({{"kind", kind}, {"result", result}})).Increment();
  m.query_duration_.Add(L({{"kind", kind}}), kQueryBuckets).Observe(absl::ToDoubleSeconds(took));
}

// Each distinct handler and code pair becomes a lasting series, so handler must be a route pattern
// and not the requested path, or the number of series would grow with the URLs. The StrCat
// temporary lives until L has copied it.
void Metrics::HttpRequestServed(std::string_view handler, int code) {
  families_->http_requests_.Add(L({{"handler", handler}, {"code", absl::StrCat(code)}})).Increment();
}

void Metrics::ScheduleRun(Job job, RunResult result) {
  families_->schedule_runs_.Add(L({{"job", JobName(job)}, {"result", RunName(result)}})).Increment();
}

void Metrics::ScheduleEnabled(Job job, bool enabled) {
  families_->schedule_enabled_.Add(L({{"job", JobName(job)}})).Set(enabled ? 1 : 0);
}

void Metrics::CleanupRemovedFiles(int64_t files) {
  families_->cleanup_removed_.Increment(static_cast<double>(files));
}

// May be called repeatedly or from several threads; call_once lets one call do the work while
// concurrent ones wait for it.
void Metrics::HAEnabled() {
  Families& m = *families_;
  std::call_once(m.ha_once_, [&m] {
    m.ha_ = std::make_unique<HAMetrics>();
    for (Job j : {Job::kReport, Job::kCleanup}) {
      for (RunResult r : {RunResult::kSkippedPeer, RunResult::kNoQuorum, RunResult::kRunWithoutQuorum}) {
        // Adds the results that can occur only with coordination to the ordinary schedule_runs_
        // family, so one query over promspect_schedule_runs_total covers both modes.
        m.schedule_runs_.Add(L({{"job", JobName(j)}, {"result", RunName(r)}}));
      }
    }
    // Comes last on purpose: a hook that sees the pointer may use the registry and its families at
    // once.
    m.ha_published_.store(m.ha_.get());
  });
}

// Requests made before HAEnabled are not counted, so it has to be called before the first request
// whose result matters.
void Metrics::EtcdRequest(bool success) {
  if (HAMetrics* ha = families_->ha_published_.load()) {
    ha->etcd_requests.Add(L({{"result", success ? "success" : "failure"}})).Increment();
  }
}

void Metrics::DeliveryWithheld() {
  if (HAMetrics* ha = families_->ha_published_.load()) ha->withheld.Increment();
}

// A failed load clears the success flag but keeps the timestamp, which then tells since when the
// configuration in force has been loaded.
void Metrics::ConfigLoaded(bool success, absl::Time now) {
  Families& m = *families_;
  m.reload_ok_.Set(success ? 1 : 0);
  if (success) m.reload_time_.Set(UnixSeconds(now));
}

void Metrics::WebAuthEnabled(bool enabled) { families_->web_auth_.Set(enabled ? 1 : 0); }

// Both values change under one lock, so a scrape cannot combine a new directory with the old
// predicate. An empty function turns the scan off and makes both report gauges 0.
void Metrics::MeasureReportsIn(std::string dir, std::function<bool(std::string_view)> is_report) {
  Families& m = *families_;
  std::lock_guard<std::mutex> lock(m.dir_mu_);
  m.reports_dir_ = std::move(dir);
  m.is_report_ = std::move(is_report);
}

std::string Metrics::Exposition() const {
  Families& m = *families_;
  // Collect returns a snapshot as plain values, to which the families below can be appended
  // without touching the registry.
  std::vector<pm::MetricFamily> families = m.registry_.Collect();
  if (HAMetrics* ha = m.ha_published_.load()) {
    // A family name must not occur in both registries, because the joined list is written as one
    // exposition and the text format allows a name only once.
    std::vector<pm::MetricFamily> more = ha->registry.Collect();
    families.insert(families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  std::string dir;
  std::function<bool(std::string_view)> is_report;
  {
    // Held only for the copies. The directory scan runs afterwards without the lock, so a slow
    // disk does not block MeasureReportsIn; in return, concurrent scrapes may call copies of the
    // predicate at the same time.
    std::lock_guard<std::mutex> lock(m.dir_mu_);
    dir = m.reports_dir_;
    is_report = m.is_report_;
  }
  AppendReportsStored(dir, is_report, families);
  AppendProcess(families);
  std::ostringstream out;
  pm::TextSerializer().Serialize(out, families);
  // Calling str() on an rvalue lets a C++20 library hand over the stream's buffer instead of
  // copying the text.
  return std::move(out).str();
}

}  // namespace observe
