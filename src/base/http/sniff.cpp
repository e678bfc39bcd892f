// Content-type sniffing after the WHATWG MIME sniffing rules: the first 512
// bytes are matched against signatures in a fixed order, text last.

#include <cstdint>
#include <string_view>

#include "base/http/http.h"

namespace http {
namespace {

// Names a content type from the leading bytes of a body by trying signatures in turn and returning
// on the first hit. HTML tags and the XML opening are looked for after leading white space, while
// the other signatures are tested from byte 0. Plain prefixes, masked patterns, HTML tags and MP4
// boxes have their own matchers. When nothing matches, a scan for control bytes decides between
// plain text and the octet-stream fallback.
constexpr size_t kSniffLen = 512;
constexpr std::string_view kHtml = "text/html; charset=utf-8";

bool IsWs(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}
// Bytes that may end a tag name.
bool IsTagEnd(unsigned char c) { return c == ' ' || c == '>'; }

using namespace std::string_view_literals;

// Tags that mark HTML when the text starts with them, case-insensitively.
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
    "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
    "<B",             "<BODY", "<BR",    "<P",     "<!--",
};

// A mask byte of 0xFF makes a position count and 0x00 skips it. The mask must be at least as long
// as pat, and pat must be zero wherever the mask is, because the masked data is compared with pat
// as it stands.
struct Masked {
  std::string_view mask, pat, type;
};
struct Exact {
  std::string_view sig, type;
};

bool MatchMasked(const Masked& m, std::string_view data) {
  if (data.size() < m.pat.size()) return false;
  for (size_t i = 0; i < m.pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pat[i])) {
      return false;
    }
  }
  return true;
}

bool StartsWith(std::string_view data, std::string_view sig) {
  return data.substr(0, sig.size()) == sig;
}

bool MatchHtml(std::string_view tag, std::string_view data) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = tag[i];
    unsigned char d = data[i];
    // Clearing bit 0x20 folds ASCII lower case to upper, so 'h' (0x68) becomes 'H' (0x48). Only
    // letter positions are folded; '<' and '!' must match exactly.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  // Without this byte "<B" would also match text such as "<bar".
  return IsTagEnd(data[tag.size()]);
}

bool MatchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto* u = reinterpret_cast<const unsigned char*>(data.data());
  // The big-endian size covers the whole box, header included. The box must fit in the data, which
  // the caller has cut to kSniffLen, so a longer one is rejected.
  uint32_t box = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) |
                 (uint32_t{u[2]} << 8) | uint32_t{u[3]};
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands lie four bytes apart from offset 8. Three bytes are compared, so "mp41" and "mp42" both
  // match. As box is a multiple of 4 within the data, substr never starts past the end.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, as do bytes from
// 0x80 up, so UTF-8 passes.
bool LooksBinary(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) ||
        (b >= 0x1C && b <= 0x1F)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The returned views point at string literals, so they outlive data. An empty body matches no
// signature and ends as UTF-8 plain text.
std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t first = 0;
  while (first < data.size() && IsWs(data[first])) ++first;
  const std::string_view text = data.substr(first);

  for (std::string_view tag : kHtmlTags) {
    if (MatchHtml(tag, text)) return kHtml;
  }
  if (MatchMasked({"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, ""}, text)) {
    return "text/xml; charset=utf-8";
  }
  static constexpr Exact kDocs[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
  };
  for (const Exact& e : kDocs) {
    if (StartsWith(data, e.sig)) return e.type;
  }
  // Bytes with a zero mask still count towards the length, so these need at least four bytes of
  // data.
  static constexpr Masked kBoms[] = {
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
  };
  for (const Masked& m : kBoms) {
    if (MatchMasked(m, data)) return m.type;
  }
  static constexpr Exact kImages[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
  };
  for (const Exact& e : kImages) {
    if (StartsWith(data, e.sig)) return e.type;
  }
  if (MatchMasked({"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                   "RIFF\x00\x00\x00\x00WEBPVP"sv, ""},
                  data)) {
    return "image/webp";
  }
  if (StartsWith(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (StartsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";

  // The literals are split before "AIFF" and "AVI " because a hex escape takes every hex digit
  // that follows, and 'A' is one. The sv suffix keeps embedded zero bytes, where a conversion from
  // a plain literal would stop at the first.
  static constexpr Masked kMedia[] = {
      {"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00" "WAVE"sv, "audio/wave"},
  };
  for (const Masked& m : kMedia) {
    if (MatchMasked(m, data)) return m.type;
  }
  if (MatchMp4(data)) return "video/mp4";
  if (StartsWith(data, "\x1A\x45\xDF\xA3")) return "video/webm";

  // 34 bytes of anything, then "LP".
  static constexpr std::string_view kEotMask =
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\xFF\xFF"sv;
  static constexpr std::string_view kEotPat =
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "LP"sv;
  if (MatchMasked({kEotMask, kEotPat, ""}, data)) {
    return "application/vnd.ms-fontobject";
  }
  static constexpr Exact kOthers[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const Exact& e : kOthers) {
    if (StartsWith(data, e.sig)) return e.type;
  }
  if (!LooksBinary(text)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace http
