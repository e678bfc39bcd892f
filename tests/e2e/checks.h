#ifndef PROMSPECT_TESTS_E2E_CHECKS_H_
#define PROMSPECT_TESTS_E2E_CHECKS_H_

// GoogleTest expectations that a page promspect made shows the data set of
// dataset.h exactly.

#include <string>
#include <vector>

#include "e2e/dataset.h"

namespace e2e {

// How Prometheus words its refusal of the data set's query with a syntax
// error: a regular expression over the whole reason promspect shows. Another
// engine answers in its own words.
inline const std::string kPrometheusSyntaxError = R"(bad_data: .*parse error.*)";

// The report page: the overview row of every metric type, and every metric's
// rows (label values, value, threshold, status), or its "no result" note; the
// check with a syntax error listed with `syntax_error` as its reason.
void ExpectReport(const std::string& html, const std::string& syntax_error = kPrometheusSyntaxError);

// The dashboard page: the date columns, the status of every (metric, day)
// cell, the counters and the metrics per type; and in promspect's `log`, the
// largest value that judged each cell (or that the day had none), as
// `metrics` says: ExpectedMetrics() but for an engine of other semantics,
// whose refusal of a syntax error `syntax_error` matches.
void ExpectDashboard(const std::string& html, const std::string& log, const Dataset& data,
                     const std::vector<ExpectedMetric>& metrics = ExpectedMetrics(),
                     const std::string& syntax_error = kPrometheusSyntaxError);

// The dashboard of DipConfigYaml over DipOpenMetrics: no data before the
// dip data starts (dates[0..2]), every other day normal, and the dip day
// (dates[4]) abnormal by the dip's hour when `resolved` (dashboard_resolution
// 1m), normal by its first hour when not.
void ExpectDipDashboard(const std::string& html, const Dataset& data, bool resolved);

}  // namespace e2e

#endif  // PROMSPECT_TESTS_E2E_CHECKS_H_
