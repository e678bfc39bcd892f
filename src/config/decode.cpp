// Decoding of the YAML document onto the records: keys matched exactly,
// unknown keys ignored, YAML 1.1 scalars resolved by config/scalar.h. yaml-cpp
// only supplies the node tree with raw texts, tags and positions.

#include <algorithm>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <optional>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/errors/errors.h"
#include "base/textform/textform.h"
#include "base/url/url.h"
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
  // Parse returns this status unchanged, and puts its message together with the line below into
  // the SourceMap when there is one.
  absl::Status status;
  int line = 0;  // where, when known
};

// 1-based; 0 when the node carries no position.
int LineOf(const YAML::Node& n) { return n.Mark().is_null() ? 0 : n.Mark().line + 1; }

// A self-referencing merge (&a {<<: *a}) would otherwise recurse forever.
constexpr int kMaxMergeDepth = 32;

// Aliases share their node, so a few hundred bytes can name millions of
// entries ("<<: [*a, *a, ...]" a few levels deep). The decoder stops after
// this many mapping entries and list elements, which is over a hundred times
// what a large real configuration holds and takes well under a second.
constexpr int64_t kMaxVisits = 500'000;

// One entry of a mapping: its key, the key's node (for its position) and the
// value.
using EntryFn =
    std::function<void(const std::string& key, const YAML::Node& key_node, const YAML::Node& value)>;

// Declared ahead because Field's function pointer takes a Decoder&, while Decoder::Record takes a
// table of Field.
class Decoder;

// A key of a record and how its value is read. Each record's table below is
// the one list of the keys it knows: the decoder reads by it, and
// KnownKeys() hands it to tools that look for unknown keys.
template <typename T>
struct Field {
  // A view of a string literal in the static tables, so it stays valid for the life of the program
  // and can be handed out by KnownKeys().
  std::string_view key;
  // A plain function pointer, so the table entries must be lambdas without captures: whatever
  // state a reader needs it reaches through `d`. The key is passed along so that a shared reader
  // such as PositiveDuration can name it in its message.
  void (*decode)(Decoder& d, const YAML::Node& value, std::string_view key, T* out);
};

// Walks the node tree once for one Parse call. Record looks up each key in a field table and calls
// the reader found there, which may call Record or Sequence again for nested blocks. Type and
// value errors go to errors_ and the walk continues, so one run reports many of them;
// DecodeFailure is thrown for the faults that stop it. path_, http_section_ and warning_line_
// describe the place being read, so a method that changes one for a nested read has to put it
// back.
class Decoder {
 public:
  explicit Decoder(SourceMap* map) : map_(map) {}

  void DecodeConfig(const YAML::Node& n, Config* out);
  // In the order the faults were met while reading. Parse treats a non-empty list as failure even
  // though the config has been filled in.
  const std::vector<SourceMap::Problem>& errors() const { return errors_; }

  // The readers the field tables call.
  void DecodeReportCleanup(const YAML::Node& n, ReportCleanup* out);
  void DecodeMetricTypes(const YAML::Node& n, std::vector<MetricType>* out);
  void DecodeMetrics(const YAML::Node& n, std::vector<MetricConfig>* out);
  void DecodeDelivery(const YAML::Node& n, Delivery* out);
  // Accepts the words schedule and request, and reports others with their position in the list.
  void DeliveryOn(const YAML::Node& n, std::vector<std::string>* out);
  void DecodeWebhooks(const YAML::Node& n, std::vector<WebhookConfig>* out);
  void DecodeEmail(const YAML::Node& n, std::vector<EmailConfig>* out);
  void DecodeMailTLSConfig(const YAML::Node& n, MailTLSConfig* out);
  void DecodeHighAvailability(const YAML::Node& n, HighAvailability* out);
  // Writes into the HighAvailability record itself, because the kvstore block has no record of its
  // own: its store and etcd keys are fields of the parent.
  void DecodeKVStore(const YAML::Node& n, HighAvailability* out);
  void DecodeEtcd(const YAML::Node& n, EtcdConfig* out);
  // A public way to the private SecretText for the lambdas in the field tables, which are not
  // members of this class.
  void Secret(const YAML::Node& n, std::string_view what, std::string* out) { SecretText(n, what, out); }
  void Texts(const YAML::Node& n, std::vector<std::string>* out);
  void Attach(const YAML::Node& n, std::vector<std::string>* out);

  // True when *out was set, which includes a null giving the empty string. False means the type
  // error is already reported and *out is as it was, so callers just stop.
  bool Text(const YAML::Node& n, std::string* out);
  // This and the next two readers turn a null into zero or false. After a type error they leave
  // *out alone, so a default or an earlier value stays.
  void Float(const YAML::Node& n, double* out);
  void Int64(const YAML::Node& n, int64_t* out);
  void Bool(const YAML::Node& n, bool* out);
  // A positive duration; a null gives `fallback`.
  void PositiveDuration(const YAML::Node& n, std::string_view key, absl::Duration fallback,
                        absl::Duration* out);
  // lease_ttl: a duration of at least 2s; a null gives the default.
  void LeaseTTL(const YAML::Node& n, std::string_view key, absl::Duration* out);
  // dashboard_resolution: a positive duration of at most 1h; a null unsets it.
  void DashboardResolution(const YAML::Node& n, std::string_view key, absl::Duration* out);
  // An integer of at least `min`; a null gives `fallback`.
  void AtLeast(const YAML::Node& n, std::string_view key, int64_t min, int64_t fallback,
               int64_t* out);
  // Adds to *out instead of replacing it, unlike the list readers built on Sequence.
  void Labels(const YAML::Node& n, std::vector<std::pair<std::string, std::string>>* out);
  // One of `words`; a null gives `fallback`.
  template <typename E>
  void Word(const YAML::Node& n, std::string_view key, std::initializer_list<std::pair<std::string_view, E>> words,
            E fallback, E* out);
  // warning_threshold: a number, or unset for a null. Checked once the whole
  // metric is read (CheckWarningThreshold).
  void WarningThreshold(const YAML::Node& n, MetricConfig* m);
  // Needs m.Kind to be worked out from threshold_type first, as DecodeMetrics does.
  void CheckWarningThreshold(const MetricConfig& m);
  // no_data / on_vanish words: `none` (normal, ignore), warning or critical.
  // A null gives kNone, or unsets the metric's own.
  void Escalate(const YAML::Node& n, std::string_view key, std::string_view none, Escalation* out) {
    // The three words share one spelling for warning and critical; only the word for kNone differs
    // by key. An unknown word therefore gives a message such as "want normal, warning or
    // critical".
    Word(n, key, {{none, Escalation::kNone}, {"warning", Escalation::kWarning}, {"critical", Escalation::kCritical}},
         Escalation::kNone, out);
  }
  void EscalateIfSet(const YAML::Node& n, std::string_view key, std::string_view none,
                     std::optional<Escalation>* out) {
    // Unset and kNone differ here: an unset value makes NoDataOf and OnVanishOf fall back to the
    // config's default, while kNone overrides it. Escalate turns a null into kNone, so the null
    // has to be caught before the call.
    if (n.IsNull()) {
      out->reset();
      return;
    }
    // Starts from the value already held, because Escalate leaves `e` alone when the word is not
    // valid and the result is stored back either way.
    Escalation e = out->value_or(Escalation::kNone);
    Escalate(n, key, none, &e);
    *out = e;
  }

  // prometheus_http_config, read strictly.
  void DecodeHTTPClientConfig(const YAML::Node& n, std::optional<HTTPClientConfig>* out);
  // The same for the http_config at the key being read, named by its path.
  void DecodeHTTPClientConfigAt(const YAML::Node& n, std::optional<HTTPClientConfig>* out) {
    // Messages then start with a path such as delivery.webhooks[0].http_config, so two webhooks
    // can be told apart. The name is put back afterwards because DecodeHTTPClientConfig, called
    // directly for the top-level key, relies on it. A throw in between skips that, which does no
    // harm since it ends the decode.
    http_section_ = path_;
    DecodeHTTPClientConfig(n, out);
    http_section_ = "prometheus_http_config";
  }

 private:
  using StrictFn = std::function<bool(const std::string& key, const YAML::Node& value)>;
  // Calls `fn` for each entry. `fn` returns false for a key it does not know, which is then
  // reported; a key listed in `unsupported` gets a message of its own. It keeps no path_ and
  // records no lines, so its callers pass full names in `section`.
  void StrictEntries(const YAML::Node& n, std::string_view section, std::initializer_list<std::string_view> unsupported,
                     const StrictFn& fn);
  // `what` is the full name of the setting and is all a message says about it.
  void SecretText(const YAML::Node& n, std::string_view what, std::string* out);
  // With `secret` set the elements are read by SecretText, so a faulty one is not quoted.
  void TextList(const YAML::Node& n, std::string_view what, bool secret, std::vector<std::string>* out);
  void DecodeBasicAuth(const YAML::Node& n, std::optional<BasicAuth>* out);
  void DecodeAuthorization(const YAML::Node& n, std::optional<Authorization>* out);
  void DecodeTLSConfig(const YAML::Node& n, TLSConfig* out);
  void DecodeHTTPHeaders(const YAML::Node& n, std::vector<HTTPHeader>* out);
  // Unknown keys are ignored, or with `strict` errors naming the key.
  template <typename T, size_t N>
  void Record(const YAML::Node& n, Section section, const Field<T> (&fields)[N], T* out, bool strict = false);
  // Replaces *out with the elements of the sequence, each decoded into a fresh T by
  // `decode_element`.
  template <typename T, typename Fn>
  void Sequence(const YAML::Node& n, std::vector<T>* out, Fn decode_element);
  // True when `n` is a mapping to read into *out; a null resets *out.
  template <typename T>
  bool StartRecord(const YAML::Node& n, T* out);
  // `depth` counts nested merges, not nested records: Record starts again at 0 for each mapping it
  // reads.
  void ForEachEntry(const YAML::Node& n, const EntryFn& fn, int depth = 0);
  void Merge(const YAML::Node& n, const EntryFn& fn, int depth);

  // Throws DecodeFailure when the text does not fit its tag. The node must be a scalar, which each
  // caller checks first.
  Scalar Resolve(const YAML::Node& n);
  // `scalar` is the resolved value of a scalar node, or null when the node is a sequence or
  // mapping.
  void TypeError(const YAML::Node& n, const Scalar* scalar, std::string_view want);
  void Error(const YAML::Node& n, std::string text);

  // Counts one entry or element read; past kMaxVisits the decode ends.
  void Visit(const YAML::Node& n);

  SourceMap* map_;     // may be null
  // One count for the whole document. It is never reset between records, so many small expansions
  // add up to the limit as well.
  int64_t visits_ = 0;
  // Holds both errors and unknown keys; the leading "e" or "u" of each string keeps the two kinds
  // apart.
  std::set<std::string> seen_;  // problems reported so far
  // Empty at the top, then for example metric_types[0].metrics[2].query. Error messages use it
  // too, so it is kept up to date even when map_ is null.
  std::string path_;   // of the record being read, for map_
  // The http_config being read, as its messages name it.
  std::string http_section_ = "prometheus_http_config";
  // Kept apart from the metric because the check runs after all its entries are read, when the
  // node is no longer at hand.
  int warning_line_ = 0;  // of the metric being read's warning_threshold
  // Readers without a return value signal failure through this list: a caller notes the size
  // before the call and takes growth as an error already reported.
  std::vector<SourceMap::Problem> errors_;
};

// Called before an entry or element is decoded, so an oversized expansion stops during the walk
// and not after the memory for it has been filled.
void Decoder::Visit(const YAML::Node& n) {
  // The count goes up first: entry number 500000 still passes and the next one throws.
  if (++visits_ <= kMaxVisits) return;
  throw DecodeFailure{absl::InvalidArgumentError(absl::StrFormat(
                          "yaml: document contains excessive aliasing: more than %d entries once aliases and "
                          "merge keys are expanded",
                          kMaxVisits)),
                      LineOf(n)};
}

// The position and the text together identify a fault. Two different messages at one node are both
// kept, and a message that contains path_ is kept once for each path that leads to the node.
void Decoder::Error(const YAML::Node& n, std::string text) {
  // A node reached through many aliases is at fault once.
  if (!seen_.insert(absl::StrFormat("e%d:%d:%s", n.Mark().line, n.Mark().column, text)).second) return;
  errors_.push_back(SourceMap::Problem{LineOf(n), std::move(text)});
}

Scalar Decoder::Resolve(const YAML::Node& n) {
  absl::StatusOr<Scalar> s = internal::ResolveScalar(n.Tag(), n.Scalar());
  // A tag that does not fit ends the whole decode, unlike a value of the wrong type, which is
  // collected and read past.
  if (!s.ok()) throw DecodeFailure{s.status(), LineOf(n)};
  return *std::move(s);
}

// Names the value by tag and text for a scalar, and by tag alone for a sequence or mapping, whose
// content is not shown.
void Decoder::TypeError(const YAML::Node& n, const Scalar* scalar, std::string_view want) {
  std::string what;
  if (scalar != nullptr) {
    std::string value = n.Scalar();
    // Values of up to ten bytes are shown whole; longer ones keep seven bytes and three dots.
    // "hello world" has 11 bytes and becomes "hello w...".
    if (value.size() > 10) value = value.substr(0, 7) + "...";
    what = absl::StrFormat("%s `%s`", scalar->tag, value);
  } else {
    const std::string& tag = n.Tag();
    // None of these three names a type, so the kind of the node decides what the message says. A
    // real tag is shown in its short form instead.
    if (tag.empty() || tag == "?" || tag == "!") {
      what = n.IsSequence() ? "!!seq" : "!!map";
    } else {
      what = internal::ShortTag(tag);
    }
  }
  Error(n, absl::StrFormat("cannot unmarshal %s into %s", what, want));
}

// Keeps the text as written and does not look at its resolved kind, so an unquoted 8080 or true is
// accepted for a string key. A sequence or mapping is a type error.
bool Decoder::Text(const YAML::Node& n, std::string* out) {
  if (n.IsNull()) {
    out->clear();
    return true;
  }
  if (!n.IsScalar()) {
    TypeError(n, nullptr, "string");
    return false;
  }
  // The result is dropped on purpose; the call is here for the exception it may throw.
  Resolve(n);  // an explicit tag that does not fit its text still fails
  *out = n.Scalar();
  return true;
}

// Integers are accepted where a float is wanted, so a threshold can be written 5 as well as 5.0.
// Integers beyond 2^53 are rounded to a double.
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

// Takes integers and also floats that fit, so 2.9 gives 2 and -2.9 gives -2. The unsigned kind is
// a type error here, although Float takes it.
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
  // The bounds are not symmetric because 2^63 is a valid double but one more than the largest
  // int64, while -2^63 fits exactly. The test has to come before the cast, since casting a double
  // that is out of range is undefined behavior.
  if (s.kind == Scalar::Kind::kFloat && std::isfinite(s.f) && s.f < kLimit && s.f >= -kLimit) {
    *out = static_cast<int64_t>(s.f);
    return;
  }
  TypeError(n, &s, "int64");
}

// A null reads as false. Keys whose default is true, such as require_tls and follow_redirects,
// therefore handle the null before calling this.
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

// Each failure leaves *out as it was and adds one message naming the key. LeaseTTL and
// DashboardResolution build on this and add their own limit.
void Decoder::PositiveDuration(const YAML::Node& n, std::string_view key, absl::Duration fallback,
                               absl::Duration* out) {
  if (n.IsNull()) {
    *out = fallback;
    return;
  }
  // Reported with the key's name like the other faults of a duration, and not through TypeError,
  // whose message would not say which key is meant.
  if (!n.IsScalar()) {
    Error(n, absl::StrFormat("invalid %s %s: not a valid duration string", key,
                             n.IsSequence() ? "!!seq" : "!!map"));
    return;
  }
  Resolve(n);  // an explicit tag that does not fit its text still fails
  // Works on the raw text, so an unquoted number reaches the duration parser as written and is
  // accepted or refused there.
  absl::StatusOr<absl::Duration> d = internal::ParseDuration(n.Scalar());
  std::string problem;
  if (!d.ok()) {
    problem = std::string(d.status().message());
  } else if (*d <= absl::ZeroDuration()) {
    // Zero is refused along with negative durations. A key that can be switched off does so
    // through null and its fallback, as dashboard_resolution does.
    problem = "must be a positive duration";
  } else {
    *out = *d;
    return;
  }
  // Both kinds of failure end here, so a bad spelling and a value of zero or less give messages of
  // the same shape.
  Error(n, absl::StrFormat("invalid %s %s: %s", key, textform::Quote(n.Scalar()), problem));
}

// Reads into a local first, so a value that is refused never reaches *out. With a minimum of 1, a
// written 1.9 is cut to 1 and accepted.
void Decoder::AtLeast(const YAML::Node& n, std::string_view key, int64_t min, int64_t fallback,
                      int64_t* out) {
  if (n.IsNull()) {
    *out = fallback;
    return;
  }
  const size_t errors_before = errors_.size();
  int64_t value = 0;
  Int64(n, &value);
  // Int64 returns nothing. When the list has grown, the type error is already there and a second
  // message about the minimum would only repeat it.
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
      // Resolved only to get the tag for the message; a scalar is never a valid set of labels.
      Scalar s = Resolve(n);
      return TypeError(n, &s, "map");
    }
    return TypeError(n, nullptr, "map");
  }
  // Entries add to labels already read for this metric (a repeated "labels"
  // key or a merge); a repeated label keeps its first place and its last alias.
  ForEachEntry(n, [&](const std::string& label, const YAML::Node&, const YAML::Node& value) {
    std::string alias;
    // A label whose alias has the wrong type is dropped and the others are still read. A null
    // alias is kept as an empty string.
    if (!Text(value, &alias)) return;
    // A vector searched in order, not a map, because the order in which labels were first written
    // is kept. Reading a: x, b: y and then a: z gives a: z, b: y.
    for (auto& [name, existing] : *out) {
      if (name == label) {
        existing = std::move(alias);
        return;
      }
    }
    out->emplace_back(label, std::move(alias));
  });
}

// The comparison is exact and case-sensitive. A null takes the fallback, but an empty string is a
// word like any other and is refused unless it is listed.
template <typename E>
void Decoder::Word(const YAML::Node& n, std::string_view key,
                   std::initializer_list<std::pair<std::string_view, E>> words, E fallback, E* out) {
  std::string text;
  if (n.IsNull()) {
    *out = fallback;
    return;
  }
  if (!Text(n, &text)) return;
  std::string want;
  size_t i = 0;
  for (const auto& [word, value] : words) {
    if (word == text) {
      *out = value;
      return;
    }
    // Builds the list for the error message while searching: no separator before the first word, "
    // or " before the last and a comma between others. Two words give "name or configuration",
    // three give "normal, warning or critical".
    want.append(i == 0 ? "" : i + 1 == words.size() ? " or " : ", ").append(word);
    ++i;
  }
  Error(n, absl::StrFormat("invalid %s %s: want %s", key, textform::Quote(text), want));
}

void Decoder::WarningThreshold(const YAML::Node& n, MetricConfig* m) {
  // Stored before the value is read, and it is the line of the value. When the key is repeated the
  // last one counts, which is also the one whose value is kept.
  warning_line_ = LineOf(n);
  if (n.IsNull()) {
    m->WarningThreshold.reset();
    return;
  }
  double value = 0;
  // Float reports its own errors; the size of the list tells whether `value` was set. After an
  // error the optional keeps what it had instead of becoming 0.
  const size_t errors_before = errors_.size();
  Float(n, &value);
  if (errors_.size() == errors_before) m->WarningThreshold = value;
}

// The warning level has to lie on the side reached first: at or below the threshold when high
// values are bad, at or above it when low values are. A metric without a warning_threshold passes
// at once.
void Decoder::CheckWarningThreshold(const MetricConfig& m) {
  if (!m.WarningThreshold) return;
  const double w = *m.WarningThreshold;
  // Adds to errors_ directly, because Error needs a node for the position and only the stored line
  // is left. These messages are therefore not filtered for repeats.
  auto error = [&](std::string text) { errors_.push_back(SourceMap::Problem{warning_line_, std::move(text)}); };
  bool greater = false;
  switch (m.Kind) {
    case ThresholdKind::kGreater:
    case ThresholdKind::kGreaterEqual:
      greater = true;
      break;
    case ThresholdKind::kLess:
    case ThresholdKind::kLessEqual:
      break;
    // Covers equal, not_equal and any text ParseThresholdKind does not know, since none of them
    // has a direction in which a warning could come first.
    default:
      return error(absl::StrFormat("warning_threshold is not allowed with threshold_type %s: only greater, "
                                   "greater_equal, less and less_equal have a warning band",
                                   textform::Quote(m.ThresholdType)));
  }
  // An empty threshold_type means greater, so the message names the type that was applied and not
  // an empty text.
  const std::string kind = m.ThresholdType.empty() ? "greater" : m.ThresholdType;
  // Any comparison with NaN is false, so without this test a NaN would slip through the range
  // check below as if it were in order.
  if (std::isnan(w) || std::isnan(m.Threshold)) {
    return error(absl::StrFormat("invalid warning_threshold %s: it and threshold must be numbers",
                                 textform::Float(w)));
  }
  // With greater and a threshold of 90, a warning of 80 passes and 95 is refused. With less and a
  // threshold of 10, 20 passes and 5 is refused. Equal values pass both ways.
  if (greater ? w > m.Threshold : w < m.Threshold) {
    error(absl::StrFormat("invalid warning_threshold %s: must not be %s threshold %s for threshold_type %s",
                          textform::Float(w), greater ? "above" : "below", textform::Float(m.Threshold), kind));
  }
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
  // A repeated key or a merged one replaces the earlier list as a whole; elements are not appended
  // to it.
  out->clear();
  // Copied, because path_ is overwritten for each element and by the records inside it.
  const std::string parent = path_;
  for (const YAML::Node& element : n) {
    Visit(element);
    // The element is not in *out yet, so the current size is its index, counted from 0. Elements
    // with errors are pushed as well, which keeps later indexes in step with the document.
    path_ = absl::StrFormat("%s[%d]", parent, out->size());
    if (map_ != nullptr) map_->lines[path_] = LineOf(element);
    T value;
    decode_element(element, &value);
    out->push_back(std::move(value));
  }
  // Skipped when an element throws, which is fine because the decode is over then.
  path_ = parent;
}

template <typename T, size_t N>
void Decoder::Record(const YAML::Node& n, Section section, const Field<T> (&fields)[N], T* out, bool strict) {
  // False for a null, which has already reset *out, and for a wrong type, which has already been
  // reported.
  if (!StartRecord(n, out)) return;
  const std::string parent = path_;
  ForEachEntry(n, [&](const std::string& key, const YAML::Node& key_node, const YAML::Node& v) {
    // A plain search of the table; the longest one has a few dozen keys. Keys missing from the
    // document are never visited, so their fields keep the defaults of the record.
    for (const Field<T>& f : fields) {
      if (f.key != key) continue;
      // Top-level keys stand alone, as in query_timeout; nested ones are joined with a dot, as in
      // delivery.max_rows.
      path_ = parent.empty() ? key : absl::StrCat(parent, ".", key);
      // The line of the key, where Sequence records the line of the element. A repeated key
      // overwrites the entry, so the map points at the one read last.
      if (map_ != nullptr) map_->lines[path_] = LineOf(key_node);
      f.decode(*this, v, f.key, out);
      // Restored before the next entry, since `parent` was taken only once for the whole mapping.
      path_ = parent;
      return;
    }
    // A misspelt key of a block that sends reports away would silently
    // send nothing: refused.
    if (strict) {
      Error(key_node, absl::StrFormat("unknown key \"%s\" in %s", key, parent));
      return;
    }
    // Ignored, as the service does; tools may point at it, once per place
    // (a key merged in many times is still one key written once).
    if (map_ != nullptr && seen_.insert(absl::StrFormat("u%d:%s:%s:%d:%d", static_cast<int>(section), parent, key,
                                                        key_node.Mark().line, key_node.Mark().column)).second) {
      // Recorded for tools only: it is not added to errors_, so Parse still succeeds.
      map_->unknown.push_back({section, parent, key, LineOf(key_node)});
    }
  });
}

template <typename T>
bool Decoder::StartRecord(const YAML::Node& n, T* out) {
  // A key with nothing after it puts the whole block back to its defaults, including values read
  // earlier for the same block.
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

// Hands entries to `fn` in the order written, with merged ones expanded at the place of their
// merge key. Repeated keys are passed on each time, so for plain values the last one read wins.
void Decoder::ForEachEntry(const YAML::Node& n, const EntryFn& fn, int depth) {
  for (auto it = n.begin(); it != n.end(); ++it) {
    // Copies: the iterator hands out its pair through a temporary.
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    Visit(key);
    // yaml-cpp gives plain scalars the tag "?" and quoted ones "!", so a quoted "<<" is an
    // ordinary key and only the bare one merges.
    if (key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<") {
      Merge(value, fn, depth + 1);
      continue;
    }
    std::string name;
    // A key that is itself a sequence or mapping is reported and its value skipped. A null key
    // becomes the empty name.
    if (!Text(key, &name)) continue;
    fn(name, key, value);
  }
}

// YAML 1.1 merge keys: the entries of one mapping, or of each mapping of a
// sequence with the first one read last so that it wins, as if written here.
void Decoder::Merge(const YAML::Node& n, const EntryFn& fn, int depth) {
  // Only builds the failure; the two places that find a wrong value throw it.
  auto want_map = [&n] {
    return DecodeFailure{absl::InvalidArgumentError(
        "yaml: map merge requires map or sequence of maps as the value"), LineOf(n)};
  };
  // The first merge has depth 1, so 32 nested levels are read and the next one ends the decode.
  // Visit would stop an endless merge too, but only after far deeper recursion.
  if (depth > kMaxMergeDepth) {
    throw DecodeFailure{absl::InvalidArgumentError("yaml: map merges nested too deeply"), LineOf(n)};
  }
  if (n.IsMap()) return ForEachEntry(n, fn, depth);
  if (!n.IsSequence()) throw want_map();
  // Counts down with an unsigned index: the test comes before the decrement, so the body sees
  // size-1 down to 0 and an empty sequence does nothing. For [*a, *b] the entries of b are read
  // first and those of a then overwrite them.
  for (size_t i = n.size(); i-- > 0;) {
    const YAML::Node element = n[i];
    Visit(element);
    // A sequence inside the sequence is refused too; only one level of list is allowed.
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
       // The default comes from a freshly built record here and in the entries below, so each
       // default is written only in the record's declaration and a null cannot drift from a
       // missing key.
       d.PositiveDuration(v, key, Config{}.QueryTimeout, &c->QueryTimeout);
     }},
    {"max_concurrent_collections", [](Decoder& d, const YAML::Node& v, std::string_view key, Config* c) {
       d.AtLeast(v, key, 1, Config{}.MaxConcurrentCollections, &c->MaxConcurrentCollections);
     }},
    {"web_read_timeout", [](Decoder& d, const YAML::Node& v, std::string_view key, Config* c) {
       d.PositiveDuration(v, key, Config{}.WebReadTimeout, &c->WebReadTimeout);
     }},
    {"web_read_header_timeout", [](Decoder& d, const YAML::Node& v, std::string_view key, Config* c) {
       d.PositiveDuration(v, key, Config{}.WebReadHeaderTimeout, &c->WebReadHeaderTimeout);
     }},
    {"web_max_connections", [](Decoder& d, const YAML::Node& v, std::string_view key, Config* c) {
       d.AtLeast(v, key, 1, Config{}.WebMaxConnections, &c->WebMaxConnections);
     }},
    {"listen_address", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.Text(v, &c->ListenAddress); }},
    {"high_availability", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) {
       // The block's presence matters by itself: DecodeHighAvailability switches the feature on
       // for any mapping, even one with no keys.
       d.DecodeHighAvailability(v, &c->HighAvailability);
     }},
    {"prometheus_http_config", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) {
       // Called directly and not through DecodeHTTPClientConfigAt, because http_section_ already
       // holds this name by default.
       d.DecodeHTTPClientConfig(v, &c->PrometheusHTTPConfig);
     }},
    {"enable_lifecycle", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.Bool(v, &c->EnableLifecycle); }},
    {"web_config_file", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.Text(v, &c->WebConfigFile); }},
    {"query_concurrency", [](Decoder& d, const YAML::Node& v, std::string_view key, Config* c) {
       d.AtLeast(v, key, 1, Config{}.QueryConcurrency, &c->QueryConcurrency);
     }},
    {"external_url", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.Text(v, &c->ExternalURL); }},
    {"report_json", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.Bool(v, &c->ReportJSON); }},
    {"delivery", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.DecodeDelivery(v, &c->Delivery); }},
    {"report_order", [](Decoder& d, const YAML::Node& v, std::string_view key, Config* c) {
       d.Word(v, key, {{"name", ReportOrder::kName}, {"configuration", ReportOrder::kConfiguration}},
              ReportOrder::kName, &c->ReportOrder);
     }},
    {"dashboard_daily_value", [](Decoder& d, const YAML::Node& v, std::string_view key, Config* c) {
       d.Word(v, key, {{"max", DailyValue::kMax}, {"worst", DailyValue::kWorst}}, DailyValue::kMax,
              &c->DashboardDailyValue);
     }},
    {"dashboard_cache", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.Bool(v, &c->DashboardCache); }},
    {"default_no_data", [](Decoder& d, const YAML::Node& v, std::string_view key, Config* c) {
       d.Escalate(v, key, "normal", &c->DefaultNoData);
     }},
    {"default_on_vanish", [](Decoder& d, const YAML::Node& v, std::string_view key, Config* c) {
       d.Escalate(v, key, "ignore", &c->DefaultOnVanish);
     }},
    {"dashboard_resolution", [](Decoder& d, const YAML::Node& v, std::string_view key, Config* c) {
       d.DashboardResolution(v, key, &c->DashboardResolution);
     }},
    {"templates_dir", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.Text(v, &c->TemplatesDir); }},
    {"reports_dir", [](Decoder& d, const YAML::Node& v, std::string_view, Config* c) { d.Text(v, &c->ReportsDir); }},
};

const Field<WebhookConfig> kWebhookFields[] = {
    {"url", [](Decoder& d, const YAML::Node& v, std::string_view, WebhookConfig* w) { d.Text(v, &w->URL); }},
    {"url_file", [](Decoder& d, const YAML::Node& v, std::string_view, WebhookConfig* w) { d.Text(v, &w->URLFile); }},
    {"body_template", [](Decoder& d, const YAML::Node& v, std::string_view, WebhookConfig* w) { d.Text(v, &w->BodyTemplate); }},
    {"http_config", [](Decoder& d, const YAML::Node& v, std::string_view, WebhookConfig* w) {
       // This reader can run at many places, so it takes the name for its messages from the
       // current path.
       d.DecodeHTTPClientConfigAt(v, &w->HTTPConfig);
     }},
};

const Field<MailTLSConfig> kMailTLSConfigFields[] = {
    {"ca_file", [](Decoder& d, const YAML::Node& v, std::string_view, MailTLSConfig* t) { d.Text(v, &t->CAFile); }},
    {"insecure_skip_verify", [](Decoder& d, const YAML::Node& v, std::string_view, MailTLSConfig* t) { d.Bool(v, &t->InsecureSkipVerify); }},
};

const Field<EmailConfig> kEmailFields[] = {
    {"to", [](Decoder& d, const YAML::Node& v, std::string_view, EmailConfig* e) { d.Texts(v, &e->To); }},
    {"from", [](Decoder& d, const YAML::Node& v, std::string_view, EmailConfig* e) { d.Text(v, &e->From); }},
    {"smarthost", [](Decoder& d, const YAML::Node& v, std::string_view, EmailConfig* e) { d.Text(v, &e->Smarthost); }},
    {"auth_username", [](Decoder& d, const YAML::Node& v, std::string_view, EmailConfig* e) { d.Text(v, &e->AuthUsername); }},
    {"auth_password_file", [](Decoder& d, const YAML::Node& v, std::string_view, EmailConfig* e) { d.Text(v, &e->AuthPasswordFile); }},
    {"require_tls", [](Decoder& d, const YAML::Node& v, std::string_view, EmailConfig* e) {
       // Bool would read a null as false and so drop the TLS requirement for a key merely left
       // blank. A null means the strict setting instead.
       if (v.IsNull()) {
         e->RequireTLS = true;
       } else {
         d.Bool(v, &e->RequireTLS);
       }
     }},
    {"tls_config", [](Decoder& d, const YAML::Node& v, std::string_view, EmailConfig* e) { d.DecodeMailTLSConfig(v, &e->TLSConfig); }},
    {"attach", [](Decoder& d, const YAML::Node& v, std::string_view, EmailConfig* e) { d.Attach(v, &e->Attach); }},
};

const Field<Delivery> kDeliveryFields[] = {
    {"on", [](Decoder& d, const YAML::Node& v, std::string_view, Delivery* o) { d.DeliveryOn(v, &o->On); }},
    {"email", [](Decoder& d, const YAML::Node& v, std::string_view, Delivery* o) { d.DecodeEmail(v, &o->Email); }},
    {"webhooks", [](Decoder& d, const YAML::Node& v, std::string_view, Delivery* o) { d.DecodeWebhooks(v, &o->Webhooks); }},
    {"chromium_path", [](Decoder& d, const YAML::Node& v, std::string_view, Delivery* o) {
       d.Text(v, &o->ChromiumPath);
       // An empty path counts as not given, so both a null and "" bring back the default.
       if (o->ChromiumPath.empty()) o->ChromiumPath = Delivery{}.ChromiumPath;
     }},
    {"max_rows", [](Decoder& d, const YAML::Node& v, std::string_view key, Delivery* o) {
       d.AtLeast(v, key, 1, Delivery{}.MaxRows, &o->MaxRows);
     }},
};

const Field<EtcdConfig> kEtcdFields[] = {
    {"endpoints", [](Decoder& d, const YAML::Node& v, std::string_view, EtcdConfig* e) { d.Texts(v, &e->Endpoints); }},
    {"dial_timeout", [](Decoder& d, const YAML::Node& v, std::string_view key, EtcdConfig* e) {
       d.PositiveDuration(v, key, EtcdConfig{}.DialTimeout, &e->DialTimeout);
     }},
    {"username", [](Decoder& d, const YAML::Node& v, std::string_view, EtcdConfig* e) { d.Text(v, &e->Username); }},
    {"password", [](Decoder& d, const YAML::Node& v, std::string_view, EtcdConfig* e) {
       // The name is written out in full because SecretText takes it from the caller and does not
       // look at path_.
       d.Secret(v, "high_availability.kvstore.etcd.password", &e->Password);
     }},
    {"password_file", [](Decoder& d, const YAML::Node& v, std::string_view, EtcdConfig* e) { d.Text(v, &e->PasswordFile); }},
    {"tls_enabled", [](Decoder& d, const YAML::Node& v, std::string_view, EtcdConfig* e) { d.Bool(v, &e->TLSEnabled); }},
    {"tls_cert_path", [](Decoder& d, const YAML::Node& v, std::string_view, EtcdConfig* e) { d.Text(v, &e->TLSCertPath); }},
    {"tls_key_path", [](Decoder& d, const YAML::Node& v, std::string_view, EtcdConfig* e) { d.Text(v, &e->TLSKeyPath); }},
    {"tls_ca_path", [](Decoder& d, const YAML::Node& v, std::string_view, EtcdConfig* e) { d.Text(v, &e->TLSCAPath); }},
    {"tls_server_name", [](Decoder& d, const YAML::Node& v, std::string_view, EtcdConfig* e) { d.Text(v, &e->TLSServerName); }},
    {"tls_insecure_skip_verify", [](Decoder& d, const YAML::Node& v, std::string_view, EtcdConfig* e) {
       d.Bool(v, &e->TLSInsecureSkipVerify);
     }},
};

// Filled into the same HighAvailability record as the table below, but with its own Section, so
// KnownKeys() can tell the two blocks apart.
const Field<HighAvailability> kKVStoreFields[] = {
    {"store", [](Decoder& d, const YAML::Node& v, std::string_view, HighAvailability* h) { d.Text(v, &h->Store); }},
    {"etcd", [](Decoder& d, const YAML::Node& v, std::string_view, HighAvailability* h) { d.DecodeEtcd(v, &h->Etcd); }},
};

const Field<HighAvailability> kHighAvailabilityFields[] = {
    {"kvstore", [](Decoder& d, const YAML::Node& v, std::string_view, HighAvailability* h) { d.DecodeKVStore(v, h); }},
    {"key_prefix", [](Decoder& d, const YAML::Node& v, std::string_view, HighAvailability* h) {
       d.Text(v, &h->KeyPrefix);
     }},
    {"lease_ttl", [](Decoder& d, const YAML::Node& v, std::string_view key, HighAvailability* h) {
       d.LeaseTTL(v, key, &h->LeaseTTL);
     }},
    {"run_without_quorum", [](Decoder& d, const YAML::Node& v, std::string_view, HighAvailability* h) {
       d.Bool(v, &h->RunWithoutQuorum);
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
    {"warning_threshold", [](Decoder& d, const YAML::Node& v, std::string_view, MetricConfig* m) { d.WarningThreshold(v, m); }},
    {"no_data", [](Decoder& d, const YAML::Node& v, std::string_view key, MetricConfig* m) {
       // Stays optional in the metric, so that "normal" written here can override a
       // default_no_data of critical.
       d.EscalateIfSet(v, key, "normal", &m->NoData);
     }},
    {"on_vanish", [](Decoder& d, const YAML::Node& v, std::string_view key, MetricConfig* m) {
       d.EscalateIfSet(v, key, "ignore", &m->OnVanish);
     }},
};

// Keeps the order of the table. The views point at the tables' literals, so the result may outlive
// the call's arguments.
template <typename T, size_t N>
std::vector<std::string_view> KeysOf(const Field<T> (&fields)[N]) {
  std::vector<std::string_view> keys;
  for (const Field<T>& f : fields) keys.push_back(f.key);
  return keys;
}

// Runs with an empty path_. An empty document is a null node and gives the default Config without
// an error.
void Decoder::DecodeConfig(const YAML::Node& n, Config* out) {
  Record(n, Section::kTop, kConfigFields, out);
}

void Decoder::DecodeReportCleanup(const YAML::Node& n, ReportCleanup* out) {
  Record(n, Section::kReportCleanup, kReportCleanupFields, out);
}

void Decoder::DecodeDelivery(const YAML::Node& n, Delivery* out) {
  // Strict, so an unknown key is an error here, where the top level merely records it.
  Record(n, Section::kDelivery, kDeliveryFields, out, /*strict=*/true);
}

void Decoder::DeliveryOn(const YAML::Node& n, std::vector<std::string>* out) {
  Sequence(n, out, [&](const YAML::Node& e, std::string* word) {
    if (!Text(e, word)) return;
    if (*word != "schedule" && *word != "request") {
      // The path already carries the index, as in delivery.on[1]. A null element reads as the
      // empty string and is refused here too.
      Error(e, absl::StrFormat("%s: unknown \"%s\": want schedule or request", path_, *word));
    }
  });
}

void Decoder::DecodeWebhooks(const YAML::Node& n, std::vector<WebhookConfig>* out) {
  Sequence(n, out, [&](const YAML::Node& e, WebhookConfig* w) {
    Record(e, Section::kWebhook, kWebhookFields, w, /*strict=*/true);
    // The two sides are equal when both are empty or both are set, and either is wrong. Tested
    // after the whole record is read, so the order of the keys does not matter, and an empty list
    // item is caught as well.
    if (w->URL.empty() == w->URLFile.empty()) Error(e, absl::StrFormat("%s: want exactly one of url and url_file", path_));
  });
}

void Decoder::Texts(const YAML::Node& n, std::vector<std::string>* out) {
  Sequence(n, out, [&](const YAML::Node& e, std::string* text) { Text(e, text); });
}

void Decoder::Attach(const YAML::Node& n, std::vector<std::string>* out) {
  Sequence(n, out, [&](const YAML::Node& e, std::string* word) {
    if (!Text(e, word)) return;
    // Exact lower-case words only. Sequence still stores the refused word, but the error makes
    // Parse fail.
    if (*word != "html" && *word != "pdf") {
      Error(e, absl::StrFormat("%s: unknown \"%s\": want html or pdf", path_, *word));
    }
  });
}

void Decoder::DecodeHighAvailability(const YAML::Node& n, HighAvailability* out) {
  // Checked here although Record does it again, so that Enabled is set for a mapping only. A null
  // leaves the default record.
  if (!StartRecord(n, out)) return;
  out->Enabled = true;
  Record(n, Section::kHighAvailability, kHighAvailabilityFields, out, /*strict=*/true);
  // The store and endpoint rules can be tested only now, when every key and merge in the block has
  // been read. They are reported at the block, since the key at fault may be missing.
  if (out->Store != "etcd") {
    Error(n, out->Store.empty()
                  ? std::string("high_availability.kvstore.store: want etcd")
                  : absl::StrFormat("high_availability.kvstore.store: unknown \"%s\": want etcd", out->Store));
  } else if (out->Etcd.Endpoints.empty()) {
    // Asked for only when the store is etcd; with another store the message about the store is
    // enough.
    Error(n, "high_availability.kvstore.etcd.endpoints: want at least one endpoint");
  }
  // Independent of the store, so it can be reported next to one of the errors above.
  if (!out->Etcd.Password.empty() && !out->Etcd.PasswordFile.empty()) {
    Error(n, "high_availability.kvstore.etcd: at most one of password and password_file may be set");
  }
}

void Decoder::DecodeKVStore(const YAML::Node& n, HighAvailability* out) {
  // Record would answer a null by resetting *out, and here that is the whole high-availability
  // record, including Enabled and a key_prefix or lease_ttl read before this key.
  if (n.IsNull()) return;
  Record(n, Section::kKVStore, kKVStoreFields, out, /*strict=*/true);
}

void Decoder::DecodeEtcd(const YAML::Node& n, EtcdConfig* out) {
  Record(n, Section::kEtcd, kEtcdFields, out, /*strict=*/true);
}

// etcd grants no lease shorter than its own minimum (about 2s with its
// default election timeout), and a shorter one would expire between two
// keep-alives on a loaded machine.
void Decoder::LeaseTTL(const YAML::Node& n, std::string_view key, absl::Duration* out) {
  const size_t before = errors_.size();
  PositiveDuration(n, key, HighAvailability{}.LeaseTTL, out);
  // Compares the duration only when PositiveDuration added no error, so one bad value does not
  // draw two messages. 1.5 seconds is refused and exactly 2 seconds passes.
  if (errors_.size() == before && *out < absl::Seconds(2)) {
    Error(n, absl::StrFormat("invalid %s %s: must be at least 2s", key, textform::Quote(n.Scalar())));
  }
}

void Decoder::DashboardResolution(const YAML::Node& n, std::string_view key, absl::Duration* out) {
  const size_t before = errors_.size();
  // Zero stands for unset. It cannot be written as a value, because PositiveDuration refuses zero,
  // so the two cases stay distinct. Exactly one hour is still accepted.
  PositiveDuration(n, key, absl::ZeroDuration(), out);
  // A step as long as the hour it judges finds nothing the hourly samples miss.
  if (errors_.size() == before && *out > absl::Hours(1)) {
    Error(n, absl::StrFormat("invalid %s %s: must not be longer than 1h", key, textform::Quote(n.Scalar())));
  }
}

void Decoder::DecodeMailTLSConfig(const YAML::Node& n, MailTLSConfig* out) {
  Record(n, Section::kMailTLSConfig, kMailTLSConfigFields, out, /*strict=*/true);
}

void Decoder::DecodeEmail(const YAML::Node& n, std::vector<EmailConfig>* out) {
  Sequence(n, out, [&](const YAML::Node& e, EmailConfig* m) {
    Record(e, Section::kEmail, kEmailFields, m, /*strict=*/true);
    // Addresses go into the message's header lines: no line breaks.
    bool broken = m->From.find_first_of("\r\n") != std::string::npos;
    // Each recipient must be non-empty and free of CR and LF. One bad address marks the whole
    // entry, and the message does not say which.
    for (const std::string& to : m->To) broken = broken || to.empty() || to.find_first_of("\r\n") != std::string::npos;
    // One message covers all these faults. For the smarthost only the presence of a colon is
    // tested; host and port are not parsed here.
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
    // Cleared for each metric, so the line of an earlier metric's warning_threshold cannot end up
    // in a message about this one.
    warning_line_ = 0;
    Record(e, Section::kMetric, kMetricFields, m);
    // After all entries: threshold_type may come from a merge or be repeated.
    m->Kind = ParseThresholdKind(m->ThresholdType);
    // Must follow the assignment of Kind, which decides the direction of the check. An unknown
    // threshold_type is reported here only when a warning_threshold is set.
    CheckWarningThreshold(*m);
  });
}

// --- prometheus_http_config ---
//
// Keys and meanings of Prometheus' http_config. Unlike the rest of the file,
// an unknown key is an error: a misspelt password_file must not turn into a
// request without credentials. Messages name the key and its line, never a
// secret's value.


// Headers the client sets itself, or that would change what a request is.
constexpr std::string_view kReservedHeaders[] = {
    "Authorization", "Host", "Content-Length", "Content-Type", "Content-Encoding", "Transfer-Encoding",
    "User-Agent", "Connection", "Keep-Alive", "Proxy-Authorization", "Accept-Encoding", "Expect", "Upgrade",
    "Te", "Trailer"};

// The accepted spellings. They differ only in the last digit, and DecodeTLSConfig relies on that
// to compare versions as text.
constexpr std::string_view kTLSVersions[] = {"TLS10", "TLS11", "TLS12", "TLS13"};

// Accepts the token characters of the HTTP standard. Explicit ranges are used and not isalnum,
// whose answer depends on the locale. DecodeAuthorization applies the same rule to the type, which
// comes first in the header's value.
bool IsHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// CR or LF in a header value would end the line and let the rest be read as another header.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void Decoder::StrictEntries(const YAML::Node& n, std::string_view section,
                            std::initializer_list<std::string_view> unsupported, const StrictFn& fn) {
  for (auto it = n.begin(); it != n.end(); ++it) {
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    std::string name;
    // Merge keys are refused and not expanded, so these blocks contain exactly the keys written in
    // them. The other entries are still read.
    if (key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<") {
      Error(key, absl::StrFormat("merge keys are not supported in %s", section));
      continue;
    }
    if (!Text(key, &name)) continue;
    // `fn` has already stored the value when it returns true. A repeated key calls it again and
    // the last value stays.
    if (fn(name, value)) continue;
    // Affects the wording only: a key that is known but not supported is told apart from a
    // misspelt one. Both are errors.
    if (std::find(unsupported.begin(), unsupported.end(), name) != unsupported.end()) {
      Error(key, absl::StrFormat("%s.%s is not supported", section, name));
    } else {
      Error(key, absl::StrFormat("field %s not found in %s", name, section));
    }
  }
}

// A text whose value must never show, not even in a decoding error.
void Decoder::SecretText(const YAML::Node& n, std::string_view what, std::string* out) {
  if (n.IsNull()) {
    out->clear();
    return;
  }
  if (!n.IsScalar()) return Error(n, absl::StrFormat("%s must be a string", what));
  // Resolve is not used, because it would throw the resolver's status with whatever text that
  // contains. A fixed message takes its place, and the decode goes on.
  if (!internal::ResolveScalar(n.Tag(), n.Scalar()).ok()) {
    return Error(n, absl::StrFormat("%s: the value does not fit its tag", what));
  }
  *out = n.Scalar();
}

void Decoder::TextList(const YAML::Node& n, std::string_view what, bool secret, std::vector<std::string>* out) {
  // Cleared before the type is checked, so a null and a wrong type both leave an empty list.
  out->clear();
  if (n.IsNull()) return;
  if (!n.IsSequence()) return Error(n, absl::StrFormat("%s must be a list of strings", what));
  for (const YAML::Node& element : n) {
    std::string text;
    if (secret) {
      // A faulty secret is reported and still takes its place as an empty string, while a faulty
      // plain text is left out by the branch below.
      SecretText(element, what, &text);
    } else if (!Text(element, &text)) {
      continue;
    }
    out->push_back(std::move(text));
  }
}

void Decoder::DecodeHTTPClientConfig(const YAML::Node& n, std::optional<HTTPClientConfig>* out) {
  // A null means no HTTP settings at all, which is different from an empty mapping: that one gives
  // a config with defaults.
  if (n.IsNull()) {
    out->reset();
    return;
  }
  // Filled separately and moved to *out at the end. A repeated block thus replaces the earlier one
  // completely, and a value of the wrong type leaves *out as it was.
  HTTPClientConfig c;
  if (!StartRecord(n, &c)) return;
  const std::string s = http_section_;
  StrictEntries(n, s, {"oauth2", "bearer_token", "bearer_token_file", "enable_http2", "proxy_connect_header"},
                [&](const std::string& key, const YAML::Node& v) {
                  if (key == "basic_auth") {
                    DecodeBasicAuth(v, &c.BasicAuth);
                  } else if (key == "authorization") {
                    DecodeAuthorization(v, &c.Authorization);
                  } else if (key == "tls_config") {
                    DecodeTLSConfig(v, &c.TLSConfig);
                  } else if (key == "proxy_url") {
                    Text(v, &c.ProxyURL);
                    // Not shown: a proxy address may carry a password.
                    absl::StatusOr<url::URL> u = url::Parse(c.ProxyURL);
                    // Also guards the access to the URL below: known_scheme is true only when
                    // parsing succeeded, and only then is u->host read.
                    const bool known_scheme = u.ok() && (u->scheme == "http" || u->scheme == "https" ||
                                                         u->scheme == "socks5" || u->scheme == "socks5h");
                    // An empty proxy_url is allowed and means no proxy, although it has no scheme.
                    if (!c.ProxyURL.empty() && (!known_scheme || u->host.empty())) {
                      Error(v, absl::StrFormat("invalid %s.proxy_url: want http, https or socks5 "
                                                 "scheme://host:port",
                                                 s));
                    }
                  } else if (key == "no_proxy") {
                    Text(v, &c.NoProxy);
                  } else if (key == "proxy_from_environment") {
                    Bool(v, &c.ProxyFromEnvironment);
                  } else if (key == "follow_redirects") {
                    if (v.IsNull()) {
                      // A blank key keeps redirects on; Bool would have turned the null into
                      // false.
                      c.FollowRedirects = true;
                    } else {
                      Bool(v, &c.FollowRedirects);
                    }
                  } else if (key == "http_headers") {
                    DecodeHTTPHeaders(v, &c.HTTPHeaders);
                  } else {
                    // Leaves the reporting to StrictEntries, which knows the list of unsupported
                    // keys.
                    return false;
                  }
                  return true;
                });
  // These rules join two keys each, so they wait until the mapping is read through. They are
  // reported at the block, as neither key alone is wrong.
  if (c.BasicAuth && c.Authorization) {
    Error(n, absl::StrFormat("%s: at most one of basic_auth and authorization may be set", s));
  }
  if (!c.ProxyURL.empty() && c.ProxyFromEnvironment) {
    Error(n, absl::StrFormat("%s: at most one of proxy_url and proxy_from_environment may be set", s));
  }
  // proxy_from_environment does not satisfy this: no_proxy is refused with it as well, unless
  // proxy_url is set.
  if (!c.NoProxy.empty() && c.ProxyURL.empty()) {
    Error(n, absl::StrFormat("%s: no_proxy needs proxy_url", s));
  }
  *out = std::move(c);
}

void Decoder::DecodeBasicAuth(const YAML::Node& n, std::optional<BasicAuth>* out) {
  BasicAuth a;
  // Both a null and a wrong type leave basic_auth unset; the wrong type has also been reported by
  // then.
  if (!StartRecord(n, &a)) {
    out->reset();
    return;
  }
  const std::string s = http_section_ + ".basic_auth";
  StrictEntries(n, s, {"username_file", "username_ref", "password_ref"},
                [&](const std::string& key, const YAML::Node& v) {
                  if (key == "username") {
                    Text(v, &a.Username);
                  } else if (key == "password") {
                    SecretText(v, s + ".password", &a.Password);
                  } else if (key == "password_file") {
                    Text(v, &a.PasswordFile);
                  } else {
                    return false;
                  }
                  return true;
                });
  // Tests for non-empty values and not for the presence of the keys, so a blank password next to a
  // password_file is accepted.
  if (!a.Password.empty() && !a.PasswordFile.empty()) {
    Error(n, s + ": at most one of password and password_file may be set");
  }
  *out = std::move(a);
}

void Decoder::DecodeAuthorization(const YAML::Node& n, std::optional<Authorization>* out) {
  Authorization a;
  if (!StartRecord(n, &a)) {
    out->reset();
    return;
  }
  const std::string s = http_section_ + ".authorization";
  StrictEntries(n, s, {"credentials_ref"}, [&](const std::string& key, const YAML::Node& v) {
    if (key == "type") {
      Text(v, &a.Type);
      // An empty or null type goes back to the record's default, so it cannot reach the name check
      // below as an empty text.
      if (a.Type.empty()) a.Type = Authorization{}.Type;
    } else if (key == "credentials") {
      SecretText(v, s + ".credentials", &a.Credentials);
    } else if (key == "credentials_file") {
      Text(v, &a.CredentialsFile);
    } else {
      return false;
    }
    return true;
  });
  if (!a.Credentials.empty() && !a.CredentialsFile.empty()) {
    Error(n, s + ": at most one of credentials and credentials_file may be set");
  }
  // Compared without regard to case, so basic and BASIC are refused as well. basic_auth takes a
  // user name and password and is the place for that scheme.
  if (errors::EqualsIgnoreCase(a.Type, "basic")) {
    Error(n, s + ": type Basic is not allowed here, use basic_auth");
  } else if (!IsHeaderName(a.Type)) {
    Error(n, absl::StrFormat("%s: invalid type %s", s, textform::Quote(a.Type)));
  }
  *out = std::move(a);
}

void Decoder::DecodeTLSConfig(const YAML::Node& n, TLSConfig* out) {
  // Reads straight into *out, unlike the two methods above, since the TLS settings are not
  // optional in their parent. A null puts them back to the defaults.
  if (!StartRecord(n, out)) return;
  const std::string s = http_section_ + ".tls_config";
  auto version = [&](const YAML::Node& v, std::string_view key, std::string* field) {
    Text(v, field);
    // Empty means not set and is no error; the caller decides what that stands for.
    if (field->empty()) return;
    if (std::find(std::begin(kTLSVersions), std::end(kTLSVersions), *field) == std::end(kTLSVersions)) {
      Error(v, absl::StrFormat("invalid %s.%s %s: want TLS10, TLS11, TLS12 or TLS13", s, key,
                                 textform::Quote(*field)));
    }
  };
  StrictEntries(n, s, {"ca", "cert", "key", "ca_ref", "cert_ref", "key_ref"},
                [&](const std::string& key, const YAML::Node& v) {
                  if (key == "ca_file") {
                    Text(v, &out->CAFile);
                  } else if (key == "cert_file") {
                    Text(v, &out->CertFile);
                  } else if (key == "key_file") {
                    Text(v, &out->KeyFile);
                  } else if (key == "server_name") {
                    Text(v, &out->ServerName);
                  } else if (key == "insecure_skip_verify") {
                    Bool(v, &out->InsecureSkipVerify);
                  } else if (key == "min_version") {
                    version(v, key, &out->MinVersion);
                    // A blank min_version returns to the default, so there is always the record's
                    // own lower bound. A blank max_version stays empty and sets no upper bound.
                    if (out->MinVersion.empty()) out->MinVersion = TLSConfig{}.MinVersion;
                  } else if (key == "max_version") {
                    version(v, key, &out->MaxVersion);
                  } else {
                    return false;
                  }
                  return true;
                });
  // True when just one of the two is given. Neither or both is fine.
  if (out->CertFile.empty() != out->KeyFile.empty()) {
    Error(n, s + ": cert_file and key_file must be set together");
  }
  // Text comparison gives the right order because the accepted names share their start: "TLS11"
  // sorts before "TLS12". Equal versions are allowed and pin the connection to one version.
  if (!out->MaxVersion.empty() && out->MaxVersion < out->MinVersion) {
    Error(n, s + ": max_version is below min_version");
  }
}

void Decoder::DecodeHTTPHeaders(const YAML::Node& n, std::vector<HTTPHeader>* out) {
  out->clear();
  if (n.IsNull()) return;
  const std::string s = http_section_ + ".http_headers";
  if (!n.IsMap()) return Error(n, s + " must be a mapping of header names");
  // The keys are header names chosen by the user, so the function returns true for each and
  // StrictEntries never reports one as unknown. Faults in a name are found by the checks inside.
  StrictEntries(n, s, {}, [&](const std::string& name, const YAML::Node& v) {
    HTTPHeader h;
    h.Name = name;
    const std::string hs = s + "." + name;
    // Reading goes on after a bad or reserved name, so faults in its values show up in the same
    // run.
    if (!IsHeaderName(name)) {
      Error(v, absl::StrFormat("%s: invalid header name %s", s, textform::Quote(name)));
    }
    for (std::string_view reserved : kReservedHeaders) {
      if (errors::EqualsIgnoreCase(name, reserved)) {
        Error(v, absl::StrFormat("%s: setting header %s is not allowed", s, textform::Quote(name)));
      }
    }
    if (!StartRecord(v, &h)) {
      // For a null StartRecord has reset `h`, name included, so the name is set again. The header
      // is then kept with no values.
      h.Name = name;
      out->push_back(std::move(h));
      return true;
    }
    StrictEntries(v, hs, {}, [&](const std::string& key, const YAML::Node& list) {
      if (key == "values") {
        TextList(list, hs + ".values", false, &h.Values);
      } else if (key == "secrets") {
        TextList(list, hs + ".secrets", true, &h.Secrets);
      } else if (key == "files") {
        TextList(list, hs + ".files", false, &h.Files);
      } else {
        return false;
      }
      return true;
    });
    // Walks both lists through pointers, so the secrets are not copied. Files is left out because
    // it holds paths and not header values.
    for (const std::vector<std::string>* list : {&h.Values, &h.Secrets}) {
      for (const std::string& value : *list) {
        // The message names the header and not the value, which may be a secret. Several bad
        // values in one header share position and text, so Error keeps one message.
        if (HasLineBreak(value)) Error(v, hs + ": a value holds a line break");
      }
    }
    out->push_back(std::move(h));
    return true;
  });
}

absl::Status SyntaxError(const YAML::Exception& e) {
  // Without a position the text stands alone. Otherwise the zero-based mark is turned into a line
  // number counted from 1.
  if (e.mark.is_null()) return absl::InvalidArgumentError(absl::StrFormat("yaml: %s", e.msg));
  return absl::InvalidArgumentError(
      absl::StrFormat("yaml: line %d: %s", e.mark.line + 1, e.msg));
}

}  // namespace

std::string_view EscalationStatus(Escalation e) {
  // No default case, so a compiler can warn when a new enumerator is not handled. kNone leaves the
  // switch and gives the empty text.
  switch (e) {
    case Escalation::kWarning:
      return "warning";
    case Escalation::kCritical:
      return "critical";
    case Escalation::kNone:
      break;
  }
  return "";
}

Escalation NoDataOf(const Config& config, const MetricConfig& metric) {
  // The metric's own setting wins even when it is kNone: with default_no_data at critical, a
  // metric that says normal gives kNone.
  return metric.NoData.value_or(config.DefaultNoData);
}

Escalation OnVanishOf(const Config& config, const MetricConfig& metric) {
  return metric.OnVanish.value_or(config.DefaultOnVanish);
}

// True as soon as one metric escalates on vanishing. A default_on_vanish of warning alone is not
// enough: with no metrics, or when each metric says ignore, the answer is false.
bool CountsVanished(const Config& config) {
  for (const MetricType& type : config.MetricTypes) {
    for (const MetricConfig& m : type.Metrics) {
      if (OnVanishOf(config, m) != Escalation::kNone) return true;
    }
  }
  return false;
}

// Matches exactly, and an empty text counts as greater, so a metric without threshold_type has a
// direction. Unknown texts give kUnknown and no error, which leaves the reaction to the caller.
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
  // A new Section needs a case here as well as a table; without one it falls through to the empty
  // list at the end.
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
    case Section::kMailTLSConfig:
      return KeysOf(kMailTLSConfigFields);
    case Section::kHighAvailability:
      return KeysOf(kHighAvailabilityFields);
    case Section::kKVStore:
      return KeysOf(kKVStoreFields);
    case Section::kEtcd:
      return KeysOf(kEtcdFields);
  }
  return {};
}

absl::StatusOr<Config> Parse(std::string_view yaml_text) { return Parse(yaml_text, nullptr); }

// Either returns a complete Config or an error status. With a map, lines and unknown keys are
// recorded during the walk, and problems are added afterwards with their line in a field of its
// own. All exceptions derived from std::exception, and DecodeFailure, are turned into a status
// here.
absl::StatusOr<Config> Parse(std::string_view yaml_text, SourceMap* map) {
  Config config;
  Decoder decoder(map);
  try {
    // Load reads the first document only; later ones are never looked at.
    YAML::Node root = YAML::Load(std::string(yaml_text));
    decoder.DecodeConfig(root, &config);
  } catch (const DecodeFailure& f) {
    // Errors collected before the throw are not reported: the fault that ended the decode stands
    // alone, and map->decoded is not set.
    if (map != nullptr) map->errors.push_back({f.line, std::string(f.status.message())});
    return f.status;
  } catch (const YAML::Exception& e) {
    absl::Status s = SyntaxError(e);
    if (map != nullptr) {
      // The map's text leaves out "line N", which the returned status has, because the line is
      // stored beside it.
      map->errors.push_back(e.mark.is_null() ? SourceMap::Problem{0, std::string(s.message())}
                                             : SourceMap::Problem{e.mark.line + 1, "yaml: " + e.msg});
    }
    return s;
  } catch (const std::exception& e) {
    // Comes after the YAML::Exception handler, which is itself a std::exception and would
    // otherwise be caught here without its position.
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
    // Gives tools the values that could be read although the call fails. Faulty fields hold
    // defaults, earlier values or the refused value itself.
    if (map != nullptr) map->decoded = std::move(config);
    // All problems go into one message, each on its own indented line below the heading.
    return absl::InvalidArgumentError(
        absl::StrFormat("yaml: unmarshal errors:\n  %s", absl::StrJoin(lines, "\n  ")));
  }
  return config;
}

}  // namespace config
