#ifndef PROMSPECT_TESTS_BASE_HTTP_TEST_CLIENT_H_
#define PROMSPECT_TESTS_BASE_HTTP_TEST_CLIENT_H_

// A raw-socket HTTP/1.1 client and a server fixture for the http tests. The
// client parses answers itself so that the server's bytes are checked, not
// trusted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "gtest/gtest.h"

namespace http_test {

struct Reply {
  std::string status_line;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header (case-insensitive), or "<absent>".
  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return "<absent>";
  }
  bool Has(std::string_view name) const { return Get(name) != "<absent>"; }
};

// One TCP connection to 127.0.0.1:port.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "connect to port " << port << " failed";
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one answer. `head`: the request was HEAD, so no body follows.
  // nullopt if the connection ended before a whole answer came.
  std::optional<Reply> Read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Reply r;
    std::string_view h(buf_.data(), end);
    size_t eol = h.find("\r\n");
    r.status_line = std::string(h.substr(0, eol));
    if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
    std::string_view rest = eol == std::string_view::npos ? "" : h.substr(eol + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
      size_t colon = line.find(':');
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    buf_.erase(0, end + 4);
    const bool no_body = head || r.status == 304 || r.status == 204 ||
                         (r.status >= 100 && r.status < 200);
    if (no_body) return r;
    if (r.Has("Content-Length")) {
      size_t n = std::stoull(r.Get("Content-Length"));
      while (buf_.size() < n) {
        if (!Fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      while (Fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // Whether the server closes the connection (EOF) within a few seconds.
  bool Closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }

  // Everything until the server closes.
  std::string ReadToClose() {
    while (Fill()) {
    }
    return std::exchange(buf_, std::string());
  }

 private:
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
inline Reply Fetch(int port, std::string_view method, std::string_view target,
                   std::string_view extra_headers = "") {
  Conn c(port);
  c.Send(std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: t\r\n" + std::string(extra_headers) + "\r\n");
  std::optional<Reply> r = c.Read(method == "HEAD");
  if (!r) {
    ADD_FAILURE() << "no answer to " << method << " " << target;
    return Reply{};
  }
  return *r;
}

// A server on 127.0.0.1 with an OS-chosen port, serving on its own thread.
class TestServer {
 public:
  explicit TestServer(http::Handler h) {
    auto s = http::Server::Listen("127.0.0.1:0", std::move(h));
    if (!s.ok()) {
      ADD_FAILURE() << s.status();
      return;
    }
    server_ = *std::move(s);
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~TestServer() {
    if (server_ == nullptr) return;
    server_->Shutdown();
    thread_.join();
    server_.reset();
  }
  int port() const { return server_ ? server_->port() : 0; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace http_test

#endif  // PROMSPECT_TESTS_BASE_HTTP_TEST_CLIENT_H_
