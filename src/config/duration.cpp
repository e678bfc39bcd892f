#include "config/duration.h"

#include <cstdint>

#include "absl/status/status.h"

namespace config::internal {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanoseconds;
};

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSecond = 1000 * kMs;
constexpr uint64_t kDay = 24 * 3600 * kSecond;
// Largest first: a unit may only follow those before it here.
constexpr Unit kUnits[] = {
    {"y", 365 * kDay},   {"w", 7 * kDay}, {"d", kDay}, {"h", 3600 * kSecond},
    {"m", 60 * kSecond}, {"s", kSecond},  {"ms", kMs},
};
constexpr uint64_t kMaxNanoseconds = static_cast<uint64_t>(INT64_MAX);

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

absl::StatusOr<absl::Duration> ParseDuration(std::string_view text) {
  const absl::Status invalid = absl::InvalidArgumentError("not a valid duration string");
  const absl::Status out_of_range = absl::InvalidArgumentError("duration out of range");
  if (text == "0") return absl::ZeroDuration();
  if (text.empty()) return invalid;
  uint64_t total = 0;
  size_t next_unit = 0;  // index into kUnits of the largest unit still allowed
  bool overflow = false;
  while (!text.empty()) {
    size_t i = 0;
    uint64_t value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Keeps reading past an overflow so that a malformed rest still counts
      // as malformed rather than as out of range.
      if (value > (UINT64_MAX - 9) / 10) overflow = true;
      value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (i == 0) return invalid;
    text.remove_prefix(i);
    size_t j = 0;
    while (j < text.size() && !IsDigit(text[j])) ++j;
    const std::string_view unit = text.substr(0, j);
    text.remove_prefix(j);
    size_t u = next_unit;
    while (u < std::size(kUnits) && kUnits[u].name != unit) ++u;
    if (u == std::size(kUnits)) return invalid;  // unknown, repeated or out of order
    next_unit = u + 1;
    if (overflow || value > kMaxNanoseconds / kUnits[u].nanoseconds) {
      overflow = true;
      continue;
    }
    total += value * kUnits[u].nanoseconds;
    if (total > kMaxNanoseconds) overflow = true;
  }
  if (overflow) return out_of_range;
  return absl::Nanoseconds(static_cast<int64_t>(total));
}

}  // namespace config::internal
