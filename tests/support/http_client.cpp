#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "absl/strings/numbers.h"
#include "absl/time/clock.h"

namespace support {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Fills in the status line and the header lines from `head` (the bytes up to
// the empty line); false when it is not the head of an HTTP answer.
bool ParseHead(std::string_view head, HttpAnswer* a) {
  if (head.substr(0, 5) != "HTTP/") return false;
  const size_t eol = head.find("\r\n");
  a->status_line = std::string(head.substr(0, eol));
  const size_t space = a->status_line.find(' ');
  if (space == std::string::npos || !absl::SimpleAtoi(a->status_line.substr(space + 1, 3), &a->status)) {
    a->status = 0;
    return false;
  }
  std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    // A line without a colon is kept whole as a name, for a test to see.
    const size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    a->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

// How many body bytes follow the head of `a`; nullopt: all up to the close.
std::optional<size_t> BodyLength(const HttpAnswer& a, bool head) {
  if (head || a.status == 204 || a.status == 304 || (a.status >= 100 && a.status < 200)) return 0;
  size_t length = 0;
  if (!a.Has("Content-Length") || !absl::SimpleAtoi(a.Header("Content-Length"), &length)) return std::nullopt;
  return length;
}

}  // namespace

std::string HttpAnswer::Header(std::string_view name, std::string_view absent) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return std::string(absent);
}

bool HttpAnswer::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return SameName(h.first, name); });
}

HttpAnswer ParseAnswer(std::string_view bytes, bool head) {
  HttpAnswer a;
  a.raw = std::string(bytes);
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos || !ParseHead(bytes.substr(0, end), &a)) {
    HttpAnswer none;
    none.raw = std::move(a.raw);
    return none;
  }
  std::optional<size_t> length = BodyLength(a, head);
  a.body = std::string(bytes.substr(end + 4, length.value_or(std::string_view::npos)));
  return a;
}

HttpConnection::HttpConnection(int port, absl::Duration timeout) : deadline_(absl::Now() + timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // A server that stops reading cannot hold up a send for longer either.
  const timeval send_limit = absl::ToTimeval(timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), deadline_(other.deadline_), buf_(std::move(other.buf_)) {}

bool HttpConnection::Send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return fd_ >= 0;
}

bool HttpConnection::Fill() {
  if (fd_ < 0) return false;
  const absl::Duration left = deadline_ - absl::Now();
  if (left <= absl::ZeroDuration()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(left)) + 1) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<HttpAnswer> HttpConnection::Read(bool head) {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  HttpAnswer probe;
  if (!ParseHead(std::string_view(buf_).substr(0, end), &probe)) {
    // Not HTTP: no framing to go by, so everything so far is the answer.
    return ParseAnswer(std::exchange(buf_, std::string()), head);
  }
  std::optional<size_t> length = BodyLength(probe, head);
  size_t total;
  if (length.has_value()) {
    total = end + 4 + *length;
    while (buf_.size() < total) {
      if (!Fill()) return std::nullopt;
    }
  } else {
    while (Fill()) {
    }
    // Only the close ends such an answer; the deadline does not.
    if (absl::Now() >= deadline_) return std::nullopt;
    total = buf_.size();
  }
  HttpAnswer a = ParseAnswer(std::string_view(buf_).substr(0, total), head);
  buf_.erase(0, total);
  return a;
}

std::string HttpConnection::ReadToClose() {
  while (Fill()) {
  }
  return std::exchange(buf_, std::string());
}

void HttpConnection::StopSending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool HttpConnection::Closed(absl::Duration within) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(within))) <= 0) return false;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

std::string Request(std::string_view method, std::string_view target, std::string_view extra_headers) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  request.append(extra_headers).append("\r\n");
  return request;
}

HttpAnswer Fetch(int port, std::string_view method, std::string_view target, std::string_view extra_headers,
                 absl::Duration timeout) {
  HttpConnection connection(port, timeout);
  if (!connection.Send(Request(method, target, extra_headers))) return {};
  std::optional<HttpAnswer> answer = connection.Read(method == "HEAD");
  if (!answer.has_value()) {
    HttpAnswer none;
    none.raw = connection.ReadToClose();  // for failure messages
    return none;
  }
  // Only now: a server may take a close before its answer for a client
  // that went away.
  connection.StopSending();
  return ParseAnswer(answer->raw + connection.ReadToClose());
}

HttpAnswer Exchange(int port, std::string_view request, absl::Duration timeout) {
  HttpConnection connection(port, timeout);
  connection.Send(request);  // a server may answer and close before it has read everything
  return ParseAnswer(connection.ReadToClose());
}

}  // namespace support
