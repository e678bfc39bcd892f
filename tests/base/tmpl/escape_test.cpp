// Contextual auto-escaping: the same value comes out differently depending on
// where in the page the action stands, and hostile values stay inert.

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "base/tmpl/tmpl.h"
#include "base/tmpl/tmpl_test_util.h"
#include "gtest/gtest.h"

namespace {

using tmpl::Value;
using tmpl_test::Render;

const char kScriptBreak[] = "</script><script>alert(1)</script>";
// The first quote would end a double-quoted attribute and make the rest an attribute of its own.
// There is no closing quote at the end, since the template's own quote would supply it.
const char kQuoteBreak[] = "\" onmouseover=\"alert(1)";

// Rows are filled in member order, so moving a member means changing all the tables. The views own
// nothing; the rows point them at string literals, which outlive the tables.
struct Case {
  std::string_view name;
  std::string_view text;  // {{.}} is the value
  Value value;
  // The entire output, template markup included, so a change outside the action fails the row too.
  std::string_view want;
};

// Walks the half-open range from begin to end and compares whole strings. EXPECT_EQ does not stop
// the loop, so one run reports all the rows that differ.
void RunCases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(Render(c->text, c->value), c->want) << c->text;
  }
}

TEST(Escape, HtmlContexts) {
  // How the value is delimited decides what is replaced. An unquoted attribute also needs entities
  // for blank, = and backquote, and an empty value there becomes a placeholder word: with nothing
  // after title=, an HTML parser would read class=x as the title. The NUL row passes the length 9
  // because a plain C string would stop after seven bytes. A Script value gets no special
  // treatment in page text, and HTML comments vanish together with the actions inside them.
  const Case kCases[] = {
      {"text, script label", "<p>{{.}}</p>", Value::Text(kScriptBreak),
       "<p>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"text, specials and NUL", "<p>{{.}}</p>", Value::Text(std::string("a&b\"c'd\0e", 9)),
       "<p>a&amp;b&#34;c&#39;d&#xfffd;e</p>"},
      {"text, trusted script is text here", "<p>{{.}}</p>", Value::Script("<b>"), "<p>&lt;b&gt;</p>"},
      {"title", "<title>{{.}}</title>", Value::Text("</title><b>"), "<title>&lt;/title&gt;&lt;b&gt;</title>"},
      {"textarea keeps <!-- as text", "<textarea><!-- {{.}} --></textarea>", Value::Text("<x>"),
       "<textarea><!-- &lt;x&gt; --></textarea>"},
      {"double-quoted attribute", "<a title=\"{{.}}\">", Value::Text(kQuoteBreak),
       "<a title=\"&#34; onmouseover=&#34;alert(1)\">"},
      {"single-quoted attribute", "<a title='{{.}}'>", Value::Text("x' onclick='y"),
       "<a title='x&#39; onclick=&#39;y'>"},
      {"unquoted attribute", "<a title={{.}}>", Value::Text("a b=c>`"), "<a title=a&#32;b&#61;c&gt;&#96;>"},
      {"unquoted attribute, empty value", "<a title={{.}} class=x>", Value::Text(""),
       "<a title=ZgotmplZ class=x>"},
      {"number in attribute", "<td data-v=\"{{.}}\">", Value::Float(1e6), "<td data-v=\"1e+06\">"},
      {"comment dropped", "a<!-- secret {{.}} -->b", Value::Text("x"), "ab"},
      {"comment dropped across actions", "a<!-- {{.}} -->b{{.}}<!---->c", Value::Text("x"), "abxc"},
  };
  RunCases(std::begin(kCases), std::end(kCases));
}

TEST(Escape, UrlContexts) {
  // The scheme is checked only where the value starts the URL, ignoring case and a leading blank;
  // a slash before the colon, as in a/b:c, means there is no scheme. Elsewhere in a path only
  // encoding applies, so javascript:x after /go/ stays as it is. Existing escapes survive when two
  // hex digits follow the percent sign: %20 is kept, while %zz becomes %25zz. In a query part the
  // separators & = / are encoded as well, because there they would change the parameters.
  const Case kCases[] = {
      {"javascript URL", "<a href=\"{{.}}\">", Value::Text("javascript:alert(1)"), "<a href=\"#unsafe\">"},
      {"scheme case and blank", "<a href=\"{{.}}\">", Value::Text(" JavaScript:alert(1)"), "<a href=\"#unsafe\">"},
      {"data URL", "<img src=\"{{.}}\">", Value::Text("data:text/html,<script>"), "<img src=\"#unsafe\">"},
      {"https kept, blank encoded", "<a href=\"{{.}}\">", Value::Text("HTTPS://x.y/a b"),
       "<a href=\"HTTPS://x.y/a%20b\">"},
      {"mailto kept", "<a href=\"{{.}}\">", Value::Text("mailto:a@b.c"), "<a href=\"mailto:a@b.c\">"},
      {"relative with query", "<a href=\"{{.}}\">", Value::Text("/p?q=1&r=\"2\""),
       "<a href=\"/p?q=1&amp;r=%222%22\">"},
      {"colon after slash is relative", "<a href=\"{{.}}\">", Value::Text("a/b:c"), "<a href=\"a/b:c\">"},
      {"existing escapes kept", "<a href=\"{{.}}\">", Value::Text("/a%20b%zz"), "<a href=\"/a%20b%25zz\">"},
      {"query part", "<a href=\"/search?q={{.}}\">", Value::Text("a&b=c d/\xC3\xA9"),
       "<a href=\"/search?q=a%26b%3dc%20d%2f%c3%a9\">"},
      {"after the start no scheme check", "<a href=\"/go/{{.}}\">", Value::Text("javascript:x"),
       "<a href=\"/go/javascript:x\">"},
      {"unquoted src", "<img src={{.}}>", Value::Text("/a b"), "<img src=/a%20b>"},
      {"data- attribute named like a URL", "<div data-url=\"{{.}}\">", Value::Text("javascript:x"),
       "<div data-url=\"#unsafe\">"},
      {"css url()", "<p style=\"background: url({{.}})\">", Value::Text("javascript:x"),
       "<p style=\"background: url(#unsafe)\">"},
  };
  RunCases(std::begin(kCases), std::end(kCases));
}

// Bare values become JavaScript literals. Numbers, booleans and nil get a blank on both sides, so
// they cannot join the token beside them: a minus sign in front of -Infinity would otherwise read
// as a decrement. Text brings its own quotes, and lists, maps and records bring brackets, so they
// have no padding.
TEST(Escape, ScriptContexts) {
  double inf = std::numeric_limits<double>::infinity();
  // Inside a string or regexp the template supplies the delimiters, so only the characters are
  // escaped, and even a Script value is escaped there. A number in a string keeps its default
  // text, 1e+06. In an event attribute two layers apply, first JavaScript, then HTML; the
  // attribute is also read with entities decoded, so &quot; opens a string. A slash is division
  // after a name or a value but starts a regexp after return. The end tag closes the script even
  // within an open string, so what follows is page text again.
  const Case kCases[] = {
      {"script label", "<script>var x = {{.}};</script>", Value::Text(kScriptBreak),
       "<script>var x = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>"},
      {"quotes, backslash, line terminators", "<script>f({{.}})</script>",
       Value::Text("'\"\\\n\r\xE2\x80\xA8\xE2\x80\xA9&"),
       "<script>f(\"\\u0027\\u0022\\u005c\\u000a\\u000d\\u2028\\u2029\\u0026\")</script>"},
      {"trusted script unchanged", "<script>var a = {{.}};</script>", Value::Script("[\"a\",\"b\"]"),
       "<script>var a = [\"a\",\"b\"];</script>"},
      {"int", "<script>var n = {{.}};</script>", Value::Int(42), "<script>var n =  42 ;</script>"},
      {"float", "<script>var n = {{.}};</script>", Value::Float(0.5), "<script>var n =  0.5 ;</script>"},
      {"big float", "<script>var n = {{.}};</script>", Value::Float(1e21), "<script>var n =  1e+21 ;</script>"},
      {"small float", "<script>var n = {{.}};</script>", Value::Float(1.5e-7),
       "<script>var n =  1.5e-7 ;</script>"},
      {"NaN", "<script>var n = {{.}};</script>", Value::Float(std::nan("")), "<script>var n =  NaN ;</script>"},
      {"Infinity", "<script>var n = {{.}};</script>", Value::Float(inf), "<script>var n =  Infinity ;</script>"},
      {"-Infinity", "<script>var n = {{.}};</script>", Value::Float(-inf),
       "<script>var n =  -Infinity ;</script>"},
      {"bool", "<script>var b = {{.}};</script>", Value::Bool(false), "<script>var b =  false ;</script>"},
      {"nil", "<script>var v = {{.}};</script>", Value(), "<script>var v =  null ;</script>"},
      {"list as JSON", "<script>var v = {{.}};</script>",
       Value::MakeList({Value::Int(1), Value::Text("</script>"), Value::Float(2.5), Value()}),
       "<script>var v = [1,\"\\u003c/script\\u003e\",2.5,null];</script>"},
      {"map as JSON", "<script>var v = {{.}};</script>",
       Value::MakeMap({{"b", Value::Int(2)}, {"a\"", Value::Bool(true)}}),
       "<script>var v = {\"a\\u0022\":true,\"b\":2};</script>"},
      {"record as JSON", "<script>var v = {{.}};</script>",
       Value::MakeRecord({{"Name", Value::Text("n")}, {"V", Value::Float(1)}}),
       "<script>var v = {\"Name\":\"n\",\"V\":1};</script>"},
      {"double-quoted JS string", "<script>var s = \"{{.}}\";</script>", Value::Text(kScriptBreak),
       "<script>var s = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>"},
      {"single-quoted JS string", "<script>var s = '{{.}}';</script>", Value::Text("x'y"),
       "<script>var s = 'x\\u0027y';</script>"},
      {"trusted script escaped inside a string", "<script>var s = \"{{.}}\";</script>",
       Value::Script("\"];alert(1);//"), "<script>var s = \"\\u0022];alert(1);//\";</script>"},
      {"number inside a string", "<script>var s = '{{.}}';</script>", Value::Float(1e6),
       "<script>var s = '1e+06';</script>"},
      {"event attribute", "<button onclick=\"f({{.}})\">", Value::Text("a\"b"),
       "<button onclick=\"f(&#34;a\\u0022b&#34;)\">"},
      {"event attribute with entity-quoted string", "<a onclick=\"alert(&quot;{{.}}&quot;)\">",
       Value::Text("x\"y"), "<a onclick=\"alert(&quot;x\\u0022y&quot;)\">"},
      {"regexp literal", "<script>var r = /{{.}}/;</script>", Value::Text("a.b/c"),
       "<script>var r = /a\\.b\\/c/;</script>"},
      {"division after identifier", "<script>var d = a / {{.}};</script>", Value::Int(2),
       "<script>var d = a /  2 ;</script>"},
      {"division after a value", "<script>var d = {{.}} / 2;</script>", Value::Int(4),
       "<script>var d =  4  / 2;</script>"},
      {"regexp after keyword", "<script>return /x/.test({{.}})</script>", Value::Text("y"),
       "<script>return /x/.test(\"y\")</script>"},
      {"line comment prints nothing", "<script>// {{.}}\nvar a = 1;</script>", Value::Text("x"),
       "<script>// \nvar a = 1;</script>"},
      {"end tag case-insensitive", "<SCRIPT>var a = {{.}};</ScRiPt ><p>{{.}}</p>", Value::Text("<b>"),
       "<SCRIPT>var a = \"\\u003cb\\u003e\";</ScRiPt ><p>&lt;b&gt;</p>"},
      {"string ends where the script ends", "<script>var s = \"</script><p>{{.}}</p>", Value::Text("<b>"),
       "<script>var s = \"</script><p>&lt;b&gt;</p>"},
  };
  RunCases(std::begin(kCases), std::end(kCases));
}

TEST(Escape, StyleContexts) {
  // A value that could leave its place in a declaration is replaced whole by the word unsafe, not
  // escaped in part. Numbers get no padding here, since 12 must touch px. In a CSS string the
  // escape for the quote is \22 plus a blank, because the b after it is a hex digit and \22b would
  // name another character. \2f needs no blank, as s is not a hex digit.
  const Case kCases[] = {
      {"safe value", "<p style=\"color: {{.}}\">", Value::Text("#ff0000"), "<p style=\"color: #ff0000\">"},
      {"expression", "<p style=\"width: {{.}}\">", Value::Text("expression(alert(1))"),
       "<p style=\"width: unsafe\">"},
      {"declaration break", "<style>p { color: {{.}} }</style>", Value::Text("red;background:url(x)"),
       "<style>p { color: unsafe }</style>"},
      {"number", "<style>p { width: {{.}}px }</style>", Value::Int(12), "<style>p { width: 12px }</style>"},
      {"style end tag", "<style>p { color: {{.}} }</style>", Value::Text("</style><script>"),
       "<style>p { color: unsafe }</style>"},
      {"CSS string", "<style>p { font-family: \"{{.}}\" }</style>", Value::Text("a\"b</style>"),
       "<style>p { font-family: \"a\\22 b\\3c\\2fstyle\\3e\" }</style>"},
  };
  RunCases(std::begin(kCases), std::end(kCases));
}

TEST(Escape, CalledTemplatesFollowTheirContext) {
  // Escaping is chosen per call, so one partial yields entities in a paragraph and a quoted
  // literal in a script. Context also flows out of a call: after the partial that opens href, the
  // caller's action counts as the start of a URL. Both if branches end inside the same class
  // attribute, and the range body ends in page text, where it began, so a second pass meets the
  // same contexts.
  const Case kCases[] = {
      {"same partial in text and script",
       "{{define \"v\"}}{{.}}{{end}}<p>{{template \"v\" .}}</p><script>var a = {{template \"v\" .}};</script>",
       Value::Text("<b>"), "<p>&lt;b&gt;</p><script>var a = \"\\u003cb\\u003e\";</script>"},
      {"partial that opens an attribute",
       "{{define \"open\"}}<a href=\"{{end}}{{template \"open\"}}{{.}}\">x</a>", Value::Text("javascript:x"),
       "<a href=\"#unsafe\">x</a>"},
      {"if branches joined", "<p class=\"{{if .}}a{{else}}b{{end}} {{.}}\">", Value::Text("\"x"),
       "<p class=\"a &#34;x\">"},
      {"range body reentered", "{{range .}}<td title=\"{{.}}\">{{.}}</td>{{end}}",
       Value::MakeList({Value::Text("a\"b"), Value::Text("<c>")}),
       "<td title=\"a&#34;b\">a&#34;b</td><td title=\"&lt;c&gt;\">&lt;c&gt;</td>"},
  };
  RunCases(std::begin(kCases), std::end(kCases));
}

// A report-like page with a hostile label value in every context; nothing of
// it may stay active.
TEST(Escape, HostileLabelInertEverywhere) {
  // One label passes through title, style, quoted and unquoted attributes, text, the start and the
  // query of a URL, an event attribute and three places in the script. The ChartData list stands
  // once bare and once inside a single-quoted string.
  const std::string page =
      "<!DOCTYPE html><html><head><title>{{.Project}}</title>"
      "<style>.c { color: {{.Label}} }</style></head><body>"
      "<h1 title=\"{{.Label}}\" class={{.Label}}>{{.Label}}</h1>"
      "<a href=\"{{.Label}}\">x</a><a href=\"/q?l={{.Label}}\">y</a>"
      "<button onclick=\"show({{.Label}}, '{{.Label}}')\">z</button>"
      "<script>var labels = {{index .ChartData \"labels\"}};\n"
      "var one = {{.Label}}; var s = \"{{.Label}}\"; var t = '{{index .ChartData \"labels\"}}';</script>"
      "</body></html>";
  // The last entry is split into two literals because a hex escape takes in all the hex digits
  // that follow, and the a of alert would be read as part of \xA8.
  const std::string hostiles[] = {
      kScriptBreak, kQuoteBreak, "javascript:alert(1)", "'><img src=x onerror=alert(1)>",
      "\\\"];alert(1);//", "-->", "\xE2\x80\xA8" "alert(1)",
  };
  for (const std::string& label : hostiles) {
    SCOPED_TRACE(label);
    Value root = Value::MakeRecord({
        {"Project", Value::Text(label)},
        {"Label", Value::Text(label)},
        {"ChartData", Value::MakeMap({{"labels", Value::Script("[\"a\\u003c/script\\u003e\"]")}})},
    });
    std::string out = Render(page, root);
    // A template that fails to parse comes back as message text, which would pass the absence
    // checks below without testing anything. ASSERT leaves the whole test, so the remaining labels
    // are not tried either.
    ASSERT_EQ(out.find("parse:"), std::string::npos) << out;
    // The page's own script starts with var, so this match can only come from a label.
    EXPECT_EQ(out.find("<script>alert"), std::string::npos) << out;
    // The template has no image element, so one found here would be the label's.
    EXPECT_EQ(out.find("<img"), std::string::npos) << out;
    // The raw quote is part of the search text, so an escaped copy of the label, which has an
    // entity there, does not match.
    EXPECT_EQ(out.find("onmouseover=\""), std::string::npos) << out;
    EXPECT_EQ(out.find("href=\"javascript"), std::string::npos) << out;
    // A raw line separator would end a JS string literal in older engines.
    size_t script = out.find("<script>");
    // Searching from npos finds nothing, so without this check the next line would pass on a page
    // that lost its script. The search starts at the script because the separator may stand
    // unescaped in the page text before it.
    ASSERT_NE(script, std::string::npos);
    EXPECT_EQ(out.find("\xE2\x80\xA8", script), std::string::npos) << out;
    // Exactly one script element opens and closes: the template's own.
    EXPECT_EQ(out.find("</script>"), out.rfind("</script>")) << out;
    // The bare Script value must arrive unchanged, which shows that the page was rendered and not
    // just emptied.
    EXPECT_NE(out.find("var labels = [\"a\\u003c/script\\u003e\"];"), std::string::npos) << out;
  }
}

}  // namespace
