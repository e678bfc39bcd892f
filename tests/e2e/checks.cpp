/*
 * Checks pages given as HTML, and one log, against tables of expected values. Each check cuts the
 * page into sections, flattens table rows or cells into strings, builds the wanted strings from
 * the data set and matches the two lists, so a failure prints readable rows. Wanted strings are
 * regular expressions where the server's wording or an hour may vary, and plain text elsewhere.
 * The string views point into the page passed in, which must outlive them. An ASSERT leaves a
 * check early where the next step depends on what it tested.
 */
#include "e2e/checks.h"

#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "e2e/support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace e2e {

namespace {

using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// The result starts with `open` itself and stops before `close`. A missing `open` gives an empty
// view, a missing `close` everything up to the end of `html`.
std::string_view Between(std::string_view html, std::string_view open, std::string_view close) {
  size_t at = html.find(open);
  if (at == std::string_view::npos) return {};
  size_t end = html.find(close, at);
  return html.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

// Any word not listed reads as 正常, so a misspelt status in the expected tables would be compared
// as normal.
std::string StatusText(const std::string& status) {
  if (status == "warning") return "警告";
  if (status == "critical") return "严重";
  if (status == "abnormal") return "异常";
  return "正常";
}

// "web-1 | 50.00 % | 80 % | normal 正常": one report row as the page shows it.
std::string RowText(const std::vector<Cell>& cells) {
  std::vector<std::string> parts;
  for (size_t i = 0; i + 1 < cells.size(); ++i) parts.push_back(cells[i].text);
  // The status cell comes last, and `cells` must not be empty because back() is read. A class of
  // "badge critical" loses its first six characters, giving "critical 严重".
  std::string badge = Attribute(cells.back().html, "class").value_or("?");
  if (badge.rfind("badge ", 0) == 0) badge = badge.substr(6);
  parts.push_back(badge + " " + cells.back().text);
  return absl::StrJoin(parts, " | ");
}

// The number shown in the first element after `marker`'s <div class="n">.
std::string Tile(std::string_view html, std::string_view marker) {
  std::string_view tile = Between(html, marker, "</div>");
  size_t n = tile.find("class=\"n\">");
  return n == std::string_view::npos ? "?" : HtmlText(tile.substr(n + 10));
}

}  // namespace

void ExpectReport(const std::string& html, const std::string& syntax_error) {
  SCOPED_TRACE("report page");
  // Overview: one row per metric type.
  std::vector<std::string> overview;
  // The closing quote in the marker matters: without it the search would stop at the "card
  // incomplete" section, which comes earlier on the page.
  for (const std::vector<Cell>& row : TableRows(Between(html, "<section class=\"card\">", "</section>"))) {
    std::vector<std::string> texts;
    for (const Cell& c : row) texts.push_back(c.text);
    overview.push_back(absl::StrJoin(texts, " | "));
  }
  std::vector<std::string> want_overview;
  for (const GroupOverview& g : ExpectedOverview()) {
    want_overview.push_back(absl::StrFormat("%s | %d | %d | %d | %d | %s | %s | %s", g.type, g.total, g.critical,
                                            g.warning, g.incomplete, g.max, g.min, g.average));
  }
  EXPECT_THAT(overview, UnorderedElementsAreArray(want_overview));

  // The checks that could not be completed, above the overview and every
  // group: type, name, the server's own error text, the query.
  const size_t block = html.find("<section class=\"card incomplete\"");
  ASSERT_NE(block, std::string::npos) << "no block of checks that could not be completed";
  EXPECT_LT(block, html.find("<section class=\"card\">"));
  EXPECT_LT(block, html.find("<section id=\"type-"));
  std::vector<std::string> incomplete, want_incomplete;
  for (const std::vector<Cell>& row : TableRows(Between(html, "<section class=\"card incomplete\"", "</section>"))) {
    std::vector<std::string> texts;
    for (const Cell& c : row) texts.push_back(c.text);
    incomplete.push_back(absl::StrJoin(texts, " | "));
  }
  std::map<std::string, std::string_view> failed_cards;
  for (std::string_view card : Pieces(html, "<div class=\"card failed\"")) {
    card = card.substr(0, card.find("</div>"));
    std::string_view h3 = Between(card, "<h3>", "</h3>");
    failed_cards[HtmlText(h3.substr(0, h3.find("<span")))] = card;
  }
  for (const ExpectedMetric& m : ExpectedMetrics()) {
    if (!m.query_fails) continue;
    SCOPED_TRACE(m.name);
    // The wanted row is a pattern, hence the escaped separators. ConfiguredQuery returns text that
    // is already quoted; type and name go in as they are and must hold no regex operators.
    want_incomplete.push_back(
        absl::StrFormat("%s \\| %s \\| %s \\| %s", m.type, m.name, syntax_error, ConfiguredQuery(m.name)));
    // In its group's section in place of a table, as a failure.
    auto it = failed_cards.find(m.name);
    ASSERT_NE(it, failed_cards.end()) << "no failure card";
    EXPECT_THAT(HtmlText(Between(it->second, "<p class=\"reason\">", "</p>")), testing::MatchesRegex(syntax_error));
  }
  // The sizes must agree before the loop indexes both lists. Rows are compared by position, so the
  // page has to list the failed checks in the order of ExpectedMetrics().
  ASSERT_EQ(incomplete.size(), want_incomplete.size()) << absl::StrJoin(incomplete, "\n");
  for (size_t i = 0; i < incomplete.size(); ++i) EXPECT_THAT(incomplete[i], testing::MatchesRegex(want_incomplete[i]));

  // One card per metric, named by its heading.
  std::map<std::string, std::string_view> cards;
  // A failed metric's card has the class "card failed" and does not match this marker, which is
  // why the loop below skips metrics whose query fails.
  for (std::string_view card : Pieces(html, "<div class=\"card\" id=")) {
    std::string_view h3 = Between(card, "<h3>", "</h3>");
    cards[HtmlText(h3.substr(0, h3.find("<span")))] = card;
  }
  for (const ExpectedMetric& m : ExpectedMetrics()) {
    if (m.query_fails) continue;
    SCOPED_TRACE(m.name);
    auto it = cards.find(m.name);
    ASSERT_NE(it, cards.end()) << "no card for the metric";
    std::vector<std::string> rows;
    for (const std::vector<Cell>& row : TableRows(it->second)) rows.push_back(RowText(row));
    std::vector<std::string> want;
    for (const ReportRow& r : m.rows) {
      want.push_back(absl::StrFormat("%s | %s | %s | %s %s", absl::StrJoin(r.labels, " | "), r.value, m.threshold,
                                     r.status, StatusText(r.status)));
    }
    EXPECT_THAT(rows, UnorderedElementsAreArray(want));
    if (m.rows.empty()) {
      EXPECT_NE(it->second.find("查询无结果"), std::string_view::npos);
    } else {
      // Between stops before the tag's ">", so the attribute is read from this one opening tag.
      // The key joins type and name, as in "CPU_CPU 使用率".
      EXPECT_EQ(Attribute(Between(it->second, "<div class=\"chart\"", ">"), "data-key"), m.type + "_" + m.name);
    }
  }
  // The hostile label value is text, never markup.
  EXPECT_EQ(html.find(kHostileLabel), std::string::npos);
}

void ExpectDashboard(const std::string& html, const std::string& log, const Dataset& data,
                     const std::vector<ExpectedMetric>& metrics, const std::string& syntax_error) {
  SCOPED_TRACE("dashboard page");
  std::vector<std::string> dates;
  for (std::string_view th : Pieces(html, "<th class=\"day\">", "</tr>")) dates.push_back(HtmlText(th));
  EXPECT_THAT(dates, ElementsAreArray(data.dates));

  // Every cell: its class, its title and its text, each saying why the day
  // got its word (the deciding value, no data, or the failed query).
  std::map<std::string, std::vector<std::string>> rows;
  for (const std::vector<Cell>& row : TableRows(Between(html, "<section class=\"grid-wrap\">", "</section>"))) {
    std::string name = HtmlText(row[0].html.substr(0, row[0].html.find("<div")));
    // Two rows with the same name would share this list and give 14 cells instead of seven, which
    // the comparison below rejects.
    std::vector<std::string>& cells = rows[name];
    for (size_t i = 1; i < row.size(); ++i) {
      cells.push_back(absl::StrFormat("%s %s %s", Attribute(row[i].html, "class").value_or("?"),
                                      Attribute(row[i].html, "title").value_or("?"), row[i].text));
    }
  }
  int normal = 0, warning = 0, abnormal = 0, nodata = 0;
  std::map<std::string, int> types;
  for (const ExpectedMetric& m : metrics) {
    SCOPED_TRACE(m.name);
    types[m.type]++;
    std::vector<::testing::Matcher<std::string>> want;
    const std::string unit = ConfiguredUnit(m.name);
    for (int i = 0; i < 7; ++i) {
      std::string kind = "value", detail, word = StatusText(m.cells[i]), counted;
      // This case has to come first: a failing metric has no maxima either and would otherwise be
      // taken for days without data. syntax_error is already a pattern, so it is not quoted.
      if (m.query_fails) {
        kind = "failed";
        detail = "查询失败: " + syntax_error;
      } else if (!m.maxima[i].has_value()) {
        // Reads "no data", and the title says why and that it counts as
        // abnormal.
        kind = "nodata";
        detail = "无数据（当天(查询无结果|的样本都是 NaN)）";
        word = "无数据";
        counted = "，计入异常";
        ++nodata;
      } else {
        // The day's value as the report page writes values: two decimals.
        const std::string value = absl::StrFormat("%.2f", std::stod(*m.maxima[i]));
        // RegexQuote covers the value, whose "." would otherwise match any character; the hour
        // stays outside it to act as a pattern. CPU's first day has the maximum "60" and is wanted
        // as "最大值 60.00 %" with some hour behind it.
        detail = RegexQuote("最大值 " + value + (unit.empty() ? "" : " " + unit)) + "（[0-2][0-9]:00）";
      }
      // Class, title and text in one pattern. The detail is wanted twice, in the title and again
      // in the text after the status word, where " ?" allows a space before the colon.
      want.push_back(::testing::MatchesRegex(absl::StrFormat("%s %s %s %s：%s%s %s ?：%s", m.cells[i], kind,
                                                             RegexQuote(m.name), data.dates[i], detail, counted,
                                                             word, detail)));
      normal += m.cells[i] == "normal";
      warning += m.cells[i] == "warning";
      abnormal += m.cells[i] == "abnormal";
    }
    EXPECT_THAT(rows[m.name], ElementsAreArray(want));
  }
  // The lookups of rows[m.name] above have added any missing name, so a larger size here means
  // that the page has a row for an unexpected metric.
  EXPECT_EQ(rows.size(), metrics.size());

  // For ExpectedMetrics() the tiles read 7 metrics, 21 normal, 5 warning and 23 abnormal, together
  // 49 cells; 9 of the abnormal ones are days without data.
  EXPECT_EQ(Tile(html, "<div class=\"tile\">"), std::to_string(metrics.size()));
  EXPECT_EQ(Tile(html, "<div class=\"tile normal\">"), std::to_string(normal));
  EXPECT_EQ(Tile(html, "<div class=\"tile warning\">"), std::to_string(warning));
  EXPECT_EQ(Tile(html, "<div class=\"tile abnormal\">"), std::to_string(abnormal));
  // Beside the abnormal count, how many of them are days without data.
  EXPECT_EQ(HtmlText(Between(Between(html, "<div class=\"tile abnormal\">", "</section>"), "<span class=\"nodata-part\">",
                             "</span>")),
            nodata > 0 ? absl::StrFormat("其中无数据 %d", nodata) : "");
  std::vector<std::string> type_counts, want_types;
  for (std::string_view span : Pieces(Between(html, "<section class=\"types\">", "</section>"), "<span>")) {
    type_counts.push_back(HtmlText(span));
  }
  for (const auto& [type, n] : types) want_types.push_back(absl::StrFormat("%s：%d 个指标", type, n));
  EXPECT_THAT(type_counts, UnorderedElementsAreArray(want_types));

  // The log says which value judged each cell: the "最大值" line (or the
  // empty-result line) that precedes the cell's status line.
  static const std::regex kMax(R"(^指标 \[(.+)\] 最大值: ([^,]+), 阈值: )");
  static const std::regex kEmpty(R"(^指标 \[(.+)\] 查询结果为空$)");
  static const std::regex kCell(R"(^指标 \[(.+)\] 在 (\d\d-\d\d) 状态(正常|警告|异常)$)");
  const std::regex kFailed(R"(^查询指标 \[(.+)\] 在 (\d\d-\d\d) 的状态失败: )" + syntax_error);
  // Holds the last value logged for a metric until its status line uses it up. Erasing it there
  // keeps a later cell from borrowing an earlier day's value; a cell without a value line of its
  // own becomes "?".
  std::map<std::string, std::string> pending;
  std::map<std::string, std::vector<std::string>> judged;
  for (const std::string& line : LogLines(log)) {
    std::smatch m;
    if (std::regex_search(line, m, kMax)) {
      pending[m[1]] = m[2];
    } else if (std::regex_search(line, m, kEmpty)) {
      pending[m[1]] = "no data";
    } else if (std::regex_search(line, m, kCell)) {
      judged[m[1]].push_back(absl::StrFormat("%s %s", m[2].str(), pending.count(m[1]) ? pending[m[1]] : "?"));
      pending.erase(m[1]);
    } else if (std::regex_search(line, m, kFailed)) {
      judged[m[1]].push_back(m[2].str() + " query failed");
    }
  }
  for (const ExpectedMetric& m : metrics) {
    SCOPED_TRACE(m.name);
    std::vector<std::string> want;
    for (int i = 0; i < 7; ++i) {
      // The log is compared with the maxima as written, such as "-10.5", not with two decimals.
      // Seven entries in date order are wanted, so the log must cover a single evaluation of each
      // cell.
      want.push_back(data.dates[i] + " " + (m.query_fails ? "query failed" : m.maxima[i].value_or("no data")));
    }
    EXPECT_THAT(judged[m.name], ElementsAreArray(want));
  }
}

void ExpectDipDashboard(const std::string& html, const Dataset& data, bool resolved) {
  SCOPED_TRACE(resolved ? "dip dashboard, resolution 1m" : "dip dashboard, hourly");
  std::map<std::string, std::vector<std::string>> rows;
  for (const std::vector<Cell>& row : TableRows(Between(html, "<section class=\"grid-wrap\">", "</section>"))) {
    std::vector<std::string>& cells = rows[HtmlText(row[0].html.substr(0, row[0].html.find("<div")))];
    for (size_t i = 1; i < row.size(); ++i) {
      cells.push_back(absl::StrFormat("%s | %s | %s", Attribute(row[i].html, "class").value_or("?"),
                                      Attribute(row[i].html, "title").value_or("?"),
                                      HtmlText(row[i].text.substr(0, row[i].text.find("：")))));
    }
  }
  // The day's value and when: the first hour, or the dip's.
  struct Want {
    std::string name, what, normal, dip;
  };
  // The names must match those in DipConfigYaml. The caption follows the threshold type: 最小值 for
  // "less", 最大值 for "greater", 最差值 for "equal" and "not_equal".
  const Want kWant[] = {
      {"服务在线", "最差值", "1.00", "0.00"},
      {"在线下限", "最小值", "1.00", "0.00"},
      {"不可为零", "最差值", "1.00", "0.00"},
      {"繁忙度", "最大值", "10.00 %", "95.00 %"},
  };
  const std::string first_hour = resolved ? "（00:00–01:00）" : "（00:00）";
  for (const Want& w : kWant) {
    SCOPED_TRACE(w.name);
    std::vector<std::string> want;
    for (int i = 0; i < 7; ++i) {
      const std::string title = w.name + " " + data.dates[i] + "：";
      // The dip data starts at midnight three days before today, which is dates[3], so the three
      // columns before it are empty.
      if (i < 3) {
        want.push_back("abnormal nodata | " + title + "无数据（当天查询无结果），计入异常 | 无数据");
      } else if (i == 4 && resolved) {
        // The dip lasts from 03:10 to 03:30, between the hourly points 03:00 and 04:00. Hourly
        // sampling therefore misses it and expects the normal title below.
        want.push_back("abnormal value | " + title + w.what + " " + w.dip + "（03:00–04:00） | 异常");
      } else {
        want.push_back("normal value | " + title + w.what + " " + w.normal + first_hour + " | 正常");
      }
    }
    EXPECT_THAT(rows[w.name], ElementsAreArray(want));
  }
  EXPECT_EQ(rows.size(), std::size(kWant));
}

}  // namespace e2e
