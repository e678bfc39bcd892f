// TLS over the connection's blocking socket. OpenSSL drives the descriptor
// directly, which fits the thread-per-connection server: a read blocks the
// connection's own thread only, and closing sends the alert without waiting
// for the peer's answer.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "base/http/internal.h"

namespace http {

std::string TakeTlsErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace http

namespace http::internal {
namespace {

// What went wrong in a call that ended with `ssl_error`.
std::string TakeErrors(int ssl_error) {
  std::string out = TakeTlsErrors();
  if (!out.empty()) return out;
  if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN) return "EOF";
  return "handshake failed";
}

}  // namespace

TlsStream::TlsStream(ssl_ctx_st* ctx, int fd) : ssl_(SSL_new(ctx)) {
  if (ssl_ != nullptr) SSL_set_fd(ssl_, fd);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

absl::Status TlsStream::Handshake() {
  if (ssl_ == nullptr) return absl::InternalError(TakeErrors(SSL_ERROR_SSL));
  ERR_clear_error();
  int rc = SSL_accept(ssl_);
  if (rc == 1) return absl::OkStatus();
  broken_ = true;
  return absl::UnavailableError(TakeErrors(SSL_get_error(ssl_, rc)));
}

size_t TlsStream::Read(char* buf, size_t n) {
  if (broken_) return 0;
  ERR_clear_error();
  int got = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
  if (got > 0) return static_cast<size_t>(got);
  int err = SSL_get_error(ssl_, got);
  if (err != SSL_ERROR_ZERO_RETURN) broken_ = true;
  ERR_clear_error();
  return 0;
}

bool TlsStream::Write(std::string_view data) {
  if (broken_) return false;
  while (!data.empty()) {
    ERR_clear_error();
    int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
    if (n <= 0) {
      broken_ = true;
      ERR_clear_error();
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void TlsStream::Close() {
  if (broken_) return;
  // One call: sends close_notify; the peer's answer is not awaited.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace http::internal
