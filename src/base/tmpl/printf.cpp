// printf and print over template values, after the familiar fmt verbs.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/textform/textform.h"
#include "base/tmpl/internal.h"

namespace tmpl::internal {

namespace {

bool IsTextual(const Value& v) {
  return v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kScript;
}
bool IsNumber(const Value& v) {
  return v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kFloat;
}

// %v of one operand: nil shows as "<nil>".
void AppendV(std::string* out, const Value& v) {
  if (v.IsNil()) {
    out->append("<nil>");
  } else {
    v.AppendTo(out);
  }
}

// A width or prec of -1 means not given, which differs from 0: FormatInt prints no digits for a
// zero value at precision 0, and FormatFloat replaces only a negative precision by its default.
struct Directive {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
};

// Pads `body` (whose sign or 0x prefix is `prefix_len` bytes) to the width.
void Pad(std::string* out, const Directive& sp, std::string_view body, size_t prefix_len, bool zero_ok) {
  size_t len = 0;
  for (char c : body) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++len;  // count code points
  }
  size_t width = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
  if (len >= width) {
    out->append(body);
    return;
  }
  size_t fill = width - len;
  // Left alignment is tested before zero filling, so "%-05d" of 42 gives 42 and three spaces, not
  // 42000, which would read as another number.
  if (sp.minus) {
    out->append(body);
    out->append(fill, ' ');
  } else if (sp.zero && zero_ok) {
    // Zeros go between the sign or 0x and the digits: -42 at "%06d" gives the prefix "-", the fill
    // 000 and then 42, so "-00042".
    out->append(body.substr(0, prefix_len));
    out->append(fill, '0');
    out->append(body.substr(prefix_len));
  } else {
    out->append(fill, ' ');
    out->append(body);
  }
}

// Formatting has no error return, so a verb that does not fit its operand is spelled out in the
// output, as "%!d(<nil>)" for nil under %d.
void BadVerb(std::string* out, char verb, const Value& v) {
  out->append("%!");
  out->push_back(verb);
  out->push_back('(');
  if (v.IsNil()) {
    out->append("<nil>");
  } else {
    out->append(KindName(v));
    out->push_back('=');
    v.AppendTo(out);
  }
  out->push_back(')');
}

void FormatInt(std::string* out, const Directive& sp, char verb, int64_t v) {
  int base = (verb == 'x' || verb == 'X') ? 16 : 10;
  const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // Negating after the cast to unsigned keeps the smallest int64_t valid: 0 - 2^63 wraps to 2^63,
  // while negating the signed value would overflow.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string num;
  while (u > 0) {
    num.insert(num.begin(), digits[u % base]);
    u /= base;
  }
  // The loop yields no digits for zero, so the single "0" is added here; with an explicit
  // precision of 0 the number stays empty, as in C.
  if (num.empty() && sp.prec != 0) num = "0";
  if (sp.prec > 0 && num.size() < static_cast<size_t>(sp.prec)) num.insert(0, sp.prec - num.size(), '0');
  std::string prefix;
  if (v < 0) {
    prefix = "-";
  } else if (sp.plus) {
    prefix = "+";
  } else if (sp.space) {
    prefix = " ";
  }
  if (sp.sharp && base == 16) prefix += verb == 'X' ? "0X" : "0x";
  // An explicit precision already sets the digit count and turns zero filling off: "%08.3d" of 7
  // gives five spaces and 007.
  Pad(out, sp, prefix + num, prefix.size(), sp.prec < 0);
}

// Precision up to which %f is written with std::to_chars.
constexpr int kMaxFastPrecision = 64;

void FormatFloat(std::string* out, const Directive& sp, char verb, double v) {
  std::string body;
  // These values are padded with spaces even under the zero flag: "%08f" of positive infinity
  // gives four spaces and +Inf. Positive infinity shows its plus sign without the plus flag; the
  // space flag alone turns it into " Inf".
  if (std::isnan(v) || std::isinf(v)) {
    body = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
    if (std::isnan(v) && sp.plus) body = "+NaN";
    if (std::isnan(v) && !sp.plus && sp.space) body = " NaN";
    if (v > 0 && !sp.plus && std::isinf(v)) body = sp.space ? " Inf" : "+Inf";
    Pad(out, sp, body, 0, false);
    return;
  }
  if ((verb == 'g' || verb == 'G' || verb == 'v') && sp.prec < 0) {
    body = textform::Float(v);
    if (verb == 'G') {
      for (char& c : body) {
        if (c == 'e') c = 'E';
      }
    }
  } else if ((verb == 'f' || verb == 'F') && !sp.sharp && sp.prec <= kMaxFastPrecision) {
    // The same digits as the C library's %f, without its format machinery
    // (a report prints a value per row this way).
    const int prec = sp.prec < 0 ? 6 : sp.prec;
    // The largest double has 309 digits before the point; with a sign, the point and 64 decimals
    // that makes 375 characters, which fit in the 394 here.
    char buf[330 + kMaxFastPrecision];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
    body.assign(buf, ec == std::errc() ? end : buf);
  } else {
    // C has no %v, so a %v with a precision is written as %g.
    char conv = verb == 'v' ? 'g' : verb;
    int prec = sp.prec < 0 ? 6 : sp.prec;
    char fmt[8];
    snprintf(fmt, sizeof fmt, "%%%s.*%c", sp.sharp ? "#" : "", conv);
    // Sized by a first pass: a large precision of a large value runs to
    // hundreds of thousands of digits.
    const int n = snprintf(nullptr, 0, fmt, prec, v);
    // One byte more than the count, because snprintf ends its output with a NUL; the last resize
    // drops it again.
    body.resize(static_cast<size_t>(std::max(n, 0)) + 1);
    snprintf(body.data(), body.size(), fmt, prec, v);
    body.resize(body.size() - 1);
  }
  // Testing the text instead of v < 0 also covers -0.0, which is not below zero yet prints with a
  // minus.
  if (body[0] != '-') {
    if (sp.plus) {
      body.insert(0, "+");
    } else if (sp.space) {
      body.insert(0, " ");
    }
  }
  // The sign counts as prefix so that zeros follow it: "%+08.2f" of 3.14159 gives "+0003.14".
  size_t prefix = (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
  Pad(out, sp, body, prefix, true);
}

// An empty result means that `s` cannot stand between backquotes. It is unambiguous, since even an
// empty `s` yields the two quotes.
std::string Backquotable(std::string_view s) {
  for (char c : s) {
    if (c == '`' || (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return "";
  }
  return "`" + std::string(s) + "`";
}

// Each pairing of verb and kind that is supported returns from the switch; the others leave it and
// end in BadVerb. List elements get the directive unchanged, so a width applies to each of them:
// "%3d" of (1 2) gives "[  1   2]".
void FormatOne(std::string* out, const Directive& sp, char verb, const Value& v) {
  Value::Kind k = v.kind();
  if (k == Value::Kind::kList && verb != 'v' && verb != 'q') {
    // Verbs apply to the elements: printf "%d" (list 1 2) → [1 2].
    out->push_back('[');
    for (size_t i = 0, n = v.Len(); i < n; ++i) {
      if (i > 0) out->push_back(' ');
      FormatOne(out, sp, verb, v.At(i));
    }
    out->push_back(']');
    return;
  }
  switch (verb) {
    case 'v':
      if (k == Value::Kind::kFloat) return FormatFloat(out, sp, 'v', v.AsFloat());
      if (k == Value::Kind::kInt) return FormatInt(out, sp, 'd', v.AsInt());
      if (sp.sharp && IsTextual(v)) return Pad(out, sp, textform::Quote(v.AsText()), 0, false);
      {
        std::string s;
        AppendV(&s, v);
        return Pad(out, sp, s, 0, true);
      }
    case 's':
      if (IsTextual(v) || k == Value::Kind::kTime || k == Value::Kind::kMap ||
          k == Value::Kind::kRecord) {
        std::string s = v.ToString();
        if (sp.prec >= 0) {
          // Truncate to prec code points.
          size_t i = 0;
          int n = 0;
          // Each round takes one lead byte and the continuation bytes after it, so no character is
          // cut: "%.2s" of "née" keeps the three bytes of "né".
          while (i < s.size() && n < sp.prec) {
            ++i;
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
            ++n;
          }
          s.resize(i);
        }
        return Pad(out, sp, s, 0, true);
      }
      break;
    case 'd':
      if (k == Value::Kind::kInt) return FormatInt(out, sp, 'd', v.AsInt());
      break;
    case 'x':
    case 'X':
      if (k == Value::Kind::kInt) return FormatInt(out, sp, verb, v.AsInt());
      if (IsTextual(v)) {
        const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string s;
        std::string_view t = v.AsText();
        // Here the precision limits the input bytes, not the hex digits: "%.2x" of "abc" gives
        // 6162.
        size_t n = sp.prec >= 0 ? std::min(t.size(), static_cast<size_t>(sp.prec)) : t.size();
        for (size_t i = 0; i < n; ++i) {
          if (sp.space && i > 0) s.push_back(' ');
          // With sharp alone 0x comes once, with the space flag before each byte: "hi" gives
          // 0x6869 under "%#x" and "0x68 0x69" under "%# x".
          if (sp.sharp && (sp.space || i == 0)) s.append(verb == 'X' ? "0X" : "0x");
          unsigned char c = static_cast<unsigned char>(t[i]);
          s.push_back(digits[c >> 4]);
          s.push_back(digits[c & 0xF]);
        }
        return Pad(out, sp, s, 0, true);
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (IsNumber(v)) return FormatFloat(out, sp, verb == 'F' ? 'f' : verb, v.AsFloat());
      break;
    case 'q':
      if (IsTextual(v)) {
        std::string s = sp.sharp ? Backquotable(v.AsText()) : "";
        if (s.empty()) s = textform::Quote(v.AsText());
        return Pad(out, sp, s, 0, false);
      }
      // Only printable ASCII codes are quoted as characters, so 65 gives 'A' while 10 goes to
      // BadVerb.
      if (k == Value::Kind::kInt && v.AsInt() >= 0x20 && v.AsInt() < 0x7F) {
        char c = static_cast<char>(v.AsInt());
        std::string s = c == '\'' ? "'\\''" : c == '\\' ? "'\\\\'" : std::string("'") + c + "'";
        return Pad(out, sp, s, 0, false);
      }
      break;
    case 't':
      if (k == Value::Kind::kBool) return Pad(out, sp, v.AsBool() ? "true" : "false", 0, false);
      break;
    default:
      break;
  }
  BadVerb(out, verb, v);
}

}  // namespace

std::string Sprint(const Value* args, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // A space separates two operands only if neither is textual: 1 and 2 give "1 2", but "a" and 1
    // give "a1".
    if (i > 0 && !IsTextual(args[i]) && !IsTextual(args[i - 1])) out.push_back(' ');
    AppendV(&out, args[i]);
  }
  return out;
}

std::string Sprintf(std::string_view format, const Value* args, size_t n) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    Directive sp;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%08d" is the zero
    // flag and width 8.
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '-') {
        sp.minus = true;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == '0') {
        sp.zero = true;
      } else if (c == ' ') {
        sp.space = true;
      } else {
        break;
      }
    }
    auto number = [&](int* dst) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (argi < n && args[argi].kind() == Value::Kind::kInt) {
          int64_t w = args[argi++].AsInt();
          // A negative width from an operand means left alignment, as in C: -5 acts like "%-5d".
          if (w < 0 && dst == &sp.width) {
            sp.minus = true;
            w = -w;
          }
          *dst = static_cast<int>(std::min<int64_t>(w, 1000000));
        } else {
          // An operand of the wrong kind is still consumed, so the verbs that follow keep their
          // own operands.
          if (argi < n) ++argi;
          out.append(dst == &sp.width ? "%!(BADWIDTH)" : "%!(BADPREC)");
        }
        return;
      }
      int v = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        v = (v < 0 ? 0 : v) * 10 + (format[i] - '0');
        // Clamping after every digit keeps v * 10 within int however long the digit run is.
        if (v > 1000000) v = 1000000;
        ++i;
      }
      if (v >= 0) *dst = v;
    };
    number(&sp.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, as `number` leaves its target alone when it
      // finds none.
      sp.prec = 0;
      number(&sp.prec);
      if (sp.prec < 0) sp.prec = 0;
    }
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    char verb = format[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= n) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    FormatOne(&out, sp, verb, args[argi++]);
  }
  // Operands that no directive consumed are listed at the end, so a format with too few verbs
  // shows in the output.
  if (argi < n) {
    out.append("%!(EXTRA ");
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out.append(", ");
      if (args[k].IsNil()) {
        out.append("<nil>");
      } else {
        out.append(KindName(args[k]));
        out.push_back('=');
        args[k].AppendTo(&out);
      }
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace tmpl::internal
