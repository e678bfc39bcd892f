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
  int line = 0;  // where, when known
};

// 1-based; 0 when the node carries no position.
int LineOf(const YAML::Node& n) { return n.Mark().is_null() ? 0 : n.Mark().line + 1; }

// A self-referencing merge (&a {<<: *a}) would otherwise recurse forever.
constexpr int kMaxMergeDepth = 32;

// One entry of a mapping: its key, the key's node (for its position) and the
// value.
using EntryFn =
    std::function<void(const std::string& key, const YAML::Node& key_node, const YAML::Node& value)>;

class Decoder;

// A key of a record and how its value is read. Each record's table below is
// the one list of the keys it knows: the decoder reads by it, and
// KnownKeys() hands it to tools that look for unknown keys.
template <typename T>
struct Field {
  std::string_view key;
  void (*decode)(Decoder& d, const YAML::Node& value, std::string_view key, T* out);
};

class Decoder {
 public:
  explicit Decoder(SourceMap* map) : map_(map) {}

  void DecodeConfig(const YAML::Node& n, Config* out);
  const std::vector<SourceMap::Problem>& errors() const { return errors_; }

  // The readers the field tables call.
  void DecodeReportCleanup(const YAML::Node& n, ReportCleanup* out);
  void DecodeMetricTypes(const YAML::Node& n, std::vector<MetricType>* out);
  void DecodeMetrics(const YAML::Node& n, std::vector<MetricConfig>* out);
  void DecodeDelivery(const YAML::Node& n, Delivery* out);
  void DeliveryOn(const YAML::Node& n, std::vector<std::string>* out);
  void DecodeWebhooks(const YAML::Node& n, std::vector<WebhookConfig>* out);
  void DecodeEmail(const YAML::Node& n, std::vector<EmailConfig>* out);
  void DecodeTLSConfig(const YAML::Node& n, TLSConfig* out);
  void Texts(const YAML::Node& n, std::vector<std::string>* out);
  void Attach(const YAML::Node& n, std::vector<std::string>* out);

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

 private:
  // Unknown keys are ignored, or with `strict` errors naming the key.
  template <typename T, size_t N>
  void Record(const YAML::Node& n, Section section, const Field<T> (&fields)[N], T* out, bool strict = false);
  template <typename T, typename Fn>
  void Sequence(const YAML::Node& n, std::vector<T>* out, Fn decode_element);
  // True when `n` is a mapping to read into *out; a null resets *out.
  template <typename T>
  bool StartRecord(const YAML::Node& n, T* out);
  void ForEachEntry(const YAML::Node& n, const EntryFn& fn, int depth = 0);
  void Merge(const YAML::Node& n, const EntryFn& fn, int depth);

  Scalar Resolve(const YAML::Node& n);
  void TypeError(const YAML::Node& n, const Scalar* scalar, std::string_view want);
  void Error(const YAML::Node& n, std::string text);

  SourceMap* map_;     // may be null
  std::string path_;   // of the record being read, for map_
  std::vector<SourceMap::Problem> errors_;
};

void Decoder::Error(const YAML::Node& n, std::string text) {
  errors_.push_back(SourceMap::Problem{LineOf(n), std::move(text)});
}

Scalar Decoder::Resolve(const YAML::Node& n) {
  absl::StatusOr<Scalar> s = internal::ResolveScalar(n.Tag(), n.Scalar());
  if (!s.ok()) throw DecodeFailure{s.status(), LineOf(n)};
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
  Error(n, absl::StrFormat("cannot unmarshal %s into %s", what, want));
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
  if (!n.IsScalar()) {
    Error(n, absl::StrFormat("invalid %s %s: not a valid duration string", key,
                             n.IsSequence() ? "!!seq" : "!!map"));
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
  Error(n, absl::StrFormat("invalid %s %s: %s", key, textform::Quote(n.Scalar()), problem));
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
    Error(n, absl::StrFormat("invalid %s %s: must be at least %d", key, n.Scalar(), min));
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
  ForEachEntry(n, [&](const std::string& label, const YAML::Node&, const YAML::Node& value) {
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
  const std::string parent = path_;
  for (const YAML::Node& element : n) {
    path_ = absl::StrFormat("%s[%d]", parent, out->size());
    if (map_ != nullptr) map_->lines[path_] = LineOf(element);
    T value;
    decode_element(element, &value);
    out->push_back(std::move(value));
  }
  path_ = parent;
}

template <typename T, size_t N>
void Decoder::Record(const YAML::Node& n, Section section, const Field<T> (&fields)[N], T* out, bool strict) {
  if (!StartRecord(n, out)) return;
  const std::string parent = path_;
  ForEachEntry(n, [&](const std::string& key, const YAML::Node& key_node, const YAML::Node& v) {
    for (const Field<T>& f : fields) {
      if (f.key != key) continue;
      path_ = parent.empty() ? key : absl::StrCat(parent, ".", key);
      if (map_ != nullptr) map_->lines[path_] = LineOf(key_node);
      f.decode(*this, v, f.key, out);
      path_ = parent;
      return;
    }
    // A misspelt key of a block that sends reports away would silently
    // send nothing: refused.
    if (strict) {
      Error(key_node, absl::StrFormat("unknown key \"%s\" in %s", key, parent));
      return;
    }
    // Ignored, as the service does; tools may point at it.
    if (map_ != nullptr) map_->unknown.push_back({section, parent, key, LineOf(key_node)});
  });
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
    fn(name, key, value);
  }
}

// YAML 1.1 merge keys: the entries of one mapping, or of each mapping of a
// sequence with the first one read last so that it wins, as if written here.
void Decoder::Merge(const YAML::Node& n, const EntryFn& fn, int depth) {
  auto want_map = [&n] {
    return DecodeFailure{absl::InvalidArgumentError(
        "yaml: map merge requires map or sequence of maps as the value"), LineOf(n)};
  };
  if (depth > kMaxMergeDepth) {
    throw DecodeFailure{absl::InvalidArgumentError("yaml: map merges nested too deeply"), LineOf(n)};
  }
  if (n.IsMap()) return ForEachEntry(n, fn, depth);
  if (!n.IsSequence()) throw want_map();
  for (size_t i = n.size(); i-- > 0;) {
    const YAML::Node element = n[i];
    if (!element.IsMap()) throw want_map();
    ForEachEntry(element, fn, depth);
  }
}

// The keys of each record, in the order the records list their fields.
const Field<Config> kConfigFields[] = {
    {"prometheus_url", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.Text(v, &c->PrometheusURL); }},
    {"metric_types", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.DecodeMetricTypes(v, &c->MetricTypes); }},
    {"project_name", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.Text(v, &c->ProjectName); }},
    {"cron_schedule", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.Text(v, &c->CronSchedule); }},
    {"report_cleanup", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.DecodeReportCleanup(v, &c->ReportCleanup); }},
    {"query_timeout", [](Decoder& d, const YAML::Node& v, std::string_view key, Config* c) {
       d.PositiveDuration(v, key, Config{}.QueryTimeout, &c->QueryTimeout);
     }},
    {"max_concurrent_collections", [](Decoder& d, const YAML::Node& v, std::string_view key, Config* c) {
       d.AtLeast(v, key, 1, Config{}.MaxConcurrentCollections, &c->MaxConcurrentCollections);
     }},
    {"listen_address", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.Text(v, &c->ListenAddress); }},
    {"external_url", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.Text(v, &c->ExternalURL); }},
    {"report_json", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.Bool(v, &c->ReportJSON); }},
    {"delivery", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.DecodeDelivery(v, &c->Delivery); }},
};

const Field<WebhookConfig> kWebhookFields[] = {
    {"url", [](Decoder& d, const YAML::Node& v, std::string_view, WebhookConfig* w) { d.Text(v, &w->URL); }},
    {"url_file", [](Decoder& d, const YAML::Node& v, std::string_view, WebhookConfig* w) { d.Text(v, &w->URLFile); }},
    {"body_template", [](Decoder& d, const YAML::Node& v, std::string_view, WebhookConfig* w) { d.Text(v, &w->BodyTemplate); }},
};

const Field<TLSConfig> kTLSConfigFields[] = {
    {"ca_file", [](Decoder& d, const YAML::Node& v, std::string_view, TLSConfig* t) { d.Text(v, &t->CAFile); }},
    {"insecure_skip_verify", [](Decoder& d, const YAML::Node& v, std::string_view, TLSConfig* t) { d.Bool(v, &t->InsecureSkipVerify); }},
};

const Field<EmailConfig> kEmailFields[] = {
    {"to", [](Decoder& d, const YAML::Node& v, std::string_view, EmailConfig* e) { d.Texts(v, &e->To); }},
    {"from", [](Decoder& d, const YAML::Node& v, std::string_view, EmailConfig* e) { d.Text(v, &e->From); }},
    {"smarthost", [](Decoder& d, const YAML::Node& v, std::string_view, EmailConfig* e) { d.Text(v, &e->Smarthost); }},
    {"auth_username", [](Decoder& d, const YAML::Node& v, std::string_view, EmailConfig* e) { d.Text(v, &e->AuthUsername); }},
    {"auth_password_file", [](Decoder& d, const YAML::Node& v, std::string_view, EmailConfig* e) { d.Text(v, &e->AuthPasswordFile); }},
    {"require_tls", [](Decoder& d, const YAML::Node& v, std::string_view, EmailConfig* e) {
       if (v.IsNull()) {
         e->RequireTLS = true;
       } else {
         d.Bool(v, &e->RequireTLS);
       }
     }},
    {"tls_config", [](Decoder& d, const YAML::Node& v, std::string_view, EmailConfig* e) { d.DecodeTLSConfig(v, &e->TLSConfig); }},
    {"attach", [](Decoder& d, const YAML::Node& v, std::string_view, EmailConfig* e) { d.Attach(v, &e->Attach); }},
};

const Field<Delivery> kDeliveryFields[] = {
    {"on", [](Decoder& d, const YAML::Node& v, std::string_view, Delivery* o) { d.DeliveryOn(v, &o->On); }},
    {"email", [](Decoder& d, const YAML::Node& v, std::string_view, Delivery* o) { d.DecodeEmail(v, &o->Email); }},
    {"webhooks", [](Decoder& d, const YAML::Node& v, std::string_view, Delivery* o) { d.DecodeWebhooks(v, &o->Webhooks); }},
    {"chromium_path", [](Decoder& d, const YAML::Node& v, std::string_view, Delivery* o) {
       d.Text(v, &o->ChromiumPath);
       if (o->ChromiumPath.empty()) o->ChromiumPath = Delivery{}.ChromiumPath;
     }},
};

const Field<ReportCleanup> kReportCleanupFields[] = {
    {"enabled", [](Decoder& d, const YAML::Node& v, std::string_view, ReportCleanup* r) { d.Bool(v, &r->Enabled); }},
    {"max_age", [](Decoder& d, const YAML::Node& v, std::string_view, ReportCleanup* r) { d.Int64(v, &r->MaxAge); }},
    {"cron_schedule", [](Decoder& d, const YAML::Node& v, std::string_view, ReportCleanup* r) { d.Text(v, &r->CronSchedule); }},
};

const Field<MetricType> kMetricTypeFields[] = {
    {"type", [](Decoder& d, const YAML::Node& v, std::string_view, MetricType* t) { d.Text(v, &t->Type); }},
    {"metrics", [](Decoder& d, const YAML::Node& v, std::string_view, MetricType* t) { d.DecodeMetrics(v, &t->Metrics); }},
};

const Field<MetricConfig> kMetricFields[] = {
    {"name", [](Decoder& d, const YAML::Node& v, std::string_view, MetricConfig* m) { d.Text(v, &m->Name); }},
    {"description", [](Decoder& d, const YAML::Node& v, std::string_view, MetricConfig* m) { d.Text(v, &m->Description); }},
    {"query", [](Decoder& d, const YAML::Node& v, std::string_view, MetricConfig* m) { d.Text(v, &m->Query); }},
    {"threshold", [](Decoder& d, const YAML::Node& v, std::string_view, MetricConfig* m) { d.Float(v, &m->Threshold); }},
    {"unit", [](Decoder& d, const YAML::Node& v, std::string_view, MetricConfig* m) { d.Text(v, &m->Unit); }},
    {"labels", [](Decoder& d, const YAML::Node& v, std::string_view, MetricConfig* m) { d.Labels(v, &m->Labels); }},
    {"threshold_type", [](Decoder& d, const YAML::Node& v, std::string_view, MetricConfig* m) { d.Text(v, &m->ThresholdType); }},
};

template <typename T, size_t N>
std::vector<std::string_view> KeysOf(const Field<T> (&fields)[N]) {
  std::vector<std::string_view> keys;
  for (const Field<T>& f : fields) keys.push_back(f.key);
  return keys;
}

void Decoder::DecodeConfig(const YAML::Node& n, Config* out) {
  Record(n, Section::kTop, kConfigFields, out);
}

void Decoder::DecodeReportCleanup(const YAML::Node& n, ReportCleanup* out) {
  Record(n, Section::kReportCleanup, kReportCleanupFields, out);
}

void Decoder::DecodeDelivery(const YAML::Node& n, Delivery* out) {
  Record(n, Section::kDelivery, kDeliveryFields, out, /*strict=*/true);
}

void Decoder::DeliveryOn(const YAML::Node& n, std::vector<std::string>* out) {
  Sequence(n, out, [&](const YAML::Node& e, std::string* word) {
    if (!Text(e, word)) return;
    if (*word != "schedule" && *word != "request") {
      Error(e, absl::StrFormat("%s: unknown \"%s\": want schedule or request", path_, *word));
    }
  });
}

void Decoder::DecodeWebhooks(const YAML::Node& n, std::vector<WebhookConfig>* out) {
  Sequence(n, out, [&](const YAML::Node& e, WebhookConfig* w) {
    Record(e, Section::kWebhook, kWebhookFields, w, /*strict=*/true);
    if (w->URL.empty() == w->URLFile.empty()) Error(e, absl::StrFormat("%s: want exactly one of url and url_file", path_));
  });
}

void Decoder::Texts(const YAML::Node& n, std::vector<std::string>* out) {
  Sequence(n, out, [&](const YAML::Node& e, std::string* text) { Text(e, text); });
}

void Decoder::Attach(const YAML::Node& n, std::vector<std::string>* out) {
  Sequence(n, out, [&](const YAML::Node& e, std::string* word) {
    if (!Text(e, word)) return;
    if (*word != "html" && *word != "pdf") {
      Error(e, absl::StrFormat("%s: unknown \"%s\": want html or pdf", path_, *word));
    }
  });
}

void Decoder::DecodeTLSConfig(const YAML::Node& n, TLSConfig* out) {
  Record(n, Section::kTLSConfig, kTLSConfigFields, out, /*strict=*/true);
}

void Decoder::DecodeEmail(const YAML::Node& n, std::vector<EmailConfig>* out) {
  Sequence(n, out, [&](const YAML::Node& e, EmailConfig* m) {
    Record(e, Section::kEmail, kEmailFields, m, /*strict=*/true);
    // Addresses go into the message's header lines: no line breaks.
    bool broken = m->From.find_first_of("\r\n") != std::string::npos;
    for (const std::string& to : m->To) broken = broken || to.empty() || to.find_first_of("\r\n") != std::string::npos;
    if (m->To.empty() || m->From.empty() || broken || m->Smarthost.find(':') == std::string::npos) {
      Error(e, absl::StrFormat("%s: want to, from and smarthost (host:port)", path_));
    }
  });
}

void Decoder::DecodeMetricTypes(const YAML::Node& n, std::vector<MetricType>* out) {
  Sequence(n, out, [&](const YAML::Node& e, MetricType* t) {
    Record(e, Section::kMetricType, kMetricTypeFields, t);
  });
}

void Decoder::DecodeMetrics(const YAML::Node& n, std::vector<MetricConfig>* out) {
  Sequence(n, out, [&](const YAML::Node& e, MetricConfig* m) {
    Record(e, Section::kMetric, kMetricFields, m);
    // After all entries: threshold_type may come from a merge or be repeated.
    m->Kind = ParseThresholdKind(m->ThresholdType);
  });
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

std::vector<std::string_view> KnownKeys(Section section) {
  switch (section) {
    case Section::kTop:
      return KeysOf(kConfigFields);
    case Section::kReportCleanup:
      return KeysOf(kReportCleanupFields);
    case Section::kMetricType:
      return KeysOf(kMetricTypeFields);
    case Section::kMetric:
      return KeysOf(kMetricFields);
    case Section::kDelivery:
      return KeysOf(kDeliveryFields);
    case Section::kWebhook:
      return KeysOf(kWebhookFields);
    case Section::kEmail:
      return KeysOf(kEmailFields);
    case Section::kTLSConfig:
      return KeysOf(kTLSConfigFields);
  }
  return {};
}

absl::StatusOr<Config> Parse(std::string_view yaml_text) { return Parse(yaml_text, nullptr); }

absl::StatusOr<Config> Parse(std::string_view yaml_text, SourceMap* map) {
  Config config;
  Decoder decoder(map);
  try {
    // Load reads the first document only; later ones are never looked at.
    YAML::Node root = YAML::Load(std::string(yaml_text));
    decoder.DecodeConfig(root, &config);
  } catch (const DecodeFailure& f) {
    if (map != nullptr) map->errors.push_back({f.line, std::string(f.status.message())});
    return f.status;
  } catch (const YAML::Exception& e) {
    absl::Status s = SyntaxError(e);
    if (map != nullptr) {
      map->errors.push_back(e.mark.is_null() ? SourceMap::Problem{0, std::string(s.message())}
                                             : SourceMap::Problem{e.mark.line + 1, "yaml: " + e.msg});
    }
    return s;
  } catch (const std::exception& e) {
    absl::Status s = absl::InvalidArgumentError(absl::StrFormat("yaml: %s", e.what()));
    if (map != nullptr) map->errors.push_back({0, std::string(s.message())});
    return s;
  }
  if (!decoder.errors().empty()) {
    std::vector<std::string> lines;
    for (const SourceMap::Problem& p : decoder.errors()) {
      lines.push_back(absl::StrFormat("line %d: %s", p.line, p.text));
      if (map != nullptr) map->errors.push_back(p);
    }
    return absl::InvalidArgumentError(
        absl::StrFormat("yaml: unmarshal errors:\n  %s", absl::StrJoin(lines, "\n  ")));
  }
  return config;
}

}  // namespace config
