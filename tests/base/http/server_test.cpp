/*
 * Checks an HTTP server from the outside, comparing status lines, headers, bodies, connection
 * endings and log text with literal expected values. Most tests start a TestServer around one
 * shared handler, which picks its behaviour from the request path, then send requests over
 * loopback and read the answers back. Tests that need exact framing write the request text by
 * hand, so several requests, or part of one, can go out in a single send. The later tests call
 * Listen directly to reach startup errors and shutdown order, and the last one serves a socketpair
 * with no listener at all.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/http/http.h"
#include "base/http/internal.h"
#include "base/http/test_server.h"
#include "base/log/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/http_client.h"

namespace http {
namespace {

using http_test::TestServer;
using http_test::kAbsent;
using support::Fetch;
using support::HttpAnswer;
using support::HttpConnection;
using testing::HasSubstr;

// Answers by path; echoes method, path and body for anything else.
void TestHandler(const Request& r, Response& w) {
  if (r.path == "/html") {
    // 15 bytes of doctype, a newline and 9 bytes of paragraph give the 25 that the GET and HEAD
    // tests expect as Content-Length.
    w.Write("<!DOCTYPE html>\n<p>hi</p>");
  } else if (r.path == "/text") {
    w.Write("hello");
  } else if (r.path == "/binary") {
    // The explicit length is needed because the data starts with a NUL; built from the bare
    // literal, the string would be empty.
    w.Write(std::string("\x00\x01\x02", 3));
  } else if (r.path == "/json") {
    // A type set by the handler must reach the client as it stands instead of one detected from
    // the body.
    w.SetHeader("content-type", "application/json");
    w.Write("{}");
  } else if (r.path == "/empty") {
  } else if (r.path == "/error") {
    // A deliberately wrong length: the tests expect 26 in the answer, so Error has to replace what
    // the handler set before it.
    w.SetHeader("Content-Length", "999");
    Error(w, "Failed to collect metrics", 500);
  } else if (r.path == "/nocontent") {
    w.SetStatus(204);
    // A 204 answer carries no body, so the tests expect these bytes, and the Content-Type and
    // Content-Length headers, to be missing.
    w.Write("dropped");
  } else if (r.path == "/odd") {
    // A code without a standard reason phrase, which makes the server fall back to the text
    // "status code 299".
    w.SetStatus(299);
  } else if (r.path == "/throw") {
    // The exception text must show up in the log but not in the answer, whose body is only the
    // generic 500 text.
    throw std::runtime_error("boom");
  } else if (r.path == "/late-error") {
    // Writing body bytes first fixes the status at 200 and the headers with it, so the Error call
    // that follows can only append its text.
    w.Write("<html>partial");
    Error(w, "Failed to render template", 500);
  } else if (r.path == "/close") {
    w.SetHeader("Connection", "close");
    w.Write("bye");
  } else {
    // The brackets make an empty body visible: GET /one gives "GET /one []" and a POST of abcde to
    // /two gives "POST /two [abcde]".
    w.Write(r.method + " " + r.path + " [" + r.body + "]");
  }
}

// The answer text with its Date value blanked, after checking it has one.
std::string WithoutDate(std::string raw) {
  static const std::regex kDate("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                                "\\d{2}:\\d{2}:\\d{2} GMT\r\n");
  // EXPECT and not ASSERT, because the fatal form returns without a value and so can't be used in
  // a function that returns a string.
  EXPECT_TRUE(std::regex_search(raw, kDate)) << raw;
  return std::regex_replace(raw, kDate, "Date: *\r\n");
}

TEST(Server, AnswerHeadersAndBody) {
  TestServer server(TestHandler);
  struct Case {
    std::string_view path;
    int status;
    std::string_view content_type;    // "<absent>" when none
    std::string_view content_length;  // "<absent>" when none
    std::string_view body;
  };
  // The error body is the 25 characters of the message plus a newline, hence 26. The /empty row
  // differs from /nocontent: an empty 200 still states a length of 0, while a 204 states none.
  const Case kCases[] = {
      {"/html", 200, "text/html; charset=utf-8", "25", "<!DOCTYPE html>\n<p>hi</p>"},
      {"/text", 200, "text/plain; charset=utf-8", "5", "hello"},
      {"/binary", 200, "application/octet-stream", "3", std::string_view("\x00\x01\x02", 3)},
      {"/json", 200, "application/json", "2", "{}"},
      {"/empty", 200, "<absent>", "0", ""},
      {"/error", 500, "text/plain; charset=utf-8", "26", "Failed to collect metrics\n"},
      {"/nocontent", 204, "<absent>", "<absent>", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    HttpAnswer r = Fetch(server.port(), "GET", c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type", kAbsent), c.content_type);
    EXPECT_EQ(r.Header("Content-Length", kAbsent), c.content_length);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(r.Has("Date"));
  }
  EXPECT_EQ(Fetch(server.port(), "GET", "/odd").status_line, "HTTP/1.1 299 status code 299");
}

// Compares the whole answer as one string, so header order, spelling and line ends count too, not
// just the values. Only the date is masked, as it changes from run to run.
TEST(Server, ErrorReplyBytes) {
  TestServer server(TestHandler);
  HttpConnection c(server.port());
  // Asking for close lets ReadToClose finish; on a kept-alive connection it would go on waiting
  // for more.
  c.Send("GET /error HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(WithoutDate(c.ReadToClose()),
            "HTTP/1.1 500 Internal Server Error\r\n"
            "Connection: close\r\n"
            "Content-Length: 26\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Date: *\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "\r\n"
            "Failed to collect metrics\n");
}

TEST(Server, HeadGetsGetHeadersWithoutBody) {
  TestServer server(TestHandler);
  HttpConnection c(server.port());
  // Both requests go out together so that the GET answer directly follows the HEAD answer. Stray
  // body bytes after the HEAD headers would then be taken for the start of the next status line.
  c.Send("HEAD /html HTTP/1.1\r\nHost: t\r\n\r\nGET /text HTTP/1.1\r\nHost: t\r\n\r\n");
  // The flag tells the client that no body follows, although Content-Length announces 25 bytes.
  std::optional<HttpAnswer> head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length", kAbsent), "25");
  EXPECT_EQ(head->Header("Content-Type", kAbsent), "text/html; charset=utf-8");
  // No body bytes may precede the next answer on the connection.
  std::optional<HttpAnswer> next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(next->body, "hello");
}

TEST(Server, KeepAliveAndPipelining) {
  TestServer server(TestHandler);
  HttpConnection c(server.port());
  // One send holds five requests with different body framing. The POST body is the 5 bytes abcde,
  // so the line break after it belongs to no request and must be skipped before PUT. The chunked
  // body is one chunk of 3 bytes and the zero chunk that ends it, giving xyz.
  c.Send(
      "GET /one HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde\r\n"
      "PUT /three HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nxyz\r\n0\r\n\r\n"
      "GET /four HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
      "GET /never HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string_view kWant[] = {"GET /one []", "POST /two [abcde]", "PUT /three [xyz]",
                                    "GET /four []"};
  for (std::string_view want : kWant) {
    SCOPED_TRACE(want);
    std::optional<HttpAnswer> r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
    // Keep-alive is the default in HTTP/1.1 and goes unmentioned; only the answer to the request
    // that asked for close carries the header.
    EXPECT_EQ(r->Header("Connection", kAbsent), want == "GET /four []" ? "close" : "<absent>");
  }
  // The request for /never was already sent, but after an answer marked close the server must end
  // the connection without answering it.
  EXPECT_TRUE(c.Closed());
}

TEST(Server, ConnectionEndings) {
  TestServer server(TestHandler);
  struct Case {
    std::string_view request;
    std::string_view status_line, connection;
    bool closed;
  };
  // HTTP/1.0 closes by default and needs keep-alive to stay open, while 1.1 is the other way
  // round. The /close row shows that the handler can end a 1.1 connection the client wanted to
  // keep. The 1.0 requests also pass without a Host header, which 1.1 requires.
  const Case kCases[] = {
      {"GET /a HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "<absent>", true},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", "keep-alive", false},
      {"GET /close HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK", "close", true},
      {"GET /a HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK", "<absent>", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request);
    HttpConnection conn(server.port());
    conn.Send(c.request);
    std::optional<HttpAnswer> r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, c.status_line);
    EXPECT_EQ(r->Header("Connection", kAbsent), c.connection);
    if (c.closed) {
      EXPECT_TRUE(conn.Closed());
    } else {
      // An open connection is proved by using it again. After the 1.0 keep-alive row this also
      // mixes protocol versions on one connection.
      conn.Send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n");
      std::optional<HttpAnswer> again = conn.Read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "GET /again []");
    }
  }
}

TEST(Server, UnreadableRequestsGetPlainAnswerAndClose) {
  TestServer server(TestHandler);
  // Builds the full expected text of a refusal. The body repeats the status unless one is given,
  // as for 505, where the two differ. These answers have neither Date nor Content-Length, so their
  // end is marked by the close alone.
  auto answer = [](std::string_view status, std::string_view body = "") {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
           std::string(body.empty() ? status : body);
  };
  struct Case {
    std::string_view name;
    std::string request;
    std::string want;
  };
  // For the 64 KiB row, the fixed text takes 32 bytes: 16 for the request line, 9 for Host, 3 for
  // the field name, colon and space, and 4 for the closing line breaks. With 65536 - 32 + 1 value
  // bytes the head is 65537 bytes long.
  const Case kCases[] = {
      {"garbage", "GARBAGE\r\n\r\n", answer("400 Bad Request")},
      {"no colon in header", "GET / HTTP/1.1\r\nHost t\r\n\r\n", answer("400 Bad Request")},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", answer("400 Bad Request")},
      {"relative target", "GET x HTTP/1.1\r\nHost: t\r\n\r\n", answer("400 Bad Request")},
      {"bad length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n",
       answer("400 Bad Request")},
      {"no host", "GET / HTTP/1.1\r\n\r\n",
       answer("400 Bad Request: missing required Host header")},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       answer("400 Bad Request: too many Host headers")},
      {"version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n",
       answer("505 HTTP Version Not Supported", "unsupported protocol version")},
      {"huge header", "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(1100000, 'a') + "\r\n\r\n",
       answer("431 Request Header Fields Too Large")},
      {"header value of 1 MB", "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       answer("431 Request Header Fields Too Large")},
      // The head as a whole is limited to 64 KiB, however it is made up.
      {"head one byte over 64 KiB", "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(65536 - 32 + 1, 'a') + "\r\n\r\n",
       answer("431 Request Header Fields Too Large")},
      {"many short fields over 64 KiB",
       [] {
         std::string r = "GET / HTTP/1.1\r\nHost: t\r\n";
         // Each field is 7 bytes plus the digits of its number, so 7000 of them come to 75890
         // bytes: over the limit in sum though each is tiny.
         for (int i = 0; i < 7000; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }(),
       answer("431 Request Header Fields Too Large")},
      {"header name of 100 KB", "GET / HTTP/1.1\r\nHost: t\r\n" + std::string(100000, 'X') + ": v\r\n\r\n",
       answer("431 Request Header Fields Too Large")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    conn.Send(c.request);
    EXPECT_EQ(conn.ReadToClose(), c.want);
  }
}

TEST(Server, ThrowingHandlerAnswers500AndServingGoesOn) {
  TestServer server(TestHandler);
  // Installed before the first request so that the message logged for the exception is caught.
  logging::Capture log;
  HttpConnection c(server.port());
  // The second request is already waiting when the handler throws, so its answer shows that the
  // same connection survives.
  c.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\nGET /after HTTP/1.1\r\nHost: t\r\n\r\n");
  std::optional<HttpAnswer> r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "500 Internal Server Error\n");
  EXPECT_EQ(r->Header("Content-Type", kAbsent), "text/plain; charset=utf-8");
  std::optional<HttpAnswer> after = c.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /after []");
  EXPECT_EQ(Fetch(server.port(), "GET", "/fresh").body, "GET /fresh []");
  // MatchesRegex has to match the whole text, so the two good requests must log nothing. The
  // client port varies and is left open.
  EXPECT_THAT(log.Text(), testing::MatchesRegex("http: panic serving 127\\.0\\.0\\.1:[0-9]+: boom"));
}

TEST(Server, StatusAfterBodyIsIgnoredAndLogged) {
  TestServer server(TestHandler);
  logging::Capture log;
  HttpAnswer r = Fetch(server.port(), "GET", "/late-error");
  EXPECT_EQ(r.status, 200);
  // The type was settled by the "<html>" of the first write; the plain-text type and nosniff
  // header seen on an ordinary Error answer must not appear.
  EXPECT_EQ(r.Header("Content-Type", kAbsent), "text/html; charset=utf-8");
  EXPECT_FALSE(r.Has("X-Content-Type-Options"));
  EXPECT_EQ(r.body, "<html>partialFailed to render template\n");
  EXPECT_THAT(log.Text(), HasSubstr("http: superfluous response.WriteHeader call"));
}

TEST(Server, ExpectContinue) {
  TestServer server(TestHandler);
  HttpConnection c(server.port());
  c.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // The interim 100 answer has no body, so it is read like an answer to HEAD. The body is held
  // back until it arrives, as a client using Expect does.
  std::optional<HttpAnswer> cont = c.Read(/*head=*/true);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status_line, "HTTP/1.1 100 Continue");
  c.Send("abc");
  std::optional<HttpAnswer> r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /up [abc]");

  HttpConnection other(server.port());
  // An expectation the server doesn't know is refused with 417, and the connection ends.
  other.Send("GET / HTTP/1.1\r\nHost: t\r\nExpect: teapot\r\n\r\n");
  std::optional<HttpAnswer> failed = other.Read();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 417);
  EXPECT_TRUE(other.Closed());
}

TEST(Server, SlowClientDoesNotBlockOthers) {
  TestServer server(TestHandler);
  HttpConnection slow(server.port());
  // The request is cut inside the protocol version and later inside a header name, so the server
  // must keep partial input between reads. A server that waited here for one client would never
  // answer the fetches in between.
  slow.Send("GET /slow HT");
  EXPECT_EQ(Fetch(server.port(), "GET", "/quick").body, "GET /quick []");
  slow.Send("TP/1.1\r\nHo");
  EXPECT_EQ(Fetch(server.port(), "GET", "/quick2").body, "GET /quick2 []");
  slow.Send("st: t\r\n\r\n");
  std::optional<HttpAnswer> r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /slow []");
}

TEST(Server, ShutdownEndsServeWithIdleConnectionsOpen) {
  // Uses Server directly because the order of Shutdown, join and destruction is what is being
  // tested.
  auto s = Server::Listen("127.0.0.1:0", TestHandler);
  ASSERT_TRUE(s.ok()) << s.status();
  std::unique_ptr<Server> server = *std::move(s);
  std::thread serving([&] { server->Serve(); });
  HttpConnection idle(server->port());
  idle.Send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n");
  // A complete exchange proves that Serve is running and leaves the connection idle but open.
  ASSERT_TRUE(idle.Read());
  server->Shutdown();
  // Serve must have returned before the server is destroyed, since the thread still uses it.
  serving.join();
  EXPECT_TRUE(idle.Closed());
  server.reset();  // must not wait forever on the idle connection
}

TEST(Listen, Errors) {
  // Stays alive to the end of the test, which keeps its port taken for the "address already in
  // use" row.
  auto first = Server::Listen("127.0.0.1:0", TestHandler);
  ASSERT_TRUE(first.ok()) << first.status();
  const int port = (*first)->port();
  EXPECT_GT(port, 0);
  struct Case {
    std::string address, message;
  };
  const Case kCases[] = {
      {"127.0.0.1:" + std::to_string(port),
       "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:nope", "listen tcp: lookup tcp/nope: unknown port"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    auto s = Server::Listen(c.address, TestHandler);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(std::string(s.status().message()), c.message);
  }
  // An empty port after the colon acts like 0: the system picks a free one.
  auto any_port = Server::Listen("127.0.0.1:", TestHandler);
  ASSERT_TRUE(any_port.ok()) << any_port.status();
  EXPECT_GT((*any_port)->port(), 0);
}

}  // namespace
}  // namespace http

// The fuzz harness drives one connection over a socketpair on its own
// thread; it must get the same answers a TCP client gets.
TEST(ServeSocket, AnswersOverASocketPair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string request = "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  std::string answer;
  std::thread client([&] {
    // ASSERT in this lambda ends only the client thread, not the test.
    ASSERT_EQ(::send(fds[1], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ::shutdown(fds[1], SHUT_WR);
    char buf[4096];
    // Reads until end of stream, which comes only once the serving side is closed or shut down.
    for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  });
  // Runs on the test's own thread and returns after the second request, which asks for close. The
  // peer address is passed as text, as a socketpair has no IP address.
  http::internal::ServeSocket([](const http::Request& r, http::Response& w) { w.Write("path " + r.path + "\n"); },
                              fds[0], "127.0.0.1:1");
  // The client thread fills the answer without a lock, so it may be read only after the join.
  client.join();
  ::close(fds[1]);
  EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, testing::HasSubstr("path /a\n"));
  EXPECT_THAT(answer, testing::HasSubstr("path /b\n"));
}
