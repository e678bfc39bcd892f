// Hostile and odd requests against a live promspect: huge and numerous
// headers, bodies on GET, pipelining, slow clients and paths that try to
// leave the reports directory. Never a file from outside reports/, never a
// crash, and one connection never holds up the others.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/fake_prometheus.h"
#include "support/http_client.h"
#include "support/service.h"

namespace {

using support::Exchange;
using support::Fetch;
using support::Service;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::string_literals;

// Lives in config/config.yaml, beside reports/: no answer may ever carry it.
constexpr char kSecret[] = "SECRET_OUTSIDE_REPORTS";

class Requests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prom_ = new support::FakePrometheus([](const support::FakeRequest&) {
      return support::Json(support::VectorBody({{{{"instance", "a"}}, "1"}}));
    });
    service_ = new Service("requests", absl::StrCat("project_name: ", kSecret, "\n"), prom_->url());
  }
  static void TearDownTestSuite() {
    // Everything the suite sent left the process sound.
    EXPECT_TRUE(service_->StopCleanly());
    delete service_;
    delete prom_;
  }
  void SetUp() override {
    ASSERT_TRUE(service_->started()) << service_->Tail();
    std::ofstream(service_->dir() / "reports/inspection_report_20240101_080000.html") << "<!DOCTYPE html><p>ok</p>\n";
  }
  void TearDown() override { ASSERT_TRUE(service_->Running()) << service_->Tail(); }

  static support::FakePrometheus* prom_;
  static Service* service_;
};
support::FakePrometheus* Requests::prom_ = nullptr;
Service* Requests::service_ = nullptr;

TEST_F(Requests, PathsNeverLeaveTheReportsDirectory) {
  const std::string kTargets[] = {
      "/reports/../config/config.yaml",
      "/reports/%2e%2e/config/config.yaml",
      "/reports/%2E%2E%2Fconfig%2Fconfig.yaml",
      "/reports/..%2fconfig%2fconfig.yaml",
      "/reports/..%2Fconfig/config.yaml",
      "/reports/..\\config\\config.yaml",
      "/reports/..%5cconfig%5cconfig.yaml",
      "/reports/%00/../config/config.yaml",
      "/reports/..%00/config/config.yaml",
      "/reports/%c0%ae%c0%ae/config/config.yaml",
      "/reports/%c0%ae%c0%ae%c0%afconfig%c0%afconfig.yaml",
      "/reports/%e0%80%ae%e0%80%ae/config/config.yaml",
      "/reports//..//..//config/config.yaml",
      "/reports/./.././config/config.yaml",
      "/reports/%252e%252e/config/config.yaml",
      "/reports/....//config/config.yaml",
      "/reports/../../../../../../etc/passwd",
      "/reports/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "http://127.0.0.1/reports/../config/config.yaml",
      "/reports/inspection_report_20240101_080000.html/../../config/config.yaml",
  };
  const int port = service_->port();
  for (const std::string& target : kTargets) {
    SCOPED_TRACE(target);
    support::HttpAnswer a = Fetch(port, "GET", target);
    ASSERT_NE(a.status, 0) << "no answer";
    EXPECT_THAT(a.raw, Not(HasSubstr(kSecret)));
    EXPECT_THAT(a.raw, Not(HasSubstr("root:")));
    // Redirects lead to cleaned paths, which must stay inside as well.
    for (int hops = 0; hops < 3 && (a.status == 301 || a.status == 302); ++hops) {
      std::string location = a.Header("Location");
      if (location.empty() || location[0] != '/') break;
      a = Fetch(port, "GET", location);
      ASSERT_NE(a.status, 0) << "no answer for " << location;
      EXPECT_THAT(a.raw, Not(HasSubstr(kSecret)));
    }
    EXPECT_NE(a.status, 200) << a.raw;
  }
  // Raw bytes no client should send in a request line.
  const std::string kRaw[] = {
      "GET /reports/\0../config/config.yaml HTTP/1.1\r\nHost: a\r\n\r\n"s,
      "GET /reports/\xc0\xae\xc0\xae/config/config.yaml HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
      "GET /reports/..\\..\\config\\config.yaml HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
  };
  for (const std::string& raw : kRaw) {
    SCOPED_TRACE(raw);
    support::HttpAnswer a = Exchange(port, raw, absl::Seconds(10));
    ASSERT_NE(a.status, 0) << "no answer";
    EXPECT_NE(a.status, 200);
    EXPECT_THAT(a.raw, Not(HasSubstr(kSecret)));
  }
  // The report itself is still served.
  EXPECT_EQ(Fetch(port, "GET", "/reports/inspection_report_20240101_080000.html").status, 200);
}

// A link someone put inside reports/ leads nowhere: neither to a file
// outside, nor through a linked directory, nor in the listing.
TEST_F(Requests, LinksInsideReportsAreNotFollowed) {
  const std::filesystem::path reports = service_->dir() / "reports";
  std::filesystem::create_directory_symlink("/etc", reports / "etc_link");
  std::filesystem::create_directory_symlink("../config", reports / "config_link");
  std::filesystem::create_symlink("../config/config.yaml", reports / "config.html");
  std::filesystem::create_symlink("inspection_report_20240101_080000.html", reports / "inspection_report_copy.html");
  const int port = service_->port();
  for (const std::string target : {"/reports/etc_link/hostname", "/reports/etc_link/passwd", "/reports/etc_link/",
                                   "/reports/config_link/config.yaml", "/reports/config_link/", "/reports/config.html",
                                   "/reports/inspection_report_copy.html"}) {
    SCOPED_TRACE(target);
    support::HttpAnswer a = Fetch(port, "GET", target);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
  }
  support::HttpAnswer listing = Fetch(port, "GET", "/reports/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_THAT(listing.body, HasSubstr("inspection_report_20240101_080000.html"));
  for (const std::string link : {"etc_link", "config_link", "config.html", "inspection_report_copy.html"}) {
    EXPECT_THAT(listing.body, Not(HasSubstr(link)));
  }
  for (const std::string link : {"etc_link", "config_link", "config.html", "inspection_report_copy.html"}) {
    std::filesystem::remove(reports / link);
  }
}

TEST_F(Requests, OversizedAndOddRequests) {
  struct Case {
    std::string name;
    std::string request;
    std::vector<int> statuses;  // the answers, in order
  };
  std::string many_headers;
  for (int i = 0; i < 4000; ++i) absl::StrAppend(&many_headers, "X-H", i, ": v\r\n");
  std::string too_many_headers;
  for (int i = 0; i < 10000; ++i) absl::StrAppend(&too_many_headers, "X-H", i, ": v\r\n");
  const std::string get = "GET /reports/inspection_report_20240101_080000.html HTTP/1.1\r\nHost: a\r\n";
  const Case kCases[] = {
      {"header line of 1 MB", get + "X-Big: " + std::string(1 << 20, 'a') + "\r\nConnection: close\r\n\r\n", {431}},
      {"header line of 60 KB", get + "X-Big: " + std::string(60000, 'a') + "\r\nConnection: close\r\n\r\n", {200}},
      {"header of 2 MB", get + "X-Big: " + std::string(2 << 20, 'a') + "\r\nConnection: close\r\n\r\n", {431}},
      {"4,000 headers (48 KB)", get + many_headers + "Connection: close\r\n\r\n", {200}},
      {"10,000 headers (128 KB)", get + too_many_headers + "Connection: close\r\n\r\n", {431}},
      {"body on GET, then a second request",
       get + "Content-Length: 11\r\n\r\nhello world" + get + "Connection: close\r\n\r\n", {200, 200}},
      {"pipelined requests",
       get + "\r\n" + "GET /reports/ HTTP/1.1\r\nHost: a\r\n\r\n" + "HEAD /reports/missing HTTP/1.1\r\nHost: a\r\n\r\n" +
           "GET /reports HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {200, 200, 404, 301}},
      {"chunked body on GET", get + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {200}},
      {"NUL in a header value", get + "X-A: a\0b\r\nConnection: close\r\n\r\n"s, {400}},
      {"bare LF line ends", "GET /reports/ HTTP/1.1\nHost: a\nConnection: close\n\n", {400}},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {505}},
  };
  const int port = service_->port();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    support::HttpAnswer a = Exchange(port, c.request, absl::Seconds(20));
    std::vector<int> got;
    std::string rest = a.raw;
    while (!rest.empty()) {
      support::HttpAnswer one = support::ParseAnswer(rest);
      if (one.status == 0) break;
      got.push_back(one.status);
      size_t next = rest.find("HTTP/1.", 1);
      rest = next == std::string::npos ? "" : rest.substr(next);
    }
    EXPECT_EQ(got, c.statuses) << a.raw.substr(0, 400);
  }
}

// One byte a second on one connection, and many idle connections, while
// other clients are served without delay.
TEST_F(Requests, SlowClientsDoNotHoldUpOthers) {
  const int port = service_->port();
  std::vector<support::HttpConnection> idle;
  for (int i = 0; i < 50; ++i) idle.emplace_back(port);
  auto slow = std::async(std::launch::async, [port] {
    support::HttpConnection connection(port, absl::Seconds(24));
    const std::string request = "GET /reports/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    for (size_t i = 0; i < 4; ++i) {  // the first bytes only, one a second
      connection.Send(request.substr(i, 1));
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    connection.Send(request.substr(4));
    support::HttpAnswer a = support::ParseAnswer(connection.ReadToClose());
    return a.status;
  });
  for (int i = 0; i < 6; ++i) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Fetch(port, "GET", "/reports/inspection_report_20240101_080000.html", "", absl::Seconds(3)).status,
              200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(slow.get(), 200);
  idle.clear();
}

}  // namespace
