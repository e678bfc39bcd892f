#ifndef PROMSPECT_TESTS_E2E_DATASET_H_
#define PROMSPECT_TESTS_E2E_DATASET_H_

// The week of data the end-to-end suites load into a real Prometheus, the
// configuration that inspects it, and what the report and the dashboard must
// then show. Every value is chosen by hand so that each report row and each
// dashboard cell is known in advance.
//
// Time: the data is laid out in a fixed-offset zone picked so that the local
// time of the run is about noon (never UTC itself), so the run never meets a
// local midnight and the local days differ from the UTC days. Every past day
// has samples each minute from :00 to :50 of every hour (no sample in the
// five minutes before a full hour, so an hourly evaluation sees only its own
// hour); today has samples each minute up to the moment of generation, the
// newest of which the report's instant queries see.

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"

namespace e2e {

// The HTML that a hostile exporter put into a label value.
inline constexpr char kHostileLabel[] =
    "</script><img src=x onerror=\"document.body.setAttribute('data-pwned','1')\">";

struct ReportRow {
  std::vector<std::string> labels;  // in the configured label order
  std::string value;                // as the page shows it, unit included
  std::string status;               // "normal", "warning", "critical"
};

struct GroupOverview {
  std::string type;
  int total, critical, warning;
  int incomplete;  // checks that could not be completed
  std::string max, min, average;  // "" when the group has no records
};

struct ExpectedMetric {
  std::string type;
  std::string name;
  std::string threshold;  // as the page shows it: the critical side, unit included
  std::vector<ReportRow> rows;  // empty: the query returns nothing
  // Dashboard, oldest day first: the status word of each day, and the day's
  // largest sample as the log prints it (nullopt: no sample that day).
  std::array<std::string, 7> cells;
  std::array<std::optional<std::string>, 7> maxima;
  // The query has a syntax error: the report lists the check as not
  // completed, and every dashboard day fails.
  bool query_fails = false;
};

struct Dataset {
  absl::Time now;
  std::string tz;  // zone name for TZ, e.g. "Etc/GMT-9"
  absl::TimeZone zone;
  std::array<std::string, 7> dates;  // the dashboard's labels, oldest first
  std::string openmetrics;           // input of promtool
};

// The data as of `now`.
Dataset MakeDataset(absl::Time now);

// The configuration that inspects the data; `cron_schedule` may be empty.
std::string ConfigYaml(const std::string& cron_schedule);

const std::vector<ExpectedMetric>& ExpectedMetrics();
// The configured query of the metric named `name`, as a regular expression
// that matches exactly that text.
std::string ConfiguredQuery(const std::string& name);
// The configured unit of the metric named `name`.
std::string ConfiguredUnit(const std::string& name);
// `text` as a regular expression that matches exactly it.
std::string RegexQuote(const std::string& text);
const std::vector<GroupOverview>& ExpectedOverview();

// Every chart of the report: the metric key ("type_name") and what it must
// draw, as "bars=N critical=N warning=N" (bars coloured by the status of the
// row whose first label they show).
std::vector<std::pair<std::string, std::string>> ExpectedCharts();

// --- A dip between two full hours ---
//
// e2e_dip_up at 1 and e2e_dip_busy at 10, one sample a minute from the start
// of the window's fourth day (dates[3]) up to `d.now`, but for the 20 minutes
// from 03:10 two days ago (dates[4]), when e2e_dip_up is 0 and e2e_dip_busy
// 95: the samples on the full hours never see it.
std::string DipOpenMetrics(const Dataset& d);
// Four checks of the dip, each day judged by its worst value, one for each
// form the worst of an hour takes: equal, less, not_equal and greater; then
// `extra` (top-level keys).
std::string DipConfigYaml(const std::string& extra);

}  // namespace e2e

#endif  // PROMSPECT_TESTS_E2E_DATASET_H_
