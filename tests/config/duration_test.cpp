#include "config/duration.h"

#include <string_view>

#include "gtest/gtest.h"

namespace config::internal {
namespace {

TEST(ParseDuration, Cases) {
  const absl::Status kInvalid = absl::InvalidArgumentError("not a valid duration string");
  const absl::Status kOutOfRange = absl::InvalidArgumentError("duration out of range");
  struct Case {
    std::string_view in;
    absl::StatusOr<absl::Duration> want;
  };
  const Case kCases[] = {
      {"0", absl::ZeroDuration()},
      {"0s", absl::ZeroDuration()},
      {"30s", absl::Seconds(30)},
      {"90s", absl::Seconds(90)},
      {"2m", absl::Minutes(2)},
      {"1h30m", absl::Minutes(90)},
      {"500ms", absl::Milliseconds(500)},
      {"1s500ms", absl::Milliseconds(1500)},
      {"1d", absl::Hours(24)},
      {"1w", absl::Hours(24 * 7)},
      {"1y", absl::Hours(24 * 365)},
      {"1y1ms", absl::Hours(24 * 365) + absl::Milliseconds(1)},
      {"007m", absl::Minutes(7)},
      // Near misses.
      {"", kInvalid},
      {"s", kInvalid},
      {"ms", kInvalid},
      {"30", kInvalid},
      {"00", kInvalid},
      {"1hm", kInvalid},
      {"1h 30m", kInvalid},
      {" 1h", kInvalid},
      {"1h ", kInvalid},
      {"+1h", kInvalid},
      {"-1s", kInvalid},
      {"1.5h", kInvalid},
      {"1H", kInvalid},
      {"1us", kInvalid},
      {"1m1h", kInvalid},
      {"1ms1s", kInvalid},
      {"1s1s", kInvalid},
      {"1h30", kInvalid},
      // The int64 nanosecond range: 106751 days and a bit.
      {"106751d", absl::Hours(24 * 106751)},
      {"106752d", kOutOfRange},
      {"293y", kOutOfRange},
      {"292y52w", kOutOfRange},
      {"99999999999999999999ms", kOutOfRange},
      {"99999999999999999999x", kInvalid},
      {"293y1m1h", kInvalid},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseDuration(c.in), c.want);
  }
}

}  // namespace
}  // namespace config::internal
