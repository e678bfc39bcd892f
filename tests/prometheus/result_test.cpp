#include "prometheus/result.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/textform/textform.h"
#include "gtest/gtest.h"

namespace prometheus {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FormatLabelSet, Cases) {
  struct Case {
    LabelSet in;
    std::string want;
  };
  const Case kCases[] = {
      {{}, "{}"},
      {{{"__name__", "up"}}, "up"},
      {{{"__name__", "up"}, {"instance", "a:9100"}, {"job", "node"}}, R"(up{instance="a:9100", job="node"})"},
      {{{"job", "node"}}, R"({job="node"})"},
      // Pairs sort as whole texts: `a0=` comes before `a=`.
      {{{"a", "1"}, {"a0", "2"}, {"b", "3"}}, R"({a0="2", a="1", b="3"})"},
      {{{"path", "C:\\dir \"x\"\n"}}, R"({path="C:\\dir \"x\"\n"})"},
      {{{"__name__", ""}, {"job", "x"}}, R"({job="x"})"},
      {{{"city", "北京"}, {"z", ""}}, R"({city="北京", z=""})"},
      // Printable ASCII quotes as itself; the bytes either side of it do not.
      {{{"a", " ~"}, {"b", "\x1f"}, {"c", "x\x7f"}, {"d", "\xff"}, {"e", "\t"}},
       R"({a=" ~", b="\x1f", c="x\x7f", d="\xff", e="\t"})"},
      // Names not in the order of their pair texts, or whose order those
      // texts decide only after the name: the pairs are still sorted as texts.
      {{{"b", "1"}, {"a", "2"}}, R"({a="2", b="1"})"},
      {{{"a", "2"}, {"a", "1"}}, R"({a="1", a="2"})"},
      {{{"a", "1"}, {"a=b", "2"}}, R"({a="1", a=b="2"})"},
      {{{"a", "z"}, {"a=\"", "2"}}, R"({a="="2", a="z"})"},
      {{{"__name__", "up"}, {"a", "1"}, {"a:b", "2"}, {"a_b", "3"}}, R"(up{a:b="2", a="1", a_b="3"})"},
      // Names are not quoted, but control characters in them, or in the
      // metric name, never reach the log raw.
      {{{"__name__", "up\r\nBcc: x"}}, R"(up\r\nBcc: x)"},
      {{{"__name__", "up\n"}, {"a\nb", "1"}}, R"(up\n{a\nb="1"})"},
      {{{std::string("b\0", 2), "1"}, {"a\r", "2"}}, R"({a\r="2", b\x00="1"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatLabelSet(c.in), c.want);
  }
}

TEST(FormatValueAndTimestamp, Cases) {
  struct ValueCase {
    double in;
    std::string want;
  };
  const ValueCase kValues[] = {
      {0.5, "0.5"}, {12, "12"},        {1e21, "1000000000000000000000"}, {-0.001, "-0.001"},
      {kNaN, "NaN"}, {kInf, "+Inf"}, {-kInf, "-Inf"},
  };
  for (const ValueCase& c : kValues) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatValue(c.in), c.want);
  }

  struct TimeCase {
    int64_t ms;
    std::string want;
  };
  const TimeCase kTimes[] = {
      {1700000000000, "1700000000"},
      {1700000000250, "1700000000.25"},
      {1700000000123, "1700000000.123"},
      {1700000000001, "1700000000.001"},
      {0, "0"},
      {-1500, "-1.5"},
  };
  for (const TimeCase& c : kTimes) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatTimestamp(c.ms), c.want);
  }
}

// A timestamp prints as the shortest form of its seconds as a double, which
// FormatTimestamp writes from the integer where that is exact: all of it
// around the limit of that, now, zero and the ends of the range.
TEST(FormatTimestamp, SameAsTheSecondsAsDouble) {
  constexpr int64_t kLimit = (int64_t{1} << 42) * 1000;
  std::vector<int64_t> times = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  for (int64_t centre : {int64_t{0}, int64_t{1700000000000}, kLimit, -kLimit}) {
    for (int64_t d = -3000; d <= 3000; ++d) times.push_back(centre + d);
  }
  uint64_t x = 88172645463325252u;  // xorshift: values across the whole range
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    times.push_back(static_cast<int64_t>(x) >> (i % 24));
  }
  for (int64_t ms : times) {
    ASSERT_EQ(FormatTimestamp(ms), textform::PlainFloat(static_cast<double>(ms) / 1000)) << ms;
  }
}

TEST(FormatResult, Cases) {
  const LabelSet up = {{"__name__", "up"}, {"job", "node"}};
  struct Case {
    std::string name;
    Result in;
    std::string want;
    std::string kind;
  };
  const Case kCases[] = {
      {"vector",
       Vector{{{up, 1, 1700000000000}, {{{"job", "b"}}, kNaN, 1700000000500}}},
       "up{job=\"node\"} => 1 @[1700000000]\n{job=\"b\"} => NaN @[1700000000.5]",
       "vector"},
      {"empty vector", Vector{}, "", "vector"},
      {"matrix",
       Matrix{{{up, {{1700000000000, 1.5}, {1700003600000, -kInf}}}, {{}, {}}}},
       "up{job=\"node\"} =>\n1.5 @[1700000000]\n-Inf @[1700003600]\n{} =>\n",
       "matrix"},
      {"scalar", Scalar{{1700000000000, 42}}, "scalar: 42 @[1700000000]", "scalar"},
      {"none", std::monostate{}, "<nil>", "<nil>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatResult(c.in), c.want);
    EXPECT_EQ(KindName(c.in), c.kind);
  }
  EXPECT_EQ(FormatSample({up, 0.25, 1700000000123}), "up{job=\"node\"} => 0.25 @[1700000000.123]");
}

TEST(FindLabel, Cases) {
  const LabelSet labels = {{"__name__", "up"}, {"instance", "a"}, {"job", ""}};
  ASSERT_NE(FindLabel(labels, "instance"), nullptr);
  EXPECT_EQ(*FindLabel(labels, "instance"), "a");
  ASSERT_NE(FindLabel(labels, "job"), nullptr);
  EXPECT_EQ(*FindLabel(labels, "job"), "");
  EXPECT_EQ(FindLabel(labels, "inst"), nullptr);
  EXPECT_EQ(FindLabel(labels, "zone"), nullptr);
  EXPECT_EQ(FindLabel({}, "job"), nullptr);
}

}  // namespace
}  // namespace prometheus
