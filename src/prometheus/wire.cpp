/*
 * Builds query addresses and parameter texts, and turns an HTTP answer into a QueryResult or an
 * error status. EvaluateAnswer drives the decoding: it judges the status code, parses the body
 * with simdjson, collects the envelope's fields in whatever order they come, and passes the data
 * on to DecodeData, which picks a decoder by result type. The decoders fill an object of their
 * caller in place and stop at the first error. Parsed elements and string views point into a
 * parser kept per thread, so they last only until that thread's next parse; what is returned has
 * been copied out of it.
 */
#include "prometheus/wire.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/textform/textform.h"
#include "simdjson.h"

namespace prometheus::internal {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// ---- error texts ----

absl::StatusCode CodeForType(std::string_view type) {
  // An error type not listed here, including the empty one of an envelope without errorType, ends
  // as kUnknown; ApiError still shows the type in its text.
  if (type == "bad_data") return absl::StatusCode::kInvalidArgument;
  if (type == "client_error") return absl::StatusCode::kInvalidArgument;
  if (type == "not_found") return absl::StatusCode::kNotFound;
  if (type == "timeout") return absl::StatusCode::kDeadlineExceeded;
  if (type == "canceled") return absl::StatusCode::kCancelled;
  if (type == "server_error" || type == "unavailable") return absl::StatusCode::kUnavailable;
  if (type == "execution" || type == "internal") return absl::StatusCode::kInternal;
  if (type == "bad_response") return absl::StatusCode::kDataLoss;
  return absl::StatusCode::kUnknown;
}

// The integer and floating-point element types fall to the default, as JSON itself knows only one
// kind of number.
const char* KindOf(element e) {
  switch (e.type()) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "bool";
    case element_type::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

absl::Status Mismatch(element e, std::string_view target) {
  return absl::DataLossError(absl::StrFormat("json: cannot unmarshal %s into %s", KindOf(e), target));
}

// Stands for a part that is absent from an otherwise readable answer (no data, no result), as well
// as for an empty body.
absl::Status EndOfInput() { return absl::DataLossError("unexpected end of JSON input"); }

// The decoder's message for a body that is not JSON, worded as operators
// know it from the Prometheus tooling where that is easy to tell.
std::string SyntaxMessage(std::string_view body, simdjson::error_code error) {
  size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "unexpected end of JSON input";
  auto c = static_cast<unsigned char>(body[start]);
  // These characters can begin a JSON value. If the body starts with one of them, the fault lies
  // further in and simdjson's own message is used.
  if (std::string_view("{[\"-0123456789tfn").find(static_cast<char>(c)) == std::string_view::npos) {
    std::string ch;
    if (c < 0x80) {
      ch.push_back(static_cast<char>(c));
    } else {  // the byte as the character U+00XX
      // Two-byte UTF-8: byte 0xE9 becomes 0xC3 0xA9, so the message stays valid UTF-8 whatever the
      // body holds.
      ch.push_back(static_cast<char>(0xC0 | (c >> 6)));
      ch.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    // The first and last characters of the quoted text are cut off because the message supplies
    // its own single quotes; a single quote itself therefore needs the backslash.
    std::string quoted = c == '\'' ? "\\'" : c == '"' ? "\"" : textform::Quote(ch).substr(1);
    if (c != '\'' && c != '"') quoted.pop_back();
    return absl::StrFormat("invalid character '%s' looking for beginning of value", quoted);
  }
  return simdjson::error_message(error);
}

// ---- values ----

absl::Status ParseSampleValue(std::string_view text, double* out) {
  std::string_view t = text;
  // from_chars refuses a leading plus, so "+Inf" is read as "Inf". The plus stays when another
  // sign follows, which leaves "+-1" a syntax error instead of -1.
  if (!t.empty() && t[0] == '+' && t.size() > 1 && t[1] != '+' && t[1] != '-') t.remove_prefix(1);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  // from_chars reports overflow and underflow alike and stores no value, so strtod tells them
  // apart: "1e-400" gives 0 and passes, "1e400" gives infinity and fails. The text is copied
  // because strtod needs a terminating null.
  if (ec == std::errc::result_out_of_range && end == t.data() + t.size()) {
    // Underflow reads as zero or a subnormal; only overflow is an error.
    std::string copy(t);
    errno = 0;
    *out = std::strtod(copy.c_str(), nullptr);
    if (!std::isinf(*out)) return absl::OkStatus();
    return absl::DataLossError(
        absl::StrFormat("strconv.ParseFloat: parsing %s: value out of range", textform::Quote(text)));
  }
  // The number has to fill the whole text: "1.5x" stops early and empty text has no number, so
  // both fail.
  if (ec != std::errc() || end != t.data() + t.size()) {
    return absl::DataLossError(
        absl::StrFormat("strconv.ParseFloat: parsing %s: invalid syntax", textform::Quote(text)));
  }
  return absl::OkStatus();
}

// Seconds as a JSON number → milliseconds, digits below the millisecond
// dropped. Going through whole microseconds keeps "1700000000.123" exact,
// which a direct multiplication by 1000 of the nearest double would not.
absl::Status ParseTimestamp(element e, int64_t* out_ms) {
  double seconds;
  if (e.get_double().get(seconds) != simdjson::SUCCESS) return Mismatch(e, "sample timestamp");
  // Doubles near 1.7e9 lie about 0.24 microseconds apart, so rounding to whole microseconds
  // removes the representation error: 1700000000.123 gives 1700000000123000, then 1700000000123
  // ms.
  auto micros = static_cast<int64_t>(std::llround(seconds * 1e6));
  int64_t ms = micros / 1000;
  // Integer division truncates towards zero, so negative times need a step down to round the same
  // way as positive ones: -1.0005 s is -1000500 microseconds, which divides to -1000 and becomes
  // -1001 ms.
  if (micros % 1000 < 0) --ms;
  *out_ms = ms;
  return absl::OkStatus();
}

// [<seconds>, "<value>"]
absl::Status DecodePair(element e, int64_t* ts, double* value) {
  array pair;
  if (e.get_array().get(pair) != simdjson::SUCCESS) return Mismatch(e, "sample pair");
  auto it = pair.begin();
  // A short array is accepted: what it lacks keeps the value the caller's object already had.
  // Elements after the second are ignored.
  if (it == pair.end()) return absl::OkStatus();
  if (absl::Status s = ParseTimestamp(*it, ts); !s.ok()) return s;
  ++it;
  if (it == pair.end()) return absl::OkStatus();
  std::string_view text;
  // Sample values travel as strings because JSON numbers cannot express NaN or infinities; a bare
  // number is refused.
  if ((*it).get_string().get(text) != simdjson::SUCCESS) {
    return absl::DataLossError("sample value must be a quoted string");
  }
  return ParseSampleValue(text, value);
}

// a < b as byte strings, without a library call per pair: label names are
// short and differ early.
bool NameLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned bytes, to agree with the std::string order that SortLabels uses; with
    // signed char, non-ASCII names would come before ASCII ones.
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Sorted by name; of repeated names the last one counts.
void SortLabels(LabelSet* labels) {
  // Stability matters: repeated names must stay in document order for the next step to find the
  // last one.
  std::stable_sort(labels->begin(), labels->end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Running backwards, unique keeps the last of each group and packs the survivors at the vector's
  // end, so the leftovers to erase are at the front: a=1, a=2, b=3 becomes a=2, b=3.
  auto last = std::unique(labels->rbegin(), labels->rend(),
                          [](const auto& a, const auto& b) { return a.first == b.first; });
  labels->erase(labels->begin(), last.base());
}

// Appends to *labels, so callers clear it first. A null label set adds nothing, and a null label
// value becomes an empty string.
absl::Status DecodeLabels(element e, LabelSet* labels) {
  if (e.is_null()) return absl::OkStatus();
  object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return Mismatch(e, "label set");
  labels->reserve(obj.size());
  // Prometheus writes label names in ascending order, so the sort (which
  // costs more than the rest of the decoding together) is needed only for
  // answers from elsewhere.
  bool ascending = true;
  for (auto field : obj) {
    std::string_view value;
    if (!field.value.is_null() && field.value.get_string().get(value) != simdjson::SUCCESS) {
      return Mismatch(field.value, "label value of type string");
    }
    // The comparison is strict, so a repeated name also counts as out of order and reaches
    // SortLabels, which drops the duplicate.
    if (ascending && !labels->empty() && !NameLess(labels->back().first, field.key)) {
      ascending = false;
    }
    labels->emplace_back(std::piecewise_construct, std::forward_as_tuple(field.key),
                         std::forward_as_tuple(value));
  }
  if (!ascending) SortLabels(labels);
  return absl::OkStatus();
}

// Null reads as an empty vector, but a null sample is an error. Unknown keys are skipped, and a
// sample without "metric" or "value" keeps its defaults.
absl::Status DecodeVector(element result, Vector* vector) {
  if (result.is_null()) return absl::OkStatus();
  array samples;
  if (result.get_array().get(samples) != simdjson::SUCCESS) return Mismatch(result, "vector");
  vector->samples.reserve(samples.size());
  for (element item : samples) {
    object obj;
    if (item.get_object().get(obj) != simdjson::SUCCESS) return Mismatch(item, "sample");
    Sample& sample = vector->samples.emplace_back();
    for (auto field : obj) {
      absl::Status s;
      if (field.key == "metric") {
        // Without this, a repeated "metric" key would add its labels to the earlier ones instead
        // of replacing them.
        sample.metric.clear();
        s = DecodeLabels(field.value, &sample.metric);
      } else if (field.key == "value") {
        s = DecodePair(field.value, &sample.timestamp_ms, &sample.value);
      }
      if (!s.ok()) return s;
    }
  }
  return absl::OkStatus();
}

absl::Status DecodeMatrix(element result, Matrix* matrix) {
  if (result.is_null()) return absl::OkStatus();
  array list;
  if (result.get_array().get(list) != simdjson::SUCCESS) return Mismatch(result, "matrix");
  matrix->series.reserve(list.size());
  for (element item : list) {
    object obj;
    if (item.get_object().get(obj) != simdjson::SUCCESS) return Mismatch(item, "series");
    Series& series = matrix->series.emplace_back();
    for (auto field : obj) {
      if (field.key == "metric") {
        series.metric.clear();
        if (absl::Status s = DecodeLabels(field.value, &series.metric); !s.ok()) return s;
      } else if (field.key == "values") {
        // Cleared before the null check, so a later "values": null also empties what an earlier
        // key had filled.
        series.values.clear();
        if (field.value.is_null()) continue;
        array values;
        if (field.value.get_array().get(values) != simdjson::SUCCESS) {
          return Mismatch(field.value, "series values");
        }
        series.values.reserve(values.size());
        for (element pair : values) {
          // The pair is appended first and filled in place; a failure leaves it half done, but
          // DecodeData then discards the whole matrix.
          SamplePair& p = series.values.emplace_back();
          if (absl::Status s = DecodePair(pair, &p.timestamp_ms, &p.value); !s.ok()) return s;
        }
      }
    }
  }
  return absl::OkStatus();
}

// Only notes the two fields while looping, since "result" may precede the "resultType" that
// decides how to decode it.
absl::StatusOr<Result> DecodeData(std::optional<element> data) {
  if (!data) return EndOfInput();
  // Placeholder for a missing or null type; it matches no decoder and so shows up in the final
  // error.
  std::string_view type = "<ValNone>";
  std::optional<element> result;
  if (!data->is_null()) {
    object obj;
    if (data->get_object().get(obj) != simdjson::SUCCESS) return Mismatch(*data, "query data");
    for (auto field : obj) {
      if (field.key == "resultType") {
        if (field.value.is_null()) continue;
        if (field.value.get_string().get(type) != simdjson::SUCCESS) {
          return Mismatch(field.value, "result type of type string");
        }
        // "string" passes here as a known type but has no decoder, so it fails at the end as
        // "unexpected"; a made-up type fails here as "unknown".
        if (type != "<ValNone>" && type != "scalar" && type != "vector" && type != "matrix" &&
            type != "string") {
          return absl::DataLossError(absl::StrFormat("unknown value type %s", textform::Quote(type)));
        }
      } else if (field.key == "result") {
        result = field.value;
      }
    }
  }
  if (type == "vector") {
    // An absent result is an error, whereas a null one decodes to an empty vector.
    if (!result) return EndOfInput();
    Vector vector;
    if (absl::Status s = DecodeVector(*result, &vector); !s.ok()) return s;
    return Result(std::move(vector));
  }
  if (type == "matrix") {
    if (!result) return EndOfInput();
    Matrix matrix;
    if (absl::Status s = DecodeMatrix(*result, &matrix); !s.ok()) return s;
    return Result(std::move(matrix));
  }
  if (type == "scalar") {
    if (!result) return EndOfInput();
    Scalar scalar;
    // A null scalar result succeeds with value and timestamp both 0.
    if (!result->is_null()) {
      if (absl::Status s = DecodePair(*result, &scalar.value.timestamp_ms, &scalar.value.value); !s.ok()) {
        return s;
      }
    }
    return Result(scalar);
  }
  return absl::DataLossError(absl::StrFormat("unexpected value type %s", textform::Quote(type)));
}

// Null leaves *out as it was. The view points into the parser's memory and is not a copy.
absl::Status DecodeEnvelopeString(element value, std::string_view field, std::string_view* out) {
  if (value.is_null()) return absl::OkStatus();
  if (value.get_string().get(*out) != simdjson::SUCCESS) {
    return Mismatch(value, absl::StrFormat("field %s of type string", field));
  }
  return absl::OkStatus();
}

}  // namespace

// Everything but the path is carried over from the address: a path of "/prom/" gives
// "/prom/api/v1/query".
url::URL Endpoint(const url::URL& address, std::string_view endpoint) {
  url::URL u = address;
  std::string_view path = u.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  u.path = url::JoinPath(path, endpoint);
  // The raw form copied from the address belongs to the old path and must not outlive it.
  u.raw_path.clear();
  return u;
}

std::string FormatTime(absl::Time t) {
  // Rounds down, so the nanoseconds are not negative even before the epoch: half a second before
  // it is -1 s plus 500000000 ns, or -0.5.
  int64_t seconds = absl::ToUnixSeconds(t);
  int64_t nanos = absl::ToInt64Nanoseconds(t - absl::FromUnixSeconds(seconds));
  return textform::PlainFloat(static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9);
}

std::string FormatDuration(absl::Duration d) { return textform::PlainFloat(absl::ToDoubleSeconds(d)); }

absl::Status ApiError(std::string_view type, std::string_view message) {
  return absl::Status(CodeForType(type), absl::StrFormat("%s: %s", type, message));
}

absl::StatusOr<QueryResult> EvaluateAnswer(int status_code, std::string* body) {
  // Prometheus sends its JSON error envelope with these two codes, so their bodies are read for
  // the real cause. Other codes outside 2xx are judged by the number alone.
  const bool api_error_code = status_code == 400 || status_code == 422;
  if (status_code / 100 != 2 && !api_error_code) {
    switch (status_code / 100) {
      case 4:
        return ApiError("client_error", absl::StrFormat("client error: %d", status_code));
      case 5:
        return ApiError("server_error", absl::StrFormat("server error: %d", status_code));
      default:
        return ApiError("bad_response", absl::StrFormat("bad response code %d", status_code));
    }
  }
  // A 204 carries no envelope, and so no data either.
  if (status_code == 204) return EndOfInput();

  // The parser keeps its buffers between answers of one thread.
  thread_local simdjson::dom::parser parser;
  const size_t size = body->size();
  // Parsing in place, as the false below requests, requires readable padding behind the text.
  // Reserving may move the buffer, so data() is taken only afterwards.
  body->reserve(size + simdjson::SIMDJSON_PADDING);
  element doc;
  if (simdjson::error_code error = parser.parse(body->data(), size, false).get(doc); error) {
    return ApiError("bad_response", SyntaxMessage(*body, error));
  }
  object envelope;
  if (doc.get_object().get(envelope) != simdjson::SUCCESS) {
    return ApiError("bad_response", absl::StrFormat("json: cannot unmarshal %s into response envelope", KindOf(doc)));
  }

  std::string_view status, error_type, error;
  // Kept undecoded until the status is known, so the data of an error answer is not decoded.
  std::optional<element> data;
  QueryResult answer;
  for (auto field : envelope) {
    absl::Status s;
    if (field.key == "status") {
      s = DecodeEnvelopeString(field.value, "status", &status);
    } else if (field.key == "errorType") {
      s = DecodeEnvelopeString(field.value, "errorType", &error_type);
    } else if (field.key == "error") {
      s = DecodeEnvelopeString(field.value, "error", &error);
    } else if (field.key == "data") {
      data = field.value;
    } else if (field.key == "warnings") {
      answer.warnings.clear();
      if (field.value.is_null()) continue;
      array warnings;
      if (field.value.get_array().get(warnings) != simdjson::SUCCESS) {
        s = Mismatch(field.value, "field warnings of type []string");
      } else {
        for (element w : warnings) {
          std::string_view text;
          // A null entry is kept as an empty warning.
          if (!w.is_null() && w.get_string().get(text) != simdjson::SUCCESS) {
            s = Mismatch(w, "field warnings of type []string");
            break;
          }
          answer.warnings.emplace_back(text);
        }
      }
    }
    // Adds the "bad_response" prefix to a field's error. Errors from DecodeData below are returned
    // without it.
    if (!s.ok()) return ApiError("bad_response", std::string(s.message()));
  }

  // Checked before the status code, so an error envelope counts as an error even with a 200.
  if (status == "error") return ApiError(error_type, error);
  if (api_error_code && status == "success") {
    return ApiError("bad_response", "inconsistent body for response code");
  }
  absl::StatusOr<Result> result = DecodeData(data);
  if (!result.ok()) return result.status();
  answer.result = std::move(*result);
  return answer;
}

}  // namespace prometheus::internal
