#ifndef PROMSPECT_BASE_HTTP_HTTP_H_
#define PROMSPECT_BASE_HTTP_HTTP_H_

// An HTTP/1.1 server with a handler table of exact and subtree patterns, the
// plain-text error reply, redirects, prefix stripping and a static-file
// handler over a directory. Knows nothing about what it serves.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "base/fsutil/fsutil.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace http {

// One request as the handler sees it. Built by the server; handlers read it.
struct Request {
  std::string method;    // "GET", "HEAD", ...
  std::string target;    // as sent: escaped path + optional "?query"
  std::string path;      // percent-decoded path
  std::string raw_path;  // escaped path when it differs from the default
                         // escaping of `path`, else empty
  std::string query;     // raw query without '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_addr;  // "ip:port" of the peer, for log lines

  // Case-insensitive, first match; nullptr if absent.
  const std::string* Header(std::string_view name) const;
};

namespace internal {
// A piece of the answer body: `text`, then `length` bytes of `file` from
// `offset` (none when file is null), read only while the answer is written.
struct BodyPart {
  std::string text;
  std::shared_ptr<const fsutil::Fd> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};
}  // namespace internal

// The answer a handler builds. Not thread-safe; owned by one request.
//
// As with a handler that writes its first byte, the first Write() or body()
// call commits the status and headers: afterwards SetStatus is ignored (and
// logged as superfluous) and header changes no longer reach the wire. So set
// headers and status first, then write the body.
class Response {
 public:
  Response() = default;

  void SetStatus(int code);  // default 200
  int status() const { return status_; }

  // Header names are compared case-insensitively and sent in canonical form
  // ("content-type" -> "Content-Type").
  void SetHeader(std::string name, std::string value);  // replaces
  void AddHeader(std::string name, std::string value);  // keeps earlier values
  void DelHeader(std::string_view name);
  const std::string* Header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const {
    return headers_;
  }

  // The in-memory body. HEAD answers drop it on the wire but keep its length.
  std::string& body();
  const std::string& body() const { return body_; }
  void Write(std::string_view data);

  // Appends `length` bytes of the open file from `offset` after what was
  // written so far, without copying them into memory.
  void AppendFile(std::shared_ptr<const fsutil::Fd> file, uint64_t offset,
                  uint64_t length);
  // Total body length: in-memory bytes plus file ranges.
  uint64_t BodySize() const;
  // Whether status and headers are committed (see the class comment).
  bool committed() const { return committed_; }

  // The body after body(): text and file ranges in order. For the server.
  const std::vector<internal::BodyPart>& tail() const { return tail_; }

 private:
  void Commit() { committed_ = true; }

  int status_ = 200;
  bool committed_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::vector<internal::BodyPart> tail_;
};

using Handler = std::function<void(const Request&, Response&)>;

// "OK", "Not Found", ...; empty for codes it does not know.
std::string_view StatusText(int code);

// The content type of `data` judged from its first 512 bytes, e.g.
// "text/html; charset=utf-8", "text/plain; charset=utf-8", "image/png";
// "application/octet-stream" when nothing fits.
std::string_view DetectContentType(std::string_view data);

// Plain-text error reply: removes Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", the
// status, and the body `message` + "\n".
void Error(Response& w, std::string_view message, int code);

// Redirects to `location` with `code`. A relative location is resolved against
// the request path and cleaned (trailing slash kept). Sets Location, and
// Content-Type "text/html; charset=utf-8" for GET and HEAD; GET also gets the
// body "<a href=\"LOCATION\">Status Text</a>.\n\n".
void Redirect(const Request& r, Response& w, std::string_view location,
              int code);

// The handler table. Patterns begin with "/"; one ending in "/" takes its
// subtree, others their exact path; the longest matching pattern wins.
// A subtree root asked without its slash gets 301 to it; a path with "." or
// ".." segments or repeated slashes gets 301 to the cleaned path (query kept);
// an unmatched path gets the plain-text 404 "404 page not found".
// Handle is for start-up only; Serve may then run on many threads at once.
class Mux {
 public:
  // Ends the process (Fatal) on an empty, host-named or duplicate pattern.
  void Handle(std::string pattern, Handler h);
  void Serve(const Request& r, Response& w) const;
  // As a Handler; the Mux must outlive it.
  Handler AsHandler() const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  const Entry* Match(std::string_view path) const;
  std::vector<Entry> exact_;
  std::vector<Entry> subtrees_;  // longest pattern first
};

// Strips `prefix` from the path and from raw_path (when set) and passes the
// request on; a request where either lacks the prefix gets 404.
Handler StripPrefix(std::string prefix, Handler h);

// Serves files and directory listings under `root_dir` for the request path:
// Content-Type by extension or sniffed, Last-Modified, conditional requests
// (304/412), byte ranges (206/416), index.html, listings, local redirects and
// plain-text 404/403/500 replies. No path leads outside `root_dir`. A listing
// shows the newest 1,000 entries (by modification time); "?page=N" shows the
// N-th thousand, and a listing of more than one page links the next and the
// previous one.
Handler FileServer(std::string root_dir);

// The TLS context for a new connection, asked once per connection before
// its first byte is read; null: plain HTTP on that connection.
using TlsContexts = std::function<std::shared_ptr<ssl_ctx_st>()>;

// A request's admission, decided from its head: admitted, or refused with
// `answer`, which the server sends before closing the connection without
// reading the body.
struct Admission {
  bool admitted = false;
  Response answer;
};

// Decides from a request's head whether it may be served. `head` has no
// body: none has been read yet, and it is valid during the call only. Runs
// on an I/O thread, so it must not block: it calls `decide` exactly once,
// either before it returns or later from any thread, when the decision
// takes a slow check that it runs elsewhere.
using Authorizer = std::function<void(const Request& head, std::function<void(Admission)> decide)>;

// The reasons the TLS library queued on this thread, joined by "; ";
// empty when none. Clears the queue.
std::string TakeTlsErrors();

struct ServerOptions {
  // With a context for a connection, it speaks TLS: a failed handshake
  // (plain HTTP included) is logged and the connection closed unanswered.
  TlsContexts tls;
  Authorizer authorize;  // empty: every request is admitted
  // The TLS handshake, a request's head and its body must arrive within
  // this time from the connection's start or the end of the previous
  // answer; an idle connection is closed after it. An answer's client must
  // take each part of it (up to 64 KiB) within it too. Zero or less: no
  // limit.
  absl::Duration read_timeout = absl::Minutes(5);
  // The TLS handshake and a request's head must also arrive within this
  // time: from the connection's start, and on a connection kept alive from
  // the first byte of its next request, so that the idle wait between
  // requests is bound by read_timeout alone. Zero or less: no limit of its
  // own.
  absl::Duration read_header_timeout = absl::Seconds(10);
  // At most this many connections at once. When all are taken and another
  // client waits in the kernel's backlog, a connection with no request in
  // hand (still in its TLS handshake, sending its head, or idle between
  // requests) is closed to make way, the one waiting longest first; when
  // every connection is serving a request, new clients wait in the backlog
  // until one ends. Zero or less: no limit.
  int max_connections = 512;
  // A request whose declared body is longer gets 413 before the body is
  // read; a chunked one as soon as it is longer.
  uint64_t max_body_bytes = uint64_t{64} << 20;
  // Threads that read and write; they never run a handler.
  int io_threads = 2;
  // Threads that run the handlers, started as requests find
  // none free (and kept); beyond it requests wait for one. Handlers may
  // block, e.g. queued behind a limit of their own, so it is well above
  // the few that usually run at once.
  int worker_threads = 256;
  // Admitted requests it picks are answered on the I/O thread that read
  // them, sparing the hand-over to a worker and back: for handlers that
  // never wait on anything but the local disk, such as a file server.
  std::function<bool(const Request&)> serve_inline;
};

// Listens on "host:port" or ":port" (an empty host means every interface, an
// empty port lets the OS pick one). Asynchronous reads and writes on a fixed
// pool of I/O threads, handlers on a bounded pool of worker threads;
// keep-alive and pipelining; HEAD gets a GET's headers without the body; a
// request head beyond 64 KiB gets 431.
// Thread-safe: Shutdown may be called from any thread. Every connection and
// thread belongs to the server: destruction closes the connections, waits
// for handlers that run and joins every thread.
class Server {
 public:
  // Errors carry the OS message, e.g.
  // "listen tcp :8091: bind: address already in use".
  static absl::StatusOr<std::unique_ptr<Server>> Listen(std::string_view address,
                                                        Handler handler,
                                                        ServerOptions options);
  static absl::StatusOr<std::unique_ptr<Server>> Listen(std::string_view address,
                                                        Handler handler,
                                                        TlsContexts tls = nullptr) {
    return Listen(address, std::move(handler), [&] {
      ServerOptions o;
      o.tls = std::move(tls);
      return o;
    }());
  }
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // Blocks: serves on the I/O threads until Shutdown, then joins them.
  void Serve();
  // Stops accepting, closes open connections and makes Serve return.
  // Handlers that run go on; the destructor waits for them.
  void Shutdown();

  struct State;  // shared with the connections

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace http

#endif  // PROMSPECT_BASE_HTTP_HTTP_H_
