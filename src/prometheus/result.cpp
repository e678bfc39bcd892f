#include "prometheus/result.h"

#include <algorithm>
#include <string_view>

#include "base/textform/textform.h"

namespace prometheus {
namespace {

constexpr std::string_view kMetricName = "__name__";

void AppendLabelSet(std::string* out, const LabelSet& labels) {
  const std::string* name = FindLabel(labels, kMetricName);
  // The pairs are sorted as whole texts (`a1="x"` before `a="y"`), which is
  // not always the order of their names.
  std::vector<std::string> pairs;
  pairs.reserve(labels.size());
  for (const auto& [label, value] : labels) {
    if (label == kMetricName) continue;
    std::string pair = label;
    pair.push_back('=');
    textform::AppendQuote(&pair, value);
    pairs.push_back(std::move(pair));
  }
  if (pairs.empty()) {
    out->append(name != nullptr ? *name : "{}");
    return;
  }
  std::sort(pairs.begin(), pairs.end());
  if (name != nullptr) out->append(*name);
  out->push_back('{');
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out->append(", ");
    out->append(pairs[i]);
  }
  out->push_back('}');
}

void AppendTimestamp(std::string* out, int64_t timestamp_ms) {
  textform::AppendPlainFloat(out, static_cast<double>(timestamp_ms) / 1000);
}

void AppendPair(std::string* out, double value, int64_t timestamp_ms) {
  textform::AppendPlainFloat(out, value);
  out->append(" @[");
  AppendTimestamp(out, timestamp_ms);
  out->push_back(']');
}

void AppendSample(std::string* out, const Sample& s) {
  AppendLabelSet(out, s.metric);
  out->append(" => ");
  AppendPair(out, s.value, s.timestamp_ms);
}

}  // namespace

const std::string* FindLabel(const LabelSet& labels, std::string_view name) {
  auto it = std::lower_bound(labels.begin(), labels.end(), name,
                             [](const auto& label, std::string_view n) { return label.first < n; });
  if (it == labels.end() || it->first != name) return nullptr;
  return &it->second;
}

std::string FormatLabelSet(const LabelSet& labels) {
  std::string out;
  AppendLabelSet(&out, labels);
  return out;
}

std::string FormatValue(double v) { return textform::PlainFloat(v); }

std::string FormatTimestamp(int64_t timestamp_ms) {
  std::string out;
  AppendTimestamp(&out, timestamp_ms);
  return out;
}

std::string FormatSample(const Sample& s) {
  std::string out;
  AppendSample(&out, s);
  return out;
}

std::string FormatResult(const Result& r) {
  std::string out;
  if (const auto* vector = std::get_if<Vector>(&r)) {
    for (size_t i = 0; i < vector->samples.size(); ++i) {
      if (i > 0) out.push_back('\n');
      AppendSample(&out, vector->samples[i]);
    }
  } else if (const auto* matrix = std::get_if<Matrix>(&r)) {
    for (size_t i = 0; i < matrix->series.size(); ++i) {
      if (i > 0) out.push_back('\n');
      const Series& series = matrix->series[i];
      AppendLabelSet(&out, series.metric);
      out.append(" =>\n");
      for (size_t j = 0; j < series.values.size(); ++j) {
        if (j > 0) out.push_back('\n');
        AppendPair(&out, series.values[j].value, series.values[j].timestamp_ms);
      }
    }
  } else if (const auto* scalar = std::get_if<Scalar>(&r)) {
    out.append("scalar: ");
    AppendPair(&out, scalar->value.value, scalar->value.timestamp_ms);
  } else {
    out.append("<nil>");
  }
  return out;
}

std::string KindName(const Result& r) {
  if (std::holds_alternative<Vector>(r)) return "vector";
  if (std::holds_alternative<Matrix>(r)) return "matrix";
  if (std::holds_alternative<Scalar>(r)) return "scalar";
  return "<nil>";
}

}  // namespace prometheus
