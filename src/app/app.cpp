#include "app/app.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "base/cancel/cancel.h"
#include "base/errors/errors.h"
#include "base/fsutil/fsutil.h"
#include "base/log/log.h"
#include "base/textform/textform.h"
#include "observe/observe.h"
#include "report/report.h"
#include "status/status.h"

namespace app {

absl::StatusOr<SetupResult> setup(const std::string& configPath) {
  absl::StatusOr<config::Config> cfg = config::loadConfig(configPath);
  if (!cfg.ok()) return errors::Annotate(cfg.status(), "loading config");
  absl::StatusOr<prometheus::Client> client = prometheus::NewClient(*cfg);
  if (!client.ok()) return errors::Annotate(client.status(), "initializing Prometheus client");
  return SetupResult{*std::move(client), *std::move(cfg)};
}

absl::StatusOr<std::shared_ptr<const Generation>> Load(const std::string& configPath, observe::Metrics* own_metrics) {
  absl::StatusOr<SetupResult> set_up = setup(configPath);
  if (!set_up.ok()) return set_up.status();
  auto generation = std::make_shared<Generation>();
  generation->config = std::move(set_up->config);
  generation->client = prometheus::Client{observe::Instrument(std::move(set_up->client.API), own_metrics)};
  generation->collector = metrics::NewCollector(generation->client.API, generation->config);
  generation->delivery = std::make_shared<const delivery::Settings>(generation->config, own_metrics);
  return generation;
}

std::string listenAddress(const config::Config& config, const std::string& port) {
  const std::string& host = config.ListenAddress;
  if (host.find(':') != std::string::npos && host.front() != '[') return absl::StrCat("[", host, "]:", port);
  return absl::StrCat(host, ":", port);
}

limit::Limiter NewCollectionLimiter(const config::Config& config) {
  return limit::Limiter(config.MaxConcurrentCollections, kMaxWaitingRequests);
}

namespace {

// The metrics of one report attempt that had a place: its outcome and time
// and, for a report written, its rows by status. Null `metrics`: none.
class ReportAttempt {
 public:
  ReportAttempt(observe::Metrics* metrics, observe::Trigger trigger)
      : metrics_(metrics), trigger_(trigger), start_(absl::Now()) {}
  void Failed() {
    if (metrics_ != nullptr) metrics_->ReportFinished(trigger_, false, absl::Now() - start_, absl::Now());
  }
  void Written(const report::ReportData& data) {
    if (metrics_ == nullptr) return;
    int64_t critical = 0, warning = 0, total = 0;
    for (const auto& [type, group] : data.MetricGroups) {
      critical += group.Stats.CriticalCount;
      warning += group.Stats.WarningCount;
      total += group.Stats.TotalCount;
    }
    metrics_->LatestReportRows(critical, warning, total - critical - warning);
    metrics_->LatestReportIncompleteChecks(static_cast<int64_t>(report::AllIncomplete(data).size()));
    metrics_->LatestReportVanishedSeries(static_cast<int64_t>(data.Vanished.size()));
    const absl::Time now = absl::Now();
    metrics_->ReportFinished(trigger_, true, now - start_, now);
  }

 private:
  observe::Metrics* const metrics_;
  const observe::Trigger trigger_;
  const absl::Time start_;
};

}  // namespace

absl::StatusOr<report::Published> ProduceReport(const Generation& generation, const Services& services,
                                                observe::Trigger trigger, Step* failed_at,
                                                const std::function<void(const report::Published&)>& announce,
                                                std::shared_ptr<delivery::Hold> hold) {
  ReportAttempt attempt(services.metrics, trigger);
  absl::StatusOr<report::ReportData> data = generation.collector.CollectMetrics();
  // CollectMetrics never fails today; its signature allows it, and the
  // callers keep their documented answers for it.
  if (!data.ok()) {
    attempt.Failed();
    *failed_at = Step::kCollect;
    return data.status();
  }
  // Where data files are kept, the previous report's, read once: what
  // vanished since is judged from it here, and the deliverer compares with
  // it too.
  std::shared_ptr<const delivery::Snapshot> previous;
  if (generation.delivery != nullptr && generation.delivery->json) {
    if (std::optional<delivery::Snapshot> latest = delivery::LatestSnapshot(services.dirs.Reports)) {
      previous = std::make_shared<const delivery::Snapshot>(*std::move(latest));
      generation.collector.CompareWithPrevious(*data, delivery::HistoryOf(*previous));
    }
  }
  absl::StatusOr<report::Published> published = report::Publish(*data, services.dirs);
  if (!published.ok()) {
    attempt.Failed();
    *failed_at = Step::kGenerate;
    return published.status();
  }
  attempt.Written(*data);
  if (announce) announce(*published);
  // The data file beside the report before returning; sending happens on
  // the deliverer's own thread, with this generation's settings.
  if (services.deliverer != nullptr) {
    services.deliverer->ReportPublished(*data, *published, trigger, generation.delivery, std::move(hold),
                                        std::move(previous));
  }
  return published;
}

void runReportJob(const Generation& generation, const Services& services, std::shared_ptr<delivery::Hold> hold) {
  std::optional<limit::Limiter::Slot> slot = services.collections.Acquire(limit::Limiter::Queue::kUnbounded);
  if (!slot) return;  // the service is stopping
  Step failed_at = Step::kCollect;
  absl::StatusOr<report::Published> published =
      ProduceReport(generation, services, observe::Trigger::kSchedule, &failed_at,
                    [metrics = services.metrics](const report::Published& p) {
                      if (metrics != nullptr) metrics->ScheduleRun(observe::Job::kReport, observe::RunResult::kRun);
                      logging::Printf("定时任务成功生成报告: %s", p.Page());
                    },
                    std::move(hold));
  if (published.ok()) return;
  if (services.metrics != nullptr) services.metrics->ScheduleRun(observe::Job::kReport, observe::RunResult::kFailure);
  if (failed_at == Step::kCollect) {
    logging::Printf("定时任务收集指标失败: %s", published.status().message());
  } else {
    logging::Printf("定时任务生成报告失败: %s", published.status().message());
  }
}

std::optional<absl::Time> internal::NewestReportTime(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::pair<absl::Time, std::string>> pages;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!report::IsPageName(name)) continue;
    struct stat st {};
    // A page removed meanwhile, or not a file, is no report.
    if (::stat((dir + "/" + std::string(name)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    pages.emplace_back(absl::TimeFromTimespec(st.st_mtim), std::string(name));
  }
  ::closedir(d);
  // Newest first: the first that a schedule made, or that cannot say what
  // made it (no data file, or one written before that was kept).
  std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [modified, name] : pages) {
    // A page is its base name and ".html"; the data file is named after the
    // same base.
    const report::Published page{dir, name.substr(0, name.size() - 5), {}};
    absl::StatusOr<std::string> text = fsutil::ReadFile(page.Data());
    if (!text.ok()) return modified;  // no data file kept: the page's time
    absl::StatusOr<delivery::Snapshot> data = delivery::FromJSON(*text);
    if (!data.ok()) return modified;
    if (data->trigger == "request") continue;  // asked for: no run of the schedule
    return data->generated > absl::UnixEpoch() ? data->generated : modified;
  }
  return std::nullopt;
}

void RestoreScheduleLastRun(const config::Config& config, const Services& services) {
  if (config.CronSchedule.empty() || services.metrics == nullptr) return;
  // The newest scheduled report stands for the last run. Where no data file
  // says what made a report (data files are kept only with report_json or
  // receivers), the newest report stands for it: one asked for after a due
  // time that the schedule missed then hides that miss until the next due
  // time.
  std::optional<absl::Time> last = internal::NewestReportTime(services.dirs.Reports);
  if (!last) return;
  services.metrics->ScheduleLastRun(observe::Job::kReport, std::min(*last, absl::Now()));
}

void runCleanupJob(const config::Config& config, const Services& services) {
  int64_t removed_files = 0;
  absl::Status s = report::CleanupReports(config.ReportCleanup.MaxAge, services.dirs, &removed_files);
  observe::Metrics* metrics = services.metrics;
  if (metrics != nullptr) metrics->CleanupRemovedFiles(removed_files);
  if (!s.ok()) {
    if (metrics != nullptr) metrics->ScheduleRun(observe::Job::kCleanup, observe::RunResult::kFailure);
    logging::Printf("报告清理失败: %s", s.message());
    return;
  }
  if (metrics != nullptr) metrics->ScheduleRun(observe::Job::kCleanup, observe::RunResult::kRun);
  logging::Print("报告清理成功");
}

namespace {

std::string_view JobName(observe::Job job) { return job == observe::Job::kReport ? "report" : "cleanup"; }

}  // namespace

void internal::LogSkip(observe::Metrics* metrics, observe::Job job, absl::Time running_since) {
  if (metrics != nullptr) metrics->ScheduleRun(job, observe::RunResult::kSkipped);
  logging::Printf("跳过定时任务[%s]: 上一次运行仍在进行（开始于 %s）", JobName(job),
                  absl::FormatTime("%Y/%m/%d %H:%M:%S", running_since, absl::LocalTimeZone()));
}

JobRunner::JobRunner(observe::Job job, observe::Metrics* metrics) : job_(job), metrics_(metrics) {}

JobRunner::~JobRunner() { Stop(); }

bool JobRunner::Begin() {
  if (stopped_) return false;
  if (running_) {
    internal::LogSkip(metrics_, job_, since_);
    return false;
  }
  running_ = true;
  since_ = absl::Now();
  return true;
}

void JobRunner::Finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
  }
  cv_.notify_all();
}

bool JobRunner::Start(std::function<void()> run) {
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!Begin()) return false;
    // The previous run's thread has ended its run (or is about to return).
    previous.swap(thread_);
    thread_ = std::thread([this, run = std::move(run)]() mutable {
      // What the run holds goes before the run counts as ended.
      std::function<void()>(std::move(run))();
      Finish();
    });
  }
  if (previous.joinable()) previous.join();
  return true;
}

bool JobRunner::Run(const std::function<void()>& run) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!Begin()) return false;
  }
  absl::Cleanup finish = [this] { Finish(); };
  run();
  return true;
}

void JobRunner::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  WaitIdle();
  std::thread last;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last.swap(thread_);
  }
  if (last.joinable()) last.join();
}

void JobRunner::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !running_; });
}

namespace {

// One run of `job` with `generation`, under a claim of `lease` (which a
// report's delivery must hold to start): it ends once that delivery ended.
void RunJob(observe::Job job, const Generation& generation, const Services& services, const ha::Lease* lease) {
  if (services.metrics != nullptr) services.metrics->ScheduleLastRun(job, absl::Now());
  if (job == observe::Job::kCleanup) {
    runCleanupJob(generation.config, services);
    return;
  }
  if (lease == nullptr) {
    runReportJob(generation, services);
    return;
  }
  auto hold = std::make_shared<delivery::Hold>([lease] { return lease->Held(); });
  runReportJob(generation, services, hold);
  hold->WaitEnded();
}

// A due time of `job` that this replica claims or may not run: one log line
// and one count for the latter. The run itself, and a takeover of the due
// time later, go through `runner`; a takeover with the generation `current`
// gives then.
void RunClaimed(ha::Coordinator& coordinator, const Services& services, std::shared_ptr<const Generation> generation,
                observe::Job job, absl::Time due, std::weak_ptr<JobRunner> runner, Current current) {
  observe::Metrics* const metrics = services.metrics;
  ha::Job claimed;
  claimed.run = [&generation, &services, job](const ha::Lease& lease) { RunJob(job, *generation, services, &lease); };
  claimed.takeover = [runner = std::move(runner), current = std::move(current), services,
                      job](const ha::Job::Claimer& claim) {
    const std::shared_ptr<JobRunner> runs = runner.lock();
    if (runs == nullptr) return;  // its schedules are gone
    runs->Run([&] {
      claim([&](const ha::Lease& lease) {
        const std::shared_ptr<const Generation> in_force = current();
        RunJob(job, *in_force, services, &lease);
      });
    });
  };
  const ha::Claim claim =
      coordinator.Run(generation->config.ProjectName, JobName(job), due, std::move(claimed));
  const std::string when = absl::FormatTime("%Y/%m/%d %H:%M:%S", due, absl::LocalTimeZone());
  switch (claim.result) {
    case ha::Claim::Result::kRun:
      return;
    case ha::Claim::Result::kPeer:
      // The due time was kept, by a peer: not a missed run here.
      if (metrics != nullptr) {
        metrics->ScheduleLastRun(job, absl::Now());
        metrics->ScheduleRun(job, observe::RunResult::kSkippedPeer);
      }
      logging::Printf("定时任务[%s] %s skipped: run by %s", JobName(job), when, textform::Inert(claim.peer));
      return;
    case ha::Claim::Result::kNoQuorum:
      if (metrics != nullptr) metrics->ScheduleRun(job, observe::RunResult::kNoQuorum);
      logging::Printf("定时任务[%s] %s not run: etcd could not grant the claim: %s", JobName(job), when,
                      textform::Inert(claim.reason));
      return;
    case ha::Claim::Result::kRunWithoutQuorum:
      if (metrics != nullptr) metrics->ScheduleRun(job, observe::RunResult::kRunWithoutQuorum);
      logging::Printf("定时任务[%s] %s run without a claim: etcd could not grant it: %s", JobName(job), when,
                      textform::Inert(claim.reason));
      return;
  }
}

// Gives `scheduler` its job, whose runs go through `runner`: with high
// availability on, only the due times this replica claims (due times of
// "@every" then counted from the Unix epoch, so that every replica has the
// same ones).
absl::Status AddJob(cron::Scheduler& scheduler, const std::string& expr, observe::Job job,
                    std::shared_ptr<const Generation> generation, const Services& services,
                    std::shared_ptr<JobRunner> runner, Current current) {
  ha::Coordinator* coordinator = generation->config.HighAvailability.Enabled ? services.coordinator : nullptr;
  if (coordinator == nullptr) {
    return scheduler.AddFunc(expr, [runner, generation, services, job] {
      runner->Start([generation, services, job] { RunJob(job, *generation, services, nullptr); });
    });
  }
  absl::StatusOr<std::unique_ptr<cron::Schedule>> schedule = cron::ParseAligned(expr);
  if (!schedule.ok()) return schedule.status();
  return scheduler.AddFunc(*std::move(schedule), [coordinator, generation, services, job, runner,
                                                  current](absl::Time due) {
    // A run must not keep its own runner.
    runner->Start([=, runs = std::weak_ptr<JobRunner>(runner)] {
      RunClaimed(*coordinator, services, generation, job, due, runs, current);
    });
  });
}

}  // namespace

Schedules internal::setupSchedules(std::shared_ptr<const Generation> generation, const Services& services,
                                   const JobRuns& runs) {
  const config::Config& config = generation->config;
  Schedules schedules;
  schedules.report_runs = runs.report;
  schedules.cleanup_runs = runs.cleanup;
  observe::Metrics* const metrics = services.metrics;
  if (metrics != nullptr) {
    metrics->ScheduleEnabled(observe::Job::kReport, false);
    metrics->ScheduleEnabled(observe::Job::kCleanup, false);
    metrics->ScheduleNextRun(observe::Job::kReport, absl::InfiniteFuture());
    metrics->ScheduleNextRun(observe::Job::kCleanup, absl::InfiniteFuture());
  }
  // The calendar says when the next run is due, so that a missed run can be
  // told from a quiet day.
  auto next = [metrics](observe::Job job) {
    return [metrics, job](absl::Time at) {
      if (metrics != nullptr) metrics->ScheduleNextRun(job, at);
    };
  };
  if (config.CronSchedule.empty()) {
    logging::Print("未配置定时任务，请手动触发生成报告");
  } else {
    auto scheduler = std::make_unique<cron::Scheduler>();
    absl::Status added =
        AddJob(*scheduler, config.CronSchedule, observe::Job::kReport, generation, services, runs.report, runs.current);
    scheduler->OnNext(next(observe::Job::kReport));
    if (!added.ok()) {
      logging::Printf("设置定时任务失败: %s", added.message());
    } else {
      scheduler->Start();
      if (metrics != nullptr) metrics->ScheduleEnabled(observe::Job::kReport, true);
      logging::Printf("已启动定时任务，执行计划: %s", config.CronSchedule);
      schedules.report = std::move(scheduler);
    }
  }

  if (!config.ReportCleanup.Enabled) return schedules;
  const std::string& expr =
      config.ReportCleanup.CronSchedule.empty() ? config.CronSchedule : config.ReportCleanup.CronSchedule;
  if (expr.empty()) {
    logging::Print("未配置任何定时任务计划，请手动清理报告");
    return schedules;
  }
  auto scheduler = std::make_unique<cron::Scheduler>();
  absl::Status added = AddJob(*scheduler, expr, observe::Job::kCleanup, generation, services, runs.cleanup, runs.current);
  scheduler->OnNext(next(observe::Job::kCleanup));
  if (!added.ok()) {
    logging::Printf("设置清理定时任务失败: %s", added.message());
    return schedules;
  }
  scheduler->Start();
  if (metrics != nullptr) metrics->ScheduleEnabled(observe::Job::kCleanup, true);
  logging::Printf("已启动清理定时任务，执行计划: %s", expr);
  schedules.cleanup = std::move(scheduler);
  return schedules;
}

Schedules setupSchedules(std::shared_ptr<const Generation> generation, const Services& services) {
  internal::JobRuns runs{std::make_shared<JobRunner>(observe::Job::kReport, services.metrics),
                         std::make_shared<JobRunner>(observe::Job::kCleanup, services.metrics),
                         [generation] { return generation; }};
  return internal::setupSchedules(std::move(generation), services, runs);
}

namespace {

// A place among the collections for a request, or the 503 answer.
std::optional<limit::Limiter::Slot> AcquireForRequest(limit::Limiter& collections, const http::Request& r,
                                                      http::Response& w) {
  std::optional<limit::Limiter::Slot> slot = collections.Acquire(limit::Limiter::Queue::kBounded);
  if (slot) return slot;
  w.SetHeader("Retry-After", "5");
  http::Error(w, "Too many requests in progress", 503);
  logging::Printf("Too many requests in progress: %s from %s refused", textform::Inert(r.path), r.remote_addr);
  return std::nullopt;
}

}  // namespace

http::Handler makeReportHandler(Current current, const Services& services) {
  return [current = std::move(current), services](const http::Request& r, http::Response& w) {
    std::optional<limit::Limiter::Slot> slot = AcquireForRequest(services.collections, r, w);
    if (!slot) return;
    const std::shared_ptr<const Generation> generation = current();
    Step failed_at = Step::kCollect;
    absl::StatusOr<report::Published> published =
        ProduceReport(*generation, services, observe::Trigger::kRequest, &failed_at);
    if (!published.ok()) {
      if (failed_at == Step::kCollect) {
        http::Error(w, "Failed to collect metrics", 500);
        logging::Printf("Error collecting metrics: %s", published.status().message());
      } else {
        http::Error(w, "Failed to generate report", 500);
        logging::Printf("Error generating report: %s", published.status().message());
      }
      return;
    }
    // The route serves dirs.Reports as /reports/, wherever that directory is.
    http::Redirect(r, w, "/reports/" + published->PageName(), 303);
  };
}

http::Handler makeStatusHandler(Current current, const Services& services) {
  return [current = std::move(current), services](const http::Request& r, http::Response& w) {
    std::optional<limit::Limiter::Slot> slot = AcquireForRequest(services.collections, r, w);
    if (!slot) return;
    const std::shared_ptr<const Generation> generation = current();
    const absl::Time start = absl::Now();
    observe::Metrics* const metrics = services.metrics;
    absl::Cleanup timed = [metrics, start] {
      if (metrics != nullptr) metrics->DashboardFinished(absl::Now() - start);
    };
    status::DayCache* cache = services.day_cache;
    if (cache != nullptr && !generation->config.DashboardCache) {
      cache->Clear();  // turned off by a reload: nothing kept for later
      cache = nullptr;
    }
    absl::StatusOr<status::StatusData> data =
        status::CollectMetricStatus(*generation->client.API, generation->config, cache);
    if (data.ok() && cache != nullptr && metrics != nullptr) {
      metrics->DashboardCacheLookups(data->CacheHits, data->CacheMisses);
    }
    // CollectMetricStatus never fails today; its signature allows it, and
    // this is the route's documented answer if it ever does.
    if (!data.ok()) {
      http::Error(w, "Failed to collect status data", 500);
      logging::Printf("Error collecting status data: %s", data.status().message());
      return;
    }
    absl::StatusOr<tmpl::Template> page = status::parseStatusTemplate(services.dirs.Templates);
    if (!page.ok()) {
      http::Error(w, "Failed to parse template", 500);
      logging::Printf("Error parsing template: %s", page.status().message());
      return;
    }
    // Rendered into memory first: a failure midway answers a clean 500
    // instead of half a page.
    std::string out;
    if (absl::Status s = page->Execute(&out, status::CopyToValue(*data)); !s.ok()) {
      http::Error(w, "Failed to render template", 500);
      logging::Printf("Error rendering template: %s", s.message());
      return;
    }
    w.Write(out);
  };
}

void setupRoutes(http::Mux& mux, Current current, const Services& services) {
  observe::Metrics* const metrics = services.metrics;
  if (metrics != nullptr) metrics->MeasureReportsIn(services.dirs.Reports, report::IsPageName);
  mux.Handle("/getreport", observe::InstrumentHandler("/getreport", makeReportHandler(current, services), metrics));
  mux.Handle("/reports/",
             observe::InstrumentHandler(
                 "/reports/", http::StripPrefix("/reports/", http::FileServer(services.dirs.Reports)), metrics));
  mux.Handle("/status", observe::InstrumentHandler("/status", makeStatusHandler(current, services), metrics));
}

void setupRoutes(http::Mux& mux, const metrics::Collector& collector,
                 std::shared_ptr<const prometheus::PrometheusAPI> client, const config::Config& config,
                 const Services& services) {
  auto fixed = std::make_shared<Generation>();
  fixed->config = config;
  fixed->client = prometheus::Client{std::move(client)};
  fixed->collector = metrics::NewCollector(collector.Client, fixed->config);
  fixed->delivery = std::make_shared<const delivery::Settings>(fixed->config, services.metrics);
  setupRoutes(mux, [fixed = std::shared_ptr<const Generation>(fixed)] { return fixed; }, services);
}

void drain(limit::Limiter& collections, Runtime& runtime, absl::Duration grace) {
  collections.Close();
  if (!collections.WaitIdle(absl::Now() + grace)) cancel::CancelAll();
  // Each scheduler joins its loop and its run in progress, which now ends
  // soon: it was refused a place, or finishes, or was cancelled.
  runtime.Stop();
}

}  // namespace app
