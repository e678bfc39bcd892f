// The report as data: its snapshot, the JSON file of it, and the changes
// between two of them.

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/fsutil/fsutil.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/textform/textform.h"
#include "delivery/delivery.h"
#include "simdjson.h"

namespace delivery {

namespace {

// Every status that is not critical or warning counts as normal, an empty one too, so total is the
// sum of the other three.
void Count(Counts& c, std::string_view status) {
  ++c.total;
  if (status == "critical") {
    ++c.critical;
  } else if (status == "warning") {
    ++c.warning;
  } else {
    ++c.normal;
  }
}

Metric MetricOf(const report::ConfiguredCheck& m) {
  Metric out;
  out.name = m.Name;
  out.description = m.Description;
  out.unit = m.Unit;
  out.threshold = m.Threshold;
  out.threshold_type = m.ThresholdType;
  return out;
}

// Appends to the metric and also adds to `counts`, which SnapshotOf passes for the whole report;
// the totals thus grow over all groups.
void AddRows(const std::vector<report::MetricData>& records, Metric& metric, Counts& counts) {
  for (const report::MetricData& r : records) {
    Row row;
    row.value = r.Value;
    row.status = r.Status.str();
    // Placeholder rows are recognised by the text of their note. The flags keep that fact once the
    // note itself is gone, and ValueText turns them back into the note.
    row.no_data = r.Note == report::kNoDataNote;
    row.vanished = r.Note == report::kVanishedNote;
    for (const report::LabelData& l : r.Labels) row.labels.push_back({l.Name.str(), l.Alias.str(), l.Value.str()});
    Count(counts, row.status);
    metric.rows.push_back(std::move(row));
  }
}

}  // namespace

// Walks the configuration and looks up the results for each check, not the other way round. So
// groups and metrics keep the configured order, a check without results still appears, and a
// result without a configured check is left out.
Snapshot SnapshotOf(const report::ReportData& data, std::string_view file) {
  Snapshot s;
  s.project = data.Project;
  s.generated = data.Timestamp;
  s.file = std::string(file);
  for (const report::ConfiguredGroup& configured : data.Configured) {
    Group g;
    g.type = configured.Type;
    auto group = data.MetricGroups.find(configured.Type);
    if (group != data.MetricGroups.end()) g.stats = group->second.Stats;
    for (const report::ConfiguredCheck& m : configured.Checks) {
      Metric metric = MetricOf(m);
      const std::vector<report::MetricData>* records = nullptr;
      bool incomplete = false;
      if (group != data.MetricGroups.end()) {
        auto it = group->second.MetricsByName.find(m.Name);
        if (it != group->second.MetricsByName.end()) records = &it->second;
        for (const report::IncompleteCheck& check : group->second.Incomplete) {
          // There may be several entries for one check; the last one sets the reason. The reason
          // is kept even if the check also has rows, which marks a result that is only partly
          // complete.
          if (check.Name != m.Name) continue;
          incomplete = true;
          metric.reason = check.Reason.empty() ? check.Cause : check.Reason;
        }
        auto text = group->second.ThresholdTexts.find(m.Name);
        if (text != group->second.ThresholdTexts.end()) metric.threshold_text = text->second;
      }
      if (records != nullptr && !records->empty()) {
        AddRows(*records, metric, s.counts);
      } else {
        // A check that could not run (its query failed, its answer was no
        // vector, or every sample was dropped) has failed; one whose query
        // answered with no samples simply has no rows.
        metric.failed = incomplete;
      }
      // A metric can end in four states: rows alone; rows with a reason (partial); no rows and
      // failed; no rows and not failed, when the query answered with nothing. IncompleteChecks and
      // HistoryOf rely on telling these apart.
      g.metrics.push_back(std::move(metric));
    }
    s.groups.push_back(std::move(g));
  }
  s.previous_file = data.ComparedWith;
  auto labels_of = [](const std::vector<report::LabelData>& labels) {
    std::vector<Label> out;
    for (const report::LabelData& l : labels) out.push_back({l.Name.str(), l.Alias.str(), l.Value.str()});
    return out;
  };
  // Keys and values point into s.groups, so the map may be built only after the last group has
  // been added, and the groups must not change while it is in use.
  std::map<std::pair<std::string_view, std::string_view>, const Metric*> checks;
  if (!data.Vanished.empty()) {
    for (const Group& g : s.groups) {
      for (const Metric& m : g.metrics) checks[{g.type, m.name}] = &m;
    }
  }
  for (const report::VanishedSeries& v : data.Vanished) {
    VanishedRow row{v.Type, v.Name, v.Unit, Row{labels_of(v.Labels), v.Value, v.Status}, v.LastSeen, v.Counted};
    // A vanished series takes its threshold from the current check of the same group and name. If
    // that check is no longer configured, the threshold fields keep their defaults.
    if (auto it = checks.find({v.Type, v.Name}); it != checks.end()) {
      row.threshold = it->second->threshold;
      row.threshold_text = ThresholdTextOf(*it->second);
    }
    s.vanished.push_back(std::move(row));
  }
  for (const report::AppearedSeries& a : data.Appeared) s.appeared.push_back({a.Type, a.Name, labels_of(a.Labels)});
  return s;
}

// Reduces a snapshot to which series were seen, with which value and when. Current rows get the
// time of this report, rows on the vanished list keep their older one.
report::History HistoryOf(const Snapshot& s) {
  report::History h;
  // "report.html" becomes "report.json". A name without that ending, or one that is nothing but
  // ".html", is kept as it is.
  h.File = s.file.size() > 5 && s.file.ends_with(".html") ? s.file.substr(0, s.file.size() - 5) + ".json" : s.file;
  auto labels_of = [](const std::vector<Label>& labels) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Label& l : labels) out.emplace_back(l.name, l.value);
    return out;
  };
  for (const Group& g : s.groups) {
    for (const Metric& m : g.metrics) {
      // An incomplete check says nothing certain about which series exist, so it is not listed as
      // complete and none of its rows are taken, not even those of a partial result.
      if (m.failed || !m.reason.empty()) continue;
      h.Complete.emplace_back(g.type, m.name);
      for (const Row& r : m.rows) {
        // Placeholder rows are no sighting of a series in this report and must not be recorded
        // with its time.
        if (r.no_data || r.vanished) continue;
        h.Series.push_back({g.type, m.name, labels_of(r.labels), r.value, r.status, s.generated});
      }
    }
  }
  // Still gone: their last sighting stays the one they had.
  for (const VanishedRow& v : s.vanished) {
    h.Series.push_back({v.group, v.metric, labels_of(v.row.labels), v.row.value, v.row.status, v.last_seen});
  }
  return h;
}

std::optional<Snapshot> LatestSnapshot(const std::string& dir) { return ReadSnapshot(dir, report::LatestDataName(dir)); }

std::optional<Snapshot> ReadSnapshot(const std::string& dir, const std::string& name) {
  // An empty name means there is no earlier report, which is no error and is not logged. A file
  // that cannot be read or parsed is logged, and the caller gets the same empty result.
  if (name.empty()) return std::nullopt;
  absl::StatusOr<std::string> text = fsutil::ReadFile(dir + "/" + name);
  // A read error is carried over into `parsed`, so that one check below handles both failures and
  // logs the right message.
  absl::StatusOr<Snapshot> parsed = text.ok() ? FromJSON(*text) : absl::StatusOr<Snapshot>(text.status());
  if (!parsed.ok()) {
    logging::Printf("警告: 上一份报告数据不可用 %s/%s: %s", dir, name, parsed.status().message());
    return std::nullopt;
  }
  return *std::move(parsed);
}

// Includes partial results, that is, checks with rows and a reason, besides the failed ones. A
// failed check without a reason gets a general text, so the reason is never empty here.
std::vector<IncompleteRef> IncompleteChecks(const Snapshot& s) {
  std::vector<IncompleteRef> out;
  for (const Group& g : s.groups) {
    for (const Metric& m : g.metrics) {
      if (m.failed || !m.reason.empty()) out.push_back({g.type, m.name, m.reason.empty() ? "未完成" : m.reason});
    }
  }
  return out;
}

// False for a snapshot without any metric, since nothing was there to fail. One check that
// answered, even with no rows, is enough to make it false.
bool AllFailed(const Snapshot& s) {
  bool any = false;
  for (const Group& g : s.groups) {
    for (const Metric& m : g.metrics) {
      if (!m.failed) return false;
      any = true;
    }
  }
  return any;
}

std::string ValueText(const Metric& m, double value) { return textform::Measure(value, m.unit); }

// The flags come before the value: for a placeholder row the number means nothing, and the note is
// shown in its place.
std::string ValueText(const Row& r, std::string_view unit) {
  if (r.no_data) return report::kNoDataNote;
  if (r.vanished) return report::kVanishedNote;
  return textform::Measure(r.value, unit);
}

// The text from the report wins over the one formed from threshold and unit. ToJSON writes this
// result, so a snapshot read back has the text filled in even where it was empty before.
std::string ThresholdTextOf(const Metric& m) {
  if (!m.threshold_text.empty()) return m.threshold_text;
  return textform::Level(m.threshold, m.unit);
}

// ---- Writing --------------------------------------------------------------

namespace {

// JSON has no notation for NaN and infinities. AppendNumber reports what it cannot write, and such
// a value goes out as a string, which Num turns back into the number.
void Number(std::string* out, double v) {
  if (json::AppendNumber(out, v)) return;
  json::AppendString(out, std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
}

void Key(std::string* out, std::string_view key) {
  json::AppendString(out, key);
  out->push_back(':');
}

// "labels":[{name, alias, value}, ...]
void AppendLabels(std::string* out, const std::vector<Label>& labels) {
  *out += "\"labels\":[";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) *out += ",";
    *out += "{";
    Key(out, "name");
    json::AppendString(out, labels[i].name);
    *out += ",";
    Key(out, "alias");
    json::AppendString(out, labels[i].alias);
    *out += ",";
    Key(out, "value");
    json::AppendString(out, labels[i].value);
    *out += "}";
  }
  *out += "]";
}

// "value":..., "value_text":..., "status":...
void AppendValue(std::string* out, const Row& r, std::string_view unit) {
  *out += "\"value\":";
  Number(out, r.value);
  *out += ",";
  // The formatted text is for other readers of the file; FromJSON ignores it and ValueText forms
  // it anew.
  Key(out, "value_text");
  json::AppendString(out, ValueText(r, unit));
  *out += ",";
  Key(out, "status");
  json::AppendString(out, r.status);
}

// An open object: {"group":..., "metric":..., "labels":[...]
void AppendSeries(std::string* out, std::string_view group, std::string_view metric, const std::vector<Label>& labels) {
  *out += "{";
  Key(out, "group");
  json::AppendString(out, group);
  *out += ",";
  Key(out, "metric");
  json::AppendString(out, metric);
  *out += ",";
  AppendLabels(out, labels);
}

}  // namespace

// Writes the text piece by piece with no check of the structure: each optional field brings its
// own leading comma, and list items put theirs before every item but the first. A new field must
// follow this and needs its counterpart in FromJSON.
std::string ToJSON(const Snapshot& s) {
  std::string out;
  absl::StrAppend(&out, "{\"schema\":", kSchema, ",");
  Key(&out, "project");
  json::AppendString(&out, s.project);
  out += ",";
  Key(&out, "generated");
  // The full RFC 3339 form keeps fractions of a second and the zone offset, so FromJSON gets the
  // same instant back whatever the local zone is then.
  json::AppendString(&out, absl::FormatTime(absl::RFC3339_full, s.generated, absl::LocalTimeZone()));
  out += ",";
  Key(&out, "file");
  json::AppendString(&out, s.file);
  // Left out when empty; Text returns an empty string for a missing key, so reading gives the same
  // result.
  if (!s.trigger.empty()) {
    out += ",";
    Key(&out, "trigger");
    json::AppendString(&out, s.trigger);
  }
  absl::StrAppend(&out, ",\"counts\":{\"total\":", s.counts.total, ",\"normal\":", s.counts.normal,
                  ",\"warning\":", s.counts.warning, ",\"critical\":", s.counts.critical, "},\"groups\":[");
  for (size_t gi = 0; gi < s.groups.size(); ++gi) {
    const Group& g = s.groups[gi];
    if (gi > 0) out += ",";
    out += "{";
    Key(&out, "type");
    json::AppendString(&out, g.type);
    out += ",\"stats\":{\"max\":";
    Number(&out, g.stats.MaxValue);
    out += ",\"min\":";
    Number(&out, g.stats.MinValue);
    out += ",\"average\":";
    Number(&out, g.stats.Average);
    absl::StrAppend(&out, ",\"alert_count\":", g.stats.AlertCount, ",\"critical_count\":", g.stats.CriticalCount,
                    ",\"warning_count\":", g.stats.WarningCount, ",\"total_count\":", g.stats.TotalCount,
                    "},\"metrics\":[");
    for (size_t mi = 0; mi < g.metrics.size(); ++mi) {
      const Metric& m = g.metrics[mi];
      if (mi > 0) out += ",";
      out += "{";
      Key(&out, "name");
      json::AppendString(&out, m.name);
      out += ",";
      Key(&out, "description");
      json::AppendString(&out, m.description);
      out += ",";
      Key(&out, "unit");
      json::AppendString(&out, m.unit);
      out += ",\"threshold\":";
      Number(&out, m.threshold);
      out += ",";
      Key(&out, "threshold_type");
      json::AppendString(&out, m.threshold_type);
      out += ",";
      Key(&out, "threshold_text");
      json::AppendString(&out, ThresholdTextOf(m));
      // "ok" here only means not failed. A partial result has state "ok" together with a reason,
      // and readers need both fields to tell.
      absl::StrAppend(&out, ",\"state\":\"", m.failed ? "failed" : "ok", "\"");
      if (!m.reason.empty()) {
        out += ",";
        Key(&out, "reason");
        json::AppendString(&out, m.reason);
      }
      out += ",\"rows\":[";
      for (size_t ri = 0; ri < m.rows.size(); ++ri) {
        const Row& r = m.rows[ri];
        if (ri > 0) out += ",";
        out += "{";
        AppendLabels(&out, r.labels);
        out += ",";
        AppendValue(&out, r, m.unit);
        // The flags are written only when true; Flag reads a missing key as false.
        if (r.no_data) out += ",\"no_data\":true";
        if (r.vanished) out += ",\"vanished\":true";
        out += "}";
      }
      out += "]}";
    }
    out += "]}";
  }
  out += "]";
  // The presence of "changes" tells that there was an earlier report to compare with. Without one,
  // the vanished and appeared lists are not written.
  if (!s.previous_file.empty()) {
    out += ",\"changes\":{";
    Key(&out, "previous_file");
    json::AppendString(&out, s.previous_file);
    out += ",\"vanished\":[";
    for (size_t i = 0; i < s.vanished.size(); ++i) {
      const VanishedRow& v = s.vanished[i];
      if (i > 0) out += ",";
      // AppendSeries leaves its object open, so that the fields of the vanished row follow in it;
      // the brace after "counted" closes it.
      AppendSeries(&out, v.group, v.metric, v.row.labels);
      out += ",";
      Key(&out, "unit");
      json::AppendString(&out, v.unit);
      out += ",";
      AppendValue(&out, v.row, v.unit);
      out += ",";
      Key(&out, "last_seen");
      json::AppendString(&out, absl::FormatTime(absl::RFC3339_full, v.last_seen, absl::LocalTimeZone()));
      out += ",";
      Key(&out, "counted");
      json::AppendString(&out, v.counted);
      out += "}";
    }
    out += "],\"appeared\":[";
    for (size_t i = 0; i < s.appeared.size(); ++i) {
      if (i > 0) out += ",";
      AppendSeries(&out, s.appeared[i].group, s.appeared[i].metric, s.appeared[i].labels);
      out += "}";
    }
    out += "]}";
  }
  out += "}\n";
  return out;
}

// ---- Reading --------------------------------------------------------------

namespace {

using simdjson::dom::element;

absl::Status Bad(std::string_view why) { return absl::InvalidArgumentError("reading report data: " + std::string(why)); }

// A missing key and a value of another type both give an empty string. The text is copied because
// the view points into memory of the parser.
std::string Text(element e, std::string_view key) {
  std::string_view v;
  if (e[key].get(v) != simdjson::SUCCESS) return "";
  return std::string(v);
}

// Accepts a number or one of the three strings that Number writes. A missing key or any other text
// gives 0, which cannot be told from a real 0.
double Num(element e, std::string_view key) {
  element v;
  if (e[key].get(v) != simdjson::SUCCESS) return 0;
  double d = 0;
  if (v.get(d) == simdjson::SUCCESS) return d;
  int64_t i = 0;
  if (v.get(i) == simdjson::SUCCESS) return static_cast<double>(i);
  std::string_view t;
  if (v.get(t) == simdjson::SUCCESS) {
    if (t == "NaN") return std::nan("");
    if (t == "+Inf") return INFINITY;
    if (t == "-Inf") return -INFINITY;
  }
  return 0;
}

// Accepts whole numbers only: a value written as 12.0 is a floating-point number to simdjson and
// gives 0.
int64_t Int(element e, std::string_view key) {
  int64_t i = 0;
  if (e[key].get(i) != simdjson::SUCCESS) return 0;
  return i;
}

bool Flag(element e, std::string_view key) {
  bool b = false;
  return e[key].get(b) == simdjson::SUCCESS && b;
}

// A row, or the labels, value and status of a listed series.
Row RowOf(element e) {
  Row r;
  r.value = Num(e, "value");
  r.status = Text(e, "status");
  r.no_data = Flag(e, "no_data");
  r.vanished = Flag(e, "vanished");
  simdjson::dom::array labels;
  if (e["labels"].get(labels) == simdjson::SUCCESS) {
    for (element le : labels) r.labels.push_back({Text(le, "name"), Text(le, "alias"), Text(le, "value")});
  }
  return r;
}

}  // namespace

// Only four things make the text unusable: broken JSON, a missing or different schema, no groups,
// and a group without metrics. Any other missing field takes a default, so one absent detail does
// not cost the whole comparison with the earlier report.
absl::StatusOr<Snapshot> FromJSON(std::string_view text) {
  simdjson::dom::parser parser;
  // simdjson reads some bytes beyond the end of its input, so the text is copied into a buffer
  // with room for that. The elements below belong to `parser` and are valid only while it lives,
  // which is why the snapshot takes copies.
  simdjson::padded_string padded(text);
  element root;
  if (auto err = parser.parse(padded).get(root); err != simdjson::SUCCESS) return Bad(simdjson::error_message(err));
  int64_t schema = 0;
  if (root["schema"].get(schema) != simdjson::SUCCESS) return Bad("no schema");
  // The number must match exactly; neither older nor newer layouts are converted.
  if (schema != kSchema) return Bad(absl::StrFormat("schema %d, want %d", schema, kSchema));
  Snapshot s;
  s.project = Text(root, "project");
  s.file = Text(root, "file");
  s.trigger = Text(root, "trigger");
  std::string err;
  // An unreadable time becomes the epoch. This must be done before the vanished rows are read,
  // since they fall back on s.generated.
  if (!absl::ParseTime(absl::RFC3339_full, Text(root, "generated"), &s.generated, &err)) s.generated = absl::UnixEpoch();
  element counts;
  if (root["counts"].get(counts) == simdjson::SUCCESS) {
    s.counts = {Int(counts, "total"), Int(counts, "normal"), Int(counts, "warning"), Int(counts, "critical")};
  }
  simdjson::dom::array groups;
  if (root["groups"].get(groups) != simdjson::SUCCESS) return Bad("no groups");
  for (element ge : groups) {
    Group g;
    g.type = Text(ge, "type");
    element st;
    if (ge["stats"].get(st) == simdjson::SUCCESS) {
      g.stats.MaxValue = Num(st, "max");
      g.stats.MinValue = Num(st, "min");
      g.stats.Average = Num(st, "average");
      g.stats.AlertCount = Int(st, "alert_count");
      g.stats.CriticalCount = Int(st, "critical_count");
      g.stats.WarningCount = Int(st, "warning_count");
      g.stats.TotalCount = Int(st, "total_count");
    }
    simdjson::dom::array metrics;
    if (ge["metrics"].get(metrics) != simdjson::SUCCESS) return Bad("a group without metrics");
    for (element me : metrics) {
      Metric m;
      m.name = Text(me, "name");
      m.description = Text(me, "description");
      m.unit = Text(me, "unit");
      m.threshold = Num(me, "threshold");
      m.threshold_type = Text(me, "threshold_type");
      m.threshold_text = Text(me, "threshold_text");
      m.failed = Text(me, "state") == "failed";
      m.reason = Text(me, "reason");
      simdjson::dom::array rows;
      if (me["rows"].get(rows) == simdjson::SUCCESS) {
        for (element re : rows) {
          m.rows.push_back(RowOf(re));
        }
      }
      g.metrics.push_back(std::move(m));
    }
    s.groups.push_back(std::move(g));
  }
  element changes;
  if (root["changes"].get(changes) == simdjson::SUCCESS) {
    s.previous_file = Text(changes, "previous_file");
    simdjson::dom::array list;
    if (changes["vanished"].get(list) == simdjson::SUCCESS) {
      for (element ve : list) {
        // RowOf finds labels, value and status because AppendSeries and AppendValue put them under
        // the same keys as in an ordinary row.
        VanishedRow v{Text(ve, "group"), Text(ve, "metric"), Text(ve, "unit"), RowOf(ve), absl::UnixEpoch(),
                      Text(ve, "counted")};
        if (!absl::ParseTime(absl::RFC3339_full, Text(ve, "last_seen"), &v.last_seen, &err)) v.last_seen = s.generated;
        s.vanished.push_back(std::move(v));
      }
    }
    if (changes["appeared"].get(list) == simdjson::SUCCESS) {
      // An appeared series has labels only, so the value and status that RowOf fills with defaults
      // are dropped.
      for (element ae : list) s.appeared.push_back({Text(ae, "group"), Text(ae, "metric"), RowOf(ae).labels});
    }
  }
  return s;
}

// ---- Changes --------------------------------------------------------------

namespace {

bool Alerting(std::string_view status) { return status == "warning" || status == "critical"; }

// Group, metric and label values, each length-prefixed so that no two
// different rows share a key.
std::string RowKey(std::string_view group, std::string_view metric, const Row& r) {
  // Group "ab" with metric "c" gives "2:ab1:c", while "a" with "bc" gives "1:a2:bc". The labels
  // enter in their stored order, so the same labels in another order make a different key. The
  // alias is left out, so renaming it does not turn a row into a new one.
  std::string key = absl::StrCat(group.size(), ":", std::string(group), metric.size(), ":", std::string(metric));
  for (const Label& l : r.labels) absl::StrAppend(&key, l.name.size(), ":", l.name, l.value.size(), ":", l.value);
  return key;
}

std::string MetricKey(std::string_view group, std::string_view metric) {
  // One length is enough for two parts, as the metric is all that remains: "2:abc" and "1:abc"
  // stay distinct.
  return absl::StrCat(group.size(), ":", std::string(group), std::string(metric));
}

// Unit and threshold come from the metric passed in: the current one for rows that still exist,
// the earlier one for rows that are gone.
ChangedRow Changed(const Group& g, const Metric& m, const Row& r, std::string before, std::string now) {
  return ChangedRow{g.type, m.name, m.unit, m.threshold, ThresholdTextOf(m), r, std::move(before), std::move(now)};
}

}  // namespace

// Works in two passes. The first goes through the current rows and looks each up in the earlier
// report; the second goes through the earlier rows to find alerts that have no current row.
// Without an earlier report, has_previous keeps its default and the mail leaves the section out.
Changes Compare(const Snapshot* previous, const Snapshot& current) {
  Changes c;
  if (previous == nullptr) return c;
  c.has_previous = true;
  c.previous_file = previous->file;

  std::map<std::string, const Row*> before_rows;
  std::map<std::string, bool> before_failed;
  for (const Group& g : previous->groups) {
    for (const Metric& m : g.metrics) {
      before_failed[MetricKey(g.type, m.name)] = m.failed;
      for (const Row& r : m.rows) {
        // A row already marked vanished in the earlier report is no valid state to compare with.
        // If the series is back, it is treated as new, with an empty earlier status.
        if (!r.vanished) before_rows[RowKey(g.type, m.name, r)] = &r;
      }
    }
  }
  std::set<std::string> now_rows;
  // A series that vanished has not recovered.
  for (const VanishedRow& v : current.vanished) now_rows.insert(RowKey(v.group, v.metric, v.row));
  std::map<std::string, bool> now_failed;
  for (const Group& g : current.groups) {
    for (const Metric& m : g.metrics) {
      const std::string mk = MetricKey(g.type, m.name);
      now_failed[mk] = m.failed;
      auto was = before_failed.find(mk);
      // A check the earlier report did not have counts as not failed, so a new check that fails at
      // once is listed as newly failing.
      const bool failed_before = was != before_failed.end() && was->second;
      if (m.failed && !failed_before) c.newly_failing.push_back({g.type, m.name});
      if (!m.failed && failed_before) c.newly_working.push_back({g.type, m.name});
      for (const Row& r : m.rows) {
        if (r.vanished) continue;  // listed as vanished, not as a change
        const std::string key = RowKey(g.type, m.name, r);
        // Every current row is recorded, whatever its status, since the second pass needs to know
        // that it exists and not how it is.
        now_rows.insert(key);
        auto it = before_rows.find(key);
        const std::string before = it == before_rows.end() ? "" : it->second->status;
        // Any new alerting status is reported, so warning to critical and critical to warning both
        // land here, as does a row seen for the first time. Warning to warning is no change, and
        // critical to normal goes to the recovered list.
        if (Alerting(r.status) && r.status != before) {
          c.alerting.push_back(Changed(g, m, r, before, r.status));
        } else if (!Alerting(r.status) && Alerting(before)) {
          c.recovered.push_back(Changed(g, m, r, before, r.status));
        }
      }
    }
  }
  // Alerting rows that are gone while their metric still answers.
  for (const Group& g : previous->groups) {
    for (const Metric& m : g.metrics) {
      auto now = now_failed.find(MetricKey(g.type, m.name));
      if (now == now_failed.end() || now->second) continue;  // removed from the configuration, or failing
      for (const Row& r : m.rows) {
        if (!r.vanished && Alerting(r.status) && !now_rows.contains(RowKey(g.type, m.name, r))) {
          // The empty current status marks a row that no longer exists; messages show it as "-".
          // The value and the threshold are those of the earlier report.
          c.recovered.push_back(Changed(g, m, r, r.status, ""));
        }
      }
    }
  }
  return c;
}

}  // namespace delivery
