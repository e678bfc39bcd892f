#ifndef PROMSPECT_BASE_JSON_JSON_H_
#define PROMSPECT_BASE_JSON_JSON_H_

// A compact JSON writer for texts and numbers whose output may be placed
// inside an HTML script element as it is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {

// A JSON string: backslash and quote escaped; \b \f \n \r \t; other controls
// as \u00xx; <, >, & as \u003c, \u003e, \u0026; U+2028/U+2029 as \u2028,
// \u2029; bytes that are not valid UTF-8 as \ufffd.
void AppendString(std::string* out, std::string_view s);

// The shortest text that reads back as the same double: plain notation for
// magnitudes 0 and 1e-6 <= |v| < 1e21, otherwise exponent notation without
// leading exponent zeros (1e+21, 1e-7). Returns false, writing nothing, for
// NaN and the infinities, which JSON cannot express.
bool AppendNumber(std::string* out, double v);

// ["a","b"]; never null.
std::string StringArray(const std::vector<std::string_view>& items);

// [1,2.5,null]: an absent entry, and a NaN or infinite one, is written null.
std::string NumberArray(const std::vector<std::optional<double>>& items);

}  // namespace json

#endif  // PROMSPECT_BASE_JSON_JSON_H_
