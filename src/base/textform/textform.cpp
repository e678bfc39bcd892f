/*
 * Turns floats, strings and lists into text for the log and the templates. Apart from the fixed
 * two-decimal form, the float functions share one path: NaN, infinity and zero are written first
 * because they have no digits to extract, and other values are broken into shortest digits and an
 * exponent, then laid out plainly or with that exponent. The two string escapers walk their input
 * by byte offset and share one hex writer. Nothing is kept between calls.
 */
#include "base/textform/textform.h"

#include "base/utf8/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace textform {
namespace {

// Shortest round-trip digits of a finite, non-zero |v|, and the decimal
// exponent of the first digit: v = 0.d1d2d3... × 10^(exp+1).
struct Digits {
  // Not NUL-terminated, so readers must go by count. A double needs at most 17 significant digits
  // to round-trip.
  char digits[32];
  int count = 0;
  int exp = 0;
};

// With no precision given, to_chars picks the shortest digits that read back as v. 1500 becomes
// "1.5e+03", so digits holds 15, count is 2 and exp is 3.
Digits ShortestDigits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  Digits d;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') d.digits[d.count++] = *p;
  }
  // to_chars writes e+XX / e-XX and no terminating NUL.
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so only the plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp);
  d.exp = exp;
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

// Returns true when it has written the value, which tells the caller to stop.
bool AppendSpecial(std::string* out, double v) {
  if (std::isnan(v)) {
    out->append("NaN");
  } else if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
  } else if (v == 0) {
    out->append(std::signbit(v) ? "-0" : "0");
  } else {
    return false;
  }
  return true;
}

void AppendPlain(std::string* out, double v, const Digits& d) {
  if (std::signbit(v)) out->push_back('-');
  // 0.05 has the digit 5 and exp -2, so one zero goes between the point and the digit.
  if (d.exp < 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-d.exp - 1), '0');
    out->append(d.digits, d.count);
    return;
  }
  int int_digits = d.exp + 1;
  // 1500 has 2 digits but 4 integer places, so two zeros are added. 12.5, with digits 125 and exp
  // 1, is instead split after two digits.
  if (d.count <= int_digits) {
    out->append(d.digits, d.count);
    out->append(static_cast<size_t>(int_digits - d.count), '0');
  } else {
    out->append(d.digits, int_digits);
    out->push_back('.');
    out->append(d.digits + int_digits, d.count - int_digits);
  }
}

// Writes r from its highest nibble down in a fixed width of 2, 4 or 8 digits. The kind must be
// wide enough for r, since higher bits are dropped.
void AppendRune(std::string* out, uint32_t r, char kind) {
  static constexpr char kHex[] = "0123456789abcdef";
  int width = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
  out->push_back('\\');
  out->push_back(kind);
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out->push_back(kHex[(r >> shift) & 0xf]);
}

// Works by exclusion: a code point not listed here counts as printable.
bool IsPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0)) return false;
  if (r == 0xa0 || r == 0xad || r == 0x1680 || r == 0x3000 || r == 0xfeff) return false;
  if ((r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) || (r >= 0x205f && r <= 0x206f)) return false;
  if ((r >= 0xe000 && r <= 0xf8ff) || (r >= 0xfff9 && r <= 0xfffb) || r == 0xfffe || r == 0xffff) return false;
  if (r >= 0xf0000) return false;
  return true;
}

}  // namespace

void AppendFloat(std::string* out, double v) {
  if (AppendSpecial(out, v)) return;
  Digits d = ShortestDigits(v);
  // 123456.5 has exp 5 and stays plain; 1000000 has exp 6 and becomes 1e+06.
  if (d.exp >= -4 && d.exp <= 5) {
    AppendPlain(out, v, d);
    return;
  }
  if (std::signbit(v)) out->push_back('-');
  out->push_back(d.digits[0]);
  if (d.count > 1) {
    out->push_back('.');
    out->append(d.digits + 1, d.count - 1);
  }
  out->push_back('e');
  out->push_back(d.exp < 0 ? '-' : '+');
  int e = std::abs(d.exp);
  if (e < 10) out->push_back('0');
  out->append(std::to_string(e));
}

std::string Float(double v) {
  std::string s;
  AppendFloat(&s, v);
  return s;
}

std::string Measure(double v, std::string_view unit) {
  std::string s;
  if (std::isnan(v) || std::isinf(v)) {
    AppendSpecial(&s, v);
  } else {
    // The largest double has 309 integer digits; with sign, point, two decimals and NUL that makes
    // 314 bytes, so the text is not cut off.
    char buf[400];
    const int n = std::snprintf(buf, sizeof buf, "%.2f", v);
    s.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (!unit.empty()) s.append(" ").append(unit);
  return s;
}

std::string Level(double v, std::string_view unit) {
  std::string s;
  const double magnitude = std::fabs(v);
  // NaN and infinity fail this test and reach AppendFloat, which writes them by name.
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e15)) {
    AppendPlainFloat(&s, v);
  } else {
    AppendFloat(&s, v);
  }
  if (!unit.empty()) s.append(" ").append(unit);
  return s;
}

void AppendPlainFloat(std::string* out, double v) {
  if (AppendSpecial(out, v)) return;
  AppendPlain(out, v, ShortestDigits(v));
}

std::string PlainFloat(double v) {
  std::string s;
  AppendPlainFloat(&s, v);
  return s;
}

void AppendQuote(std::string* out, std::string_view s) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = utf8::DecodeRune(s, i, &r);
    // One byte is escaped and decoding resumes at the next, so a broken sequence shows as one \xHH
    // per bad byte.
    if (n == 0) {
      AppendRune(out, static_cast<unsigned char>(s[i]), 'x');
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out->append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out->append("\\a"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '\v': out->append("\\v"); break;
        default:
          AppendRune(out, r, r < 0x80 ? 'x' : r < 0x10000 ? 'u' : 'U');
      }
    }
    i += n;
  }
  out->push_back('"');
}

std::string Quote(std::string_view s) {
  std::string q;
  AppendQuote(&q, s);
  return q;
}

namespace {

// The length of the control character at s[i] (C0, DEL, C1, or the Unicode
// line and paragraph separators), 0 for anything else; *r is its code.
size_t ControlAt(std::string_view s, size_t i, uint32_t* r) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f) {
    *r = c;
    return 1;
  }
  // U+0080 to U+009F start with byte 0xc2, and U+2028 and U+2029 with 0xe2, so other bytes are
  // ruled out without full decoding or with one that finds nothing.
  if (c < 0xc2 || c > 0xe2) return 0;  // ASCII, or a lead byte of nothing sought
  const size_t n = utf8::DecodeRune(s, i, r);
  if (n == 0) return 0;
  return (*r >= 0x80 && *r <= 0x9f) || *r == 0x2028 || *r == 0x2029 ? n : 0;
}

}  // namespace

void AppendInert(std::string* out, std::string_view s) {
  // Start of the input not yet copied. For a, newline, b the stretch "a" is copied at i = 1, the
  // escape follows, done becomes 2 and the last append adds "b".
  size_t done = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    const size_t n = ControlAt(s, i, &r);
    if (n == 0) {
      ++i;
      continue;
    }
    out->append(s.substr(done, i - done));
    switch (r) {
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        // ControlAt reports nothing above U+2029, so four hex digits are enough.
        AppendRune(out, r, r < 0x80 ? 'x' : 'u');
    }
    i += n;
    done = i;
  }
  out->append(s.substr(done));
}

std::string Inert(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendInert(&out, s);
  return out;
}

std::string TextList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace textform
