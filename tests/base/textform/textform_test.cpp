/*
 * Pins how numbers, strings and lists are turned into readable text, mostly as tables of input and
 * exact output. The three number formats differ in where they switch to an exponent, and the two
 * string escapers in what they leave alone, so rows sit on either side of those borders.
 */
#include "base/textform/textform.h"

#include <cmath>
#include <limits>

#include "gtest/gtest.h"

namespace textform {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Float, Cases) {
  struct Case {
    double in;
    const char* want;
  };
  // The exponent form starts at 1e6 and below 1e-4: 999999 stays plain while 1234567 becomes
  // 1.234567e+06, and 0.0001 stays plain while 1e-5 becomes 1e-05.
  const Case kCases[] = {
      {80, "80"},
      {0.9, "0.9"},
      {123456.5, "123456.5"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {999999, "999999"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.4000000000000004, "2.4000000000000004"},
      {-12.5, "-12.5"},
      {-1e21, "-1e+21"},
      {0, "0"},
      {-0.0, "-0"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Float(c.in), c.want);
  }
}

TEST(PlainFloat, Cases) {
  struct Case {
    double in;
    const char* want;
  };
  // No exponent at either end: 1e21 is written as 22 digits and 1e-7 with all its leading zeros.
  const Case kCases[] = {
      {0.5, "0.5"},
      {12, "12"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {1234567.25, "1234567.25"},
      {1700000000.123, "1700000000.123"},
      {-3.5, "-3.5"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(PlainFloat(c.in), c.want);
  }
}

TEST(Level, PlainBetweenTheExtremes) {
  struct Case {
    double in;
    std::string_view unit;
    const char* want;
  };
  // The plain range is wider than Float's, from 1e-6 up to but not including 1e15. An empty unit
  // adds no trailing space.
  const Case kCases[] = {
      {85, "%", "85 %"},
      {1.5e6, "条", "1500000 条"},
      {999999999999999, "", "999999999999999"},
      {1e15, "B", "1e+15 B"},
      {0.000001, "s", "0.000001 s"},
      {5e-7, "s", "5e-07 s"},
      {-2.5, "", "-2.5"},
      {0, "GiB", "0 GiB"},
      {kNaN, "", "NaN"},
      {-kInf, "%", "-Inf %"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Level(c.in, c.unit), c.want);
  }
}

TEST(Quote, Cases) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  const Case kCases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab", R"("line\nnext\ttab")"},
      {std::string_view("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xff" "ok", R"("\xffok")"},
      {"中文", "\"中文\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"", R"("")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Inert, Cases) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  // Unlike Quote, this adds no quotes and leaves quotes and backslashes alone, so a real newline
  // and a typed backslash-n look the same afterwards. Some literals are split before a "b", since
  // b is a hex digit and would otherwise be read as part of the \x escape.
  const Case kCases[] = {
      {"up{job=\"a\"}", "up{job=\"a\"}"},
      {"x\r\nBcc: evil@x", R"(x\r\nBcc: evil@x)"},
      {std::string_view("a\x00" "b", 3), R"(a\x00b)"},
      {"tab\there", R"(tab\there)"},
      {"\x1b[31mred\x7f", R"(\x1b[31mred\x7f)"},
      // C1 controls and the Unicode line breaks, which some readers honour.
      {"a\xc2\x85" "b\xc2\x9b", R"(a\u0085b\u009b)"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"(a\u2028b\u2029)"},
      // Everything else, backslashes and invalid UTF-8 included, stays.
      {"rate(x[5m]) \\ 中文 \xe2\x80\x94 \xff\xc2", "rate(x[5m]) \\ 中文 \xe2\x80\x94 \xff\xc2"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Inert(c.in), c.want);
  }
}

// Items are separated by single spaces and are not quoted.
TEST(TextList, Cases) {
  EXPECT_EQ(TextList({}), "[]");
  EXPECT_EQ(TextList({"04-25", "04-26", "05-01"}), "[04-25 04-26 05-01]");
}

}  // namespace
}  // namespace textform
