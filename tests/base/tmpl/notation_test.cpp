// The template notation: actions, pipelines, variables, functions and the
// default text of values. Outputs land in HTML text, so only values without
// HTML-special characters are used here; escaping has its own suite.

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/tmpl/internal.h"
#include "base/tmpl/tmpl.h"
#include "base/tmpl/tmpl_test_util.h"
#include "gtest/gtest.h"

namespace {

using tmpl::FuncMap;
using tmpl::List;
using tmpl::Map;
using tmpl::Value;
using tmpl_test::Render;

// Type comes before Count, and the default text of a record follows that order: Group("B", 1)
// prints as {B 1}.
Value Group(std::string type, int64_t count) {
  return Value::MakeRecord({{"Type", Value::Text(std::move(type))}, {"Count", Value::Int(count)}});
}

// The data shared by all table rows that go through RunCases. Expected strings spell out these
// values and their order, so changing an entry here changes results in several tests.
Value Root() {
  Map groups;
  // Inserted out of order; walked byte-wise: "B" < "a" < "b" < "é".
  groups["b"] = Group("b", 2);
  // The key is the two UTF-8 bytes of é. Its first byte, 0xC3, is above all ASCII letters, which
  // puts the entry last. Type is plain ASCII, so the rows that print it show which group was
  // reached without repeating the key.
  groups["\xC3\xA9"] = Group("e-acute", 3);
  // The count of 0 shows that a walk over the map also visits groups whose count is false.
  groups["a"] = Group("a", 0);
  groups["B"] = Group("B", 1);
  Map labels;
  labels["labels"] = Value::Script("[\"x\"]");
  // The hyphen keeps this key from being written as a field, so the test reaches it through index.
  labels["x-y"] = Value::Text("dash");
  double inf = std::numeric_limits<double>::infinity();
  // When, WhenWhole and WhenUTC lie in the same second, 1777611845: it reads 13:04:05 at +0800 and
  // 05:04:05 in UTC, and When adds a quarter second. Empty, EmptyMap, EmptyText, Zero and Nil
  // supply the false values for the control tests.
  return Value::MakeRecord({
      {"Project", Value::Text("demo")},
      {"Groups", Value::MakeMap(groups)},
      {"Labels", Value::MakeMap(labels)},
      {"List", Value::MakeList({Value::Int(1), Value::Text("two"), Value::Float(0.5)})},
      {"Ints", Value::MakeList({Value::Int(1), Value::Int(2), Value::Int(3), Value::Int(4), Value::Int(5)})},
      {"Nested", Value::MakeList({Value::MakeList({Value::Int(1), Value::Int(2)}),
                                  Value::MakeList({Value::Int(3), Value::Int(4)})})},
      {"Empty", Value::MakeList({})},
      {"EmptyMap", Value::MakeMap({})},
      {"F", Value::Float(80)},
      {"Big", Value::Float(1e6)},
      {"Max", Value::Float(1.7976931348623157e308)},
      {"NaN", Value::Float(std::nan(""))},
      {"Inf", Value::Float(inf)},
      {"NegInf", Value::Float(-inf)},
      {"Tiny", Value::Float(1e-05)},
      {"Point9", Value::Float(0.9)},
      {"I", Value::Int(42)},
      {"Neg", Value::Int(-7)},
      {"Zero", Value::Int(0)},
      {"B", Value::Bool(true)},
      {"Text", Value::Text("hi")},
      {"EmptyText", Value::Text("")},
      {"When", tmpl_test::SampleTime()},
      {"WhenWhole", Value::Time(absl::FromUnixSeconds(1777611845), tmpl_test::Shanghai())},
      {"WhenUTC", Value::Time(absl::FromUnixSeconds(1777611845), absl::UTCTimeZone())},
      {"Nil", Value()},
      {"Rec", Value::MakeRecord({{"A", Value::Int(1)}, {"B", Value::Text("b")}})},
  });
}

// now and date as the dashboard route defines them, with the clock pinned.
FuncMap ClockFuncs() {
  FuncMap f;
  // Ignores its arguments and returns the same instant on each call, so the expected clock text
  // does not depend on when the test runs.
  f["now"] = [](const std::vector<Value>& args) -> absl::StatusOr<Value> { return tmpl_test::SampleTime(); };
  f["date"] = [](const std::vector<Value>& args) -> absl::StatusOr<Value> {
    // The size is tested first, which keeps args[0] and args[1] in range, and the kinds before the
    // accessors are used. A piped time arrives as the last argument, so now | date "%H:%M" passes
    // the same pair as date "%H:%M" now.
    if (args.size() != 2 || args[0].kind() != Value::Kind::kText || args[1].kind() != Value::Kind::kTime) {
      return absl::InvalidArgumentError("date wants a layout and a time");
    }
    // Formats in the zone carried by the value, so the result does not depend on the zone of the
    // machine.
    return Value::Text(absl::FormatTime(args[0].AsText(), args[1].AsTime(), args[1].AsZone()));
  };
  return f;
}

// Has no value member, because all rows are rendered with the same Root().
struct Case {
  std::string_view name;
  std::string_view text;
  std::string_view want;
};

// Builds the root once per table and passes it as const to each row. The clock functions go along
// even where a row does not call them.
void RunCases(const Case* begin, const Case* end) {
  const Value root = Root();
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(Render(c->text, root, ClockFuncs()), c->want) << c->text;
  }
}

TEST(Notation, FieldsAndDefaultText) {
  // Whole floats drop the fraction, so 80.0 prints as 80, while 1e6 switches to an exponent.
  // Infinity carries a sign here, unlike the word used in scripts. Nil and a missing map key print
  // nothing, which the brackets make visible. A record shows its values without names, a map shows
  // key:value pairs in byte order, and a time drops the fraction when the second is whole.
  const Case kCases[] = {
      {"field", "{{.Project}}", "demo"},
      {"chain", "{{.Rec.B}}", "b"},
      {"root inside with", "{{with .Rec}}{{$.Project}}/{{.A}}{{end}}", "demo/1"},
      {"map key as field", "{{.Groups.a.Type}}", "a"},
      {"map key by index", "{{index .Labels \"x-y\"}}", "dash"},
      {"missing map key is nil", "[{{.Groups.zz}}]", "[]"},
      {"floats", "{{.F}} {{.Big}} {{.Max}} {{.NaN}} {{.Inf}} {{.NegInf}} {{.Tiny}} {{.Point9}}",
       "80 1e+06 1.7976931348623157e+308 NaN +Inf -Inf 1e-05 0.9"},
      {"ints bools nil", "{{.I}} {{.Neg}} {{.B}} [{{.Nil}}]", "42 -7 true []"},
      {"time", "{{.When}}", "2026-05-01 13:04:05.25 +0800 CST"},
      {"whole second", "{{.WhenWhole}}", "2026-05-01 13:04:05 +0800 CST"},
      {"time keeps its zone", "{{.WhenUTC}}", "2026-05-01 05:04:05 +0000 UTC"},
      {"list", "{{.List}}", "[1 two 0.5]"},
      {"record", "{{.Rec}}", "{1 b}"},
      {"map in key order", "{{.Groups}}", "map[B:{B 1} a:{a 0} b:{b 2} \xC3\xA9:{e-acute 3}]"},
      {"nested", "{{.Nested}}", "[[1 2] [3 4]]"},
  };
  RunCases(std::begin(kCases), std::end(kCases));
}

TEST(Notation, TrimmingAndComments) {
  // A trim marker is a minus with white space between it and the action; it eats all blanks and
  // newlines on its side. Hence {{- 3}} trims and prints 3, while {{-3}} prints a negative number.
  // An untrimmed comment leaves both neighbouring blanks, so two remain.
  const Case kCases[] = {
      {"both sides", "a  {{- .I -}}  b", "a42b"},
      {"newlines", "a\n\t{{- .I}}\n", "a42\n"},
      {"comment", "a {{/* note */}} b", "a  b"},
      {"trimmed comment", "a\n{{- /* note\n spans */ -}}\nb", "ab"},
      {"negative number is no trim marker", "x {{-3}}", "x -3"},
      {"trim before number", "x {{- 3}}", "x3"},
  };
  RunCases(std::begin(kCases), std::end(kCases));
}

TEST(Notation, Variables) {
  // := makes a new variable that ends with its block, while = changes the nearest existing one. So
  // the shadowing row prints 2 inside and 1 after the block, and the assignment row prints 2 after
  // it. A single range variable takes the element, not the index. Inside a definition $ is the
  // value passed to the call, not the page root.
  const Case kCases[] = {
      {"declare and assign", "{{$x := 1}}{{$x}}{{$x = 2}}{{$x}}", "12"},
      {"inner declaration shadows", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"assignment reaches outer", "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"},
      {"assignment in loop", "{{$n := 0}}{{range .Ints}}{{$n = .}}{{end}}{{$n}}", "5"},
      {"range index and element", "{{range $i, $e := .List}}{{$i}}={{$e}};{{end}}", "0=1;1=two;2=0.5;"},
      {"range element only", "{{range $e := .List}}{{$e}}{{end}}", "1two0.5"},
      {"range key and value", "{{range $k, $v := .Groups}}{{$k}}={{$v.Count}};{{end}}",
       "B=1;a=0;b=2;\xC3\xA9=3;"},
      {"if declaration", "{{if $x := .I}}{{$x}}{{end}}", "42"},
      {"with declaration", "{{with $r := .Rec}}{{$r.A}}{{.B}}{{end}}", "1b"},
      {"dollar in a definition", "{{define \"d\"}}{{$.A}}{{end}}{{template \"d\" .Rec}}", "1"},
      {"variable chain", "{{$r := .Rec}}{{$r.B}}", "b"},
  };
  RunCases(std::begin(kCases), std::end(kCases));
}

TEST(Notation, Control) {
  // In the break and continue row 1 prints, 2 is skipped, 3 prints, and 4 ends the loop before 5.
  // A break in a nested loop leaves the outer one running, so each inner list still prints its
  // semicolon. The recursion prints the first element and passes on the rest; it stops because an
  // empty list is false. A call without an argument has nil as dot and prints (). A definition
  // holding only blanks does not replace a block's body.
  const Case kCases[] = {
      {"else if chain", "{{if .Zero}}a{{else if .EmptyText}}b{{else if .I}}c{{else}}d{{end}}", "c"},
      {"else if falls to else", "{{if .Zero}}a{{else if .Nil}}b{{else}}d{{end}}", "d"},
      {"with sets dot", "{{with .Rec}}{{.B}}{{else}}none{{end}}", "b"},
      {"with else", "{{with .Nil}}x{{else}}none{{end}}", "none"},
      {"else with", "{{with .Zero}}x{{else with .I}}{{.}}{{end}}", "42"},
      {"range list", "{{range .List}}({{.}}){{end}}", "(1)(two)(0.5)"},
      {"range map sorted", "{{range .Groups}}{{.Type}} {{end}}", "B a b e-acute "},
      {"range empty else", "{{range .Empty}}x{{else}}empty{{end}}", "empty"},
      {"range empty map else", "{{range .EmptyMap}}x{{else}}empty{{end}}", "empty"},
      {"range nil else", "{{range .Nil}}x{{else}}none{{end}}", "none"},
      {"range int", "{{range 3}}{{.}}{{end}}", "012"},
      {"break and continue",
       "{{range .Ints}}{{if eq . 2}}{{continue}}{{end}}{{if eq . 4}}{{break}}{{end}}{{.}}{{end}}", "13"},
      {"break leaves inner loop only",
       "{{range .Nested}}{{range .}}{{if eq . 2 4}}{{break}}{{end}}{{.}}{{end}};{{end}}", "1;3;"},
      {"define and template", "{{define \"row\"}}({{.}}){{end}}{{template \"row\" .I}}{{template \"row\"}}",
       "(42)()"},
      {"block", "{{block \"b\" .Text}}({{.}}){{end}}", "(hi)"},
      {"definition after use", "{{template \"later\" .}}{{define \"later\"}}{{.Project}}{{end}}", "demo"},
      {"recursion",
       "{{define \"r\"}}{{if .}}{{index . 0}}{{template \"r\" (slice . 1)}}{{end}}{{end}}{{template \"r\" .List}}",
       "1two0.5"},
      {"empty definition keeps block body",
       "{{define \"b\"}}  {{end}}{{block \"b\" .}}body{{end}}", "body"},
  };
  RunCases(std::begin(kCases), std::end(kCases));
}

TEST(Notation, Truth) {
  // A local type, as the input here is a typed value and the result a yes or no.
  struct TruthCase {
    std::string_view name;
    Value v;
    bool want;
  };
  // Truth goes by being non-zero or non-empty, not by content: the text "0" is true, and so is a
  // list whose only element is nil. An empty map is false, but a record is true even without
  // fields.
  const TruthCase kCases[] = {
      {"false", Value::Bool(false), false},  {"true", Value::Bool(true), true},
      {"0", Value::Int(0), false},           {"-1", Value::Int(-1), true},
      {"0.0", Value::Float(0), false},       {"0.5", Value::Float(0.5), true},
      {"nil", Value(), false},               {"empty text", Value::Text(""), false},
      {"text", Value::Text("0"), true},      {"empty script", Value::Script(""), false},
      {"empty list", Value::MakeList({}), false},
      {"list", Value::MakeList({Value()}), true},
      {"empty map", Value::MakeMap({}), false},
      {"map", Value::MakeMap({{"", Value()}}), true},
      {"empty record", Value::MakeRecord({}), true},
      {"time", tmpl_test::SampleTime(), true},
  };
  for (const TruthCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Wrapped in a record so that one template can reach any value as .V.
    Value root = Value::MakeRecord({{"V", c.v}});
    // Asks twice, through if and through not, with the branches of the second swapped. Both must
    // agree, so a mixed result such as TF fails.
    EXPECT_EQ(Render("{{if .V}}T{{else}}F{{end}}{{if not .V}}F{{else}}T{{end}}", root),
              c.want ? "TT" : "FF");
  }
}

TEST(Notation, PipelinesAndLiterals) {
  // A piped value becomes the last argument, so "a" fills the second %s and gives b-a. Character
  // constants are integers: é gives its code point 233, not its bytes. The row that asks a list
  // for a field expects the error text, since a failed run returns its message; 1:2 is the first
  // line, two characters in, where the parenthesis stands. The expected escape text is split
  // before A, which the hex escape would otherwise take in.
  const Case kCases[] = {
      {"piped value goes last", "{{\"a\" | printf \"%s-%s\" \"b\"}}", "b-a"},
      {"chain of pipes", "{{.List | len | printf \"%d items\"}}", "3 items"},
      {"parenthesised", "{{printf \"%d\" (len .List)}}", "3"},
      {"function as argument", "{{date \"%H:%M\" now}}", "13:04"},
      {"function piped", "{{now | date \"%H:%M\"}}", "13:04"},
      {"field of a call", "{{now.Format \"%Y\"}}", "2026"},
      {"field of a parenthesised pipeline", "{{(index .Nested 1).Nope | len}}",
       "exec: template: t:1:2: executing \"t\" at <(index .Nested 1).Nope>: can't evaluate field Nope in type list"},
      {"string escapes", "{{\"a\\tb\\u00e9\\x41\\\\\"}}", "a\tb\xC3\xA9" "A\\"},
      {"raw string", "{{`raw\\n`}}", "raw\\n"},
      {"numbers", "{{0x1F}} {{1.5e3}} {{-3}} {{+4}} {{1.0}} {{.5}} {{1_000}}", "31 1500 -3 4 1 0.5 1000"},
      {"char constant", "{{'a'}} {{'\\n'}} {{'\xC3\xA9'}}", "97 10 233"},
      {"bools and nil", "{{true}} {{false}} {{print nil}}", "true false &lt;nil&gt;"},
  };
  RunCases(std::begin(kCases), std::end(kCases));
}

TEST(Notation, Builtins) {
  // and yields its first false argument or else the last; or yields its first true one or else the
  // last. List has three elements, so the rows with index 99 work only if that argument is not
  // evaluated. eq with several arguments asks whether the first equals any of the others. len and
  // index count bytes, so é has length 2. The two large integers are 2^53 and its successor, which
  // would be equal as doubles. print puts a blank only between operands that are both not text.
  const Case kCases[] = {
      {"and or not", "{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"z\"}} [{{or 0 \"\"}}] {{not 0}} {{not .Rec}}",
       "0 2 z [] true false"},
      {"and short-circuits", "{{and .Zero (index .List 99)}}", "0"},
      {"or short-circuits", "{{or .I (index .List 99)}}", "42"},
      {"and with piped value", "{{.Zero | and 1}}", "0"},
      {"len", "{{len .Text}} {{len .List}} {{len .Groups}} {{len \"\xC3\xA9\"}}", "2 3 4 2"},
      {"index list and map", "{{index .List 1}} {{index .Nested 1 0}} {{(index .Groups \"b\").Count}} [{{index .Groups \"zz\"}}]",
       "two 3 2 []"},
      {"index text gives a byte", "{{index .Text 0}}", "104"},
      {"slice", "{{slice .List 1}} {{slice .List 1 2}} {{slice .Text 1}} {{slice .Text 0 0}}.",
       "[two 0.5] [two] i ."},
      {"eq", "{{eq .I 42}} {{eq .I 42.0}} {{eq .F 80}} {{eq .Text \"x\" \"hi\"}} {{eq 1 2 3}} {{ne .Text \"hi\"}}",
       "true true true true false false"},
      {"eq nil", "{{eq .Nil nil}} {{eq .Groups.zz .Nil}}", "true true"},
      {"ordering", "{{lt 1 1.5}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1 2}} {{lt \"B\" \"a\"}} {{lt -1 0}}",
       "true true true false true true"},
      {"NaN is unordered", "{{lt .NaN 1}} {{gt .NaN 1}} {{le .NaN .NaN}} {{eq .NaN .NaN}}", "false false false false"},
      {"big ints compare exactly", "{{lt 9007199254740992 9007199254740993}}", "true"},
      {"print", "{{print 1 2 \"a\" 3 \"b\" \"c\" .F}}", "1 2a3bc80"},
      {"println", "{{println 1 \"a\"}}", "1 a\n"},
      {"printf", "{{printf \"%s=%.2f (%d%%)\" .Text 3.14159 7}}", "hi=3.14 (7%)"},
      {"html is not escaped twice", "{{html \"a&b\"}}", "a&amp;b"},
      {"js", "{{js \"a=b\"}}", "a\\u003Db"},
      {"urlquery", "{{urlquery \"a b&c/d\"}}", "a+b%26c%2Fd"},
      {"time format", "{{.When.Format \"%Y-%m-%d %H:%M:%S %z %Z\"}}", "2026-05-01 13:04:05 +0800 CST"},
  };
  RunCases(std::begin(kCases), std::end(kCases));
}

TEST(Notation, TimeLayouts) {
  // Layouts use percent notation. The first of May is day 31 + 28 + 31 + 30 + 1 = 121. %e pads the
  // day with a blank, and %E3S prints three decimals, so .25 shows as .250.
  const Case kCases[] = {
      {"date", "{{.When.Format \"%Y-%m-%d\"}}", "2026-05-01"},
      {"clock", "{{.When.Format \"%H:%M:%S\"}}", "13:04:05"},
      {"zone", "{{.When.Format \"%z %Z\"}}", "+0800 CST"},
      {"names", "{{.When.Format \"%a %A %b %B\"}}", "Fri Friday May May"},
      {"day of year and epoch", "{{.When.Format \"%j %s\"}}", "121 1777611845"},
      {"twelve-hour clock", "{{.When.Format \"%I %p\"}}", "01 PM"},
      {"short year, padded day", "{{.When.Format \"%y/%e\"}}", "26/ 1"},
      {"fraction", "{{.When.Format \"%E3S\"}}", "05.250"},
      {"own zone", "{{.WhenUTC.Format \"%H %Z\"}}", "05 UTC"},
      {"date function", "{{date \"%m-%d\" .When}}", "05-01"},
  };
  RunCases(std::begin(kCases), std::end(kCases));
}

TEST(Notation, PrintfLongNumbersWhole) {
  // Every digit of a long %f or %e, at precisions on either side of 64.
  const Value root = Value::MakeRecord({{"Big", Value::Float(1e300)}, {"Half", Value::Float(0.5)}});
  // 1e300 has 301 digits before the point. With the point and 100 decimals that makes 402
  // characters, and with 64 decimals 366.
  EXPECT_EQ(Render("{{len (printf \"%.100f\" .Big)}} {{len (printf \"%.64f\" .Big)}}", root), "402 366");
  // 0.5 is exact in binary, so zeros fill all the places after the 5: 79 of them at a precision of
  // 80.
  EXPECT_EQ(Render("{{printf \"%.80f\" .Half}}", root), "0.5" + std::string(79, '0'));
  EXPECT_EQ(Render("{{printf \"%.70e\" .Half}}", root), "5." + std::string(70, '0') + "e-01");
  EXPECT_EQ(Render("{{printf \"%.64f\" .Half}}", root), "0.5" + std::string(63, '0'));
}

TEST(Notation, Printf) {
  double inf = std::numeric_limits<double>::infinity();
  // Shared by the %v row and the %d row. %d is applied element by element, and the two elements it
  // does not fit get an error mark in place.
  Value list = Value::MakeList({Value::Int(1), Value::Text("two"), Value::Float(0.5)});
  struct PrintfCase {
    std::string_view format;
    std::vector<Value> args;
    std::string_view want;
  };
  // Sprintf returns plain text, so <nil> and the quotes appear without entities. Width counts the
  // sign: %05d of -42 is -0042. A star takes the width from the argument before the value, so 4
  // and 7 give three blanks and a 7. Precision on text counts characters, so %.2s keeps h and é,
  // three bytes. %#q uses backquotes unless the text contains one. Wrong, missing and surplus
  // arguments do not stop formatting; they leave a %! mark in the result.
  const PrintfCase kCases[] = {
      {"%d|%5d|%-5d|%05d", {Value::Int(42), Value::Int(42), Value::Int(42), Value::Int(-42)}, "42|   42|42   |-0042"},
      {"%+d|% d|%.3d", {Value::Int(5), Value::Int(5), Value::Int(7)}, "+5| 5|007"},
      {"%x %X %#x %x", {Value::Int(255), Value::Int(255), Value::Int(255), Value::Int(-255)}, "ff FF 0xff -ff"},
      {"%x % x", {Value::Text("hi"), Value::Text("hi")}, "6869 68 69"},
      {"%.2f|%8.3f|%-8.1f|%08.2f", {Value::Float(3.14159), Value::Float(3.14159), Value::Float(2.5), Value::Float(-1.5)},
       "3.14|   3.142|2.5     |-0001.50"},
      {"%f %.1f", {Value::Int(3), Value::Int(2)}, "3.000000 2.0"},
      {"%e|%E|%+.1e", {Value::Float(1234.5678), Value::Float(0.00012), Value::Float(12345)},
       "1.234568e+03|1.200000E-04|+1.2e+04"},
      {"%g %g %g %g %G", {Value::Float(1e6), Value::Float(0.1), Value::Float(100000), Value::Float(1e-5), Value::Float(1e21)},
       "1e+06 0.1 100000 1e-05 1E+21"},
      {"%.3g|%10.4g|", {Value::Float(1234), Value::Float(3.14159)}, "1.23e+03|     3.142|"},
      {"%f|%5.1f|%+f|%e", {Value::Float(inf), Value::Float(std::nan("")), Value::Float(inf), Value::Float(-inf)},
       "+Inf|  NaN|+Inf|-Inf"},
      {"%v|%v|%v|%v|%v|%v", {Value::Float(80), Value::Float(1e21), list, Value(), Value::Bool(true), Value::Int(-3)},
       "80|1e+21|[1 two 0.5]|<nil>|true|-3"},
      {"%s|%10s|%-4s|%.2s|%.1s", {Value::Text("x"), Value::Text("ab"), Value::Text("ab"), Value::Text("h\xC3\xA9llo"), Value::Text("h")},
       "x|        ab|ab  |h\xC3\xA9|h"},
      {"%s", {tmpl_test::SampleTime()}, "2026-05-01 13:04:05.25 +0800 CST"},
      {"%q|%#q|%#q|%q", {Value::Text("a\"b\n"), Value::Text("ab"), Value::Text("a`b"), Value::Int('A')},
       "\"a\\\"b\\n\"|`ab`|\"a`b\"|'A'"},
      {"%t %t", {Value::Bool(true), Value::Bool(false)}, "true false"},
      {"%d items", {list}, "[1 %!d(text=two) %!d(float=0.5)] items"},
      {"100%%", {}, "100%"},
      {"%*d|%-*d|", {Value::Int(4), Value::Int(7), Value::Int(3), Value::Int(1)}, "   7|1  |"},
      {"%d %s", {Value::Text("x"), Value::Int(1)}, "%!d(text=x) %!s(int=1)"},
      {"%t", {Value::Int(1)}, "%!t(int=1)"},
      {"%d", {}, "%!d(MISSING)"},
      {"%d", {Value::Int(1), Value::Int(2), Value::Text("a")}, "1%!(EXTRA int=2, text=a)"},
      {"%", {}, "%!(NOVERB)"},
      {"%z", {Value::Int(1)}, "%!z(int=1)"},
      {"%s", {Value()}, "%!s(<nil>)"},
  };
  for (const PrintfCase& c : kCases) {
    // The format serves as the row's name; several rows share %d and differ in their arguments.
    SCOPED_TRACE(c.format);
    // Calls the formatter directly, without a template or escaping. For a row without arguments
    // data() may be null, and the size of 0 goes with it.
    EXPECT_EQ(tmpl::internal::Sprintf(c.format, c.args.data(), c.args.size()), c.want);
  }
}

}  // namespace
