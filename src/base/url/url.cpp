#include "base/url/url.h"

#include <algorithm>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "base/textform/textform.h"

namespace url {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9');
}

bool IsHex(char c) { return ('0' <= c && c <= '9') || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F'); }

unsigned char Unhex(char c) {
  if ('0' <= c && c <= '9') return static_cast<unsigned char>(c - '0');
  if ('a' <= c && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// Whether `c` must be percent-encoded in the component `mode`. The sets are
// those of RFC 3986 as the Prometheus tooling applies them, so that printing
// a parsed address gives back the familiar text.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

absl::Status EscapeError(std::string_view s) {
  return absl::InvalidArgumentError(absl::StrFormat("invalid URL escape %s", textform::Quote(s)));
}

absl::StatusOr<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, 3));
      }
      std::string_view seq = s.substr(i, 3);
      // In a host only non-ASCII bytes may be escaped, except "%25", which
      // introduces an IPv6 zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && seq != "%25") return EscapeError(seq);
      if (mode == Mode::kZone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (seq != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) return EscapeError(seq);
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return absl::InvalidArgumentError(
          absl::StrFormat("invalid character %s in host name", textform::Quote(s.substr(i, 1))));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return '0' <= c && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ContainsControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < ' ' || c == 0x7f;
  });
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

absl::StatusOr<SchemeSplit> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z')) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return absl::InvalidArgumentError("missing protocol scheme");
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

absl::StatusOr<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return absl::InvalidArgumentError("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return absl::InvalidArgumentError(
          absl::StrFormat("invalid port %s after host", textform::Quote(colon_port)));
    }
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      absl::StatusOr<std::string> before = Unescape(host.substr(0, zone), Mode::kHost);
      if (!before.ok()) return before.status();
      absl::StatusOr<std::string> zone_text = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!zone_text.ok()) return zone_text.status();
      absl::StatusOr<std::string> after = Unescape(host.substr(close), Mode::kHost);
      if (!after.ok()) return after.status();
      return *before + *zone_text + *after;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return absl::InvalidArgumentError(
          absl::StrFormat("invalid port %s after host", textform::Quote(colon_port)));
    }
  }
  return Unescape(host, Mode::kHost);
}

absl::Status ParseAuthority(std::string_view authority, URL* u) {
  size_t at = authority.rfind('@');
  absl::StatusOr<std::string> host =
      ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.status();
  u->host = std::move(*host);
  if (at == std::string_view::npos) return absl::OkStatus();

  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return absl::InvalidArgumentError("net/url: invalid userinfo");
  Userinfo user;
  size_t colon = userinfo.find(':');
  absl::StatusOr<std::string> name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name.ok()) return name.status();
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    absl::StatusOr<std::string> password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    // The escape error would quote a piece of the password.
    if (!password.ok()) return absl::InvalidArgumentError("net/url: invalid userinfo");
    user.password = std::move(*password);
    user.has_password = true;
  }
  u->user = std::move(user);
  return absl::OkStatus();
}

absl::Status SetPath(std::string_view p, URL* u) {
  absl::StatusOr<std::string> path = Unescape(p, Mode::kPath);
  if (!path.ok()) return path.status();
  u->path = std::move(*path);
  if (Escape(u->path, Mode::kPath) == p) {
    u->raw_path.clear();
  } else {
    u->raw_path = std::string(p);
  }
  return absl::OkStatus();
}

absl::Status SetFragment(std::string_view f, URL* u) {
  absl::StatusOr<std::string> fragment = Unescape(f, Mode::kFragment);
  if (!fragment.ok()) return fragment.status();
  u->fragment = std::move(*fragment);
  if (Escape(u->fragment, Mode::kFragment) == f) {
    u->raw_fragment.clear();
  } else {
    u->raw_fragment = std::string(f);
  }
  return absl::OkStatus();
}

// Everything of the reference except the fragment.
absl::StatusOr<URL> ParseReference(std::string_view raw) {
  if (ContainsControl(raw)) return absl::InvalidArgumentError("net/url: invalid control character in URL");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  absl::StatusOr<SchemeSplit> split = SplitScheme(raw);
  if (!split.ok()) return split.status();
  u.scheme = std::string(split->scheme);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](char c) { return ('A' <= c && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string_view rest = split->rest;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque ("localhost:9090").
      u.opaque = std::string(rest);
      return u;
    }
    // A relative path whose first segment holds a colon would read as a
    // scheme ("1.2.3.4:9090").
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return absl::InvalidArgumentError("first path segment in URL cannot contain colon");
    }
  }

  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (absl::Status s = ParseAuthority(authority, &u); !s.ok()) return s;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omit_host = true;
  }
  if (absl::Status s = SetPath(rest, &u); !s.ok()) return s;
  return u;
}

// Whether the text reads as a reference, fragment included.
bool Parses(std::string_view text) {
  size_t hash = text.find('#');
  absl::StatusOr<URL> u = ParseReference(text.substr(0, hash));
  if (!u.ok()) return false;
  return hash == std::string_view::npos || SetFragment(text.substr(hash + 1), &*u).ok();
}

// The address in the message has its password masked: parse errors reach
// the log, replies and the checker's output. A reason that quotes a piece of
// the text ("invalid port \":pa\" after host" out of "http://u:pa/ss@h")
// is, for a text that holds a password, the reason the masked text gives;
// when that one parses, the fault lay in the password itself.
absl::Status ParseError(std::string_view text, const absl::Status& cause) {
  const std::string shown = Redacted(text);
  std::string reason(cause.message());
  // A reason that quotes nothing cannot show the password.
  if (shown != text && reason.find('"') != std::string::npos) {
    size_t hash = shown.find('#');
    absl::StatusOr<URL> again = ParseReference(std::string_view(shown).substr(0, hash));
    absl::Status second = again.status();
    if (again.ok() && hash != std::string::npos) second = SetFragment(std::string_view(shown).substr(hash + 1), &*again);
    reason = second.ok() ? "net/url: invalid userinfo" : std::string(second.message());
  }
  return absl::Status(cause.code(), absl::StrFormat("parse %s: %s", textform::Quote(shown), reason));
}

std::string UserinfoString(const Userinfo& user) {
  std::string s = Escape(user.username, Mode::kUserPassword);
  if (user.has_password) {
    s.push_back(':');
    s += Escape(user.password, Mode::kUserPassword);
  }
  return s;
}

}  // namespace

absl::StatusOr<URL> Parse(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view reference = text.substr(0, hash);
  absl::StatusOr<URL> u = ParseReference(reference);
  if (!u.ok()) return ParseError(reference, u.status());
  if (hash == std::string_view::npos) return u;
  if (absl::Status s = SetFragment(text.substr(hash + 1), &*u); !s.ok()) return ParseError(text, s);
  return u;
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    absl::StatusOr<std::string> p = Unescape(raw_path, Mode::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    absl::StatusOr<std::string> f = Unescape(raw_fragment, Mode::kFragment);
    if (f.ok() && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool authority = false;
    if ((!scheme.empty() || !host.empty() || user) && !(omit_host && host.empty() && !user)) {
      if (!host.empty() || !path.empty() || user) {
        out += "//";
        authority = true;
      }
      if (user) {
        out += UserinfoString(*user);
        out.push_back('@');
      }
      if (!host.empty()) out += Escape(host, Mode::kHost);
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    if (!authority && p.starts_with("//")) {
      // Without an authority a path must not start with two slashes: the
      // printed form would read back with its first segment as the host.
      p.replace(1, 1, "%2F");
    }
    if (out.empty()) {
      // A first segment with a colon would read as a scheme.
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += EscapedFragment();
  }
  return out;
}

std::string URL::Redacted() const {
  if (!user || !user->has_password) return ::url::Redacted(String());  // an opaque "u:p@h" as well
  URL copy = *this;
  copy.user->password = "xxxxx";
  return copy.String();
}

std::string URL::Hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return "";
}

std::string Redacted(std::string_view address) {
  // Works on the text as written, so that nothing but the password changes.
  // The user information starts after the first "//" when a colon comes
  // right before it (whatever precedes that: "ht tp://u:p@h" hides its
  // password too) or the text starts with it; else at the start, since
  // "user:pass@host:9090" reads as scheme "user" with an opaque rest and
  // still carries a password.
  size_t start = 0;
  if (size_t slashes = address.find("//");
      slashes != std::string_view::npos && (slashes == 0 || address[slashes - 1] == ':')) {
    start = slashes + 2;
  }
  size_t at = std::string_view::npos;
  if (Parses(address)) {
    // The authority ends at the first "/", "?" or "#": an "@" after it
    // belongs to the path or the query.
    std::string_view authority = address.substr(start);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    at = authority.rfind('@');
    if (at != std::string_view::npos) at += start;
  } else {
    // A text that does not parse may hold any character in its password:
    // everything up to the last "@" may be part of it.
    at = address.rfind('@');
    if (at != std::string_view::npos && at < start) at = std::string_view::npos;
  }
  if (at == std::string_view::npos) return std::string(address);
  size_t colon = address.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, start + colon + 1));
  out += "xxxxx";
  out += address.substr(at);
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // `dotdot` is where ".." stops backtracking: after the root, or after the
  // leading ".." steps of a relative path.
  size_t dotdot = out.size();
  size_t r = 0;
  const size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view base, std::string_view elem) {
  if (base.empty()) return elem.empty() ? std::string() : CleanPath(elem);
  if (elem.empty()) return CleanPath(base);
  std::string joined(base);
  joined.push_back('/');
  joined += elem;
  return CleanPath(joined);
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

absl::StatusOr<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

std::string EncodeQuery(Values values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : values) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(name);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

absl::StatusOr<Values> ParseQuery(std::string_view query) {
  Values values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      return absl::InvalidArgumentError("invalid semicolon separator in query");
    }
    size_t eq = pair.find('=');
    absl::StatusOr<std::string> name = QueryUnescape(pair.substr(0, eq));
    if (!name.ok()) return name.status();
    absl::StatusOr<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value.ok()) return value.status();
    values.emplace_back(std::move(*name), std::move(*value));
  }
  return values;
}

}  // namespace url
