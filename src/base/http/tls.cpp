// Texts of the TLS library's errors.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <string>
#include <string_view>

#include "base/http/internal.h"

namespace http {

// Drains the calling thread's OpenSSL error queue, oldest first, into one "; "-joined string,
// empty if nothing is queued; handshake error codes are worded separately, without touching that
// queue.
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

std::string HandshakeErrorText(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) return "EOF";
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    char buf[256];
    // Going through unsigned int stops sign extension: a negative value holding 0x80000002 would
    // otherwise widen to 0xFFFFFFFF80000002 where long has 64 bits.
    ERR_error_string_n(static_cast<unsigned long>(static_cast<unsigned int>(ec.value())), buf, sizeof buf);
    return buf;
  }
  return ec.message();
}

}  // namespace http::internal
