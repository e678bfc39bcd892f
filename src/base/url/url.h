#ifndef PROMSPECT_BASE_URL_URL_H_
#define PROMSPECT_BASE_URL_URL_H_

// URL references parsed and printed by the rules operators know from the
// Prometheus tooling (Go's net/url): what such tools accept as an address is
// accepted here, with the same error texts, and printing gives the same text.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace url {

struct Userinfo {
  std::string username;  // unescaped
  std::string password;  // unescaped
  bool has_password = false;
};

struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // "9090" in "localhost:9090"
  std::optional<Userinfo> user;
  std::string host;      // "host" or "host:port", unescaped
  std::string path;      // unescaped
  std::string raw_path;  // the path as written, when it is not the default encoding of `path`
  bool omit_host = false;
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // as written, without "?"
  std::string fragment;      // unescaped
  std::string raw_fragment;

  // The reference as text ("http://user:pass@host:9090/prom?x=1").
  std::string String() const;
  // String() with a password, if any, shown as "xxxxx".
  std::string Redacted() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The host without port and without IPv6 brackets; the port or "".
  std::string Hostname() const;
  std::string Port() const;
};

// Parses a URL reference. Errors read `parse "<text>": <reason>`, for
// example `parse "1.2.3.4:9090": first path segment in URL cannot contain
// colon` or `parse "http://h:abc": invalid port ":abc" after host`.
absl::StatusOr<URL> Parse(std::string_view text);

// The address as written, with the password of its user information (if
// any) replaced by "xxxxx": "http://user:xxxxx@prom:9090". For every text
// that shows a configured address; unparsable text is redacted the same way.
std::string Redacted(std::string_view address);

// Lexical path cleaning: doubled slashes, "." and ".." steps removed; "" and
// a path that cleans to nothing give ".".
std::string CleanPath(std::string_view path);
// `base` and `elem` joined by "/" and cleaned; empty parts are skipped, and
// two empty parts give "".
std::string JoinPath(std::string_view base, std::string_view elem);

// Query component escaping: unreserved characters kept, blank as "+",
// everything else as %XX.
std::string QueryEscape(std::string_view s);
// The inverse; errors read `invalid URL escape "%zz"`.
absl::StatusOr<std::string> QueryUnescape(std::string_view s);

// Query or form parameters, in the order given.
using Values = std::vector<std::pair<std::string, std::string>>;
// "a=1&b=x+y", sorted by name (stable for repeated names), escaped.
std::string EncodeQuery(Values values);
// Splits "a=1&b=x+y" into unescaped pairs; a name holding ";" is refused.
absl::StatusOr<Values> ParseQuery(std::string_view query);

}  // namespace url

#endif  // PROMSPECT_BASE_URL_URL_H_
