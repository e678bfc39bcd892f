#include "prometheus/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/cancel/cancel.h"
#include "gtest/gtest.h"
#include "base/httpclient/httpclient.h"
#include "support/fake_prometheus.h"

namespace prometheus {
namespace {

using support::FakeAnswer;
using support::FakePrometheus;
using support::FakeRequest;
using support::Json;

const absl::Time kAt = absl::FromUnixMillis(1700000000250);

std::shared_ptr<const PrometheusAPI> MustClient(const std::string& address) {
  absl::StatusOr<Client> client = NewClient(address);
  EXPECT_TRUE(client.ok()) << client.status();
  return client.ok() ? client->API : nullptr;
}

std::string ErrorText(const absl::StatusOr<QueryResult>& r) {
  return r.ok() ? "<no error>" : std::string(r.status().message());
}

// A socket bound to a port and listening, never accepting: connections
// complete in the kernel and then hear nothing.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Stands for a server that never answers: far beyond every limit below, and
// cut short when the fake stops. Should a limit or a cancel not take effect,
// the answer still comes and the row fails rather than hangs.
constexpr absl::Duration kNever = absl::Seconds(60);

// An answer after `delay`.
FakeAnswer Slow(absl::Duration delay) {
  FakeAnswer a = Json(support::VectorBody({}));
  a.delay = delay;
  return a;
}

// A one-way signal between threads; notifying twice is harmless.
class Signal {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mu_);
    notified_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return notified_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// Clears the process-wide cancel signal however the test ends.
struct CancelReset {
  ~CancelReset() { cancel::internal::ResetForTest(); }
};

TEST(NewClient, RefusesUnparsableAddress) {
  struct Case {
    std::string address;
    std::string want;
  };
  const Case kCases[] = {
      {"1.2.3.4:9090",
       R"(creating prometheus client: parse "1.2.3.4:9090": first path segment in URL cannot contain colon)"},
      {"http://prom:90a", R"(creating prometheus client: parse "http://prom:90a": invalid port ":90a" after host)"},
      {"http://prom/%zz", R"(creating prometheus client: parse "http://prom/%zz": invalid URL escape "%zz")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    absl::StatusOr<Client> client = NewClient(c.address);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(std::string(client.status().message()), c.want);
  }
}

// A configured address without scheme and host is refused naming its key,
// its password hidden; an empty one is still accepted.
TEST(NewClient, ConfiguredAddressNeedsSchemeAndHost) {
  struct Case {
    std::string address;
    std::string want;  // empty: accepted
  };
  const Case kCases[] = {
      {"user:S3CRET@prom:9090",
       R"(prometheus_url "user:xxxxx@prom:9090" has no scheme and host: write it as http://host:port or https://host:port)"},
      {"prom:9090", R"(prometheus_url "prom:9090" has no scheme and host: write it as http://host:port or https://host:port)"},
      {"/prom", R"(prometheus_url "/prom" has no scheme and host: write it as http://host:port or https://host:port)"},
      {"", ""},
      {"http://user:S3CRET@prom:9090/prefix", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    config::Config cfg;
    cfg.PrometheusURL = c.address;
    absl::StatusOr<Client> client = NewClient(cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(client.ok()) << client.status();
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(std::string(client.status().message()), c.want);
    }
  }
}

TEST(Client, InstantQueryRequest) {
  FakePrometheus prom([](const FakeRequest&) { return Json(support::VectorBody({})); });
  auto api = MustClient(prom.url());
  const std::string promql = R"(sum(rate(x{job="a b"}[5m])) / 2 + 1)";
  ASSERT_TRUE(api->Query(promql, kAt).ok());
  ASSERT_TRUE(api->Query("up", absl::FromUnixSeconds(1700000000)).ok());

  std::vector<FakeRequest> requests = prom.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/query");
  EXPECT_EQ(requests[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].params, (std::map<std::string, std::string>{{"query", promql}, {"time", "1700000000.25"}}));
  EXPECT_EQ(requests[1].params.at("time"), "1700000000");
}

TEST(Client, RangeQueryRequest) {
  FakePrometheus prom([](const FakeRequest&) { return Json(support::MatrixBody({})); });
  auto api = MustClient(prom.url() + "/prom/");
  Range range{absl::FromUnixSeconds(1700000000), absl::FromUnixSeconds(1700086399), absl::Hours(1)};
  ASSERT_TRUE(api->QueryRange("up", range).ok());

  std::vector<FakeRequest> requests = prom.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/prom/api/v1/query_range");
  EXPECT_EQ(requests[0].body, "end=1700086399&query=up&start=1700000000&step=3600");
}

TEST(Client, AddressPathsAndCredentials) {
  FakePrometheus prom([](const FakeRequest&) { return Json(support::VectorBody({})); });
  struct Case {
    std::string suffix;
    std::string want_target;
  };
  const Case kCases[] = {
      {"", "/api/v1/query"},          {"/", "/api/v1/query"},
      {"//", "/api/v1/query"},        {"/prom", "/prom/api/v1/query"},
      {"/prom/", "/prom/api/v1/query"}, {"/prom///", "/prom/api/v1/query"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.suffix);
    prom.ClearRequests();
    ASSERT_TRUE(MustClient(prom.url() + c.suffix)->Query("up", kAt).ok());
    ASSERT_EQ(prom.RequestCount(), 1u);
    EXPECT_EQ(prom.Requests()[0].target, c.want_target);
  }

  prom.ClearRequests();
  std::string with_user = "http://ops:s%40cret@127.0.0.1:" + std::to_string(prom.port());
  ASSERT_TRUE(MustClient(with_user)->Query("up", kAt).ok());
  ASSERT_EQ(prom.RequestCount(), 1u);
  EXPECT_EQ(prom.Requests()[0].authorization, "Basic b3BzOnNAY3JldA==");  // ops:s@cret
}

// The server's answer as the caller sees it, for each kind of answer.
TEST(Client, Answers) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string want_error;  // empty: success
    std::string want_text;   // the result's text form on success
  };
  const Case kCases[] = {
      {"error envelope", Json(support::ErrorBody("bad_data", "parse error at char 4"), 400),
       "bad_data: parse error at char 4", ""},
      {"error envelope with 200", Json(support::ErrorBody("execution", "boom")), "execution: boom", ""},
      {"400 with success", Json(support::VectorBody({}), 400), "bad_response: inconsistent body for response code",
       ""},
      {"422 with success", Json(support::VectorBody({}), 422), "bad_response: inconsistent body for response code",
       ""},
      {"not JSON", FakeAnswer{200, "<html></html>", "text/html"},
       "bad_response: invalid character '<' looking for beginning of value", ""},
      {"not JSON with 422", FakeAnswer{422, "oops", "text/plain"},
       "bad_response: invalid character 'o' looking for beginning of value", ""},
      {"404", FakeAnswer{404, "404 page not found\n", "text/plain"}, "client_error: client error: 404", ""},
      {"503", FakeAnswer{503, "", "text/plain"}, "server_error: server error: 503", ""},
      {"500 with envelope", Json(support::ErrorBody("internal", "x"), 500), "server_error: server error: 500", ""},
      {"304", FakeAnswer{304, "", "text/plain"}, "bad_response: bad response code 304", ""},
      {"string result", Json(support::StringBody("hello")), R"(unexpected value type "string")", ""},
      {"empty vector", Json(support::VectorBody({})), "", ""},
      {"scalar", Json(support::ScalarBody("3")), "", "scalar: 3 @[1700000000]"},
      {"special values",
       Json(support::VectorBody({{{{"__name__", "x"}, {"k", "a"}}, "NaN"},
                                 {{{"k", "b"}}, "+Inf", 1700000000.5},
                                 {{{"k", "c"}}, "-Inf"}})),
       "", "x{k=\"a\"} => NaN @[1700000000]\n{k=\"b\"} => +Inf @[1700000000.5]\n{k=\"c\"} => -Inf @[1700000000]"},
      {"warnings do not matter", Json(support::VectorBody({{{{"k", "a"}}, "1"}}, {"results truncated"})), "",
       "{k=\"a\"} => 1 @[1700000000]"},
  };
  FakePrometheus prom(nullptr);
  auto api = MustClient(prom.url());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    prom.SetHandler([&c](const FakeRequest&) { return c.answer; });
    absl::StatusOr<QueryResult> r = api->Query("up", kAt);
    if (!c.want_error.empty()) {
      EXPECT_EQ(ErrorText(r), c.want_error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(FormatResult(r->result), c.want_text);
  }
  // Nothing above was sent twice.
  EXPECT_EQ(prom.RequestCount(), std::size(kCases));
}

TEST(Client, RetriesAsGetWhenPostIsRefused) {
  for (int refusal : {405, 501}) {
    SCOPED_TRACE(refusal);
    FakePrometheus prom([refusal](const FakeRequest& r) {
      if (r.method == "POST") return FakeAnswer{refusal, "", "text/plain"};
      return Json(support::VectorBody({{{{"q", r.params.count("query") ? r.params.at("query") : ""}}, "7"}}));
    });
    absl::StatusOr<QueryResult> r = MustClient(prom.url() + "/prom/")->Query("up == 1", kAt);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(FormatResult(r->result), "{q=\"up == 1\"} => 7 @[1700000000]");

    std::vector<FakeRequest> requests = prom.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/prom/api/v1/query?query=up+%3D%3D+1&time=1700000000.25");
  }

  // The GET's answer is the one that counts, and there is no third try.
  FakePrometheus prom([](const FakeRequest&) { return FakeAnswer{405, "", "text/plain"}; });
  Range range{absl::FromUnixSeconds(1), absl::FromUnixSeconds(2), absl::Hours(1)};
  EXPECT_EQ(ErrorText(MustClient(prom.url())->QueryRange("up", range)), "client_error: client error: 405");
  EXPECT_EQ(prom.RequestCount(), 2u);
}

TEST(Client, TransportErrors) {
  // Bound, not listening: refused, and given to no other program meanwhile.
  support::PortHold nobody_serves;
  const int closed_port = nobody_serves.port();
  struct Case {
    std::string address;
    std::string want;
  };
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port);
  const Case kCases[] = {
      {"http://" + closed,
       absl::StrFormat(R"(Post "http://%s/api/v1/query": dial tcp %s: connect: connection refused)", closed, closed)},
      {"http://ops:secret@" + closed + "/prom/",
       absl::StrFormat(R"(Post "http://ops:xxxxx@%s/prom/api/v1/query": dial tcp %s: connect: connection refused)",
                       closed, closed)},
      {"", R"(Post "/api/v1/query": unsupported protocol scheme "")"},
      {"localhost:9090", R"(Post "localhost:9090": unsupported protocol scheme "localhost")"},
      {"ftp://prom/", R"(Post "ftp://prom/api/v1/query": unsupported protocol scheme "ftp")"},
      {"http:///prom", R"(Post "http:///prom/api/v1/query": http: no Host in request URL)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ErrorText(MustClient(c.address)->Query("up", kAt)), c.want);
  }
}

// Every failure of a query is classed for counting; the messages stay as the
// tests above show them.
TEST(Client, FailureClasses) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string want;
  };
  FakeAnswer hang_up;
  hang_up.hang_up = true;
  FakeAnswer redirect = Json("", 302);
  const Case kCases[] = {
      {"success", Json(support::VectorBody({})), ""},
      {"not found", Json("nothing here", 404), "4xx"},
      {"bad_data envelope with 400", Json(support::ErrorBody("bad_data", "parse error"), 400), "4xx"},
      {"execution error with 422", Json(support::ErrorBody("execution", "too many samples"), 422), "4xx"},
      {"unavailable", Json(support::ErrorBody("unavailable", "overloaded"), 503), "5xx"},
      {"redirect", redirect, "3xx"},
      {"malformed JSON", Json("{\"status\":"), "decoding"},
      {"error envelope with 200", Json(support::ErrorBody("internal", "odd server")), "decoding"},
      {"string result", Json(support::StringBody("x")), "decoding"},
      {"hang-up", hang_up, "transport"},
      {"no answer within query_timeout", Slow(kNever), "timeout"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePrometheus prom([&c](const FakeRequest&) { return c.answer; });
    absl::StatusOr<Client> client = NewClient(prom.url(), absl::Milliseconds(300));
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(FailureClass(client->API->Query("up", kAt).status()), c.want);
    EXPECT_EQ(FailureClass(client->API->QueryRange("up", Range{kAt, kAt, absl::Hours(1)}).status()), c.want);
  }
  support::PortHold nobody_serves;
  EXPECT_EQ(FailureClass(MustClient("http://127.0.0.1:" + std::to_string(nobody_serves.port()))
                             ->Query("up", kAt)
                             .status()),
            "transport");
  EXPECT_EQ(FailureClass(absl::UnavailableError("from elsewhere")), "other");
}

TEST(Client, ServerHangsUp) {
  FakePrometheus prom([](const FakeRequest&) {
    FakeAnswer a;
    a.hang_up = true;
    return a;
  });
  EXPECT_EQ(ErrorText(MustClient(prom.url())->Query("up", kAt)),
            absl::StrFormat(R"(Post "%s/api/v1/query": EOF)", prom.url()));
}

TEST(Client, TlsHandshakeLimit) {
  SilentListener listener;
  internal::TransportOptions options;
  options.tls_handshake_timeout = absl::Milliseconds(200);
  const std::string address = "https://127.0.0.1:" + std::to_string(listener.port());
  absl::StatusOr<Client> client = internal::NewClientWithOptions(address, options);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(ErrorText(client->API->Query("up", kAt)),
            absl::StrFormat(R"(Post "%s/api/v1/query": net/http: TLS handshake timeout)", address));
}

TEST(Client, QueryTimeout) {
  struct Case {
    std::string name;
    absl::Duration delay;
    absl::Duration limit;
    absl::StatusCode want_code;
    std::string want_cause;  // after `Post "<url>": `; empty on success
  };
  const Case kCases[] = {
      {"never answers", kNever, absl::Seconds(1), absl::StatusCode::kDeadlineExceeded,
       "timed out after 1s (query_timeout)"},
      // Rounded up for libcurl, which reads 0ms as no limit at all.
      {"limit below a millisecond", kNever, absl::Microseconds(300),
       absl::StatusCode::kDeadlineExceeded, "timed out after 300us (query_timeout)"},
      {"slow but in time", absl::Milliseconds(300), absl::Seconds(30), absl::StatusCode::kOk, ""},
      {"no limit", absl::Milliseconds(300), absl::ZeroDuration(), absl::StatusCode::kOk, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePrometheus prom([&c](const FakeRequest&) { return Slow(c.delay); });
    absl::StatusOr<Client> client = NewClient(prom.url(), c.limit);
    ASSERT_TRUE(client.ok()) << client.status();
    absl::StatusOr<QueryResult> r = client->API->Query("up", kAt);
    EXPECT_EQ(r.status().code(), c.want_code);
    if (!c.want_cause.empty()) {
      EXPECT_EQ(ErrorText(r), absl::StrFormat(R"(Post "%s/api/v1/query": %s)", prom.url(), c.want_cause));
    }
  }
}

// The limit covers the connection too; the TLS handshake's own limit keeps
// its wording when it is the shorter one.
TEST(Client, QueryTimeoutDuringTlsHandshake) {
  struct Case {
    absl::Duration handshake_limit;
    absl::Duration query_limit;
    std::string want_cause;
  };
  const Case kCases[] = {
      {absl::Seconds(30), absl::Milliseconds(300), "timed out after 300ms (query_timeout)"},
      {absl::Milliseconds(200), absl::Seconds(30), "net/http: TLS handshake timeout"},
  };
  SilentListener listener;
  const std::string address = "https://127.0.0.1:" + std::to_string(listener.port());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want_cause);
    internal::TransportOptions options;
    options.tls_handshake_timeout = c.handshake_limit;
    options.timeout = c.query_limit;
    absl::StatusOr<Client> client = internal::NewClientWithOptions(address, options);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(ErrorText(client->API->Query("up", kAt)),
              absl::StrFormat(R"(Post "%s/api/v1/query": %s)", address, c.want_cause));
  }
}

TEST(Client, Cancelled) {
  struct Case {
    std::string name;
    bool before_sending;  // else while the server holds the query
    size_t want_requests;
  };
  const Case kCases[] = {
      {"before the query", true, 0},
      {"while the server holds it", false, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CancelReset reset;
    Signal arrived;
    FakePrometheus prom([&arrived](const FakeRequest&) {
      arrived.Notify();
      return Slow(kNever);
    });
    auto api = MustClient(prom.url());  // no limit: only the cancel ends the wait
    if (c.before_sending) cancel::CancelAll();
    std::thread canceller([&] {
      arrived.Wait();
      cancel::CancelAll();
    });
    absl::StatusOr<QueryResult> r = api->Query("up", kAt);
    arrived.Notify();  // lets the canceller end when the query never reached the server
    canceller.join();
    EXPECT_EQ(r.status().code(), absl::StatusCode::kCancelled);
    EXPECT_EQ(FailureClass(r.status()), "canceled");
    EXPECT_EQ(ErrorText(r), absl::StrFormat(R"(Post "%s/api/v1/query": canceled)", prom.url()));
    EXPECT_EQ(prom.RequestCount(), c.want_requests);
  }
}

TEST(Client, ReusesConnections) {
  FakePrometheus prom([](const FakeRequest&) { return Json(support::VectorBody({})); });
  auto api = MustClient(prom.url());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(api->Query("up", kAt).ok());
  std::thread([&] { ASSERT_TRUE(api->Query("up", kAt).ok()); }).join();
  EXPECT_EQ(prom.RequestCount(), 11u);
  EXPECT_EQ(prom.ConnectionCount(), 1u);
}

TEST(Client, ConcurrentQueries) {
  // Each answer echoes its query, so a mixed-up exchange shows.
  FakePrometheus prom([](const FakeRequest& r) {
    FakeAnswer a = Json(support::VectorBody({{{{"q", r.params.at("query")}}, r.params.at("time")}}));
    a.delay = absl::Milliseconds(1);
    return a;
  });
  auto api = MustClient(prom.url());
  constexpr int kThreads = 8;
  constexpr int kQueries = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kQueries; ++i) {
        std::string query = absl::StrFormat("q%d_%d", t, i);
        absl::StatusOr<QueryResult> r = api->Query(query, absl::FromUnixSeconds(t * 1000 + i));
        std::string want = absl::StrFormat("{q=\"%s\"} => %d @[1700000000]", query, t * 1000 + i);
        if (!r.ok() || FormatResult(r->result) != want) {
          ++failures;
          ADD_FAILURE() << query << ": " << (r.ok() ? FormatResult(r->result) : ErrorText(r));
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(prom.RequestCount(), static_cast<size_t>(kThreads * kQueries));
  EXPECT_LE(prom.ConnectionCount(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace prometheus
