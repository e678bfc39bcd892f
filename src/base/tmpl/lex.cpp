// Lexer of the double-brace notation: splits template text into literal text
// and the tokens of each action.

#include "base/tmpl/lex.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/textform/textform.h"

namespace tmpl::internal {

namespace {

// Turns template source into one flat token vector in a single left-to-right pass. Run copies
// literal text up to the next "{{", then hands the position to Comment or Inside, which return the
// position just past the closing marker. The scanners for strings, characters, escapes and numbers
// follow the same convention: position in, next position out. Tokens carry byte offsets into the
// source and a flag for whitespace before them, which the parser needs to tell operands apart.
// Problems leave by Fail, which throws, so no scanner has a failure result. ParseNumber and
// Describe work later, on finished tokens.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as word characters, so UTF-8 names pass through whole without being
// decoded. The cast matters where char is signed, since such bytes would compare as negative.
bool IsAlnum(char c) {
  return IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80;
}
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Surrogates and values above 0x10FFFF become U+FFFD, so what is appended is well-formed UTF-8.
// Example: 0xE9 takes two bytes, 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string* out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// A word listed here reaches the parser as kKeyword and so cannot name a function. A new entry
// also needs a branch in Parser::Action, or it ends up refused as an operand.
const char* const kKeywords[] = {"block", "break",    "continue", "define", "else",
                                 "end",   "if",       "range",    "template", "with"};

// Holds a view of the source, which must outlive Run; the tokens own copies of their strings. Run
// moves the tokens out, so a Lexer serves for one pass.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : s_(src) {}

  std::vector<Token> Run() {
    size_t pos = 0;
    while (pos < s_.size()) {
      size_t lb = s_.find("{{", pos);
      if (lb == std::string_view::npos) {
        Emit(T::kText, pos, s_.size(), std::string(s_.substr(pos)));
        break;
      }
      // The dash trims only when whitespace follows it. "{{- 3}}" is a trim marker and the number
      // 3, while "{{-3}}" is the number -3 with no trimming.
      bool trim_left = lb + 3 < s_.size() && s_[lb + 2] == '-' && IsSpace(s_[lb + 3]);
      size_t text_end = lb;
      if (trim_left) {
        while (text_end > pos && IsSpace(s_[text_end - 1])) --text_end;
      }
      // Empty text yields no token, so whitespace standing alone before a trim marker vanishes
      // entirely.
      if (text_end > pos) Emit(T::kText, pos, text_end, std::string(s_.substr(pos, text_end - pos)));
      size_t p = lb + 2 + (trim_left ? 2 : 0);
      if (trim_left) {
        while (p < s_.size() && IsSpace(s_[p])) ++p;
      }
      bool trim_right = false;
      if (s_.substr(p, 2) == "/*") {
        p = Comment(lb, p, &trim_right);
      } else {
        Emit(T::kLeft, lb, lb + 2, "");
        p = Inside(p, &trim_right);
      }
      // Moving pos past the whitespace is all the right trim takes, because the next text run
      // starts at pos.
      if (trim_right) {
        while (p < s_.size() && IsSpace(s_[p])) ++p;
      }
      pos = p;
    }
    // The closing kEOF keeps the vector non-empty even for empty source; the parser's Peek relies
    // on that when it clamps to the last token.
    Emit(T::kEOF, s_.size(), s_.size(), "");
    return std::move(toks_);
  }

 private:
  void Emit(T type, size_t pos, size_t end, std::string val, bool space = false) {
    toks_.push_back(Token{type, static_cast<int>(pos), static_cast<int>(end), std::move(val), space});
  }

  // At " -}}" or "}}": returns the length of the closing marker, or 0.
  size_t AtRight(size_t p, bool* trim) const {
    // The marker with a dash includes one whitespace character in front, hence length 4. After "x"
    // and two spaces, the first space does not match and is skipped, and the second one does.
    if (p + 3 < s_.size() + 0 && IsSpace(s_[p]) && s_.substr(p + 1, 3) == "-}}") {
      *trim = true;
      return 4;
    }
    if (s_.substr(p, 2) == "}}") {
      *trim = false;
      return 2;
    }
    return 0;
  }

  size_t Comment(size_t lb, size_t p, bool* trim_right) {
    size_t close = s_.find("*/", p + 2);
    if (close == std::string_view::npos) Fail(static_cast<int>(lb), "unclosed comment");
    size_t after = close + 2;
    size_t n = AtRight(after, trim_right);
    if (n == 0) Fail(static_cast<int>(lb), "comment ends before closing delimiter");
    return after + n;
  }

  // Emits the tokens of one action up to and including kRight. Strings and character constants are
  // consumed whole by their own scanners, so a "}}" inside them does not end the action.
  size_t Inside(size_t p, bool* trim_right) {
    bool space = false;
    int parens = 0;
    while (true) {
      if (p >= s_.size()) Fail(static_cast<int>(p), "unclosed action");
      // Must be asked before whitespace is skipped, because " -}}" begins with whitespace.
      size_t n = AtRight(p, trim_right);
      // Together with the check at ')', this means a completed action has balanced parentheses.
      if (n != 0 && parens > 0) Fail(static_cast<int>(p), "unclosed left paren");
      if (n != 0) {
        Emit(T::kRight, p, p + n, "", space);
        return p + n;
      }
      char c = s_[p];
      if (IsSpace(c)) {
        // Remembered for the next token. The continue is needed, since falling to the end of the
        // loop would clear the flag again.
        space = true;
        ++p;
        continue;
      }
      size_t start = p;
      switch (c) {
        case '=':
          Emit(T::kAssign, p, p + 1, "", space);
          ++p;
          break;
        case ':':
          if (s_.substr(p, 2) != ":=") Fail(static_cast<int>(p), "expected :=");
          Emit(T::kDeclare, p, p + 2, "", space);
          p += 2;
          break;
        case '|':
          Emit(T::kPipe, p, p + 1, "", space);
          ++p;
          break;
        case ',':
          Emit(T::kComma, p, p + 1, "", space);
          ++p;
          break;
        case '(':
          ++parens;
          Emit(T::kLParen, p, p + 1, "", space);
          ++p;
          break;
        case ')':
          if (--parens < 0) Fail(static_cast<int>(p), "unexpected right paren");
          Emit(T::kRParen, p, p + 1, "", space);
          ++p;
          break;
        case '"':
          p = Quoted(p, space);
          break;
        // Raw strings have no escapes and may span lines. The value leaves out the backquotes,
        // while pos and end include them.
        case '`': {
          size_t close = s_.find('`', p + 1);
          if (close == std::string_view::npos) Fail(static_cast<int>(p), "unterminated raw quoted string");
          Emit(T::kString, p, close + 1, std::string(s_.substr(p + 1, close - p - 1)), space);
          p = close + 1;
          break;
        }
        case '\'':
          p = CharConst(p, space);
          break;
        // The value keeps the dollar sign, matching the names the parser stores in its scope. A
        // bare "$" is a variable too.
        case '$': {
          ++p;
          while (p < s_.size() && IsAlnum(s_[p])) ++p;
          Emit(T::kVar, start, p, std::string(s_.substr(start, p - start)), space);
          break;
        }
        // Three readings: ".5" is a number, a lone "." is kDot, and ".Name" is a field whose value
        // drops the dot. ".a.b" gives two field tokens, the second without space before it, which
        // the parser joins into one operand.
        case '.':
          if (p + 1 < s_.size() && IsDigit(s_[p + 1])) {
            p = Number(p, space);
          } else {
            ++p;
            while (p < s_.size() && IsAlnum(s_[p])) ++p;
            if (p == start + 1) {
              Emit(T::kDot, start, p, "", space);
            } else {
              Emit(T::kField, start, p, std::string(s_.substr(start + 1, p - start - 1)), space);
            }
          }
          break;
        default:
          // A sign commits to a number. A lone "-" gets through here as a number token and is
          // refused later by ParseNumber.
          if (c == '+' || c == '-' || IsDigit(c)) {
            p = Number(p, space);
          } else if (IsAlpha(c) || static_cast<unsigned char>(c) >= 0x80) {
            while (p < s_.size() && IsAlnum(s_[p])) ++p;
            std::string word(s_.substr(start, p - start));
            T type = T::kIdent;
            for (const char* k : kKeywords) {
              if (word == k) type = T::kKeyword;
            }
            if (word == "true" || word == "false") type = T::kBool;
            if (word == "nil") type = T::kNil;
            Emit(type, start, p, std::move(word), space);
          } else {
            Fail(static_cast<int>(p), absl::StrFormat("unrecognized character in action: %s",
                                                      textform::Quote(s_.substr(p, 1))));
          }
      }
      space = false;
    }
  }

  // A raw newline counts as unterminated, as does the end of the source. An escaped quote does not
  // end the loop, because Escape steps over it.
  size_t Quoted(size_t p, bool space) {
    size_t start = p++;
    std::string val;
    while (true) {
      if (p >= s_.size() || s_[p] == '\n') Fail(static_cast<int>(start), "unterminated quoted string");
      char c = s_[p];
      if (c == '"') break;
      if (c != '\\') {
        val.push_back(c);
        ++p;
        continue;
      }
      p = Escape(p, '"', &val);
    }
    Emit(T::kString, start, p + 1, std::move(val), space);
    return p + 1;
  }

  // Takes one escape or the raw bytes up to the closing quote, then requires them to form a single
  // character. The token value is the code point in decimal: an e-acute, bytes C3 A9, gives 3 << 6
  // | 0x29 = 233, so "233".
  size_t CharConst(size_t p, bool space) {
    size_t start = p++;
    std::string val;
    if (p < s_.size() && s_[p] == '\\') {
      p = Escape(p, '\'', &val);
    } else {
      while (p < s_.size() && s_[p] != '\'' && s_[p] != '\n') val.push_back(s_[p++]);
    }
    // After an escape the very next byte must be the quote, so a second character behind it is
    // reported as unterminated.
    if (p >= s_.size() || s_[p] != '\'') Fail(static_cast<int>(start), "unterminated character constant");
    // Decode one UTF-8 sequence into its code point.
    uint32_t r = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(val.data());
    size_t n = val.size();
    // Length is tested before the bytes are read, so an empty constant falls through to the
    // malformed error.
    if (n == 1 && b[0] < 0x80) {
      r = b[0];
    } else if (n == 2 && (b[0] & 0xE0) == 0xC0) {
      r = (b[0] & 0x1F) << 6 | (b[1] & 0x3F);
    } else if (n == 3 && (b[0] & 0xF0) == 0xE0) {
      r = (b[0] & 0x0F) << 12 | (b[1] & 0x3F) << 6 | (b[2] & 0x3F);
    } else if (n == 4 && (b[0] & 0xF8) == 0xF0) {
      r = (b[0] & 0x07) << 18 | (b[1] & 0x3F) << 12 | (b[2] & 0x3F) << 6 | (b[3] & 0x3F);
    } else {
      Fail(static_cast<int>(start), absl::StrFormat("malformed character constant: %s",
                                                    s_.substr(start, p + 1 - start)));
    }
    Emit(T::kChar, start, p + 1, std::to_string(r), space);
    return p + 1;
  }

  // Decodes the backslash escape at p into val; returns the position after it.
  size_t Escape(size_t p, char quote, std::string* val) {
    int at = static_cast<int>(p);
    if (p + 1 >= s_.size()) Fail(at, "unterminated quoted string");
    char e = s_[p + 1];
    p += 2;
    switch (e) {
      case 'a': val->push_back('\a'); return p;
      case 'b': val->push_back('\b'); return p;
      case 'f': val->push_back('\f'); return p;
      case 'n': val->push_back('\n'); return p;
      case 'r': val->push_back('\r'); return p;
      case 't': val->push_back('\t'); return p;
      case 'v': val->push_back('\v'); return p;
      case '\\': val->push_back('\\'); return p;
      case '\'':
      case '"':
        // Only the enclosing kind of quote may be escaped; the other kind breaks out of the switch
        // to the final Fail.
        if (e != quote) break;
        val->push_back(e);
        return p;
      case 'x':
      case 'u':
      case 'U': {
        // The digit counts are exact. Eight hex digits just fit in 32 bits, so r cannot overflow.
        int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t r = 0;
        for (int i = 0; i < digits; ++i) {
          int h = p < s_.size() ? HexVal(s_[p]) : -1;
          if (h < 0) Fail(at, "invalid escape in quoted string");
          r = r * 16 + h;
          ++p;
        }
        if (e == 'x') {
          val->push_back(static_cast<char>(r));
        } else {
          AppendUtf8(val, r);
        }
        return p;
      }
      default:
        // Octal takes exactly three digits: \101 runs 1, 8, 65 and gives 'A'. \400 would be 256
        // and is refused.
        if (e >= '0' && e <= '7') {
          uint32_t r = e - '0';
          for (int i = 0; i < 2; ++i) {
            if (p >= s_.size() || s_[p] < '0' || s_[p] > '7') Fail(at, "invalid escape in quoted string");
            r = r * 8 + (s_[p++] - '0');
          }
          if (r > 255) Fail(at, "invalid escape in quoted string");
          val->push_back(static_cast<char>(r));
          return p;
        }
    }
    Fail(at, "invalid escape in quoted string");
  }

  // Finds the extent of a number without judging its value; underscores stay in the token. A
  // missing digit, as in "1e", is left for ParseNumber to refuse.
  size_t Number(size_t p, bool space) {
    size_t start = p;
    if (s_[p] == '+' || s_[p] == '-') ++p;
    auto digits = [&](bool hex) {
      while (p < s_.size() && (IsDigit(s_[p]) || s_[p] == '_' || (hex && HexVal(s_[p]) >= 0))) ++p;
    };
    // Hex has no fraction or exponent here, so "0x1.8" stops at the point and fails below.
    if (s_.substr(p, 2) == "0x" || s_.substr(p, 2) == "0X") {
      p += 2;
      digits(true);
    } else {
      digits(false);
      if (p < s_.size() && s_[p] == '.') {
        ++p;
        digits(false);
      }
      if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
        ++p;
        if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
        digits(false);
      }
    }
    // The rest of the run is swallowed first so that the message quotes it whole: "12ab.3" rather
    // than "12".
    if (p < s_.size() && (IsAlnum(s_[p]) || s_[p] == '.')) {
      while (p < s_.size() && (IsAlnum(s_[p]) || s_[p] == '.')) ++p;
      Fail(static_cast<int>(start), absl::StrFormat("bad number syntax: %s",
                                                    textform::Quote(s_.substr(start, p - start))));
    }
    Emit(T::kNumber, start, p, std::string(s_.substr(start, p - start)), space);
    return p;
  }

  std::string_view s_;
  std::vector<Token> toks_;
};

}  // namespace

void Fail(int pos, std::string msg) { throw ParseError{pos, std::move(msg)}; }

// One set of characters drives trimming, token separation and the parser's test for empty bodies,
// so a change here shifts all of them.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<Token> Lex(std::string_view src) { return Lexer(src).Run(); }

// Underscores are dropped first because strtoll and strtod do not accept them. A decimal integer
// too large for 64 bits falls through to strtod: 9223372036854775808 becomes a float.
Value ParseNumber(const Token& t) {
  std::string digits;
  for (char c : t.val) {
    if (c != '_') digits.push_back(c);
  }
  bool hex = digits.find("0x") != std::string::npos || digits.find("0X") != std::string::npos;
  // Hex is excluded first, since the e in "0x1e" is a digit and not an exponent.
  bool is_float = !hex && digits.find_first_of(".eE") != std::string::npos;
  errno = 0;
  char* end = nullptr;
  if (!is_float) {
    // The explicit base 10 makes "010" ten and not octal eight.
    long long v = std::strtoll(digits.c_str(), &end, hex ? 16 : 10);
    if (errno == 0 && end && *end == '\0' && end != digits.c_str()) {
      return Value::Int(v);
    }
    // Hex that does not fit or has no digits is an error and does not fall back to a float.
    if (hex) Fail(t.pos, absl::StrFormat("bad number syntax: %s", textform::Quote(t.val)));
    errno = 0;
  }
  double d = std::strtod(digits.c_str(), &end);
  if (end == nullptr || *end != '\0' || digits.empty()) {
    Fail(t.pos, absl::StrFormat("bad number syntax: %s", textform::Quote(t.val)));
  }
  return Value::Float(d);
}

// Punctuation tokens have an empty value, so their text is spelled out here. A field gets back the
// dot that the lexer removed.
std::string Describe(const Token& t) {
  switch (t.type) {
    case T::kEOF:
      return "EOF";
    case T::kRight:
      return "\"}}\"";
    case T::kLeft:
      return "\"{{\"";
    case T::kKeyword:
      return "<" + t.val + ">";
    case T::kPipe:
      return "\"|\"";
    case T::kLParen:
      return "\"(\"";
    case T::kRParen:
      return "\")\"";
    case T::kAssign:
      return "\"=\"";
    case T::kDeclare:
      return "\":=\"";
    case T::kComma:
      return "\",\"";
    case T::kDot:
      return "\".\"";
    case T::kField:
      return textform::Quote("." + t.val);
    default:
      return textform::Quote(t.val);
  }
}

}  // namespace tmpl::internal
