#ifndef PROMSPECT_BASE_UTF8_UTF8_H_
#define PROMSPECT_BASE_UTF8_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace utf8 {

// Decodes the UTF-8 sequence that starts at s[i]. Returns its length (1 to
// 4) and stores the code point in *rune, or returns 0 when the bytes there
// are not valid UTF-8 (overlong forms, surrogates and truncated sequences
// included).
inline size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t r, min;
  if (c < 0x80) {
    *rune = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2, r = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, r = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  *rune = r;
  return n;
}

}  // namespace utf8

#endif  // PROMSPECT_BASE_UTF8_UTF8_H_
