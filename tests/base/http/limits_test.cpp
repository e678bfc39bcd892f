// The server's limits: the authorizer before any body, the body limit, the
// read deadline, the connection cap, unknown transfer codings, and that
// every thread and connection ends with the server.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "base/http/http.h"
#include "base/http/internal.h"
#include "base/http/test_server.h"
#include "gtest/gtest.h"
#include "support/http_client.h"

namespace http {
namespace {

using support::HttpAnswer;
using support::HttpConnection;

// Echoes the body's length; counts the calls.
struct Counting {
  std::atomic<int> calls{0};
  Handler handler() {
    return [this](const Request& r, Response& w) {
      ++calls;
      w.Write(r.method + " " + r.path + " " + std::to_string(r.body.size()));
    };
  }
};

// Admits requests that carry "X-Key: open"; the rest get 401.
Admission KeyDecision(const Request& head) {
  Admission a;
  if (const std::string* key = head.Header("X-Key"); key != nullptr && *key == "open") {
    a.admitted = true;
    return a;
  }
  a.answer.SetHeader("WWW-Authenticate", "Basic realm=\"t\"");
  Error(a.answer, "Unauthorized", 401);
  return a;
}

// KeyDecision, at once.
void KeyAuthorizer(const Request& head, std::function<void(Admission)> decide) { decide(KeyDecision(head)); }

int Threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// The head decides; a refused request's body is never waited for, so the
// client below, which never sends the body it declares, still gets its
// answer, and the connection closes.
TEST(Limits, AuthorizerDecidesBeforeTheBody) {
  Counting inner;
  ServerOptions options;
  options.authorize = KeyAuthorizer;
  options.max_body_bytes = 1000;
  http_test::TestServer server(inner.handler(), options);
  struct Case {
    std::string name;
    std::string head;  // the body it declares is never sent
    int status;
    bool closed;
  };
  const Case kCases[] = {
      {"refused, with a large body declared",
       "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 62914560\r\n\r\n", 401, true},
      {"refused, chunked", "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", 401, true},
      {"refused, asking to continue",
       "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n", 401, true},
      {"admitted, body beyond the limit",
       "POST /up HTTP/1.1\r\nHost: t\r\nX-Key: open\r\nContent-Length: 1001\r\n\r\n", 413, true},
      {"admitted, no body", "GET /up HTTP/1.1\r\nHost: t\r\nX-Key: open\r\n\r\n", 200, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    inner.calls = 0;
    HttpConnection conn(server.port(), absl::Seconds(20));
    ASSERT_TRUE(conn.Send(c.head));
    std::optional<HttpAnswer> a = conn.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->raw;
    EXPECT_EQ(inner.calls, c.status == 200 ? 1 : 0);
    if (c.status == 401) EXPECT_EQ(a->body, "Unauthorized\n");
    if (c.status != 200) EXPECT_EQ(a->Header("Connection"), "close");
    EXPECT_EQ(conn.Closed(c.closed ? absl::Seconds(10) : absl::Milliseconds(200)), c.closed);
  }
  // Admitted bodies within the limit are read and passed on, the one asking
  // to continue after being told to.
  HttpConnection conn(server.port(), absl::Seconds(20));
  conn.Send("POST /up HTTP/1.1\r\nHost: t\r\nX-Key: open\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n");
  std::optional<HttpAnswer> cont = conn.Read(/*head=*/true);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status_line, "HTTP/1.1 100 Continue");
  conn.Send(std::string(1000, 'x'));
  std::optional<HttpAnswer> a = conn.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST /up 1000");
  // A chunked body is cut off once it passes the limit.
  conn.Send("POST /up HTTP/1.1\r\nHost: t\r\nX-Key: open\r\nTransfer-Encoding: chunked\r\n\r\n" "3e9\r\n" +
            std::string(1001, 'x') + "\r\n0\r\n\r\n");
  a = conn.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_TRUE(conn.Closed(absl::Seconds(10)));
}

TEST(Limits, UnknownTransferCodingsAre501) {
  Counting inner;
  http_test::TestServer server(inner.handler(), ServerOptions{});
  const std::string kWant =
      "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "Unsupported transfer encoding";
  const std::string kCodings[] = {
      "Transfer-Encoding: xchunked\r\n",
      "Transfer-Encoding: chunked, identity\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: identity\r\n",
  };
  for (const std::string& coding : kCodings) {
    SCOPED_TRACE(coding);
    HttpConnection conn(server.port(), absl::Seconds(20));
    conn.Send("POST /up HTTP/1.1\r\nHost: t\r\n" + coding + "\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(conn.ReadToClose(), kWant);
  }
  EXPECT_EQ(inner.calls, 0);
  HttpConnection conn(server.port(), absl::Seconds(20));
  conn.Send("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked \r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  std::optional<HttpAnswer> a = conn.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST /up 5");
}

// A connection that sends half a head, one that goes quiet after an answer
// and one that never sends anything are all closed once the read deadline
// passes, unanswered; a client that keeps within it is served meanwhile.
TEST(Limits, ReadTimeoutClosesSlowAndIdleConnections) {
  Counting inner;
  ServerOptions options;
  options.read_timeout = absl::Milliseconds(300);
  http_test::TestServer server(inner.handler(), options);
  HttpConnection half(server.port(), absl::Seconds(20));
  half.Send("GET /half HTTP/1.1\r\nHo");
  HttpConnection silent(server.port(), absl::Seconds(20));
  HttpConnection idle(server.port(), absl::Seconds(20));
  idle.Send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  HttpConnection body(server.port(), absl::Seconds(20));
  body.Send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(support::Fetch(server.port(), "GET", "/quick").body, "GET /quick 0");
  for (HttpConnection* c : {&half, &silent, &idle, &body}) {
    EXPECT_TRUE(c->Closed(absl::Seconds(15)));
  }
  EXPECT_EQ(inner.calls, 2);
}

// Handlers that wait for /block until released; counts those that run.
struct Blocking {
  std::atomic<int> running{0};
  std::atomic<bool> release{false};
  Handler handler() {
    return [this](const Request& r, Response& w) {
      ++running;
      while (r.path == "/block" && !release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      w.Write("done " + r.path);
    };
  }
};

bool WaitUntil(const std::function<bool()>& done, absl::Duration limit = absl::Seconds(20)) {
  const absl::Time deadline = absl::Now() + limit;
  while (!done()) {
    if (absl::Now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// With the cap reached, a client in the backlog is taken once a connection
// without a request in hand makes way for it, the one waiting longest
// first: a silent one, one sending its head, one idle between requests. A
// connection serving a request never makes way.
TEST(Limits, AtTheCapSpareConnectionsMakeWay) {
  Blocking inner;
  ServerOptions options;
  options.max_connections = 4;
  http_test::TestServer server(inner.handler(), options);
  HttpConnection busy(server.port(), absl::Seconds(30));
  busy.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return inner.running == 1; }));
  // Spare ones, oldest first; each is in by the time the next connects.
  HttpConnection silent(server.port(), absl::Seconds(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  HttpConnection half(server.port(), absl::Seconds(30));
  half.Send("GET /half HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  HttpConnection idle(server.port(), absl::Seconds(30));
  idle.Send("GET /idle HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.Read());

  struct Step {
    std::string name;
    HttpConnection* makes_way;
  };
  const Step kSteps[] = {{"silent", &silent}, {"half", &half}, {"idle", &idle}};
  std::vector<HttpConnection> newcomers;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    newcomers.emplace_back(server.port(), absl::Seconds(30));
    // Kept open, so that the next newcomer also needs room; once answered
    // it is spare too, but newer than those before it.
    newcomers.back().Send("GET /new HTTP/1.1\r\nHost: t\r\n\r\n");
    std::optional<HttpAnswer> a = newcomers.back().Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "done /new");
    EXPECT_TRUE(step.makes_way->Closed(absl::Seconds(10)));  // unanswered
  }
  // The busy one is served in full once released.
  inner.release = true;
  std::optional<HttpAnswer> a = busy.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "done /block");
}

// When every connection serves a request, a further client waits
// unaccepted; it is served once one of them ends, or once one becomes
// spare between requests.
TEST(Limits, AtTheCapBusyConnectionsHoldFurtherClientsBack) {
  for (const bool keep_alive : {false, true}) {
    SCOPED_TRACE(keep_alive ? "the busy one stays open" : "the busy one closes");
    Blocking inner;
    ServerOptions options;
    options.max_connections = 2;
    http_test::TestServer server(inner.handler(), options);
    std::vector<HttpConnection> busy;
    for (int i = 0; i < 2; ++i) {
      busy.emplace_back(server.port(), absl::Seconds(30));
      busy.back().Send(std::string("GET /block HTTP/1.1\r\nHost: t\r\n") +
                       (keep_alive ? "" : "Connection: close\r\n") + "\r\n");
    }
    ASSERT_TRUE(WaitUntil([&] { return inner.running == 2; }));
    HttpConnection waiting(server.port(), absl::Seconds(30));
    waiting.Send("GET /waiting HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(inner.running, 2);  // not accepted meanwhile
    inner.release = true;
    std::optional<HttpAnswer> a = waiting.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "done /waiting");
    for (HttpConnection& b : busy) {
      std::optional<HttpAnswer> answered = b.Read();
      ASSERT_TRUE(answered);
      EXPECT_EQ(answered->body, "done /block");
    }
  }
}

// The TLS handshake (here: none) and a request's head must come within
// read_header_timeout, but the wait between requests on a kept-alive
// connection is read_timeout's alone.
TEST(Limits, ReadHeaderTimeoutBoundsHeadsButNotIdleWaits) {
  Counting inner;
  ServerOptions options;
  options.read_timeout = absl::Seconds(60);
  options.read_header_timeout = absl::Milliseconds(300);
  http_test::TestServer server(inner.handler(), options);
  HttpConnection silent(server.port(), absl::Seconds(30));
  HttpConnection half(server.port(), absl::Seconds(30));
  half.Send("GET /half HTTP/1.1\r\nHo");
  HttpConnection idle(server.port(), absl::Seconds(30));
  idle.Send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  HttpConnection idle_then_half(server.port(), absl::Seconds(30));
  idle_then_half.Send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle_then_half.Read());
  EXPECT_TRUE(silent.Closed(absl::Seconds(20)));
  EXPECT_TRUE(half.Closed(absl::Seconds(20)));  // long before read_timeout
  // Idle for several times read_header_timeout, then a request.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  idle.Send("GET /b HTTP/1.1\r\nHost: t\r\n\r\n");
  std::optional<HttpAnswer> b = idle.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "GET /b 0");
  // Once the next request has begun, its head is due.
  idle_then_half.Send("GET /c HTTP/1.1\r\nHo");
  EXPECT_TRUE(idle_then_half.Closed(absl::Seconds(20)));
  EXPECT_EQ(inner.calls, 3);
}

// The head as a whole may take 64 KiB and no more.
TEST(Limits, HeadsUpTo64KiB) {
  Counting inner;
  http_test::TestServer server(inner.handler());
  // "GET / HTTP/1.1\r\nHost: t\r\nX: " and the closing blank line: 32 bytes.
  auto head = [](size_t size) {
    return "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(size - 32, 'a') + "\r\n\r\n";
  };
  struct Case {
    size_t size;
    int status;
  };
  for (const Case& c : {Case{65536, 200}, Case{65537, 431}, Case{4 << 20, 431}}) {
    SCOPED_TRACE(c.size);
    HttpAnswer a = support::Exchange(server.port(), head(c.size), absl::Seconds(20));
    EXPECT_EQ(a.status, c.status);
  }
}

// An authorizer may decide later, from a thread of its own; a decision
// that comes after the connection or the server has gone is dropped.
TEST(Limits, AuthorizerMayDecideLater) {
  std::mutex mu;
  std::vector<std::pair<Admission, std::function<void(Admission)>>> pending;
  Counting inner;
  ServerOptions options;
  options.authorize = [&](const Request& head, std::function<void(Admission)> decide) {
    std::lock_guard<std::mutex> lock(mu);
    pending.emplace_back(KeyDecision(head), std::move(decide));
  };
  auto decide_all = [&] {
    std::vector<std::pair<Admission, std::function<void(Admission)>>> now;
    {
      std::lock_guard<std::mutex> lock(mu);
      now.swap(pending);
    }
    std::thread([&] {
      for (auto& [a, decide] : now) decide(std::move(a));
    }).join();
    return now.size();
  };
  auto waiting = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return pending.size();
  };
  auto server = std::make_unique<http_test::TestServer>(inner.handler(), options);
  HttpConnection in(server->port(), absl::Seconds(20)), out(server->port(), absl::Seconds(20)),
      gone(server->port(), absl::Seconds(20));
  in.Send("GET /in HTTP/1.1\r\nHost: t\r\nX-Key: open\r\n\r\n");
  out.Send("GET /out HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return waiting() == 2; }));
  EXPECT_EQ(decide_all(), 2u);
  std::optional<HttpAnswer> a = in.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /in 0");
  a = out.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 401);
  // Undecided when the server stops: the connection closes unanswered, and
  // the late decision finds nothing to answer.
  gone.Send("GET /gone HTTP/1.1\r\nHost: t\r\nX-Key: open\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return waiting() == 1; }));
  server->Stop();
  EXPECT_EQ(gone.ReadToClose(), "");
  server.reset();
  EXPECT_EQ(decide_all(), 1u);
  EXPECT_EQ(inner.calls, 1);
}

// Connections, handlers that still run and the server's threads all end
// with the server: afterwards the process has the threads it had before.
TEST(Limits, NothingOutlivesTheServer) {
  const int before = Threads();
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  {
    ServerOptions options;
    options.authorize = KeyAuthorizer;
    http_test::TestServer server(
        [&](const Request& r, Response& w) {
          ++started;
          while (r.path == "/block" && !release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          w.Write("done");
        },
        options);
    std::vector<HttpConnection> clients;
    for (int i = 0; i < 20; ++i) {
      clients.emplace_back(server.port(), absl::Seconds(20));
      clients.back().Send(i % 2 ? "GET /a HTTP/1.1\r\nHost: t\r\nX-Key: open\r\n\r\n" : "GET /a HTTP/1.1\r\nHo");
    }
    HttpConnection blocked(server.port(), absl::Seconds(20));
    blocked.Send("GET /block HTTP/1.1\r\nHost: t\r\nX-Key: open\r\n\r\n");
    while (started < 11) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(Threads(), before);
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      release = true;
    });
    server.Stop();  // waits for the blocked handler
    releaser.join();
    EXPECT_TRUE(release);
    for (HttpConnection& c : clients) {
      c.Read();  // the answered ones have their answer first
      EXPECT_TRUE(c.Closed(absl::Seconds(1)));
    }
  }
  EXPECT_EQ(Threads(), before);
}

// A burst of slow handlers starts a thread each; once idle, those beyond the
// kept ones end and are joined, and the pool still takes work afterwards.
TEST(Limits, IdleWorkersRetireAfterABurst) {
  const int before = Threads();
  {
    internal::WorkerPool pool(16, std::chrono::milliseconds(50), /*keep=*/2);
    std::atomic<int> started{0}, done{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < 8; ++i) {
      pool.Submit([&] {
        ++started;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++done;
      });
    }
    while (started < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pool.Threads(), 8);
    release = true;
    const absl::Time deadline = absl::Now() + absl::Seconds(20);
    while (pool.Threads() > 2 && absl::Now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(pool.Threads(), 2);
    std::promise<void> ran;
    pool.Submit([&] { ran.set_value(); });  // joins what retired
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(Threads(), before + 2);
    pool.Stop();
    EXPECT_EQ(done, 8);
  }
  EXPECT_EQ(Threads(), before);
}

}  // namespace
}  // namespace http
