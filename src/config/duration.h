#ifndef PROMSPECT_CONFIG_DURATION_H_
#define PROMSPECT_CONFIG_DURATION_H_

// The duration notation of Prometheus ("30s", "1h30m", "500ms"), as the
// decoder in this module needs it. Not part of the module's interface.

#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace config::internal {

// One or more <digits><unit> with the units y (365d), w, d, h, m, s, ms, each
// at most once and from largest to smallest; "0" alone is zero. No sign, no
// fraction, no blanks. Fails with InvalidArgument "not a valid duration
// string", or "duration out of range" beyond about 292 years.
absl::StatusOr<absl::Duration> ParseDuration(std::string_view text);

}  // namespace config::internal

#endif  // PROMSPECT_CONFIG_DURATION_H_
