#ifndef PROMSPECT_TESTS_E2E_SUPPORT_H_
#define PROMSPECT_TESTS_E2E_SUPPORT_H_

// A real Prometheus for the end-to-end suites, and the pages' HTML read back
// as rows.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "support/files.h"
#include "support/process.h"
#include "support/service.h"

namespace e2e {

// A Prometheus server on 127.0.0.1, on a port the OS chose, over blocks made
// by promtool from the given OpenMetrics text; no scraping. Stopped by the
// destructor.
class Prometheus {
 public:
  // `route_prefix` empty or "/prom"-like. `web_config`, when not empty, is
  // the path of a --web.config.file that turns on TLS (the address is then
  // https) and whatever else it says; readiness then shows in the log.
  static absl::StatusOr<std::unique_ptr<Prometheus>> Start(const std::string& openmetrics,
                                                           const std::string& route_prefix = "",
                                                           const std::string& web_config = "");
  // The address promspect is given, route prefix included.
  std::string url() const { return url_; }
  std::string log() const { return process_->Log(); }

  // Starts scraping 127.0.0.1:`port` every second as job `job`: the
  // configuration file rewritten, then reloaded by SIGHUP.
  void Scrape(const std::string& job, int port);
  // The body of the answer to the instant query `promql` at the current time.
  std::string Query(const std::string& promql) const;

 private:
  Prometheus() = default;
  std::unique_ptr<support::TempDir> dir_;
  std::unique_ptr<support::Process> process_;
  std::string url_;
  int port_ = 0;
  std::string route_prefix_;
};

// GET /getreport of `promspect` and the report it redirects to: the
// report's location and page. Fails the test (not fatally) on a wrong answer.
std::pair<std::string, std::string> GetReport(support::Service& promspect);

// GET /status of `promspect`, returned once the log holds the collection's
// closing line (the logger writes in batches).
std::string GetStatus(support::Service& promspect);

// Log lines without the logger's "YYYY/MM/DD HH:MM:SS " prefix; continuation
// lines of multi-line entries are kept as they are.
std::vector<std::string> LogLines(const std::string& log);

// --- Reading pages back ---

// The text of an HTML fragment: tags dropped, entities decoded, runs of
// white space made one blank, trimmed.
std::string HtmlText(std::string_view html);

struct Cell {
  std::string text;  // HtmlText of the cell
  std::string html;  // the cell's inner HTML as sent
};
// The body rows (rows with <td> cells) of every table in `html`, in order.
std::vector<std::vector<Cell>> TableRows(std::string_view html);

// Every piece of `html` that starts at an occurrence of `open` and ends
// before the next one (the last runs to `end`, or to the end of the text).
std::vector<std::string_view> Pieces(std::string_view html, std::string_view open, std::string_view end = "");

// The value of attribute `name` in the first tag of `html` that has it.
std::optional<std::string> Attribute(std::string_view html, std::string_view name);

}  // namespace e2e

#endif  // PROMSPECT_TESTS_E2E_SUPPORT_H_
