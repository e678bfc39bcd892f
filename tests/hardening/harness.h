#ifndef PROMSPECT_TESTS_HARDENING_HARNESS_H_
#define PROMSPECT_TESTS_HARDENING_HARNESS_H_

// A live promspect process in a scratch directory (the repository's
// templates, a given configuration, an empty reports/), pointed at a scripted
// Prometheus, with raw-socket clients that never wait without a limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "fakes/http_client.h"
#include "fakes/process.h"
#include "gtest/gtest.h"

namespace hardening {

using fakes::Connect;

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes, `stop_at` appears (when not empty), or the
// deadline passes.
inline std::string ReadUntil(int fd, std::chrono::milliseconds timeout, std::string_view stop_at = {}) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (!stop_at.empty() && out.find(stop_at) != std::string::npos) break;
  }
  return out;
}

struct Answer {
  int status = 0;  // 0: no answer in time
  std::string head;
  std::string body;
  std::string raw;
  std::string Header(std::string_view name) const {
    std::string lower_head;
    for (char c : head) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n";
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += ":";
    size_t at = lower_head.find(key);
    if (at == std::string::npos) return "";
    size_t start = head.find_first_not_of(' ', at + key.size());
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// The first answer of a raw exchange.
inline Answer ParseAnswer(std::string raw) {
  Answer a;
  a.raw = std::move(raw);
  size_t end = a.raw.find("\r\n\r\n");
  if (end == std::string::npos || a.raw.compare(0, 5, "HTTP/") != 0) return a;
  a.head = a.raw.substr(0, end);
  a.body = a.raw.substr(end + 4);
  size_t sp = a.head.find(' ');
  if (sp == std::string::npos || !absl::SimpleAtoi(a.head.substr(sp + 1, 3), &a.status)) a.status = 0;
  return a;
}

// Sends `request` as is and reads the whole answer (the request should ask
// for the connection to close).
inline Answer Exchange(int port, std::string_view request,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  int fd = Connect(port);
  if (fd < 0) return {};
  SendAll(fd, request);
  std::string raw = ReadUntil(fd, timeout);
  ::close(fd);
  return ParseAnswer(std::move(raw));
}

inline Answer Get(int port, std::string_view target, std::string_view method = "GET",
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  return Exchange(port,
                  std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                  timeout);
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Text a sanitizer or a failed assertion leaves on standard error.
inline bool HasSanitizerReport(const std::string& log) {
  for (std::string_view mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                                "UndefinedBehaviorSanitizer", "runtime error:", "Assertion"}) {
    if (log.find(mark) != std::string::npos) return true;
  }
  return false;
}

// A server on 127.0.0.1 that reads each request's header and answers every
// one with the same raw bytes, then closes: for answers no well-behaved
// server sends (a body shorter than its Content-Length, a broken status line).
class RawServer {
 public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ReadUntil(fd, std::chrono::seconds(5), "\r\n\r\n");
        SendAll(fd, answer_);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  const std::string answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A scratch directory with config/, templates/ (copied from the repository)
// and reports/, and the promspect process started in it, listening on a port
// the OS chose (port()).
class Service {
 public:
  // `config` is the YAML text; `prometheus_url` goes in through the
  // environment.
  Service(const std::string& name, const std::string& config, const std::string& prometheus_url) {
    dir_ = std::filesystem::temp_directory_path() /
           ("promspect_hardening_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "reports");
    const char* src = std::getenv("PROMSPECT_SOURCE_DIR");
    std::filesystem::copy(std::filesystem::path(src ? src : ".") / "templates", dir_ / "templates",
                          std::filesystem::copy_options::recursive);
    std::ofstream(dir_ / "config/config.yaml") << config;
    // Port 0: the OS picks a free port, read back once the process listens.
    process_ = std::make_unique<fakes::Process>(
        std::vector<std::string>{fakes::PromspectBinary(), "-port", "0"}, dir_.string(),
        std::vector<std::string>{"PROMETHEUS_URL=" + prometheus_url, "TZ=UTC"});
    port_ = fakes::WaitForListeningPort(process_->pid(), std::chrono::seconds(30));
    started_ = port_ != 0 && process_->WaitForStderr("健康看板地址", std::chrono::seconds(30));
  }
  ~Service() {
    process_->Kill();
    std::filesystem::remove_all(dir_);
  }

  // Polls `done` every 20 ms; false when it is still false after `timeout`.
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  bool started() const { return started_; }
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  const std::filesystem::path& dir() const { return dir_; }
  std::string Log() const { return process_->Stderr(); }
  bool Running() { return process_->Wait(std::chrono::milliseconds(0)) == -1; }

  // Whether the log from byte `from` on holds `text`, waiting up to two
  // seconds for it (the log reaches the file a few milliseconds late).
  ::testing::AssertionResult LogHas(size_t from, const std::string& text) const {
    if (WaitFor([&] { return Log().find(text, from) != std::string::npos; }, std::chrono::seconds(2))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "log lacks \"" << text << "\":\n" << Log().substr(from, 4000);
  }

  // Stops the process with SIGTERM; true when it ended cleanly (exit status
  // 0, which under LeakSanitizer also means no leak) and its log holds no
  // sanitizer report.
  ::testing::AssertionResult StopCleanly() {
    if (!Running()) return ::testing::AssertionFailure() << "promspect died:\n" << Tail();
    process_->Signal(SIGTERM);
    int code = process_->Wait(std::chrono::seconds(30));
    if (code != 0) return ::testing::AssertionFailure() << "exit status " << code << ":\n" << Tail();
    if (HasSanitizerReport(Log())) return ::testing::AssertionFailure() << Tail();
    return ::testing::AssertionSuccess();
  }

  // The last part of the log, for failure messages.
  std::string Tail() const {
    std::string log = Log();
    return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
  }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<fakes::Process> process_;
  bool started_ = false;
};

}  // namespace hardening

#endif  // PROMSPECT_TESTS_HARDENING_HARNESS_H_
