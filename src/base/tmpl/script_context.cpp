// Transitions inside scripts and styles: JS strings, comments, template
// literals, and whether a '/' starts a regular expression or divides; CSS
// strings, comments and url(...).

#include <algorithm>
#include <string>
#include <string_view>

#include "absl/strings/str_format.h"
#include "base/textform/textform.h"
#include "base/tmpl/internal.h"
#include "base/tmpl/transitions.h"

namespace tmpl::internal {

namespace {

bool IsJsIdentPart(char c) { return IsAsciiAlnum(c) || c == '$' || c == '_'; }

// Whether a '/' after `s` starts a regular expression or a division.
JsCtx NextJsCtx(std::string_view s, JsCtx preceding) {
  // Trim JS white space, U+2028 and U+2029 included.
  while (!s.empty()) {
    char last = s.back();
    if (last == ' ' || last == '\t' || last == '\n' || last == '\f' || last == '\r' || last == '\v') {
      s.remove_suffix(1);
    } else if (s.size() >= 3 && s.substr(s.size() - 3, 2) == "\xE2\x80" &&
               (last == '\xA8' || last == '\xA9')) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  // Nothing but white space changes nothing: the verdict from the text before still holds.
  if (s.empty()) return preceding;
  char c = s.back();
  size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      // "x++ /" divides, "x + /" starts a regexp; "---" is "-- -".
      return ((n - start) & 1) == 1 ? JsCtx::kRegexp : JsCtx::kDivOp;
    }
    case '.':
      // A point after a digit ends a number, so "1. / 2" divides.
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::kDivOp;
      return JsCtx::kRegexp;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|':
    case '^': case '?': case '!': case '~': case '(': case '[': case ':': case ';':
    case '{': case '}':
      return JsCtx::kRegexp;
    default: {
      // The whole trailing word is compared, so "return /" starts a regexp while "myreturn /"
      // divides. After ')' or ']' the word is empty, matches no keyword and also means division.
      size_t j = n;
      while (j > 0 && IsJsIdentPart(s[j - 1])) --j;
      std::string_view word = s.substr(j);
      static const char* const kKeywords[] = {"break",  "case",  "continue",   "delete", "do",
                                              "else",   "finally", "in",       "instanceof",
                                              "return", "throw", "try",        "typeof", "void"};
      for (const char* k : kKeywords) {
        if (word == k) return JsCtx::kRegexp;
      }
      return JsCtx::kDivOp;
    }
  }
}

bool EndsWithCssUrl(std::string_view s) {
  if (s.size() < 3 || !EqualFold(s.substr(s.size() - 3), "url")) return false;
  if (s.size() == 3) return true;
  // "url" must be a word of its own: "curl(" and "my-url(" are other functions. Bytes from 0x80 up
  // count as part of a name.
  char before = s[s.size() - 4];
  return !(IsAsciiAlnum(before) || before == '-' || before == '_' ||
           static_cast<unsigned char>(before) >= 0x80);
}

}  // namespace

// Stops at the first character that may open a literal or comment and consumes through it, so the
// caller has to call again with the rest, under the returned state.
Context TJS(Context c, std::string_view s, int base, size_t* n) {
  size_t i = FindAny(s, "\"'`/<-#");
  if (i == std::string_view::npos) {
    c.js_ctx = NextJsCtx(s, c.js_ctx);
    *n = s.size();
    return c;
  }
  // Only the text before the special character counts, because the verdict is needed to interpret
  // that character if it is a '/'.
  c.js_ctx = NextJsCtx(s.substr(0, i), c.js_ctx);
  switch (s[i]) {
    case '"':
      c.state = State::kJSDqStr;
      c.js_ctx = JsCtx::kRegexp;
      break;
    case '\'':
      c.state = State::kJSSqStr;
      c.js_ctx = JsCtx::kRegexp;
      break;
    case '`':
      c.state = State::kJSTmplLit;
      c.js_ctx = JsCtx::kRegexp;
      break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::kJSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = State::kJSBlockCmt;
        ++i;
      } else if (c.js_ctx == JsCtx::kRegexp) {
        c.state = State::kJSRegexp;
      } else if (c.js_ctx == JsCtx::kDivOp) {
        // After a division sign an operand is expected, so in "a / /b/" the second slash opens a
        // regexp.
        c.js_ctx = JsCtx::kRegexp;
      } else {
        *n = s.size();
        // When js_ctx is neither of the two, the slash is reported as an error instead of guessed,
        // since each reading would put what follows in a different state.
        return ErrorContext(absl::StrFormat("'/' could start a division or regexp: %s", Clip(s.substr(i))),
                            base + static_cast<int>(i));
      }
      break;
    case '<':
      // "<!--" and "-->" open line comments in scripts, for old browsers' sake.
      if (s.substr(i, 4) == "<!--") {
        c.state = State::kJSHTMLOpenCmt;
        // Together with the final i + 1 this consumes all four characters of the opener.
        i += 3;
      }
      break;
    case '-':
      if (s.substr(i, 3) == "-->") {
        c.state = State::kJSHTMLCloseCmt;
        i += 2;
      }
      break;
    case '#':
      if (i + 1 < s.size() && s[i + 1] == '!') {
        c.state = State::kJSLineCmt;
        ++i;
      }
      break;
  }
  *n = i + 1;
  return c;
}

// One scanner serves four literals: the state on entry selects the delimiter to look for, with the
// double quote as the default. If the delimiter is not found, the state is returned unchanged and
// the literal continues in the next piece of text.
Context TJSDelimited(Context c, std::string_view s, int base, size_t* n) {
  std::string_view specials = "\\\"";
  if (c.state == State::kJSSqStr) specials = "\\'";
  if (c.state == State::kJSTmplLit) specials = "\\`";
  // Brackets matter in regexps only, where a '/' inside a class does not end the literal: in
  // "[/]/" the second slash closes it.
  if (c.state == State::kJSRegexp) specials = "\\/[]";
  size_t k = 0;
  bool in_charset = false;
  while (true) {
    size_t i = FindAny(s, specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        // Steps onto the escaped character, which k = i + 1 then skips, so \" does not close the
        // string. A backslash at the very end of `s` has nothing to escape here and is an error.
        ++i;
        if (i == s.size()) {
          *n = s.size();
          return ErrorContext(absl::StrFormat("unfinished escape sequence in JS string: %s", Clip(s)),
                              base + static_cast<int>(i - 1));
        }
        break;
      case '[':
        in_charset = true;
        break;
      case ']':
        in_charset = false;
        break;
      default:  // the closing delimiter
        if (!in_charset) {
          c.state = State::kJS;
          // A finished literal is an operand, so a '/' after it divides.
          c.js_ctx = JsCtx::kDivOp;
          *n = i + 1;
          return c;
        }
    }
    k = i + 1;
  }
  // in_charset is local and not part of the Context, so an open class could not be resumed in the
  // next call; it is an error instead.
  if (in_charset) {
    *n = s.size();
    return ErrorContext(absl::StrFormat("unfinished JS regexp charset: %s", Clip(s)), base);
  }
  *n = s.size();
  return c;
}

Context TBlockCmt(Context c, std::string_view s, int base, size_t* n) {
  size_t i = s.find("*/");
  if (i == std::string_view::npos) {
    *n = s.size();
    return c;
  }
  c.state = c.state == State::kJSBlockCmt ? State::kJS : State::kCSS;
  *n = i + 2;
  return c;
}

Context TLineCmt(Context c, std::string_view s, int base, size_t* n) {
  size_t i;
  State end;
  if (c.state == State::kCSSLineCmt) {
    i = FindAny(s, "\n\f\r");
    end = State::kCSS;
  } else {
    i = FindAny(s, "\n\r");
    size_t ls = s.find("\xE2\x80\xA8");
    size_t ps = s.find("\xE2\x80\xA9");
    // A failed search gives npos, the largest size_t, so the minimum is the earliest terminator
    // found, or npos if there is none.
    i = std::min({i, ls, ps});
    end = State::kJS;
  }
  if (i == std::string_view::npos) {
    *n = s.size();
    return c;
  }
  // The line terminator itself is not part of the comment.
  c.state = end;
  *n = i;
  return c;
}

Context TCSS(Context c, std::string_view s, int base, size_t* n) {
  size_t k = 0;
  while (true) {
    size_t i = FindAny(s, "(\"'/", k);
    if (i == std::string_view::npos) {
      *n = s.size();
      return c;
    }
    switch (s[i]) {
      case '(': {
        // White space between the name and the parenthesis is dropped first, so "url (" is
        // recognized as well.
        std::string_view p = s.substr(0, i);
        while (!p.empty() && IsHtmlSpace(p.back())) p.remove_suffix(1);
        if (EndsWithCssUrl(p)) {
          // Leading space and an opening quote are consumed here, so that TCSSStr starts at the
          // first character of the URL itself.
          size_t j = EatSpace(s, i + 1);
          if (j < s.size() && s[j] == '"') {
            c.state = State::kCSSDqURL;
            ++j;
          } else if (j < s.size() && s[j] == '\'') {
            c.state = State::kCSSSqURL;
            ++j;
          } else {
            c.state = State::kCSSURL;
          }
          *n = j;
          return c;
        }
        break;
      }
      case '/':
        if (i + 1 < s.size() && s[i + 1] == '/') {
          c.state = State::kCSSLineCmt;
          *n = i + 2;
          return c;
        }
        if (i + 1 < s.size() && s[i + 1] == '*') {
          c.state = State::kCSSBlockCmt;
          *n = i + 2;
          return c;
        }
        break;
      case '"':
        c.state = State::kCSSDqStr;
        *n = i + 1;
        return c;
      case '\'':
        c.state = State::kCSSSqStr;
        *n = i + 1;
        return c;
    }
    // A parenthesis that does not follow url, or a lone '/', leaves the state alone and the search
    // goes on behind it.
    k = i + 1;
  }
}

// CSS strings are treated as URLs (the common case: url("..."),
// background: "..."), so their URL part is tracked too.
Context TCSSStr(Context c, std::string_view s, int base, size_t* n) {
  std::string_view end_and_esc;
  switch (c.state) {
    case State::kCSSDqStr:
    case State::kCSSDqURL:
      end_and_esc = "\\\"";
      break;
    case State::kCSSSqStr:
    case State::kCSSSqURL:
      end_and_esc = "\\'";
      break;
    default:  // unquoted url(...)
      // An unquoted URL ends at white space as well as at the closing parenthesis.
      end_and_esc = "\\\t\n\f\r )";
  }
  size_t k = 0;
  while (true) {
    size_t i = FindAny(s, end_and_esc, k);
    size_t unused;
    if (i == std::string_view::npos) {
      // Only the context from TURL is kept, and its length is ignored: the CSS rules here decide
      // how much is consumed.
      c = TURL(c, s.substr(k), base, &unused);
      *n = s.size();
      return c;
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) {
        *n = s.size();
        return ErrorContext(absl::StrFormat("unfinished escape sequence in CSS string: %s", Clip(s)),
                            base + static_cast<int>(i - 1));
      }
    } else {
      // The terminator is consumed too, so scanning resumes in plain CSS right behind the quote,
      // parenthesis or space.
      c.state = State::kCSS;
      *n = i + 1;
      return c;
    }
    c = TURL(c, s.substr(0, i + 1), base, &unused);
    k = i + 1;
  }
}

}  // namespace tmpl::internal
