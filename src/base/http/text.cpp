// Path, URL, header and date texts of the HTTP layer.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/http/internal.h"

namespace http::internal {
namespace {

// Turns the raw texts of an HTTP exchange into checked values and back: paths, request targets,
// ranges, dates, header names and host addresses. The parsers report bad input through a bool or a
// status and write their output arguments only on success. ParseTarget decodes the path with
// PathUnescape and then runs PathEscape on the result to learn whether the original spelling must
// be kept. CleanRequestPath builds on CleanPath, and the date parser drives a small scanner whose
// fields are checked together at the end.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// '/' stays as the separator, while '%', '?' and '#' are escaped, so an escaped path can't be cut
// at a query or fragment and decodes back to the same bytes.
bool ShouldEscapeInPath(unsigned char c) {
  if (IsAlnum(c)) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/':
    case ':': case ';': case '=': case '@':
      return false;
    default:
      return true;
  }
}

bool IsTokenChar(unsigned char c) {
  if (IsAlnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                      "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday",
                                          "Wednesday", "Thursday", "Friday",
                                          "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                        "May", "Jun", "Jul", "Aug",
                                        "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text; every Take* consumes on success only.
struct Scanner {
  std::string_view s;
  bool Lit(std::string_view lit) {
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Reads exactly the given number of digits, so "07" with two digits gives 7 and "7:" fails. The
  // widths used here, at most four, can't overflow an int.
  bool Num(int digits, int* out) {
    if (s.size() < static_cast<size_t>(digits)) return false;
    int v = 0;
    for (int i = 0; i < digits; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(digits);
    *out = v;
    return true;
  }
  // Gives the index of the first name that prefixes the text, ignoring case. Months therefore come
  // out as 0 to 11, and callers add 1.
  template <size_t N>
  bool Name(const std::string_view (&names)[N], int* out) {
    for (size_t i = 0; i < N; ++i) {
      if (s.size() >= names[i].size() &&
          errors::EqualsIgnoreCase(s.substr(0, names[i].size()), names[i])) {
        s.remove_prefix(names[i].size());
        *out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // A failure partway leaves the cursor after the parts already read, so the caller must drop the
  // scanner and not retry with it.
  bool Clock(int* h, int* m, int* sec) {
    return Num(2, h) && Lit(":") && Num(2, m) && Lit(":") && Num(2, sec);
  }
};

// Writes *t only for a real date and time. Seconds stop at 59, so a leap second written as 60 is
// refused.
bool Assemble(int y, int mon, int d, int h, int m, int sec, absl::Time* t) {
  if (mon < 1 || mon > 12 || d < 1 || h > 23 || m > 59 || sec > 59) {
    return false;
  }
  // CivilDay normalises an overflowing day into the next month, turning 31 April into 1 May.
  // Comparing the fields afterwards exposes that, which saves a table of month lengths.
  absl::CivilDay day(y, mon, d);
  if (day.day() != d || day.month() != mon) return false;  // e.g. 31 Feb
  *t = absl::FromCivil(absl::CivilSecond(y, mon, d, h, m, sec),
                       absl::UTCTimeZone());
  return true;
}

}  // namespace

// Works on the text alone, without touching a file system. Empty and "." segments vanish, and so
// does a trailing slash. parts holds views into p, so nothing is copied until the join.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the last real segment. With none left it is dropped in a rooted path but
      // kept in a relative one: "/a/../../b" gives "/b", while "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

// Makes the path rooted before cleaning, so ".." can't climb above "/". CleanPath drops the
// trailing slash, which is put back here: "/a/b/../" gives "/a/".
std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = CleanPath(rooted);
  if (rooted.back() == '/' && np != "/") {
    // Keep the original when it only differs by its trailing slash, so that
    // "/a/" does not become "/a//".
    if (rooted.size() == np.size() + 1 && rooted.compare(0, np.size(), np) == 0) {
      np = rooted;
    } else {
      np += '/';
    }
  }
  return np;
}

bool PathUnescape(std::string_view in, std::string* out) {
  std::string r;
  r.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      r += in[i];
      continue;
    }
    // Both hex digits must be present: in "%4" the index i + 2 is 2, equal to the size, so it
    // fails.
    if (i + 2 >= in.size()) return false;
    int hi = Unhex(in[i + 1]), lo = Unhex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    r += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  *out = std::move(r);
  return true;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A '%' in the input
// becomes "%25", so text that is already escaped gets escaped again.
std::string PathEscape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (ShouldEscapeInPath(c)) {
      absl::StrAppendFormat(&out, "%%%02X", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string RelativeUrl(std::string_view path) {
  std::string escaped = PathEscape(path);
  // A colon in the first segment would make a browser read the text before it as a scheme.
  // PathEscape leaves colons alone, so "a:b/c" becomes "./a:b/c".
  std::string_view first = std::string_view(escaped).substr(0, escaped.find('/'));
  if (first.find(':') != std::string_view::npos) return "./" + escaped;
  return escaped;
}

// Both quote characters are replaced as well, so the result also fits inside a quoted attribute
// value.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// An existing '%' is left as it is, unlike in PathEscape, so text that already holds escapes is
// not escaped twice.
std::string HexEscapeNonAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80) {
      absl::StrAppendFormat(&out, "%%%02x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string FormatHttpTime(absl::Time t) {
  return absl::FormatTime("%a, %d %b %Y %H:%M:%S GMT", t, absl::UTCTimeZone());
}

// Tries three layouts, each with a new scanner from the start of the text. Once a layout fits, the
// answer of Assemble is final, even if it refuses the date. The weekday must be a known name but
// is not compared with the date.
bool ParseHttpTime(std::string_view s, absl::Time* t) {
  int wd, d, mon, y, h, m, sec;
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  Scanner a{s};
  if (a.Name(kDays, &wd) && a.Lit(", ") && a.Num(2, &d) && a.Lit(" ") &&
      a.Name(kMonths, &mon) && a.Lit(" ") && a.Num(4, &y) && a.Lit(" ") &&
      a.Clock(&h, &m, &sec) && a.Lit(" GMT") && a.s.empty()) {
    return Assemble(y, mon + 1, d, h, m, sec, t);
  }
  // "Monday, 02-Jan-06 15:04:05 MST"; any zone name reads as UTC.
  Scanner b{s};
  if (b.Name(kLongDays, &wd) && b.Lit(", ") && b.Num(2, &d) && b.Lit("-") &&
      b.Name(kMonths, &mon) && b.Lit("-") && b.Num(2, &y) && b.Lit(" ") &&
      b.Clock(&h, &m, &sec) && b.Lit(" ") && b.s.size() >= 3 &&
      std::all_of(b.s.begin(), b.s.end(),
                  [](char c) { return std::isupper(static_cast<unsigned char>(c)); })) {
    // Two-digit years pivot at 69: 69 gives 1969 and 68 gives 2068.
    y += y >= 69 ? 1900 : 2000;
    return Assemble(y, mon + 1, d, h, m, sec, t);
  }
  // "Mon Jan  2 15:04:05 2006"
  Scanner c{s};
  if (c.Name(kDays, &wd) && c.Lit(" ") && c.Name(kMonths, &mon) && c.Lit(" ")) {
    // The day is padded with a space here. A second space means one digit follows, as in "Jan  2";
    // otherwise two digits are needed, as in "Jan 12".
    bool day_ok = c.Lit(" ") ? c.Num(1, &d) : c.Num(2, &d);
    if (day_ok && c.Lit(" ") && c.Clock(&h, &m, &sec) && c.Lit(" ") &&
        c.Num(4, &y) && c.s.empty()) {
      return Assemble(y, mon + 1, d, h, m, sec, t);
    }
  }
  return false;
}

// Capitalises the first letter and each one after a hyphen, and lowers the rest: "content-TYPE"
// gives "Content-Type". A name that is empty or holds a non-token character comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(),
                   [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Expects the leading dot and compares the whole extension, so the order of the table doesn't
// matter. An unknown extension gives an empty view.
std::string_view TypeByExtension(std::string_view ext) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".zip", "application/zip"},
  };
  for (const Entry& e : kTypes) {
    if (errors::EqualsIgnoreCase(e.ext, ext)) return e.type;
  }
  return {};
}

// An empty header gives an empty list, which is not an error. Ranges keep the order of the header,
// and overlapping ones are not merged.
absl::StatusOr<std::vector<ByteRange>> ParseRange(std::string_view s,
                                                  int64_t size) {
  const absl::Status invalid = absl::InvalidArgumentError("invalid range");
  if (s.empty()) return std::vector<ByteRange>{};
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return invalid;
  s.remove_prefix(kPrefix.size());

  // A signed decimal that fits in 64 bits, as the header grammar's readers
  // commonly accept it.
  auto parse_int = [](std::string_view t, int64_t* v) {
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *v);
    return ec == std::errc() && end == t.data() + t.size();
  };

  std::vector<ByteRange> ranges;
  bool no_overlap = false;
  size_t pos = 0;
  // A trailing comma leaves pos equal to the size, which is still a valid start for substr and
  // yields an empty piece that is skipped. Without a further comma pos ends one past the size and
  // stops the loop.
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view ra = TrimSpace(s.substr(pos, comma - pos));
    pos = comma + 1;
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return invalid;
    std::string_view start = TrimSpace(ra.substr(0, dash));
    std::string_view end = TrimSpace(ra.substr(dash + 1));
    ByteRange r;
    if (start.empty()) {
      // "-N": the last N bytes.
      int64_t n;
      if (end.empty() || end[0] == '-' || !parse_int(end, &n) || n < 0) {
        return invalid;
      }
      // Asking for more than there is means the whole content. With size 1000, "-200" gives start
      // 800 and length 200, while "-5000" gives start 0 and length 1000.
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t i;
      if (!parse_int(start, &i) || i < 0) return invalid;
      // A start past the end is well formed but can't be served. It is only noted, since another
      // range in the list may still fit; the out-of-range error comes when none did.
      if (i >= size) {
        no_overlap = true;
        continue;
      }
      r.start = i;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        int64_t e;
        if (!parse_int(end, &e) || r.start > e) return invalid;
        // Both ends are inclusive and the last is clamped: with size 1000, "900-2000" becomes 900
        // to 999, length 100.
        if (e >= size) e = size - 1;
        r.length = e - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  if (no_overlap && ranges.empty()) {
    return absl::OutOfRangeError("invalid range: failed to overlap");
  }
  return ranges;
}

absl::Status ParseTarget(std::string_view target, Request* r) {
  const absl::Status bad = absl::InvalidArgumentError("invalid URI for request");
  if (target.empty()) return bad;
  // Control characters are refused before anything is split, so none written literally reaches the
  // path or query.
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return bad;
  }
  if (target == "*") {
    r->path = "*";
    r->raw_path.clear();
    r->query.clear();
    return absl::OkStatus();
  }
  std::string_view rest = target;
  // The query is cut off first, so a slash or "://" inside it can't affect the search for the
  // scheme and path.
  size_t q = rest.find('?');
  std::string_view query;
  if (q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // Absolute form: scheme "://" authority path.
    size_t i = 0;
    if (rest.empty() || !std::isalpha(static_cast<unsigned char>(rest[0]))) {
      return bad;
    }
    while (i < rest.size() &&
           (IsAlnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' ||
            rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (rest.substr(i, 3) != "://") return bad;
    rest.remove_prefix(i + 3);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string path;
  if (!PathUnescape(rest, &path)) return bad;
  // raw_path is filled only when escaping the decoded path doesn't give back the original.
  // "/a%20b" does, so raw_path stays empty; "/a%2Fb" decodes to "/a/b" and its spelling is kept.
  r->raw_path = PathEscape(path) == rest ? std::string() : std::string(rest);
  r->path = std::move(path);
  r->query = std::string(query);
  return absl::OkStatus();
}

absl::Status SplitHostPort(std::string_view address, std::string* host,
                           std::string* port) {
  auto err = [&](std::string_view why) {
    return absl::InvalidArgumentError(absl::StrFormat("address %s: %s", address, why));
  };
  // The last colon separates the port, so an IPv6 host needs brackets: "[::1]:80" gives "::1" and
  // "80", while a bare "::1" fails. Host and port may each be empty, and the port is not checked
  // to be a number.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return err("missing port in address");
  std::string_view h = address.substr(0, colon);
  if (!h.empty() && h[0] == '[') {
    if (h.back() != ']') return err("missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return err("too many colons in address");
  }
  *host = std::string(h);
  *port = std::string(address.substr(colon + 1));
  return absl::OkStatus();
}

}  // namespace http::internal
