// The configuration loader over arbitrary YAML text: any input gives a
// configuration or an error, never a crash, leak or hang.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<config::Config> c = config::Parse(text);
  if (c.ok()) {
    // Decoding twice gives the same result.
    absl::StatusOr<config::Config> again = config::Parse(text);
    if (!again.ok() || !(*again == *c)) __builtin_trap();
  }
  return 0;
}
