// The configuration loader over arbitrary YAML text: any input gives a
// configuration or an error, never a crash, leak or hang.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

namespace {

// The same configuration, where a number that is NaN in both counts as equal:
// `.nan` is a valid threshold, and NaN never equals itself.
bool SameConfig(config::Config a, config::Config b) {
  if (a.MetricTypes.size() != b.MetricTypes.size()) return false;
  for (size_t t = 0; t < a.MetricTypes.size(); ++t) {
    auto& ma = a.MetricTypes[t].Metrics;
    auto& mb = b.MetricTypes[t].Metrics;
    if (ma.size() != mb.size()) return false;
    for (size_t m = 0; m < ma.size(); ++m) {
      if (std::isnan(ma[m].Threshold) && std::isnan(mb[m].Threshold)) {
        ma[m].Threshold = mb[m].Threshold = 0;
      }
      auto& wa = ma[m].WarningThreshold;
      auto& wb = mb[m].WarningThreshold;
      if (wa && wb && std::isnan(*wa) && std::isnan(*wb)) wa = wb = 0.0;
    }
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<config::Config> c = config::Parse(text);
  if (c.ok()) {
    // Decoding twice gives the same result.
    absl::StatusOr<config::Config> again = config::Parse(text);
    if (!again.ok() || !SameConfig(*again, *c)) __builtin_trap();
  }
  return 0;
}
