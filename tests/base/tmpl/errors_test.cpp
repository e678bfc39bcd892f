// Parse errors (syntax and escaping, all found before any output),
// execution errors, function tables and template files.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/tmpl/tmpl.h"
#include "base/tmpl/tmpl_test_util.h"
#include "gtest/gtest.h"

namespace {

using tmpl::FuncMap;
using tmpl::Template;
using tmpl::Value;
using tmpl_test::Render;

// `want` is everything Render gives back for `text`. When execution fails midway, that is the
// output so far with the error directly behind it, as in "abexec: template: ...".
struct Case {
  std::string_view name;
  std::string_view text;
  std::string_view want;
};

// The values are chosen for the failures below. L has two entries, so 5 and -1 are both outside
// it; Nil is a field that exists but holds nil, which fails differently from a field that is
// missing, such as Nope.
Value Root() {
  return Value::MakeRecord({
      {"Name", Value::Text("n")},
      {"F", Value::Float(1.5)},
      {"L", Value::MakeList({Value::Int(1), Value::Int(2)})},
      {"M", Value::MakeMap({{"k", Value::Int(1)}})},
      {"T", tmpl_test::SampleTime()},
      {"Nil", Value()},
  });
}

// Takes a pointer range so that tables of different lengths can share it. The root is built once
// for the table, and a mismatch prints both the case's name and its template text.
void RunCases(const Case* begin, const Case* end) {
  const Value root = Root();
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(Render(c->text, root), c->want) << c->text;
  }
}

// Each template here is malformed whatever data it is given, so the want starts with "parse:" and
// has no output in front of it, even where literal text precedes the mistake.
TEST(ParseErrors, Syntax) {
  const Case kCases[] = {
      {"unclosed action", "a\nb {{.X\n}} {{", "parse: template: t:3:5: unclosed action"},
      {"missing end", "a{{if .N}}b", "parse: template: t:1:11: unexpected EOF"},
      {"stray end", "x\n{{end}}", "parse: template: t:2:0: unexpected {{end}}"},
      {"stray else", "{{else}}", "parse: template: t:1:0: unexpected {{else}}"},
      {"second else", "{{if 1}}{{else}}{{else}}{{end}}", "parse: template: t:1:16: expected end; found {{else}}"},
      {"empty condition", "{{if}}x{{end}}", "parse: template: t:1:4: missing value for if"},
      {"empty action", "{{ }}", "parse: template: t:1:3: missing value for command"},
      {"undefined variable", "{{$x}}", "parse: template: t:1:2: undefined variable \"$x\""},
      {"variable out of scope", "{{if 1}}{{$x := 1}}{{end}}{{$x}}", "parse: template: t:1:28: undefined variable \"$x\""},
      {"assignment to undeclared", "{{$y = 3}}", "parse: template: t:1:2: undefined variable \"$y\""},
      {"too many declarations", "{{range $a, $b, $c := .}}{{end}}", "parse: template: t:1:8: too many declarations in range"},
      {"unknown function", "{{.Name | upper}}", "parse: template: t:1:10: function \"upper\" not defined"},
      {"bad number", "{{1x}}", "parse: template: t:1:2: bad number syntax: \"1x\""},
      {"unterminated string", "{{\"abc}}", "parse: template: t:1:2: unterminated quoted string"},
      {"bad escape", "{{\"\\q\"}}", "parse: template: t:1:3: invalid escape in quoted string"},
      {"stray character", "{{@}}", "parse: template: t:1:2: unrecognized character in action: \"@\""},
      {"unclosed paren", "{{(1}}", "parse: template: t:1:4: unclosed left paren"},
      {"operands not separated", "{{printf \"%s\"\"x\"}}", "parse: template: t:1:13: unexpected \"x\" in operand"},
      {"constant as pipeline stage", "{{.Name | 1}}", "parse: template: t:1:10: non executable command in pipeline stage 2"},
      {"break outside range", "{{break}}", "parse: template: t:1:2: {{break}} outside {{range}}"},
      {"continue in range else", "{{range .}}{{else}}{{continue}}{{end}}",
       "parse: template: t:1:21: {{continue}} outside {{range}}"},
      {"define inside action", "{{if 1}}{{define \"x\"}}{{end}}{{end}}",
       "parse: template: t:1:10: {{define}} is only allowed at the top level"},
      {"template name not a string", "{{template .Name}}", "parse: template: t:1:11: unexpected \".Name\" in template clause"},
      {"two definitions", "{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}",
       "parse: template: t:1:22: multiple definition of template \"a\""},
      {"unknown template", "{{template \"nope\"}}", "parse: template: t:1:2: no such template \"nope\""},
      {"unclosed comment", "{{/* x", "parse: template: t:1:0: unclosed comment"},
      {"comment with an action", "{{/* x */ .}}", "parse: template: t:1:0: comment ends before closing delimiter"},
  };
  RunCases(std::begin(kCases), std::end(kCases));
}

// Parsing also follows which HTML, URL or script context each piece of text leads to, and rejects
// a template when that can't be settled without data. An {{if}} without {{else}} still has two
// ways through: in the "if branches differ" case one ends inside the href and the other in plain
// text. A range body must end in the context it began in, because its next round starts where the
// last one ended.
TEST(ParseErrors, Escaping) {
  // In the ambiguous slash case, the slash at column 52 divides after "var a = b" but opens a
  // regexp after "var a = ". In the URL case, the action at column 33 follows either "/x?" or
  // nothing, so it may stand in a query or at the start of the URL. The slash in "[a/;" belongs to
  // the charset and doesn't close the regexp. The recursive partial has no stable end: called from
  // text it finishes inside the title, so its own {{if}} would end in the title on one branch and
  // in text on the other.
  const Case kCases[] = {
      {"action in a tag name", "<a{{.Name}}>",
       "parse: template: t:1:4: action inside a tag name or attribute name is not allowed"},
      {"action as an attribute", "<a {{.Name}}=\"x\">",
       "parse: template: t:1:5: action inside a tag name or attribute name is not allowed"},
      {"action after an attribute name", "<a href {{.Name}}>",
       "parse: template: t:1:10: action inside a tag name or attribute name is not allowed"},
      {"if branches differ", "<p>\n{{if .Name}}<a href=\"{{end}}\">",
       "parse: template: t:2:2: {{if}} branches end in different contexts: a URL in a double-quoted attribute, "
       "HTML text"},
      {"range body changes context", "{{range .L}}<a href=\"{{end}}",
       "parse: template: t:1:2: on range loop re-entry: {{range}} branches end in different contexts: HTML text, "
       "a URL in a double-quoted attribute"},
      {"ends inside a tag", "<a href=\"x\"", "parse: template: t:1:11: ends in a non-text context: a tag"},
      {"ends inside an attribute", "<p>\n<a title=\"{{.Name}}\nx\n",
       "parse: template: t:4:0: ends in a non-text context: an attribute value in a double-quoted attribute"},
      {"ends inside a script string", "<script>var s = \"a",
       "parse: template: t:1:18: ends in a non-text context: a double-quoted JS string (script element)"},
      {"ends inside a script", "<script>", "parse: template: t:1:8: ends in a non-text context: a script (script element)"},
      {"action in a template literal", "<script>var s = `${ {{.Name}} }`;</script>",
       "parse: template: t:1:22: action inside a JS template literal (back-quoted string) is not allowed"},
      {"ambiguous slash", "<script>{{if .Name}}var a = b{{else}}var a = {{end}}/x/.test(c)</script>",
       "parse: template: t:1:52: '/' could start a division or regexp: \"/x/.test(c)\""},
      {"ambiguous URL part", "<a href=\"{{if .Name}}/x?{{end}}{{.Name}}\">",
       "parse: template: t:1:33: action appears in an ambiguous context within a URL"},
      {"quote in unquoted attribute", "<a title={{.Name}}x\"y>",
       "parse: template: t:1:19: \"\\\"\" in unquoted attr: \"x\\\"y\""},
      {"unfinished regexp charset", "<script>var r = /[a/;</script>",
       "parse: template: t:1:17: unfinished JS regexp charset: \"[a/;\""},
      {"partial that ends elsewhere when recursive",
       "{{define \"r\"}}{{if .}}{{template \"r\"}}{{end}}<a title=\"x{{end}}{{template \"r\"}}",
       "parse: template: t:1:16: cannot compute output context for template \"r\""},
  };
  RunCases(std::begin(kCases), std::end(kCases));
}

// These templates all parse and fail only when run against Root(). An unknown field is an error
// even as a condition, not a false value.
TEST(ExecErrors, Cases) {
  // Each message gives the position, the definition being executed, the failing expression in
  // angle brackets, and the cause. Output written before the failure stays: "ab" in the first
  // case, and the newline and two spaces of definition "d" in another. A wrong number of arguments
  // is reported as such, while a function that rejects its arguments is reported as "error
  // calling". The endless recursion stops at a depth of 1000 with an ordinary error, placed at the
  // call inside "r".
  const Case kCases[] = {
      {"missing field, partial output kept", "ab{{.Nope}}",
       "abexec: template: t:1:4: executing \"t\" at <.Nope>: can't evaluate field Nope in type record"},
      {"field of a text", "{{.Name.X}}",
       "exec: template: t:1:2: executing \"t\" at <.Name.X>: can't evaluate field X in type text"},
      {"field of nil", "{{.Nil.X}}", "exec: template: t:1:2: executing \"t\" at <.Nil.X>: can't evaluate field X in type nil"},
      {"field in a condition", "{{if .Nope}}{{end}}",
       "exec: template: t:1:5: executing \"t\" at <.Nope>: can't evaluate field Nope in type record"},
      {"error names the definition and its line", "{{define \"d\"}}\n  {{.Nope}}{{end}}{{template \"d\" .}}",
       "\n  exec: template: t:2:4: executing \"d\" at <.Nope>: can't evaluate field Nope in type record"},
      {"index out of range", "{{index .L 5}}",
       "exec: template: t:1:2: executing \"t\" at <index .L 5>: error calling index: index out of range: 5"},
      {"negative index", "{{index .L -1}}",
       "exec: template: t:1:2: executing \"t\" at <index .L -1>: error calling index: index out of range: -1"},
      {"map indexed by number", "{{index .M 1}}",
       "exec: template: t:1:2: executing \"t\" at <index .M 1>: error calling index: cannot index map with type int"},
      {"slice bounds", "{{slice .L 2 1}}",
       "exec: template: t:1:2: executing \"t\" at <slice .L 2 1>: error calling slice: invalid slice index: 2 > 1"},
      {"too few arguments", "{{len}}", "exec: template: t:1:2: executing \"t\" at <len>: wrong number of args for len: want 1 got 0"},
      {"too many arguments", "{{not 1 2}}",
       "exec: template: t:1:2: executing \"t\" at <not 1 2>: wrong number of args for not: want 1 got 2"},
      {"wrong kind", "{{len .F}}", "exec: template: t:1:2: executing \"t\" at <len .F>: error calling len: len of type float"},
      {"incomparable", "{{lt .Name 1}}",
       "exec: template: t:1:2: executing \"t\" at <lt .Name 1>: error calling lt: incompatible types for comparison: text "
       "and int"},
      {"range over text", "{{range .Name}}{{end}}",
       "exec: template: t:1:8: executing \"t\" at <.Name>: range can't iterate over n of type text"},
      {"argument to a field", "{{.Name 1}}",
       "exec: template: t:1:2: executing \"t\" at <.Name>: Name has arguments but cannot be invoked as function"},
      {"nil as a command", "{{nil}}", "exec: template: t:1:2: executing \"t\" at <nil>: nil is not a command"},
      {"Format without layout", "{{.T.Format}}",
       "exec: template: t:1:2: executing \"t\" at <.T.Format>: wrong number of args for Format: want 1 got 0"},
      {"unknown method of a time", "{{.T.Nope}}",
       "exec: template: t:1:2: executing \"t\" at <.T.Nope>: can't evaluate field Nope in type time"},
      {"runaway recursion", "{{define \"r\"}}{{template \"r\"}}{{end}}{{template \"r\"}}",
       "exec: template: t:1:16: executing \"r\" at <template \"r\">: exceeded maximum template depth (1000)"},
  };
  RunCases(std::begin(kCases), std::end(kCases));
}

TEST(Funcs, TableAndErrors) {
  FuncMap funcs;
  // Shares its name with a built-in, so "mine" instead of 2 for the two-entry list shows which one
  // was called.
  funcs["len"] = [](const std::vector<Value>& args) -> absl::StatusOr<Value> { return Value::Text("mine"); };
  funcs["fail"] = [](const std::vector<Value>& args) -> absl::StatusOr<Value> {
    return absl::InvalidArgumentError("boom");
  };
  // Ends every argument with a semicolon, so the result shows both their number and their order:
  // "2 | join 1 .Name" gives "1;n;2;", with the piped 2 last.
  funcs["join"] = [](const std::vector<Value>& args) -> absl::StatusOr<Value> {
    std::string s;
    for (const Value& v : args) s += v.ToString() + ";";
    return Value::Text(s);
  };
  const Value root = Root();
  const Case kCases[] = {
      {"given functions replace built-ins", "{{len .L}}", "mine"},
      {"arguments in order, piped value last", "{{2 | join 1 .Name}}", "1;n;2;"},
      {"function error", "x{{fail 1}}", "xexec: template: t:1:3: executing \"t\" at <fail 1>: error calling fail: boom"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.text, root, funcs), c.want);
  }
  // Functions are bound at parse time: given afterwards, they are unknown.
  Template late("late");
  EXPECT_FALSE(late.Parse("{{join 1}}").ok());
  // The failed parse doesn't spoil the object: the same text parses once the table has been given,
  // and nothing else changes between the two calls.
  late.Funcs(funcs);
  EXPECT_TRUE(late.Parse("{{join 1}}").ok());
}

TEST(TemplateFile, ReadAnewOnEachParse) {
  std::string path = ::testing::TempDir() + "/tmpl_file_test.html";
  Template t("page.html");
  {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before ParseFile reads it. A named stream would stay open until the end of its scope.
    std::ofstream(path) << "<p>{{.Name}}</p>";
  }
  ASSERT_TRUE(t.ParseFile(path).ok());
  std::string out;
  ASSERT_TRUE(t.Execute(&out, Root()).ok());
  EXPECT_EQ(out, "<p>n</p>");
  {
    std::ofstream(path) << "<b>{{.Name}}</b>";
  }
  // Parses into the same object, so the new page has to replace the old one rather than fail as a
  // second definition or be added to it.
  ASSERT_TRUE(t.ParseFile(path).ok());
  // Emptied so that what is compared next can come only from this run.
  out.clear();
  ASSERT_TRUE(t.Execute(&out, Root()).ok());
  EXPECT_EQ(out, "<b>n</b>");

  // A failed parse names the template and leaves the last good one in place.
  {
    std::ofstream(path) << "{{if}}";
  }
  absl::Status bad = t.ParseFile(path);
  // The position carries the name given to the constructor, not the path of the file. The status
  // itself lacks the "parse: " that stands before the messages in the tables above.
  EXPECT_EQ(bad.message(), "template: page.html:1:4: missing value for if");
  out.clear();
  ASSERT_TRUE(t.Execute(&out, Root()).ok());
  EXPECT_EQ(out, "<b>n</b>");
  std::remove(path.c_str());

  // The file was removed just above, so this fails at opening. That error names the path, since
  // there is no template text to point into.
  absl::Status missing = t.ParseFile(path);
  EXPECT_EQ(missing.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(missing.message(), "open " + path + ": No such file or directory");
}

// Running a template that was never parsed gives an error instead of an empty page.
TEST(TemplateFile, ExecuteBeforeParse) {
  Template t("status.html");
  std::string out;
  absl::Status s = t.Execute(&out, Value());
  EXPECT_EQ(s.message(), "template: status.html: status.html is an incomplete or empty template");
}

// One parsed template executed from several threads gives the same page.
TEST(Concurrency, SharedTemplate) {
  Template t("t");
  // Inside the range the dot is the list entry, so Name is reached through $. The page places
  // values in an attribute, in text and in a script, so the threads go through several kinds of
  // escaping.
  ASSERT_TRUE(t.Parse("{{range .L}}<td title=\"{{$.Name}}\">{{.}}</td>{{end}}<script>var n = {{.F}};</script>").ok());
  std::string want;
  // The reference page is made before any thread starts and is only read afterwards, so it needs
  // no lock.
  ASSERT_TRUE(t.Execute(&want, Root()).ok());
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        // Every run has its own buffer and its own root value, which leaves the parsed template as
        // the object under test that the threads share.
        std::string out;
        // A failed run counts as a mismatch too. The counter is atomic because all four threads
        // may add to it, over 800 runs in total.
        if (!t.Execute(&out, Root()).ok() || out != want) ++mismatches;
      }
    });
  }
  // The threads hold references to this test's locals, so they must end before the count is read
  // and before those locals go away. Destroying a thread that is still joinable would also
  // terminate the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
