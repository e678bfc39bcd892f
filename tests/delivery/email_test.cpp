// E-mail delivery against a real SMTP server (aiosmtpd) on 127.0.0.1 with
// STARTTLS and AUTH; the messages are read back with Python's email package.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/log/log.h"
#include "delivery/delivery.h"
#include "delivery/email.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "metrics/metrics.h"
#include "observe/hooks.h"
#include "report/report.h"
#include "support/files.h"
#include "support/process.h"
#include "support/receivers.h"
#include "support/scripted_api.h"

namespace delivery {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// PROMSPECT_SOURCE_DIR has to be set in the environment the tests run in; MailSetup finds the
// report templates under it.
std::string SourceDir() { return std::getenv("PROMSPECT_SOURCE_DIR"); }

using support::Certificate;
using support::MakeCertificate;
using support::SmtpServer;

// The samples these tests script carry a single label, "instance", so that is the one label mapped
// to a display name here. The threshold decides severity: a cpu value of 97.5 against 90 is
// reported as critical, 12 as normal.
config::MetricConfig Metric(std::string name, std::string query, double threshold) {
  config::MetricConfig m;
  m.Name = std::move(name);
  m.Query = std::move(query);
  m.Threshold = threshold;
  m.Unit = "%";
  m.Labels = {{"instance", "主机"}};
  return m;
}

// A temporary directory, the certificate, a scripted data source and a configuration for one test.
// A test edits the public members first and calls Deliver afterwards, because Deliver reads them
// when it runs. The directory is declared first, so it is destroyed last, after everything that
// points into it.
struct MailSetup {
  support::TempDir dir{"email"};
  report::Dirs dirs;
  config::Config config;
  Certificate cert;
  // The "cpu" query yields two instances and any other query yields one. Against the thresholds 90
  // and 80, the values 97.5 and 85 are critical and 12 is normal, hence two critical rows and no
  // warnings. The angle brackets in "db <1>" show whether labels are escaped in HTML.
  std::shared_ptr<support::ScriptedAPI> api = std::make_shared<support::ScriptedAPI>(
      [](const support::Call& c) -> absl::StatusOr<prometheus::QueryResult> {
        if (c.query == "cpu") {
          return support::VectorOf({{{{"instance", "web-1"}}, 97.5, 0}, {{{"instance", "web-2"}}, 12, 0}});
        }
        return support::VectorOf({{{{"instance", "db <1>"}}, 85, 0}});
      });

  MailSetup() {
    dirs.Reports = (dir.path() / "reports").string();
    dirs.Templates = SourceDir() + "/templates";
    fs::create_directory(dirs.Reports);
    cert = MakeCertificate(dir.path());
    support::WriteFile(dir.path() / "password", "s3cret-Pw\n");
    config.ProjectName = "生产集群";
    config.MetricTypes = {{"主机", {Metric("CPU 使用率", "cpu", 90), Metric("内存", "mem", 80)}}};
  }

  // Takes the port of a server that is already running. The server's certificate is also named as
  // the CA file, which lets the client verify a certificate made for the test. The password is
  // passed as a path, so a test can rewrite the file before delivering.
  config::EmailConfig Mail(int port) const {
    config::EmailConfig m;
    m.To = {"ops@example.com", "lead@example.com"};
    m.From = "promspect@example.com";
    m.Smarthost = absl::StrCat("127.0.0.1:", port);
    m.AuthUsername = "promspect";
    m.AuthPasswordFile = (dir.path() / "password").string();
    m.TLSConfig.CAFile = cert.cert.string();
    return m;
  }

  // A report, delivered as the schedule does; returns its path.
  std::string Deliver(Options options = {}) {
    // A caller's own backoff is kept; otherwise retries wait 1 ms, so that failing deliveries do
    // not slow the tests.
    if (!options.backoff) options.backoff = [](int) { return absl::Milliseconds(1); };
    Deliverer deliverer(options);
    report::ReportData data = *metrics::NewCollector(api, config).CollectMetrics();
    absl::StatusOr<report::Published> published = report::Publish(data, dirs);
    EXPECT_TRUE(published.ok()) << published.status();
    // The settings are built from config here, so changes a test makes after Deliver do not reach
    // this delivery.
    deliverer.ReportPublished(data, *published, Trigger::kSchedule, std::make_shared<const Settings>(config));
    // Callers look at the server's messages, the log and the files as soon as Deliver returns, so
    // deliveries and their retries have to be finished first.
    deliverer.WaitIdle();
    return published->Page();
  }
};

TEST(Email, StartTLSAndAuthDeliverAMessageMailClientsRead) {
  MailSetup s;
  SmtpServer server(s.dir.path(), &s.cert, /*auth=*/true);
  // The base URL ends in a slash, while the link expected in the body has just one slash before
  // "reports".
  s.config.ExternalURL = "https://promspect.example.com/";
  s.config.Delivery.Email = {s.Mail(server.port())};
  logging::Capture log;
  const std::string path = s.Deliver();
  const std::string report = support::ReadFile(path);

  const std::vector<fs::path> messages = server.messages();
  ASSERT_EQ(messages.size(), 1u) << log.Text();
  const fs::path out = s.dir.path() / "parsed";
  const std::string parsed = support::ParseMail(messages[0], out);
  EXPECT_THAT(parsed, HasSubstr("subject [生产集群] 巡检报告 "));
  EXPECT_THAT(parsed, HasSubstr(" · 严重 2 · 警告 0\n"));  // web-1 above 90, db above 80
  EXPECT_THAT(parsed, HasSubstr("to ops@example.com, lead@example.com\n"));
  // The listing shows "-" for a part without a file name. The two bodies come in this order, plain
  // text before HTML, and the attachment is told apart by its name.
  EXPECT_THAT(parsed, HasSubstr("part text/plain -\npart text/html -\n"));
  const std::string name = path.substr(path.rfind('/') + 1);
  EXPECT_THAT(parsed, HasSubstr("part text/html " + name + "\n"));
  // The attachment is the stored report, byte for byte.
  EXPECT_EQ(support::ReadFile(out / name), report);
  const std::string html = support::ReadFile(out / "body.html");
  EXPECT_THAT(html, HasSubstr("web-1"));
  EXPECT_THAT(html, HasSubstr("db &lt;1&gt;"));
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, HasSubstr("href=\"https://promspect.example.com/reports/" + name + "\""));
  EXPECT_THAT(support::ReadFile(out / "body.txt"), HasSubstr("web-1"));
  EXPECT_THAT(log.Text(), HasSubstr("报告已投递 email to ops@example.com, lead@example.com via 127.0.0.1:"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("s3cret")));
  // A screenshot of the body as a client shows it, for the record.
  const char* bin = std::getenv("PROMSPECT_BINARY_DIR");
  // The copy is made only when PROMSPECT_BINARY_DIR is set. Without overwrite_existing, a second
  // run would throw because the file is already there.
  if (bin != nullptr) fs::copy_file(out / "body.html", fs::path(bin) / "email_body.html", fs::copy_options::overwrite_existing);
}

// Parses the one stored message into `out`; returns the parser's listing.
std::string ParseOnly(const SmtpServer& server, const fs::path& out) {
  const std::vector<fs::path> messages = server.messages();
  EXPECT_EQ(messages.size(), 1u);
  // A failed EXPECT does not leave the function, so this return keeps messages[0] from being read
  // when the list is empty.
  if (messages.size() != 1) return "";
  return support::ParseMail(messages[0], out);
}

TEST(Email, PDFIsPrintedByChromiumStoredBesideTheReportAndAttached) {
  MailSetup s;
  SmtpServer server(s.dir.path(), &s.cert, /*auth=*/true);
  config::EmailConfig mail = s.Mail(server.port());
  mail.Attach = {"html", "pdf"};
  s.config.Delivery.Email = {mail};
  const std::string path = s.Deliver();
  // Drops the five characters of ".html", leaving the stem that the HTML and PDF files share.
  const std::string base = path.substr(0, path.size() - 5);
  const std::string name = base.substr(base.rfind('/') + 1);
  const fs::path out = s.dir.path() / "parsed";
  const std::string listing = ParseOnly(server, out);
  EXPECT_THAT(listing, HasSubstr("part text/html " + name + ".html\n"));
  EXPECT_THAT(listing, HasSubstr("part application/pdf " + name + ".pdf\n"));
  const std::string pdf = support::ReadFile(out / (name + ".pdf"));
  EXPECT_TRUE(pdf.starts_with("%PDF")) << pdf.substr(0, 16);
  EXPECT_EQ(support::ReadFile(base + ".pdf"), pdf);  // kept beside the report
  support::Process::Options options;
  // The text is extracted as UTF-8 so that the Chinese project name can be searched for as it is
  // written in this source.
  options.argv = {"pdftotext", "-enc", "UTF-8", base + ".pdf", (s.dir.path() / "pdf.txt").string()};
  support::Process text(options);
  ASSERT_EQ(text.Wait(absl::Seconds(30)), 0);
  const std::string words = support::ReadFile(s.dir.path() / "pdf.txt");
  EXPECT_THAT(words, HasSubstr("生产集群"));
  EXPECT_THAT(words, HasSubstr("web-1"));
}

TEST(Email, WithoutChromiumTheHTMLStillGoesOut) {
  MailSetup s;
  SmtpServer server(s.dir.path(), &s.cert, /*auth=*/true);
  config::EmailConfig mail = s.Mail(server.port());
  // The PDF is listed first on purpose of order: its failure must not stop the HTML attachment
  // that follows it.
  mail.Attach = {"pdf", "html"};
  s.config.Delivery.Email = {mail};
  s.config.Delivery.ChromiumPath = (s.dir.path() / "no-such-chromium").string();
  logging::Capture log;
  const std::string path = s.Deliver();
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string listing = ParseOnly(server, s.dir.path() / "parsed");
  EXPECT_THAT(listing, HasSubstr("part text/html " + name + "\n"));
  EXPECT_THAT(listing, Not(HasSubstr("application/pdf")));
  EXPECT_THAT(log.Text(), HasSubstr("生成 PDF 失败 " + path + ": PDF: cannot run "));
  EXPECT_FALSE(fs::exists(path.substr(0, path.size() - 5) + ".pdf"));
}

TEST(Email, FailuresAreLoggedRetriedAndLeaveTheReport) {
  // The tls and auth flags shape the server only; the client is configured alike in each case,
  // apart from the contents of its password file.
  struct Case {
    std::string name;
    bool tls, auth;
    std::string password;
    std::string want;  // in each failure line
    std::string refuse = "";  // the server's reply to DATA
  };
  const std::vector<Case> cases = {
      {"wrong password", true, true, "wrong-Pw", "authentication: "},
      {"server refuses STARTTLS", false, false, "s3cret-Pw", "TLS: "},
      // The server's own reply, code and text, says why.
      {"server refuses the message", true, true, "s3cret-Pw", "rejected: 554 5.7.1 refused by policy",
       "554 5.7.1 refused by policy"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    MailSetup s;
    SmtpServer server(s.dir.path(), tc.tls ? &s.cert : nullptr, tc.auth, tc.refuse);
    // Replaces the password MailSetup wrote; Mail names the same path.
    support::WriteFile(s.dir.path() / "password", tc.password + "\n");
    s.config.Delivery.Email = {s.Mail(server.port())};
    logging::Capture log;
    std::vector<int> pauses;
    Options options;
    // Records the attempt number of each pause. Three attempts have two pauses between them,
    // numbered 1 and 2, and none follows the last attempt.
    options.backoff = [&pauses](int attempt) {
      pauses.push_back(attempt);
      return absl::Milliseconds(1);
    };
    const std::string path = s.Deliver(options);
    EXPECT_THAT(server.messages(), IsEmpty());
    EXPECT_EQ(pauses, (std::vector<int>{1, 2}));
    int failures = 0;
    for (const std::string& m : log.Messages()) {
      if (m.starts_with("报告投递失败 email to ops@example.com, lead@example.com via 127.0.0.1:")) {
        ++failures;
        EXPECT_THAT(m, HasSubstr(tc.want));
      }
    }
    // Each of the three attempts logs its own failure line, not just the final one.
    EXPECT_EQ(failures, 3) << log.Text();
    // Both passwords are looked for in each case, whichever of them the file held.
    EXPECT_THAT(log.Text(), Not(HasSubstr("s3cret")));
    EXPECT_THAT(log.Text(), Not(HasSubstr("wrong-Pw")));
    // The report and its data are intact.
    EXPECT_THAT(support::ReadFile(path), HasSubstr("web-1"));
    EXPECT_TRUE(fs::exists(path.substr(0, path.size() - 5) + ".json"));
  }
}

// A receiver that fails, an SMTP server that refuses and a slow PDF delay
// no other receiver: the working ones have their message within 2 s of
// the report, while the others still retry. The delivery metrics count
// both outcomes per receiver.
TEST(Delivery, ReceiversAreIndependentAndCounted) {
  MailSetup s;
  SmtpServer good(s.dir.path(), &s.cert, /*auth=*/true);
  SmtpServer refusing(s.dir.path(), &s.cert, /*auth=*/true, "554 5.7.1 refused by policy");
  // One 500 for each of the three attempts, so this receiver never succeeds.
  support::WebhookReceiver failing({500, 500, 500});
  support::WebhookReceiver working({});
  config::EmailConfig refused = s.Mail(refusing.port());
  config::EmailConfig with_pdf = s.Mail(good.port());
  with_pdf.Attach = {"pdf"};
  config::EmailConfig plain = s.Mail(good.port());
  plain.To = {"plain@example.com"};
  // Positions matter: the metrics name a receiver by its index, so "email:0" is the refused one,
  // "email:1" the one with the PDF and "email:2" the plain one. The webhooks below are numbered
  // the same way, and kSeries relies on both orders.
  s.config.Delivery.Email = {refused, with_pdf, plain};
  config::WebhookConfig bad_hook, good_hook;
  bad_hook.URL = failing.url();
  good_hook.URL = working.url();
  s.config.Delivery.Webhooks = {bad_hook, good_hook};
  observe::Metrics counts;
  // Finds one series in the text exposition and parses the number after its labels. A missing
  // series gives -1, which keeps it distinct from one that is present at 0.
  auto counted = [&counts](const std::string& channel, const std::string& result) {
    const std::string key = absl::StrCat("promspect_deliveries_total{channel=\"", channel, "\",result=\"", result, "\"} ");
    const std::string text = counts.Exposition();
    const size_t at = text.find(key);
    return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + key.size());
  };
  // The settings receive the metrics as well as the deliverer does; the loop below expects the
  // series at 0 before a Deliverer exists.
  const auto settings = std::make_shared<const Settings>(s.config, &counts);
  // Every receiver's series is there, at 0, before the first delivery.
  const std::vector<std::pair<std::string, std::string>> kSeries = {
      {"email:0", "failure"}, {"email:1", "success"}, {"email:2", "success"},
      {"webhook:0", "failure"}, {"webhook:1", "success"}};
  for (const auto& [channel, result] : kSeries) {
    EXPECT_EQ(counted(channel, result), 0) << channel << " " << result;
  }

  logging::Capture log;
  Options options;
  // Two pauses of 1 s keep a failing receiver busy for at least 2 s, and the PDF below takes 3 s.
  // Had the plain mail, third in the list, to wait its turn behind them, it would miss the 2 s
  // limit.
  options.backoff = [](int) { return absl::Seconds(1); };
  options.pdf = [](const std::string&) -> absl::StatusOr<std::string> {
    absl::SleepFor(absl::Seconds(3));
    return std::string("%PDF-1.4 slow");
  };
  Deliverer deliverer(options, &counts);
  report::ReportData data = *metrics::NewCollector(s.api, s.config).CollectMetrics();
  absl::StatusOr<report::Published> published = report::Publish(data, s.dirs);
  ASSERT_TRUE(published.ok()) << published.status();
  // Taken after publishing, so collecting and writing the report do not count towards the limit.
  const absl::Time handed_over = absl::Now();
  deliverer.ReportPublished(data, *published, Trigger::kSchedule, settings);
  // The one message at this point is the plain mail, as the other is still waiting for its PDF.
  // The 10 s merely bound the wait; the real limit is checked next.
  ASSERT_TRUE(support::WaitFor([&] { return working.bodies().size() == 1 && good.messages().size() == 1; },
                               absl::Seconds(10)));
  EXPECT_LT(absl::Now() - handed_over, absl::Seconds(2));
  deliverer.WaitIdle();
  EXPECT_EQ(good.messages().size(), 2u);
  EXPECT_EQ(failing.bodies().size(), 3u);
  EXPECT_THAT(refusing.messages(), IsEmpty());
  EXPECT_THAT(log.Text(), HasSubstr("rejected: 554 5.7.1 refused by policy"));
  // A delivery counts once by its final outcome: three failed attempts add 1 to "failure", not 3.
  for (const auto& [channel, result] : kSeries) {
    EXPECT_EQ(counted(channel, result), 1) << channel << " " << result;
  }
  EXPECT_EQ(counted("webhook:0", "success"), 0);
  EXPECT_EQ(counted("email:0", "success"), 0);
}

// A report over kPrintAllRowsUpTo rows is printed from a page of its own:
// the summary, and of the rows only the critical and warning ones, with a
// note saying so. The page goes once the delivery is done.
TEST(Email, ALargeReportIsPrintedFromItsAbnormalRows) {
  MailSetup s;
  SmtpServer server(s.dir.path(), &s.cert, /*auth=*/true);
  // Two metrics with 1500 samples each make 3000 rows. Every hundredth sample is 99, above both
  // thresholds, which gives 15 per metric: 30 critical rows and 2970 normal ones. The replacement
  // has to come before Deliver, which hands the API to the collector.
  s.api = std::make_shared<support::ScriptedAPI>([](const support::Call& c) -> absl::StatusOr<prometheus::QueryResult> {
    std::vector<prometheus::Sample> samples;
    for (int i = 0; i < 1500; ++i) {
      samples.push_back({{{"instance", absl::StrCat(c.query, "-", i)}}, i % 100 == 0 ? 99.0 : 1.0, 0});
    }
    return support::VectorOf(samples);
  });
  config::EmailConfig mail = s.Mail(server.port());
  mail.Attach = {"pdf"};
  s.config.Delivery.Email = {mail};
  // Deliver gives dirs to Publish but not to the deliverer, so the templates directory is also set
  // in the configuration.
  s.config.TemplatesDir = s.dirs.Templates;
  std::string printed_path, printed;
  Options options;
  // The page is read inside the hook because it no longer exists once Deliver returns.
  options.pdf = [&](const std::string& page) -> absl::StatusOr<std::string> {
    printed_path = page;
    printed = support::ReadFile(page);
    return std::string("%PDF-1.4 reduced");
  };
  const std::string path = s.Deliver(options);
  // Shows that the hook ran; with an empty path, the check that the page's directory is gone would
  // pass without proving anything.
  ASSERT_FALSE(printed.empty());
  EXPECT_NE(printed_path, path);
  EXPECT_THAT(printed, HasSubstr("本 PDF 只含严重与警告行（共 3000 行，其中正常 2970 行未列出）"));
  // The brackets match the whole cell text; a bare "cpu-100" would also be found in "cpu-1000".
  // Sample 100 has the value 99 and is listed, while 101 has the value 1 and is left out.
  EXPECT_THAT(printed, HasSubstr(">cpu-100<"));
  EXPECT_THAT(printed, Not(HasSubstr(">cpu-101<")));
  EXPECT_THAT(support::ReadFile(path), Not(HasSubstr("本 PDF 只含")));
  // The directory that held the page goes too, not just the page.
  EXPECT_FALSE(fs::exists(fs::path(printed_path).parent_path()));
  ASSERT_EQ(server.messages().size(), 1u);
}

}  // namespace
}  // namespace delivery
