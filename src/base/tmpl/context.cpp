// The HTML tokenizer state machine that the escaping analysis walks the
// template's literal text through. It follows what a browser does with the
// page well enough to know, at every action, whether the output lands in
// text, a tag, an attribute (and which kind), a URL, a script or a style.

#include <string>
#include <string_view>

#include "absl/strings/str_format.h"
#include "base/textform/textform.h"
#include "base/tmpl/internal.h"
#include "base/tmpl/transitions.h"

namespace tmpl::internal {

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9'); }
// ASCII only and independent of the locale: bytes from 0x80 up are returned unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

std::string LowerText(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = Lower(c);
  return r;
}

// The sizes are compared first, so one index is valid for both texts in the loop.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Returns s.size() when only space is left; callers must test for that before reading s[i].
size_t EatSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsHtmlSpace(s[i])) ++i;
  return i;
}

// Position of the first byte of any of `set` in s from `from`, or npos.
size_t FindAny(std::string_view s, std::string_view set, size_t from) {
  return s.find_first_of(set, from);
}

// Quotes at most 32 bytes of s, which keeps error messages short and on one line.
std::string Clip(std::string_view s) { return textform::Quote(s.substr(0, 32)); }

// Takes the whole text and records how far into the URL it reaches: after "/a" an action stands
// before the query, after "/a?x=" in the query or fragment. The part only moves forward, so later
// text without ? or # does not undo it, and leading space alone does not count as a start.
Context TURL(Context c, std::string_view s, int base, size_t* n) {
  if (FindAny(s, "#?") != std::string_view::npos) {
    c.url_part = UrlPart::kQueryOrFrag;
  } else if (EatSpace(s, 0) != s.size() && c.url_part == UrlPart::kNone) {
    c.url_part = UrlPart::kPreQuery;
  }
  *n = s.size();
  return c;
}

namespace {

// The state that follows the '>' of an element's start tag.
State ContentState(Element e) {
  switch (e) {
    case Element::kScript:
      return State::kJS;
    case Element::kStyle:
      return State::kCSS;
    case Element::kTextarea:
    case Element::kTitle:
      return State::kRCDATA;
    case Element::kNone:
      break;
  }
  return State::kText;
}

// The state at the first byte of an attribute's value, also used by Nudge when an action supplies
// that value.
State AttrStartState(Attr a) {
  switch (a) {
    case Attr::kScript:
      return State::kJS;
    case Attr::kStyle:
      return State::kCSS;
    case Attr::kURL:
      return State::kURL;
    case Attr::kNone:
      break;
  }
  return State::kAttr;
}

// Expects a lower-case name. A data- prefix or a namespace is dropped and the rest is judged, so
// data-href and xlink:href count as href, while names such as xmlns:x are URLs themselves.
Attr AttrKind(std::string name) {
  if (name.rfind("data-", 0) == 0) {
    name = name.substr(5);
  } else if (size_t colon = name.find(':'); colon != std::string::npos) {
    if (name.substr(0, colon) == "xmlns") return Attr::kURL;
    name = name.substr(colon + 1);
  }
  static const char* const kUrlAttrs[] = {
      "action", "archive", "background", "cite",     "classid", "codebase", "data",
      "formaction", "href", "icon",      "longdesc", "manifest", "poster",   "profile",
      "src",    "srcset",  "usemap",     "xmlns",    "ping",
  };
  for (const char* u : kUrlAttrs) {
    if (name == u) return Attr::kURL;
  }
  if (name == "style") return Attr::kStyle;
  if (name.rfind("on", 0) == 0) return Attr::kScript;
  // A guess for names not in the list: imgsrc or baseurl is treated as a URL. It runs after the
  // "on" test, so an event handler stays a script whatever its name contains.
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return Attr::kURL;
  }
  return Attr::kNone;
}

// A tag name at s[i]: returns the end of the name and which special element it is.
size_t EatTagName(std::string_view s, size_t i, Element* e) {
  *e = Element::kNone;
  // Returning i unchanged is how the caller learns that there is no tag name here.
  if (i >= s.size() || !IsAsciiAlpha(s[i])) return i;
  size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (IsAsciiAlnum(x)) {
      ++j;
      continue;
    }
    // A colon or hyphen belongs to the name only when a letter or digit follows: "my-tag" is read
    // whole, "my-" ends after "my".
    if ((x == ':' || x == '-') && j + 1 < s.size() && IsAsciiAlnum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  std::string name = LowerText(s.substr(i, j - i));
  if (name == "script") *e = Element::kScript;
  if (name == "style") *e = Element::kStyle;
  if (name == "textarea") *e = Element::kTextarea;
  if (name == "title") *e = Element::kTitle;
  return j;
}

// End of an attribute name at s[i], or an error context.
bool EatAttrName(std::string_view s, size_t i, size_t* end, Context* err, int base) {
  // Stops at the first byte that ends a name and does not consume it. Running off the end also
  // succeeds, because an action may continue the name. An empty name is reported as *end equal to
  // i, which TTag turns into an error.
  for (size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ': case '\t': case '\n': case '\f': case '\r': case '=': case '>':
        *end = j;
        return true;
      case '\'': case '"': case '<':
        *err = ErrorContext(absl::StrFormat("%s in attribute name: %s", textform::Quote(s.substr(j, 1)),
                                            Clip(s.substr(i))),
                            base + static_cast<int>(j));
        return false;
      default:
        break;
    }
  }
  *end = s.size();
  return true;
}

Context TText(Context c, std::string_view s, int base, size_t* n) {
  size_t k = 0;
  while (true) {
    size_t i = s.find('<', k);
    // A '<' as the very last byte has nothing after it to judge, so the text stays text.
    if (i == std::string_view::npos || i + 1 == s.size()) {
      *n = s.size();
      return c;
    }
    if (s.substr(i, 4) == "<!--") {
      *n = i + 4;
      Context r;
      r.state = State::kHTMLCmt;
      return r;
    }
    ++i;
    bool end_tag = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) {
        *n = s.size();
        return c;
      }
      end_tag = true;
      ++i;
    }
    Element e;
    size_t j = EatTagName(s, i, &e);
    if (j != i) {
      Context r;
      r.state = State::kTag;
      // An end tag opens no special content. Were the element kept, the '>' of "</script>" would
      // lead back into a script.
      r.element = end_tag ? Element::kNone : e;
      *n = j;
      return r;
    }
    // No name followed, as in "a < b", so this '<' is ordinary text and the search goes on behind
    // it.
    k = j;
  }
}

Context TTag(Context c, std::string_view s, int base, size_t* n) {
  size_t i = EatSpace(s, 0);
  if (i == s.size()) {
    *n = s.size();
    return c;
  }
  if (s[i] == '>') {
    Context r;
    // The element noted when the tag was opened decides how its content is read: after <script>
    // comes JS, after <title> RCDATA. Starting from a new context drops what was known about the
    // last attribute.
    r.state = ContentState(c.element);
    r.element = c.element;
    *n = i + 1;
    return r;
  }
  size_t j;
  Context err;
  // A slash does not end a name, so in <br/> it is read as an attribute called "/" without a
  // value, and the '>' after it closes the tag as usual.
  if (!EatAttrName(s, i, &j, &err, base)) {
    *n = s.size();
    return err;
  }
  // Spaces were skipped and '>' handled above, so only a '=' with no name before it gets here.
  if (i == j) {
    *n = s.size();
    return ErrorContext(absl::StrFormat("expected space, attr name, or end of tag, but got %s",
                                        Clip(s.substr(i))),
                        base + static_cast<int>(i));
  }
  Context r;
  r.element = c.element;
  r.attr = AttrKind(LowerText(s.substr(i, j - i)));
  // A name that touches the end of the text may go on in the output of an action, so it stays open
  // as kAttrName.
  r.state = j == s.size() ? State::kAttrName : State::kAfterName;
  *n = j;
  return r;
}

// Goes on with a name that an earlier piece of text left open. An empty match at the start, such
// as "=" right after an action, is fine here and just closes the name.
Context TAttrName(Context c, std::string_view s, int base, size_t* n) {
  size_t i;
  Context err;
  if (!EatAttrName(s, 0, &i, &err, base)) {
    *n = s.size();
    return err;
  }
  if (i != s.size()) c.state = State::kAfterName;
  *n = i;
  return c;
}

Context TAfterName(Context c, std::string_view s, int base, size_t* n) {
  size_t i = EatSpace(s, 0);
  if (i == s.size()) {
    *n = s.size();
    return c;
  }
  if (s[i] != '=') {
    // The tag ends or a valueless attribute is followed by another one.
    c.state = State::kTag;
    *n = i;
    return c;
  }
  c.state = State::kBeforeValue;
  *n = i + 1;
  return c;
}

Context TBeforeValue(Context c, std::string_view s, int base, size_t* n) {
  size_t i = EatSpace(s, 0);
  if (i == s.size()) {
    *n = s.size();
    return c;
  }
  // Without a quote, only the space before the value is consumed and its first byte is left for
  // the value's own state. This may consume nothing, yet the context changes, so the walk still
  // moves on.
  Delim delim = Delim::kSpaceOrTagEnd;
  if (s[i] == '\'') {
    delim = Delim::kSingleQuote;
    ++i;
  } else if (s[i] == '"') {
    delim = Delim::kDoubleQuote;
    ++i;
  }
  c.state = AttrStartState(c.attr);
  c.delim = delim;
  *n = i;
  return c;
}

Context THTMLCmt(Context c, std::string_view s, int base, size_t* n) {
  size_t i = s.find("-->");
  if (i == std::string_view::npos) {
    *n = s.size();
    return c;
  }
  *n = i + 3;
  return Context();
}

// Index of "</tag" followed by a separator, case-insensitive, or npos.
size_t IndexTagEnd(std::string_view s, std::string_view tag) {
  size_t from = 0;
  while (true) {
    size_t i = s.find("</", from);
    if (i == std::string_view::npos) return i;
    size_t after = i + 2 + tag.size();
    if (after < s.size() && EqualFold(s.substr(i + 2, tag.size()), tag)) {
      char sep = s[after];
      if (sep == '>' || sep == '/' || IsHtmlSpace(sep)) return i;
    }
    from = i + 2;
  }
}

// Finds the end tag of a script, style, textarea or title element. Returns
// the offset at which the element's content ends (npos: not in this text).
size_t SpecialTagEnd(const Context& c, std::string_view s) {
  switch (c.element) {
    case Element::kScript:
      return IndexTagEnd(s, "script");
    case Element::kStyle:
      return IndexTagEnd(s, "style");
    case Element::kTextarea:
      return IndexTagEnd(s, "textarea");
    case Element::kTitle:
      return IndexTagEnd(s, "title");
    case Element::kNone:
      break;
  }
  return std::string_view::npos;
}

// Can take all of s because Step has already cut it off before the element's end tag.
Context TRCDATA(Context c, std::string_view s, int base, size_t* n) {
  *n = s.size();
  return c;
}

Context TAttr(Context c, std::string_view s, int base, size_t* n) {
  *n = s.size();
  return c;
}

Context TError(Context c, std::string_view s, int base, size_t* n) {
  *n = s.size();
  return c;
}

// Maps each state to the function that reads its text. JS and CSS states that differ only in their
// closing delimiter share one function, which tells them apart by the state in the context.
Transition TransitionFor(State s) {
  switch (s) {
    case State::kText: return TText;
    case State::kTag: return TTag;
    case State::kAttrName: return TAttrName;
    case State::kAfterName: return TAfterName;
    case State::kBeforeValue: return TBeforeValue;
    case State::kHTMLCmt: return THTMLCmt;
    case State::kRCDATA: return TRCDATA;
    case State::kAttr: return TAttr;
    case State::kURL: return TURL;
    case State::kJS: return TJS;
    case State::kJSDqStr:
    case State::kJSSqStr:
    case State::kJSTmplLit:
    case State::kJSRegexp: return TJSDelimited;
    case State::kJSBlockCmt:
    case State::kCSSBlockCmt: return TBlockCmt;
    case State::kJSLineCmt:
    case State::kJSHTMLOpenCmt:
    case State::kJSHTMLCloseCmt:
    case State::kCSSLineCmt: return TLineCmt;
    case State::kCSS: return TCSS;
    case State::kCSSDqStr:
    case State::kCSSSqStr:
    case State::kCSSDqURL:
    case State::kCSSSqURL:
    case State::kCSSURL: return TCSSStr;
    case State::kError:
    case State::kDead: return TError;
  }
  return TError;
}

// Decodes the character references that matter inside attribute values, so
// that onclick="f(&quot;x&quot;)" is read as the script the browser runs.
std::string DecodeEntities(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    size_t semi = s.find(';', i);
    // A reference that is too long, unknown or outside ASCII is not decoded: its '&' is copied and
    // reading goes on with the next byte, so the text comes through as written.
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    long code = -1;
    if (name == "quot") code = '"';
    if (name == "apos") code = '\'';
    if (name == "amp") code = '&';
    if (name == "lt") code = '<';
    if (name == "gt") code = '>';
    if (name.size() > 1 && name[0] == '#') {
      std::string digits(name.substr(1));
      int radix = 10;
      if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
        digits = digits.substr(1);
        radix = 16;
      }
      char* end = nullptr;
      // For &#x27; the digits are "27" in radix 16, giving 39, a single quote. With no digits, as
      // in &#x;, end stays null and the test below leaves code at -1.
      long v = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, radix);
      if (end && *end == '\0' && v >= 0 && v < 0x80) code = v;
    }
    if (code < 0) {
      out.push_back(s[i++]);
      continue;
    }
    out.push_back(static_cast<char>(code));
    i = semi + 1;
  }
  return out;
}

// One step: reads a prefix of s and returns the context after it.
Context Step(Context c, std::string_view s, int base, size_t* n) {
  // Outside attribute values the end tag of a special element is looked for first, since it ends
  // the content even in the middle of a JS string or comment.
  if (c.delim == Delim::kNone) {
    size_t end = SpecialTagEnd(c, s);
    if (end == 0) {
      // The element's end tag comes next: back to text, which reads the tag.
      *n = 0;
      return Context();
    }
    // The transition sees only the content before the end tag, so it cannot read past it. The next
    // step then finds the tag at offset 0.
    std::string_view content = end == std::string_view::npos ? s : s.substr(0, end);
    return TransitionFor(c.state)(c, content, base, n);
  }
  // Inside an attribute value.
  std::string_view ends = c.delim == Delim::kDoubleQuote   ? "\""
                          : c.delim == Delim::kSingleQuote ? "'"
                                                           : " \t\n\f\r>";
  // The end is sought in the raw text, before decoding, so an &quot; inside a double-quoted value
  // does not close it.
  size_t i = FindAny(s, ends);
  if (i == std::string_view::npos) i = s.size();
  if (c.delim == Delim::kSpaceOrTagEnd) {
    // These characters in an unquoted value suggest a missing quote or space, as in a=b"c, and
    // browsers cannot be relied on to read them as meant, so they are refused.
    size_t j = FindAny(s.substr(0, i), "\"'<=`");
    if (j != std::string_view::npos) {
      *n = s.size();
      return ErrorContext(absl::StrFormat("%s in unquoted attr: %s", textform::Quote(s.substr(j, 1)),
                                          Clip(s.substr(0, i))),
                          base + static_cast<int>(j));
    }
  }
  if (i == s.size()) {
    // The whole text stays inside the value: read it as decoded.
    std::string decoded = DecodeEntities(s);
    std::string_view u = decoded;
    while (!u.empty()) {
      size_t k = 0;
      // The plain base is passed for each piece, because offsets in the decoded text do not match
      // offsets in the template. Errors are thus placed at the start of this text.
      Context c1 = TransitionFor(c.state)(c, u, base, &k);
      if (c1.state == State::kError) {
        *n = s.size();
        return c1;
      }
      // A transition that neither consumes nor changes anything would repeat forever.
      if (k == 0 && c1.SameAs(c)) break;
      c = c1;
      u = u.substr(k);
    }
    *n = s.size();
    return c;
  }
  // The value ends within this text, so no action can follow inside it and its content is skipped
  // unread. A closing quote is consumed, but the space or '>' after an unquoted value is left for
  // TTag, which needs it. The element is carried over so that '>' still leads to the right
  // content.
  if (c.delim != Delim::kSpaceOrTagEnd) ++i;  // the closing quote
  Context r;
  r.state = State::kTag;
  r.element = c.element;
  *n = i;
  return r;
}

const char* StateName(State s) {
  switch (s) {
    case State::kText: return "HTML text";
    case State::kTag: return "a tag";
    case State::kAttrName: return "an attribute name";
    case State::kAfterName: return "a tag after an attribute name";
    case State::kBeforeValue: return "a tag before an attribute value";
    case State::kHTMLCmt: return "an HTML comment";
    case State::kRCDATA: return "RCDATA text";
    case State::kAttr: return "an attribute value";
    case State::kURL: return "a URL";
    case State::kJS: return "a script";
    case State::kJSDqStr: return "a double-quoted JS string";
    case State::kJSSqStr: return "a single-quoted JS string";
    case State::kJSTmplLit: return "a JS template literal";
    case State::kJSRegexp: return "a JS regexp";
    case State::kJSBlockCmt: return "a JS block comment";
    case State::kJSLineCmt:
    case State::kJSHTMLOpenCmt:
    case State::kJSHTMLCloseCmt: return "a JS line comment";
    case State::kCSS: return "a style";
    case State::kCSSDqStr: return "a double-quoted CSS string";
    case State::kCSSSqStr: return "a single-quoted CSS string";
    case State::kCSSDqURL:
    case State::kCSSSqURL:
    case State::kCSSURL: return "a CSS url()";
    case State::kCSSBlockCmt: return "a CSS block comment";
    case State::kCSSLineCmt: return "a CSS line comment";
    case State::kError: return "an error";
    case State::kDead: return "unreachable code";
  }
  return "?";
}

}  // namespace

// Errors travel as an ordinary context, so transitions can return them without a separate channel;
// pos is the offset in the template.
Context ErrorContext(std::string msg, int pos) {
  Context c;
  c.state = State::kError;
  c.err = std::move(msg);
  c.err_pos = pos;
  return c;
}

std::string DescribeContext(const Context& c) {
  std::string r = StateName(c.state);
  switch (c.delim) {
    case Delim::kDoubleQuote:
      r += " in a double-quoted attribute";
      break;
    case Delim::kSingleQuote:
      r += " in a single-quoted attribute";
      break;
    case Delim::kSpaceOrTagEnd:
      r += " in an unquoted attribute";
      break;
    case Delim::kNone:
      break;
  }
  // The element is named only where its content is being read, not in its tag or in an attribute
  // value, where it would mislead.
  if (c.element == Element::kScript && c.delim == Delim::kNone && c.state != State::kTag) r += " (script element)";
  if (c.url_part == UrlPart::kUnknown) r += " (ambiguous URL part)";
  if (c.js_ctx == JsCtx::kUnknown && c.state == State::kJS) r += " (ambiguous '/')";
  return r;
}

// Steps through s until it is used up and returns the context an action after it would have. The
// text without HTML comments is appended to *keep. On an error it returns at once, and *keep may
// then hold only part of the text.
Context ContextAfterText(Context c, std::string_view s, int base, std::string* keep) {
  size_t i = 0;
  // Start of the text not yet decided on. In "a<!--x-->b" the opening ends at 5, so "a" is kept
  // and this becomes 5; the comment ends at 9, this becomes 9, and the last append adds "b".
  size_t written = 0;
  while (i < s.size()) {
    size_t n = 0;
    Context c1 = Step(c, s.substr(i), base + static_cast<int>(i), &n);
    size_t i1 = i + n;
    if (c1.state == State::kError) return c1;
    if (c.state != State::kHTMLCmt && c1.state == State::kHTMLCmt) {
      // Keep the text up to "<!--", drop the comment.
      keep->append(s.substr(written, i1 - 4 - written));
      written = i1;
    }
    // Moves along with every step inside a comment, so one still open at the end of s leaves
    // nothing behind to be kept.
    if (c.state == State::kHTMLCmt) written = i1;
    // Each step must consume bytes or change the context; consuming none is normal when an end tag
    // sends Step back to text. Doing neither would loop forever.
    if (n == 0 && c1.SameAs(c)) {
      return ErrorContext("internal error: no progress reading template text", base + static_cast<int>(i));
    }
    c = c1;
    i = i1;
  }
  keep->append(s.substr(written));
  return c;
}

// Gives the context an action is in when it prints right here, with no text in between: in a tag
// it writes an attribute name, after '=' it begins an unquoted value. Other contexts come back
// unchanged.
Context Nudge(Context c) {
  switch (c.state) {
    case State::kTag:
      c.state = State::kAttrName;
      break;
    case State::kBeforeValue:
      // Must come before attr is cleared below, because the kind of attribute selects the state of
      // its value.
      c.state = AttrStartState(c.attr);
      c.delim = Delim::kSpaceOrTagEnd;
      c.attr = Attr::kNone;
      break;
    case State::kAfterName:
      c.state = State::kAttrName;
      c.attr = Attr::kNone;
      break;
    default:
      break;
  }
  return c;
}

// Finds one context that holds after either of two branches. An error in a branch wins, and a dead
// branch, whose end is not reached, leaves the choice to the other.
Context Join(const Context& a, const Context& b, std::string_view what, int pos) {
  if (a.state == State::kError) return a;
  if (b.state == State::kError) return b;
  if (a.state == State::kDead) return b;
  if (b.state == State::kDead) return a;
  if (a.SameAs(b)) return a;
  Context c = a;
  // Tries whether the two differ in the URL part alone, as when one branch ends in "/a" and the
  // other in "/a?x=". They then merge with the part marked unknown.
  c.url_part = b.url_part;
  if (c.SameAs(b)) {
    c.url_part = UrlPart::kUnknown;
    return c;
  }
  // Starting again from a undoes the borrowed URL part, so contexts that differ in both the URL
  // part and the meaning of '/' are not merged.
  c = a;
  c.js_ctx = b.js_ctx;
  if (c.SameAs(b)) {
    c.js_ctx = JsCtx::kUnknown;
    return c;
  }
  // <p title={{if .C}}{{.}}{{end}}: one branch ends in the nudged context.
  Context na = Nudge(a), nb = Nudge(b);
  // Recurses only if nudging changed something. Nudged contexts are not changed by a second nudge,
  // so this goes one level deep at most.
  if (!(na.SameAs(a) && nb.SameAs(b))) {
    Context e = Join(na, nb, what, pos);
    // An error from the nudged pair is dropped, so that the message below describes the contexts
    // in which the branches really end.
    if (e.state != State::kError) return e;
  }
  return ErrorContext(absl::StrFormat("{{%s}} branches end in different contexts: %s, %s", what,
                                      DescribeContext(a), DescribeContext(b)),
                      pos);
}

}  // namespace tmpl::internal
