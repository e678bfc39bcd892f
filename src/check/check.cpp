/*
 * Judges a configuration file, the two page templates and the configured queries, and returns what
 * it finds as a list of Finding records. A configuration check reads the file first, lists unknown
 * keys, runs the semantic checks over the decoded configuration and last sorts the findings by
 * line. Lines come from the source map that config::ReadConfig fills, looked up by key path, so a
 * configuration and its map must stem from the same read. The band notes and the query check rate
 * values with the functions of both the report and the dashboard, so that their text shows what
 * each side would say.
 */
#include "check/check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "base/textform/textform.h"
#include "base/cron/cron.h"
#include "delivery/webhook.h"
#include "metrics/metrics.h"
#include "report/report.h"
#include "status/status.h"

namespace check {
namespace {

// The names as one text, for the message on an unknown threshold_type. kKindList in Metrics holds
// the same six for the spelling hint, so a new kind has to go into both.
constexpr std::string_view kKinds = "greater, greater_equal, less, less_equal, equal, not_equal";

std::string_view SeverityName(Severity s) {
  switch (s) {
    case Severity::kError:
      return "error";
    case Severity::kWarning:
      return "warning";
    case Severity::kInfo:
      return "info";
  }
  // Reached only by a value outside the enumeration, which then reads as the gravest severity.
  return "error";
}

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of neighbouring letters each cost one.
size_t Distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of `a` and the first j of `b`. Row 0 and
  // column 0 stand for the empty prefix, hence the extra one in each size. Letters outside ASCII
  // take several bytes and so can cost more than one edit.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Against an empty prefix each letter costs one deletion here, and one insertion in the loop
  // after it.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours equal crosswise: for "qurey" and "query" this holds at i = 4, j = 4, where
      // d[2][2] + 1 = 1 replaces the 2 that two substitutions would cost. The test for i and j
      // above 1 keeps the indexes from running below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The hint to append to a message, or an empty string when nothing is near. A `limit` above 0 can
// only tighten the bound Nearest sets by the word's length: a word of 12 letters gets through
// Nearest with up to 4 edits, and a limit of 2 drops it from the third on.
std::string DidYouMean(std::string_view word, const std::vector<std::string_view>& candidates,
                       size_t limit = 0) {
  std::string_view near = Nearest(word, candidates);
  if (limit > 0 && !near.empty() && Distance(word, near) > limit) near = {};
  return near.empty() ? "" : absl::StrFormat("; did you mean `%s`?", near);
}

std::string_view SectionName(config::Section s) {
  switch (s) {
    case config::Section::kTop:
      return "at the top level";
    case config::Section::kReportCleanup:
      return "report_cleanup";
    case config::Section::kMetricType:
      return "a metric type";
    case config::Section::kMetric:
      return "a metric";
    case config::Section::kDelivery:
      return "delivery";
    case config::Section::kWebhook:
      return "a webhook";
    case config::Section::kEmail:
      return "an e-mail receiver";
    case config::Section::kMailTLSConfig:
      return "tls_config";
    case config::Section::kHighAvailability:
      return "high_availability";
    case config::Section::kKVStore:
      return "high_availability.kvstore";
    case config::Section::kEtcd:
      return "high_availability.kvstore.etcd";
  }
  return "";
}

// Collects the findings of one configuration file.
class ConfigChecker {
 public:
  explicit ConfigChecker(std::string file) : file_(std::move(file)) {}

  // Call it once per object: it moves findings_ out at the end, and nothing here resets the source
  // map.
  std::vector<Finding> Run();

 private:
  // A line of 0 means that no line is known, and Format then leaves it out. `refuses` is set for
  // the findings whose text says that the service refuses the file.
  void Add(int line, Severity s, std::string message, bool refuses = false) {
    findings_.push_back(Finding{file_, line, s, std::move(message), refuses});
  }
  // The line of the key at `path`, else of `fallback`, else 0.
  int Line(const std::string& path, const std::string& fallback = "") const {
    // A key the file does not write has no entry in the map. Callers therefore pass the enclosing
    // item as `fallback`, so that a finding about an absent key still points near the right place.
    if (auto it = map_.lines.find(path); it != map_.lines.end()) return it->second;
    if (auto it = map_.lines.find(fallback); it != map_.lines.end()) return it->second;
    return 0;
  }
  void UnknownKeys();
  void Address(const config::Config& c);
  void Schedules(const config::Config& c);
  void Cleanup(const config::Config& c);
  void Metrics(const config::Config& c);
  // Each webhook's body_template opens and parses.
  void Webhooks(const config::Config& c);
  // A written threshold of 0 with a "greater" kind and no warning level.
  void Bands(const config::MetricConfig& metric, const std::string& mpath);

  std::string file_;
  // Filled by ReadConfig in Run, also when the file is refused. Besides giving lines it tells a
  // key that was written from one that merely holds its default.
  config::SourceMap map_;
  std::vector<Finding> findings_;
};

std::vector<Finding> ConfigChecker::Run() {
  // The map carries more than lines: the unknown keys and, after a refusal, the single problems
  // and whatever could be decoded all the same.
  absl::StatusOr<config::Config> loaded = config::ReadConfig(file_, &map_);
  // Runs before the outcome is looked at, so that misspelt keys are listed for a refused file too.
  UnknownKeys();
  auto semantics = [this](config::Config& c) {
    // The environment's address replaces the one in the file, which is why the configuration comes
    // by non-const reference. This has to precede Address, which would otherwise judge an address
    // that is not used.
    if (std::optional<std::string> env = config::EnvironmentURL()) c.PrometheusURL = *env;
    Address(c);
    Schedules(c);
    Cleanup(c);
    Metrics(c);
    Webhooks(c);
  };
  if (!loaded.ok()) {
    if (map_.errors.empty()) {
      // The file itself could not be read.
      Add(0, Severity::kError, absl::StrCat("the service refuses this file: ", loaded.status().message()), true);
    }
    // Findings carry no key path, so the line is what ties them to an error. A sound key written
    // on the same line as a broken one therefore loses its semantic findings as well.
    std::set<int> error_lines;
    for (const config::SourceMap::Problem& p : map_.errors) {
      Add(p.line, Severity::kError, absl::StrCat("the service refuses this file: ", p.text), true);
      error_lines.insert(p.line);
    }
    // Refused for type errors only: the rest of the file is judged as well,
    // so that one pass shows every mistake. A key that did not decode holds
    // its default, whose findings would be about nothing the file says:
    // those on the line of an error are left out.
    if (map_.decoded) {
      // The errors themselves and the unknown keys are already in the list. The erasure starts
      // behind them, or it would remove the very errors whose lines it compares with.
      const size_t before = findings_.size();
      semantics(*map_.decoded);
      findings_.erase(std::remove_if(findings_.begin() + static_cast<std::ptrdiff_t>(before), findings_.end(),
                                     [&](const Finding& f) { return f.line > 0 && error_lines.contains(f.line); }),
                      findings_.end());
    }
  } else {
    semantics(*loaded);
  }
  // Stable, so that findings on one line keep the order in which the checks added them. Those
  // without a line come first.
  std::stable_sort(findings_.begin(), findings_.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
  // A member is not moved by a plain return; without std::move the whole list would be copied.
  return std::move(findings_);
}

void ConfigChecker::UnknownKeys() {
  for (const config::SourceMap::Unknown& u : map_.unknown) {
    // A recorded parent is more exact than the kind of section, so the section's phrase serves
    // only when there is none.
    std::string where = u.parent.empty() ? std::string(SectionName(u.section)) : "in " + u.parent;
    Add(u.line, Severity::kError,
        absl::StrFormat("unknown key `%s` %s: the service ignores it%s", u.key, where,
                        DidYouMean(u.key, config::KnownKeys(u.section))));
  }
}

void ConfigChecker::Address(const config::Config& c) {
  const bool from_env = config::EnvironmentURL().has_value();
  const int url_line = from_env ? 0 : Line("prometheus_url");
  // The client is built only to learn whether the address is accepted, and is dropped at the end
  // of the method.
  absl::StatusOr<prometheus::Client> client = prometheus::NewClient(c);
  if (!client.ok()) {
    Add(url_line, Severity::kError,
        absl::StrCat("the service refuses this file: initializing Prometheus client: ", client.status().message(),
                     from_env ? " (the address comes from PROMETHEUS_URL)" : ""),
        true);
  } else if (c.PrometheusURL.empty()) {
    // Here the client was built in spite of the empty address: the file loads and only the queries
    // suffer, hence a warning and not a refusal.
    Add(url_line, Severity::kWarning,
        "prometheus_url is empty and PROMETHEUS_URL is not set: every query will fail");
  }

  if (absl::StatusOr<report::Dirs> dirs = report::NamedDirs(c.TemplatesDir, c.ReportsDir); !dirs.ok()) {
    // Which of the two directories failed shows only in the message, so the key is read off its
    // beginning. A message that does not start with templates_dir is put down to reports_dir.
    const std::string key = absl::StartsWith(dirs.status().message(), "templates_dir") ? "templates_dir"
                                                                                          : "reports_dir";
    Add(Line(key), Severity::kError,
        absl::StrCat("the service does not start with this file here: ", dirs.status().message()));
  }

  if (!c.ListenAddress.empty()) {
    std::string host = c.ListenAddress;
    // inet_pton takes no brackets, so "[::1]" is tested as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr a4;
    in6_addr a6;
    // inet_pton returns 1 only for a complete numeric address. Whatever else is written, an
    // address with a port included, counts as a name to be looked up.
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1 && inet_pton(AF_INET6, host.c_str(), &a6) != 1) {
      Add(Line("listen_address"), Severity::kWarning,
          absl::StrFormat("listen_address `%s` is not an IP address: the service looks the name up at start-up "
                          "and stops if it cannot (the port comes from -port, not from this key)",
                          c.ListenAddress));
    }
  }
}

void ConfigChecker::Schedules(const config::Config& c) {
  if (!c.CronSchedule.empty()) {
    if (absl::StatusOr<std::unique_ptr<cron::Schedule>> s = cron::Parse(c.CronSchedule); !s.ok()) {
      // Without a schedule of its own the cleanup runs on cron_schedule, so one bad expression can
      // stop both jobs.
      const bool also_cleanup = c.ReportCleanup.Enabled && c.ReportCleanup.CronSchedule.empty();
      Add(Line("cron_schedule"), Severity::kError,
          absl::StrFormat("cron_schedule `%s` is refused by the scheduler: %s; the service would run without "
                          "scheduled reports%s",
                          c.CronSchedule, s.status().message(), also_cleanup ? " and without cleanup" : ""));
    }
  }
  // A bad expression under a disabled cleanup is passed over. An empty one is no error here;
  // Cleanup judges whether some schedule is left to run on.
  if (c.ReportCleanup.Enabled && !c.ReportCleanup.CronSchedule.empty()) {
    if (absl::StatusOr<std::unique_ptr<cron::Schedule>> s = cron::Parse(c.ReportCleanup.CronSchedule); !s.ok()) {
      Add(Line("report_cleanup.cron_schedule"), Severity::kError,
          absl::StrFormat("report_cleanup.cron_schedule `%s` is refused by the scheduler: %s; the service would "
                          "run without cleanup",
                          c.ReportCleanup.CronSchedule, s.status().message()));
    }
  }
}

void ConfigChecker::Cleanup(const config::Config& c) {
  const config::ReportCleanup& r = c.ReportCleanup;
  if (!r.Enabled) return;
  // max_age may be absent, and the finding then goes to the line that switches the cleanup on.
  const int line = Line("report_cleanup.max_age", "report_cleanup.enabled");
  // r.MaxAge is a plain number and cannot show whether the key was written. The source map can, so
  // an omitted key and a written 0 get different messages.
  if (!map_.lines.contains("report_cleanup.max_age")) {
    Add(line, Severity::kError,
        "report_cleanup is enabled without max_age, which then counts as 0 days: every report will be deleted "
        "at the next run");
  } else if (r.MaxAge <= 0) {
    Add(line, Severity::kError,
        absl::StrFormat("report_cleanup.max_age is %d: every report will be deleted at the next run", r.MaxAge));
  }
  // One of the two schedules is enough, since the cleanup falls back to the general one.
  if (r.CronSchedule.empty() && c.CronSchedule.empty()) {
    Add(Line("report_cleanup.enabled"), Severity::kWarning,
        "report_cleanup is enabled but neither report_cleanup.cron_schedule nor cron_schedule is set: "
        "no cleanup will run");
  }
}

void ConfigChecker::Metrics(const config::Config& c) {
  if (c.MetricTypes.empty()) {
    Add(Line("metric_types"), Severity::kWarning,
        "metric_types is empty: every report and the dashboard will be empty");
    return;
  }
  static const std::vector<std::string_view> kKindList = {"greater", "greater_equal", "less",
                                                          "less_equal", "equal", "not_equal"};
  // Type name to the line where it first appears. emplace leaves an existing entry alone, so a
  // third copy is still reported against the first one and not against the second.
  std::map<std::string, int> type_lines;
  for (size_t t = 0; t < c.MetricTypes.size(); ++t) {
    const config::MetricType& type = c.MetricTypes[t];
    // The path under which the source map keeps this item, counted from 0: the second type is
    // metric_types[1], and the name of its first metric is metric_types[1].metrics[0].name.
    const std::string tpath = absl::StrFormat("metric_types[%d]", t);
    if (auto [it, added] = type_lines.emplace(type.Type, Line(tpath + ".type", tpath)); !added) {
      Add(Line(tpath + ".type", tpath), Severity::kWarning,
          absl::StrFormat("metric type `%s` appears again (first at line %d): the report keeps only this later "
                          "one, the dashboard shows both",
                          type.Type, it->second));
    }
    if (type.Metrics.empty()) {
      Add(Line(tpath + ".metrics", tpath), Severity::kWarning,
          absl::StrFormat("metric type `%s` has no metrics", type.Type));
    }
    // Made anew for each type: the same metric name in two different types is no clash.
    std::map<std::string, int> name_lines;
    for (size_t m = 0; m < type.Metrics.size(); ++m) {
      const config::MetricConfig& metric = type.Metrics[m];
      const std::string mpath = absl::StrFormat("%s.metrics[%d]", tpath, m);
      if (auto [it, added] = name_lines.emplace(metric.Name, Line(mpath + ".name", mpath)); !added) {
        Add(Line(mpath + ".name", mpath), Severity::kWarning,
            absl::StrFormat("metric `%s` appears twice in type `%s` (first at line %d): in the report the later "
                            "one replaces the earlier",
                            metric.Name, type.Type, it->second));
      }
      if (metric.Query.empty()) {
        Add(Line(mpath + ".query", mpath), Severity::kError,
            absl::StrFormat("metric `%s` has an empty query: it fails on every report and every dashboard day",
                            metric.Name));
      }
      if (metric.Labels.empty()) {
        Add(Line(mpath + ".labels", mpath), Severity::kWarning,
            absl::StrFormat("metric `%s` has no labels: the report shows no label columns for it", metric.Name));
      }
      const int kind_line = Line(mpath + ".threshold_type", mpath);
      // Kind is the decoded value and ThresholdType the text behind it; the message quotes the
      // text, which is also what the spelling hint starts from.
      if (metric.Kind == config::ThresholdKind::kUnknown) {
        Add(kind_line, Severity::kError,
            absl::StrFormat("threshold_type `%s` of metric `%s` is not one of %s: the report rates every value "
                            "of it normal, the dashboard treats it as greater%s",
                            metric.ThresholdType, metric.Name, kKinds,
                            DidYouMean(metric.ThresholdType, kKindList, 2)));
      } else if (metric.Kind == config::ThresholdKind::kNotEqual) {
        Add(kind_line, Severity::kWarning,
            absl::StrFormat("threshold_type `not_equal` of metric `%s` is known to the dashboard only: the report "
                            "rates every value of it normal",
                            metric.Name));
      } else {
        // Only kinds that both the report and the dashboard rate get here. The two branches above
        // have already added a finding on how the sides differ.
        Bands(metric, mpath);
      }
    }
  }
}

void ConfigChecker::Webhooks(const config::Config& c) {
  for (size_t i = 0; i < c.Delivery.Webhooks.size(); ++i) {
    const config::WebhookConfig& hook = c.Delivery.Webhooks[i];
    // Without a body_template there is nothing to open or parse.
    if (hook.BodyTemplate.empty()) continue;
    // The lookup counts from 0 and the message from 1: the first webhook is delivery.webhooks[0]
    // here and "webhook 1" in the text.
    const std::string path = absl::StrFormat("delivery.webhooks[%d]", i);
    if (absl::Status s = delivery::CheckBodyTemplate(hook.BodyTemplate); !s.ok()) {
      Add(Line(path + ".body_template", path), Severity::kError,
          absl::StrFormat("webhook %d: %s: every delivery to it will fail", i + 1, s.message()));
    }
  }
}

// A "greater" check of errors (threshold: 0) is yellow in every report:
// the report's band starts at 0.8 × 0.
void ConfigChecker::Bands(const config::MetricConfig& m, const std::string& mpath) {
  const bool greater = m.Kind == config::ThresholdKind::kGreater || m.Kind == config::ThresholdKind::kGreaterEqual;
  // A threshold that is 0 only because the key was left out is not in the source map and is passed
  // over. BandNotes repeats this test to stay silent on the same metrics, so the two have to
  // change together.
  if (!greater || m.Threshold != 0 || m.WarningThreshold || !map_.lines.contains(mpath + ".threshold")) return;
  Add(Line(mpath + ".threshold"), Severity::kWarning,
      absl::StrFormat("metric `%s` has threshold 0 and no warning_threshold: a value of 0 reads warning every day "
                      "in the report (its band starts at 0.8 × threshold), normal on the dashboard; with "
                      "warning_threshold: 0 it reads normal in both and critical above 0",
                      m.Name));
}

// A value that one warning band holds and the other does not, or none.
std::optional<double> Disagreement(const config::MetricConfig& m, std::string_view* report,
                                   std::string_view* dashboard) {
  // 0.85 × and 1.15 × the threshold lie between 0.8 × and 0.9 ×, and between
  // 1 ÷ 0.9 × and 1.2 ×; 0 is where a threshold of 0 differs.
  for (double factor : {0.85, 1.15, 0.0, 0.95, 1.05, 1.0}) {
    // For a "greater" threshold of 80 the first probe is 0.85 × 80 = 68. That lies above the
    // report's warning level of 64 and below the dashboard's of 72, so the report warns and the
    // dashboard does not.
    double value = 0;
    // Rounded to six significant digits and read back, so that both sides rate a short number fit
    // for the note and not one with a long binary tail.
    if (!absl::SimpleAtod(absl::StrFormat("%.6g", factor * m.Threshold), &value)) continue;
    *report = metrics::getStatus(value, m.Threshold, m.Kind, m.WarningThreshold);
    *dashboard = status::checkThreshold(value, m.Threshold, m.Kind, m.WarningThreshold);
    // "critical" in the report and "abnormal" on the dashboard count as the same verdict in two
    // vocabularies, so this pair alone is no disagreement.
    if (*report != *dashboard && !(*report == "critical" && *dashboard == "abnormal")) return value;
  }
  // The out parameters still hold the words for the last probe here, so a caller may read them
  // only when a value came back.
  return std::nullopt;
}

// "template: report.html:12:3: ..." → 12.
int TemplateLine(const std::string& message) {
  // Compiled on the first call and kept. The name part stops at the first colon after it, so the
  // number caught is the line and not the column: 12 and not 3 in the example above.
  static const std::regex kLine("^template: [^:]*:([0-9]+)");
  std::smatch m;
  if (std::regex_search(message, m, kLine)) return std::stoi(m[1].str());
  // No position in the message; Format then prints the finding without a line.
  return 0;
}

// The words a report and a dashboard give a value, as one text.
std::string Statuses(double value, const config::MetricConfig& m) {
  return absl::StrFormat("report %s, dashboard %s", metrics::getStatus(value, m.Threshold, m.Kind, m.WarningThreshold),
                         status::checkThreshold(value, m.Threshold, m.Kind, m.WarningThreshold));
}

}  // namespace

std::string Format(const Finding& f) {
  if (f.line <= 0) return absl::StrFormat("%s: %s: %s", f.file, SeverityName(f.severity), f.message);
  return absl::StrFormat("%s:%d: %s: %s", f.file, f.line, SeverityName(f.severity), f.message);
}

// Returns an empty view when no candidate is near enough. Otherwise the result points into the
// text behind `candidates` and must not outlive it.
std::string_view Nearest(std::string_view word, const std::vector<std::string_view>& candidates) {
  std::string_view best;
  size_t best_distance = 0;
  for (std::string_view c : candidates) {
    size_t d = Distance(word, c);
    // A later candidate must be strictly nearer to win, so of several equally near ones the first
    // in the list is returned.
    if (best.empty() || d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  // Close enough to be a slip of the keyboard, not another word.
  const size_t limit = std::max<size_t>(2, word.size() / 3);
  // A distance of 0 means that the word is itself a candidate and needs no hint. By the limit,
  // words of up to 8 letters may be 2 edits away and one of 9 letters 3.
  if (best.empty() || best_distance == 0 || best_distance > limit) return {};
  return best;
}

// A new checker for each call, so nothing carries over from one file to the next.
std::vector<Finding> CheckConfigFile(const std::string& path) { return ConfigChecker(path).Run(); }

// Gives at most one note per metric, built on the first probe that Disagreement finds.
std::vector<Finding> BandNotes(const std::string& path) {
  std::vector<Finding> notes;
  config::SourceMap map;
  absl::StatusOr<config::Config> c = config::ReadConfig(path, &map);
  // Silent on a file that does not load: the reasons are for CheckConfigFile to report.
  if (!c.ok()) return notes;
  for (size_t t = 0; t < c->MetricTypes.size(); ++t) {
    for (size_t i = 0; i < c->MetricTypes[t].Metrics.size(); ++i) {
      const config::MetricConfig& m = c->MetricTypes[t].Metrics[i];
      // Kinds only one side knows have findings of their own.
      if (m.Kind == config::ThresholdKind::kNotEqual || m.Kind == config::ThresholdKind::kUnknown) continue;
      const std::string mpath = absl::StrFormat("metric_types[%d].metrics[%d]", t, i);
      // The warning for a written threshold of 0 already says it.
      if (m.Threshold == 0 && !m.WarningThreshold && map.lines.contains(mpath + ".threshold") &&
          (m.Kind == config::ThresholdKind::kGreater || m.Kind == config::ThresholdKind::kGreaterEqual)) {
        continue;
      }
      std::string_view report, dashboard;
      std::optional<double> value = Disagreement(m, &report, &dashboard);
      if (!value) continue;
      int line = 0;
      // The first path the map knows wins, so a metric that does not write a threshold is placed
      // at its own line.
      for (const std::string& key : {mpath + ".threshold", mpath}) {
        if (auto it = map.lines.find(key); it != map.lines.end()) {
          line = it->second;
          break;
        }
      }
      notes.push_back(Finding{
          path, line, Severity::kInfo,
          absl::StrFormat("metric `%s`: the report and the dashboard warn by different bands: %s%s%s reads %s in "
                          "the report, %s on the dashboard (report: from 0.8 × threshold, or up to 1.2 × for less "
                          "kinds; dashboard: from 0.9 ×, or up to ÷ 0.9); warning_threshold gives both one level",
                          m.Name, textform::Float(*value), m.Unit.empty() ? "" : " ", m.Unit, report, dashboard)});
    }
  }
  return notes;
}

std::vector<Finding> CheckTemplates(const std::string& dir) {
  std::vector<Finding> findings;
  const report::Dirs dirs{.Reports = "reports", .Templates = dir};
  // Keeps failures only. Both templates are tried whatever the first one gives, so one call shows
  // the mistakes of both; this covers parsing, not what may go wrong when a page is filled in.
  auto add = [&](const std::string& name, const absl::Status& s) {
    if (s.ok()) return;
    const std::string message(s.message());
    findings.push_back(Finding{dir + "/" + name, TemplateLine(message), Severity::kError, message});
  };
  add("report.html", report::ParseReportTemplate(dirs).status());
  add("status.html", status::parseStatusTemplate(dirs.Templates).status());
  return findings;
}

// Asks one query per metric, one after the other, so the time taken grows with the number of
// metrics. A failed query or a result of the wrong kind ends the check of that metric only, and
// the findings keep the order of the configuration.
std::vector<Finding> CheckQueries(const std::string& file, const config::Config& config,
                                  const config::SourceMap& map, const prometheus::PrometheusAPI& api) {
  std::vector<Finding> findings;
  for (size_t t = 0; t < config.MetricTypes.size(); ++t) {
    const config::MetricType& type = config.MetricTypes[t];
    for (size_t m = 0; m < type.Metrics.size(); ++m) {
      const config::MetricConfig& metric = type.Metrics[m];
      const std::string path = absl::StrFormat("metric_types[%d].metrics[%d]", t, m);
      // The query's line, else the metric's, else 0: the rule of ConfigChecker::Line, applied to
      // the map passed in.
      int line = 0;
      if (auto it = map.lines.find(path + ".query"); it != map.lines.end()) {
        line = it->second;
      } else if (auto it = map.lines.find(path); it != map.lines.end()) {
        line = it->second;
      }
      const std::string who = absl::StrFormat("metric `%s` of type `%s`", metric.Name, type.Type);
      // Fixes the file and the line, so that all findings on one metric point to the same place.
      auto add = [&](Severity s, std::string message) {
        findings.push_back(Finding{file, line, s, std::move(message)});
      };

      // The time is taken anew for each query, so the metrics are evaluated at slightly different
      // instants.
      absl::StatusOr<prometheus::QueryResult> answer = api.Query(metric.Query, absl::Now());
      if (!answer.ok()) {
        add(Severity::kError, absl::StrFormat("%s: query failed: %s", who, answer.status().message()));
        continue;
      }
      // Null for the other result kinds, such as a scalar or a matrix; only past this test may the
      // samples be read.
      const auto* vector = std::get_if<prometheus::Vector>(&answer->result);
      if (vector == nullptr) {
        add(Severity::kWarning,
            absl::StrFormat("%s: the result is a %s, not a vector: the report leaves the metric out", who,
                            prometheus::KindName(answer->result)));
        continue;
      }
      // Series that lack a configured label, or have it empty or "-", are
      // left out of the report.
      std::vector<std::string> missing_names;
      // Counts series, not labels: a series that lacks two labels adds 1 here, while missing_names
      // takes each label name once over all the series.
      size_t missing_series = 0;
      std::vector<std::string> kept;
      for (const prometheus::Sample& sample : vector->samples) {
        bool complete = true;
        // Goes on after the first missing label, so that the warning can name all of those that
        // are lacking.
        for (const auto& [label, alias] : metric.Labels) {
          const std::string* value = prometheus::FindLabel(sample.metric, label);
          if (value == nullptr || value->empty() || *value == "-") {
            complete = false;
            if (std::find(missing_names.begin(), missing_names.end(), label) == missing_names.end()) {
              missing_names.push_back(label);
            }
          }
        }
        if (!complete) {
          ++missing_series;
          continue;
        }
        kept.push_back(absl::StrFormat("%s = %s: %s", prometheus::FormatLabelSet(sample.metric),
                                       prometheus::FormatValue(sample.value), Statuses(sample.value, metric)));
      }
      // The number includes series that the report leaves out. With 5 answered and 2 incomplete,
      // this says 5 series, the warning below says 2 of 5, and three value lines follow.
      add(Severity::kInfo, absl::StrFormat("%s: %d series", who, vector->samples.size()));
      if (vector->samples.empty()) {
        // An empty answer is not a failed query. What it counts for depends on no_data, so the
        // text follows the level that NoDataOf gives for this metric.
        const config::Escalation no_data = config::NoDataOf(config, metric);
        add(Severity::kWarning,
            no_data == config::Escalation::kNone
                ? absl::StrFormat("%s: the query answers no series: the report shows \"查询无结果\" and judges "
                                  "nothing; set no_data: warning or critical to make that a finding",
                                  who)
                : absl::StrFormat("%s: the query answers no series: the report counts one %s row for it (no_data)",
                                  who, config::EscalationStatus(no_data)));
      }
      if (missing_series > 0) {
        add(Severity::kWarning,
            absl::StrFormat("%s: %d of %d series lack label %s (missing or empty): the report leaves them out", who,
                            missing_series, vector->samples.size(), absl::StrJoin(missing_names, ", ")));
      }
      // Added last, so that a metric's summary and its warnings stand above its values.
      for (const std::string& k : kept) add(Severity::kInfo, absl::StrFormat("%s: %s", who, k));
    }
  }
  return findings;
}

}  // namespace check
