// One thread per connection: reads requests with Beast's parser, calls the
// handler and writes the answers, in order.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/http/http.h"
#include "base/http/internal.h"
#include "base/log/log.h"


namespace beast_http = boost::beast::http;

namespace http::internal {
namespace {

constexpr size_t kMaxHeaderBytes = (1u << 20) + 4096;
constexpr uint64_t kMaxBodyBytes = uint64_t{64} << 20;
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kFileChunk = 64 * 1024;

// The connection's socket as it is.
class PlainStream : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}

  size_t Read(char* buf, size_t n) override {
    ssize_t got;
    do {
      got = ::recv(fd_, buf, n, 0);
    } while (got < 0 && errno == EINTR);
    return got > 0 ? static_cast<size_t>(got) : 0;
  }

  bool Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  const int fd_;
};

bool IsTokenName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) !=
                                 std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

bool BodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// Up to `n` first bytes of the answer body, for sniffing its type.
std::string FirstBytes(const Response& w, size_t n) {
  std::string out = w.body().substr(0, n);
  for (const internal::BodyPart& p : w.tail()) {
    if (out.size() >= n) break;
    out += p.text.substr(0, n - out.size());
    if (p.file != nullptr && out.size() < n) {
      std::string buf(std::min<uint64_t>(n - out.size(), p.length), '\0');
      ssize_t got = ::pread(p.file->get(), buf.data(), buf.size(), p.offset);
      if (got > 0) out.append(buf.data(), static_cast<size_t>(got));
      if (got < static_cast<ssize_t>(buf.size())) break;
    }
  }
  return out;
}

// One client connection: requests in order, one answer each.
class Connection {
 public:
  Connection(Server::State& state, Stream& stream, std::string remote)
      : state_(state), stream_(stream), remote_(std::move(remote)) {}

  // Serves until the client leaves or the connection must close. Returns
  // whether to linger before closing (an answer asked for the close).
  bool Run() {
    while (true) {
      beast_http::request_parser<beast_http::string_body> p;
      p.header_limit(kMaxHeaderBytes);
      p.body_limit(kMaxBodyBytes);
      boost::beast::error_code ec;
      if (!Parse(p, /*header_only=*/true, ec)) return HandleReadError(ec);
      const auto& msg = p.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.remote_addr = remote_;
      int hosts = 0;
      for (const auto& f : msg) {
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        if (errors::EqualsIgnoreCase(req.headers.back().first, "Host")) ++hosts;
      }
      const int version = msg.version();
      if (version / 10 != 1) {
        return Reject("505 HTTP Version Not Supported", "unsupported protocol version");
      }
      if (version >= 11 && hosts == 0 && req.method != "CONNECT") {
        return Reject("400 Bad Request: missing required Host header");
      }
      if (hosts > 1) return Reject("400 Bad Request: too many Host headers");
      if (!internal::ParseTarget(req.target, &req).ok()) return Reject("400 Bad Request");

      bool keep_alive = msg.keep_alive();
      Response w;
      bool respond_now = false;
      if (const std::string* expect = req.Header("Expect")) {
        if (errors::EqualsIgnoreCase(*expect, "100-continue") && version >= 11) {
          if (!p.is_done() && !stream_.Write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
        } else {
          w.SetHeader("Connection", "close");
          w.SetStatus(417);
          respond_now = true;
        }
      }
      if (!respond_now) {
        if (!Parse(p, /*header_only=*/false, ec)) return HandleReadError(ec);
        req.body = std::move(p.get().body());
        if (req.method == "OPTIONS" && req.target == "*") {
          w.SetHeader("Content-Length", "0");
        } else {
          Call(req, w);
        }
      }
      if (const std::string* c = w.Header("Connection")) {
        if (errors::EqualsIgnoreCase(internal::TrimSpace(*c), "close")) keep_alive = false;
      }
      if (!WriteAnswer(req, version, keep_alive, w)) return false;
      if (!keep_alive) return true;
    }
  }

 private:
  // Feeds the parser until the header (or the whole message) is complete.
  // False with `ec` set on a parse error, with `ec` clear when the peer left.
  bool Parse(beast_http::request_parser<beast_http::string_body>& p,
             bool header_only, boost::beast::error_code& ec) {
    auto done = [&] { return header_only ? p.is_header_done() : p.is_done(); };
    while (!done()) {
      if (header_only) {
        // Some clients send an extra CRLF after a body. The parser keeps an
        // unfinished header unconsumed, so buf_ starts at the message.
        size_t blank = buf_.find_first_not_of("\r\n");
        buf_.erase(0, blank == std::string::npos ? buf_.size() : blank);
      }
      if (!buf_.empty()) {
        size_t used = 0;
        try {
          used = p.put(boost::asio::buffer(buf_.data(), buf_.size()), ec);
        } catch (const std::length_error&) {
          // Beast keeps a header name or value below 64 KiB and throws on a
          // longer one, well inside our limit for the header as a whole.
          ec = beast_http::error::header_limit;
          return false;
        }
        buf_.erase(0, used);
        if (ec == beast_http::error::need_more) {
          ec = {};
        } else if (ec) {
          return false;
        } else {
          continue;
        }
      }
      char chunk[kReadChunk];
      size_t n = stream_.Read(chunk, sizeof chunk);
      if (n == 0) {
        ec = {};
        return false;
      }
      buf_.append(chunk, n);
    }
    return true;
  }

  bool HandleReadError(const boost::beast::error_code& ec) {
    if (!ec) return false;  // the client went away; nobody to answer
    if (ec == beast_http::error::header_limit) {
      return Reject("431 Request Header Fields Too Large");
    }
    if (ec == beast_http::error::body_limit) {
      return Reject("413 Request Entity Too Large");
    }
    if (ec == beast_http::error::bad_version) {
      // A well-formed version other than 1.x is unsupported rather than bad.
      // The parser consumed nothing of the failed header, so its line is here.
      std::string_view line = std::string_view(buf_).substr(0, buf_.find("\r\n"));
      std::string_view v = line.substr(line.rfind(' ') + 1);
      if (v.size() == 8 && v.substr(0, 5) == "HTTP/" && std::isdigit(v[5]) && v[6] == '.' &&
          std::isdigit(v[7]) && v[5] != '1') {
        return Reject("505 HTTP Version Not Supported", "unsupported protocol version");
      }
    }
    return Reject("400 Bad Request");
  }

  // The minimal answer to a request we could not read, then close.
  bool Reject(std::string_view status, std::string_view body = {}) {
    stream_.Write(absl::StrFormat("HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                 "Connection: close\r\n\r\n%s",
                                 status, body.empty() ? status : body));
    return true;
  }

  void Call(const Request& req, Response& w) {
    try {
      state_.handler(req, w);
      return;
    } catch (const std::exception& e) {
      logging::Printf("http: panic serving %s: %s", remote_, e.what());
    } catch (...) {
      logging::Printf("http: panic serving %s: unknown exception", remote_);
    }
    w = Response();
    Error(w, "500 Internal Server Error", 500);
  }

  bool WriteAnswer(const Request& req, int version, bool keep_alive,
                   const Response& w) {
    const int status = w.status();
    const bool head = req.method == "HEAD";
    const bool body_allowed = BodyAllowed(status);
    std::vector<std::pair<std::string, std::string>> hs = w.headers();
    auto find = [&](std::string_view name) {
      return std::find_if(hs.begin(), hs.end(),
                          [&](const auto& h) { return errors::EqualsIgnoreCase(h.first, name); });
    };
    auto drop = [&](std::string_view name) {
      std::erase_if(hs, [&](const auto& h) { return errors::EqualsIgnoreCase(h.first, name); });
    };
    // Bodies are always sent whole with a length, never chunked.
    drop("Transfer-Encoding");
    const uint64_t size = w.BodySize();
    if (!body_allowed) {
      drop("Content-Length");
      if (status == 304) drop("Content-Type");
    } else {
      if (!head || size > 0 || find("Content-Length") == hs.end()) {
        drop("Content-Length");
        if (!head || size > 0) hs.emplace_back("Content-Length", absl::StrCat(size));
      }
      if (find("Content-Type") == hs.end() && size > 0) {
        hs.emplace_back("Content-Type", std::string(DetectContentType(FirstBytes(w, 512))));
      }
    }
    if (find("Date") == hs.end()) {
      hs.emplace_back("Date", internal::FormatHttpTime(absl::Now()));
    }
    drop("Connection");
    if (!keep_alive && version >= 11) hs.emplace_back("Connection", "close");
    if (keep_alive && version == 10) hs.emplace_back("Connection", "keep-alive");
    std::stable_sort(hs.begin(), hs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string text = StatusText(status).empty()
                           ? absl::StrCat("status code ", status)
                           : std::string(StatusText(status));
    std::string out =
        absl::StrFormat("HTTP/1.%d %03d %s\r\n", version >= 11 ? 1 : 0, status, text);
    for (auto& [k, v] : hs) {
      if (!IsTokenName(k)) continue;
      std::replace_if(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
      absl::StrAppendFormat(&out, "%s: %s\r\n", k, internal::TrimSpace(v));
    }
    out += "\r\n";
    const bool send_body = body_allowed && !head;
    if (send_body) out += w.body();
    if (!stream_.Write(out)) return false;
    if (!send_body) return true;
    for (const internal::BodyPart& part : w.tail()) {
      if (!stream_.Write(part.text)) return false;
      if (part.file != nullptr && !SendFileRange(*part.file, part.offset, part.length)) {
        return false;
      }
    }
    return true;
  }

  // A file that shrank since it was measured breaks the promised length, so
  // the connection must end.
  bool SendFileRange(const fsutil::Fd& file, uint64_t offset, uint64_t length) {
    std::string chunk(static_cast<size_t>(std::min<uint64_t>(length, kFileChunk)), '\0');
    while (length > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(length, chunk.size()));
      ssize_t n = ::pread(file.get(), chunk.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        logging::Printf("http: short read of a file answer to %s", remote_);
        return false;
      }
      if (!stream_.Write(std::string_view(chunk.data(), static_cast<size_t>(n)))) return false;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    return true;
  }

  Server::State& state_;
  Stream& stream_;
  const std::string remote_;
  std::string buf_;  // bytes read but not yet parsed; persists across requests
};

// Half-closes and drains what the client still sends for a while, so that
// the kernel does not reset the connection before the answer is read.
void LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  const absl::Time deadline = absl::Now() + absl::Milliseconds(500);
  char sink[4096];
  size_t drained = 0;
  while (drained < (256u << 10)) {
    int left = static_cast<int>(absl::ToInt64Milliseconds(deadline - absl::Now()));
    if (left <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, left) <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

}  // namespace

namespace {

// Serves the connection over TLS when the server has a context for it.
// Returns whether to linger before closing.
bool ServeStream(Server::State& state, int fd, std::string remote) {
  std::shared_ptr<ssl_ctx_st> ctx = state.tls ? state.tls() : nullptr;
  if (ctx == nullptr) {
    PlainStream plain(fd);
    return Connection(state, plain, std::move(remote)).Run();
  }
  TlsStream tls(ctx.get(), fd);
  if (absl::Status s = tls.Handshake(); !s.ok()) {
    logging::Printf("http: TLS handshake error from %s: %s", remote, s.message());
    return false;
  }
  bool linger = Connection(state, tls, std::move(remote)).Run();
  tls.Close();
  return linger;
}

}  // namespace

void ServeConnection(std::shared_ptr<Server::State> state, int fd, std::string remote) {
  bool linger = ServeStream(*state, fd, std::move(remote));
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->conns.erase(fd);
  }
  if (linger) LingeringClose(fd);
  ::close(fd);
  std::lock_guard<std::mutex> lock(state->mu);
  --state->active;
  state->idle.notify_all();
}

}  // namespace http::internal
