// The listener and the accept loop.

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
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

#include <boost/asio/post.hpp>


namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using internal::AddrText;
using errors::ErrnoText;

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

// Memory is handed back to the system a while after a burst of closes (this
// many connections), at most once per delay.
constexpr int kClosesBeforeTrim = 16;
constexpr std::chrono::seconds kTrimDelay{1};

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

void Accept(Server::State& st);
void AwaitClient(Server::State& st);

// After a failed accept: waits out the shortage, then accepts again.
void RetryAccept(Server::State& st, int err) {
  st.backoff_ms = st.backoff_ms == 0 ? 5 : std::min(st.backoff_ms * 2, 1000);
  logging::Printf("http: Accept error: accept tcp %s: accept4: %s; retrying in %dms",
                  st.listen_text, ErrnoText(err), st.backoff_ms);
  st.accept_retry->expires_after(std::chrono::milliseconds(st.backoff_ms));
  st.accept_retry->async_wait([&st](boost::system::error_code ec) {
    if (ec) return;  // cancelled by Shutdown
    Accept(st);
  });
}

// One accept at a time, on st.accept_strand; the next one is started here
// unless the connection cap is reached, in which case Closed starts it.
void Accept(Server::State& st) {
  st.acceptor->async_accept(
      asio::make_strand(st.ioc), [&st](boost::system::error_code ec, tcp::socket socket) {
        if (ec) {
          std::lock_guard<std::mutex> lock(st.mu);
          if (st.shut) {
            st.accepting = false;
            return;
          }
        }
        if (ec == asio::error::operation_aborted || ec == asio::error::connection_aborted ||
            ec == asio::error::try_again || ec == asio::error::interrupted || ec.value() == EPROTO) {
          Accept(st);
          return;
        }
        if (ec) {
          RetryAccept(st, ec.value());
          return;
        }
        st.backoff_ms = 0;
        bool more = false, full = false;
        {
          std::lock_guard<std::mutex> lock(st.mu);
          ++st.open;
          more = !st.shut && (st.options.max_connections <= 0 || st.open < st.options.max_connections);
          full = !st.shut && !more;
          // With the cap reached, the wait for the next client goes on.
          st.accepting = more || full;
        }
        boost::system::error_code ignored;
        // Answers are written whole; delaying small segments only adds
        // latency. Failing to set it costs only that.
        socket.set_option(tcp::no_delay(true), ignored);
        tcp::endpoint peer = socket.remote_endpoint(ignored);
        sockaddr_storage ss{};
        std::memcpy(&ss, peer.data(), std::min<size_t>(peer.size(), sizeof ss));
        internal::StartSession(st, std::move(socket), AddrText(ss));
        if (more) Accept(st);
        if (full) AwaitClient(st);
      });
}

// With the cap reached: once a client waits in the backlog, a spare
// connection closes to make way for it, and Closed accepts again. When no
// connection is spare, the next one to become spare closes instead.
void AwaitClient(Server::State& st) {
  st.acceptor->async_wait(tcp::acceptor::wait_read, [&st](boost::system::error_code ec) {
    std::shared_ptr<internal::Session> victim;
    bool accept = false;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      if (st.shut) {
        st.accepting = false;
        return;
      }
      if (st.open < st.options.max_connections) {
        accept = true;  // one closed meanwhile
      } else if (!ec) {
        bool found = false;
        victim = st.TakeSpareLocked(&found);
        st.room_wanted = !found;
        st.accepting = false;  // Closed accepts again
      } else {
        st.accepting = false;  // Closed accepts again
      }
    }
    if (accept) return Accept(st);
    if (victim) victim->Abort();
  });
}

// Blocks SIGPIPE on the running thread while it lives, so that a write to a
// peer that hung up (sendfile and TLS writes have no MSG_NOSIGNAL) fails
// with EPIPE instead of ending the process; what such writes left pending
// is taken before the old mask returns.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigset_t pipe = Pipe();
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~NoSigpipe() {
    sigset_t pipe = Pipe();
    const timespec now{};
    while (sigtimedwait(&pipe, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  static sigset_t Pipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
  }
  sigset_t old_;
};

}  // namespace

Server::State::State(Handler h, ServerOptions o)
    : handler(std::move(h)),
      options(std::move(o)),
      workers(options.worker_threads),
      work(asio::make_work_guard(ioc)) {}

Server::State::~State() {
  workers.Stop();
  trim_timer.reset();
  accept_retry.reset();
  acceptor.reset();
}

void Server::State::Closed(internal::Session* s) {
  bool resume = false, trim = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = sessions.find(s); it != sessions.end()) {
      if (it->second.spare_since != 0) spare.erase(it->second.spare_since);
      sessions.erase(it);
    }
    --open;
    if (!shut && !accepting && acceptor.has_value() &&
        (options.max_connections <= 0 || open < options.max_connections)) {
      accepting = resume = true;
      room_wanted = false;
    }
    if (++closed_since_trim >= kClosesBeforeTrim && !trim_due && !shut && trim_timer.has_value()) {
      trim = trim_due = true;
    }
  }
  if (resume) asio::post(accept_strand, [this] { Accept(*this); });
  if (trim) {
    asio::post(accept_strand, [this] {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (shut) return;  // no timer may hold the I/O threads once shut
      }
      trim_timer->expires_after(kTrimDelay);
      trim_timer->async_wait([this](boost::system::error_code ec) {
        if (ec) return;  // cancelled by Shutdown
        {
          std::lock_guard<std::mutex> lock(mu);
          trim_due = false;
          closed_since_trim = 0;
        }
        // The buffers of closed connections were freed into the arenas of
        // the threads that served them, where they stay unless handed back.
        malloc_trim(0);
      });
    });
  }
}

bool Server::State::SetSpare(internal::Session* s, bool is_spare) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = sessions.find(s);
  // Not registered (a connection served on the caller's thread, or one
  // dropped at shutdown): nothing waits for it to make way.
  if (it == sessions.end()) return !shut;
  Entry& e = it->second;
  if (is_spare) {
    if (room_wanted) {
      room_wanted = false;
      e.spare_since = 0;  // it closes now
      return false;
    }
    if (e.spare_since == 0) {
      e.spare_since = ++spare_seq;
      spare.emplace(e.spare_since, s);
    }
    return true;
  }
  // Chosen to make way before it could start serving.
  if (e.spare_since == 0) return false;
  spare.erase(e.spare_since);
  e.spare_since = 0;
  return true;
}

std::shared_ptr<internal::Session> Server::State::TakeSpareLocked(bool* found) {
  *found = false;
  if (spare.empty()) return nullptr;
  auto first = spare.begin();
  auto it = sessions.find(first->second);
  spare.erase(first);
  *found = true;
  if (it == sessions.end()) return nullptr;
  it->second.spare_since = 0;
  // Null when it is ending already: it makes way all the same.
  return it->second.session.lock();
}

namespace internal {

void WorkerPool::Submit(std::function<void()> job) {
  if (max_threads_ <= 0) {
    job();
    return;
  }
  std::vector<std::thread> retired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;  // the job, and what it holds, goes after the lock
    retired.swap(retired_);
    queue_.push_back(std::move(job));
    if (idle_ < static_cast<int>(queue_.size()) && static_cast<int>(threads_.size()) < max_threads_) {
      try {
        std::thread t([this] { Work(); });
        std::thread::id id = t.get_id();
        threads_.emplace(id, std::move(t));
      } catch (const std::system_error& e) {
        // The threads there are take the job in turn.
        logging::Printf("http: starting a worker thread: %s", e.what());
        ready_.notify_one();
      }
    } else {
      ready_.notify_one();
    }
  }
  JoinRetired(std::move(retired));
}

void WorkerPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    ++idle_;
    bool woken = ready_.wait_for(lock, retire_after_, [&] { return stopped_ || !queue_.empty(); });
    --idle_;
    if (stopped_) return;
    if (!woken) {
      if (static_cast<int>(threads_.size()) <= keep_) continue;
      // Hand this thread's handle to whoever takes the lock next; it has
      // ended by the time they join it, or ends while they wait.
      auto self = threads_.find(std::this_thread::get_id());
      retired_.push_back(std::move(self->second));
      threads_.erase(self);
      return;
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job held goes before the lock is taken again
    lock.lock();
  }
}

int WorkerPool::Threads() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(threads_.size());
}

void WorkerPool::JoinRetired(std::vector<std::thread> retired) {
  for (std::thread& t : retired) t.join();
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    threads.swap(retired_);
    for (auto& [id, t] : threads_) threads.push_back(std::move(t));
    threads_.clear();
  }
  ready_.notify_all();
  JoinRetired(std::move(threads));
}

}  // namespace internal

absl::StatusOr<std::unique_ptr<Server>> Server::Listen(std::string_view address,
                                                       Handler handler, ServerOptions options) {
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
  auto state = std::make_unique<State>(std::move(handler), std::move(options));
  state->listen_text = host.empty() ? absl::StrCat(dual_stack ? "[::]" : "0.0.0.0", ":", port)
                                    : addr_text;
  boost::system::error_code ec;
  state->acceptor.emplace(state->accept_strand);
  state->acceptor->assign(ss.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return ListenError(addr_text, "listen", ec.value());
  }
  state->accept_retry.emplace(state->accept_strand);
  state->trim_timer.emplace(state->accept_strand);
  tcp::endpoint local = state->acceptor->local_endpoint(ec);
  state->port = ec ? 0 : local.port();
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  Shutdown();
  {
    // Decisions still to come find the connections closed.
    std::lock_guard<std::mutex> lock(state_->live->mu);
    state_->live->alive = false;
  }
  // Handlers that run finish; those not started are dropped with their
  // connections.
  state_->workers.Stop();
  // What the handlers posted back, and the closing of every connection, runs
  // here when no I/O thread is left to run it; the connections are closed,
  // so it ends quickly.
  NoSigpipe no_sigpipe;
  state_->ioc.restart();
  state_->ioc.run();
}

int Server::port() const { return state_->port; }

void Server::Serve() {
  State& st = *state_;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.shut) return;
    st.accepting = true;
  }
  asio::post(st.accept_strand, [&st] { Accept(st); });
  std::vector<std::thread> threads;
  for (int i = 1; i < std::max(1, st.options.io_threads); ++i) {
    threads.emplace_back([&st] {
      NoSigpipe no_sigpipe;
      st.ioc.run();
    });
  }
  NoSigpipe no_sigpipe;
  st.ioc.run();
  for (std::thread& t : threads) t.join();
}

void Server::Shutdown() {
  State& st = *state_;
  std::vector<std::shared_ptr<internal::Session>> open;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.shut) return;
    st.shut = true;
    if (st.work.has_value()) work.emplace(std::move(*st.work));
    st.work.reset();
    for (auto& [key, entry] : st.sessions) {
      if (std::shared_ptr<internal::Session> s = entry.session.lock()) open.push_back(std::move(s));
    }
  }
  asio::post(st.accept_strand, [&st] {
    boost::system::error_code ignored;  // closing is all that is left to do
    st.acceptor->close(ignored);
    st.accept_retry->cancel();
    st.trim_timer->cancel();
  });
  for (const auto& s : open) s->Abort();
  // A connection whose last reference is here ends here, taking mu: so
  // outside the lock, and while the guard still keeps Serve running, since
  // the server may be destroyed as soon as Serve returns.
  open.clear();
  work.reset();  // last: nothing of the server may be touched after it
}

}  // namespace http
