#ifndef PROMSPECT_TESTS_E2E_CHECKS_H_
#define PROMSPECT_TESTS_E2E_CHECKS_H_

// GoogleTest expectations that a page promspect made shows the data set of
// dataset.h exactly.

#include <string>
#include <vector>

#include "e2e/dataset.h"

namespace e2e {

// The report page: the overview row of every metric type, and every metric's
// rows (label values, value, threshold, status), or its "no result" note.
void ExpectReport(const std::string& html);

// The dashboard page: the date columns, the status of every (metric, day)
// cell, the counters and the metrics per type; and in promspect's `log`, the
// largest value that judged each cell (or that the day had none), as
// `metrics` says: ExpectedMetrics() but for an engine of other semantics.
void ExpectDashboard(const std::string& html, const std::string& log, const Dataset& data,
                     const std::vector<ExpectedMetric>& metrics = ExpectedMetrics());

}  // namespace e2e

#endif  // PROMSPECT_TESTS_E2E_CHECKS_H_
