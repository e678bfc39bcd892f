// The pages in a real browser: headless Chromium loads a report from
// /reports/ and the /status page served by promspect against a real
// Prometheus. No console message, charts drawn, the hostile label inert.
// Screenshots go to <build>/e2e-screenshots/ for people to look at.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>

#include <zlib.h>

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
// the DOM and the console. `dark` makes the system's colour scheme dark.
// Fails the test when Chromium cannot run.
Page Load(const std::string& url, const std::filesystem::path& screenshot, int width, int height, bool dark = false) {
  support::TempDir profile("e2e_chromium");
  const std::filesystem::path out = profile.path() / "dom.html";
  const std::filesystem::path err = profile.path() / "chromium.log";
  std::filesystem::remove(screenshot);
  std::vector<std::string> argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--disable-quic", "--disable-extensions", "--hide-scrollbars",
                                   "--user-data-dir=" + (profile.path() / "profile").string(),
                                   "--enable-logging=stderr",
                                   absl::StrCat("--window-size=", width, ",", height)};
  if (dark) argv.push_back("--force-dark-mode");
  argv.insert(argv.end(), {"--screenshot=" + screenshot.string(), "--dump-dom", url});
  support::Process chromium({.argv = std::move(argv), .output_path = out.string(), .log_path = err.string()});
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

// The number of text-showing operators (Tj, TJ) in the page content of a
// PDF that Chromium printed: every piece of text on paper is one or more.
int TextRuns(const std::string& pdf) {
  int runs = 0;
  for (size_t at = pdf.find("stream"); at != std::string::npos; at = pdf.find("stream", at + 6)) {
    size_t start = pdf.find('\n', at);
    if (start == std::string::npos || (at >= 3 && pdf.compare(at - 3, 3, "end") == 0)) continue;
    size_t end = pdf.find("endstream", start);
    if (end == std::string::npos) break;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) continue;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pdf.data() + start + 1));
    z.avail_in = static_cast<uInt>(end - start - 1);
    std::string text;
    char buf[1 << 14];
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      text.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    static const std::regex kShow("(^|[\\s\\])>])T[jJ]\\b");
    runs += static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), kShow), std::sregex_iterator()));
    at = end;
  }
  return runs;
}

// `url` printed to PDF by headless Chromium; the PDF's bytes.
std::string Print(const std::string& url) {
  support::TempDir profile("e2e_chromium_print");
  const std::filesystem::path pdf = profile.path() / "page.pdf";
  support::Process chromium({.argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                      "--disable-background-networking", "--disable-component-update",
                                      "--disable-sync", "--disable-extensions",
                                      "--user-data-dir=" + (profile.path() / "profile").string(),
                                      "--no-pdf-header-footer", "--print-to-pdf=" + pdf.string(), url},
                             .log_path = (profile.path() / "chromium.log").string()});
  std::optional<int> status = chromium.Wait(absl::Seconds(120));
  EXPECT_EQ(status, std::optional<int>(0)) << chromium.Log();
  return support::ReadFile(pdf);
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

// The rows of every report table as the page holds them after its scripts
// ran: data-status and whether the row is hidden.
struct RowState {
  std::string status;
  bool hidden;
};
std::vector<RowState> Rows(std::string_view dom) {
  std::vector<RowState> rows;
  for (std::string_view tr : Pieces(dom, "<tr class=\"row\"", "</main>")) {
    std::string_view tag = tr.substr(0, tr.find('>'));
    rows.push_back({Attribute(tag, "data-status").value_or("?"), tag.find(" hidden") != std::string_view::npos});
  }
  return rows;
}

// The dashboard cell of `metric` on the `day`-th date: "<class> | <title>".
std::string DashboardCell(std::string_view dom, const std::string& metric, int day) {
  for (const std::vector<Cell>& row : TableRows(dom)) {
    if (row.size() != 8 || HtmlText(row[0].html.substr(0, row[0].html.find("<div"))) != metric) continue;
    const std::string& html = row[1 + day].html;
    return absl::StrCat(Attribute(html, "class").value_or("?"), " | ", Attribute(html, "title").value_or("?"));
  }
  return "no such row";
}

struct Viewport {
  int width, height;
};
constexpr Viewport kViewports[] = {{1920, 1080}, {1280, 900}, {390, 844}};

class E2EBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = MakeDataset(absl::Now());
    absl::StatusOr<std::unique_ptr<Prometheus>> prom = Prometheus::Start(data_.openmetrics);
    ASSERT_TRUE(prom.ok()) << prom.status();
    prom_ = std::move(*prom);
    ps_ = std::make_unique<support::Service>("e2e", ConfigYaml(""), prom_->url(), data_.tz);
    ASSERT_TRUE(ps_->started()) << ps_->Tail();
    base_ = absl::StrCat("http://127.0.0.1:", ps_->port());
  }
  // A new report's address, served by promspect.
  std::string NewReport() {
    support::HttpAnswer made = support::Fetch(ps_->port(), "GET", "/getreport");
    EXPECT_EQ(made.status, 303) << ps_->Log();
    return base_ + made.Header("Location");
  }

  Dataset data_;
  std::unique_ptr<Prometheus> prom_;
  std::unique_ptr<support::Service> ps_;
  std::string base_;
};

TEST_F(E2EBrowser, ReportRendersWithoutScriptErrors) {
  const std::string url = NewReport();
  Page page = Load(url, ScreenshotDir() / "report.png", 1280, 2500);
  ASSERT_FALSE(page.dom.empty());
  EXPECT_THAT(page.console, IsEmpty());
  EXPECT_NE(page.dom.find("端到端巡检 巡检报告"), std::string::npos) << page.dom.substr(0, 2000);
  // The icon is inline: loading the page asks for no /favicon.ico.
  EXPECT_NE(page.dom.find("<link rel=\"icon\" href=\"data:image/svg+xml,"), std::string::npos);
  // The check whose query has a syntax error is listed above the first group.
  const size_t block = page.dom.find("<section class=\"card incomplete\"");
  ASSERT_NE(block, std::string::npos);
  EXPECT_LT(block, page.dom.find("<section id=\"type-"));
  EXPECT_NE(page.dom.find("查询写错", block), std::string::npos);
  // One bar per table row, coloured by the row's status; for the metric with
  // two labels, three rows and three bars labelled "api / web-1" and so on.
  std::vector<std::pair<std::string, std::string>> want = ExpectedCharts();
  EXPECT_THAT(Charts(page.dom), UnorderedElementsAreArray(want.begin(), want.end()));
  std::string_view two_labels = Pieces(page.dom, "<div class=\"chart\" data-key=\"可用性_服务在线\"", "</main>").at(0);
  EXPECT_NE(two_labels.find("<title>api / web-2</title>"), std::string_view::npos) << two_labels;
  EXPECT_NE(page.dom.find("data-comparison=\"≠ 1\""), std::string::npos);
  // The hostile label is text in the table, the bar's label and its
  // tooltips, and ran nothing.
  std::string_view body = Pieces(page.dom, "<body", ">").at(0);
  EXPECT_EQ(body.find("data-pwned"), std::string_view::npos) << body;
  EXPECT_EQ(page.dom.find("<img"), std::string::npos);
  bool shown = false;
  for (const std::vector<Cell>& row : TableRows(page.dom)) shown = shown || row[0].text == kHostileLabel;
  EXPECT_TRUE(shown) << "the hostile label value is not shown as text";
  std::string_view hostile = Pieces(page.dom, "<div class=\"chart\" data-key=\"安全_标签转义\"", "</main>").at(0);
  EXPECT_NE(hostile.find("<title>&lt;/script&gt;&lt;img src=x onerror=\"document.body.setAttribute('data-pwned','1')\"&gt;</title>"),
            std::string_view::npos)
      << hostile;
  // No row is hidden until asked.
  std::vector<RowState> rows = Rows(page.dom);
  EXPECT_EQ(rows.size(), 12u);
  for (const RowState& r : rows) EXPECT_FALSE(r.hidden) << r.status;
}

TEST_F(E2EBrowser, HidingNormalRowsHidesExactlyThem) {
  Page page = Load(NewReport() + "#hide-normal", ScreenshotDir() / "report-hide-normal.png", 1280, 2500);
  ASSERT_FALSE(page.dom.empty());
  EXPECT_THAT(page.console, IsEmpty());
  EXPECT_NE(page.dom.find("id=\"hide-normal\""), std::string::npos);
  int want_normal = 0, want_rows = 0;
  for (const ExpectedMetric& m : ExpectedMetrics()) {
    for (const ReportRow& r : m.rows) {
      ++want_rows;
      want_normal += r.status == "normal";
    }
  }
  std::vector<RowState> rows = Rows(page.dom);
  ASSERT_EQ(static_cast<int>(rows.size()), want_rows);
  int hidden = 0;
  for (const RowState& r : rows) {
    EXPECT_EQ(r.hidden, r.status == "normal") << r.status;
    hidden += r.hidden;
  }
  EXPECT_EQ(hidden, want_normal);
  EXPECT_GT(hidden, 0);
  EXPECT_LT(hidden, want_rows);
}

// Printing shows every row: hiding the normal ones changes nothing on paper.
TEST_F(E2EBrowser, PrintingShowsEveryRowEvenWhenNormalRowsAreHidden) {
  const std::string url = NewReport();
  const int all = TextRuns(Print(url));
  const int hiding = TextRuns(Print(url + "#hide-normal"));
  EXPECT_GT(all, 50);
  EXPECT_EQ(hiding, all);
}

TEST_F(E2EBrowser, DashboardCellsSayWhy) {
  Page page = Load(base_ + "/status", ScreenshotDir() / "status.png", 1280, 900);
  ASSERT_FALSE(page.dom.empty());
  EXPECT_THAT(page.console, IsEmpty());
  EXPECT_NE(page.dom.find("<link rel=\"icon\" href=\"data:image/svg+xml,"), std::string::npos);
  int cells = 0;
  for (size_t at = page.dom.find("<td class=\"cell\">"); at != std::string::npos;
       at = page.dom.find("<td class=\"cell\">", at + 1)) {
    ++cells;
  }
  EXPECT_EQ(cells, 7 * static_cast<int>(ExpectedMetrics().size()));
  // Three days counted abnormal, each with its own class and reason: no
  // data, a failed query, a value over the threshold (CPU 使用率's third
  // day, no samples; its last day, 95 % against > 80 %).
  EXPECT_EQ(DashboardCell(page.dom, "缺失指标", 0),
            "abnormal nodata | 缺失指标 " + data_.dates[0] + "：无数据（当天查询无结果），计入异常");
  EXPECT_THAT(DashboardCell(page.dom, "查询写错", 0),
              testing::StartsWith("abnormal failed | 查询写错 " + data_.dates[0] + "：查询失败: bad_data: "));
  EXPECT_THAT(DashboardCell(page.dom, "CPU 使用率", 6),
              testing::MatchesRegex("abnormal value \\| CPU 使用率 " + data_.dates[6] + "：最大值 95.00 %（[0-9:]+）"));
  EXPECT_EQ(DashboardCell(page.dom, "CPU 使用率", 2),
            "abnormal nodata | CPU 使用率 " + data_.dates[2] + "：无数据（当天查询无结果），计入异常");
}

// Both pages at a wall screen, a laptop and a phone, light and dark, for
// people to look at: <build>/e2e-screenshots/{report,status}-WxH-{light,dark}.png.
TEST_F(E2EBrowser, ScreenshotsAtEverySizeAndScheme) {
  const std::string report = NewReport();
  for (const auto& [name, url] : {std::pair<std::string, std::string>{"report", report}, {"status", base_ + "/status"}}) {
    for (const Viewport& v : kViewports) {
      for (bool dark : {false, true}) {
        const std::string file = absl::StrCat(name, "-", v.width, "x", v.height, dark ? "-dark" : "-light", ".png");
        SCOPED_TRACE(file);
        Page page = Load(url, ScreenshotDir() / file, v.width, v.height, dark);
        EXPECT_THAT(page.console, IsEmpty());
      }
    }
  }
  // The whole report on a phone, charts included.
  Page page = Load(report, ScreenshotDir() / "report-390x3000-light.png", 390, 3000);
  EXPECT_THAT(page.console, IsEmpty());
}

// On a phone the grid is wider than the screen, and the dashboard opens at
// today's column beside the fixed name column. Chromium lays a window out at
// least 500 px wide, so the page is shown in a frame of 390 px, from a page
// beside the reports that shares its origin and reads the frame's layout.
TEST_F(E2EBrowser, PhoneOpensAtToday) {
  support::WriteFile(ps_->dir() / "reports/phone.html", R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>body{margin:0}iframe{border:0;display:block}</style></head><body>
<iframe id="phone" src="/status" width="390" height="844"></iframe>
<script>
document.getElementById("phone").addEventListener("load", function () {
  var doc = this.contentDocument, wrap = doc.querySelector(".grid-wrap");
  var days = doc.querySelectorAll("th.day"), today = days[days.length - 1].getBoundingClientRect();
  var name = doc.querySelector("th.name").getBoundingClientRect();
  document.body.setAttribute("data-scroll", wrap.scrollLeft > 0 && wrap.scrollLeft + wrap.clientWidth >= wrap.scrollWidth - 1 ? "end" : "start");
  document.body.setAttribute("data-today", today.left >= name.right - 1 && today.right <= 390 ? "visible" : "hidden");
});
</script></body></html>)");
  Page page = Load(base_ + "/reports/phone.html", ScreenshotDir() / "status-390-today.png", 390, 844);
  EXPECT_THAT(page.console, IsEmpty());
  EXPECT_THAT(page.dom, testing::HasSubstr("data-scroll=\"end\""));
  EXPECT_THAT(page.dom, testing::HasSubstr("data-today=\"visible\""));
}

}  // namespace
}  // namespace e2e
