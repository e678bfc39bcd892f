#ifndef PROMSPECT_BASE_HTTP_INTERNAL_H_
#define PROMSPECT_BASE_HTTP_INTERNAL_H_

// Helpers shared by the files of this module and reached by its tests.
// Not part of the module's interface.

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "base/errors/errors.h"
#include "base/http/http.h"

namespace http {

// What the accept loop shares with its connection threads. Thread-safe
// through mu; the rest is fixed before Serve starts.
struct Server::State {
  ~State();  // closes the descriptors

  Handler handler;
  TlsContexts tls;  // may be empty
  int listen_fd = -1;
  int wake_read = -1;   // Shutdown writes a byte to wake_write so that a
  int wake_write = -1;  // poll in Serve returns.
  std::string listen_text;  // "[::]:8091", for accept errors

  std::mutex mu;
  std::condition_variable idle;  // signalled when active drops
  bool shut = false;             // guarded by mu
  std::set<int> conns;           // guarded by mu; open connection sockets
  int active = 0;                // guarded by mu; connection threads alive
  // Guarded by mu. Every connection thread, by a number of its own, until it
  // is joined: threads that ended are joined by the accept loop, the rest by
  // the destructor, so that no thread (nor what the TLS library keeps per
  // thread) outlives the server.
  std::map<uint64_t, std::thread> threads;
  uint64_t next_thread = 0;
  std::vector<uint64_t> ended;  // numbers of threads about to return
};

}  // namespace http

namespace http::internal {

// The bytes of one connection: the socket itself, or TLS over it.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the stream or on an error.
  virtual size_t Read(char* buf, size_t n) = 0;
  // All of `data`; false when the connection fails first.
  virtual bool Write(std::string_view data) = 0;
};

// TLS server side over the connected socket `fd`, which stays the caller's
// to close. Handshake first; Close sends the closing alert without waiting
// for the peer's.
class TlsStream : public Stream {
 public:
  TlsStream(ssl_ctx_st* ctx, int fd);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The library's reason when the handshake fails.
  absl::Status Handshake();
  size_t Read(char* buf, size_t n) override;
  bool Write(std::string_view data) override;
  void Close();

 private:
  struct ssl_st* ssl_;
  bool broken_ = false;  // after a fatal error no alert may be sent
};

// Serves one accepted connection until it ends, then closes `fd`, removes it
// from state.conns and counts itself out of state.active.
void ServeConnection(std::shared_ptr<Server::State> state, int fd, std::string remote);

// "1.2.3.4:80", "[::1]:80"; IPv4-mapped addresses in IPv4 form.
std::string AddrText(const sockaddr_storage& ss);

// Lexical slash-path cleaning: repeated slashes, "." and ".." elements go;
// ".." at the root is dropped; "" becomes "."; no trailing slash but "/".
std::string CleanPath(std::string_view p);

// The router's form: rooted, cleaned, keeping one trailing slash if `p` had it.
std::string CleanRequestPath(std::string_view p);

// Percent-decoding of a path; false on a malformed escape ("%zz", "%4").
bool PathUnescape(std::string_view in, std::string* out);

// Escapes everything but letters, digits, "-_.~" and "$&+,/:;=@", as %XX.
std::string PathEscape(std::string_view path);

// A relative URL for a path segment list: escaped, with "./" in front when
// the first segment holds a ':' so that it is not read as a scheme.
std::string RelativeUrl(std::string_view path);

// & < > " ' as entities.
std::string HtmlEscape(std::string_view s);

// Bytes >= 0x80 as %XX.
std::string HexEscapeNonAscii(std::string_view s);

// "Mon, 02 Jan 2006 15:04:05 GMT", whole seconds.
std::string FormatHttpTime(absl::Time t);
// Accepts that form, the RFC 850 form and the asctime form.
bool ParseHttpTime(std::string_view s, absl::Time* t);

// "content-type" -> "Content-Type"; names with bytes outside the token set
// are left unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// Trims ASCII space, tab, CR and LF.
std::string_view TrimSpace(std::string_view s);

// Content type for a file-name extension with its dot (".html"), matched
// case-insensitively; empty when unknown.
std::string_view TypeByExtension(std::string_view ext);

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};
// A Range header value against a content of `size` bytes. Empty value: no
// ranges. Errors: InvalidArgument "invalid range", or OutOfRange
// "invalid range: failed to overlap" when no range starts inside the content.
absl::StatusOr<std::vector<ByteRange>> ParseRange(std::string_view s,
                                                  int64_t size);

// Splits a request target into path, raw_path and query of `r`. Accepts
// origin form ("/p?q") and absolute form ("http://host/p?q"); fails on
// anything else and on malformed escapes.
absl::Status ParseTarget(std::string_view target, Request* r);

// Splits "host:port" (host may be "[v6]").
absl::Status SplitHostPort(std::string_view address, std::string* host,
                           std::string* port);

}  // namespace http::internal

#endif  // PROMSPECT_BASE_HTTP_INTERNAL_H_
