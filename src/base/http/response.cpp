// Request and Response records, status texts, the error reply and redirects.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "base/http/http.h"
#include "base/http/internal.h"
#include "base/log/log.h"

namespace http {

using errors::EqualsIgnoreCase;

const std::string* Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return &v;
  }
  return nullptr;
}

void Response::SetStatus(int code) {
  if (committed_) {
    logging::Print("http: superfluous response.WriteHeader call");
    return;
  }
  status_ = code;
}

void Response::SetHeader(std::string name, std::string value) {
  if (committed_) return;
  // Drops the fields of this name in whatever case, so one value remains; AddHeader keeps them for
  // names that may repeat.
  DelHeader(name);
  headers_.emplace_back(internal::CanonicalHeaderKey(name), std::move(value));
}

void Response::AddHeader(std::string name, std::string value) {
  if (committed_) return;
  headers_.emplace_back(internal::CanonicalHeaderKey(name), std::move(value));
}

void Response::DelHeader(std::string_view name) {
  if (committed_) return;
  std::erase_if(headers_, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

const std::string* Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualsIgnoreCase(k, name)) return &v;
  }
  return nullptr;
}

// Reaches only the text ahead of tail_: once a file has been appended, text meant to follow it
// must go through Write.
std::string& Response::body() {
  Commit();
  return body_;
}

// Keeps text and files in call order. Write "a", AppendFile f, Write "b" leaves "a" in body_ and
// two parts in tail_: f with no text, then "b" with no file.
void Response::Write(std::string_view data) {
  Commit();
  if (tail_.empty()) {
    body_.append(data);
  } else if (tail_.back().file == nullptr) {
    tail_.back().text.append(data);
  } else {
    tail_.push_back({std::string(data), nullptr, 0, 0});
  }
}

// `file` must not be null, since a null file marks a part as text that can still grow. The range
// is taken as given and counted by BodySize unchecked.
void Response::AppendFile(std::shared_ptr<const fsutil::Fd> file,
                          uint64_t offset, uint64_t length) {
  Commit();
  // Within a part the text comes before the file, so a part holding only text can take this file
  // without changing the order.
  if (!tail_.empty() && tail_.back().file == nullptr) {
    tail_.back().file = std::move(file);
    tail_.back().offset = offset;
    tail_.back().length = length;
    return;
  }
  tail_.push_back({std::string(), std::move(file), offset, length});
}

uint64_t Response::BodySize() const {
  uint64_t n = body_.size();
  for (const internal::BodyPart& p : tail_) n += p.text.size() + p.length;
  return n;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

void Error(Response& w, std::string_view message, int code) {
  // A length set for the intended body would not fit the message written here. Headers and status
  // come before Write, which commits the response.
  w.DelHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetStatus(code);
  w.Write(message);
  w.Write("\n");
}

namespace {

// Whether `url` parses as a URL reference without scheme and host, i.e. one
// to resolve against the request path. Unparsable texts are sent unchanged.
bool IsLocalReference(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  std::string_view rest = url.substr(0, url.find('#'));
  std::string_view fragment =
      url.size() > rest.size() ? url.substr(rest.size() + 1) : std::string_view();
  // Only whether the escapes are well formed matters; the decoded text is not used.
  std::string scratch;
  if (!internal::PathUnescape(fragment, &scratch)) return false;
  // A scheme is letters, digits, "+-." up to a ':', starting with a letter.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      // No scheme starts this way, so the search ends; a ':' further on, as in "1a:b", is caught
      // by the first-segment test below.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing scheme
      return false;              // has a scheme
    }
    // Any other character rules out a scheme: in "/a:b" the '/' ends the search before the ':' is
    // seen.
    break;
  }
  // The query is cut off unchecked, so a malformed escape in it does not make the reference
  // unparsable.
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest[0] != '/') {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return false;
  }
  if (rest.substr(0, 2) == "//" && rest.substr(0, 3) != "///") return false;  // host
  return internal::PathUnescape(rest, &scratch);
}

}  // namespace

void Redirect(const Request& r, Response& w, std::string_view location,
              int code) {
  std::string url(location);
  if (IsLocalReference(url)) {
    std::string old_path = r.path.empty() ? "/" : r.path;
    if (url.empty() || url[0] != '/') {
      // Resolves against the directory of the request path: "../c?x=1" asked from "/a/b" becomes
      // "/a/../c?x=1", and "/c?x=1" after the cleaning below. With no '/' in the path, rfind gives
      // npos, npos + 1 is 0, and nothing is put in front.
      url = old_path.substr(0, old_path.rfind('/') + 1) + url;
    }
    std::string query;
    // Set aside so that cleaning leaves "//" or ".." inside the query alone.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // CleanPath drops the final slash. Without putting it back, the redirect of Mux::Serve from
    // "/a" to "/a/" would lead to "/a" again, without end.
    const bool trailing = !url.empty() && url.back() == '/';
    url = internal::CleanPath(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  // Read before the type is set below. A handler that chose its own type gets no body from here
  // and can write one itself.
  const bool had_type = w.Header("Content-Type") != nullptr;
  w.SetHeader("Location", internal::HexEscapeNonAscii(url));
  // HEAD gets the type that GET would get, but no body; other methods get neither.
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  w.SetStatus(code);
  if (!had_type && r.method == "GET") {
    // Written last, as Write commits the status and headers. The location can hold text from the
    // request, so quotes and angle brackets are escaped to keep it inside the attribute.
    w.Write(absl::StrCat("<a href=\"", internal::HtmlEscape(url), "\">",
                         std::string(StatusText(code)), "</a>.\n\n"));
  }
}

}  // namespace http
