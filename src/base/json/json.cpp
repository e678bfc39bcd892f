/*
 * Builds JSON text by appending to a caller's string, with no document tree or nesting state. The
 * two array writers emit brackets and commas themselves and pass each element to the matching
 * scalar writer. The string writer copies unchanged stretches in bulk and breaks off only for an
 * escape, while the number writer reports a value it cannot express so that its caller can
 * substitute something else.
 */
#include "base/json/json.h"

#include "base/utf8/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = c < 0x80 ? 1 : utf8::DecodeRune(s, i, &rune);
    // Valid multi-byte text stays in the pending run and is copied later as raw UTF-8.
    if (n > 1 && rune != 0x2028 && rune != 0x2029) {
      i += n;
      continue;
    }
    out->append(s.substr(start, i - start));
    if (n == 0) {
      out->append("\\ufffd");
      // Stepping over a single byte resumes decoding at the very next one, so valid text after a
      // bad byte survives.
      n = 1;
    } else if (n > 1) {
      out->append(rune == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xf]);
      }
    }
    i += n;
    start = i;
  }
  out->append(s.substr(start));
  out->push_back('"');
}

bool AppendNumber(std::string* out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result res;
  // Zero needs its own test because it lies below 1e-6; negative zero comes out as -0.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out->append(buf, res.ptr);
    return true;
  }
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // to_chars writes at least two exponent digits ("e-07"); JSON needs none.
  char* e = static_cast<char*>(std::memchr(buf, 'e', res.ptr - buf));
  out->append(buf, e + 2);  // mantissa, 'e' and the sign
  // Stops at the last digit, so one always remains: 1e-07 gives "1e-" and then "7".
  char* digits = e + 2;
  while (digits + 1 < res.ptr && *digits == '0') ++digits;
  out->append(digits, res.ptr);
  return true;
}

std::string StringArray(const std::vector<std::string_view>& items) {
  // Sized for the unescaped text, so the array is not copied as it grows.
  size_t size = 2;
  // Three extra bytes cover the two quotes and a comma; escapes can still make the string grow.
  for (std::string_view item : items) size += item.size() + 3;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendString(&out, items[i]);
  }
  out.push_back(']');
  return out;
}

std::string NumberArray(const std::vector<std::optional<double>>& items) {
  std::string out;
  out.reserve(2 + items.size() * 8);
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    // A refused number has appended nothing, so null lands directly after the comma or bracket.
    if (!items[i].has_value() || !AppendNumber(&out, *items[i])) out.append("null");
  }
  out.push_back(']');
  return out;
}

}  // namespace json
