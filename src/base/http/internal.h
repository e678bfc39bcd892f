#ifndef PROMSPECT_BASE_HTTP_INTERNAL_H_
#define PROMSPECT_BASE_HTTP_INTERNAL_H_

// Helpers shared by the files of this module and reached by its tests.
// Not part of the module's interface.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "base/errors/errors.h"
#include "base/http/http.h"

namespace http::internal {

// What the server reaches of a connection from other threads.
class Session {
 public:
  virtual ~Session() = default;
  // Closes the connection on its own strand; its pending work then ends.
  virtual void Abort() = 0;
};

// Runs jobs on up to `max_threads` threads, started as jobs find none idle;
// with 0, Submit runs each job itself. A thread left idle for `retire_after`
// ends, down to `keep` threads, so that a burst does not leave its threads
// behind. Thread-safe.
class WorkerPool {
 public:
  explicit WorkerPool(int max_threads, std::chrono::milliseconds retire_after = std::chrono::minutes(1),
                      int keep = 4)
      : max_threads_(max_threads), retire_after_(retire_after), keep_(keep) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // After Stop the job is dropped unrun.
  void Submit(std::function<void()> job);
  // Drops the jobs not started, waits for those that run, joins the threads.
  void Stop();
  // Threads running or idle, not counting those that have ended.
  int Threads();

 private:
  void Work();
  // Joins the threads that have ended; called without mu_ held.
  void JoinRetired(std::vector<std::thread> retired);

  const int max_threads_;
  const std::chrono::milliseconds retire_after_;
  const int keep_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;         // guarded by mu_
  std::map<std::thread::id, std::thread> threads_;  // guarded by mu_
  std::vector<std::thread> retired_;                // ended, not joined; guarded by mu_
  int idle_ = 0;                                    // guarded by mu_
  bool stopped_ = false;                            // guarded by mu_
};

}  // namespace http::internal

namespace http {

// What the server shares with its connections. The options and handler are
// fixed at construction; the rest is guarded by mu or used on the I/O
// threads only, as marked.
struct Server::State {
  State(Handler h, ServerOptions o);
  ~State();

  // A connection ended: counts it out and accepts again if the cap held
  // accepting back. Any thread.
  void Closed(internal::Session* s);
  // A connection has no request in hand (`spare`: in its TLS handshake,
  // reading a head, idle between requests) or starts serving one. False
  // when the connection is to close instead: it was chosen to make way for
  // a client waiting beyond the cap. Any thread.
  bool SetSpare(internal::Session* s, bool spare);
  // Picks the spare connection waiting longest to make way and counts it
  // out of the spare ones; null when none is spare. Under mu.
  std::shared_ptr<internal::Session> TakeSpareLocked(bool* found);

  const Handler handler;
  const ServerOptions options;
  std::string listen_text;  // "[::]:8091", for accept errors
  int port = 0;             // the port listened on
  internal::WorkerPool workers;
  // Whether decisions of the authorizer may still be handed to the
  // connections: they may come from threads of its own at any time.
  struct Liveness {
    std::mutex mu;
    bool alive = true;  // guarded by mu
  };
  const std::shared_ptr<Liveness> live = std::make_shared<Liveness>();

  std::mutex mu;
  bool shut = false;       // guarded by mu
  bool accepting = false;  // guarded by mu; an accept is pending or due
  int open = 0;            // guarded by mu; connections alive
  // A client waits beyond the cap and no connection could make way: the
  // next one to become spare closes. Guarded by mu.
  bool room_wanted = false;
  struct Entry {
    std::weak_ptr<internal::Session> session;
    uint64_t spare_since = 0;  // its key in `spare`; 0: serving a request
  };
  std::unordered_map<internal::Session*, Entry> sessions;  // guarded by mu
  // The spare connections by when they became spare (a sequence number).
  std::map<uint64_t, internal::Session*> spare;  // guarded by mu
  uint64_t spare_seq = 0;                        // guarded by mu
  // Connections closed since memory was last handed back to the system,
  // and whether handing it back is due. Guarded by mu.
  int closed_since_trim = 0;
  bool trim_due = false;

  // Declared after what the connections touch as they end: destroying the
  // context destroys the connections it still holds.
  boost::asio::io_context ioc;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand{ioc.get_executor()};
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;  // on accept_strand
  std::optional<boost::asio::steady_timer> accept_retry;   // on accept_strand
  std::optional<boost::asio::steady_timer> trim_timer;     // on accept_strand
  int backoff_ms = 0;                                      // on accept_strand
};

}  // namespace http

namespace http::internal {

// Serves the accepted `socket`, counted in state.open already: registers the
// connection in state.sessions and starts it (or, after Shutdown, drops it).
void StartSession(Server::State& state, boost::asio::ip::tcp::socket socket, std::string remote);

// Serves one already connected stream socket `fd` (a socketpair too) until the
// connection ends, on the calling thread, handlers included (an authorizer
// must decide before it returns); closes `fd`.
void ServeSocket(Handler handler, int fd, std::string remote, ServerOptions options = {});

// The text of a failed TLS handshake, as the library words it ("EOF" when
// the peer left).
std::string HandshakeErrorText(const boost::system::error_code& ec);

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
