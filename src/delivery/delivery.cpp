// The deliverer: the report's JSON beside it, the previous report's, and the
// messages sent to the configured receivers on a thread of its own.

#include "delivery/delivery.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/strip.h"
#include "base/errors/errors.h"
#include "base/fsutil/fsutil.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/textform/textform.h"
#include "base/url/url.h"
#include "delivery/email.h"
#include "delivery/message.h"
#include "delivery/webhook.h"

namespace delivery {

// Names the project unescaped, as suits a mail subject or a JSON string; chat markup goes through
// TitleNaming with an escaped name instead.
std::string Title(const Snapshot& s) { return internal::TitleNaming(s, s.project); }

// Takes the project apart from the snapshot so that the caller can escape it for its format. The
// rest of the title is fixed wording, numbers and a time.
std::string internal::TitleNaming(const Snapshot& s, std::string_view project) {
  const std::string when = absl::FormatTime("%Y-%m-%d %H:%M", s.generated, absl::LocalTimeZone());
  const size_t incomplete = IncompleteChecks(s).size();
  if (AllFailed(s)) {
    // Nothing was inspected: that leads, not counts of zero.
    return absl::StrFormat("[%s] 巡检未完成: 全部 %d 项检查未能运行 · 巡检报告 %s", project, incomplete, when);
  }
  std::string title = absl::StrFormat("[%s] 巡检报告 %s", project, when);
  // Critical and warning counts are shown even at zero, while incomplete checks and vanished
  // series appear only when there are some.
  absl::StrAppend(&title, " · 严重 ", s.counts.critical, " · 警告 ", s.counts.warning);
  if (incomplete > 0) absl::StrAppend(&title, " · 未完成 ", incomplete);
  if (!s.vanished.empty()) absl::StrAppend(&title, " · 消失 ", s.vanished.size());
  return title;
}

// An empty result stands for "no link": Summary then leaves the link line out and WebhookBody
// writes null. Slashes at the end of the base are all removed, so a base ending in "/inspect//"
// leads to "/inspect/reports/" and the file name.
std::string ReportURL(const std::string& external_url, const Snapshot& s) {
  if (external_url.empty()) return "";
  std::string base = external_url;
  while (base.ends_with('/')) base.pop_back();
  return absl::StrCat(base, "/reports/", s.file);
}

// ---- The generic body -------------------------------------------------------

namespace {

// JSON has no literal for NaN or infinity. A value that AppendNumber refuses is written as a
// string, so readers of "value" and "threshold" have to accept both types.
void Number(std::string* out, double v) {
  if (json::AppendNumber(out, v)) return;
  json::AppendString(out, textform::Float(v));
}

// Writes one row object, shared by alerts, changes and vanished series. The extra text is inserted
// unchanged just before the closing brace, so it must be valid JSON members starting with a comma.
void AppendRow(std::string* out, std::string_view group, std::string_view metric, std::string_view unit,
               double threshold, std::string_view threshold_text, const Row& r, std::string_view before,
               std::string_view extra = {}) {
  *out += "{\"group\":";
  json::AppendString(out, group);
  *out += ",\"metric\":";
  json::AppendString(out, metric);
  *out += ",\"labels\":{";
  for (size_t i = 0; i < r.labels.size(); ++i) {
    if (i > 0) *out += ",";
    json::AppendString(out, r.labels[i].alias.empty() ? r.labels[i].name : r.labels[i].alias);
    *out += ":";
    json::AppendString(out, r.labels[i].value);
  }
  *out += "},\"value\":";
  Number(out, r.value);
  *out += ",\"unit\":";
  json::AppendString(out, unit);
  *out += ",\"value_text\":";
  json::AppendString(out, ValueText(r, unit));
  *out += ",\"threshold\":";
  Number(out, threshold);
  *out += ",\"threshold_text\":";
  json::AppendString(out, threshold_text);
  *out += ",\"status\":";
  json::AppendString(out, r.status);
  // Tests the pointer, not the length: a default string_view has a null pointer and leaves the
  // field out, whereas an empty std::string has a non-null one and gives "previous_status":"".
  // Testing empty() instead would merge the two cases.
  if (before.data() != nullptr) {
    *out += ",\"previous_status\":";
    json::AppendString(out, before);
  }
  *out += extra;
  *out += "}";
}

void AppendChanged(std::string* out, const std::vector<const ChangedRow*>& rows) {
  *out += "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) *out += ",";
    const ChangedRow& c = *rows[i];
    // AppendRow takes the status from the row itself, so a copy carries the newer status without
    // changing the shared list.
    Row r = c.row;
    r.status = c.now;
    AppendRow(out, c.group, c.metric, c.unit, c.threshold, c.threshold_text, r, c.before);
  }
  *out += "]";
}

void AppendRefs(std::string* out, const std::vector<MetricRef>& refs) {
  *out += "[";
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) *out += ",";
    *out += "{\"group\":";
    json::AppendString(out, refs[i].group);
    *out += ",\"metric\":";
    json::AppendString(out, refs[i].metric);
    *out += "}";
  }
  *out += "]";
}

}  // namespace

// Writes the JSON by hand in a fixed order, with outside text going through json::AppendString for
// quoting. max_rows bounds the vanished series, the alerts and each of the two row lists under
// changes, with a count of what was left out; groups, incomplete checks and the newly failing or
// working checks are written in full.
std::string WebhookBody(const Snapshot& s, const Changes& changes, const std::string& url, int64_t max_rows) {
  std::string out = "{\"project\":";
  json::AppendString(&out, s.project);
  out += ",\"title\":";
  json::AppendString(&out, Title(s));
  out += ",\"generated\":";
  json::AppendString(&out, absl::FormatTime(absl::RFC3339_full, s.generated, absl::LocalTimeZone()));
  out += ",\"file\":";
  json::AppendString(&out, s.file);
  out += ",\"url\":";
  if (url.empty()) {
    out += "null";
  } else {
    json::AppendString(&out, url);
  }
  absl::StrAppend(&out, ",\"counts\":{\"total\":", s.counts.total, ",\"normal\":", s.counts.normal,
                  ",\"warning\":", s.counts.warning, ",\"critical\":", s.counts.critical, "},\"groups\":[");
  for (size_t i = 0; i < s.groups.size(); ++i) {
    const Group& g = s.groups[i];
    if (i > 0) out += ",";
    out += "{\"type\":";
    json::AppendString(&out, g.type);
    int64_t failed = 0;
    for (const Metric& m : g.metrics) failed += m.failed ? 1 : 0;
    absl::StrAppend(&out, ",\"total\":", g.stats.TotalCount, ",\"warning\":", g.stats.WarningCount,
                    ",\"critical\":", g.stats.CriticalCount, ",\"failed_checks\":", failed, "}");
  }
  out += "]";
  // Both keys are missing when every check completed, so a reader must treat absence as zero.
  if (const std::vector<IncompleteRef> incomplete = IncompleteChecks(s); !incomplete.empty()) {
    absl::StrAppend(&out, ",\"incomplete\":", incomplete.size(), ",\"incomplete_checks\":[");
    for (size_t i = 0; i < incomplete.size(); ++i) {
      if (i > 0) out += ",";
      out += "{\"group\":";
      json::AppendString(&out, incomplete[i].group);
      out += ",\"metric\":";
      json::AppendString(&out, incomplete[i].metric);
      out += ",\"reason\":";
      json::AppendString(&out, incomplete[i].reason);
      out += "}";
    }
    out += "]";
  }
  if (!s.vanished.empty()) {
    // Gone since the last report: the series' last value and status, when
    // it was last seen and the status it counts as now ("" when listed only).
    absl::StrAppend(&out, ",\"vanished\":", s.vanished.size(), ",\"vanished_series\":[");
    // The count written above stays the full one. With 12 vanished series and max_rows 10,
    // "vanished" is 12, the array has 10 entries and "vanished_omitted" is 2. Zero or less means
    // no limit.
    const size_t shown = max_rows > 0 ? std::min<size_t>(s.vanished.size(), max_rows) : s.vanished.size();
    for (size_t i = 0; i < shown; ++i) {
      const VanishedRow& v = s.vanished[i];
      if (i > 0) out += ",";
      std::string extra = ",\"last_seen\":";
      json::AppendString(&extra, absl::FormatTime(absl::RFC3339_full, v.last_seen, absl::LocalTimeZone()));
      extra += ",\"counted\":";
      json::AppendString(&extra, v.counted);
      // The default string_view suppresses previous_status, as the row is not a change of status.
      AppendRow(&out, v.group, v.metric, v.unit, v.threshold, v.threshold_text, v.row, std::string_view(), extra);
    }
    out += "]";
    if (shown < s.vanished.size()) absl::StrAppend(&out, ",\"vanished_omitted\":", s.vanished.size() - shown);
  }
  out += ",\"alerts\":[";
  int64_t alerts_omitted = 0;
  const std::vector<internal::AlertLine> alerts = internal::PickAlerts(s, max_rows, &alerts_omitted);
  for (size_t i = 0; i < alerts.size(); ++i) {
    if (i > 0) out += ",";
    const internal::AlertLine& a = alerts[i];
    AppendRow(&out, a.group->type, a.metric->name, a.metric->unit, a.metric->threshold, ThresholdTextOf(*a.metric),
              *a.row, std::string_view());
  }
  // Each branch has to close the alerts array and open the changes key, since what follows writes
  // only the value.
  if (alerts_omitted > 0) {
    absl::StrAppend(&out, "],\"alerts_omitted\":", alerts_omitted, ",\"changes\":");
  } else {
    out += "],\"changes\":";
  }
  // null says there was no earlier report to compare with; an object with empty lists says there
  // was one and nothing changed.
  if (!changes.has_previous) {
    out += "null";
  } else {
    out += "{\"previous_file\":";
    json::AppendString(&out, changes.previous_file);
    int64_t alerting_omitted = 0, recovered_omitted = 0;
    out += ",\"alerting\":";
    AppendChanged(&out, internal::PickChanged(changes.alerting, max_rows, &alerting_omitted));
    out += ",\"recovered\":";
    AppendChanged(&out, internal::PickChanged(changes.recovered, max_rows, &recovered_omitted));
    // Once either list is shortened both counts are given, so one of them may be 0.
    if (alerting_omitted + recovered_omitted > 0) {
      absl::StrAppend(&out, ",\"omitted\":{\"alerting\":", alerting_omitted, ",\"recovered\":", recovered_omitted,
                      "}");
    }
    out += ",\"newly_failing\":";
    AppendRefs(&out, changes.newly_failing);
    out += ",\"newly_working\":";
    AppendRefs(&out, changes.newly_working);
    out += "}";
  }
  out += "}";
  return out;
}

// ---- The deliverer ------------------------------------------------------------

std::string ChannelName(std::string_view kind, size_t position) { return absl::StrCat(std::string(kind), ":", position); }

// Derives from the configuration what the deliverer asks for each report: which triggers send,
// whether the data file is written, and where the templates are.
Settings::Settings(const config::Config& config, observe::Metrics* metrics)
    : delivery(config.Delivery), external_url(config.ExternalURL) {
  // Receivers are named by kind and position from 0, as in "email:0" or "webhook:1". Deliver
  // builds the same names when it reports a result, so the two places must keep the same scheme.
  std::vector<std::string> receivers;
  for (size_t i = 0; i < delivery.Email.size(); ++i) receivers.push_back(ChannelName("email", i));
  for (size_t i = 0; i < delivery.Webhooks.size(); ++i) receivers.push_back(ChannelName("webhook", i));
  if (metrics != nullptr) metrics->DeliveryChannels(receivers);
  const bool channels = !delivery.Webhooks.empty() || !delivery.Email.empty();
  if (channels) {
    const auto& on = delivery.On;
    // An empty list means scheduled reports only; reports made on request are sent only when
    // "request" is listed.
    on_schedule = on.empty() || std::find(on.begin(), on.end(), "schedule") != on.end();
    on_request = std::find(on.begin(), on.end(), "request") != on.end();
  }
  // Changes are computed from the previous report's data, so delivery needs
  // it written.
  // So is telling which series vanished.
  json = config.ReportJSON || channels || config::CountsVanished(config);
  templates_dir = config.TemplatesDir.empty() ? report::Dirs{}.Templates : config.TemplatesDir;
}

// Starts no thread; the first report to be delivered does that.
Deliverer::Deliverer(Options options, observe::Metrics* metrics) : options_(std::move(options)), metrics_(metrics) {
  if (!options_.backoff) {
    // Waits 2 seconds after the first failed attempt, 4 after the second, and so on.
    options_.backoff = [](int attempt) { return absl::Seconds(2 * attempt); };
  }
}

namespace {

// The scratch directory of a reduced print page.
void RemovePrintPage(const std::string& print_page) {
  if (print_page.empty()) return;
  std::error_code ignored;
  // Removes the directory around the page, not just the page. The path must therefore come from
  // AbnormalPrintPage; a published page here would take the whole report directory with it. Errors
  // go to the ignored code instead of being thrown.
  std::filesystem::remove_all(std::filesystem::path(print_page).parent_path(), ignored);
}

// For a report over kPrintAllRowsUpTo rows that an e-mail attaches as PDF:
// its abnormal rows as a page of their own in a fresh scratch directory;
// "" otherwise or when it cannot be written (the whole page is printed).
std::string AbnormalPrintPage(const report::ReportData& data, const Snapshot& s, const Settings& settings) {
  // An e-mail with an empty attachment list does not count, since Deliver gives it the HTML page
  // only.
  bool pdf = false;
  for (const config::EmailConfig& mail : settings.delivery.Email) {
    pdf = pdf || std::find(mail.Attach.begin(), mail.Attach.end(), "pdf") != mail.Attach.end();
  }
  // A report with exactly kPrintAllRowsUpTo rows is still printed whole.
  if (!pdf || s.counts.total <= kPrintAllRowsUpTo) return "";
  // mkdtemp overwrites the X's in place, which is why the path is a modifiable string; afterwards
  // dir holds the real name.
  std::string dir = (std::filesystem::temp_directory_path() / "promspect_print_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    logging::Printf("警告: 无法准备精简的 PDF 页面: %s", errors::OsError("mkdtemp", dir, errno).message());
    return "";
  }
  const std::string path = dir + "/" + s.file;
  const std::string note = absl::StrCat("本 PDF 只含严重与警告行（共 ", s.counts.total, " 行，其中正常 ", s.counts.normal,
                                        " 行未列出）；完整报告见 HTML。");
  // On failure no path reaches the job, so nobody later could remove the directory; it has to go
  // here.
  if (absl::Status st = report::WriteAbnormalPage(data, settings.templates_dir, note, path); !st.ok()) {
    logging::Printf("警告: 无法准备精简的 PDF 页面: %s", st.message());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return "";
  }
  return path;
}

}  // namespace

// Counts one delivery as outstanding. ReportPublished calls this as it queues a job, and End
// follows once, either from Run after the delivery or from Stop for a job that was never started.
void Hold::Begin() {
  std::lock_guard<std::mutex> lock(mu_);
  ++pending_;
}

// Notifies after releasing the mutex, so a waiter may already have returned by then. The job's own
// shared_ptr keeps the Hold alive until this call is over.
void Hold::End() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --pending_;
  }
  cv_.notify_all();
}

// Returns at once if nothing is pending, including when no delivery was ever queued.
void Hold::WaitEnded() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return pending_ == 0; });
}

// The thread uses this object's members, and destroying a std::thread that is still joinable ends
// the program, so it is joined first.
Deliverer::~Deliverer() { Stop(); }

// Drops the jobs still waiting and waits for the running one. A send in progress is not
// interrupted, so this can last as long as that send; only the pauses between attempts are cut
// short. A second call finds an empty queue and no joinable thread and does nothing more.
void Deliverer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the same lock that guards queuing: a job is either already in the queue and
    // cancelled below, or its ReportPublished sees the flag and does not queue it.
    stopping_ = true;
    for (const Job& job : queue_) {
      logging::Printf("报告投递已取消（服务停止）: %s", job.published.Page());
      RemovePrintPage(job.print_page);
      // Run will not reach this job, and without End a caller in WaitEnded would block for good.
      if (job.hold) job.hold->End();
    }
    queue_.clear();
  }
  // Wakes Run, receivers in Pause and callers of WaitIdle, which all wait on this one condition.
  cv_.notify_all();
  // Joined without the lock, because Run and Pause need the mutex to finish; holding it here would
  // deadlock. No new thread can start once stopping_ is set.
  if (thread_.joinable()) thread_.join();
}

// An empty queue is not enough, as the job being delivered has already left it; busy_ covers that
// time. Also returns when the deliverer stops, even if a delivery is still running.
void Deliverer::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return (queue_.empty() && !busy_) || stopping_; });
}

// Returns true when the full time has passed and false as soon as the deliverer stops. A wake-up
// for another reason, such as a newly queued report, does not shorten the pause.
bool Deliverer::Pause(absl::Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, absl::ToChronoNanoseconds(d), [this] { return stopping_; });
}

// Runs on the caller's thread: writes the data file and queues the job, leaving rendering and
// sending to Run. The job shares ownership of the snapshot, settings and hold, so the caller may
// let go of its own, and a later change of configuration does not touch a queued report.
void Deliverer::ReportPublished(const report::ReportData& data, const report::Published& published, Trigger trigger,
                                std::shared_ptr<const Settings> settings, std::shared_ptr<Hold> hold,
                                std::shared_ptr<const Snapshot> previous) {
  // Skips no delivery: Settings turns json on whenever there is a receiver.
  if (!settings->json) return;
  auto current = std::make_shared<Snapshot>(SnapshotOf(data, published.PageName()));
  current->trigger = trigger == Trigger::kSchedule ? "schedule" : "request";
  absl::Status written = fsutil::WriteWhole(published.Dir, published.DataName(), [&](const fsutil::Writer& write) {
    return write(ToJSON(*current));
  });
  // Not a reason to stop, as the delivery works from the snapshot in memory. A later report may
  // lack this one to compare with, though.
  if (!written.ok()) {
    logging::Printf("写入报告数据失败 %s: %s", published.Data(), written.message());
  }
  const bool wanted = trigger == Trigger::kSchedule ? settings->on_schedule : settings->on_request;
  if (!wanted) return;
  // Made now because the job keeps the snapshot but not the report data this page is built from,
  // and before taking the lock so that file work does not hold up the other threads.
  std::string print_page = AbnormalPrintPage(data, *current, *settings);

  {
    std::lock_guard<std::mutex> lock(mu_);
    // The page has no job to remove it, and the hold has not begun, so no End is owed.
    if (stopping_) {
      RemovePrintPage(print_page);
      return;
    }
    // Begun before the job can be seen by Run, so that End cannot come first.
    if (hold) hold->Begin();
    queue_.push_back(Job{std::move(current), std::move(previous), published, std::move(settings), std::move(print_page),
                         std::move(hold)});
    // Started with the first job. The new thread blocks on mu_ until this scope ends, then finds
    // the job in the queue.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  cv_.notify_all();
}

// Delivers one job at a time in the order queued. The lock is held except during Deliver.
void Deliverer::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the removal from the queue, so WaitIdle cannot see an empty queue
    // and an idle deliverer in between.
    busy_ = true;
    // Receiver threads take mu_ in Pause while Deliver waits to join them, so keeping the lock
    // would deadlock; it would also block reports being queued.
    lock.unlock();
    Deliver(job);
    // Reached after each return of Deliver, including the early one for a lost claim, so Begin is
    // matched on those paths.
    if (job.hold) job.hold->End();
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

// The return value says whether the result is final: true once delivered or given up, false if the
// deliverer stopped during a pause. In the second case the caller records nothing. Success itself
// is told through delivered.
bool Deliverer::Attempt(const std::string& channel, const std::string& report,
                        const std::function<absl::Status()>& send, const Hold* hold, bool* delivered) {
  *delivered = false;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Asked again before each attempt, as the claim can lapse during a pause. Returning true with
    // delivered still false makes the caller record a failed delivery.
    if (hold != nullptr && !hold->Held()) {
      logging::Printf("报告投递停止 %s（定时任务的认领已失效）: %s", channel, report);
      return true;
    }
    absl::Status s = send();
    if (s.ok()) {
      logging::Printf("报告已投递 %s: %s", channel, report);
      *delivered = true;
      return true;
    }
    // The reason may hold the receiving server's own reply.
    logging::Printf("报告投递失败 %s (第 %d/%d 次): %s", channel, attempt, kAttempts,
                    textform::Inert(std::string(s.message())));
    // No pause follows the last attempt.
    if (attempt == kAttempts) return true;
    if (!Pause(options_.backoff(attempt))) return false;
  }
  return true;
}

void Deliverer::Deliver(const Job& job) {
  // The previous report's data: as the report was compared with it, or
  // else read here rather than on the request's thread: the newest data
  // file older than this report.
  std::optional<Snapshot> read;
  const Snapshot* previous = job.previous.get();
  const report::Published& published = job.published;
  const Settings& settings = *job.settings;
  const std::string& dir = published.Dir;
  const std::string page_path = published.Page();
  const Hold* hold = job.hold.get();
  // Checked before any work. The report is counted once as withheld, and no receiver gets a result
  // of its own.
  if (hold != nullptr && !hold->Held()) {
    logging::Printf("报告投递未开始（定时任务的认领已失效）: %s", page_path);
    if (metrics_ != nullptr) metrics_->DeliveryWithheld();
    RemovePrintPage(job.print_page);
    return;
  }
  // The snapshot read here lives in a variable of the whole function, so the pointer stays valid
  // below. If nothing could be read, previous stays null and Compare is told so.
  if (previous == nullptr) {
    read = ReadSnapshot(dir, report::PreviousDataName(published));
    if (read) previous = &*read;
  }
  const Changes changes = Compare(previous, *job.current);
  const std::string url = ReportURL(settings.external_url, *job.current);
  // Each receiver on a thread of its own, retrying on its own: a slow or
  // failing receiver, or the PDF, delays no other. All end before the
  // next report's delivery starts.
  std::vector<std::thread> receivers;
  auto start = [&receivers](std::function<void()> deliver) { receivers.emplace_back(std::move(deliver)); };
  // Called from the receivers' threads, possibly several at once.
  auto finish = [this](const std::string& channel, bool delivered) {
    if (metrics_ != nullptr) metrics_->DeliveryFinished(channel, delivered, absl::Now());
  };
  for (size_t i = 0; i < settings.delivery.Webhooks.size(); ++i) {
    // The index is copied because the loop goes on changing it while the thread runs. Everything
    // else is captured by reference, so the threads must be joined before this function returns.
    start([&, i] {
      const config::WebhookConfig& hook = settings.delivery.Webhooks[i];
      // Two names on purpose: the metrics know a receiver by position, while the log shows the
      // redacted URL.
      const std::string metric_channel = ChannelName("webhook", i);
      absl::StatusOr<std::string> target = WebhookURL(hook);
      if (!target.ok()) {
        logging::Printf("报告投递失败 webhook %s: %s", RedactedHook(hook), target.status().message());
        finish(metric_channel, false);
        return;
      }
      const std::string channel = "webhook " + RedactURL(*target);
      // Rendered once, ahead of the attempts, so each retry sends the same body. A rendering error
      // counts as a failed delivery without any attempt.
      absl::StatusOr<std::string> body =
          RenderWebhookBody(hook, *job.current, changes, url, settings.delivery.MaxRows);
      if (!body.ok()) {
        logging::Printf("报告投递失败 %s: %s", channel, body.status().message());
        finish(metric_channel, false);
        return;
      }
      bool delivered = false;
      if (Attempt(channel, page_path, [&] { return PostJSON(*target, *body, hook.HTTPConfig); }, hold, &delivered)) {
        finish(metric_channel, delivered);
      }
    });
  }
  if (!settings.delivery.Email.empty()) {
    const std::string subject = Title(*job.current);
    const std::string text = PlainSummary(*job.current, changes, url, settings.delivery.MaxRows);
    const std::string html = EmailHTML(*job.current, changes, url, settings.delivery.MaxRows);
    // Read once for all e-mails. A failure is kept in the result and matters only to those that
    // attach the HTML page.
    absl::StatusOr<std::string> page = fsutil::ReadFile(page_path);
    // One PDF for every receiver that wants it, kept beside the report under
    // the same base name so that listing and cleanup treat it alike.
    std::once_flag pdf_once;
    std::optional<absl::StatusOr<std::string>> pdf;
    // The first thread that wants the PDF makes it, while others asking meanwhile wait in
    // call_once and then share the result, be it bytes or an error. Nothing writes to pdf after
    // that, so reading it needs no lock. If no e-mail asks, no PDF is made.
    auto get_pdf = [&]() -> const absl::StatusOr<std::string>& {
      std::call_once(pdf_once, [&] {
        // The reduced page is printed if there is one; the result is still stored and attached
        // under the report's own PDF name.
        const std::string& print = job.print_page.empty() ? page_path : job.print_page;
        pdf = options_.pdf ? options_.pdf(print) : RenderPDF(settings.delivery.ChromiumPath, print);
        if (pdf->ok()) {
          absl::Status stored = fsutil::WriteWhole(dir, published.PDFName(), [&](const fsutil::Writer& write) {
            return write(**pdf);
          });
          // The bytes are still in memory, so a failed write does not keep the PDF out of the
          // e-mails.
          if (!stored.ok()) logging::Printf("写入 PDF 失败 %s: %s", published.PDF(), stored.message());
        } else {
          logging::Printf("生成 PDF 失败 %s: %s", page_path, pdf->status().message());
        }
      });
      return *pdf;
    };
    for (size_t i = 0; i < settings.delivery.Email.size(); ++i) {
      start([&, i] {
        const config::EmailConfig& mail = settings.delivery.Email[i];
        const std::string channel = "email " + DescribeMail(mail);
        std::vector<Attachment> attachments;
        // An e-mail that names no attachments gets the HTML page.
        const std::vector<std::string> attach = mail.Attach.empty() ? std::vector<std::string>{"html"} : mail.Attach;
        for (const std::string& kind : attach) {
          if (kind == "html") {
            if (!page.ok()) {
              logging::Printf("报告投递 %s: 无法附加报告: %s", channel, page.status().message());
              continue;
            }
            attachments.push_back({job.current->file, "text/html; charset=utf-8", *page});
          } else if (kind == "pdf") {
            // Without a PDF (logged once) the message goes out with the rest.
            const absl::StatusOr<std::string>& bytes = get_pdf();
            if (!bytes.ok()) continue;
            attachments.push_back({published.PDFName(), "application/pdf", *bytes});
          }
        }
        // Built once per receiver, so a retry sends the identical message with the time of the
        // first attempt.
        const std::string message = BuildMessage(mail, subject, text, html, attachments, absl::Now());
        bool delivered = false;
        if (Attempt(channel, page_path, [&] { return SendMail(mail, message); }, hold, &delivered)) {
          finish(ChannelName("email", i), delivered);
        }
      });
    }
    // The messages and the PDF above are the e-mail threads' to read: they
    // end here, within their scope.
    for (std::thread& t : receivers) t.join();
  }
  // With e-mail configured all threads were joined above and are no longer joinable; this loop
  // serves the case of webhooks alone.
  for (std::thread& t : receivers) {
    if (t.joinable()) t.join();
  }
  // Only after the joins, since an e-mail thread may have been printing this page until then.
  RemovePrintPage(job.print_page);
}

}  // namespace delivery
