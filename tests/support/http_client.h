#ifndef PROMSPECT_TESTS_SUPPORT_HTTP_CLIENT_H_
#define PROMSPECT_TESTS_SUPPORT_HTTP_CLIENT_H_

// A raw-socket HTTP/1.1 client for tests. It parses answers itself, so that a
// server's bytes are checked rather than trusted, sends requests byte for
// byte as given when asked to, and never waits without a limit.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"

namespace support {

// How long a request may take unless its caller says otherwise.
inline constexpr absl::Duration kHttpTimeout = absl::Seconds(60);

struct HttpAnswer {
  int status = 0;           // 0: no answer (none in time, or not HTTP)
  std::string status_line;  // "HTTP/1.1 200 OK"
  std::vector<std::pair<std::string, std::string>> headers;  // in order; values without leading blanks
  std::string body;
  std::string raw;  // the bytes the answer was read from

  // The first value of header `name` (in any case), or `absent`.
  std::string Header(std::string_view name, std::string_view absent = "") const;
  bool Has(std::string_view name) const;
};

// The first answer in `bytes`. Its body is what its Content-Length counts
// (as far as the bytes go), or else all that follows the header; none for an
// answer to HEAD (`head`) or with status 1xx, 204 or 304. raw is all of
// `bytes`.
HttpAnswer ParseAnswer(std::string_view bytes, bool head = false);

// One TCP connection to 127.0.0.1:port. Reads give up once `timeout` has
// passed since the connection was made, and so does a send. Move-only; not
// thread-safe.
class HttpConnection {
 public:
  explicit HttpConnection(int port, absl::Duration timeout = kHttpTimeout);
  ~HttpConnection();
  HttpConnection(HttpConnection&& other) noexcept;
  HttpConnection& operator=(HttpConnection&&) = delete;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends all of `bytes`; false when the connection fails first.
  bool Send(std::string_view bytes);
  // The next answer, framed by its Content-Length (else read to the close);
  // raw holds its bytes only. `head`: the request was HEAD, so no body
  // follows. nullopt when the connection ends or the time runs out before a
  // whole answer came.
  std::optional<HttpAnswer> Read(bool head = false);
  // Everything until the server closes, or the time runs out.
  std::string ReadToClose();
  // Tells the server that nothing more will be sent (a half close).
  void StopSending();
  // Whether the server closes the connection (end of stream) within `within`.
  bool Closed(absl::Duration within = absl::Seconds(5));

 private:
  // Appends what arrives next; false at the end of the stream, on an error
  // or at the deadline.
  bool Fill();

  int fd_ = -1;
  absl::Time deadline_;
  std::string buf_;
};

// "METHOD target HTTP/1.1" with "Host: 127.0.0.1", the extra header lines
// ("Name: value\r\n" each) and the empty line.
std::string Request(std::string_view method, std::string_view target, std::string_view extra_headers = "");

// One request on a fresh connection and its answer, status 0 when none came
// whole within `timeout`. Once the answer is in, the connection is closed for
// sending and read to its end: bytes a server sends past the answer it framed
// (a body after the head of an answer to HEAD, more than the Content-Length)
// show in raw, and in body as far as the Content-Length goes.
HttpAnswer Fetch(int port, std::string_view method, std::string_view target, std::string_view extra_headers = "",
                 absl::Duration timeout = kHttpTimeout);

// Sends `request` as it is on a fresh connection and reads until the server
// closes it or `timeout` passes: the first answer, with every byte received
// in raw.
HttpAnswer Exchange(int port, std::string_view request, absl::Duration timeout = kHttpTimeout);

}  // namespace support

#endif  // PROMSPECT_TESTS_SUPPORT_HTTP_CLIENT_H_
