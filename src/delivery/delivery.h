#ifndef PROMSPECT_DELIVERY_DELIVERY_H_
#define PROMSPECT_DELIVERY_DELIVERY_H_

// What happens to a report once its page is published: its data written
// beside it as "<report name>.json", what changed since the previous report,
// and delivery of a summary to the configured receivers (webhooks), on a
// thread of its own so that nobody waits for it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "config/config.h"
#include "observe/hooks.h"
#include "report/report.h"

namespace delivery {

// ---- The report as data -------------------------------------------------
//
// Schema 1 of "<report name>.json" (one object, UTF-8, compact):
//   schema     1
//   project    the project name
//   generated  the collection's start, RFC 3339 with the local offset
//   file       the report page's file name (report::Published::PageName)
//   trigger    "schedule" or "request": what made the report (absent in
//              files written before it was kept)
//   counts     {total, normal, warning, critical}: rows by status
//   groups     one per configured metric type, in configuration order:
//     type     the type's name
//     stats    {max, min, average, alert_count, critical_count,
//               warning_count, total_count}: the report's group statistics
//     metrics  one per configured metric, in configuration order:
//       name, description, unit, threshold, threshold_type
//       threshold_text  the critical side as the page shows it ("> 85 %")
//       state  "ok", or "failed" when the report holds nothing of it (its
//              query failed or answered no usable sample)
//       reason why the check is incomplete, as the page says it; only
//              for incomplete checks (failed, or samples dropped)
//       rows   [{labels: [{name, alias, value}], value, value_text,
//              status}], status "normal", "warning" or "critical",
//              value_text as the page shows the value ("88.28 %"); a row
//              that stands for no data (no_data) carries "no_data": true,
//              one for a vanished series (on_vanish) "vanished": true,
//              each with the value "NaN" and the page's word as value_text
//   changes    only when the report was compared with an earlier one:
//     previous_file  that report's data file
//     vanished  [{group, metric, labels, unit, value, value_text, status,
//               last_seen, counted}]: series the earlier report had and
//               this one has not; value and status their last ones,
//               last_seen RFC 3339, counted the row status on_vanish gave
//               it ("" when only listed)
//     appeared  [{group, metric, labels}]: series new since
// Numbers that JSON cannot express (NaN, ±Inf) are the strings "NaN",
// "+Inf" and "-Inf". Readers ignore keys they do not know; a later schema
// that changes the meaning of a key gets a new number.
constexpr int kSchema = 1;

struct Label {
  std::string name;
  std::string alias;
  std::string value;
  bool operator==(const Label&) const = default;
};

struct Row {
  std::vector<Label> labels;
  double value = 0;
  std::string status;
  bool no_data = false;   // stands for a check that answered no series
  bool vanished = false;  // stands for a series gone since the last report
};

// A series gone since the previous report (report::VanishedSeries).
struct VanishedRow {
  std::string group;
  std::string metric;
  std::string unit;
  Row row;  // its labels, last value and last status
  absl::Time last_seen;
  std::string counted;  // the status of its counted row; "" when only listed
  // Its check's threshold now, as the page shows it (not read back from a file).
  double threshold = 0;
  std::string threshold_text = {};
};

// A series new since the previous report.
struct AppearedRow {
  std::string group;
  std::string metric;
  std::vector<Label> labels;
};

struct Metric {
  std::string name;
  std::string description;
  std::string unit;
  double threshold = 0;
  std::string threshold_type;
  std::string threshold_text;  // "> 85 %"; see ThresholdTextOf
  bool failed = false;
  std::string reason;  // non-empty for an incomplete check
  std::vector<Row> rows;
};

struct Group {
  std::string type;
  report::GroupStats stats;
  std::vector<Metric> metrics;
};

struct Counts {
  int64_t total = 0, normal = 0, warning = 0, critical = 0;
};

struct Snapshot {
  std::string project;
  absl::Time generated;
  std::string file;
  std::string trigger;  // "schedule", "request"; "" when not known
  Counts counts;
  std::vector<Group> groups;
  // Set when the report was compared with an earlier one.
  std::string previous_file;
  std::vector<VanishedRow> vanished;
  std::vector<AppearedRow> appeared;
};

// What a report saw, for the next report to compare with: the series of its
// complete checks and those it listed as vanished.
report::History HistoryOf(const Snapshot& s);

// The newest data file in `dir` ("<report name>.json"), read; nullopt when
// there is none. One that cannot be read is logged and taken as none.
std::optional<Snapshot> LatestSnapshot(const std::string& dir);
// The data file `name` in `dir`, read; nullopt for the empty name and, with
// a log line, for a file that cannot be read.
std::optional<Snapshot> ReadSnapshot(const std::string& dir, const std::string& name);

// The completed report `data` (statistics filled by GenerateReport) as a
// snapshot: its configured groups and checks (data.Configured) with their
// rows. `file` is the report's file name.
Snapshot SnapshotOf(const report::ReportData& data, std::string_view file);

// A check of the report that could not run, or ran only in part.
struct IncompleteRef {
  std::string group;
  std::string metric;
  std::string reason;
};
// In configuration order.
std::vector<IncompleteRef> IncompleteChecks(const Snapshot& s);
// True when the report has checks and not one of them ran.
bool AllFailed(const Snapshot& s);

// The value and the threshold as the report page shows them: "88.28 %",
// "> 85 %". A snapshot read from an older file without threshold_text
// shows the plain threshold and unit.
std::string ValueText(const Metric& m, double value);
// A row's value as the page shows it: its value and unit, or the word of a
// row that stands for no data or a vanished series.
std::string ValueText(const Row& r, std::string_view unit);
std::string ThresholdTextOf(const Metric& m);

std::string ToJSON(const Snapshot& s);
// Errors read "reading report data: <why>"; a schema other than 1 is one.
absl::StatusOr<Snapshot> FromJSON(std::string_view text);

// ---- Changes since the previous report ------------------------------------

// A row of a change: where it is and its status before and now ("" when the
// row did not exist).
struct ChangedRow {
  std::string group;
  std::string metric;
  std::string unit;
  double threshold = 0;
  std::string threshold_text;
  Row row;
  std::string before;
  std::string now;
};

struct MetricRef {
  std::string group;
  std::string metric;
};

struct Changes {
  bool has_previous = false;
  std::string previous_file;
  // Now warning or critical, and before with another status or absent.
  std::vector<ChangedRow> alerting;
  // Before warning or critical, now normal, or gone while its metric still
  // answers.
  std::vector<ChangedRow> recovered;
  std::vector<MetricRef> newly_failing;
  std::vector<MetricRef> newly_working;

  bool empty() const {
    return alerting.empty() && recovered.empty() && newly_failing.empty() && newly_working.empty();
  }
};

// Rows are matched by group, metric and label values. Without `previous`,
// nothing changed.
Changes Compare(const Snapshot* previous, const Snapshot& current);

// ---- Sending -------------------------------------------------------------

// The text of a message: counts and project in one line, e.g.
// "[生产集群] 巡检报告 2026-12-16 08:00 · 严重 3 · 警告 5", followed by
// " · 未完成 2" when checks could not run.
std::string Title(const Snapshot& s);

// The most rows of one list a message shows unless delivery.max_rows says.
constexpr int64_t kDefaultMaxRows = 20;

// Where the report is read, when `external_url` is set: "<base>/reports/<file>".
std::string ReportURL(const std::string& external_url, const Snapshot& s);

// The generic webhook body: project, generation time, file, url, title,
// counts, per-group counts, the incomplete checks ("incomplete": count and
// "incomplete_checks": [{group, metric, reason}], only when there are
// some), the critical and warning rows and the changes, each list at most
// `max_rows` long, worst first when cut, with "alerts_omitted" and the
// changes' "omitted" counting what was left out.
std::string WebhookBody(const Snapshot& s, const Changes& changes, const std::string& url,
                        int64_t max_rows = kDefaultMaxRows);

// What started the report: delivery.on names these.
using Trigger = observe::Trigger;

// Seams for tests.
struct Options {
  // The pause before retry `attempt` (1 = the first retry); by default 2 s,
  // then 4 s. Stop cuts a pause short.
  std::function<absl::Duration(int attempt)> backoff;
  // Renders the report at the path given as PDF; unset: headless Chromium
  // (delivery.chromium_path).
  std::function<absl::StatusOr<std::string>(const std::string& report_path)> pdf;
};

constexpr int kAttempts = 3;

// What one configuration says about delivery (report_json, external_url,
// delivery), fixed when that configuration is loaded; making it with
// `metrics` puts the series of its receivers there. Each report is handed
// over with the settings of the configuration that made it and is delivered
// with them to the end, whatever a reload does meanwhile.
struct Settings {
  Settings() = default;
  explicit Settings(const config::Config& config, observe::Metrics* metrics = nullptr);

  config::Delivery delivery;
  std::string external_url;
  bool json = false;  // write "<report>.json": report_json, any receiver, or on_vanish
  bool on_schedule = false;
  bool on_request = false;
  // templates_dir, for the page a large report's PDF is printed from.
  std::string templates_dir;
};

// A report with more rows than this is printed as PDF from its summary,
// its incomplete checks and its critical and warning rows only: Chromium
// takes over a minute for 5,000 rows.
constexpr int64_t kPrintAllRowsUpTo = 1000;

// A receiver as the delivery metrics name it: kind and position in the
// configuration ("email:0", "webhook:1").
std::string ChannelName(std::string_view kind, size_t position);

// A delivery made for a claim that can be lost while it runs (a due time
// that replicas share): the delivery starts, and each attempt of it, only
// while the claim is held. Thread-safe.
class Hold {
 public:
  // `held` says whether the claim is held now; called from the deliverer's
  // threads.
  explicit Hold(std::function<bool()> held) : held_(std::move(held)) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  bool Held() const { return held_(); }
  // Blocks until every delivery handed over with this hold has ended (been
  // made, withheld, or dropped when the deliverer stopped); at once when
  // none was.
  void WaitEnded();

 private:
  friend class Deliverer;
  void Begin();
  void End();

  const std::function<bool()> held_;
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;  // guarded by mu_
};

// Runs after every published report. Long-lived (one per process); the
// settings come with each report. Thread-safe. Starts its thread with the
// first delivery queued, so without report_json and receivers it does
// nothing and starts no thread.
class Deliverer {
 public:
  // Each delivery's outcome is counted in `metrics` (when not null), which
  // must outlive the deliverer.
  explicit Deliverer(Options options = {}, observe::Metrics* metrics = nullptr);
  ~Deliverer();
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  // `published` is the published report, `data` its completed records.
  // Writes its data file (whole or not at all; a failure is logged) when
  // `settings` want it, and queues the delivery when `settings` deliver on
  // `trigger`. Returns at once after that; delivery happens on the
  // deliverer's thread, with `settings`.
  // With a `hold`, the delivery starts only while it is held (otherwise one
  // log line, and the withheld delivery counted in the metrics) and no
  // further attempt of a receiver starts once it is not; the hold is told
  // when the delivery ended. `previous` is the data of the report compared
  // with, when the caller read it; without it the delivery reads the newest
  // data file before this one.
  void ReportPublished(const report::ReportData& data, const report::Published& published, Trigger trigger,
                       std::shared_ptr<const Settings> settings, std::shared_ptr<Hold> hold = nullptr,
                       std::shared_ptr<const Snapshot> previous = nullptr);

  // Lets a delivery in progress end its current attempt, drops what waits
  // (one log line each), and joins the thread. Idempotent.
  void Stop();

  // Test seam: blocks until the queue is empty and no delivery runs.
  void WaitIdle();

 private:
  struct Job {
    std::shared_ptr<const Snapshot> current;
    std::shared_ptr<const Snapshot> previous;  // null: read at delivery
    report::Published published;
    std::shared_ptr<const Settings> settings;
    // The reduced page to print instead of the report's, in a scratch
    // directory of its own that the delivery removes; "" for none.
    std::string print_page;
    std::shared_ptr<Hold> hold;  // null: none
  };
  void Run();
  void Deliver(const Job& job);
  // Tries `send` up to kAttempts times, logging each failure and the
  // success under `channel`; false when Stop cut a pause short. `delivered`
  // says whether an attempt succeeded. No attempt starts once `hold` (when
  // not null) is no longer held: one log line, and not delivered.
  bool Attempt(const std::string& channel, const std::string& report, const std::function<absl::Status()>& send,
               const Hold* hold, bool* delivered);
  // Sleeps `d` unless stopped; false when stopped.
  bool Pause(absl::Duration d);

  Options options_;
  observe::Metrics* const metrics_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;   // guarded by mu_
  bool busy_ = false;       // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  std::thread thread_;      // started under mu_, joined by Stop once stopping_
};

}  // namespace delivery

#endif  // PROMSPECT_DELIVERY_DELIVERY_H_
