// The listener and the accept loop.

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
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/http/http.h"
#include "base/http/internal.h"
#include "base/log/log.h"


namespace http {

using internal::AddrText;
using errors::ErrnoText;

Server::State::~State() {
  for (int fd : {listen_fd, wake_read, wake_write}) {
    if (fd >= 0) ::close(fd);
  }
}

namespace internal {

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

}  // namespace internal

namespace {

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
                                                       Handler handler, TlsContexts tls) {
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
  state->tls = std::move(tls);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() {
  Shutdown();
  std::map<uint64_t, std::thread> threads;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->idle.wait(lock, [&] { return state_->active == 0; });
    threads.swap(state_->threads);
    state_->ended.clear();
  }
  // Each has counted itself out and only returns; joining waits for its
  // thread-exit handlers too.
  for (auto& [id, t] : threads) t.join();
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
    std::vector<std::thread> ended;  // joined outside the lock
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      for (uint64_t id : st.ended) {
        auto it = st.threads.find(id);
        ended.push_back(std::move(it->second));
        st.threads.erase(it);
      }
      st.ended.clear();
      if (st.shut) {
        ::close(fd);
        stop = true;
      } else {
        st.conns.insert(fd);
        ++st.active;
        const uint64_t id = st.next_thread++;
        try {
          // Started under the lock, so the thread is in the table before it
          // can report its end.
          st.threads.emplace(id, std::thread([state = state_, fd, id, remote = AddrText(peer)] {
            internal::ServeConnection(state, fd, remote);
            std::lock_guard<std::mutex> lock(state->mu);
            state->ended.push_back(id);
          }));
        } catch (const std::system_error& e) {
          logging::Printf("http: starting a connection thread: %s", e.what());
          st.conns.erase(fd);
          --st.active;
          ::close(fd);
        }
      }
    }
    for (std::thread& t : ended) t.join();
    if (stop) return;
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
