/*
 * Pins the exact text of the JSON writers: strings and numbers appended to a caller's buffer, and
 * whole arrays returned as a string. Each table row starts with an empty buffer, so the comparison
 * covers all that one call wrote.
 */
#include "base/json/json.h"

#include <limits>

#include "gtest/gtest.h"

namespace json {
namespace {

TEST(AppendString, Escapes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"plain", R"("plain")"},
      {"</script><script>alert(1)</script>",
       R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
      {"a&b", R"("a\u0026b")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"ok\xff\xfe", R"("ok\ufffd\ufffd")"},
      {"\xc3", R"("\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
      {"主机-1 ü", "\"主机-1 ü\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendString(&out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendNumber, Notation) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Exponents start at 1e21 and below 1e-6: 1e20 is written out in full and 1e-6 is 0.000001, but
  // 1e-7 keeps its exponent.
  const Case kCases[] = {
      {5, "5"},          {0, "0"},         {-0.0, "-0"},        {0.1, "0.1"},
      {1e21, "1e+21"},   {1e20, "100000000000000000000"},     {1e-7, "1e-7"},
      {1e-6, "0.000001"}, {1.5e-7, "1.5e-7"}, {-2.5e300, "-2.5e+300"},
      {123456.789, "123456.789"}, {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    std::string out;
    EXPECT_TRUE(AppendNumber(&out, c.in));
    EXPECT_EQ(out, c.want);
  }
  // Both refusals share this buffer, so the last check shows that neither left any text behind.
  std::string out;
  EXPECT_FALSE(AppendNumber(&out, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(AppendNumber(&out, -std::numeric_limits<double>::infinity()));
  EXPECT_EQ(out, "");
}

TEST(Arrays, EmptyAndNulls) {
  EXPECT_EQ(StringArray({}), "[]");
  EXPECT_EQ(StringArray({"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(NumberArray({}), "[]");
  // What AppendNumber refuses becomes null here, so four inputs still fill four positions.
  EXPECT_EQ(NumberArray({1.0, std::nullopt, std::numeric_limits<double>::infinity(), 0.5}), "[1,null,null,0.5]");
}

}  // namespace
}  // namespace json
