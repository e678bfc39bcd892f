#ifndef PROMSPECT_TESTS_SUPPORT_WARNING_CASES_H_
#define PROMSPECT_TESTS_SUPPORT_WARNING_CASES_H_

// One table for both classifiers with a warning_threshold: with it set, the
// report and the dashboard judge every value alike (only the word for the
// worst case differs, "critical" against "abnormal").

#include <limits>
#include <string_view>

#include "config/config.h"

namespace support {

struct WarningCase {
  double value;
  double threshold;
  config::ThresholdKind kind;
  double warning;
  std::string_view word;  // "normal", "warning" or "critical" ("abnormal" on the dashboard)
};

inline constexpr WarningCase kWarningCases[] = {
    // greater: critical above the threshold, warning above the level (strict).
    {86, 85, config::ThresholdKind::kGreater, 70, "critical"},
    {85, 85, config::ThresholdKind::kGreater, 70, "warning"},
    {70.5, 85, config::ThresholdKind::kGreater, 70, "warning"},
    {70, 85, config::ThresholdKind::kGreater, 70, "normal"},
    {69.5, 85, config::ThresholdKind::kGreater, 80, "normal"},  // the 0.8 band would warn
    {77, 85, config::ThresholdKind::kGreater, 75, "warning"},   // the 0.9 band would not
    // "errors > 0": the level at the threshold leaves no band.
    {0, 0, config::ThresholdKind::kGreater, 0, "normal"},
    {0.001, 0, config::ThresholdKind::kGreater, 0, "critical"},
    {-1, 0, config::ThresholdKind::kGreater, 0, "normal"},
    // A level below 0 for a threshold of 0.
    {0, 0, config::ThresholdKind::kGreater, -1, "warning"},
    {-1, 0, config::ThresholdKind::kGreater, -1, "normal"},
    // Negative thresholds get a band, which the factors never give them.
    {-9, -10, config::ThresholdKind::kGreater, -12, "critical"},
    {-10, -10, config::ThresholdKind::kGreater, -12, "warning"},
    {-11.9, -10, config::ThresholdKind::kGreater, -12, "warning"},
    {-12, -10, config::ThresholdKind::kGreater, -12, "normal"},
    // greater_equal: non-strict both times.
    {85, 85, config::ThresholdKind::kGreaterEqual, 75, "critical"},
    {75, 85, config::ThresholdKind::kGreaterEqual, 75, "warning"},
    {74.9, 85, config::ThresholdKind::kGreaterEqual, 75, "normal"},
    {0, 0, config::ThresholdKind::kGreaterEqual, 0, "critical"},
    {-0.5, 0, config::ThresholdKind::kGreaterEqual, 0, "normal"},
    {-10, -10, config::ThresholdKind::kGreaterEqual, -15, "critical"},
    {-15, -10, config::ThresholdKind::kGreaterEqual, -15, "warning"},
    {-15.1, -10, config::ThresholdKind::kGreaterEqual, -15, "normal"},
    // less: critical below the threshold, warning below the level (strict).
    {0.4, 0.5, config::ThresholdKind::kLess, 1, "critical"},
    {0.5, 0.5, config::ThresholdKind::kLess, 1, "warning"},
    {0.99, 0.5, config::ThresholdKind::kLess, 1, "warning"},
    {1, 0.5, config::ThresholdKind::kLess, 1, "normal"},
    {0.55, 0.5, config::ThresholdKind::kLess, 0.5, "normal"},  // the 1.2 band would warn
    {0, 0, config::ThresholdKind::kLess, 0, "normal"},
    {-0.1, 0, config::ThresholdKind::kLess, 0, "critical"},
    {-20, -10, config::ThresholdKind::kLess, -5, "critical"},
    {-10, -10, config::ThresholdKind::kLess, -5, "warning"},
    {-5, -10, config::ThresholdKind::kLess, -5, "normal"},
    // less_equal: non-strict both times.
    {10, 10, config::ThresholdKind::kLessEqual, 12, "critical"},
    {12, 10, config::ThresholdKind::kLessEqual, 12, "warning"},
    {12.01, 10, config::ThresholdKind::kLessEqual, 12, "normal"},
    {0, 0, config::ThresholdKind::kLessEqual, 0, "critical"},
    {0.01, 0, config::ThresholdKind::kLessEqual, 0, "normal"},
    {-10, -10, config::ThresholdKind::kLessEqual, -8, "critical"},
    {-8, -10, config::ThresholdKind::kLessEqual, -8, "warning"},
    {-7.9, -10, config::ThresholdKind::kLessEqual, -8, "normal"},
    // A NaN value passes no test.
    {std::numeric_limits<double>::quiet_NaN(), 85, config::ThresholdKind::kGreater, 70, "normal"},
    {std::numeric_limits<double>::quiet_NaN(), 0.5, config::ThresholdKind::kLessEqual, 1, "normal"},
    // An infinite level: every value that is not critical warns.
    {-1e300, 1, config::ThresholdKind::kGreater, -std::numeric_limits<double>::infinity(), "warning"},
};

}  // namespace support

#endif  // PROMSPECT_TESTS_SUPPORT_WARNING_CASES_H_
