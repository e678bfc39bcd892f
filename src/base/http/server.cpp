// The listener, the accept loop and one thread per connection that reads
// requests with Beast's parser and writes the answers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "base/http/http.h"
#include "base/http/internal.h"
#include "base/log/log.h"

namespace beast_http = boost::beast::http;

namespace http {

struct Server::State {
  Handler handler;
  int listen_fd = -1;
  int wake_read = -1;   // Shutdown writes a byte to wake_write so that a
  int wake_write = -1;  // poll in Serve returns.
  std::string listen_text;  // "[::]:8091", for accept errors

  std::mutex mu;
  std::condition_variable idle;
  bool shut = false;          // guarded by mu
  std::set<int> conns;        // guarded by mu; open connection sockets
  int active = 0;             // guarded by mu; connection threads alive

  ~State() {
    for (int fd : {listen_fd, wake_read, wake_write}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

namespace {

// Go-style errno texts: "address already in use".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

constexpr size_t kMaxHeaderBytes = (1u << 20) + 4096;
constexpr uint64_t kMaxBodyBytes = uint64_t{64} << 20;
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kFileChunk = 64 * 1024;

std::string AddrText(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    port = ntohs(a->sin_port);
    return absl::StrFormat("%s:%d", ip, port);
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  port = ntohs(a->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, sizeof ip);
    return absl::StrFormat("%s:%d", ip, port);
  }
  ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
  return absl::StrFormat("[%s]:%d", ip, port);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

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
  Connection(Server::State& state, int fd, std::string remote)
      : state_(state), fd_(fd), remote_(std::move(remote)) {}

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
        if (internal::EqualFold(req.headers.back().first, "Host")) ++hosts;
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
        if (internal::EqualFold(*expect, "100-continue") && version >= 11) {
          if (!p.is_done() && !SendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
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
        if (internal::EqualFold(internal::TrimSpace(*c), "close")) keep_alive = false;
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
        size_t used = p.put(boost::asio::buffer(buf_.data(), buf_.size()), ec);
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
      ssize_t n;
      do {
        n = ::recv(fd_, chunk, sizeof chunk, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        ec = {};
        return false;
      }
      buf_.append(chunk, static_cast<size_t>(n));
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
    SendAll(fd_, absl::StrFormat("HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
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
                          [&](const auto& h) { return internal::EqualFold(h.first, name); });
    };
    auto drop = [&](std::string_view name) {
      std::erase_if(hs, [&](const auto& h) { return internal::EqualFold(h.first, name); });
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
    if (!SendAll(fd_, out)) return false;
    if (!send_body) return true;
    for (const internal::BodyPart& part : w.tail()) {
      if (!SendAll(fd_, part.text)) return false;
      if (part.file != nullptr && !SendFileRange(*part.file, part.offset, part.length)) {
        return false;
      }
    }
    return true;
  }

  // A file that shrank since it was measured breaks the promised length, so
  // the connection must end.
  bool SendFileRange(const internal::Fd& file, uint64_t offset, uint64_t length) {
    std::string chunk(static_cast<size_t>(std::min<uint64_t>(length, kFileChunk)), '\0');
    while (length > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(length, chunk.size()));
      ssize_t n = ::pread(file.get(), chunk.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        logging::Printf("http: short read of a file answer to %s", remote_);
        return false;
      }
      if (!SendAll(fd_, std::string_view(chunk.data(), static_cast<size_t>(n)))) return false;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    return true;
  }

  Server::State& state_;
  const int fd_;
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

void ServeConnection(std::shared_ptr<Server::State> state, int fd, std::string remote) {
  bool linger = Connection(*state, fd, std::move(remote)).Run();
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

// A bound, listening socket for `ss`, or -1 with the failing step and errno.
int OpenListener(const sockaddr_storage& ss, socklen_t len, bool dual_stack,
                 const char** op, int* err) {
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *op = "socket";
    *err = errno;
    return -1;
  }
  int one = 1, zero = 0;
  // Failing to set either option only changes restart or dual-stack
  // behaviour; bind reports what matters.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual_stack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    *op = "bind";
  } else if (::listen(fd, SOMAXCONN) != 0) {
    *op = "listen";
  } else {
    return fd;
  }
  *err = errno;
  ::close(fd);
  return -1;
}

absl::Status ListenError(std::string_view addr, std::string_view op, int err) {
  std::string msg = absl::StrFormat("listen tcp %s: %s: %s", addr, op, ErrnoText(err));
  if (err == EADDRINUSE) return absl::UnavailableError(msg);
  if (err == EACCES || err == EPERM) return absl::PermissionDeniedError(msg);
  return absl::InternalError(msg);
}

}  // namespace

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

absl::StatusOr<std::unique_ptr<Server>> Server::Listen(std::string_view address,
                                                       Handler handler) {
  std::string host, port_text;
  if (absl::Status s = internal::SplitHostPort(address, &host, &port_text); !s.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("listen tcp: ", s.message()));
  }
  int port = 0;
  if (!port_text.empty()) {
    if (std::all_of(port_text.begin(), port_text.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      port = port_text.size() > 5 ? 65536 : std::stoi(port_text);
      if (port > 65535) {
        return absl::InvalidArgumentError(
            absl::StrFormat("listen tcp: address %s: invalid port", port_text));
      }
    } else {
      servent se, *res = nullptr;
      char buf[1024];
      if (::getservbyname_r(port_text.c_str(), "tcp", &se, buf, sizeof buf, &res) != 0 ||
          res == nullptr) {
        return absl::InvalidArgumentError(
            absl::StrFormat("listen tcp: lookup tcp/%s: unknown port", port_text));
      }
      port = ntohs(static_cast<uint16_t>(res->s_port));
    }
  }

  sockaddr_storage ss{};
  socklen_t len = 0;
  bool dual_stack = false;
  auto set_v4 = [&](const in_addr& a) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr = a;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sin;
  };
  auto set_v6 = [&](const in6_addr& a) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = a;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sin6;
  };
  in_addr a4;
  in6_addr a6;
  if (host.empty()) {
    set_v6(in6addr_any);
    dual_stack = true;
  } else if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    set_v4(a4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    set_v6(a6);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      return absl::NotFoundError(
          absl::StrFormat("listen tcp: lookup %s: %s", host, ::gai_strerror(rc)));
    }
    // Prefer IPv4, as most resolvers list it for "localhost" too.
    const addrinfo* pick = res;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    if (pick->ai_family == AF_INET) {
      set_v4(reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr);
    } else {
      set_v6(reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
    }
    ::freeaddrinfo(res);
  }
  std::string addr_text = host.empty() ? absl::StrCat(":", port) : AddrText(ss);

  int err = 0;
  const char* op = nullptr;
  int fd = OpenListener(ss, len, dual_stack, &op, &err);
  if (fd < 0 && dual_stack &&
      (err == EAFNOSUPPORT || err == EPROTONOSUPPORT || err == EADDRNOTAVAIL)) {
    // No IPv6 on this host: every interface means every IPv4 interface.
    set_v4(in_addr{htonl(INADDR_ANY)});
    dual_stack = false;
    fd = OpenListener(ss, len, false, &op, &err);
  }
  if (fd < 0) return ListenError(addr_text, op, err);
  auto state = std::make_shared<State>();
  state->listen_fd = fd;
  state->listen_text = host.empty() ? absl::StrCat(dual_stack ? "[::]" : "0.0.0.0", ":", port)
                                    : addr_text;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return ListenError(addr_text, "pipe", errno);  // State closes the socket
  }
  state->wake_read = pipe_fds[0];
  state->wake_write = pipe_fds[1];
  state->handler = std::move(handler);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() {
  Shutdown();
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->active == 0; });
}

int Server::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return 0;
  }
  if (ss.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

void Server::Serve() {
  State& st = *state_;
  int backoff_ms = 0;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(st.mu);
      if (st.shut) return;
    }
    pollfd pfds[2] = {{st.listen_fd, POLLIN, 0}, {st.wake_read, POLLIN, 0}};
    if (backoff_ms > 0) {
      // Waiting out a resource shortage; Shutdown still wakes us.
      ::poll(&pfds[1], 1, backoff_ms);
      pfds[1].revents = 0;
    }
    if (::poll(pfds, 2, -1) < 0) continue;
    if (pfds[1].revents != 0) continue;  // re-check shut
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int fd = ::accept4(st.listen_fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      {
        std::lock_guard<std::mutex> lock(st.mu);
        if (st.shut) return;
      }
      backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
      logging::Printf("http: Accept error: accept tcp %s: accept4: %s; retrying in %dms",
                      st.listen_text, ErrnoText(err), backoff_ms);
      continue;
    }
    backoff_ms = 0;
    int one = 1;
    // Answers are written whole; delaying small segments only adds latency.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard<std::mutex> lock(st.mu);
      if (st.shut) {
        ::close(fd);
        return;
      }
      st.conns.insert(fd);
      ++st.active;
    }
    try {
      std::thread(ServeConnection, state_, fd, AddrText(peer)).detach();
    } catch (const std::system_error& e) {
      logging::Printf("http: starting a connection thread: %s", e.what());
      std::lock_guard<std::mutex> lock(st.mu);
      st.conns.erase(fd);
      --st.active;
      ::close(fd);
    }
  }
}

void Server::Shutdown() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->shut) return;
  state_->shut = true;
  // Refuses new connections at once; the descriptor stays open until the
  // server is destroyed so that Serve never polls a reused number.
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  char b = 1;
  // The pipe is empty and non-blocking; a failed write can only mean it is
  // already full, which wakes Serve all the same.
  (void)!::write(state_->wake_write, &b, 1);
  for (int fd : state_->conns) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace http
