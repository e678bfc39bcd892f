/*
 * Serves canned HTTP answers on loopback and records what clients send, with helpers that build
 * Prometheus-style JSON bodies. One thread accepts connections and starts a thread per connection;
 * that thread reads requests in a loop, stores each one, asks the current handler for an answer
 * and writes it. The threads and the public methods share one State, whose mutex guards the
 * handler, the records and the set of open sockets. Destruction sets a stop flag, shuts the
 * sockets down to wake blocked threads, and joins them before the state goes away.
 */
#include "support/fake_prometheus.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "base/textform/textform.h"
#include "base/url/url.h"
#include "boost/asio/ip/tcp.hpp"
#include "boost/asio/write.hpp"
#include "boost/beast/core/flat_buffer.hpp"
#include "boost/beast/http.hpp"

namespace support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// `mu` guards stopping, handler, requests, connections and open_fds. `threads` grows only in the
// accept loop, so it may be walked without the lock once that loop has been joined.
struct FakePrometheus::State {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::thread accept_thread;

  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  FakeHandler handler;
  std::vector<FakeRequest> requests;
  size_t connections = 0;
  std::set<int> open_fds;  // connections to shut down on stop
  std::list<std::thread> threads;

  void AcceptLoop();
  void Serve(tcp::socket socket);
  bool Wait(absl::Duration d);
};

namespace {

void AddParams(std::string_view text, std::map<std::string, std::string>* params) {
  absl::StatusOr<url::Values> values = url::ParseQuery(text);
  // A malformed query string is recorded as far as it could be read: the
  // test sees what was sent in `target` and `body` anyway.
  if (!values.ok()) return;
  // emplace keeps an existing entry, so for a repeated name the first value added stays.
  for (auto& [name, value] : *values) params->emplace(std::move(name), std::move(value));
}

}  // namespace

void FakePrometheus::State::AcceptLoop() {
  for (;;) {
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    std::unique_lock<std::mutex> lock(mu);
    // Checked under the lock before the socket is registered: a connection is either in open_fds
    // when the destructor walks the set, or is dropped here as `socket` goes out of scope.
    if (stopping) return;
    if (ec) {
      // Out of descriptors or an aborted handshake: try again shortly.
      stop_cv.wait_for(lock, std::chrono::milliseconds(10));
      continue;
    }
    ++connections;
    open_fds.insert(socket.native_handle());
    threads.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
  }
}

// Sleeps for `d` and returns true if the time ran out, false if the server began to stop, so a
// long answer delay does not hold up destruction.
bool FakePrometheus::State::Wait(absl::Duration d) {
  std::unique_lock<std::mutex> lock(mu);
  return !stop_cv.wait_for(lock, absl::ToChronoNanoseconds(d), [this] { return stopping; });
}

void FakePrometheus::State::Serve(tcp::socket socket) {
  // Lives outside the loop because a read may take in bytes of the next request on the same
  // connection; they must be kept for the next round.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) break;

    FakeRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    size_t q = r.target.find('?');
    // With no '?' q is npos and substr takes the whole target; "/api/v1/query?query=up" gives
    // "/api/v1/query" and the parameter query=up.
    r.path = r.target.substr(0, q);
    r.content_type = std::string(req[http::field::content_type]);
    r.authorization = std::string(req[http::field::authorization]);
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.body = req.body();
    // A prefix match, so a trailing "; charset=utf-8" is accepted. The body is read before the
    // query string, so its value wins when both carry the same name.
    if (r.content_type.rfind("application/x-www-form-urlencoded", 0) == 0) AddParams(r.body, &r.params);
    if (q != std::string::npos) AddParams(std::string_view(r.target).substr(q + 1), &r.params);

    FakeHandler handler;
    {
      // Recorded before the answer is made, so a client that has its answer can rely on the
      // request being counted. The handler is copied and called outside the lock: a slow one does
      // not block other connections, and it may call Requests() without deadlock. Connections can
      // run it at the same time, so its own shared data needs locking.
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(r);
      handler = this->handler;
    }
    FakeAnswer answer = handler ? handler(r) : FakeAnswer{404, "404 page not found\n", "text/plain"};
    // The delay applies to all kinds of answer. After it hang_up takes precedence over raw, and
    // raw over status and body; both close the connection.
    if (answer.delay > absl::ZeroDuration() && !Wait(answer.delay)) break;
    if (answer.hang_up) break;
    if (!answer.raw.empty()) {
      asio::write(socket, asio::buffer(answer.raw), ec);
      break;
    }

    http::response<http::span_body<const char>> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(answer.status));
    res.set(http::field::content_type, answer.content_type);
    // The span only points into answer.body, so `answer` must outlive the write below.
    res.body() = http::span_body<const char>::value_type(answer.body.data(), answer.body.size());
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body size, which a client needs to find the end of the answer
    // on a kept-alive connection.
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  // The descriptor leaves the set before it is closed, under one lock. Otherwise the system could
  // reuse the number and the destructor would shut down an unrelated socket.
  std::lock_guard<std::mutex> lock(mu);
  open_fds.erase(socket.native_handle());
  boost::system::error_code ignored;  // the peer may be gone already
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Each setup step runs only if the earlier ones succeeded, so the message names the first error
// before aborting. Both options must be set before bind. Since listen comes before the accept
// thread starts, clients can connect as soon as the constructor returns.
FakePrometheus::FakePrometheus(FakeHandler handler, int port) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  state_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Lets a test hold the port with a bound socket of its own while this
  // server is away (see the header).
  if (!ec) state_->acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
  if (!ec) state_->acceptor.bind(endpoint, ec);
  if (!ec) state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "fake prometheus: listening on 127.0.0.1:%d: %s\n", port, ec.message().c_str());
    std::abort();
  }
  // Read back from the socket because port 0 lets the system choose one.
  state_->port = state_->acceptor.local_endpoint().port();
  state_->accept_thread = std::thread([s = state_.get()] { s->AcceptLoop(); });
}

// Binds the port without listening, so it stays reserved but accepts no connections. Both this
// socket and the server's set SO_REUSEPORT, which allows them to be bound to the port together.
// Port 0 takes a free one, found through getsockname.
PortHold::PortHold(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("fake prometheus: holding the port");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
}

PortHold::~PortHold() { ::close(fd_); }

FakePrometheus::~FakePrometheus() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Set before the shutdowns, so a woken accept loop finds the flag and returns instead of
    // retrying.
    state_->stopping = true;
    // Wakes the blocked accept and every blocked read.
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  state_->stop_cv.notify_all();
  state_->accept_thread.join();
  // No thread is added once the accept loop has ended.
  for (std::thread& t : state_->threads) t.join();
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

std::string FakePrometheus::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

int FakePrometheus::port() const { return state_->port; }

// Takes effect from the next request recorded; a request already past that point keeps the handler
// it copied.
void FakePrometheus::SetHandler(FakeHandler handler) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->handler = std::move(handler);
}

// Returns a copy, so the caller can inspect it while connections keep adding requests.
std::vector<FakeRequest> FakePrometheus::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

size_t FakePrometheus::RequestCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests.size();
}

// Counts accepted connections, not requests: three requests over one kept-alive connection add 1.
// ClearRequests does not reset it.
size_t FakePrometheus::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->connections;
}

void FakePrometheus::ClearRequests() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->requests.clear();
}

// ---- answer bodies ----

namespace {

void AppendJsonString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (char ch : s) {
    // Unsigned, so that bytes from 0x80 up do not compare below 0x20 where char is signed; UTF-8
    // text passes through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

void AppendLabels(std::string* out, const FakeLabels& labels) {
  out->push_back('{');
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendJsonString(out, labels[i].first);
    out->push_back(':');
    AppendJsonString(out, labels[i].second);
  }
  out->push_back('}');
}

// The time is a bare number but the value a quoted string, which leaves room for values JSON
// numbers cannot express, such as NaN.
void AppendPair(std::string* out, double time, std::string_view value) {
  out->push_back('[');
  textform::AppendPlainFloat(out, time);
  out->push_back(',');
  AppendJsonString(out, value);
  out->push_back(']');
}

}  // namespace

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(&out, s);
  return out;
}

// `result_json` is inserted unescaped and must already be complete JSON. Warnings sit beside
// "data", and the key is left out when there are none.
std::string SuccessBody(std::string_view result_type, std::string_view result_json,
                        const std::vector<std::string>& warnings) {
  std::string out = R"({"status":"success","data":{"resultType":)";
  AppendJsonString(&out, result_type);
  out += R"(,"result":)";
  out += result_json;
  out.push_back('}');
  if (!warnings.empty()) {
    out += R"(,"warnings":[)";
    for (size_t i = 0; i < warnings.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJsonString(&out, warnings[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

std::string VectorBody(const std::vector<FakeSample>& samples, const std::vector<std::string>& warnings) {
  std::string result = "[";
  for (size_t i = 0; i < samples.size(); ++i) {
    if (i > 0) result.push_back(',');
    result += R"({"metric":)";
    AppendLabels(&result, samples[i].labels);
    result += R"(,"value":)";
    AppendPair(&result, samples[i].time, samples[i].value);
    result.push_back('}');
  }
  result.push_back(']');
  return SuccessBody("vector", result, warnings);
}

// A series without points still appears, with an empty "values" array.
std::string MatrixBody(const std::vector<FakeSeries>& series, const std::vector<std::string>& warnings) {
  std::string result = "[";
  for (size_t i = 0; i < series.size(); ++i) {
    if (i > 0) result.push_back(',');
    result += R"({"metric":)";
    AppendLabels(&result, series[i].labels);
    result += R"(,"values":[)";
    for (size_t j = 0; j < series[i].values.size(); ++j) {
      if (j > 0) result.push_back(',');
      AppendPair(&result, series[i].values[j].first, series[i].values[j].second);
    }
    result += "]}";
  }
  result.push_back(']');
  return SuccessBody("matrix", result, warnings);
}

// The result is the pair itself, not an array of samples as in VectorBody.
std::string ScalarBody(std::string_view value, double time) {
  std::string result;
  AppendPair(&result, time, value);
  return SuccessBody("scalar", result);
}

std::string StringBody(std::string_view value, double time) {
  std::string result;
  AppendPair(&result, time, value);
  return SuccessBody("string", result);
}

// Holds only the JSON; the HTTP status is set separately, for instance through Json().
std::string ErrorBody(std::string_view error_type, std::string_view error) {
  std::string out = R"({"status":"error","errorType":)";
  AppendJsonString(&out, error_type);
  out += R"(,"error":)";
  AppendJsonString(&out, error);
  out.push_back('}');
  return out;
}

// `labels` counts "instance" but not "__name__": 5 gives instance plus label_1 to label_4. label_1
// cycles through 8 values and label_2 through 9, so the labels repeat at different rates. Sample
// 142 has the value 42.25. `samples` must not be negative, as it is cast to an unsigned size.
std::string GeneratedVectorBody(int samples, int labels) {
  std::vector<FakeSample> list;
  list.reserve(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    FakeSample s;
    s.labels.emplace_back("__name__", "fake_metric");
    s.labels.emplace_back("instance", "host-" + std::to_string(i) + ":9100");
    for (int l = 1; l < labels; ++l) {
      s.labels.emplace_back("label_" + std::to_string(l), "value-" + std::to_string(i % (l + 7)));
    }
    s.value = textform::PlainFloat(static_cast<double>(i % 100) + 0.25);
    list.push_back(std::move(s));
  }
  return VectorBody(list);
}

// With start 1000 and a step of 15, point 2 lies at 1030. Values shift by one per series and wrap
// at 100: series 3, point 99 gives 102 % 100 + 0.5 = 2.5.
std::string GeneratedMatrixBody(int series, int points, double start, int step_seconds) {
  std::vector<FakeSeries> list;
  list.reserve(static_cast<size_t>(series));
  for (int i = 0; i < series; ++i) {
    FakeSeries s;
    s.labels = {{"__name__", "fake_metric"}, {"instance", "host-" + std::to_string(i) + ":9100"}};
    for (int p = 0; p < points; ++p) {
      s.values.emplace_back(start + static_cast<double>(p) * step_seconds,
                            textform::PlainFloat(static_cast<double>((i + p) % 100) + 0.5));
    }
    list.push_back(std::move(s));
  }
  return MatrixBody(list);
}

FakeAnswer Json(std::string body, int status) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Serve sends these bytes as they are, without adding a status line or headers, then closes. Empty
// `bytes` count as no raw answer, and the usual response is sent.
FakeAnswer Raw(std::string bytes) {
  FakeAnswer a;
  a.raw = std::move(bytes);
  return a;
}

}  // namespace support
