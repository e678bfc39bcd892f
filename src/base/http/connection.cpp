// One connection: requests are read with Beast's parser on an I/O thread,
// the authorizer and the handler run on a worker, and the answers are
// written back in order, asynchronously. Everything a connection does runs
// on its strand; a worker only reads the request and hands its answer back
// through the strand.

#include <openssl/ssl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/http/http.h"
#include "base/http/internal.h"
#include "base/log/log.h"

namespace http::internal {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A request head beyond this gets 431; a connection holds at most this
// much and one read more of a head in memory.
constexpr size_t kMaxHeaderBytes = 64u << 10;
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kFileChunk = 64 * 1024;
// At most this much per sendfile call, so that one large file does not keep
// an I/O thread from its other connections for long.
constexpr size_t kSendfileChunk = 1024 * 1024;
// How long and how much a closing connection still takes from its client, so
// that the kernel does not reset the connection before the answer is read.
constexpr absl::Duration kLinger = absl::Milliseconds(500);
constexpr size_t kMaxLingerBytes = 256u << 10;

using Parser = beast_http::request_parser<beast_http::string_body>;
using Clock = std::chrono::steady_clock;

// `d` after `from`; the end of time for no limit (zero or less).
Clock::time_point After(Clock::time_point from, absl::Duration d) {
  // Beyond a century is no limit either, and would overflow the clock.
  if (d <= absl::ZeroDuration() || d > absl::Hours(24 * 365 * 100)) return Clock::time_point::max();
  return from + std::chrono::duration_cast<Clock::duration>(absl::ToChronoNanoseconds(d));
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
  for (const BodyPart& p : w.tail()) {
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

// An answer ready for the wire: built on the worker, written by the strand.
struct Answer {
  std::string head;       // status line, headers and the in-memory body if sent
  std::vector<BodyPart> tail;  // the rest of the body; empty when none is sent
  bool keep_alive = false;
};

Answer Serialise(const Request& req, int version, bool keep_alive, const Response& w) {
  const int status = w.status();
  const bool head = req.method == "HEAD";
  const bool body_allowed = BodyAllowed(status);
  if (const std::string* c = w.Header("Connection")) {
    if (errors::EqualsIgnoreCase(TrimSpace(*c), "close")) keep_alive = false;
  }
  std::vector<std::pair<std::string, std::string>> hs = w.headers();
  auto find = [&](std::string_view name) {
    return std::find_if(hs.begin(), hs.end(),
                        [&](const auto& h) { return errors::EqualsIgnoreCase(h.first, name); });
  };
  auto drop = [&](std::string_view name) {
    std::erase_if(hs, [&](const auto& h) { return errors::EqualsIgnoreCase(h.first, name); });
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
  if (find("Date") == hs.end()) hs.emplace_back("Date", FormatHttpTime(absl::Now()));
  drop("Connection");
  if (!keep_alive && version >= 11) hs.emplace_back("Connection", "close");
  if (keep_alive && version == 10) hs.emplace_back("Connection", "keep-alive");
  std::stable_sort(hs.begin(), hs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string text = StatusText(status).empty() ? absl::StrCat("status code ", status)
                                                : std::string(StatusText(status));
  Answer a;
  a.keep_alive = keep_alive;
  a.head = absl::StrFormat("HTTP/1.%d %03d %s\r\n", version >= 11 ? 1 : 0, status, text);
  for (auto& [k, v] : hs) {
    if (!IsTokenName(k)) continue;
    std::replace_if(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    absl::StrAppendFormat(&a.head, "%s: %s\r\n", k, TrimSpace(v));
  }
  a.head += "\r\n";
  if (body_allowed && !head) {
    a.head += w.body();
    a.tail = w.tail();
  }
  return a;
}

// The handler, with an exception turned into a logged 500.
void Call(const Handler& handler, const Request& req, Response& w) {
  try {
    handler(req, w);
    return;
  } catch (const std::exception& e) {
    logging::Printf("http: panic serving %s: %s", req.remote_addr, e.what());
  } catch (...) {
    logging::Printf("http: panic serving %s: unknown exception", req.remote_addr);
  }
  w = Response();
  Error(w, "500 Internal Server Error", 500);
}

// Whether the Transfer-Encoding fields, if any, name the one coding we read:
// a single "chunked".
bool TransferEncodingSupported(const Request& req) {
  int fields = 0;
  bool chunked = false;
  for (const auto& [name, value] : req.headers) {
    if (!errors::EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    ++fields;
    chunked = errors::EqualsIgnoreCase(TrimSpace(value), "chunked");
  }
  return fields == 0 || (fields == 1 && chunked);
}

// Reading bytes: a plain socket is waited on and then read into a buffer of
// the thread, so that an idle connection holds no read buffer.
thread_local char read_chunk[kReadChunk];

template <class Stream>
class Connection : public Session, public std::enable_shared_from_this<Connection<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

 public:
  template <class... Args>
  Connection(Server::State& st, std::string remote, Args&&... args)
      : st_(st), stream_(std::forward<Args>(args)...), exec_(Socket().get_executor()),
        remote_(std::move(remote)), timer_(exec_) {}

  ~Connection() override { st_.Closed(this); }

  void Start() {
    asio::dispatch(exec_, [self = this->shared_from_this()] {
      // The handshake and the first head are due from now.
      self->request_start_ = Clock::now();
      self->ArmHead();
      if constexpr (kTls) {
        self->stream_.async_handshake(ssl::stream_base::server,
                                      [self](error_code ec) { self->OnHandshake(ec); });
      } else {
        error_code ignored;  // then a read may block for what is already there
        self->stream_.non_blocking(true, ignored);
        self->ReadRequest();
      }
    });
  }

  void Abort() override {
    asio::post(exec_, [self = this->shared_from_this()] {
      self->aborted_ = true;
      self->Close();
    });
  }

 private:
  tcp::socket& Socket() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // The deadline: when `d` passes before Disarm or the next Arm, the socket
  // is closed and whatever waits on it fails.
  void Arm(absl::Duration d) { ArmAt(After(Clock::now(), d)); }

  // The head of the request in progress is due within read_header_timeout
  // of now and read_timeout of the request's start, whichever ends first.
  void ArmHead() {
    head_armed_ = true;
    ArmAt(std::min(After(Clock::now(), st_.options.read_header_timeout),
                   After(request_start_, st_.options.read_timeout)));
  }

  void ArmAt(Clock::time_point t) {
    const uint64_t gen = ++timer_gen_;
    if (t == Clock::time_point::max()) {
      timer_.cancel();
      return;
    }
    timer_.expires_at(t);
    timer_.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      // A wait that was replaced may still complete without error.
      if (ec || gen != self->timer_gen_) return;
      self->timed_out_ = true;
      self->Close();
    });
  }

  void Disarm() {
    ++timer_gen_;
    timer_.cancel();
  }

  // Every caller holds a reference of its own, so dropping awaiting_ never
  // ends the connection under its feet.
  void Close() {
    Disarm();
    error_code ignored;  // the connection ends either way
    Socket().close(ignored);
    awaiting_.reset();
  }

  void OnHandshake(error_code ec) {
    if (ec) {
      if (!aborted_) {
        logging::Printf("http: TLS handshake error from %s: %s", remote_,
                        timed_out_ ? std::string("i/o timeout") : HandshakeErrorText(ec));
      }
      Close();
      return;
    }
    ReadRequest();  // still within the deadline the handshake started
  }

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    head_bytes_ = 0;
    // The body's limit is applied once the request is admitted: the head
    // alone decides whether it is read at all.
    // (Beast 1.74 compares a declared length against an unset limit as
    // beyond it, so "unlimited" is the largest value.)
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    Parse(/*header_only=*/true);
  }

  // Feeds the parser from buf_, reading more as needed, until the head (or
  // the whole message) is complete.
  void Parse(bool header_only) {
    while (!(header_only ? parser_->is_header_done() : parser_->is_done())) {
      if (header_only) {
        // Some clients send an extra CRLF after a body. The parser keeps an
        // unfinished header unconsumed, so buf_ starts at the message.
        size_t blank = buf_.find_first_not_of("\r\n");
        buf_.erase(0, blank == std::string::npos ? buf_.size() : blank);
        // The next request has begun: its head is due from here on.
        if (!buf_.empty() && !head_armed_) ArmHead();
      }
      if (buf_.empty()) break;
      error_code ec;
      size_t used = 0;
      const bool head_was_done = parser_->is_header_done();
      try {
        used = parser_->put(asio::buffer(buf_.data(), buf_.size()), ec);
      } catch (const std::length_error&) {
        // Beast keeps a header name or value below 64 KiB and throws on a
        // longer one.
        ec = beast_http::error::header_limit;
      }
      // Beast's own limit lets a few bytes more through: the head is
      // measured here too, by what the parser took of it.
      if (!head_was_done) head_bytes_ += used;
      if (!ec && !head_was_done && parser_->is_header_done() && head_bytes_ > kMaxHeaderBytes) {
        ec = beast_http::error::header_limit;
      }
      buf_.erase(0, used);
      if (ec == beast_http::error::need_more) break;
      if (ec) {
        OnReadError(ec);
        return;
      }
    }
    if (header_only ? parser_->is_header_done() : parser_->is_done()) {
      header_only ? OnHead() : OnBody();
      return;
    }
    ReadMore([header_only](Connection& c) { c.Parse(header_only); });
  }

  // Appends what arrives to buf_ and calls `then`; a connection that ends
  // or times out closes without an answer.
  template <class Then>
  void ReadMore(Then then) {
    if constexpr (kTls) {
      const size_t old = buf_.size();
      buf_.resize(old + kReadChunk);
      stream_.async_read_some(asio::buffer(buf_.data() + old, kReadChunk),
                              [self = this->shared_from_this(), old, then](error_code ec, size_t n) {
                                self->buf_.resize(old + n);
                                if (ec) return self->Close();
                                then(*self);
                              });
    } else {
      stream_.async_wait(tcp::socket::wait_read, [self = this->shared_from_this(), then](error_code ec) {
        if (ec) return self->Close();
        size_t n = self->stream_.read_some(asio::buffer(read_chunk), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return self->ReadMore(then);
        if (ec) return self->Close();
        self->buf_.append(read_chunk, n);
        then(*self);
      });
    }
  }

  void OnReadError(const error_code& ec) {
    if (ec == beast_http::error::header_limit) return Reject("431 Request Header Fields Too Large");
    if (ec == beast_http::error::body_limit) return Reject("413 Request Entity Too Large");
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
    Reject("400 Bad Request");
  }

  // The minimal answer to a request we will not read, then close.
  void Reject(std::string_view status, std::string_view body = {}) {
    Answer a;
    a.head = absl::StrFormat(
        "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%s",
        status, body.empty() ? status : body);
    Write(std::move(a));
  }

  void OnHead() {
    // Serving a request from here on; none was chosen to make way for a
    // client waiting beyond the cap, unless this one was a moment ago.
    if (!st_.SetSpare(this, false)) return Close();
    // The body is due within read_timeout of the request's start.
    ArmAt(After(request_start_, st_.options.read_timeout));
    const auto& msg = parser_->get();
    req_ = Request();
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    req_.remote_addr = remote_;
    int hosts = 0;
    for (const auto& f : msg) {
      req_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      if (errors::EqualsIgnoreCase(req_.headers.back().first, "Host")) ++hosts;
    }
    version_ = msg.version();
    keep_alive_ = msg.keep_alive();
    if (version_ / 10 != 1) {
      return Reject("505 HTTP Version Not Supported", "unsupported protocol version");
    }
    if (version_ >= 11 && hosts == 0 && req_.method != "CONNECT") {
      return Reject("400 Bad Request: missing required Host header");
    }
    if (hosts > 1) return Reject("400 Bad Request: too many Host headers");
    if (!ParseTarget(req_.target, &req_).ok()) return Reject("400 Bad Request");
    if (!TransferEncodingSupported(req_)) {
      return Reject("501 Not Implemented", "Unsupported transfer encoding");
    }
    if (!st_.options.authorize) return OnAdmitted();
    // The authorizer decides at once or later, from another thread; either
    // way the decision is taken up on the strand. Meanwhile the connection
    // holds itself, until it closes: a decision that comes after that, or
    // after the server has gone, finds nothing to answer.
    awaiting_ = this->shared_from_this();
    auto decide = [weak = this->weak_from_this(), live = st_.live](Admission a) {
      std::lock_guard<std::mutex> lock(live->mu);
      if (!live->alive) return;
      if (std::shared_ptr<Connection> self = weak.lock()) {
        asio::post(self->exec_, [self, a = std::move(a)]() mutable { self->OnDecided(std::move(a)); });
      }
    };
    try {
      st_.options.authorize(req_, std::move(decide));
    } catch (const std::exception& e) {
      logging::Printf("http: panic serving %s: %s", remote_, e.what());
      Admission refused;
      Error(refused.answer, "500 Internal Server Error", 500);
      OnDecided(std::move(refused));
    }
  }

  void OnDecided(Admission a) {
    if (awaiting_ == nullptr) return;  // closed meanwhile
    awaiting_.reset();
    if (a.admitted) return OnAdmitted();
    Write(Serialise(req_, version_, /*keep_alive=*/false, a.answer));
  }

  void OnAdmitted() {
    bool send_continue = false;
    if (const std::string* expect = req_.Header("Expect")) {
      if (errors::EqualsIgnoreCase(*expect, "100-continue") && version_ >= 11) {
        send_continue = !parser_->is_done();
      } else {
        Response w;
        w.SetHeader("Connection", "close");
        w.SetStatus(417);
        return Write(Serialise(req_, version_, false, w));
      }
    }
    const uint64_t limit = st_.options.max_body_bytes;
    if (parser_->content_length().value_or(0) > limit) {
      return Reject("413 Request Entity Too Large");
    }
    parser_->body_limit(limit);
    if (!send_continue) return Parse(/*header_only=*/false);
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = this->shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->Parse(/*header_only=*/false);
                      });
  }

  void OnBody() {
    req_.body = std::move(parser_->get().body());
    parser_.reset();
    Disarm();
    if (st_.options.serve_inline && st_.options.serve_inline(req_)) return Write(Respond());
    st_.workers.Submit([self = this->shared_from_this()] {
      Answer a = self->Respond();
      asio::post(self->exec_,
                 [self, a = std::move(a)]() mutable { self->Write(std::move(a)); });
    });
  }

  // Runs the handler for the request read.
  Answer Respond() {
    Response w;
    if (req_.method == "OPTIONS" && req_.target == "*") {
      w.SetHeader("Content-Length", "0");
    } else {
      Call(st_.handler, req_, w);
    }
    return Serialise(req_, version_, keep_alive_, w);
  }

  // Writes the answer, then reads the next request or closes.
  void Write(Answer a) {
    answer_ = std::move(a);
    part_ = 0;
    part_text_sent_ = false;
    part_file_sent_ = 0;
    Arm(st_.options.read_timeout);
    asio::async_write(stream_, asio::buffer(answer_.head),
                      [self = this->shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->WriteTail();
                      });
  }

  void WriteTail() {
    auto next = [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) return self->Close();
      self->WriteTail();
    };
    while (part_ < answer_.tail.size()) {
      const BodyPart& p = answer_.tail[part_];
      if (!part_text_sent_) {
        part_text_sent_ = true;
        if (!p.text.empty()) {
          Arm(st_.options.read_timeout);
          return asio::async_write(stream_, asio::buffer(p.text), next);
        }
      }
      if (p.file != nullptr && part_file_sent_ < p.length) {
        if constexpr (!kTls) {
          if (!SendFile(p)) return;
          continue;
        }
        // A file that shrank since it was measured breaks the promised
        // length, so the connection must end.
        chunk_.resize(static_cast<size_t>(std::min<uint64_t>(p.length - part_file_sent_, kFileChunk)));
        ssize_t n;
        do {
          n = ::pread(p.file->get(), chunk_.data(), chunk_.size(),
                      static_cast<off_t>(p.offset + part_file_sent_));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
          logging::Printf("http: short read of a file answer to %s", remote_);
          return Close();
        }
        part_file_sent_ += static_cast<uint64_t>(n);
        Arm(st_.options.read_timeout);
        return asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<size_t>(n)), next);
      }
      ++part_;
      part_text_sent_ = false;
      part_file_sent_ = 0;
    }
    Disarm();
    const bool keep_alive = answer_.keep_alive;
    answer_ = Answer();
    chunk_ = std::string();
    req_ = Request();
    // A large head leaves its capacity behind; an idle connection keeps
    // no more than a read's worth.
    if (buf_.capacity() > kReadChunk) buf_.shrink_to_fit();
    if (!keep_alive) return Linger();
    // Idle until the next request begins, bound by read_timeout alone.
    if (!st_.SetSpare(this, true)) return Close();
    request_start_ = Clock::now();
    head_armed_ = false;
    ArmAt(After(request_start_, st_.options.read_timeout));
    ReadRequest();
  }

  // Hands the rest of a file part to the kernel, which copies it from the
  // page cache straight to the socket. True when it has all gone; false when
  // the socket is full (sending resumes once it is writable) or the
  // connection ended. The I/O threads block SIGPIPE, so a peer that hung up
  // is an error here.
  bool SendFile(const BodyPart& p) {
    error_code ec;
    if (!stream_.native_non_blocking()) stream_.native_non_blocking(true, ec);
    while (part_file_sent_ < p.length) {
      off_t offset = static_cast<off_t>(p.offset + part_file_sent_);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(p.length - part_file_sent_, kSendfileChunk));
      const ssize_t n = ::sendfile(stream_.native_handle(), p.file->get(), &offset, want);
      if (n > 0) {
        part_file_sent_ += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Arm(st_.options.read_timeout);
        stream_.async_wait(tcp::socket::wait_write, [self = this->shared_from_this()](error_code ec) {
          if (ec) return self->Close();
          self->WriteTail();
        });
        return false;
      }
      // Nothing read: the file shrank since it was measured, which breaks
      // the promised length, so the connection must end.
      if (n == 0) logging::Printf("http: short read of a file answer to %s", remote_);
      Close();
      return false;
    }
    return true;
  }

  // Half-closes and drains what the client still sends for a while.
  void Linger() {
    Arm(kLinger);
    if constexpr (kTls) {
      // Sends the closing alert; waits for the peer's until the deadline.
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->Close(); });
    } else {
      error_code ignored;  // a peer that left already needs no half-close
      stream_.shutdown(tcp::socket::shutdown_send, ignored);
      buf_.clear();
      Drain();
    }
  }

  void Drain() {
    ReadMore([](Connection& c) {
      c.lingered_ += c.buf_.size();
      c.buf_.clear();
      if (c.lingered_ >= kMaxLingerBytes) return c.Close();
      c.Drain();
    });
  }

  Server::State& st_;
  Stream stream_;
  const asio::any_io_executor exec_;  // the connection's strand
  const std::string remote_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;  // which Arm the pending wait belongs to
  // When the request in progress began: the connection's start or the end
  // of the previous answer.
  Clock::time_point request_start_;
  bool head_armed_ = false;  // its head's deadline is set
  bool aborted_ = false;
  bool timed_out_ = false;

  std::shared_ptr<Connection> awaiting_;  // itself, while the authorizer decides
  std::string buf_;  // bytes read but not yet parsed; persists across requests
  std::optional<Parser> parser_;
  size_t head_bytes_ = 0;  // of the head in progress, taken by the parser
  // The request in progress; a worker reads it while the strand waits.
  Request req_;
  int version_ = 11;
  bool keep_alive_ = false;

  Answer answer_;  // being written
  size_t part_ = 0;
  bool part_text_sent_ = false;
  uint64_t part_file_sent_ = 0;
  std::string chunk_;  // a piece of a file in flight
  size_t lingered_ = 0;
};

using PlainConnection = Connection<tcp::socket>;
using TlsConnection = Connection<ssl::stream<tcp::socket>>;

// Asio's ssl::stream takes an ssl::context, whose destructor would also free
// callback data that another asio::ssl::context stored in the handle. The
// stream only creates its SSL from the handle (taking its own reference), so
// the wrapper is built around the borrowed handle and never destroyed.
union BorrowedContext {
  explicit BorrowedContext(SSL_CTX* handle) : ctx(handle) {}
  ~BorrowedContext() {}
  ssl::context ctx;
};

}  // namespace

void StartSession(Server::State& st, tcp::socket socket, std::string remote) {
  std::shared_ptr<ssl_ctx_st> tls = st.options.tls ? st.options.tls() : nullptr;
  std::shared_ptr<Session> session;
  std::function<void()> start;
  if (tls != nullptr) {
    std::shared_ptr<TlsConnection> c;
    try {
      BorrowedContext borrowed(tls.get());
      c = std::make_shared<TlsConnection>(st, remote, std::move(socket), borrowed.ctx);
    } catch (const boost::system::system_error& e) {
      logging::Printf("http: TLS handshake error from %s: %s", remote, HandshakeErrorText(e.code()));
      st.Closed(nullptr);
      return;
    }
    start = [c] { c->Start(); };
    session = std::move(c);
  } else {
    auto c = std::make_shared<PlainConnection>(st, remote, std::move(socket));
    start = [c] { c->Start(); };
    session = std::move(c);
  }
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.shut) return;  // Shutdown has closed the others; this one goes unserved
    // Spare until it starts on a request.
    Server::State::Entry entry{session, ++st.spare_seq};
    st.spare.emplace(entry.spare_since, session.get());
    st.sessions.emplace(session.get(), std::move(entry));
  }
  start();
}

void ServeSocket(Handler handler, int fd, std::string remote, ServerOptions options) {
  options.worker_threads = 0;
  Server::State st(std::move(handler), std::move(options));
  tcp::socket socket(st.ioc);
  error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(st.mu);
    ++st.open;
  }
  StartSession(st, std::move(socket), std::move(remote));
  // Only now, with the connection's first step queued: a context whose
  // outstanding work drops to none stops, and run() would then return at once.
  st.work.reset();
  st.ioc.run();
}

}  // namespace http::internal
