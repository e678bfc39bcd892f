// Raw bytes into one server connection: the request parser, the router and
// the file server of the reports route. Every input must end the connection
// without a crash, and no answer may carry a file from outside the served
// directory.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/http/http.h"
#include "base/http/internal.h"

namespace {

constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-REPORTS-DIRECTORY";

// A directory "<tmp>/root" with reports/ (a report, a nested directory) and
// a secret file beside reports/ that must never be served.
const http::Handler& Router() {
  static const http::Handler* handler = [] {
    char dir_template[] = "/tmp/http_fuzz.XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (dir == nullptr) std::abort();
    std::filesystem::path root(dir);
    std::filesystem::create_directories(root / "reports/sub");
    std::ofstream(root / "reports/inspection_report_20240101_080000.html") << "<!DOCTYPE html><p>r</p>\n";
    std::ofstream(root / "reports/sub/a b.txt") << "nested\n";
    std::ofstream(root / "secret.txt") << kSecret << "\n";
    std::ofstream(root / "reportsX") << kSecret << "\n";
    auto* mux = new http::Mux();
    mux->Handle("/reports/", http::StripPrefix("/reports/", http::FileServer((root / "reports").string())));
    mux->Handle("/status", [](const http::Request& r, http::Response& w) { w.Write("<!DOCTYPE html>ok\n"); });
    mux->Handle("/getreport", [](const http::Request& r, http::Response& w) {
      http::Redirect(r, w, "/reports/inspection_report_20240101_080000.html", 303);
    });
    return new http::Handler(mux->AsHandler());
  }();
  return *handler;
}

// A plain search kept out of the comparison tracing, so that the fuzzer is
// not led to type the secret into a request path, which answers may echo.
__attribute__((no_sanitize("coverage"))) bool HoldsSecret(std::string_view text) {
  for (size_t i = 0; i + kSecret.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < kSecret.size() && text[i + k] == kSecret[k]) ++k;
    if (k == kSecret.size()) return true;
  }
  return false;
}

// The input with its percent escapes decoded once, as the server decodes a
// path: a redirect to the cleaned path may spell out what the input escaped.
__attribute__((no_sanitize("coverage"))) std::string PercentDecoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();

  std::string answer;
  std::thread client([&] {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (!in.empty()) {
      ssize_t n = ::send(fds[1], in.data(), in.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      in.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fds[1], SHUT_WR);
    char buf[65536];
    for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  });
  http::internal::ServeSocket(Router(), fds[0], "127.0.0.1:1");  // closes fds[0]
  client.join();
  ::close(fds[1]);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (HoldsSecret(answer) && !HoldsSecret(input) && !HoldsSecret(PercentDecoded(input))) {
    __builtin_trap();
  }
  return 0;
}
