#ifndef PROMSPECT_CHECK_CHECK_H_
#define PROMSPECT_CHECK_CHECK_H_

// promspect-check: finds the mistakes in a configuration that the service
// accepts silently or only notices at start-up, offline (the file and the
// templates) or online (every query once against Prometheus). It decodes
// with the service's own loader, so the two never disagree about a file.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "prometheus/client.h"

namespace check {

enum class Severity { kError, kWarning, kInfo };

struct Finding {
  std::string file;
  int line = 0;  // 1-based; 0 when it concerns the whole file
  Severity severity = Severity::kError;
  std::string message;
  // The service refuses to start with this file.
  bool refuses = false;
};

// "FILE:LINE: error: message" ("FILE: error: message" without a line).
std::string Format(const Finding& f);

// Every finding about the configuration file at `path`, in file order.
// PROMETHEUS_URL from the environment replaces prometheus_url, as in the
// service.
std::vector<Finding> CheckConfigFile(const std::string& path);

// Where the report's and the dashboard's warning bands judge a check
// differently, once per check with a value and its two words, as info
// lines: they are the default bands, which warning_threshold replaces,
// not mistakes, so a clean file stays clean. Nothing for a refused file.
std::vector<Finding> BandNotes(const std::string& path);

// Parses report.html and status.html of `dir` as the service does, with the
// functions it gives each.
std::vector<Finding> CheckTemplates(const std::string& dir);

// Runs every configured query once as an instant query through `api` and
// writes what each would give the report and the dashboard to `out`, one
// finding per line, then a summary. `file` names the configuration in the
// lines; `map` holds its key lines. Returns the findings written.
std::vector<Finding> CheckQueries(const std::string& file, const config::Config& config,
                                  const config::SourceMap& map, const prometheus::PrometheusAPI& api);

// The keys of `candidates` nearest to `word` by edit distance (a swap of
// two neighbours counts once), or "" when none is close enough to be a
// likely misspelling.
std::string_view Nearest(std::string_view word, const std::vector<std::string_view>& candidates);

// The whole command: `promspect-check config|queries ...`. Returns the exit
// status: 0 no errors, 1 errors (or a failed query), 2 a usage error.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace check

#endif  // PROMSPECT_CHECK_CHECK_H_
