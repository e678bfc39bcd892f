// A reload as an operator makes it, seen from outside the process: the next
// report's page, its data file, its webhook bodies and its e-mail all come
// from the configuration that was reloaded, and a delivery already under way
// finishes with the configuration it was made with.

#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "simdjson.h"
#include "support/fake_prometheus.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/receivers.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// cpu: a at 70, b at 90; mem: a at 50; disk: x at 95.
support::FakeAnswer Answer(const support::FakeRequest& r) {
  const std::string& q = r.params.count("query") ? r.params.at("query") : "";
  if (r.path.find("query_range") != std::string::npos) return support::Json(support::MatrixBody({}));
  if (q == "cpu") {
    return support::Json(support::VectorBody({{{{"instance", "a"}}, "70"}, {{{"instance", "b"}}, "90"}}));
  }
  if (q == "mem") return support::Json(support::VectorBody({{{{"instance", "a"}}, "50"}}));
  if (q == "disk") return support::Json(support::VectorBody({{{{"instance", "x"}}, "95"}}));
  return support::Json(support::VectorBody({}));
}

std::string Webhooks(const std::vector<std::string>& urls) {
  std::string out = "  webhooks:\n";
  for (const std::string& u : urls) absl::StrAppend(&out, "    - url: ", u, "\n");
  return out;
}

std::string Email(int smtp_port) {
  return absl::StrCat("  email:\n    - to: [ops@example.com]\n      from: promspect@example.com\n",
                      "      smarthost: 127.0.0.1:", smtp_port, "\n      require_tls: false\n");
}

std::string Check(const std::string& name, const std::string& query, int threshold) {
  return absl::StrCat("      - name: ", name, "\n        query: ", query, "\n        threshold: ", threshold,
                      "\n        unit: '%'\n        labels:\n          instance: 实例\n");
}

// Start-up: one group, CPU at 85 (a warns, b is critical) and memory.
std::string Before(const std::vector<std::string>& hooks, int smtp_port) {
  return absl::StrCat("project_name: 旧项目\nlisten_address: 127.0.0.1\nreport_json: true\n",
                      "enable_lifecycle: true\ndelivery:\n  on: [request]\n", Webhooks(hooks),
                      smtp_port > 0 ? Email(smtp_port) : "", "metric_types:\n  - type: 主机\n    metrics:\n",
                      Check("CPU使用率", "cpu", 85), Check("内存使用率", "mem", 80));
}

// The reload: renamed project, CPU lowered to 60 (both rows critical),
// memory gone, disk in a new group, a second webhook, another listen
// address (which needs a restart).
std::string After(const std::vector<std::string>& hooks, int smtp_port) {
  return absl::StrCat("project_name: 新项目\nlisten_address: localhost\nreport_json: true\n",
                      "enable_lifecycle: true\ndelivery:\n  on: [request]\n", Webhooks(hooks),
                      smtp_port > 0 ? Email(smtp_port) : "", "metric_types:\n  - type: 主机\n    metrics:\n",
                      Check("CPU使用率", "cpu", 60), "  - type: 存储\n    metrics:\n", Check("磁盘使用率", "disk", 90));
}

std::string Text(simdjson::dom::element e, std::string_view key) {
  std::string_view v;
  return e[key].get(v) == simdjson::SUCCESS ? std::string(v) : "<missing>";
}
int64_t Int(simdjson::dom::element e, std::string_view key) {
  int64_t v = -1;
  return e[key].get(v) == simdjson::SUCCESS ? v : -1;
}

// The report page the answer to /getreport points at: its file name.
std::string PageOf(const support::HttpAnswer& a) {
  EXPECT_EQ(a.status, 303) << a.body;
  const std::string location = a.Header("Location");
  EXPECT_THAT(location, StartsWith("/reports/"));
  return location.substr(std::string("/reports/").size());
}

// "project|group:check@threshold,...|critical/warning/total" of a report's
// data file: what the page was made from, in the words the messages use.
std::string SummaryOfData(const std::string& json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(simdjson::padded_string(json)).get(root) != simdjson::SUCCESS) return "<not JSON> " + json;
  std::vector<std::string> checks;
  for (simdjson::dom::element g : root["groups"].get_array()) {
    for (simdjson::dom::element m : g["metrics"].get_array()) {
      double threshold = -1;
      if (m["threshold"].get(threshold) != simdjson::SUCCESS) threshold = -1;
      checks.push_back(absl::StrCat(Text(g, "type"), ":", Text(m, "name"), "@", threshold));
    }
  }
  simdjson::dom::element counts = root["counts"];
  return absl::StrCat(Text(root, "project"), "|", absl::StrJoin(checks, ","), "|", Int(counts, "critical"), "/",
                      Int(counts, "warning"), "/", Int(counts, "total"));
}

// The same of a generic webhook body: its groups, every alert row's check
// and threshold, its counts.
std::string SummaryOfBody(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(simdjson::padded_string(body)).get(root) != simdjson::SUCCESS) return "<not JSON> " + body;
  std::vector<std::string> groups, alerts;
  for (simdjson::dom::element g : root["groups"].get_array()) {
    groups.push_back(absl::StrCat(Text(g, "type"), "=", Int(g, "critical"), "/", Int(g, "warning"), "/",
                                  Int(g, "total")));
  }
  for (simdjson::dom::element a : root["alerts"].get_array()) {
    double threshold = -1;
    if (a["threshold"].get(threshold) != simdjson::SUCCESS) threshold = -1;
    alerts.push_back(absl::StrCat(Text(a, "group"), ":", Text(a, "metric"), "@", threshold, "=", Text(a, "status")));
  }
  simdjson::dom::element counts = root["counts"];
  return absl::StrCat(Text(root, "project"), "|", absl::StrJoin(groups, ","), "|", absl::StrJoin(alerts, ","), "|",
                      Int(counts, "critical"), "/", Int(counts, "warning"), "/", Int(counts, "total"), "|",
                      Text(root, "file"));
}

// Report names count seconds, and a later report of the same second takes
// the earlier one's name: waits until the second of report `name` (named in
// UTC, the service's TZ) has passed.
void NextSecondAfter(const std::string& name) {
  const std::string stamp = name.substr(std::string("inspection_report_").size(), 15);  // YYYYMMDD_HHMMSS
  auto field = [&](size_t at, size_t n) { return std::stoi(stamp.substr(at, n)); };
  const absl::Time at = absl::FromCivil(
      absl::CivilSecond(field(0, 4), field(4, 2), field(6, 2), field(9, 2), field(11, 2), field(13, 2)),
      absl::UTCTimeZone());
  ASSERT_TRUE(support::WaitFor([&] { return absl::Now() >= at + absl::Seconds(1); }, absl::Seconds(5))) << name;
}

enum class Reload { kSighup, kRoute };

void DoReload(support::Service& service, Reload how) {
  const size_t mark = service.Log().size();
  if (how == Reload::kSighup) {
    service.process().Signal(SIGHUP);
  } else {
    support::HttpAnswer a = support::Fetch(service.port(), "POST", "/-/reload");
    EXPECT_EQ(a.status, 200) << a.body;
  }
  ASSERT_TRUE(service.LogHas(mark, "Completed loading of configuration file: config/config.yaml")) << service.Tail();
}

TEST(Generation, ReloadedConfigurationIsWhatEveryChannelDelivers) {
  struct Case {
    std::string name;
    Reload how;
  };
  const Case kCases[] = {{"SIGHUP", Reload::kSighup}, {"POST /-/reload", Reload::kRoute}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    support::FakePrometheus prom(Answer);
    support::TempDir mail_dir("generation-mail");
    support::SmtpServer smtp(mail_dir.path(), nullptr, /*auth=*/false);
    ASSERT_GT(smtp.port(), 0);
    support::WebhookReceiver first({});
    support::WebhookReceiver second({});
    support::Service service("generation", Before({first.url()}, smtp.port()), prom.url());
    ASSERT_TRUE(service.started()) << service.Tail();

    // Start-up's configuration, as delivered.
    const std::string before = PageOf(support::Fetch(service.port(), "GET", "/getreport"));
    ASSERT_TRUE(support::WaitFor([&] { return first.bodies().size() == 1 && smtp.messages().size() == 1; },
                                 absl::Seconds(30)))
        << service.Tail();
    EXPECT_EQ(SummaryOfData(support::ReadFile(service.dir() / "reports" / (before.substr(0, before.size() - 5) + ".json"))),
              "旧项目|主机:CPU使用率@85,主机:内存使用率@80|1/1/3");

    support::WriteFile(service.dir() / "config/config.yaml", After({first.url(), second.url()}, smtp.port()));
    const size_t mark = service.Log().size();
    DoReload(service, c.how);
    const std::string reload_log = service.Log().substr(mark);
    // One line for the key that needs a restart, and nothing for the rest.
    EXPECT_THAT(reload_log, HasSubstr("Reloading config: listen_address changed: needs a restart\n"));
    size_t lines = 0;
    for (size_t at = reload_log.find("needs a restart"); at != std::string::npos;
         at = reload_log.find("needs a restart", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u) << reload_log;
    // The server stays where it was.
    EXPECT_EQ(support::Fetch(service.port(), "GET", "/-/healthy").status, 200);

    NextSecondAfter(before);
    const std::string name = PageOf(support::Fetch(service.port(), "GET", "/getreport"));
    ASSERT_NE(name, before);
    const std::string page = support::ReadFile(service.dir() / "reports" / name);
    EXPECT_THAT(page, HasSubstr("新项目"));
    EXPECT_THAT(page, HasSubstr("磁盘使用率"));
    EXPECT_THAT(page, Not(HasSubstr("内存使用率")));
    EXPECT_THAT(page, Not(HasSubstr("旧项目")));

    // The data file: the page's checks with the new threshold; cpu a (70)
    // and b (90) are critical against 60, disk x (95) against 90.
    const std::string base = name.substr(0, name.size() - 5);
    EXPECT_EQ(SummaryOfData(support::ReadFile(service.dir() / "reports" / (base + ".json"))),
              "新项目|主机:CPU使用率@60,存储:磁盘使用率@90|3/0/3");

    // Both webhooks, the new one included, get the same body of that report.
    ASSERT_TRUE(support::WaitFor([&] { return first.bodies().size() == 2 && second.bodies().size() == 1; },
                                 absl::Seconds(30)))
        << service.Tail();
    const std::string want_body =
        "新项目|主机=2/0/2,存储=1/0/1|主机:CPU使用率@60=critical,主机:CPU使用率@60=critical,"
        "存储:磁盘使用率@90=critical|3/0/3|" + name;
    EXPECT_EQ(SummaryOfBody(first.bodies()[1]), want_body);
    EXPECT_EQ(SummaryOfBody(second.bodies()[0]), want_body);

    // The e-mail: its subject counts what the report shows.
    ASSERT_TRUE(support::WaitFor([&] { return smtp.messages().size() == 2; }, absl::Seconds(30))) << service.Tail();
    const std::string listing = support::ParseMail(smtp.messages()[1], mail_dir.path() / "parsed");
    std::smatch subject;
    ASSERT_TRUE(std::regex_search(listing, subject, std::regex("subject ([^\n]*)\n"))) << listing;
    EXPECT_THAT(subject[1].str(), ::testing::MatchesRegex("\\[新项目\\] 巡检报告 .* · 严重 3 · 警告 0")) << listing;
    EXPECT_THAT(listing, HasSubstr("part text/html " + name + "\n"));
    const std::string text = support::ReadFile(mail_dir.path() / "parsed" / "body.txt");
    EXPECT_THAT(text, HasSubstr("磁盘使用率"));
    EXPECT_THAT(text, Not(HasSubstr("内存使用率")));
    EXPECT_TRUE(service.StopCleanly()) << service.Tail();
  }
}

// A delivery waiting for its retry when the configuration is reloaded still
// goes to the receivers it was made for, with the report it was made of;
// the next report goes to the new ones.
TEST(Generation, DeliveryUnderWayFinishesWithItsOwnGeneration) {
  support::FakePrometheus prom(Answer);
  // The old receiver fails twice: its retries come 2 s and 6 s after the
  // first attempt, long after the reload below has completed.
  support::WebhookReceiver old_hook({500, 500});
  support::WebhookReceiver new_hook({});
  support::Service service("generation-retry", Before({old_hook.url()}, 0), prom.url());
  ASSERT_TRUE(service.started()) << service.Tail();

  const std::string before = PageOf(support::Fetch(service.port(), "GET", "/getreport"));
  ASSERT_TRUE(support::WaitFor([&] { return !old_hook.bodies().empty(); }, absl::Seconds(30))) << service.Tail();
  support::WriteFile(service.dir() / "config/config.yaml", After({new_hook.url()}, 0));
  DoReload(service, Reload::kSighup);
  const size_t reloaded = service.Log().size();

  ASSERT_TRUE(support::WaitFor([&] { return old_hook.bodies().size() == 3; }, absl::Seconds(30))) << service.Tail();
  // The successful attempt came after the reload had completed.
  EXPECT_TRUE(service.LogHas(reloaded, "报告已投递 webhook http://127.0.0.1:")) << service.Tail();
  for (const std::string& body : old_hook.bodies()) {
    EXPECT_EQ(SummaryOfBody(body),
              "旧项目|主机=1/1/3|主机:CPU使用率@85=critical,主机:CPU使用率@85=warning|1/1/3|" + before);
  }
  EXPECT_THAT(new_hook.bodies(), ::testing::IsEmpty());

  NextSecondAfter(before);
  const std::string after = PageOf(support::Fetch(service.port(), "GET", "/getreport"));
  ASSERT_TRUE(support::WaitFor([&] { return new_hook.bodies().size() == 1; }, absl::Seconds(30))) << service.Tail();
  EXPECT_THAT(SummaryOfBody(new_hook.bodies()[0]), StartsWith("新项目|"));
  EXPECT_EQ(old_hook.bodies().size(), 3u);
  EXPECT_TRUE(service.StopCleanly()) << service.Tail();
}

}  // namespace
