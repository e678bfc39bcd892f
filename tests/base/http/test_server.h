#ifndef PROMSPECT_TESTS_BASE_HTTP_TEST_SERVER_H_
#define PROMSPECT_TESTS_BASE_HTTP_TEST_SERVER_H_

// A server fixture for the http tests; they talk to it with the raw-socket
// client of tests/support, which checks the server's bytes rather than
// trusting them.

#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "base/http/http.h"
#include "gtest/gtest.h"

namespace http_test {

// What the case tables expect of a header an answer lacks.
inline constexpr std::string_view kAbsent = "<absent>";

// A server on 127.0.0.1 with an OS-chosen port, serving on its own thread.
class TestServer {
 public:
  explicit TestServer(http::Handler h, http::ServerOptions options = {}) {
    auto s = http::Server::Listen("127.0.0.1:0", std::move(h), std::move(options));
    if (!s.ok()) {
      ADD_FAILURE() << s.status();
      return;
    }
    server_ = *std::move(s);
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~TestServer() { Stop(); }
  // Shuts the server down and waits for it; the destructor does it too.
  void Stop() {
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

#endif  // PROMSPECT_TESTS_BASE_HTTP_TEST_SERVER_H_
