/*
 * Runs a real Prometheus over generated series, fetches promspect's pages over HTTP, and takes the
 * returned HTML and logs apart for comparison. Start builds the data blocks first, then launches
 * the server and waits until it is ready; Query and Scrape rely on the port, route prefix and
 * directory it leaves in the object. The HTML helpers are plain text searches, not a parser:
 * Pieces cuts a page into sections, TableRows splits rows into cells, and HtmlText and Attribute
 * turn markup into decoded text.
 */
#include "e2e/support.h"

#include <signal.h>

#include <cctype>
#include <regex>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/http_client.h"

namespace e2e {

namespace {

// absl::string_view can be a type of its own or an alias of the standard one, depending on how
// Abseil is built; the explicit conversion compiles in both cases.
absl::string_view Absl(std::string_view s) { return absl::string_view(s.data(), s.size()); }

std::string Tail(const std::string& text, size_t n = 4000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

}  // namespace

// Any failure returns a status and destroys the half-built object, so the errors about the server
// carry the end of its log as text.
absl::StatusOr<std::unique_ptr<Prometheus>> Prometheus::Start(const std::string& openmetrics,
                                                              const std::string& route_prefix,
                                                              const std::string& web_config) {
  std::unique_ptr<Prometheus> p(new Prometheus());
  p->dir_ = std::make_unique<support::TempDir>("e2e_prometheus");
  const std::filesystem::path& dir = p->dir_->path();
  support::WriteFile(dir / "series.om", openmetrics);
  // One block for the whole week: promtool's default of two-hour blocks
  // costs a pass over the input per block.
  absl::StatusOr<std::string> made = support::RunCommand(
      {"promtool", "tsdb", "create-blocks-from", "openmetrics", "--max-block-duration=240h",
       (dir / "series.om").string(), (dir / "data").string()},
      absl::Minutes(2), (dir / "promtool.log").string());
  if (!made.ok()) return made.status();
  support::WriteFile(dir / "prometheus.yml",
                     "# No scraping: the data comes from generated blocks.\nscrape_configs: []\n");

  // Port 0: the OS picks a free port, read back once Prometheus listens.
  std::vector<std::string> argv = {"prometheus",
                                   "--config.file=" + (dir / "prometheus.yml").string(),
                                   "--storage.tsdb.path=" + (dir / "data").string(),
                                   "--storage.tsdb.retention.time=30d",
                                   "--web.listen-address=127.0.0.1:0"};
  if (!route_prefix.empty()) argv.push_back("--web.route-prefix=" + route_prefix);
  if (!web_config.empty()) argv.push_back("--web.config.file=" + web_config);
  p->process_ = std::make_unique<support::Process>(
      support::Process::Options{.argv = argv, .output_path = (dir / "prometheus.log").string()});
  // Taken before the wait for the port, so both waits share one minute: if the port appears after
  // 50 seconds, about 10 are left for turning ready.
  absl::Time deadline = absl::Now() + absl::Minutes(1);
  const int port = support::WaitForListeningPort(p->process_->pid(), absl::Minutes(1));
  if (port == 0) {
    return absl::UnavailableError("prometheus did not listen on a port; its log:\n" + Tail(p->log()));
  }
  // Over TLS the plain client cannot ask /-/ready; Prometheus logs the
  // moment it turns ready.
  auto ready = [&] {
    if (!web_config.empty()) return p->log().find("Server is ready to receive web requests.") != std::string::npos;
    // Any status but 200 means not ready yet, and the loop below asks again.
    return support::Fetch(port, "GET", route_prefix + "/-/ready").status == 200;
  };
  while (!ready()) {
    // Without this check a server that died at start-up would be polled until the deadline and
    // reported as a timeout.
    if (!p->process_->Running()) {
      return absl::UnavailableError("prometheus ended during start-up; its log:\n" + Tail(p->log()));
    }
    if (absl::Now() >= deadline) {
      return absl::DeadlineExceededError("prometheus did not become ready; its log:\n" + Tail(p->log()));
    }
    absl::SleepFor(absl::Milliseconds(100));
  }
  p->url_ = absl::StrCat(web_config.empty() ? "http" : "https", "://127.0.0.1:", port, route_prefix);
  p->port_ = port;
  p->route_prefix_ = route_prefix;
  return p;
}

// Follows the redirect by hand to check the report's file name, and returns that location with the
// page body. The checks are EXPECTs, so after a failed one the function still goes on and returns
// what it got.
std::pair<std::string, std::string> GetReport(support::Service& promspect) {
  support::HttpAnswer a = support::Fetch(promspect.port(), "GET", "/getreport");
  EXPECT_EQ(a.status, 303) << a.body;
  std::string location = a.Header("Location");
  EXPECT_THAT(location, ::testing::MatchesRegex(R"(/reports/inspection_report_[0-9]{8}_[0-9]{6}\.html)"));
  support::HttpAnswer page = support::Fetch(promspect.port(), "GET", location);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  return {location, page.body};
}

std::string GetStatus(support::Service& promspect) {
  support::HttpAnswer a = support::Fetch(promspect.port(), "GET", "/status");
  EXPECT_EQ(a.status, 200) << a.body;
  // The page can arrive before its log lines do; waiting for the closing line lets callers read
  // the log right after this call.
  EXPECT_TRUE(promspect.process().WaitForLog("状态数据收集完成", absl::Seconds(10)));
  return a.body;
}

// Replaces the whole configuration, so a second call drops the job of the first. It does not wait
// for a sample to arrive.
void Prometheus::Scrape(const std::string& job, int port) {
  support::WriteFile(dir_->path() / "prometheus.yml",
                     absl::StrCat("scrape_configs:\n  - job_name: ", job,
                                  "\n    scrape_interval: 1s\n    static_configs:\n      - targets: [\"127.0.0.1:",
                                  port, "\"]\n"));
  // Prometheus rereads its configuration file on SIGHUP, keeping its process and port.
  process_->Signal(SIGHUP);
}

std::string Prometheus::Query(const std::string& promql) const {
  std::string escaped;
  // Unsigned, because isalnum is undefined for negative values and a byte above 0x7F must print as
  // two hex digits. For example, up{a="b"} becomes up%7Ba%3D%22b%22%7D.
  for (unsigned char c : promql) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      escaped += static_cast<char>(c);
    } else {
      escaped += absl::StrFormat("%%%02X", c);
    }
  }
  return support::Fetch(port_, "GET", route_prefix_ + "/api/v1/query?query=" + escaped).body;
}

// Strips the leading date and time so that lines compare equal between runs; a line without them
// is kept unchanged. A log that ends in a newline yields an empty last element.
std::vector<std::string> LogLines(const std::string& log) {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  for (absl::string_view line : absl::StrSplit(log, '\n')) {
    out.push_back(std::regex_replace(std::string(line), kPrefix, ""));
  }
  return out;
}

// --- HTML ---

namespace {

// The first byte's high bits give the sequence length and each later byte carries six bits: 0x20AC
// becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes in a single pass, so output is not decoded again: "&amp;lt;" becomes "&lt;", not "<".
std::string DecodeEntities(std::string_view s) {
  static const std::map<std::string, std::string, std::less<>> kNamed = {
      {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    size_t semi = s[i] == '&' ? s.find(';', i) : std::string_view::npos;
    // An ampersand with no semicolon within ten characters is ordinary text, which limits an
    // entity's name to nine characters.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    uint32_t cp = 0;
    if (auto it = kNamed.find(name); it != kNamed.end()) {
      out += it->second;
    } else if (name.size() > 2 && (name[1] == 'x' || name[1] == 'X') && name[0] == '#' &&
               absl::SimpleHexAtoi(Absl(name.substr(2)), &cp)) {
      AppendUtf8(out, cp);
    } else if (name.size() > 1 && name[0] == '#' && absl::SimpleAtoi(Absl(name.substr(1)), &cp)) {
      AppendUtf8(out, cp);
    } else {
      // An unknown entity keeps its ampersand, and the following characters are copied by the next
      // rounds.
      out += s[i];
      continue;
    }
    // Moves to the semicolon; the loop's increment then steps past it.
    i = semi;
  }
  return out;
}

}  // namespace

// Tags go before entities are decoded, so an escaped "&lt;b&gt;" survives as the text "<b>". Each
// tag leaves a space that keeps neighbouring words apart, and runs of whitespace then shrink to
// one: "<td>12<b>ms</b></td>" gives "12 ms".
std::string HtmlText(std::string_view html) {
  std::string text;
  for (size_t i = 0; i < html.size(); ++i) {
    if (html[i] == '<') {
      size_t close = html.find('>', i);
      // A tag that is not closed ends the text here.
      if (close == std::string_view::npos) break;
      i = close;
      text += ' ';
      continue;
    }
    text += html[i];
  }
  std::string decoded = DecodeEntities(text);
  std::string out;
  for (char c : decoded) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space) {
      // Skipping spaces while the output is empty trims the front; the loop below trims the end.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<std::vector<Cell>> TableRows(std::string_view html) {
  std::vector<std::vector<Cell>> rows;
  for (size_t at = html.find("<tr"); at != std::string_view::npos; at = html.find("<tr", at + 3)) {
    size_t end = html.find("</tr>", at);
    // A row without a closing tag runs to the end of the input, as a cell without one runs to the
    // end of its row.
    std::string_view row = html.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    std::vector<Cell> cells;
    for (size_t td = row.find("<td"); td != std::string_view::npos; td = row.find("<td", td + 3)) {
      size_t open_end = row.find('>', td);
      size_t close = row.find("</td>", open_end);
      std::string_view inner = row.substr(open_end + 1, close == std::string_view::npos ? std::string_view::npos
                                                                                       : close - open_end - 1);
      // Keeps the inner markup beside the text, so a caller can still look at tags and attributes
      // inside the cell.
      cells.push_back({HtmlText(inner), std::string(inner)});
    }
    // Rows without a td, such as a header made of th cells, are left out, so indexes count data
    // rows only.
    if (!cells.empty()) rows.push_back(std::move(cells));
  }
  return rows;
}

// Each piece runs from one `open` to the next, and text before the first is dropped. With "<h3>"
// and "</div>", "x<h3>a<h3>b</div>c" gives "<h3>a" and "<h3>b". The pieces are views into `html`,
// which must outlive them, and `open` must not be empty, because the search advances by its
// length.
std::vector<std::string_view> Pieces(std::string_view html, std::string_view open, std::string_view end) {
  std::vector<size_t> starts;
  for (size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at + open.size())) {
    starts.push_back(at);
  }
  std::vector<std::string_view> out;
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t stop = i + 1 < starts.size() ? starts[i + 1] : html.size();
    // Only the last piece is cut at `end`; if that is empty or not found, the piece runs to the
    // end of the input.
    if (i + 1 == starts.size() && !end.empty()) {
      size_t e = html.find(end, starts[i]);
      if (e != std::string_view::npos) stop = e;
    }
    out.push_back(html.substr(starts[i], stop - starts[i]));
  }
  return out;
}

// Returns the decoded value of the first match anywhere in `html`, not just in its first tag. An
// empty value is "", while a missing attribute or closing quote gives nullopt.
std::optional<std::string> Attribute(std::string_view html, std::string_view name) {
  // The leading space stops "id" from matching inside "data-id"; the value must be in double
  // quotes.
  std::string key = " " + std::string(name) + "=\"";
  size_t at = html.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t begin = at + key.size();
  size_t end = html.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return DecodeEntities(html.substr(begin, end - begin));
}

}  // namespace e2e
