#include "config/scalar.h"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"

namespace config::internal {
namespace {

constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int DigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// An unsigned whole number with an optional base prefix: "0x"/"0o"/"0b"
// (needing at least one digit after it) or a bare leading zero for octal, the
// way our YAML 1.1 integers are written once underscores are gone.
bool ParseUnsigned(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);  // "0" alone leaves nothing, which is zero
    }
  }
  uint64_t n = 0;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return false;
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    n = n * base + d;
  }
  *out = n;
  return true;
}

// Sets *i for values in the int64 range, *u (and *is_unsigned) for larger
// unsigned ones.
bool ParseInteger(std::string_view s, int64_t* i, uint64_t* u, bool* is_unsigned) {
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  *is_unsigned = false;
  if (s.empty()) return false;
  bool neg = false;
  std::string_view digits = s;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t n = 0;
  if (!ParseUnsigned(digits, &n)) return false;
  if (neg) {
    if (n > kCutoff) return false;
    *i = static_cast<int64_t>(0 - n);
    return true;
  }
  if (n < kCutoff) {
    *i = static_cast<int64_t>(n);
    return true;
  }
  if (s[0] == '+') return false;  // only a bare number may exceed int64
  *u = n;
  *is_unsigned = true;
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksLikeFloat(std::string_view s) {
  size_t p = 0;
  auto digits = [&] {
    size_t start = p;
    while (p < s.size() && IsDigit(s[p])) ++p;
    return p > start;
  };
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
  if (p < s.size() && s[p] == '.') {
    ++p;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (p < s.size() && s[p] == '.') {
      ++p;
      digits();
    }
  }
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    if (!digits()) return false;
  }
  return p == s.size();
}

// A float already checked by LooksLikeFloat. Fails on overflow only; tiny
// values become zero or subnormal as usual.
bool ParseFloat(std::string_view s, double* out) {
  // strtod follows LC_NUMERIC; YAML's point is always '.'.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string text(s);
  errno = 0;
  double v = strtod_l(text.c_str(), nullptr, c_locale);
  if (errno == ERANGE && std::isinf(v)) return false;
  *out = v;
  return true;
}

// Single underscores may separate digits (.000_5); only for floats written
// with a leading point, whose text is read as a whole.
bool UnderscoresBetweenDigits(std::string_view s) {
  for (size_t k = 0; k < s.size(); ++k) {
    if (s[k] != '_') continue;
    if (k == 0 || k + 1 == s.size() || !IsDigit(s[k - 1]) || !IsDigit(s[k + 1])) return false;
  }
  return true;
}

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

Scalar Make(Scalar::Kind kind, std::string_view tag) {
  Scalar s;
  s.kind = kind;
  s.tag = std::string(tag);
  return s;
}

Scalar Bool(bool b) {
  Scalar s = Make(Scalar::Kind::kBool, "!!bool");
  s.b = b;
  return s;
}

Scalar Float(double f) {
  Scalar s = Make(Scalar::Kind::kFloat, "!!float");
  s.f = f;
  return s;
}

Scalar ResolvePlain(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"y",  "Y",    "yes",  "Yes", "YES", "true",
                                               "True", "TRUE", "on", "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",  "N",     "no",    "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  static constexpr std::string_view kNull[] = {"", "~", "null", "Null", "NULL"};
  static constexpr std::string_view kNaN[] = {".nan", ".NaN", ".NAN"};
  static constexpr std::string_view kInf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static constexpr std::string_view kNegInf[] = {"-.inf", "-.Inf", "-.INF"};
  auto in = [&](const auto& list) {
    for (std::string_view w : list) {
      if (w == text) return true;
    }
    return false;
  };
  if (in(kTrue)) return Bool(true);
  if (in(kFalse)) return Bool(false);
  if (in(kNull)) return Make(Scalar::Kind::kNull, "!!null");
  if (in(kNaN)) return Float(std::numeric_limits<double>::quiet_NaN());
  if (in(kInf)) return Float(std::numeric_limits<double>::infinity());
  if (in(kNegInf)) return Float(-std::numeric_limits<double>::infinity());

  const Scalar string = Make(Scalar::Kind::kString, "!!str");
  const char first = text[0];  // not empty: "" is null
  double f = 0;
  if (first == '.') {
    if (!UnderscoresBetweenDigits(text)) return string;
    std::string plain = WithoutUnderscores(text);
    if (LooksLikeFloat(plain) && ParseFloat(plain, &f)) return Float(f);
    return string;
  }
  if (!IsDigit(first) && first != '+' && first != '-') return string;

  // Underscores are dropped wherever they stand, before every attempt.
  std::string plain = WithoutUnderscores(text);
  Scalar number = Make(Scalar::Kind::kInt, "!!int");
  bool is_unsigned = false;
  if (ParseInteger(plain, &number.i, &number.u, &is_unsigned)) {
    if (is_unsigned) number.kind = Scalar::Kind::kUint;
    return number;
  }
  // Also catches what octal refuses ("08", "09") and integers beyond 64 bits.
  if (LooksLikeFloat(plain) && ParseFloat(plain, &f)) return Float(f);
  return string;
}

}  // namespace

std::string ShortTag(std::string_view tag) {
  if (tag.substr(0, kYamlTagPrefix.size()) == kYamlTagPrefix) {
    return absl::StrFormat("!!%s", tag.substr(kYamlTagPrefix.size()));
  }
  return std::string(tag);
}

absl::StatusOr<Scalar> ResolveScalar(std::string_view tag, std::string_view text) {
  if (tag == "?") return ResolvePlain(text);
  const std::string short_tag = ShortTag(tag);
  if (short_tag != "!!int" && short_tag != "!!float" && short_tag != "!!bool") {
    // Quoted and block scalars, !!str, and tags we do not resolve keep their
    // text; a non-specific "!" means string.
    return Make(Scalar::Kind::kString, tag == "!" ? "!!str" : short_tag);
  }
  Scalar s = ResolvePlain(text);
  using Kind = Scalar::Kind;
  if (short_tag == "!!float" && (s.kind == Kind::kInt || s.kind == Kind::kUint)) {
    return Float(s.kind == Kind::kInt ? static_cast<double>(s.i) : static_cast<double>(s.u));
  }
  if (s.tag == short_tag) return s;
  return absl::InvalidArgumentError(
      absl::StrFormat("yaml: cannot decode %s `%s` as a %s", s.tag, text, short_tag));
}

}  // namespace config::internal
