#ifndef PROMSPECT_BASE_TMPL_TRANSITIONS_H_
#define PROMSPECT_BASE_TMPL_TRANSITIONS_H_

// The transition functions of the context tracker, split between the HTML
// side (context.cpp) and the script and style side (script_context.cpp).
// Each reads a prefix of `s`, stores its length in *n and returns the context
// after it; `base` is the offset of `s` in the template, for error positions.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/tmpl/internal.h"

namespace tmpl::internal {

using Transition = Context (*)(Context c, std::string_view s, int base, size_t* n);

Context TURL(Context c, std::string_view s, int base, size_t* n);
Context TJS(Context c, std::string_view s, int base, size_t* n);
// JS strings, template literals and regexp literals.
Context TJSDelimited(Context c, std::string_view s, int base, size_t* n);
Context TBlockCmt(Context c, std::string_view s, int base, size_t* n);
Context TLineCmt(Context c, std::string_view s, int base, size_t* n);
Context TCSS(Context c, std::string_view s, int base, size_t* n);
// CSS strings and url(...).
Context TCSSStr(Context c, std::string_view s, int base, size_t* n);

bool IsHtmlSpace(char c);
bool IsAsciiAlpha(char c);
bool IsAsciiAlnum(char c);
char Lower(char c);
std::string LowerText(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
size_t EatSpace(std::string_view s, size_t i);
size_t FindAny(std::string_view s, std::string_view set, size_t from = 0);
// The start of s, quoted, for error messages.
std::string Clip(std::string_view s);

}  // namespace tmpl::internal

#endif  // PROMSPECT_BASE_TMPL_TRANSITIONS_H_
