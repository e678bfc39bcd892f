#include "report/report.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <iterator>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "base/cancel/cancel.h"
#include "base/errors/errors.h"
#include "base/fsutil/fsutil.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/textform/textform.h"

namespace report {
namespace {

constexpr char kTemplateName[] = "report.html";
// Every report file's name begins so; the time stamp and the kind follow.
constexpr std::string_view kPrefix = "inspection_report_";

// The larger of two values: +Inf wins even against NaN, otherwise NaN wins,
// and +0 is larger than -0.
double Larger(double a, double b) {
  if (std::isinf(a) && a > 0) return a;
  if (std::isinf(b) && b > 0) return b;
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// The mirror image of Larger: -Inf wins even against NaN, -0 is smaller.
double Smaller(double a, double b) {
  if (std::isinf(a) && a < 0) return a;
  if (std::isinf(b) && b < 0) return b;
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

std::string MetricKey(const std::string& type, const std::string& name) {
  return absl::StrFormat("%s_%s", type, name);
}

tmpl::Value TimeValue(absl::Time t) { return tmpl::Value::Time(t, absl::LocalTimeZone()); }

tmpl::Value StatsValue(const GroupStats& s) {
  return tmpl::Value::MakeRecord({
      {"MaxValue", tmpl::Value::Float(s.MaxValue)},
      {"MinValue", tmpl::Value::Float(s.MinValue)},
      {"Average", tmpl::Value::Float(s.Average)},
      {"AlertCount", tmpl::Value::Int(s.AlertCount)},
      {"CriticalCount", tmpl::Value::Int(s.CriticalCount)},
      {"WarningCount", tmpl::Value::Int(s.WarningCount)},
      {"TotalCount", tmpl::Value::Int(s.TotalCount)},
  });
}

// The report's records as the template reads them: borrowed in place, so a
// report of any size renders without a value per sample, and only the fields
// the template touches are read.

// One field of a record: its name as templates spell it and how to read it.
template <typename T>
struct Field {
  std::string_view name;
  tmpl::Value (*get)(const T&);
};

// A record type served from one table of fields, in declaration order: a
// field is added in one place, with its name beside the code that reads it.
// The table is a template argument, so a read costs one call through it.
template <typename T, const auto& kFields>
class RecordOf final : public tmpl::RecordType {
 public:
  RecordOf() {
    names_.reserve(std::size(kFields));
    for (const Field<T>& f : kFields) names_.emplace_back(f.name);
  }
  const std::vector<std::string>& Names() const override { return names_; }
  tmpl::Value Get(const void* data, size_t i) const override { return kFields[i].get(*static_cast<const T*>(data)); }

 private:
  std::vector<std::string> names_;
};

// A std::vector<T> whose items are records of `type`; `type` must outlive it.
template <typename T>
class ListOf final : public tmpl::ListType {
 public:
  explicit ListOf(const tmpl::RecordType& type) : type_(type) {}
  size_t Size(const void* data) const override { return Items(data).size(); }
  tmpl::Value At(const void* data, size_t i) const override {
    return tmpl::Value::BorrowRecord(type_, &Items(data)[i]);
  }

 private:
  static const std::vector<T>& Items(const void* data) { return *static_cast<const std::vector<T>*>(data); }
  const tmpl::RecordType& type_;
};

constexpr Field<LabelData> kLabelFields[] = {
    {"Name", [](const LabelData& l) { return tmpl::Value::BorrowText(l.Name); }},
    {"Alias", [](const LabelData& l) { return tmpl::Value::BorrowText(l.Alias); }},
    {"Value", [](const LabelData& l) { return tmpl::Value::BorrowText(l.Value); }},
};

const tmpl::ListType& LabelList() {
  static const auto* const kList = new ListOf<LabelData>(*new RecordOf<LabelData, kLabelFields>());
  return *kList;
}

constexpr Field<MetricData> kMetricDataFields[] = {
    {"Instance", [](const MetricData& m) { return tmpl::Value::BorrowText(m.Instance); }},
    {"Name", [](const MetricData& m) { return tmpl::Value::BorrowText(m.Name); }},
    {"Description", [](const MetricData& m) { return tmpl::Value::BorrowText(m.Description); }},
    {"Value", [](const MetricData& m) { return tmpl::Value::Float(m.Value); }},
    {"Threshold", [](const MetricData& m) { return tmpl::Value::Float(m.Threshold); }},
    {"Unit", [](const MetricData& m) { return tmpl::Value::BorrowText(m.Unit); }},
    {"Status", [](const MetricData& m) { return tmpl::Value::BorrowText(m.Status); }},
    {"StatusText", [](const MetricData& m) { return tmpl::Value::BorrowText(m.StatusText); }},
    {"Timestamp", [](const MetricData& m) { return TimeValue(m.Timestamp); }},
    {"Labels", [](const MetricData& m) { return tmpl::Value::BorrowList(LabelList(), &m.Labels); }},
    {"Note", [](const MetricData& m) { return tmpl::Value::BorrowText(m.Note); }},
};

const tmpl::ListType& MetricDataList() {
  static const auto* const kList = new ListOf<MetricData>(*new RecordOf<MetricData, kMetricDataFields>());
  return *kList;
}

using MissingLabel = std::pair<std::string, int64_t>;

constexpr Field<MissingLabel> kMissingLabelFields[] = {
    {"Label", [](const MissingLabel& m) { return tmpl::Value::BorrowText(m.first); }},
    {"Count", [](const MissingLabel& m) { return tmpl::Value::Int(m.second); }},
};

const tmpl::ListType& MissingLabelList() {
  static const auto* const kList = new ListOf<MissingLabel>(*new RecordOf<MissingLabel, kMissingLabelFields>());
  return *kList;
}

constexpr Field<IncompleteCheck> kIncompleteFields[] = {
    {"Type", [](const IncompleteCheck& c) { return tmpl::Value::BorrowText(c.Type); }},
    {"Name", [](const IncompleteCheck& c) { return tmpl::Value::BorrowText(c.Name); }},
    {"Query", [](const IncompleteCheck& c) { return tmpl::Value::BorrowText(c.Query); }},
    {"Cause", [](const IncompleteCheck& c) { return tmpl::Value::BorrowText(c.Cause); }},
    {"Reason", [](const IncompleteCheck& c) { return tmpl::Value::BorrowText(c.Reason); }},
    {"Samples", [](const IncompleteCheck& c) { return tmpl::Value::Int(c.Samples); }},
    {"Dropped", [](const IncompleteCheck& c) { return tmpl::Value::Int(c.Dropped); }},
    {"Kept", [](const IncompleteCheck& c) { return tmpl::Value::Int(c.Samples - c.Dropped); }},
    {"MissingLabels",
     [](const IncompleteCheck& c) { return tmpl::Value::BorrowList(MissingLabelList(), &c.MissingLabels); }},
};

const tmpl::RecordType& IncompleteRecord() {
  static const auto* const kRecord = new RecordOf<IncompleteCheck, kIncompleteFields>();
  return *kRecord;
}

const tmpl::ListType& IncompleteList() {
  static const auto* const kList = new ListOf<IncompleteCheck>(IncompleteRecord());
  return *kList;
}

const tmpl::ListType& VanishedList();
const tmpl::ListType& AppearedList();

}  // namespace

namespace {
const std::shared_ptr<const std::string>& EmptyText() {
  static const auto* const kEmpty = new std::shared_ptr<const std::string>(std::make_shared<const std::string>());
  return *kEmpty;
}
}  // namespace

Text::Text() : text_(EmptyText()) {}
Text::Text(const char* s) : text_(std::make_shared<const std::string>(s)) {}
Text::Text(std::string s) : text_(std::make_shared<const std::string>(std::move(s))) {}
Text::Text(std::string_view s) : text_(std::make_shared<const std::string>(s)) {}

std::vector<const IncompleteCheck*> AllIncomplete(const ReportData& data) {
  std::vector<const IncompleteCheck*> all;
  for (const auto& [type, group] : data.MetricGroups) {
    for (const IncompleteCheck& c : group.Incomplete) all.push_back(&c);
  }
  return all;
}

std::vector<const MetricGroup*> OrderedGroups(const ReportData& data) {
  std::vector<const MetricGroup*> ordered;
  ordered.reserve(data.MetricGroups.size());
  for (const std::string& type : data.GroupOrder) {
    auto it = data.MetricGroups.find(type);
    if (it == data.MetricGroups.end()) continue;
    if (std::find(ordered.begin(), ordered.end(), &it->second) == ordered.end()) ordered.push_back(&it->second);
  }
  for (const auto& [type, group] : data.MetricGroups) {
    if (std::find(ordered.begin(), ordered.end(), &group) == ordered.end()) ordered.push_back(&group);
  }
  return ordered;
}

absl::StatusOr<Dirs> NamedDirs(const std::string& templates_dir, const std::string& reports_dir) {
  Dirs dirs;
  struct Named {
    const char* key;
    const std::string& path;
    std::string& dir;
  };
  for (const Named& n : {Named{"templates_dir", templates_dir, dirs.Templates},
                         Named{"reports_dir", reports_dir, dirs.Reports}}) {
    if (n.path.empty()) continue;
    const std::string context = absl::StrCat(n.key, " ", n.path);
    struct stat st;
    if (::stat(n.path.c_str(), &st) != 0) return errors::Annotate(errors::OsError("stat", n.path, errno), context);
    if (!S_ISDIR(st.st_mode)) return absl::FailedPreconditionError(absl::StrCat(context, ": not a directory"));
    n.dir = n.path;
  }
  return dirs;
}

std::string GetStatusText(std::string_view status) {
  if (status == "warning") return "警告";
  if (status == "critical") return "严重";
  return "正常";
}

namespace internal {

GroupStats ComputeStats(const MetricGroup& group) {
  GroupStats stats;
  double max = -std::numeric_limits<double>::infinity();
  double min = std::numeric_limits<double>::infinity();
  double sum = 0;
  int64_t valued = 0;  // rows with a value: not those standing for no data or a vanished series
  for (const auto& [name, records] : group.MetricsByName) {
    for (const MetricData& m : records) {
      ++stats.TotalCount;
      if (m.Note.empty()) {
        max = Larger(max, m.Value);
        min = Smaller(min, m.Value);
        sum += m.Value;
        ++valued;
      }
      if (m.Status == "warning") {
        ++stats.WarningCount;
        ++stats.AlertCount;
      } else if (m.Status == "critical") {
        ++stats.CriticalCount;
        ++stats.AlertCount;
      }
    }
  }
  if (stats.TotalCount == 0) {
    stats.MaxValue = 0;
    stats.MinValue = std::numeric_limits<double>::max();
    return stats;
  }
  if (valued == 0) {
    stats.MaxValue = stats.MinValue = stats.Average = std::numeric_limits<double>::quiet_NaN();
    return stats;
  }
  stats.MaxValue = max;
  stats.MinValue = min;
  stats.Average = sum / static_cast<double>(valued);
  return stats;
}

namespace {

// Distinct texts in byte order, each with its position.
class SortedTexts {
 public:
  void Add(std::string_view text) {
    if (index_.try_emplace(text, 0).second) texts_.push_back(text);
  }
  void Sort() {
    std::sort(texts_.begin(), texts_.end());
    for (size_t i = 0; i < texts_.size(); ++i) index_[texts_[i]] = i;
  }
  const std::vector<std::string_view>& texts() const { return texts_; }
  // After Sort: the position of a text that was added.
  size_t Position(std::string_view text) const { return index_.find(text)->second; }
  // The sorted texts, leaving this empty.
  std::vector<std::string_view> Take() {
    index_ = {};
    return std::move(texts_);
  }
  // Distinct texts already in byte order: only their positions are indexed.
  void AssignSorted(std::vector<std::string_view> sorted) {
    texts_ = std::move(sorted);
    index_.clear();
    for (size_t i = 0; i < texts_.size(); ++i) index_.emplace(texts_[i], i);
  }

 private:
  absl::flat_hash_map<std::string_view, size_t> index_;
  std::vector<std::string_view> texts_;
};

}  // namespace

void FillChartData(ReportData& data) {
  // Label values are views into the records, deduplicated by hashing before
  // they are sorted: a report holds hundreds of thousands of them, mostly
  // repeats. Only one metric's table is held at a time.
  struct Metric {
    std::string key;
    const std::vector<MetricData>* records;
    std::vector<std::string_view> values;  // every label value of its records, sorted
  };
  std::vector<Metric> metrics;
  std::map<std::string, size_t> last_with_key;
  SortedTexts all_labels;
  for (const auto& [type, group] : data.MetricGroups) {
    for (const auto& [name, records] : group.MetricsByName) {
      SortedTexts values;
      for (const MetricData& r : records) {
        for (const LabelData& l : r.Labels) values.Add(l.Value);
      }
      for (std::string_view v : values.texts()) all_labels.Add(v);
      values.Sort();
      std::string key = MetricKey(group.Type, name);
      last_with_key[key] = metrics.size();
      metrics.push_back({std::move(key), &records, values.Take()});
    }
  }
  all_labels.Sort();

  // Every series has one entry per element of "labels", in that order, so a
  // chart can pair bars and labels by position; null marks label values the
  // metric does not have. A metric's value for a label value is that of its
  // last record whose first label has it, 0 when there is none.
  std::map<std::string, std::string> series_texts;
  std::vector<std::optional<double>> series;
  for (size_t i = 0; i < metrics.size(); ++i) {
    const Metric& metric = metrics[i];
    // Two metrics whose keys coincide ("a_b" + "c", "a" + "b_c") share the
    // label values of the later one.
    const size_t last = last_with_key[metric.key];
    SortedTexts keys;
    if (last == i) {
      keys.AssignSorted(metric.values);
    } else {
      for (std::string_view v : metrics[last].values) keys.Add(v);
      for (const MetricData& r : *metric.records) {
        if (!r.Labels.empty()) keys.Add(r.Labels.front().Value);
      }
      keys.Sort();
    }
    std::vector<double> values(keys.texts().size(), 0);
    for (const MetricData& r : *metric.records) {
      if (!r.Labels.empty()) values[keys.Position(r.Labels.front().Value)] = r.Value;
    }
    for (size_t k = 0; k < values.size(); ++k) {
      logging::Printf("标签值： %s 指标值： %s", textform::Inert(keys.texts()[k]), textform::Float(values[k]));
    }
    series.assign(all_labels.texts().size(), std::nullopt);
    for (size_t k = 0; k < values.size(); ++k) series[all_labels.Position(keys.texts()[k])] = values[k];
    series_texts[metric.key] = json::NumberArray(series);
  }

  data.ChartData["labels"] = json::StringArray(all_labels.texts());
  for (auto& [key, text] : series_texts) data.ChartData[key] = std::move(text);
}

}  // namespace internal

namespace {

// A group's checks as the report lists them: by name, the checks that
// failed (in configuration order) and then those with rows; in
// configuration order, each name's failed records and then its rows.
tmpl::Value ChecksOf(const MetricGroup& group) {
  tmpl::List checks;
  auto failed = [&](const IncompleteCheck& c) {
    checks.push_back(tmpl::Value::MakeRecord({{"Name", tmpl::Value::BorrowText(c.Name)},
                                              {"Failed", tmpl::Value::BorrowRecord(IncompleteRecord(), &c)},
                                              {"Rows", tmpl::Value()}}));
  };
  auto rows = [&](const std::string& name, const std::vector<MetricData>& records) {
    checks.push_back(tmpl::Value::MakeRecord({{"Name", tmpl::Value::BorrowText(name)},
                                              {"Failed", tmpl::Value()},
                                              {"Rows", tmpl::Value::BorrowList(MetricDataList(), &records)}}));
  };
  const auto is_failed = [](const IncompleteCheck& c) { return c.Cause != kSamplesDropped; };
  if (group.CheckOrder.empty()) {
    for (const IncompleteCheck& c : group.Incomplete) {
      if (is_failed(c)) failed(c);
    }
    for (const auto& [name, records] : group.MetricsByName) rows(name, records);
    return tmpl::Value::MakeList(std::move(checks));
  }
  std::vector<std::string_view> done;
  auto list = [&](std::string_view name) {
    if (std::find(done.begin(), done.end(), name) != done.end()) return;
    done.push_back(name);
    for (const IncompleteCheck& c : group.Incomplete) {
      if (c.Name == name && is_failed(c)) failed(c);
    }
    if (auto it = group.MetricsByName.find(std::string(name)); it != group.MetricsByName.end()) {
      rows(it->first, it->second);
    }
  };
  for (const std::string& name : group.CheckOrder) list(name);
  // Whatever the order does not name, by name.
  for (const IncompleteCheck& c : group.Incomplete) list(c.Name);
  for (const auto& [name, records] : group.MetricsByName) list(name);
  return tmpl::Value::MakeList(std::move(checks));
}

}  // namespace

namespace {

constexpr Field<VanishedSeries> kVanishedFields[] = {
    {"Type", [](const VanishedSeries& v) { return tmpl::Value::BorrowText(v.Type); }},
    {"Name", [](const VanishedSeries& v) { return tmpl::Value::BorrowText(v.Name); }},
    {"Labels", [](const VanishedSeries& v) { return tmpl::Value::BorrowList(LabelList(), &v.Labels); }},
    {"Value", [](const VanishedSeries& v) { return tmpl::Value::Float(v.Value); }},
    {"Unit", [](const VanishedSeries& v) { return tmpl::Value::BorrowText(v.Unit); }},
    {"Status", [](const VanishedSeries& v) { return tmpl::Value::BorrowText(v.Status); }},
    {"StatusText", [](const VanishedSeries& v) { return tmpl::Value::Text(GetStatusText(v.Status)); }},
    {"LastSeen", [](const VanishedSeries& v) { return TimeValue(v.LastSeen); }},
    {"Counted", [](const VanishedSeries& v) { return tmpl::Value::BorrowText(v.Counted); }},
    {"CountedText", [](const VanishedSeries& v) {
       return tmpl::Value::Text(v.Counted.empty() ? "不计入" : GetStatusText(v.Counted));
     }},
};

constexpr Field<AppearedSeries> kAppearedFields[] = {
    {"Type", [](const AppearedSeries& a) { return tmpl::Value::BorrowText(a.Type); }},
    {"Name", [](const AppearedSeries& a) { return tmpl::Value::BorrowText(a.Name); }},
    {"Labels", [](const AppearedSeries& a) { return tmpl::Value::BorrowList(LabelList(), &a.Labels); }},
};

const tmpl::ListType& VanishedList() {
  static const auto* const kList = new ListOf<VanishedSeries>(*new RecordOf<VanishedSeries, kVanishedFields>());
  return *kList;
}

const tmpl::ListType& AppearedList() {
  static const auto* const kList = new ListOf<AppearedSeries>(*new RecordOf<AppearedSeries, kAppearedFields>());
  return *kList;
}

// The whole report in one line: its counts, each with the anchor of the
// first place on the page that holds one ("" when there is none).
tmpl::Value VerdictOf(const ReportData& data, const std::vector<const MetricGroup*>& groups) {
  int64_t critical = 0, warning = 0, incomplete = 0;
  std::string critical_at, warning_at, incomplete_at;
  for (const MetricGroup* g : groups) {
    critical += g->Stats.CriticalCount;
    warning += g->Stats.WarningCount;
    incomplete += static_cast<int64_t>(g->Incomplete.size());
    if (incomplete_at.empty() && !g->Incomplete.empty()) incomplete_at = "incomplete";
    if (!critical_at.empty() && !warning_at.empty()) continue;
    auto visit = [&](const std::string& name, const std::vector<MetricData>& rows) {
      for (const MetricData& r : rows) {
        if (critical_at.empty() && r.Status == "critical") critical_at = absl::StrCat("check-", g->Type, "/", name);
        if (warning_at.empty() && r.Status == "warning") warning_at = absl::StrCat("check-", g->Type, "/", name);
      }
    };
    if (g->CheckOrder.empty()) {
      for (const auto& [name, rows] : g->MetricsByName) visit(name, rows);
    } else {
      for (const std::string& name : g->CheckOrder) {
        if (auto it = g->MetricsByName.find(name); it != g->MetricsByName.end()) visit(name, it->second);
      }
      for (const auto& [name, rows] : g->MetricsByName) visit(name, rows);
    }
  }
  return tmpl::Value::MakeRecord({
      {"Critical", tmpl::Value::Int(critical)},
      {"CriticalAt", tmpl::Value::Text(std::move(critical_at))},
      {"Warning", tmpl::Value::Int(warning)},
      {"WarningAt", tmpl::Value::Text(std::move(warning_at))},
      {"Incomplete", tmpl::Value::Int(incomplete)},
      {"IncompleteAt", tmpl::Value::Text(std::move(incomplete_at))},
      {"Vanished", tmpl::Value::Int(static_cast<int64_t>(data.Vanished.size()))},
      {"VanishedAt", tmpl::Value::Text(data.Vanished.empty() ? "" : "vanished")},
  });
}

}  // namespace

tmpl::Value ViewOf(const ReportData& data) {
  std::map<const MetricGroup*, tmpl::Value> views;
  tmpl::Map groups;
  for (const auto& [type, group] : data.MetricGroups) {
    tmpl::Map by_name;
    for (const auto& [name, records] : group.MetricsByName) {
      by_name.emplace(name, tmpl::Value::BorrowList(MetricDataList(), &records));
    }
    // The last incomplete record of a name, as MetricsByName keeps the last list.
    tmpl::Map incomplete_by_name;
    for (const IncompleteCheck& c : group.Incomplete) {
      incomplete_by_name.insert_or_assign(c.Name, tmpl::Value::BorrowRecord(IncompleteRecord(), &c));
    }
    tmpl::Map threshold_texts;
    for (const auto& [name, text] : group.ThresholdTexts) threshold_texts.emplace(name, tmpl::Value::BorrowText(text));
    tmpl::Map warning_texts;
    for (const auto& [name, text] : group.WarningTexts) warning_texts.emplace(name, tmpl::Value::BorrowText(text));
    tmpl::Value view = tmpl::Value::MakeRecord({
        {"Type", tmpl::Value::BorrowText(group.Type)},
        {"MetricsByName", tmpl::Value::MakeMap(std::move(by_name))},
        {"Stats", StatsValue(group.Stats)},
        {"Incomplete", tmpl::Value::BorrowList(IncompleteList(), &group.Incomplete)},
        {"IncompleteByName", tmpl::Value::MakeMap(std::move(incomplete_by_name))},
        {"ThresholdTexts", tmpl::Value::MakeMap(std::move(threshold_texts))},
        {"WarningTexts", tmpl::Value::MakeMap(std::move(warning_texts))},
        {"Checks", ChecksOf(group)},
    });
    views.emplace(&group, view);
    groups.emplace(type, std::move(view));
  }
  tmpl::List ordered;
  tmpl::List incomplete;
  const std::vector<const MetricGroup*> in_order = OrderedGroups(data);
  for (const MetricGroup* group : in_order) {
    ordered.push_back(views.at(group));
    for (const IncompleteCheck& c : group->Incomplete) {
      incomplete.push_back(tmpl::Value::BorrowRecord(IncompleteRecord(), &c));
    }
  }
  tmpl::Map charts;
  for (const auto& [key, text] : data.ChartData) charts.emplace(key, tmpl::Value::BorrowScript(text));
  return tmpl::Value::MakeRecord({
      {"Timestamp", TimeValue(data.Timestamp)},
      {"MetricGroups", tmpl::Value::MakeMap(std::move(groups))},
      {"ChartData", tmpl::Value::MakeMap(std::move(charts))},
      {"Project", tmpl::Value::BorrowText(data.Project)},
      {"PrintNote", tmpl::Value::BorrowText(data.PrintNote)},
      {"Incomplete", tmpl::Value::MakeList(std::move(incomplete))},
      {"Groups", tmpl::Value::MakeList(std::move(ordered))},
      {"Verdict", VerdictOf(data, in_order)},
      {"ComparedWith", tmpl::Value::BorrowText(data.ComparedWith)},
      {"Vanished", tmpl::Value::BorrowList(VanishedList(), &data.Vanished)},
      {"Appeared", tmpl::Value::BorrowList(AppearedList(), &data.Appeared)},
  });
}

std::mutex& internal::PublishMutex() {
  static auto* mu = new std::mutex();  // never destroyed: reports may still be written at exit
  return *mu;
}

absl::StatusOr<std::string> GenerateReport(ReportData& data) { return GenerateReport(data, Dirs{}); }

namespace {

// A row's field as text ("" when it has none).
std::string FieldText(const tmpl::Value& row, std::string_view name) {
  tmpl::Value v;
  if (!row.GetField(name, &v)) return "";
  return v.ToString();
}

// "%.2f" as the template's printf writes it.
std::string TwoDecimals(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return absl::StrFormat("%.2f", v);
}

// capRows ROWS CAP: the rows of one table split for a page that stays light
// at any size. Up to CAP rows are shown: critical ones first, then warning
// ones, then the others in order, listed in their own order. The record:
//   Capped     more than CAP rows (otherwise Shown is ROWS itself, Rest empty)
//   Total      the number of rows
//   Shown      the rows to render
//   Rest       the rows not shown, in order, each a list for the page's
//              script: [index in ROWS, Status, StatusText, "%.2f" value and
//              unit, Value as the template prints it, [label values]]
//   RestCount  len Rest
absl::StatusOr<tmpl::Value> CapRows(const std::vector<tmpl::Value>& args) {
  if (args.size() != 2 || args[0].kind() != tmpl::Value::Kind::kList || args[1].kind() != tmpl::Value::Kind::kInt) {
    return absl::InvalidArgumentError("capRows takes a list of rows and a number");
  }
  const tmpl::Value& rows = args[0];
  const size_t total = rows.Len();
  const int64_t cap = std::max<int64_t>(0, args[1].AsInt());
  if (total <= static_cast<size_t>(cap)) {
    return tmpl::Value::MakeRecord({{"Capped", tmpl::Value::Bool(false)},
                                    {"Total", tmpl::Value::Int(static_cast<int64_t>(total))},
                                    {"Shown", rows},
                                    {"Rest", tmpl::Value::MakeList({})},
                                    {"RestCount", tmpl::Value::Int(0)}});
  }
  std::vector<int> rank(total);
  for (size_t i = 0; i < total; ++i) {
    const std::string status = FieldText(rows.At(i), "Status");
    rank[i] = status == "critical" ? 0 : status == "warning" ? 1 : 2;
  }
  std::vector<bool> shown(total, false);
  size_t left = static_cast<size_t>(cap);
  for (int r = 0; r <= 2 && left > 0; ++r) {
    for (size_t i = 0; i < total && left > 0; ++i) {
      if (rank[i] != r) continue;
      shown[i] = true;
      --left;
    }
  }
  tmpl::List shown_rows, rest;
  for (size_t i = 0; i < total; ++i) {
    tmpl::Value row = rows.At(i);
    if (shown[i]) {
      shown_rows.push_back(std::move(row));
      continue;
    }
    tmpl::Value value;
    row.GetField("Value", &value);
    const std::string unit = FieldText(row, "Unit");
    const std::string note = FieldText(row, "Note");
    tmpl::List labels;
    tmpl::Value label_list;
    if (row.GetField("Labels", &label_list)) {
      for (size_t k = 0, n = label_list.Len(); k < n; ++k) {
        labels.push_back(tmpl::Value::Text(FieldText(label_list.At(k), "Value")));
      }
    }
    rest.push_back(tmpl::Value::MakeList({
        tmpl::Value::Int(static_cast<int64_t>(i)),
        tmpl::Value::Text(FieldText(row, "Status")),
        tmpl::Value::Text(FieldText(row, "StatusText")),
        tmpl::Value::Text(note.empty() ? TwoDecimals(value.AsFloat()) + (unit.empty() ? "" : " " + unit) : note),
        tmpl::Value::Text(value.ToString()),
        tmpl::Value::MakeList(std::move(labels)),
    }));
  }
  const int64_t rest_count = static_cast<int64_t>(rest.size());
  return tmpl::Value::MakeRecord({{"Capped", tmpl::Value::Bool(true)},
                                  {"Total", tmpl::Value::Int(static_cast<int64_t>(total))},
                                  {"Shown", tmpl::Value::MakeList(std::move(shown_rows))},
                                  {"Rest", tmpl::Value::MakeList(std::move(rest))},
                                  {"RestCount", tmpl::Value::Int(rest_count)}});
}

}  // namespace

absl::StatusOr<tmpl::Template> ParseReportTemplate(const Dirs& dirs) {
  tmpl::Template page(kTemplateName);
  page.Funcs({{"capRows", CapRows}});
  if (absl::Status s = page.ParseFile(absl::StrFormat("%s/%s", dirs.Templates, kTemplateName)); !s.ok()) return s;
  return page;
}

absl::StatusOr<Published> Publish(ReportData& data, const Dirs& dirs) {
  for (auto& [type, group] : data.MetricGroups) group.Stats = internal::ComputeStats(group);
  internal::FillChartData(data);

  absl::StatusOr<tmpl::Template> parsed = ParseReportTemplate(dirs);
  if (!parsed.ok()) return errors::Annotate(parsed.status(), "parsing template");
  const tmpl::Template& page = *parsed;

  Published published;
  published.Dir = dirs.Reports;
  published.Time = absl::Now();
  published.Base = std::string(kPrefix) + absl::FormatTime("%Y%m%d_%H%M%S", published.Time, absl::LocalTimeZone());
  const std::string name = published.PageName();
  // Whole or not at all: no reader sees a partial report, and two
  // generations within one second never interleave (the later one wins).
  // The page goes to the file as it is rendered, a piece at a time; a
  // shutdown that cannot wait for it abandons the page between pieces, and
  // nothing of it stays behind.
  absl::StatusOr<fsutil::AtomicFile> file = fsutil::AtomicFile::Create(dirs.Reports, name);
  if (!file.ok()) return file.status();
  auto write_unless_cancelled = [&](std::string_view piece) {
    if (cancel::Cancelled()) return cancel::CancelledError();
    return file->Write(piece);
  };
  if (absl::Status s = page.ExecuteTo(write_unless_cancelled, ViewOf(data)); !s.ok()) {
    return errors::Annotate(s, "executing template");
  }
  {
    // A cleanup of this process never runs between the file's temporary
    // name and its rename, so it cannot cost the report its retries.
    std::lock_guard<std::mutex> lock(internal::PublishMutex());
    if (absl::Status s = file->Commit(); !s.ok()) return s;
  }
  logging::Printf("项目[%s]报告生成成功: %s", data.Project, published.Page());
  return published;
}

absl::Status WriteAbnormalPage(const ReportData& data, const std::string& templates_dir, const std::string& note,
                               const std::string& path) {
  ReportData reduced = data;
  reduced.PrintNote = note;
  for (auto& [type, group] : reduced.MetricGroups) {
    for (auto& [name, rows] : group.MetricsByName) {
      std::erase_if(rows, [](const MetricData& m) { return m.Status == "normal"; });
    }
  }
  Dirs dirs;
  dirs.Templates = templates_dir;
  absl::StatusOr<tmpl::Template> parsed = ParseReportTemplate(dirs);
  if (!parsed.ok()) return errors::Annotate(parsed.status(), "parsing template");
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return fsutil::WriteWhole(dir, name, [&](const fsutil::Writer& write) {
    absl::Status s = parsed->ExecuteTo(write, ViewOf(reduced));
    return s.ok() ? s : errors::Annotate(s, "executing template");
  });
}

absl::StatusOr<std::string> GenerateReport(ReportData& data, const Dirs& dirs) {
  absl::StatusOr<Published> published = Publish(data, dirs);
  if (!published.ok()) return published.status();
  return published->Page();
}

bool IsPageName(std::string_view name) {
  return name.size() > kPrefix.size() + 5 && name.starts_with(kPrefix) && name.ends_with(".html");
}

std::string internal::PreviousDataName(const std::string& dir, std::string_view base) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "";
  std::string best;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with(kPrefix) || !n.ends_with(".json")) continue;
    if (n.substr(0, n.size() - 5) >= base) continue;
    if (std::string_view(best) < n) best = std::string(n);
  }
  ::closedir(d);
  return best;
}

std::string PreviousDataName(const Published& p) { return internal::PreviousDataName(p.Dir, p.Base); }

std::string LatestDataName(const std::string& dir) {
  // Every report name sorts before the prefix followed by a character above
  // the digits.
  return internal::PreviousDataName(dir, std::string(kPrefix) + "~");
}

}  // namespace report
