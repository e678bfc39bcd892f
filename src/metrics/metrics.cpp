#include "metrics/metrics.h"

#include <string_view>
#include <utility>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "base/log/log.h"
#include "base/ordered/ordered.h"
#include "base/textform/textform.h"

namespace metrics {
namespace {

constexpr double kWarningBelow = 0.8;
constexpr double kWarningAbove = 1.2;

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

}  // namespace

std::string_view getStatus(double value, double threshold, config::ThresholdKind kind) {
  using config::ThresholdKind;
  switch (kind) {
    case ThresholdKind::kGreater:
      if (value > threshold) return "critical";
      if (value >= kWarningBelow * threshold) return "warning";
      break;
    case ThresholdKind::kGreaterEqual:
      if (value >= threshold) return "critical";
      if (value >= kWarningBelow * threshold) return "warning";
      break;
    case ThresholdKind::kLess:
      if (value < threshold) return "critical";
      if (value <= kWarningAbove * threshold) return "warning";
      break;
    case ThresholdKind::kLessEqual:
      if (value <= threshold) return "critical";
      if (value <= kWarningAbove * threshold) return "warning";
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

Collector NewCollector(std::shared_ptr<const prometheus::PrometheusAPI> client, const config::Config& config) {
  return Collector{std::move(client), &config};
}

absl::StatusOr<report::ReportData> Collector::CollectMetrics() const {
  report::ReportData data;
  data.Timestamp = absl::Now();
  SharedTexts texts;
  data.Project = config->ProjectName;

  // Queries may run in parallel; every step below that files or logs runs in
  // configuration order on this thread, as the sequential loop would.
  ordered::Runner runner(config->QueryConcurrency);
  report::MetricGroup* group = nullptr;  // the group of the metrics being filed
  for (const config::MetricType& type : config->MetricTypes) {
    // Registered before any query: a type whose queries all fail still shows,
    // and a later type of the same name replaces this one.
    runner.Then([&] { group = &(data.MetricGroups[type.Type] = report::MetricGroup{type.Type, {}, {}}); });

    for (const config::MetricConfig& metric : type.Metrics) {
      runner.Submit([this, &metric] { return Client->Query(metric.Query, absl::Now()); },
                    [&](absl::StatusOr<prometheus::QueryResult> answer) {
        if (!answer.ok()) {
          logging::Printf("警告: 查询指标 %s 失败: %s", metric.Name, answer.status().message());
          return;
        }
        {
          logging::Line line;  // "指标 [%s] 查询结果: %s", without a copy of a large answer's text
          line.text()->append("指标 [").append(metric.Name).append("] 查询结果: ");
          prometheus::AppendResult(line.text(), answer->result);
        }
        const auto* vector = std::get_if<prometheus::Vector>(&answer->result);
        if (vector == nullptr) return;

        const report::Text name = texts.Get(metric.Name);
        const report::Text description = texts.Get(metric.Description);
        const report::Text unit = texts.Get(metric.Unit);
        std::vector<std::pair<report::Text, report::Text>> configured;
        configured.reserve(metric.Labels.size());
        for (const auto& [label, alias] : metric.Labels) configured.emplace_back(texts.Get(label), texts.Get(alias));

        std::vector<report::MetricData> records;
        records.reserve(vector->samples.size());
        for (const prometheus::Sample& sample : vector->samples) {
          {
            logging::Line line;  // "指标 [%s] 原始数据: %s, 值: %s", built in place once per sample
            line.text()->append("指标 [").append(metric.Name).append("] 原始数据: ");
            prometheus::AppendLabelSet(line.text(), sample.metric);
            line.text()->append(", 值: ");
            textform::AppendPlainFloat(line.text(), sample.value);
          }

          std::vector<report::LabelData> labels;
          labels.reserve(metric.Labels.size());
          for (const auto& [label, alias] : configured) {
            const std::string* value = prometheus::FindLabel(sample.metric, label.str());
            if (value == nullptr || value->empty()) {
              logging::Printf("警告: 指标 [%s] 标签 [%s] 缺失或为空", metric.Name, label.str());
              labels.push_back({label, alias, texts.Get("-")});
            } else {
              labels.push_back({label, alias, texts.Get(*value)});
            }
          }
          if (!validateLabels(labels)) {
            logging::Printf("警告: 指标 [%s] 标签数据不完整，跳过该条记录", metric.Name);
            continue;
          }

          report::MetricData record;
          record.Name = name;
          record.Description = description;
          record.Value = sample.value;
          record.Threshold = metric.Threshold;
          record.Unit = unit;
          record.Status = texts.Get(getStatus(sample.value, metric.Threshold, metric.Kind));
          record.StatusText = texts.Get(report::GetStatusText(record.Status));
          record.Timestamp = absl::Now();
          record.Labels = std::move(labels);
          // Cannot fail for labels built from this very table just above; kept
          // as the documented last check, with its log line, before filing.
          if (absl::Status valid = validateMetricData(record, metric.Labels); !valid.ok()) {
            logging::Printf("警告: 指标 [%s] 数据验证失败: %s", metric.Name, valid.message());
            continue;
          }
          records.push_back(std::move(record));
        }
        group->MetricsByName[metric.Name] = std::move(records);
      });
    }
  }
  runner.Finish();
  return data;
}

}  // namespace metrics
