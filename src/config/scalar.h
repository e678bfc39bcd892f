#ifndef PROMSPECT_CONFIG_SCALAR_H_
#define PROMSPECT_CONFIG_SCALAR_H_

// YAML 1.1 resolution of one scalar, as the decoder in this module needs it.
// Not part of the module's interface.

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace config::internal {

struct Scalar {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString };
  Kind kind = Kind::kString;
  // The tag in its short form, as error messages show it: "!!str", "!!int",
  // "!!float", "!!bool", "!!null", or an unknown tag as written.
  std::string tag;
  bool b = false;
  int64_t i = 0;   // kInt
  uint64_t u = 0;  // kUint: a whole number above the int64 range
  double f = 0;    // kFloat
};

// `tag` is the node's tag as yaml-cpp reports it: "?" for a plain scalar, "!"
// for a quoted or block one, otherwise the resolved explicit tag. Fails only
// when an explicit !!int, !!float or !!bool does not fit its text
// ("yaml: cannot decode !!str `abc` as a !!int").
absl::StatusOr<Scalar> ResolveScalar(std::string_view tag, std::string_view text);

// "tag:yaml.org,2002:str" → "!!str"; anything else unchanged.
std::string ShortTag(std::string_view tag);

}  // namespace config::internal

#endif  // PROMSPECT_CONFIG_SCALAR_H_
