// Markup and script in label values from Prometheus, and in the names of the
// configuration: the report page and the dashboard carry them only escaped.

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/fake_prometheus.h"
#include "support/files.h"
#include "support/process.h"
#include "support/http_client.h"
#include "support/service.h"

namespace {

using support::Fetch;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kPayloads = {
    "</script><script>alert(1)</script>",
    "\"><img src=x onerror=alert(1)>",
    "javascript:alert(1)",
    "'><svg/onload=alert(1)>",
    "</style><b>x</b>",
    "<!--",
};

// What may never appear in a page that inserted the payloads.
const std::vector<std::string> kForbidden = {
    "<script>alert(1)", "<img", "<svg", "<b>",
    "href=\"javascript:", "src=\"javascript:", "<b>x</b>", "</style><b>",
};

void ExpectEscaped(const std::string& page) {
  for (const std::string& bad : kForbidden) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(page, Not(HasSubstr(bad)));
  }
  // Exactly one closing script tag per script element of the template.
  size_t opened = 0, closed = 0;
  for (size_t at = 0; (at = page.find("<script", at)) != std::string::npos; ++at) ++opened;
  for (size_t at = 0; (at = page.find("</script", at)) != std::string::npos; ++at) ++closed;
  EXPECT_EQ(opened, closed);
}

std::string Yaml(const std::string& s) { return support::JsonString(s); }  // JSON strings are YAML

TEST(Hostile, LabelValuesAndNamesAreEscaped) {
  support::FakePrometheus prom([](const support::FakeRequest& r) {
    if (r.path == "/api/v1/query_range") {
      return support::Json(support::MatrixBody({{{{"instance", kPayloads[0]}}, {{support::kFakeTime, "1"}}}}));
    }
    std::vector<support::FakeSample> samples;
    for (const std::string& p : kPayloads) samples.push_back({{{"instance", p}, {"job", p}}, "90"});
    return support::Json(support::VectorBody(samples));
  });
  std::string config = absl::StrCat("project_name: ", Yaml(kPayloads[1]), "\nmetric_types:\n  - type: ", Yaml(kPayloads[0]),
                                    "\n    metrics:\n      - name: ", Yaml(kPayloads[1]), "\n        description: ",
                                    Yaml(kPayloads[3]), "\n        query: up\n        threshold: 80\n        unit: ",
                                    Yaml(kPayloads[4]), "\n        labels:\n          instance: ", Yaml(kPayloads[2]),
                                    "\n          job: ", Yaml(kPayloads[5]), "\n");
  support::Service s("hostile", config, prom.url());
  ASSERT_TRUE(s.started()) << s.Tail();

  support::HttpAnswer report = Fetch(s.port(), "GET", "/getreport");
  ASSERT_EQ(report.status, 303) << report.raw << s.Tail();
  support::HttpAnswer page = Fetch(s.port(), "GET", report.Header("Location"));
  ASSERT_EQ(page.status, 200);
  {
    SCOPED_TRACE("report");
    ExpectEscaped(page.body);
    // The values are there, escaped for their places.
    EXPECT_THAT(page.body, HasSubstr("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_THAT(page.body, HasSubstr("\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e"));
    EXPECT_THAT(page.body, HasSubstr("&#34;&gt;&lt;img src=x onerror=alert(1)&gt;"));
  }

  support::HttpAnswer status = Fetch(s.port(), "GET", "/status");
  ASSERT_EQ(status.status, 200) << status.raw.substr(0, 300);
  {
    SCOPED_TRACE("dashboard");
    ExpectEscaped(status.body);
    EXPECT_THAT(status.body, HasSubstr("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"));
  }
  EXPECT_TRUE(s.StopCleanly());
}

// Whether every physical line of `log` begins with the log's time stamp,
// apart from the eight lines that follow a bare time stamp (the query block
// of the dashboard, the one multi-line message these tests produce). The
// first offending line otherwise.
::testing::AssertionResult EveryLineTimeStamped(const std::string& log) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  static const std::regex kBare(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} $)");
  int block = 0;
  size_t number = 0;
  const std::vector<std::string> lines = absl::StrSplit(log, '\n');
  for (const std::string& line : lines) {
    ++number;
    if (line.empty() && number > 1 && block == 0) continue;  // the end of the text
    if (block > 0) {
      --block;
      continue;
    }
    if (std::regex_search(line, kBare)) {
      block = 8;
      continue;
    }
    if (!std::regex_search(line, kStamp)) {
      return ::testing::AssertionFailure() << "line " << number << " has no time stamp: " << line;
    }
  }
  return ::testing::AssertionSuccess();
}

// Line breaks, carriage returns and NUL bytes in what Prometheus sends (label
// names and values, the metric name, error texts) never make a line of their
// own in the log, nor reach it raw.
TEST(Hostile, LogLinesCannotBeForged) {
  const std::string kForged = "x\r\nBcc: evil@x";
  const std::string kNul("a\0b", 3);
  support::FakePrometheus prom([&](const support::FakeRequest& r) {
    if (r.params.count("query") != 0 && r.params.at("query") == "broken") {
      return support::Json(support::ErrorBody("bad_data", "parse error\r\n2026/01/01 00:00:00 forged line"), 400);
    }
    const support::FakeLabels labels = {{"__name__", "up\nforged_name"}, {"instance", kForged}, {"job", kNul},
                                        {"odd\nlabel", "v"}};
    if (r.path == "/api/v1/query_range") {
      return support::Json(support::MatrixBody({{labels, {{support::kFakeTime, "1"}}}}));
    }
    return support::Json(support::VectorBody({{labels, "90"}}));
  });
  const std::string config =
      "project_name: p\nmetric_types:\n  - type: t\n    metrics:\n"
      "      - name: m\n        query: up\n        threshold: 80\n        labels: {instance: 实例, job: 任务}\n"
      "      - name: b\n        query: broken\n        threshold: 80\n        labels: {instance: 实例}\n";
  support::Service s("forged", config, prom.url());
  ASSERT_TRUE(s.started()) << s.Tail();
  ASSERT_EQ(Fetch(s.port(), "GET", "/getreport").status, 303) << s.Tail();
  ASSERT_EQ(Fetch(s.port(), "GET", "/status").status, 200) << s.Tail();
  // A request path is outside text as well.
  Fetch(s.port(), "GET", "/reports/%0d%0aBcc:%20evil");
  EXPECT_TRUE(s.StopCleanly());

  const std::string log = s.Log();
  EXPECT_TRUE(EveryLineTimeStamped(log)) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.find('\0'), std::string::npos);
  // The texts are all there, escaped.
  EXPECT_THAT(log, HasSubstr(R"(x\r\nBcc: evil@x)"));
  EXPECT_THAT(log, HasSubstr(R"(a\x00b)"));
  EXPECT_THAT(log, HasSubstr(R"(up\nforged_name{)"));
  EXPECT_THAT(log, HasSubstr(R"(parse error\r\n2026/01/01 00:00:00 forged line)"));
}

// The password of the Prometheus address shows as xxxxx wherever the address
// is printed, also when it does not parse.
TEST(Hostile, PasswordInThePrometheusUrlIsNeverShown) {
  const std::string kBad = "http://u:secret@127.0.0.1:19090/%zz";
  {
    SCOPED_TRACE("start-up");
    support::Service s("url-start");
    support::WriteFile(s.dir() / "config/config.yaml", "project_name: p\n");
    support::Process& p = s.Start({"-port", "0"}, {"PROMETHEUS_URL=" + kBad});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_THAT(p.Log(), Not(HasSubstr("secret")));
    EXPECT_THAT(p.Log(), HasSubstr(R"(Error setting up: initializing Prometheus client: creating prometheus client: )"
                                   R"(parse "http://u:xxxxx@127.0.0.1:19090/%zz": invalid URL escape "%zz")"));
  }
  {
    SCOPED_TRACE("reload");
    support::FakePrometheus prom([](const support::FakeRequest&) {
      return support::Json(support::VectorBody({}));
    });
    support::Service s("url-reload");
    const std::filesystem::path file = s.dir() / "config/config.yaml";
    support::WriteFile(file, "enable_lifecycle: true\nprometheus_url: " + prom.url() + "\n");
    support::Process& p = s.Start({"-port", "0"}, {"PROMETHEUS_URL="});
    const int port = support::WaitForListeningPort(p.pid());
    ASSERT_NE(port, 0) << p.Log();
    support::WriteFile(file, "enable_lifecycle: true\nprometheus_url: \"" + kBad + "\"\n");
    support::HttpAnswer a = Fetch(port, "POST", "/-/reload");
    EXPECT_EQ(a.status, 500);
    EXPECT_THAT(a.body, Not(HasSubstr("secret")));
    EXPECT_THAT(a.body, HasSubstr("u:xxxxx@127.0.0.1:19090"));
    EXPECT_TRUE(s.LogHas(0, "Error reloading config: "));
    EXPECT_THAT(s.Log(), Not(HasSubstr("secret")));
    EXPECT_TRUE(s.StopCleanly());
  }
}

// Seven levels of ten merge keys name ten million entries in a few hundred
// bytes: the service refuses such a file at start-up, with a clear error,
// instead of spending its time expanding it.
TEST(Hostile, MergeKeyBombIsRefused) {
  std::string bomb = "a0: &a0 {threshold: 1, unit: x}\n";
  for (int i = 1; i <= 7; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: [";
    for (int k = 0; k < 10; ++k) bomb += (k == 0 ? "*a" : ", *a") + std::to_string(i - 1);
    bomb += "]}\n";
  }
  bomb += "project_name: p\n<<: *a7\n";
  support::Service s("merge-bomb");
  support::WriteFile(s.dir() / "config/config.yaml", bomb);
  support::Process& p = s.Start({"-port", "0"}, {"PROMETHEUS_URL="});
  // Expanding it would take minutes; the deadline only keeps a failure short.
  EXPECT_EQ(p.Wait(absl::Seconds(20)), 1) << p.Log();
  EXPECT_THAT(p.Log(), HasSubstr("Error setting up: loading config: parsing config file: yaml: document contains "
                                 "excessive aliasing"));

  // The web configuration file is read by a decoder that never expands
  // merges: the same bomb there is refused as a key it does not know.
  support::WriteFile(s.dir() / "config/config.yaml", "web_config_file: config/web.yml\n");
  support::WriteFile(s.dir() / "config/web.yml",
                     "http_server_config:\n  headers:\n    X-Frame-Options: deny\nbasic_auth_users:\n  " +
                         absl::StrReplaceAll(bomb, {{"\n", "\n  "}}));
  support::Process& w = s.Start({"-port", "0"}, {"PROMETHEUS_URL="});
  EXPECT_EQ(w.Wait(absl::Seconds(20)), 1) << w.Log();
  EXPECT_THAT(w.Log(), HasSubstr("Error setting up: loading web config file: config/web.yml: "));
}

}  // namespace
