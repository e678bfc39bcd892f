// The pages in a real browser: headless Chromium loads a report from
// /reports/ and the /status page served by promspect against a real
// Prometheus. No console message, charts drawn, the hostile label inert.
// Screenshots go to <build>/e2e-screenshots/ for people to look at.

#include <cstdlib>
#include <filesystem>
#include <map>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "e2e/dataset.h"
#include "e2e/support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/service.h"

namespace e2e {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

std::filesystem::path ScreenshotDir() {
  const char* build = std::getenv("PROMSPECT_BINARY_DIR");
  std::filesystem::path dir = std::filesystem::path(build != nullptr ? build : ".") / "e2e-screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

struct Page {
  std::string dom;                    // the document after its scripts ran
  std::vector<std::string> console;   // every console message of the page
};

// Loads `url` in a fresh headless Chromium, saves a screenshot and returns
// the DOM and the console. Fails the test when Chromium cannot run.
Page Load(const std::string& url, const std::filesystem::path& screenshot, int width, int height) {
  support::TempDir profile("e2e_chromium");
  const std::filesystem::path out = profile.path() / "dom.html";
  const std::filesystem::path err = profile.path() / "chromium.log";
  std::filesystem::remove(screenshot);
  support::Process chromium({.argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                    "--disable-quic", "--disable-extensions", "--hide-scrollbars",
                                    "--user-data-dir=" + (profile.path() / "profile").string(),
                                    "--enable-logging=stderr",
                                    absl::StrCat("--window-size=", width, ",", height),
                                    "--screenshot=" + screenshot.string(), "--dump-dom", url},
                            .output_path = out.string(),
                            .log_path = err.string()});
  std::optional<int> status = chromium.Wait(absl::Seconds(120));
  Page page;
  if (!status.has_value()) {
    ADD_FAILURE() << "chromium did not finish loading " << url << " within 120 s";
    return page;
  }
  std::string log = chromium.Log();
  if (*status == 127) {
    ADD_FAILURE() << "chromium is not installed (scripts/install-deps installs Debian's chromium)";
    return page;
  }
  EXPECT_EQ(*status, 0) << "chromium failed on " << url << ":\n" << log;
  page.dom = chromium.Output();
  EXPECT_FALSE(page.dom.empty()) << "chromium returned no document for " << url << ":\n" << log;
  EXPECT_TRUE(std::filesystem::exists(screenshot) && std::filesystem::file_size(screenshot) > 1000)
      << "no screenshot at " << screenshot << ":\n" << log;
  // Console messages reach the log as "...:INFO:CONSOLE(line)] "text", source: url (line)".
  for (absl::string_view line : absl::StrSplit(log, '\n')) {
    if (line.find(":CONSOLE") != absl::string_view::npos) page.console.emplace_back(line);
  }
  return page;
}

int Count(std::string_view text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Chart key -> "bars=N critical=N warning=N" of the SVG the page drew.
std::map<std::string, std::string> Charts(std::string_view dom) {
  std::map<std::string, std::string> charts;
  for (std::string_view chart : Pieces(dom, "<div class=\"chart\"", "</main>")) {
    chart = chart.substr(0, chart.find("</div>"));
    charts[Attribute(chart, "data-key").value_or("?")] =
        absl::StrCat("bars=", Count(chart, "<rect"), " critical=", Count(chart, "<rect class=\"bar over\""),
                     " warning=", Count(chart, "<rect class=\"bar near\""));
  }
  return charts;
}

TEST(E2EBrowser, ReportAndDashboardRenderWithoutScriptErrors) {
  Dataset data = MakeDataset(absl::Now());
  absl::StatusOr<std::unique_ptr<Prometheus>> prom = Prometheus::Start(data.openmetrics);
  ASSERT_TRUE(prom.ok()) << prom.status();
  support::Service ps("e2e", ConfigYaml(""), (*prom)->url(), data.tz);
  ASSERT_TRUE(ps.started()) << ps.Tail();
  const int port = ps.port();
  support::HttpAnswer made = support::Fetch(port, "GET", "/getreport");
  ASSERT_EQ(made.status, 303) << ps.Log();
  const std::string base = absl::StrCat("http://127.0.0.1:", port);
  const std::filesystem::path shots = ScreenshotDir();

  {
    SCOPED_TRACE("report");
    Page page = Load(base + made.Header("Location"), shots / "report.png", 1280, 2500);
    ASSERT_FALSE(page.dom.empty());
    EXPECT_THAT(page.console, IsEmpty());
    EXPECT_NE(page.dom.find("端到端巡检 巡检报告"), std::string::npos) << page.dom.substr(0, 2000);
    // The check whose query has a syntax error is listed above the first group.
    const size_t block = page.dom.find("<section class=\"card incomplete\"");
    ASSERT_NE(block, std::string::npos);
    EXPECT_LT(block, page.dom.find("<section id=\"type-"));
    EXPECT_NE(page.dom.find("查询写错", block), std::string::npos);
    std::vector<std::pair<std::string, std::string>> want = ExpectedCharts();
    EXPECT_THAT(Charts(page.dom), UnorderedElementsAreArray(want.begin(), want.end()));
    // The hostile label is shown as text and ran nothing.
    std::string_view body = Pieces(page.dom, "<body", ">").at(0);
    EXPECT_EQ(body.find("data-pwned"), std::string_view::npos) << body;
    EXPECT_EQ(page.dom.find("<img"), std::string::npos);
    bool shown = false;
    for (const std::vector<Cell>& row : TableRows(page.dom)) shown = shown || row[0].text == kHostileLabel;
    EXPECT_TRUE(shown) << "the hostile label value is not shown as text";
  }
  {
    SCOPED_TRACE("dashboard");
    Page page = Load(base + "/status", shots / "status.png", 1280, 900);
    EXPECT_THAT(page.console, IsEmpty());
    int cells = 0;
    for (size_t at = page.dom.find("<td class=\"cell\">"); at != std::string::npos;
         at = page.dom.find("<td class=\"cell\">", at + 1)) {
      ++cells;
    }
    EXPECT_EQ(cells, 7 * static_cast<int>(ExpectedMetrics().size()));
  }
}

}  // namespace
}  // namespace e2e
