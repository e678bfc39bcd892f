#include "metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "base/log/log.h"
#include "base/ordered/ordered.h"
#include "base/textform/textform.h"

namespace metrics {
namespace {

constexpr double kWarningBelow = 0.8;
constexpr double kWarningAbove = 1.2;

// A row that stands for what a check did not see (no data, a vanished
// series): no value, `note` shown in its place.
report::MetricData NotedRow(report::Text name, report::Text description, double threshold, report::Text unit,
                            report::Text status, std::vector<report::LabelData> labels, report::Text note) {
  report::MetricData record;
  record.Name = std::move(name);
  record.Description = std::move(description);
  record.Value = std::nan("");
  record.Threshold = threshold;
  record.Unit = std::move(unit);
  record.StatusText = report::GetStatusText(status);
  record.Status = std::move(status);
  record.Timestamp = absl::Now();
  record.Labels = std::move(labels);
  record.Note = std::move(note);
  return record;
}

// The worse of two status words.
std::string_view Worse(std::string_view a, std::string_view b) {
  auto rank = [](std::string_view s) { return s == "critical" ? 2 : s == "warning" ? 1 : 0; };
  return rank(b) > rank(a) ? b : a;
}

const std::string* FindConfigured(const std::vector<std::pair<std::string, std::string>>& labels,
                                  std::string_view name) {
  for (const auto& [label, alias] : labels) {
    if (label == name) return &alias;
  }
  return nullptr;
}

// The texts records share within one collection: every record of a metric
// carries the metric's name, description and unit, one of three status words
// and the configured label names and aliases, and label values recur across
// samples and metrics (an instance's address under every metric of a host).
class SharedTexts {
 public:
  // A copy: the table moves its entries when it grows.
  report::Text Get(std::string_view text) {
    auto it = texts_.find(text);
    if (it != texts_.end()) return it->second;
    report::Text shared(text);
    std::string_view key = shared;  // views the shared string, which never moves
    return texts_.emplace(key, std::move(shared)).first->second;
  }

 private:
  absl::flat_hash_map<std::string_view, report::Text> texts_;
};

// Counts what a metric's samples lacked, for the report's list of checks
// that could not be completed.
class Drops {
 public:
  explicit Drops(const std::vector<std::pair<std::string, std::string>>& configured) {
    for (const auto& [label, alias] : configured) missing_.emplace_back(label, 0);
  }
  // The sample lacks the i-th configured label.
  void Missing(size_t i) { ++missing_[i].second; }
  // A record that failed the last check, for a reason of its own.
  void Invalid(std::string reason) {
    for (auto& [r, n] : invalid_) {
      if (r == reason) {
        ++n;
        return;
      }
    }
    invalid_.emplace_back(std::move(reason), 1);
  }
  void Dropped() { ++dropped_; }
  int64_t dropped() const { return dropped_; }

  // "2 of 4 samples dropped: missing label instance", or with counts per
  // cause when samples were dropped for several.
  report::IncompleteCheck Check(const config::MetricConfig& metric, std::string_view type, int64_t samples) const {
    report::IncompleteCheck check{std::string(type), metric.Name, metric.Query, report::kSamplesDropped, "",
                                  samples, dropped_, {}};
    std::vector<std::pair<std::string, int64_t>> causes;
    for (const auto& [label, n] : missing_) {
      if (n == 0) continue;
      check.MissingLabels.emplace_back(label, n);
      causes.emplace_back("missing label " + label, n);
    }
    causes.insert(causes.end(), invalid_.begin(), invalid_.end());
    check.Reason = absl::StrFormat("%d of %d samples dropped: ", dropped_, samples);
    for (size_t i = 0; i < causes.size(); ++i) {
      if (i > 0) check.Reason += ", ";
      check.Reason += causes[i].first;
      if (causes.size() > 1) absl::StrAppendFormat(&check.Reason, " (%d)", causes[i].second);
    }
    return check;
  }

 private:
  std::vector<std::pair<std::string, int64_t>> missing_;
  std::vector<std::pair<std::string, int64_t>> invalid_;
  int64_t dropped_ = 0;
};

}  // namespace

std::string_view getStatus(double value, double threshold, config::ThresholdKind kind) {
  return getStatus(value, threshold, kind, std::nullopt);
}

std::string_view getStatus(double value, double threshold, config::ThresholdKind kind,
                           std::optional<double> warning) {
  using config::ThresholdKind;
  // Without a warning level, the bands: from 0.8 × threshold up, and up to
  // 1.2 × threshold, each edge the computed product.
  switch (kind) {
    case ThresholdKind::kGreater:
      if (value > threshold) return "critical";
      if (warning ? value > *warning : value >= kWarningBelow * threshold) return "warning";
      break;
    case ThresholdKind::kGreaterEqual:
      if (value >= threshold) return "critical";
      if (value >= (warning ? *warning : kWarningBelow * threshold)) return "warning";
      break;
    case ThresholdKind::kLess:
      if (value < threshold) return "critical";
      if (warning ? value < *warning : value <= kWarningAbove * threshold) return "warning";
      break;
    case ThresholdKind::kLessEqual:
      if (value <= threshold) return "critical";
      if (value <= (warning ? *warning : kWarningAbove * threshold)) return "warning";
      break;
    case ThresholdKind::kEqual:
      if (value != threshold) return "critical";
      break;
    case ThresholdKind::kNotEqual:  // a dashboard-only kind
    case ThresholdKind::kUnknown:
      break;
  }
  return "normal";
}

std::string getStatus(double value, double threshold, std::string_view thresholdType) {
  return std::string(getStatus(value, threshold, config::ParseThresholdKind(thresholdType)));
}

namespace {

// "> ", "≥ ", "< ", "≤ " for the kinds that order values; empty for others.
std::string_view OrderSign(config::ThresholdKind kind) {
  using config::ThresholdKind;
  switch (kind) {
    case ThresholdKind::kGreater:
      return "> ";
    case ThresholdKind::kGreaterEqual:
      return "≥ ";
    case ThresholdKind::kLess:
      return "< ";
    case ThresholdKind::kLessEqual:
      return "≤ ";
    default:
      return "";
  }
}

}  // namespace

std::string ThresholdText(double threshold, std::string_view unit, config::ThresholdKind kind) {
  const std::string value = textform::Level(threshold, unit);
  if (kind == config::ThresholdKind::kEqual) return "≠ " + value;
  if (const std::string_view sign = OrderSign(kind); !sign.empty()) return std::string(sign) + value;
  return value + "（不判定）";
}

std::string WarningText(double threshold, double warning, std::string_view unit, config::ThresholdKind kind) {
  const std::string_view sign = OrderSign(kind);
  if (sign.empty()) return "";
  if (warning == threshold) return "无";
  return std::string(sign) + textform::Level(warning, unit);
}

bool validateLabels(const std::vector<report::LabelData>& labels) {
  for (const report::LabelData& l : labels) {
    if (l.Value.empty() || l.Value == "-") return false;
  }
  return true;
}

absl::Status validateMetricData(const report::MetricData& data,
                                const std::vector<std::pair<std::string, std::string>>& configLabels) {
  if (data.Labels.size() != configLabels.size()) {
    return absl::InvalidArgumentError(
        absl::StrFormat("标签数量不匹配: 期望 %d, 实际 %d", configLabels.size(), data.Labels.size()));
  }
  for (const report::LabelData& l : data.Labels) {
    if (FindConfigured(configLabels, l.Name) == nullptr) {
      return absl::InvalidArgumentError(absl::StrFormat("发现未配置的标签: %s", l.Name));
    }
    if (l.Value.empty() || l.Value == "-") {
      return absl::InvalidArgumentError(absl::StrFormat("标签 %s 值为空", l.Name));
    }
  }
  return absl::OkStatus();
}

namespace {

// The configured groups and checks as a report carries them: a type
// configured twice is one group at its first place, a check name once.
std::vector<report::ConfiguredGroup> ConfiguredChecks(const config::Config& config) {
  std::vector<report::ConfiguredGroup> groups;
  std::set<std::string> types;
  for (const config::MetricType& type : config.MetricTypes) {
    if (!types.insert(type.Type).second) continue;
    report::ConfiguredGroup group{type.Type, {}};
    std::set<std::string> names;
    for (const config::MetricType& same : config.MetricTypes) {
      if (same.Type != type.Type) continue;
      for (const config::MetricConfig& m : same.Metrics) {
        if (!names.insert(m.Name).second) continue;
        group.Checks.push_back({m.Name, m.Description, m.Unit, m.Threshold, m.ThresholdType});
      }
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

// Instead of the trace of a check's answer and samples, one line with its
// counts: "指标 [%s] 汇总: 样本 %d, 行 %d (严重 %d, 警告 %d, 正常 %d)".
void LogSummary(const std::string& name, size_t samples, const std::vector<report::MetricData>& rows) {
  size_t critical = 0, warning = 0;
  for (const report::MetricData& row : rows) {
    critical += row.Status.str() == "critical";
    warning += row.Status.str() == "warning";
  }
  logging::Printf("指标 [%s] 汇总: 样本 %d, 行 %d (严重 %d, 警告 %d, 正常 %d)", name, samples, rows.size(), critical,
                  warning, rows.size() - critical - warning);
}

}  // namespace

Collector NewCollector(std::shared_ptr<const prometheus::PrometheusAPI> client, const config::Config& config) {
  return Collector{std::move(client), &config};
}

absl::StatusOr<report::ReportData> Collector::CollectMetrics() const {
  report::ReportData data;
  data.Timestamp = absl::Now();
  SharedTexts texts;
  data.Project = config->ProjectName;
  data.Configured = ConfiguredChecks(*config);

  // Queries may run in parallel; every step below that files or logs runs in
  // configuration order on this thread, as the sequential loop would.
  ordered::Runner runner(config->QueryConcurrency);
  // report_order: configuration lists groups and checks as configured; the
  // orders stay empty otherwise, and the report lists them by name.
  const bool by_configuration = config->ReportOrder == config::ReportOrder::kConfiguration;
  report::MetricGroup* group = nullptr;  // the group of the metrics being filed
  for (const config::MetricType& type : config->MetricTypes) {
    // Registered before any query: a type whose queries all fail still shows,
    // and a later type of the same name replaces this one.
    runner.Then([&] {
      group = &(data.MetricGroups[type.Type] = report::MetricGroup{type.Type, {}, {}});
      if (by_configuration && std::find(data.GroupOrder.begin(), data.GroupOrder.end(), type.Type) ==
                                  data.GroupOrder.end()) {
        data.GroupOrder.push_back(type.Type);
      }
    });

    for (const config::MetricConfig& metric : type.Metrics) {
      runner.Submit([this, &metric] { return Client->Query(metric.Query, absl::Now()); },
                    [&](absl::StatusOr<prometheus::QueryResult> answer) {
        group->ThresholdTexts[metric.Name] = ThresholdText(metric.Threshold, metric.Unit, metric.Kind);
        if (by_configuration && std::find(group->CheckOrder.begin(), group->CheckOrder.end(), metric.Name) ==
                                    group->CheckOrder.end()) {
          group->CheckOrder.push_back(metric.Name);
        }
        if (metric.WarningThreshold) {
          group->WarningTexts[metric.Name] = WarningText(metric.Threshold, *metric.WarningThreshold, metric.Unit, metric.Kind);
        } else {
          group->WarningTexts.erase(metric.Name);  // a later check of the same name replaces this one
        }
        if (!answer.ok()) {
          logging::Printf("警告: 查询指标 %s 失败: %s", metric.Name,
                          textform::Inert(std::string(answer.status().message())));
          group->Incomplete.push_back({type.Type, metric.Name, metric.Query, report::kQueryFailed,
                                      std::string(answer.status().message())});
          return;
        }
        const bool trace = logging::Enabled(logging::Level::kInfo);  // -log.level warn and error leave it out
        if (trace) {
          logging::Line line;  // "指标 [%s] 查询结果: %s", without a copy of a large answer's text
          line.text()->append("指标 [").append(metric.Name).append("] 查询结果: ");
          prometheus::AppendResult(line.text(), answer->result);
        }
        const auto* vector = std::get_if<prometheus::Vector>(&answer->result);
        if (vector == nullptr) {
          group->Incomplete.push_back({type.Type, metric.Name, metric.Query, report::kUnexpectedResult,
                                      "unexpected result type: " + prometheus::KindName(answer->result)});
          return;
        }

        const report::Text name = texts.Get(metric.Name);
        const report::Text description = texts.Get(metric.Description);
        const report::Text unit = texts.Get(metric.Unit);
        std::vector<std::pair<report::Text, report::Text>> configured;
        configured.reserve(metric.Labels.size());
        for (const auto& [label, alias] : metric.Labels) configured.emplace_back(texts.Get(label), texts.Get(alias));

        const config::Escalation no_data = config::NoDataOf(*config, metric);
        std::vector<report::MetricData> records;
        records.reserve(vector->samples.size());
        Drops drops(metric.Labels);
        for (const prometheus::Sample& sample : vector->samples) {
          if (trace) {
            logging::Line line;  // "指标 [%s] 原始数据: %s, 值: %s", built in place once per sample
            line.text()->append("指标 [").append(metric.Name).append("] 原始数据: ");
            prometheus::AppendLabelSet(line.text(), sample.metric);
            line.text()->append(", 值: ");
            textform::AppendPlainFloat(line.text(), sample.value);
          }

          std::vector<report::LabelData> labels;
          labels.reserve(metric.Labels.size());
          for (size_t i = 0; i < configured.size(); ++i) {
            const auto& [label, alias] = configured[i];
            const std::string* value = prometheus::FindLabel(sample.metric, label.str());
            if (value == nullptr || value->empty()) {
              logging::Printf("警告: 指标 [%s] 标签 [%s] 缺失或为空", metric.Name, label.str());
              labels.push_back({label, alias, texts.Get("-")});
              drops.Missing(i);
            } else {
              labels.push_back({label, alias, texts.Get(*value)});
              if (*value == "-") drops.Missing(i);  // the placeholder of a missing value
            }
          }
          if (!validateLabels(labels)) {
            logging::Printf("警告: 指标 [%s] 标签数据不完整，跳过该条记录", metric.Name);
            drops.Dropped();
            continue;
          }

          report::MetricData record;
          record.Name = name;
          record.Description = description;
          record.Value = sample.value;
          record.Threshold = metric.Threshold;
          record.Unit = unit;
          std::string_view status = getStatus(sample.value, metric.Threshold, metric.Kind, metric.WarningThreshold);
          if (std::isnan(sample.value)) status = Worse(status, config::EscalationStatus(no_data));
          record.Status = texts.Get(status);
          record.StatusText = texts.Get(report::GetStatusText(record.Status));
          record.Timestamp = absl::Now();
          record.Labels = std::move(labels);
          // Cannot fail for labels built from this very table just above; kept
          // as the documented last check, with its log line, before filing.
          if (absl::Status valid = validateMetricData(record, metric.Labels); !valid.ok()) {
            logging::Printf("警告: 指标 [%s] 数据验证失败: %s", metric.Name, valid.message());
            drops.Invalid(std::string(valid.message()));
            drops.Dropped();
            continue;
          }
          records.push_back(std::move(record));
        }
        if (drops.dropped() > 0) {
          group->Incomplete.push_back(drops.Check(metric, type.Type, static_cast<int64_t>(vector->samples.size())));
        }
        if (vector->samples.empty() && no_data != config::Escalation::kNone) {
          // A check that sees nothing is itself the finding: one row saying so.
          std::vector<report::LabelData> dashes;
          for (const auto& [label, alias] : configured) dashes.push_back({label, alias, texts.Get("-")});
          report::MetricData record =
              NotedRow(name, description, metric.Threshold, unit, texts.Get(config::EscalationStatus(no_data)),
                       std::move(dashes), texts.Get(report::kNoDataNote));
          logging::Printf("警告: 指标 [%s] 查询无结果，按 no_data 记为%s", metric.Name, record.StatusText.str());
          records.push_back(std::move(record));
        }
        if (!trace && logging::Enabled(logging::Level::kWarn)) LogSummary(metric.Name, vector->samples.size(), records);
        group->MetricsByName[metric.Name] = std::move(records);
      });
    }
  }
  runner.Finish();
  return data;
}

namespace {

// The label names and values of a series, each length-prefixed, so that two
// different series never share a key.
template <typename Labels, typename Name, typename Value>
std::string SeriesKey(const Labels& labels, Name name, Value value) {
  std::string key;
  for (const auto& l : labels) {
    const std::string_view n = name(l), v = value(l);
    key.append(std::to_string(n.size())).append(":").append(n).append(std::to_string(v.size())).append(":").append(v);
  }
  return key;
}

std::string KeyOf(const std::vector<report::LabelData>& labels) {
  return SeriesKey(
      labels, [](const report::LabelData& l) -> std::string_view { return l.Name; },
      [](const report::LabelData& l) -> std::string_view { return l.Value; });
}

std::string KeyOf(const std::vector<std::pair<std::string, std::string>>& labels) {
  return SeriesKey(
      labels, [](const auto& l) -> std::string_view { return l.first; },
      [](const auto& l) -> std::string_view { return l.second; });
}

bool SameLabelNames(const std::vector<std::pair<std::string, std::string>>& seen,
                    const std::vector<std::pair<std::string, std::string>>& configured) {
  if (seen.size() != configured.size()) return false;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].first != configured[i].first) return false;
  }
  return true;
}

}  // namespace

void Collector::CompareWithPrevious(report::ReportData& data, const report::History& previous) const {
  using CheckKey = std::pair<std::string, std::string>;
  data.ComparedWith = previous.File;
  const std::set<CheckKey> complete_before(previous.Complete.begin(), previous.Complete.end());
  std::map<CheckKey, std::vector<const report::SeenSeries*>> before;
  for (const report::SeenSeries& s : previous.Series) before[{s.Type, s.Name}].push_back(&s);
  // The check whose rows a report holds under a name is the last one
  // configured with it.
  std::map<CheckKey, const config::MetricConfig*> configured;
  for (const config::MetricType& type : config->MetricTypes) {
    for (const config::MetricConfig& m : type.Metrics) configured[{type.Type, m.Name}] = &m;
  }

  for (const report::ConfiguredGroup& g : data.Configured) {
    auto group = data.MetricGroups.find(g.Type);
    if (group == data.MetricGroups.end()) continue;
    for (const report::ConfiguredCheck& check : g.Checks) {
      const CheckKey key{g.Type, check.Name};
      auto rows = group->second.MetricsByName.find(check.Name);
      const config::MetricConfig* metric = configured[key];
      if (rows == group->second.MetricsByName.end() || metric == nullptr) continue;
      const bool incomplete = std::any_of(group->second.Incomplete.begin(), group->second.Incomplete.end(),
                                          [&](const report::IncompleteCheck& c) { return c.Name == check.Name; });
      if (incomplete) continue;

      std::set<std::string> now;
      for (const report::MetricData& r : rows->second) {
        if (r.Note.empty()) now.insert(KeyOf(r.Labels));
      }
      std::set<std::string> then;
      auto it = before.find(key);
      // A check that shows other labels than it did cannot be compared.
      const bool comparable = it == before.end() || std::all_of(it->second.begin(), it->second.end(), [&](const auto* s) {
                                return SameLabelNames(s->Labels, metric->Labels);
                              });
      if (!comparable) continue;
      if (it != before.end()) {
        const config::Escalation on_vanish = config::OnVanishOf(*config, *metric);
        for (const report::SeenSeries* s : it->second) {
          std::string series = KeyOf(s->Labels);
          if (!then.insert(series).second || now.contains(series)) continue;
          report::VanishedSeries gone{g.Type, check.Name, {}, s->Value, metric->Unit, s->Status, s->LastSeen,
                                      std::string(config::EscalationStatus(on_vanish))};
          for (size_t i = 0; i < s->Labels.size(); ++i) {
            gone.Labels.push_back({metric->Labels[i].first, metric->Labels[i].second, s->Labels[i].second});
          }
          if (!gone.Counted.empty()) {
            rows->second.push_back(NotedRow(check.Name, metric->Description, metric->Threshold, metric->Unit,
                                            gone.Counted, gone.Labels, report::kVanishedNote));
          }
          data.Vanished.push_back(std::move(gone));
        }
      }
      if (!complete_before.contains(key)) continue;
      for (const report::MetricData& r : rows->second) {
        if (r.Note.empty() && !then.contains(KeyOf(r.Labels))) {
          data.Appeared.push_back({g.Type, check.Name, r.Labels});
        }
      }
    }
  }
}

}  // namespace metrics
