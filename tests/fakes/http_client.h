/*
 * Makes blocking GET-style exchanges with a server on the loopback address and splits the raw
 * answer into status, headers and body. HttpDo gets a socket from Connect, sends a request without
 * a body, collects bytes until the stream ends and only then parses them into an HttpAnswer, whose
 * lookups ignore the case of header names.
 */
#ifndef PROMSPECT_TESTS_FAKES_HTTP_CLIENT_H_
#define PROMSPECT_TESTS_FAKES_HTTP_CLIENT_H_

// A minimal HTTP/1.1 client for tests: one request per connection, the answer
// read to the end of the stream.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"

namespace fakes {

// A connected TCP socket to 127.0.0.1:port, or -1.
inline int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const {
    // Headers keep the order of arrival, so of repeated names the first one wins.
    for (const auto& [k, v] : headers) {
      if (absl::AsciiStrToLower(k) == absl::AsciiStrToLower(std::string(name))) return v;
    }
    // An absent header and one with an empty value look the same here; Has tells them apart.
    return "";
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (absl::AsciiStrToLower(k) == absl::AsciiStrToLower(std::string(name))) return true;
    }
    return false;
  }
};

// Sends `method target` to 127.0.0.1:port with the extra header lines
// ("Name: value\r\n" each) and reads the whole answer.
inline HttpAnswer HttpDo(int port, std::string_view method, std::string_view target,
                         std::string_view extra_headers = "") {
  HttpAnswer answer;
  const int fd = Connect(port);
  if (fd < 0) return answer;
  // "Connection: close" asks the server to end the stream, which the receive loop below waits for,
  // as it has no timeout.
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, n);
  ::close(fd);
  // A stream that ends before the blank line leaves status 0, even if some bytes came.
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  std::vector<std::string> lines = absl::StrSplit(raw.substr(0, head_end), "\r\n");
  // "HTTP/1.1 404 Not Found" gives "HTTP/1.1", "404" and "Not Found"; the reason may be missing.
  std::vector<std::string> first = absl::StrSplit(lines[0], absl::MaxSplits(' ', 2));
  if (first.size() < 2 || !absl::SimpleAtoi(first[1], &answer.status)) return answer;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    answer.headers.emplace_back(lines[i].substr(0, colon),
                                std::string(absl::StripAsciiWhitespace(lines[i].substr(colon + 1))));
  }
  // The 4 skips the blank line's "\r\n\r\n"; a chunked body would keep its chunk sizes.
  answer.body = raw.substr(head_end + 4);
  return answer;
}

}  // namespace fakes

#endif  // PROMSPECT_TESTS_FAKES_HTTP_CLIENT_H_
