#include "prometheus/result.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/textform/textform.h"

namespace prometheus {
namespace {

constexpr std::string_view kMetricName = "__name__";

// The quoted form of a label value. Values of printable ASCII without quote
// or backslash, nearly all of them, quote as themselves.
void AppendQuotedValue(std::string* out, std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      textform::AppendQuote(out, value);
      return;
    }
  }
  out->push_back('"');
  out->append(value);
  out->push_back('"');
}

// Where `a="` sorts against `b="` when that alone decides the order of the
// pair texts name="value": -1 before, 1 after, 0 when one is a prefix of the
// other (equal names, or names holding `="`).
int PairOrder(std::string_view a, std::string_view b) {
  auto at = [](std::string_view name, size_t i) -> unsigned char {
    if (i < name.size()) return static_cast<unsigned char>(name[i]);
    return i == name.size() ? '=' : '"';
  };
  const size_t n = std::min(a.size(), b.size()) + 2;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = at(a, i), y = at(b, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The pairs are sorted as whole texts (`a1="x"` before `a="y"`), which is
// not always the order of their names; then they are built and sorted apart.
void AppendSortedPairs(std::string* out, const LabelSet& labels) {
  std::vector<std::string> pairs;
  pairs.reserve(labels.size());
  for (const auto& [label, value] : labels) {
    if (label == kMetricName) continue;
    std::string pair;
    textform::AppendInert(&pair, label);
    pair.push_back('=');
    textform::AppendQuote(&pair, value);
    pairs.push_back(std::move(pair));
  }
  std::sort(pairs.begin(), pairs.end());
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out->append(", ");
    out->append(pairs[i]);
  }
}

}  // namespace

void AppendLabelSet(std::string* out, const LabelSet& labels) {
  const std::string* name = FindLabel(labels, kMetricName);
  // Sorted by name, the pairs are nearly always in text order as well.
  size_t pairs = 0;
  bool in_order = true;
  const std::string* previous = nullptr;
  for (const auto& label : labels) {
    if (label.first == kMetricName) continue;
    ++pairs;
    if (previous != nullptr && PairOrder(*previous, label.first) >= 0) in_order = false;
    previous = &label.first;
  }
  // Names are not quoted, as values are: what a server sends in them is only
  // kept from breaking the line.
  if (pairs == 0) {
    if (name == nullptr) {
      out->append("{}");
    } else {
      textform::AppendInert(out, *name);
    }
    return;
  }
  if (name != nullptr) textform::AppendInert(out, *name);
  out->push_back('{');
  if (in_order) {
    bool first = true;
    for (const auto& [label, value] : labels) {
      if (label == kMetricName) continue;
      if (!first) out->append(", ");
      first = false;
      textform::AppendInert(out, label);
      out->push_back('=');
      AppendQuotedValue(out, value);
    }
  } else {
    AppendSortedPairs(out, labels);
  }
  out->push_back('}');
}

namespace {

// Seconds with the milliseconds as fraction, as the shortest form of
// ms / 1000 prints it. Below 2^42 s the doubles lie closer than a millisecond,
// so that form is the decimal seconds.milliseconds itself, trailing zeros
// dropped, and integer arithmetic writes it without a float conversion.
void AppendTimestamp(std::string* out, int64_t timestamp_ms) {
  constexpr int64_t kExactBelow = (int64_t{1} << 42) * 1000;
  if (timestamp_ms <= -kExactBelow || timestamp_ms >= kExactBelow) {
    textform::AppendPlainFloat(out, static_cast<double>(timestamp_ms) / 1000);
    return;
  }
  uint64_t ms = timestamp_ms < 0 ? static_cast<uint64_t>(-timestamp_ms) : static_cast<uint64_t>(timestamp_ms);
  if (timestamp_ms < 0) out->push_back('-');
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, ms / 1000);
  out->append(digits, end);
  unsigned fraction = static_cast<unsigned>(ms % 1000);
  if (fraction == 0) return;
  char frac[4] = {'.', static_cast<char>('0' + fraction / 100), static_cast<char>('0' + fraction / 10 % 10),
                  static_cast<char>('0' + fraction % 10)};
  size_t n = 4;
  while (frac[n - 1] == '0') --n;
  out->append(frac, n);
}

void AppendPair(std::string* out, double value, int64_t timestamp_ms) {
  textform::AppendPlainFloat(out, value);
  out->append(" @[");
  AppendTimestamp(out, timestamp_ms);
  out->push_back(']');
}

// Room for a label set's text when no value needs escapes, and for a value
// with its timestamp in the usual lengths, so that a text is allocated once.
size_t LabelSetSize(const LabelSet& labels) {
  size_t n = 2;
  for (const auto& [label, value] : labels) n += label.size() + value.size() + 5;
  return n;
}
constexpr size_t kPairSize = 48;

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
  out.reserve(LabelSetSize(labels));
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
  out.reserve(LabelSetSize(s.metric) + 4 + kPairSize);
  AppendSample(&out, s);
  return out;
}

void AppendResult(std::string* out, const Result& r) {
  if (const auto* vector = std::get_if<Vector>(&r)) {
    size_t size = 0;
    for (const Sample& s : vector->samples) size += LabelSetSize(s.metric) + 5 + kPairSize;
    out->reserve(out->size() + size);
    for (size_t i = 0; i < vector->samples.size(); ++i) {
      if (i > 0) out->push_back('\n');
      AppendSample(out, vector->samples[i]);
    }
  } else if (const auto* matrix = std::get_if<Matrix>(&r)) {
    size_t size = 0;
    for (const Series& s : matrix->series) size += LabelSetSize(s.metric) + 5 + s.values.size() * (kPairSize + 1);
    out->reserve(out->size() + size);
    for (size_t i = 0; i < matrix->series.size(); ++i) {
      if (i > 0) out->push_back('\n');
      const Series& series = matrix->series[i];
      AppendLabelSet(out, series.metric);
      out->append(" =>\n");
      for (size_t j = 0; j < series.values.size(); ++j) {
        if (j > 0) out->push_back('\n');
        AppendPair(out, series.values[j].value, series.values[j].timestamp_ms);
      }
    }
  } else if (const auto* scalar = std::get_if<Scalar>(&r)) {
    out->append("scalar: ");
    AppendPair(out, scalar->value.value, scalar->value.timestamp_ms);
  } else {
    out->append("<nil>");
  }
}

std::string FormatResult(const Result& r) {
  std::string out;
  AppendResult(&out, r);
  return out;
}

std::string KindName(const Result& r) {
  if (std::holds_alternative<Vector>(r)) return "vector";
  if (std::holds_alternative<Matrix>(r)) return "matrix";
  if (std::holds_alternative<Scalar>(r)) return "scalar";
  return "<nil>";
}

}  // namespace prometheus
