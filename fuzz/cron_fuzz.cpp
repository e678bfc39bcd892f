// The schedule parser over arbitrary expressions; an accepted schedule must
// give a next run after the start (or none) without looping forever.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "absl/time/time.h"
#include "base/cron/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view expr(reinterpret_cast<const char*>(data), size);
  static const absl::TimeZone kZone = [] {
    absl::TimeZone z;
    if (!absl::LoadTimeZone("America/New_York", &z)) z = absl::UTCTimeZone();
    return z;
  }();
  auto s = cron::internal::Parse(expr, kZone);
  if (!s.ok()) return 0;
  absl::Time t = absl::FromUnixSeconds(1700000000);
  for (int i = 0; i < 3; ++i) {
    absl::Time next = (*s)->Next(t);
    if (next == absl::InfinitePast() || next == absl::InfiniteFuture()) break;
    if (next <= t) __builtin_trap();  // a schedule must move forward
    t = next;
  }
  return 0;
}
