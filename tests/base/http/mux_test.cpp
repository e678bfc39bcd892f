/*
 * Checks how requests are routed to handlers by path, how a prefix is taken off a path and how
 * redirects are written. The routing tests register handlers that echo their own name and the path
 * they were given, serve them from a test server and compare what a client receives, so one body
 * shows both which pattern won and what its handler saw. The prefix and redirect tests need no
 * server: they fill in a Request by hand, make the call and inspect the Response.
 */
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/http/test_server.h"
#include "gtest/gtest.h"
#include "support/http_client.h"

namespace http {
namespace {

using http_test::TestServer;
using http_test::kAbsent;
using support::Fetch;
using support::HttpAnswer;

// A handler that names itself and the path and raw path it was given.
Handler Named(std::string name) {
  // The name is captured by value because the handler outlives this call. The raw path is added
  // only when it isn't empty, so expected bodies also pin when one is set: "/reports/a%20b" has
  // none, "/reports/a%2Fb" has one.
  return [name](const Request& r, Response& w) {
    w.Write(name + " " + r.path + (r.raw_path.empty() ? "" : " raw=" + r.raw_path));
  };
}

// A pattern ending in a slash takes its whole subtree and the longest match wins; one without
// takes that exact path alone. So "/reports/deep/x" goes to deep, but "/reports/deeper" to
// reports, as it lacks the slash that ends the longer pattern.
TEST(Mux, Routing) {
  Mux mux;
  mux.Handle("/getreport", Named("getreport"));
  mux.Handle("/reports/", Named("reports"));
  mux.Handle("/reports/deep/", Named("deep"));
  mux.Handle("/status", Named("status"));
  // Declared after mux and so destroyed before it: the mux is still there while the server runs.
  TestServer server(mux.AsHandler());

  struct Case {
    std::string_view method, target;
    int status;
    std::string_view location;  // "<absent>" unless redirected
    std::string_view body;
  };
  // Paths are decoded, then cleaned, and a path that changes is redirected before any pattern is
  // looked up: "/reports/..%2fx" decodes to "/reports/../x" and gives a 301 to "/x", though
  // nothing is registered there. One redirect does both jobs for "/a/../reports": it cleans the
  // path and adds the slash. The query is carried over, its "&" escaped only in the HTML body. A
  // backslash doesn't separate segments, so "..\x" is an ordinary name.
  const Case kCases[] = {
      {"GET", "/getreport", 200, "<absent>", "getreport /getreport"},
      {"POST", "/getreport", 200, "<absent>", "getreport /getreport"},
      {"DELETE", "/status", 200, "<absent>", "status /status"},
      {"GET", "/getreport/", 404, "<absent>", "404 page not found\n"},
      {"GET", "/status/x", 404, "<absent>", "404 page not found\n"},
      {"GET", "/nothing", 404, "<absent>", "404 page not found\n"},
      {"GET", "/", 404, "<absent>", "404 page not found\n"},
      {"GET", "/reports/", 200, "<absent>", "reports /reports/"},
      {"GET", "/reports/x/", 200, "<absent>", "reports /reports/x/"},
      {"GET", "/reports/deep/x", 200, "<absent>", "deep /reports/deep/x"},
      {"GET", "/reports/deeper", 200, "<absent>", "reports /reports/deeper"},
      {"GET", "/reports/a%20b", 200, "<absent>", "reports /reports/a b"},
      {"GET", "/reports/a%2Fb", 200, "<absent>", "reports /reports/a/b raw=/reports/a%2Fb"},
      {"GET", "/reports", 301, "/reports/", "<a href=\"/reports/\">Moved Permanently</a>.\n\n"},
      {"GET", "/reports?x=1&y", 301, "/reports/?x=1&y",
       "<a href=\"/reports/?x=1&amp;y\">Moved Permanently</a>.\n\n"},
      {"GET", "/reports/deep", 301, "/reports/deep/",
       "<a href=\"/reports/deep/\">Moved Permanently</a>.\n\n"},
      {"POST", "/reports", 301, "/reports/", ""},
      {"GET", "/reports/a/../b", 301, "/reports/b", "<a href=\"/reports/b\">Moved Permanently</a>.\n\n"},
      {"GET", "/reports/./x?q=1", 301, "/reports/x?q=1",
       "<a href=\"/reports/x?q=1\">Moved Permanently</a>.\n\n"},
      {"GET", "//reports//x", 301, "/reports/x", "<a href=\"/reports/x\">Moved Permanently</a>.\n\n"},
      {"GET", "/reports/a/..//b/", 301, "/reports/b/",
       "<a href=\"/reports/b/\">Moved Permanently</a>.\n\n"},
      {"GET", "/a/../reports", 301, "/reports/", "<a href=\"/reports/\">Moved Permanently</a>.\n\n"},
      // Climbing out of the subtree only ever leads to a cleaned path.
      {"GET", "/reports/../x", 301, "/x", "<a href=\"/x\">Moved Permanently</a>.\n\n"},
      {"GET", "/reports/%2e%2e/x", 301, "/x", "<a href=\"/x\">Moved Permanently</a>.\n\n"},
      {"GET", "/reports/..%2fx", 301, "/x", "<a href=\"/x\">Moved Permanently</a>.\n\n"},
      {"GET", "/reports/%2e%2e%2f%2e%2e%2fetc/passwd", 301, "/etc/passwd",
       "<a href=\"/etc/passwd\">Moved Permanently</a>.\n\n"},
      {"GET", "/reports/a%20b/./c", 301, "/reports/a%20b/c",
       "<a href=\"/reports/a%20b/c\">Moved Permanently</a>.\n\n"},
      {"GET", "/reports/..%5cx", 200, "<absent>", "reports /reports/..\\x raw=/reports/..%5cx"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    HttpAnswer r = Fetch(server.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    // kAbsent is the fallback for a missing header, so the same comparison also proves that no
    // redirect was sent.
    EXPECT_EQ(r.Header("Location", kAbsent), c.location);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(r.Header("Content-Type", kAbsent), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("X-Content-Type-Options", kAbsent), "nosniff");
    }
  }
  // HEAD is answered with the HTML type that the GET redirect has.
  HttpAnswer head = Fetch(server.port(), "HEAD", "/reports");
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.Header("Location", kAbsent), "/reports/");
  EXPECT_EQ(head.Header("Content-Type", kAbsent), "text/html; charset=utf-8");
  // "*" is not a path, so it is refused before routing matters, and the connection ends.
  HttpAnswer star = Fetch(server.port(), "GET", "*");
  EXPECT_EQ(star.status, 400);
  EXPECT_EQ(star.Header("Connection", kAbsent), "close");
}

// With "/reports" registered in its own right, no 301 to "/reports/" is sent; "/" takes whatever
// no longer pattern matches.
TEST(Mux, ExactPatternBeatsSubtreeRedirect) {
  Mux mux;
  mux.Handle("/reports", Named("bare"));
  mux.Handle("/reports/", Named("tree"));
  mux.Handle("/", Named("root"));
  TestServer server(mux.AsHandler());
  EXPECT_EQ(Fetch(server.port(), "GET", "/reports").body, "bare /reports");
  EXPECT_EQ(Fetch(server.port(), "GET", "/reports/x").body, "tree /reports/x");
  EXPECT_EQ(Fetch(server.port(), "GET", "/elsewhere").body, "root /elsewhere");
}

TEST(StripPrefix, Cases) {
  Handler h = StripPrefix("/reports/", Named("inner"));
  struct Case {
    std::string_view path, raw_path;
    int status;
    std::string_view body;
  };
  // The prefix must match both forms of the path. "/r%65ports/x" decodes to "/reports/x", yet its
  // raw text doesn't start with "/reports/", so it is a 404. So is "/reports", which lacks the
  // closing slash, while "/reports/" itself leaves an empty path.
  const Case kCases[] = {
      {"/reports/x.html", "", 200, "inner x.html"},
      {"/reports/", "", 200, "inner "},
      {"/reports/a/b", "/reports/a%2Fb", 200, "inner a/b raw=a%2Fb"},
      {"/reports", "", 404, "404 page not found\n"},
      {"/other/x", "", 404, "404 page not found\n"},
      {"/reports/x", "/r%65ports/x", 404, "404 page not found\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    Request r;
    r.method = "GET";
    r.path = std::string(c.path);
    r.raw_path = std::string(c.raw_path);
    Response w;
    h(r, w);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST(Redirect, Cases) {
  struct Case {
    std::string_view method, path, location;
    int code;
    std::string_view want_location, want_type, want_body;
  };
  // A relative location is resolved against the directory of the request's path: "c" from "/a/b"
  // gives "/a/c", and "../c" from "/a/b/" does too. Cleaning keeps a trailing slash and leaves the
  // query alone; locations with a scheme or a host pass unchanged. Bytes outside ASCII are
  // percent-escaped in the header but not in the body. HEAD gets the type without a body, POST
  // neither.
  const Case kCases[] = {
      {"GET", "/getreport", "/reports/inspection_report_20240501_120000.html", 303,
       "/reports/inspection_report_20240501_120000.html", "text/html; charset=utf-8",
       "<a href=\"/reports/inspection_report_20240501_120000.html\">See Other</a>.\n\n"},
      {"HEAD", "/getreport", "/reports/r.html", 303, "/reports/r.html", "text/html; charset=utf-8",
       ""},
      {"POST", "/getreport", "/reports/r.html", 303, "/reports/r.html", "<absent>", ""},
      {"GET", "/a/b", "c", 302, "/a/c", "text/html; charset=utf-8",
       "<a href=\"/a/c\">Found</a>.\n\n"},
      {"GET", "/a/b/", "../c?x=1&y=<2>", 302, "/a/c?x=1&y=<2>", "text/html; charset=utf-8",
       "<a href=\"/a/c?x=1&amp;y=&lt;2&gt;\">Found</a>.\n\n"},
      {"GET", "/a", "/x/./y//", 301, "/x/y/", "text/html; charset=utf-8",
       "<a href=\"/x/y/\">Moved Permanently</a>.\n\n"},
      {"GET", "/a", "http://example.com/a/../b", 302, "http://example.com/a/../b",
       "text/html; charset=utf-8", "<a href=\"http://example.com/a/../b\">Found</a>.\n\n"},
      {"GET", "/a/b", "//host/x", 302, "//host/x", "text/html; charset=utf-8",
       "<a href=\"//host/x\">Found</a>.\n\n"},
      {"GET", "/", "/\xC3\xA9", 302, "/%c3%a9", "text/html; charset=utf-8",
       "<a href=\"/\xC3\xA9\">Found</a>.\n\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.location));
    Request r;
    r.method = std::string(c.method);
    r.path = std::string(c.path);
    Response w;
    Redirect(r, w, c.location, c.code);
    EXPECT_EQ(w.status(), c.code);
    // Header returns a pointer, null when the header is missing, so the test must stop here before
    // the next line dereferences it.
    ASSERT_NE(w.Header("Location"), nullptr);
    EXPECT_EQ(*w.Header("Location"), c.want_location);
    EXPECT_EQ(w.Header("Content-Type") ? *w.Header("Content-Type") : "<absent>", c.want_type);
    EXPECT_EQ(w.body(), c.want_body);
  }
  // A type the handler chose stays, and then no body is written.
  Request r;
  r.method = "GET";
  r.path = "/";
  Response w;
  // Set before the call, since Redirect looks at the type already there; without it this GET would
  // get the HTML type and a link, as in the table.
  w.SetHeader("Content-Type", "text/plain");
  Redirect(r, w, "/x", 302);
  EXPECT_EQ(*w.Header("Content-Type"), "text/plain");
  EXPECT_EQ(w.body(), "");
}

}  // namespace
}  // namespace http
