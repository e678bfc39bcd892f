// A large report in a real browser: a check of 1,000 rows written through the
// shipped template loads with its table and chart capped, keeps every row in
// the file, renders all of them on "显示全部" and when printed (Chromium's
// PDF, read back by pdftotext), and "hide normal rows" reaches the rows the
// page had not rendered.

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "base/log/log.h"
#include "metrics/metrics.h"
#include "report/report.h"
#include "support/files.h"
#include "support/process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kRows = 1000;
constexpr char kHostile[] = "</script><script>alert(1)</script>\u2028&amp;";

std::string Label(int i) { return i == 7 ? kHostile : absl::StrFormat("host-%d:9100", i); }

// One check of kRows rows: values i % 100 + 0.25 against "> 50", so rows
// are critical, warning and normal in turn; the eighth label is hostile.
report::ReportData OneBigCheck() {
  report::ReportData data;
  data.Project = "大报告";
  data.Timestamp = absl::Now();
  report::MetricGroup& group = data.MetricGroups["主机"];
  group.Type = "主机";
  group.ThresholdTexts["CPU"] = "> 50 %";
  std::vector<report::MetricData>& rows = group.MetricsByName["CPU"];
  for (int i = 0; i < kRows; ++i) {
    report::MetricData r;
    r.Name = "CPU";
    r.Value = i % 100 + 0.25;
    r.Threshold = 50;
    r.Unit = "%";
    r.Status = std::string(metrics::getStatus(r.Value, 50, config::ThresholdKind::kGreater));
    r.StatusText = report::GetStatusText(r.Status);
    r.Timestamp = data.Timestamp;
    r.Labels = {{"instance", "实例", Label(i)}};
    rows.push_back(std::move(r));
  }
  return data;
}

int Count(std::string_view text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class ReportPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* source = std::getenv("PROMSPECT_SOURCE_DIR");
    shipped_ = std::filesystem::path(source != nullptr ? source : ".") / "templates";
    std::filesystem::create_directories(dir_.path() / "reports");
  }

  // The page of OneBigCheck through the template in `templates`.
  std::filesystem::path Write(const std::filesystem::path& templates) {
    report::ReportData data = OneBigCheck();
    absl::StatusOr<report::Published> page =
        report::Publish(data, report::Dirs{(dir_.path() / "reports").string(), templates.string()});
    EXPECT_TRUE(page.ok()) << page.status();
    const std::filesystem::path path = dir_.path() / absl::StrCat("page", ++pages_, ".html");
    std::filesystem::rename(page->Page(), path);
    return path;
  }

  // `page` with `script` run after the page's own, then its document.
  std::string Dom(const std::filesystem::path& page, const std::string& script = "") {
    std::string html = support::ReadFile(page);
    if (!script.empty()) {
      html = absl::StrReplaceAll(html, {{"</body>", absl::StrCat("<script>", script, "</script></body>")}});
    }
    const std::filesystem::path copy = dir_.path() / absl::StrCat("scripted", ++pages_, ".html");
    support::WriteFile(copy, html);
    return Chromium({"--dump-dom", "file://" + copy.string()});
  }

  std::string Chromium(std::vector<std::string> args) {
    std::vector<std::string> argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--disable-extensions",
                                     "--user-data-dir=" + (dir_.path() / "profile").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = (dir_.path() / "chromium.out").string();
    support::Process chromium({.argv = std::move(argv), .output_path = out,
                               .log_path = (dir_.path() / "chromium.log").string()});
    std::optional<int> status = chromium.Wait(absl::Seconds(120));
    EXPECT_EQ(status, 0) << chromium.Log();
    return chromium.Output();
  }

  // The table rows of a document, whitespace between tags dropped.
  static std::vector<std::string> Rows(const std::string& dom) {
    std::vector<std::string> rows;
    static const std::regex kRow("<tr class=\"row\"[\\s\\S]*?</tr>");
    for (std::sregex_iterator it(dom.begin(), dom.end(), kRow), end; it != end; ++it) {
      rows.push_back(std::regex_replace(it->str(), std::regex(">\\s+<"), "><"));
    }
    return rows;
  }

  const support::TempDir dir_{"report_page"};
  std::filesystem::path shipped_;
  int pages_ = 0;
  logging::Capture log_;  // a line per label value
};

TEST_F(ReportPageTest, ACappedTableKeepsEveryRow) {
  const std::filesystem::path page = Write(shipped_);
  const std::string file = support::ReadFile(page);
  // Every row's label is in the file, in a rendered row or in the table's
  // data; the hostile one only escaped.
  const size_t data_at = file.find("class=\"rest-rows\">");
  ASSERT_NE(data_at, std::string::npos);
  const std::string data = file.substr(data_at, file.find("</script>", data_at) - data_at);
  for (int i = 0; i < kRows; ++i) {
    if (i == 7) continue;
    const bool rendered = file.find("<td class=\"label-value\">" + Label(i) + "</td>") != std::string::npos;
    const bool kept = data.find("\"" + Label(i) + "\"") != std::string::npos;
    ASSERT_TRUE(rendered != kept) << Label(i) << " rendered " << rendered << ", kept as data " << kept;
  }
  EXPECT_EQ(Count(file, "<script"), 2);
  EXPECT_EQ(Count(file, "</script>"), 2);
  EXPECT_THAT(file, Not(HasSubstr("\u2028")));
  EXPECT_THAT(file, HasSubstr(R"(\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e\u2028\u0026amp;)"));
  EXPECT_EQ(Count(file, "<tr class=\"row\""), 100);

  // At load: 100 rows, the 25 worst bars, the counts; a small document.
  const std::string loaded = Dom(page, "document.body.setAttribute('data-elements', document.getElementsByTagName('*').length);");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(loaded, m, std::regex("data-elements=\"(\\d+)\"")));
  EXPECT_LT(std::stoi(m[1]), 1500);
  EXPECT_EQ(Rows(loaded).size(), 100u);
  EXPECT_EQ(Count(loaded, "<rect class=\"bar over\""), 25);
  EXPECT_THAT(loaded, HasSubstr("其余 975 条见表格"));
  EXPECT_THAT(loaded, HasSubstr("显示全部 1000 行"));

  // "显示全部": the rows the page renders are those of a page without a cap,
  // in the same order.
  const std::filesystem::path uncapped_templates = dir_.path() / "uncapped";
  std::filesystem::create_directories(uncapped_templates);
  const std::string shipped = support::ReadFile(shipped_ / "report.html");
  ASSERT_THAT(shipped, HasSubstr("{{- $rowCap := 100}}"));
  support::WriteFile(uncapped_templates / "report.html",
                     absl::StrReplaceAll(shipped, {{"{{- $rowCap := 100}}", "{{- $rowCap := 100000}}"}}));
  const std::vector<std::string> want = Rows(Dom(Write(uncapped_templates)));
  ASSERT_EQ(want.size(), static_cast<size_t>(kRows));
  const std::string all = Dom(page, "document.querySelector('button.show-all').click();");
  EXPECT_EQ(Rows(all), want);
  EXPECT_THAT(all, Not(HasSubstr("class=\"rest-rows\"")));
  EXPECT_THAT(all, Not(HasSubstr("<script>alert")));

  // Hiding normal rows hides exactly the 400 normal ones among all 1,000.
  const std::vector<std::string> hidden = Rows(Dom(
      page, "var t = document.getElementById('hide-normal'); t.checked = true; t.dispatchEvent(new Event('change'));"));
  ASSERT_EQ(hidden.size(), static_cast<size_t>(kRows));
  int normal = 0;
  for (const std::string& row : hidden) {
    const bool is_normal = row.find("data-status=\"normal\"") != std::string::npos;
    normal += is_normal;
    EXPECT_EQ(row.find(" hidden") != std::string::npos, is_normal) << row;
  }
  EXPECT_EQ(normal, 400);
}

TEST_F(ReportPageTest, PrintingHoldsEveryRow) {
  const std::filesystem::path page = Write(shipped_);
  const std::filesystem::path pdf = dir_.path() / "page.pdf";
  Chromium({"--no-pdf-header-footer", "--print-to-pdf=" + pdf.string(), "file://" + page.string()});
  const std::string text_path = (dir_.path() / "page.txt").string();
  support::Process pdftotext({.argv = {"pdftotext", pdf.string(), text_path}});
  ASSERT_EQ(pdftotext.Wait(absl::Seconds(60)), 0);
  const std::string text = support::ReadFile(text_path);
  for (int i = 0; i < kRows; ++i) {
    if (i != 7) ASSERT_THAT(text, HasSubstr(Label(i))) << i;
  }
  EXPECT_THAT(text, HasSubstr("</script><script>alert(1)</script>"));
}

}  // namespace
