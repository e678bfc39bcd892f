#include "support/floods.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <string>

#include "absl/time/clock.h"
#include "support/http_client.h"

namespace support {
namespace {

int Connect(int port, absl::Duration io_timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval limit = absl::ToTimeval(io_timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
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

// Reads and drops what the server sent; true once it has closed (end of
// stream or reset).
bool DrainClosed(int fd) {
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

SSL_CTX* ClientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx != nullptr) SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// Makes a ClientHello in memory and sends it on `fd`: the client side of
// the handshake goes no further, whatever the server answers.
bool SendClientHello(SSL_CTX* ctx, int fd) {
  if (ctx == nullptr) return false;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), &SSL_free);
  if (ssl == nullptr) return false;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // owned by ssl from here on
  if (SSL_connect(ssl.get()) >= 0 || SSL_get_error(ssl.get(), -1) != SSL_ERROR_WANT_READ) return false;
  char* hello = nullptr;
  const long size = BIO_get_mem_data(out, &hello);
  return size > 0 && ::send(fd, hello, static_cast<size_t>(size), MSG_NOSIGNAL) == size;
}

}  // namespace

Flood::Flood(FloodKind kind, int port, int count, absl::Duration dribble) : kind_(kind), dribble_(dribble) {
  if (kind_ == FloodKind::kHalfTls) tls_ctx_ = ClientContext();
  for (int i = 0; i < count; ++i) {
    int fd = Connect(port, absl::Seconds(10));
    if (fd < 0) continue;
    bool ok = true;
    if (kind_ == FloodKind::kSlowloris) {
      static constexpr char kHead[] = "GET /-/healthy HTTP/1.1\r\nHost: a\r\nX-Slow: ";
      ok = ::send(fd, kHead, sizeof kHead - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kHead - 1);
    }
    if (kind_ == FloodKind::kHalfTls) ok = SendClientHello(static_cast<SSL_CTX*>(tls_ctx_), fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (!ok) {
      ::close(fd);
      continue;
    }
    fds_.push_back(fd);
  }
  connected_ = static_cast<int>(fds_.size());
  done_.assign(fds_.size(), false);
  thread_ = std::thread([this] { Run(); });
}

Flood::~Flood() {
  stop_ = true;
  thread_.join();
  for (int fd : fds_) ::close(fd);
  if (tls_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

void Flood::Run() {
  absl::Time next_byte = absl::Now() + dribble_;
  while (!stop_) {
    const bool dribble = kind_ == FloodKind::kSlowloris && absl::Now() >= next_byte;
    if (dribble) next_byte += dribble_;
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (done_[i]) continue;
      bool closed = DrainClosed(fds_[i]);
      if (!closed && dribble) {
        const char byte = 'a';
        ssize_t n = ::send(fds_[i], &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        closed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
      }
      if (closed) {
        done_[i] = true;
        ++closed_;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Flood::Closed(int n, absl::Duration within) const {
  const absl::Time deadline = absl::Now() + within;
  while (closed_.load() < n) {
    if (absl::Now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int TlsFetchStatus(int port, const std::string& request, absl::Duration timeout) {
  const absl::Time deadline = absl::Now() + timeout;
  int fd = Connect(port, timeout);
  if (fd < 0) return 0;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(ClientContext(), &SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(ctx ? SSL_new(ctx.get()) : nullptr, &SSL_free);
  std::string raw;
  if (ssl != nullptr && SSL_set_fd(ssl.get(), fd) == 1 && SSL_connect(ssl.get()) == 1 &&
      SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
    char buf[4096];
    while (absl::Now() < deadline) {
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
      HttpAnswer a = ParseAnswer(raw);
      const std::string length = a.Header("Content-Length", "-");
      if (a.status != 0 && length != "-" && a.body.size() >= std::stoul(length)) break;
    }
  }
  ssl.reset();
  ::close(fd);
  return ParseAnswer(raw).status;
}

void RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace support
