// Decoding of the YAML document onto the records: keys matched exactly,
// unknown keys ignored, YAML 1.1 scalars resolved by config/scalar.h. yaml-cpp
// only supplies the node tree with raw texts, tags and positions.

#include <cmath>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/textform/textform.h"
#include "config/config.h"
#include "config/duration.h"
#include "config/scalar.h"
#include "yaml-cpp/yaml.h"

namespace config {
namespace {

using internal::Scalar;

// Unwinds the whole decode for the few faults that end it at once (a bad
// explicit tag, a bad merge); type errors are collected instead. Never leaves
// this file.
struct DecodeFailure {
  absl::Status status;
};

// A self-referencing merge (&a {<<: *a}) would otherwise recurse forever.
constexpr int kMaxMergeDepth = 32;

using EntryFn = std::function<void(const std::string& key, const YAML::Node& value)>;

class Decoder {
 public:
  void DecodeConfig(const YAML::Node& n, Config* out);
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  void DecodeReportCleanup(const YAML::Node& n, ReportCleanup* out);
  void DecodeMetricType(const YAML::Node& n, MetricType* out);
  void DecodeMetricConfig(const YAML::Node& n, MetricConfig* out);

  bool Text(const YAML::Node& n, std::string* out);
  void Float(const YAML::Node& n, double* out);
  void Int64(const YAML::Node& n, int64_t* out);
  void Bool(const YAML::Node& n, bool* out);
  // A positive duration; a null gives `fallback`.
  void PositiveDuration(const YAML::Node& n, std::string_view key, absl::Duration fallback,
                        absl::Duration* out);
  // An integer of at least `min`; a null gives `fallback`.
  void AtLeast(const YAML::Node& n, std::string_view key, int64_t min, int64_t fallback,
               int64_t* out);
  void Labels(const YAML::Node& n, std::vector<std::pair<std::string, std::string>>* out);

  template <typename T, typename Fn>
  void Sequence(const YAML::Node& n, std::vector<T>* out, Fn decode_element);
  // True when `n` is a mapping to read into *out; a null resets *out.
  template <typename T>
  bool StartRecord(const YAML::Node& n, T* out);
  void ForEachEntry(const YAML::Node& n, const EntryFn& fn, int depth = 0);
  void Merge(const YAML::Node& n, const EntryFn& fn, int depth);

  Scalar Resolve(const YAML::Node& n);
  void TypeError(const YAML::Node& n, const Scalar* scalar, std::string_view want);

  std::vector<std::string> errors_;
};

Scalar Decoder::Resolve(const YAML::Node& n) {
  absl::StatusOr<Scalar> s = internal::ResolveScalar(n.Tag(), n.Scalar());
  if (!s.ok()) throw DecodeFailure{s.status()};
  return *std::move(s);
}

void Decoder::TypeError(const YAML::Node& n, const Scalar* scalar, std::string_view want) {
  std::string what;
  if (scalar != nullptr) {
    std::string value = n.Scalar();
    if (value.size() > 10) value = value.substr(0, 7) + "...";
    what = absl::StrFormat("%s `%s`", scalar->tag, value);
  } else {
    const std::string& tag = n.Tag();
    if (tag.empty() || tag == "?" || tag == "!") {
      what = n.IsSequence() ? "!!seq" : "!!map";
    } else {
      what = internal::ShortTag(tag);
    }
  }
  errors_.push_back(
      absl::StrFormat("line %d: cannot unmarshal %s into %s", n.Mark().line + 1, what, want));
}

bool Decoder::Text(const YAML::Node& n, std::string* out) {
  if (n.IsNull()) {
    out->clear();
    return true;
  }
  if (!n.IsScalar()) {
    TypeError(n, nullptr, "string");
    return false;
  }
  Resolve(n);  // an explicit tag that does not fit its text still fails
  *out = n.Scalar();
  return true;
}

void Decoder::Float(const YAML::Node& n, double* out) {
  if (n.IsNull()) {
    *out = 0;
    return;
  }
  if (!n.IsScalar()) return TypeError(n, nullptr, "float64");
  Scalar s = Resolve(n);
  switch (s.kind) {
    case Scalar::Kind::kInt:
      *out = static_cast<double>(s.i);
      return;
    case Scalar::Kind::kUint:
      *out = static_cast<double>(s.u);
      return;
    case Scalar::Kind::kFloat:
      *out = s.f;
      return;
    default:
      return TypeError(n, &s, "float64");
  }
}

void Decoder::Int64(const YAML::Node& n, int64_t* out) {
  if (n.IsNull()) {
    *out = 0;
    return;
  }
  if (!n.IsScalar()) return TypeError(n, nullptr, "int64");
  Scalar s = Resolve(n);
  if (s.kind == Scalar::Kind::kInt) {
    *out = s.i;
    return;
  }
  // Cut toward zero; NaN, the infinities and values beyond int64 do not fit.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (s.kind == Scalar::Kind::kFloat && std::isfinite(s.f) && s.f < kLimit && s.f >= -kLimit) {
    *out = static_cast<int64_t>(s.f);
    return;
  }
  TypeError(n, &s, "int64");
}

void Decoder::Bool(const YAML::Node& n, bool* out) {
  if (n.IsNull()) {
    *out = false;
    return;
  }
  if (!n.IsScalar()) return TypeError(n, nullptr, "bool");
  Scalar s = Resolve(n);
  if (s.kind == Scalar::Kind::kBool) {
    *out = s.b;
    return;
  }
  TypeError(n, &s, "bool");
}

void Decoder::PositiveDuration(const YAML::Node& n, std::string_view key, absl::Duration fallback,
                               absl::Duration* out) {
  if (n.IsNull()) {
    *out = fallback;
    return;
  }
  const int line = n.Mark().line + 1;
  if (!n.IsScalar()) {
    errors_.push_back(absl::StrFormat("line %d: invalid %s %s: not a valid duration string", line,
                                      key, n.IsSequence() ? "!!seq" : "!!map"));
    return;
  }
  Resolve(n);  // an explicit tag that does not fit its text still fails
  absl::StatusOr<absl::Duration> d = internal::ParseDuration(n.Scalar());
  std::string problem;
  if (!d.ok()) {
    problem = std::string(d.status().message());
  } else if (*d <= absl::ZeroDuration()) {
    problem = "must be a positive duration";
  } else {
    *out = *d;
    return;
  }
  errors_.push_back(absl::StrFormat("line %d: invalid %s %s: %s", line, key,
                                    textform::Quote(n.Scalar()), problem));
}

void Decoder::AtLeast(const YAML::Node& n, std::string_view key, int64_t min, int64_t fallback,
                      int64_t* out) {
  if (n.IsNull()) {
    *out = fallback;
    return;
  }
  const size_t errors_before = errors_.size();
  int64_t value = 0;
  Int64(n, &value);
  if (errors_.size() != errors_before) return;
  if (value < min) {
    // The value as written: 0.5 is cut to 0 on the way in.
    errors_.push_back(absl::StrFormat("line %d: invalid %s %s: must be at least %d",
                                      n.Mark().line + 1, key, n.Scalar(), min));
    return;
  }
  *out = value;
}

void Decoder::Labels(const YAML::Node& n, std::vector<std::pair<std::string, std::string>>* out) {
  if (n.IsNull()) {
    out->clear();
    return;
  }
  if (!n.IsMap()) {
    if (n.IsScalar()) {
      Scalar s = Resolve(n);
      return TypeError(n, &s, "map");
    }
    return TypeError(n, nullptr, "map");
  }
  // Entries add to labels already read for this metric (a repeated "labels"
  // key or a merge); a repeated label keeps its first place and its last alias.
  ForEachEntry(n, [&](const std::string& label, const YAML::Node& value) {
    std::string alias;
    if (!Text(value, &alias)) return;
    for (auto& [name, existing] : *out) {
      if (name == label) {
        existing = std::move(alias);
        return;
      }
    }
    out->emplace_back(label, std::move(alias));
  });
}

template <typename T, typename Fn>
void Decoder::Sequence(const YAML::Node& n, std::vector<T>* out, Fn decode_element) {
  if (n.IsNull()) {
    out->clear();
    return;
  }
  if (!n.IsSequence()) {
    if (n.IsScalar()) {
      Scalar s = Resolve(n);
      return TypeError(n, &s, "seq");
    }
    return TypeError(n, nullptr, "seq");
  }
  out->clear();
  for (const YAML::Node& element : n) {
    T value;
    decode_element(element, &value);
    out->push_back(std::move(value));
  }
}

template <typename T>
bool Decoder::StartRecord(const YAML::Node& n, T* out) {
  if (n.IsNull()) {
    *out = T{};
    return false;
  }
  if (n.IsMap()) return true;
  if (n.IsScalar()) {
    Scalar s = Resolve(n);
    TypeError(n, &s, "map");
  } else {
    TypeError(n, nullptr, "map");
  }
  return false;
}

void Decoder::ForEachEntry(const YAML::Node& n, const EntryFn& fn, int depth) {
  for (auto it = n.begin(); it != n.end(); ++it) {
    // Copies: the iterator hands out its pair through a temporary.
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    if (key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<") {
      Merge(value, fn, depth + 1);
      continue;
    }
    std::string name;
    if (!Text(key, &name)) continue;
    fn(name, value);
  }
}

// YAML 1.1 merge keys: the entries of one mapping, or of each mapping of a
// sequence with the first one read last so that it wins, as if written here.
void Decoder::Merge(const YAML::Node& n, const EntryFn& fn, int depth) {
  auto want_map = [] {
    return DecodeFailure{absl::InvalidArgumentError(
        "yaml: map merge requires map or sequence of maps as the value")};
  };
  if (depth > kMaxMergeDepth) {
    throw DecodeFailure{absl::InvalidArgumentError("yaml: map merges nested too deeply")};
  }
  if (n.IsMap()) return ForEachEntry(n, fn, depth);
  if (!n.IsSequence()) throw want_map();
  for (size_t i = n.size(); i-- > 0;) {
    const YAML::Node element = n[i];
    if (!element.IsMap()) throw want_map();
    ForEachEntry(element, fn, depth);
  }
}

void Decoder::DecodeConfig(const YAML::Node& n, Config* out) {
  if (!StartRecord(n, out)) return;
  ForEachEntry(n, [&](const std::string& key, const YAML::Node& v) {
    if (key == "prometheus_url") {
      Text(v, &out->PrometheusURL);
    } else if (key == "metric_types") {
      Sequence(v, &out->MetricTypes,
               [&](const YAML::Node& e, MetricType* t) { DecodeMetricType(e, t); });
    } else if (key == "project_name") {
      Text(v, &out->ProjectName);
    } else if (key == "cron_schedule") {
      Text(v, &out->CronSchedule);
    } else if (key == "report_cleanup") {
      DecodeReportCleanup(v, &out->ReportCleanup);
    } else if (key == "query_timeout") {
      PositiveDuration(v, key, Config{}.QueryTimeout, &out->QueryTimeout);
    } else if (key == "max_concurrent_collections") {
      AtLeast(v, key, 1, Config{}.MaxConcurrentCollections, &out->MaxConcurrentCollections);
    } else if (key == "enable_lifecycle") {
      Bool(v, &out->EnableLifecycle);
    }
  });
}

void Decoder::DecodeReportCleanup(const YAML::Node& n, ReportCleanup* out) {
  if (!StartRecord(n, out)) return;
  ForEachEntry(n, [&](const std::string& key, const YAML::Node& v) {
    if (key == "enabled") {
      Bool(v, &out->Enabled);
    } else if (key == "max_age") {
      Int64(v, &out->MaxAge);
    } else if (key == "cron_schedule") {
      Text(v, &out->CronSchedule);
    }
  });
}

void Decoder::DecodeMetricType(const YAML::Node& n, MetricType* out) {
  if (!StartRecord(n, out)) return;
  ForEachEntry(n, [&](const std::string& key, const YAML::Node& v) {
    if (key == "type") {
      Text(v, &out->Type);
    } else if (key == "metrics") {
      Sequence(v, &out->Metrics,
               [&](const YAML::Node& e, MetricConfig* m) { DecodeMetricConfig(e, m); });
    }
  });
}

void Decoder::DecodeMetricConfig(const YAML::Node& n, MetricConfig* out) {
  if (!StartRecord(n, out)) return;
  ForEachEntry(n, [&](const std::string& key, const YAML::Node& v) {
    if (key == "name") {
      Text(v, &out->Name);
    } else if (key == "description") {
      Text(v, &out->Description);
    } else if (key == "query") {
      Text(v, &out->Query);
    } else if (key == "threshold") {
      Float(v, &out->Threshold);
    } else if (key == "unit") {
      Text(v, &out->Unit);
    } else if (key == "labels") {
      Labels(v, &out->Labels);
    } else if (key == "threshold_type") {
      Text(v, &out->ThresholdType);
    }
  });
  // After all entries: threshold_type may come from a merge or be repeated.
  out->Kind = ParseThresholdKind(out->ThresholdType);
}

absl::Status SyntaxError(const YAML::Exception& e) {
  if (e.mark.is_null()) return absl::InvalidArgumentError(absl::StrFormat("yaml: %s", e.msg));
  return absl::InvalidArgumentError(
      absl::StrFormat("yaml: line %d: %s", e.mark.line + 1, e.msg));
}

}  // namespace

ThresholdKind ParseThresholdKind(std::string_view text) {
  struct Name {
    std::string_view text;
    ThresholdKind kind;
  };
  static constexpr Name kNames[] = {
      {"", ThresholdKind::kGreater},
      {"greater", ThresholdKind::kGreater},
      {"greater_equal", ThresholdKind::kGreaterEqual},
      {"less", ThresholdKind::kLess},
      {"less_equal", ThresholdKind::kLessEqual},
      {"equal", ThresholdKind::kEqual},
      {"not_equal", ThresholdKind::kNotEqual},
  };
  for (const Name& n : kNames) {
    if (text == n.text) return n.kind;
  }
  return ThresholdKind::kUnknown;
}

absl::StatusOr<Config> Parse(std::string_view yaml_text) {
  Config config;
  Decoder decoder;
  try {
    // Load reads the first document only; later ones are never looked at.
    YAML::Node root = YAML::Load(std::string(yaml_text));
    decoder.DecodeConfig(root, &config);
  } catch (const DecodeFailure& f) {
    return f.status;
  } catch (const YAML::Exception& e) {
    return SyntaxError(e);
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(absl::StrFormat("yaml: %s", e.what()));
  }
  if (!decoder.errors().empty()) {
    return absl::InvalidArgumentError(
        absl::StrFormat("yaml: unmarshal errors:\n  %s", absl::StrJoin(decoder.errors(), "\n  ")));
  }
  return config;
}

}  // namespace config
