#ifndef PROMSPECT_CONFIG_CONFIG_H_
#define PROMSPECT_CONFIG_CONFIG_H_

// The configuration records, decoded from one YAML file with YAML 1.1 scalar
// rules. Made once at start-up and only read afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace config {

struct MetricConfig {
  std::string Name;
  std::string Description;
  std::string Query;
  double Threshold = 0;
  std::string Unit;
  // Label name → display alias, in file order; the first label is the one
  // charts use.
  std::vector<std::pair<std::string, std::string>> Labels;
  std::string ThresholdType;

  bool operator==(const MetricConfig&) const = default;
};

struct MetricType {
  std::string Type;
  std::vector<MetricConfig> Metrics;

  bool operator==(const MetricType&) const = default;
};

struct ReportCleanup {
  bool Enabled = false;
  int64_t MaxAge = 0;  // days
  std::string CronSchedule;

  bool operator==(const ReportCleanup&) const = default;
};

struct Config {
  std::string PrometheusURL;
  std::vector<MetricType> MetricTypes;
  std::string ProjectName;
  std::string CronSchedule;
  // Spelt with its namespace: an unqualified type name would be redeclared by
  // the member of the same name.
  config::ReportCleanup ReportCleanup;

  bool operator==(const Config&) const = default;
};

// Decodes the first YAML document of `yaml_text`. Unknown keys are ignored;
// type errors are collected and fail the whole decode with
// "yaml: unmarshal errors:\n  line N: cannot unmarshal ..."; syntax errors
// read "yaml: line N: <problem>". Empty or null input gives zero values.
absl::StatusOr<Config> Parse(std::string_view yaml_text);

// Reads and decodes the file at `path` ("reading config file: ...",
// "parsing config file: ..."), then applies a non-empty PROMETHEUS_URL from
// the environment. Logs the Prometheus address in use, password hidden.
absl::StatusOr<Config> loadConfig(const std::string& path);

}  // namespace config

#endif  // PROMSPECT_CONFIG_CONFIG_H_
