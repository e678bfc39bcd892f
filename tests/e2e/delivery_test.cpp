// A scheduled report of the known week of data, delivered by the built
// promspect through a real SMTP server (STARTTLS and AUTH) and to a webhook,
// all on 127.0.0.1; the first message of each is read back and compared with
// the stored report.

#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "e2e/dataset.h"
#include "e2e/support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "simdjson.h"
#include "support/files.h"
#include "support/process.h"
#include "support/receivers.h"
#include "support/service.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

int64_t Int(simdjson::dom::element e, std::string_view key) {
  int64_t v = -1;
  return e[key].get(v) == simdjson::SUCCESS ? v : -1;
}
std::string Text(simdjson::dom::element e, std::string_view key) {
  std::string_view v;
  return e[key].get(v) == simdjson::SUCCESS ? std::string(v) : "<missing>";
}

TEST(E2EDelivery, ScheduledReportArrivesByMailAndWebhook) {
  const Dataset data = MakeDataset(absl::Now());
  absl::StatusOr<std::unique_ptr<Prometheus>> prometheus = Prometheus::Start(data.openmetrics);
  ASSERT_TRUE(prometheus.ok()) << prometheus.status();

  support::TempDir dir("e2e-delivery");
  const support::Certificate cert = support::MakeCertificate(dir.path());
  support::SmtpServer smtp(dir.path(), &cert, /*auth=*/true);
  ASSERT_GT(smtp.port(), 0);
  support::WebhookReceiver hook({});
  const fs::path password = dir.path() / "smtp-password";
  support::WriteFile(password, absl::StrCat(support::kSmtpPassword, "\n"));

  const std::string config = ConfigYaml("@every 1s") +
                             "delivery:\n"
                             "  on: [schedule]\n"
                             "  email:\n"
                             "    - to: [ops@example.com]\n"
                             "      from: promspect@example.com\n" +
                             absl::StrCat("      smarthost: 127.0.0.1:", smtp.port(), "\n") +
                             "      auth_username: " + support::kSmtpUser + "\n" +
                             "      auth_password_file: " + password.string() + "\n" +
                             "      require_tls: true\n"
                             "      tls_config:\n"
                             "        ca_file: " + cert.cert.string() + "\n" +
                             "      attach: [html]\n"
                             "  webhooks:\n"
                             "    - url: " + hook.url() + "\n";
  support::Service promspect("e2e", config, (*prometheus)->url(), data.tz);
  ASSERT_TRUE(promspect.started()) << promspect.Tail();

  // The schedule may fire again before promspect stops; only the first
  // message of each channel is read, and it belongs to the first report.
  const bool arrived = support::WaitFor(
      [&] { return !smtp.messages().empty() && !hook.bodies().empty(); }, absl::Seconds(90));
  promspect.process().Stop();
  ASSERT_TRUE(arrived) << "mail: " << smtp.messages().size() << ", webhook: " << hook.bodies().size() << "\n"
                       << promspect.Log();
  const std::string log = promspect.Log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m, std::regex(R"(定时任务成功生成报告: reports/(inspection_report_\d{8}_\d{6}\.html))")))
      << log;
  const std::string name = m[1].str();
  const std::string report = support::ReadFile(promspect.dir() / "reports" / name);
  ASSERT_THAT(report, HasSubstr("端到端巡检"));

  int critical = 0, warning = 0, incomplete = 0;
  for (const GroupOverview& g : ExpectedOverview()) {
    critical += g.critical;
    warning += g.warning;
    incomplete += g.incomplete;
  }
  // Checks that could not run are counted beside the rows.
  const std::string counts = absl::StrCat(" · 严重 ", critical, " · 警告 ", warning,
                                          incomplete > 0 ? absl::StrCat(" · 未完成 ", incomplete) : "");

  // The mail, as a client reads it.
  const std::string listing = support::ParseMail(smtp.messages().front(), dir.path() / "parsed");
  std::smatch subject;
  ASSERT_TRUE(std::regex_search(listing, subject, std::regex("subject ([^\n]*)\n"))) << listing;
  EXPECT_THAT(subject[1].str(), ::testing::MatchesRegex(
                                    "\\[端到端巡检\\] 巡检报告 [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}" + counts))
      << listing;
  EXPECT_THAT(listing, HasSubstr("to ops@example.com\n"));
  EXPECT_THAT(listing, HasSubstr("part text/html " + name + "\n"));
  const std::string attachment = support::ReadFile(dir.path() / "parsed" / name);
  EXPECT_TRUE(attachment == report) << "the attachment (" << attachment.size() << " bytes) differs from " << name
                                    << " (" << report.size() << " bytes)";

  // The webhook's generic body.
  const std::string body = hook.bodies().front();
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(simdjson::padded_string(body)).get(root), simdjson::SUCCESS) << body;
  EXPECT_EQ(Text(root, "project"), "端到端巡检");
  EXPECT_EQ(Text(root, "file"), name);
  EXPECT_EQ(Text(root, "title"), subject[1].str());
  EXPECT_EQ(Int(root["counts"], "critical"), critical) << body;
  EXPECT_EQ(Int(root["counts"], "warning"), warning) << body;
  // Per group, the counts and the checks that could not run (the query
  // with a syntax error).
  simdjson::dom::array groups;
  ASSERT_EQ(root["groups"].get(groups), simdjson::SUCCESS) << body;
  std::vector<std::string> got, want;
  for (simdjson::dom::element g : groups) {
    got.push_back(absl::StrCat(Text(g, "type"), " critical=", Int(g, "critical"), " warning=", Int(g, "warning"),
                               " failed=", Int(g, "failed_checks")));
  }
  for (const GroupOverview& g : ExpectedOverview()) {
    want.push_back(absl::StrCat(g.type, " critical=", g.critical, " warning=", g.warning, " failed=", g.incomplete));
  }
  EXPECT_EQ(got, want) << body;
  EXPECT_THAT(log, HasSubstr("警告: 查询指标 查询写错 失败: "));
  // The first report has no earlier one to compare with.
  EXPECT_THAT(body, HasSubstr("\"changes\":null"));

  EXPECT_THAT(log, HasSubstr("报告已投递 email to ops@example.com via 127.0.0.1:"));
  EXPECT_THAT(log, Not(HasSubstr(support::kSmtpPassword)));
  EXPECT_THAT(log, Not(HasSubstr("SECRET-TOKEN")));
}

}  // namespace
}  // namespace e2e
