#include "config/scalar.h"

#include <cmath>
#include <limits>

#include "gtest/gtest.h"

namespace config::internal {
namespace {

using Kind = Scalar::Kind;

TEST(ResolveScalar, Yaml11Forms) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view tag;
    std::string_view text;
    Kind kind;
    std::string_view short_tag;
    double number = 0;  // b, i, u or f, by kind
  };
  const Case kCases[] = {
      // Booleans of YAML 1.1, and near misses that stay text.
      {"?", "y", Kind::kBool, "!!bool", 1},
      {"?", "Yes", Kind::kBool, "!!bool", 1},
      {"?", "ON", Kind::kBool, "!!bool", 1},
      {"?", "TRUE", Kind::kBool, "!!bool", 1},
      {"?", "n", Kind::kBool, "!!bool", 0},
      {"?", "Off", Kind::kBool, "!!bool", 0},
      {"?", "tRUE", Kind::kString, "!!str"},
      {"?", "yES", Kind::kString, "!!str"},
      // Nulls.
      {"?", "", Kind::kNull, "!!null"},
      {"?", "~", Kind::kNull, "!!null"},
      {"?", "NULL", Kind::kNull, "!!null"},
      {"?", "nULL", Kind::kString, "!!str"},
      // Integers: bases, signs, underscores anywhere.
      {"?", "0", Kind::kInt, "!!int", 0},
      {"?", "010", Kind::kInt, "!!int", 8},
      {"?", "0o17", Kind::kInt, "!!int", 15},
      {"?", "0x1F", Kind::kInt, "!!int", 31},
      {"?", "-0x10", Kind::kInt, "!!int", -16},
      {"?", "0b1_01", Kind::kInt, "!!int", 5},
      {"?", "+12", Kind::kInt, "!!int", 12},
      {"?", "1__000_", Kind::kInt, "!!int", 1000},
      {"?", "-9223372036854775808", Kind::kInt, "!!int", -9223372036854775808.0},
      {"?", "9223372036854775808", Kind::kUint, "!!int", 9223372036854775808.0},
      {"?", "0x", Kind::kString, "!!str"},
      {"?", "0b2", Kind::kString, "!!str"},
      {"?", "12abc", Kind::kString, "!!str"},
      {"?", "_12", Kind::kString, "!!str"},
      // Floats, including what octal and int64 refuse.
      {"?", "08", Kind::kFloat, "!!float", 8},
      {"?", "7.9", Kind::kFloat, "!!float", 7.9},
      {"?", "1.", Kind::kFloat, "!!float", 1},
      {"?", "-.5", Kind::kFloat, "!!float", -0.5},
      {"?", ".5", Kind::kFloat, "!!float", 0.5},
      {"?", ".5_0e1", Kind::kFloat, "!!float", 5},
      {"?", "._5", Kind::kString, "!!str"},
      {"?", "1_000.5", Kind::kFloat, "!!float", 1000.5},
      {"?", "1e3", Kind::kFloat, "!!float", 1000},
      {"?", "-9223372036854775809", Kind::kFloat, "!!float", -9223372036854775809.0},
      {"?", "1e-400", Kind::kFloat, "!!float", 0},
      {"?", "1e400", Kind::kString, "!!str"},
      {"?", ".inf", Kind::kFloat, "!!float", kInf},
      {"?", "+.Inf", Kind::kFloat, "!!float", kInf},
      {"?", "-.INF", Kind::kFloat, "!!float", -kInf},
      {"?", ".iNF", Kind::kString, "!!str"},
      {"?", "inf", Kind::kString, "!!str"},
      {"?", "1e", Kind::kString, "!!str"},
      {"?", "1.2.3", Kind::kString, "!!str"},
      // Quoted, block and explicitly tagged scalars.
      {"!", "80", Kind::kString, "!!str"},
      {"!", "true", Kind::kString, "!!str"},
      {"tag:yaml.org,2002:str", "5", Kind::kString, "!!str"},
      {"tag:yaml.org,2002:int", "0x10", Kind::kInt, "!!int", 16},
      {"tag:yaml.org,2002:float", "5", Kind::kFloat, "!!float", 5},
      {"tag:yaml.org,2002:bool", "on", Kind::kBool, "!!bool", 1},
      {"!custom", "5", Kind::kString, "!custom"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tag) + " " + std::string(c.text));
    absl::StatusOr<Scalar> got = ResolveScalar(c.tag, c.text);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->tag, c.short_tag);
    switch (c.kind) {
      case Kind::kBool:
        EXPECT_EQ(got->b, c.number != 0);
        break;
      case Kind::kInt:
        EXPECT_EQ(static_cast<double>(got->i), c.number);
        break;
      case Kind::kUint:
        EXPECT_EQ(static_cast<double>(got->u), c.number);
        break;
      case Kind::kFloat:
        EXPECT_EQ(got->f, c.number);
        break;
      default:
        break;
    }
  }
}

TEST(ResolveScalar, NaN) {
  for (std::string_view text : {".nan", ".NaN", ".NAN"}) {
    SCOPED_TRACE(text);
    absl::StatusOr<Scalar> got = ResolveScalar("?", text);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->kind, Kind::kFloat);
    EXPECT_TRUE(std::isnan(got->f));
  }
}

TEST(ResolveScalar, ExplicitTagThatDoesNotFit) {
  struct Case {
    std::string_view tag;
    std::string_view text;
    std::string_view want;
  };
  const Case kCases[] = {
      {"tag:yaml.org,2002:int", "abc", "yaml: cannot decode !!str `abc` as a !!int"},
      {"tag:yaml.org,2002:int", "1.5", "yaml: cannot decode !!float `1.5` as a !!int"},
      {"tag:yaml.org,2002:bool", "1", "yaml: cannot decode !!int `1` as a !!bool"},
      {"tag:yaml.org,2002:float", "~", "yaml: cannot decode !!null `~` as a !!float"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    absl::StatusOr<Scalar> got = ResolveScalar(c.tag, c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(std::string(got.status().message()), c.want);
  }
}

}  // namespace
}  // namespace config::internal
