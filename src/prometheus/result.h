#ifndef PROMSPECT_PROMETHEUS_RESULT_H_
#define PROMSPECT_PROMETHEUS_RESULT_H_

// Results of the Prometheus HTTP query API and their log text forms.

#include <cstdint>
#include <string_view>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace prometheus {

// Label name → value, sorted by name; "__name__" is kept where the answer
// carries it.
using LabelSet = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  LabelSet metric;
  double value = 0;
  int64_t timestamp_ms = 0;
};

struct SamplePair {
  int64_t timestamp_ms = 0;
  double value = 0;
};

struct Series {
  LabelSet metric;
  std::vector<SamplePair> values;
};

struct Vector {
  std::vector<Sample> samples;
};
struct Matrix {
  std::vector<Series> series;
};
struct Scalar {
  SamplePair value;
};

// std::monostate: no result at all.
using Result = std::variant<std::monostate, Vector, Matrix, Scalar>;

struct QueryResult {
  Result result;
  std::vector<std::string> warnings;
};

// The label value of `name`, or nullptr when the set lacks it.
const std::string* FindLabel(const LabelSet& labels, std::string_view name);

// Text forms used by the log ("%+v"):
//   label set: name{a="x", b="y"}, bare name, or {} when empty;
//   value: shortest decimal without exponent, NaN, +Inf, -Inf;
//   timestamp: seconds with the milliseconds as fraction (1700000000.5);
//   sample: <labels> => <value> @[<timestamp>];
//   vector: samples joined by newlines (empty text when empty);
//   matrix: series joined by newlines, each <labels> =>\n then one
//           "<value> @[<timestamp>]" line per pair;
//   scalar: scalar: <value> @[<timestamp>].
std::string FormatLabelSet(const LabelSet& labels);
std::string FormatValue(double v);
std::string FormatTimestamp(int64_t timestamp_ms);
std::string FormatSample(const Sample& s);
std::string FormatResult(const Result& r);
// The same forms appended to *out, for lines built in place.
void AppendLabelSet(std::string* out, const LabelSet& labels);
void AppendResult(std::string* out, const Result& r);
// The result kind's name as "%T" shows it in the log: "vector", "matrix",
// "scalar", or "<nil>" when there is no result.
std::string KindName(const Result& r);

}  // namespace prometheus

#endif  // PROMSPECT_PROMETHEUS_RESULT_H_
