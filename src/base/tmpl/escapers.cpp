// Runtime escaping of values for the context chosen at parse time. Each
// escaper appends to the caller's buffer; the only temporaries are two
// scratch strings the executor reuses for the whole page.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/tmpl/internal.h"

namespace tmpl::internal {

namespace {

const char kHex[] = "0123456789abcdef";

void AppendU(std::string* out, unsigned c) {
  char buf[6] = {'\\', 'u', '0', '0', kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
  out->append(buf, 6);
}

constexpr const char* HtmlRepl(unsigned char c) {
  switch (c) {
    case 0: return "&#xfffd;";
    case '"': return "&#34;";
    case '&': return "&amp;";
    case '\'': return "&#39;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
  }
}

// Adds the bytes that could end or upset an unquoted attribute value, then falls back to HtmlRepl,
// so quotes, '&' and angle brackets are covered here too.
constexpr const char* NoSpaceRepl(unsigned char c) {
  switch (c) {
    case '\t': return "&#9;";
    case '\n': return "&#10;";
    case '\v': return "&#11;";
    case '\f': return "&#12;";
    case '\r': return "&#13;";
    case ' ': return "&#32;";
    case '=': return "&#61;";
    case '`': return "&#96;";
    default: return HtmlRepl(c);
  }
}

// The replacement of every byte value, or null where the byte stays.
struct ReplTable {
  const char* repl[256];
};

// Evaluated at compile time for the two tables below. Bytes from 0x80 up get no replacement, so
// multi-byte UTF-8 text passes through whole.
constexpr ReplTable MakeTable(const char* (*f)(unsigned char)) {
  ReplTable t{};
  for (int c = 0; c < 256; ++c) t.repl[c] = f(static_cast<unsigned char>(c));
  return t;
}

constexpr ReplTable kHtmlTable = MakeTable(HtmlRepl);
constexpr ReplTable kNoSpaceTable = MakeTable(NoSpaceRepl);

// Appends s with the bytes the table names replaced; runs of bytes that stay
// are copied whole.
void Replace(std::string* out, std::string_view s, const ReplTable& table) {
  // Start of the run not yet copied. For "a<b" the loop appends "a" and "&lt;" and moves this to
  // 2; the append after the loop adds "b".
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* r = table.repl[static_cast<unsigned char>(s[i])];
    if (r == nullptr) continue;
    out->append(s.data() + written, i - written);
    out->append(r);
    written = i + 1;
  }
  out->append(s.data() + written, s.size() - written);
}

// The shortest text that reads back as v, in the form JavaScript prints
// numbers: plain for 1e-6 <= |v| < 1e21, otherwise 1e+21, 1.5e-7.
void AppendJsNumber(std::string* out, double v) {
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "Infinity" : "-Infinity");
    return;
  }
  // Also true for negative zero, which therefore prints without a sign.
  if (v == 0) {
    out->push_back('0');
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  // sci: [-]d[.ddd]e[+-]XX
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  // The mantissa without its point, to be read together with exp: 1.5e-07 gives "15" and -7.
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (neg) out->push_back('-');
  if (exp >= -6 && exp < 21) {
    // 0.00123 has digits "123" and exp -3, so two zeros follow the point before the digits.
    if (exp < 0) {
      out->append("0.");
      out->append(static_cast<size_t>(-exp - 1), '0');
      out->append(digits);
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      // The digits end at or before the units place: 1200 has "12" and exp 3, so two zeros are
      // added.
      out->append(digits);
      out->append(exp + 1 - digits.size(), '0');
    } else {
      // The point falls inside the digits: 12.5 has "125" and exp 1, which gives "12", the point
      // and "5".
      out->append(digits, 0, exp + 1);
      out->push_back('.');
      out->append(digits, exp + 1, std::string::npos);
    }
    return;
  }
  // Exponent form, with a point only if more digits follow: "1" and 21 give 1e+21. Going through
  // an integer has already removed the leading zero of exponents such as -07.
  out->push_back(digits[0]);
  if (digits.size() > 1) {
    out->push_back('.');
    out->append(digits, 1, std::string::npos);
  }
  out->push_back('e');
  out->push_back(exp < 0 ? '-' : '+');
  out->append(std::to_string(exp < 0 ? -exp : exp));
}

bool IsJsIdentPart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

// A literal inside a script: JavaScript's number forms (NaN, Infinity) and
// strings escaped so that no text can end the script or the string.
struct ScriptForm {
  static void Float(std::string* out, double v) { AppendJsNumber(out, v); }
  static void String(std::string* out, std::string_view s) {
    out->push_back('"');
    EscapeJsStr(out, s);
    out->push_back('"');
  }
  static void Time(std::string* out, const Value& v) { String(out, v.ToString()); }
};

void AppendJson(std::string* out, const Value& v) { AppendJsonShaped(out, v, ScriptForm{}); }

void EscapeJsRegexp(std::string* out, std::string_view s) {
  if (s.empty()) {
    out->append("(?:)");  // an empty regexp literal would read as a comment
    return;
  }
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (std::string_view(".*+?^$|()[]{}/-").find(c) == std::string_view::npos) continue;
    EscapeJsStr(out, s.substr(written, i - written));
    out->push_back('\\');
    out->push_back(c);
    written = i + 1;
  }
  EscapeJsStr(out, s.substr(written));
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void EscapeHtml(std::string* out, std::string_view s) { Replace(out, s, kHtmlTable); }

void EscapeNoSpace(std::string* out, std::string_view s) {
  if (s.empty()) {
    // An empty unquoted value would let the next attribute become its value.
    out->append("ZgotmplZ");
    return;
  }
  Replace(out, s, kNoSpaceTable);
}

// The result fits between either kind of quote, as both are replaced. Besides single bytes it
// handles U+2028 and U+2029, which JavaScript counts as line terminators; in UTF-8 they are E2 80
// A8 and E2 80 A9.
void EscapeJsStr(std::string* out, std::string_view s) {
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    bool esc = false;
    unsigned code = c;
    if (c < 0x20 || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' || c == '&' ||
        c == '`' || c == 0x7F) {
      esc = true;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      esc = true;
      len = 3;
      code = static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029;
    }
    if (!esc) continue;
    out->append(s.data() + written, i - written);
    if (code > 0xFF) {
      out->append(code == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      AppendU(out, code);
    }
    // Moves to the last byte of the sequence before written is set. For the three-byte forms the
    // two remaining bytes would otherwise be copied behind their own escape.
    i += len - 1;
    written = i + 1;
  }
  out->append(s.data() + written, s.size() - written);
}

void AppendJsValue(std::string* out, const Value& v) {
  if (v.kind() == Value::Kind::kScript) {
    out->append(v.AsText());
    return;
  }
  // An offset rather than a pointer, because appending can reallocate the buffer, which may
  // already hold earlier output.
  size_t start = out->size();
  AppendJson(out, v);
  // Keep numbers and keywords from running into neighbouring identifiers
  // (return{{.}} → "return 1 "), as a JSON encoder in a script would.
  if (out->size() > start && (IsJsIdentPart((*out)[start]) || IsJsIdentPart(out->back()))) {
    out->insert(out->begin() + start, ' ');
    out->push_back(' ');
  }
}

bool IsSafeUrl(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = s.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return true;  // "a/b:c" is a relative path
  // Only the first argument is folded to lower case, so the second must be given in lower case.
  auto eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c += 32;
      if (c != b[i]) return false;
    }
    return true;
  };
  return eq(scheme, "http") || eq(scheme, "https") || eq(scheme, "mailto");
}

// Normalizing leaves the characters that structure a URL, while the other mode encodes them for
// use inside one query value: "a b&c" becomes a%20b&c or a%20b%26c. Quotes, parentheses and
// non-ASCII bytes are encoded in both modes, so the result cannot close a CSS url(...) either.
void EscapeUrl(std::string* out, std::string_view s, bool normalize) {
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool keep = false;
    switch (c) {
      case '!': case '#': case '$': case '&': case '*': case '+': case ',': case '/': case ':':
      case ';': case '=': case '?': case '@': case '[': case ']':
        keep = normalize;
        break;
      case '-': case '.': case '_': case '~':
        keep = true;
        break;
      case '%':
        // Normalizing keeps escapes that are already there.
        keep = normalize && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]);
        break;
      default:
        keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    if (keep) continue;
    out->append(s.data() + written, i - written);
    // A plain char may be negative for bytes from 0x80 up, and the shift would then index outside
    // kHex.
    unsigned char u = static_cast<unsigned char>(c);
    char buf[3] = {'%', kHex[u >> 4], kHex[u & 0xF]};
    out->append(buf, 3);
    written = i + 1;
  }
  out->append(s.data() + written, s.size() - written);
}

void EscapeCss(std::string* out, std::string_view s) {
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* repl = nullptr;
    switch (c) {
      case 0: repl = "\\0"; break;
      case '\t': repl = "\\9"; break;
      case '\n': repl = "\\a"; break;
      case '\f': repl = "\\c"; break;
      case '\r': repl = "\\d"; break;
      case '"': repl = "\\22"; break;
      case '&': repl = "\\26"; break;
      case '\'': repl = "\\27"; break;
      case '(': repl = "\\28"; break;
      case ')': repl = "\\29"; break;
      case '+': repl = "\\2b"; break;
      case '/': repl = "\\2f"; break;
      case ':': repl = "\\3a"; break;
      case ';': repl = "\\3b"; break;
      case '<': repl = "\\3c"; break;
      case '>': repl = "\\3e"; break;
      case '\\': repl = "\\\\"; break;
      case '{': repl = "\\7b"; break;
      case '}': repl = "\\7d"; break;
      default: break;
    }
    if (repl == nullptr) continue;
    out->append(s.data() + written, i - written);
    out->append(repl);
    written = i + 1;
    // A hex escape swallows a following hex digit or one blank.
    if (repl[1] != '\\' && i + 1 < s.size() && (IsHex(s[i + 1]) || s[i + 1] == ' ')) {
      out->push_back(' ');
    }
  }
  out->append(s.data() + written, s.size() - written);
}

// Refuses the whole value instead of escaping parts of it; AppendEscaped then prints a fixed word
// in its place.
bool IsSafeCssValue(std::string_view s) {
  std::string ident;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\0': case '"': case '\'': case '(': case ')': case '/': case ';': case '@': case '[':
      case '\\': case ']': case '`': case '{': case '}': case '<': case '>':
        return false;
      case '-':
        if (i != 0 && s[i - 1] == '-') return false;  // "--" of "<!--" and "-->"
        break;
      default:
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
          // Collects letters, digits and underscores in lower case and skips the rest, so
          // "-moz-binding" is compared as "mozbinding" and punctuation or capitals cannot hide
          // either word searched for below.
          ident.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
    }
  }
  return ident.find("expression") == std::string::npos && ident.find("mozbinding") == std::string::npos;
}

// Runs in a fixed order: value to text, URL filter, primary escaper, delimiter escaper. scratch
// can hold the text while scratch2 receives the primary result, so the two strings and out must be
// three different objects.
void AppendEscaped(std::string* out, const Value& v, const Escape& e, std::string* scratch,
                   std::string* scratch2) {
  if (e.primary == Esc::kComment) return;
  // Returns before the delimiter step as well, so raw is fit only for values that are already
  // escaped for the attribute or text around them.
  if (e.raw) {
    AppendText(out, v);
    return;
  }
  // The primary escaper writes straight into `out` unless a delimiter
  // escaper has to run over its result.
  std::string* dst = out;
  if (e.delim != DelimEsc::kNone) {
    scratch2->clear();
    dst = scratch2;
  }
  // Needs the value itself and not its text, because a number, a string and a script value are
  // written differently.
  if (e.primary == Esc::kJsVal) {
    AppendJsValue(dst, v);
  } else {
    std::string_view text;
    if (v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kScript) {
      text = v.AsText();
    } else {
      scratch->clear();
      v.AppendTo(scratch);
      text = *scratch;
    }
    // Has to come before the primary escaper, which could encode the colon that the check looks
    // for. The substitute passes through both EscapeCss and URL normalizing unchanged.
    if (e.url_filter && !IsSafeUrl(text)) text = "#unsafe";
    switch (e.primary) {
      case Esc::kNone:
        dst->append(text);
        break;
      case Esc::kHtml:
        EscapeHtml(dst, text);
        break;
      case Esc::kJsStr:
        EscapeJsStr(dst, text);
        break;
      case Esc::kJsRegexp:
        EscapeJsRegexp(dst, text);
        break;
      case Esc::kCssValue:
        dst->append(IsSafeCssValue(text) ? text : std::string_view("unsafe"));
        break;
      case Esc::kCssStr:
        EscapeCss(dst, text);
        break;
      case Esc::kUrlNormalize:
        EscapeUrl(dst, text, true);
        break;
      case Esc::kUrlQuery:
        EscapeUrl(dst, text, false);
        break;
      // Both are dealt with before this switch.
      case Esc::kJsVal:
      case Esc::kComment:
        break;
    }
  }
  // dst is scratch2 whenever a delimiter escaper is set, so out is never read and written at once.
  // In onclick="f({{.}})" the text x first becomes a quoted JavaScript string, and then its quotes
  // become &#34;.
  if (e.delim == DelimEsc::kAttr) {
    EscapeHtml(out, *dst);
  } else if (e.delim == DelimEsc::kNoSpace) {
    EscapeNoSpace(out, *dst);
  }
}

}  // namespace tmpl::internal
