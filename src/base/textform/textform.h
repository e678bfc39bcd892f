#ifndef PROMSPECT_BASE_TEXTFORM_TEXTFORM_H_
#define PROMSPECT_BASE_TEXTFORM_TEXTFORM_H_

// Default text forms of values, as the process log and the templates print
// them.

#include <string>
#include <string_view>
#include <vector>

namespace textform {

// The default form of a 64-bit float: the fewest digits that read back as the
// same value; plain notation for decimal exponents -4..5 (80, 0.9, 123456.5),
// otherwise d.ddde±XX (1e+06, 1e-05, 1.7976931348623157e+308); "NaN", "+Inf",
// "-Inf".
std::string Float(double v);
void AppendFloat(std::string* out, double v);

// A measured value as the report page shows it: two decimals, then a space
// and the unit when there is one ("88.28 %", "-638.38 GiB", "3.00");
// "NaN", "+Inf", "-Inf" as Float writes them.
std::string Measure(double v, std::string_view unit);

// The fewest digits that read back as the same value, never in exponent
// notation (0.5, 12, 1000000000000000000000, 0.0000001); "NaN", "+Inf", "-Inf".
std::string PlainFloat(double v);
void AppendPlainFloat(std::string* out, double v);

// A threshold or level as people write one in a configuration: PlainFloat
// from 1e-6 up to 1e15 in magnitude (1500000, 0.00005, 85), Float beyond
// (1e+21), then a space and the unit when there is one ("1500000 条").
std::string Level(double v, std::string_view unit);

// A double-quoted text with backslash escapes for quotes, backslashes,
// control and non-printable characters; invalid UTF-8 bytes as \xHH.
std::string Quote(std::string_view s);
void AppendQuote(std::string* out, std::string_view s);

// Text from outside (label names and values, answers of other servers,
// query texts, request paths) as the log shows it: unchanged but for control
// characters, which are written as escapes ("\r", "\n", "\t", "\x00",
// "\x1b", "\u0085", "\u2028"), so that it can neither start a line of its
// own nor drive a terminal. Invalid UTF-8 is kept as it is.
std::string Inert(std::string_view s);
void AppendInert(std::string* out, std::string_view s);

// "[a b c]".
std::string TextList(const std::vector<std::string>& items);

}  // namespace textform

#endif  // PROMSPECT_BASE_TEXTFORM_TEXTFORM_H_
