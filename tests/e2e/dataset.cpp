/*
 * Holds one hand-written set of time series in three matching forms: samples as OpenMetrics text,
 * the configuration that queries them, and the results the pages should show. MakeDataset expands
 * the series table into samples up to the given time and ConfigYaml writes the metric table as
 * YAML, while the expected tables are literals, not computed from either. A change to a series,
 * threshold or name therefore has to be carried by hand into the expected rows, cells, overview
 * and charts. The dip functions make a separate, smaller set with its own configuration and take
 * just the clock and zone from a Dataset.
 */
#include "e2e/dataset.h"

#include <cmath>
#include <limits>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace e2e {

namespace {

// One series on one local day.
struct Day {
  enum Kind { kFlat, kPeak, kNone, kAllNaN } kind;
  double base = 0;  // every sampled hour but the peak hour
  double peak = 0;  // the samples of hour 9
  bool nan_hour = false;  // the samples of hour 3 are NaN
};
Day F(double v) { return {Day::kFlat, v}; }
Day P(double base, double peak) { return {Day::kPeak, base, peak}; }
// Both special hours in one day. CPU on web-1 has base 40, NaN at hour 3 and 60 at hour 9 on
// dates[0], where the expected maximum is 60, so the NaN must not win.
Day PN(double base, double peak) { return {Day::kPeak, base, peak, true}; }
Day None() { return {Day::kNone}; }
Day NaNs() { return {Day::kAllNaN}; }

// Must lie before the local time that MakeDataset arranges, 12 or 13 o'clock, or today's peak
// would not be written.
constexpr int kPeakHour = 9;
constexpr int kNaNHour = 3;

struct Series {
  std::string family;
  std::vector<std::pair<std::string, std::string>> labels;
  // [0]: the day before the dashboard's window (its values would change
  // the first cell if they leaked in); [1] to [7]: the window, today last.
  // Today's base value is what the report shows.
  std::array<Day, 8> days;
};

// Series of one family must be adjacent, because MakeDataset writes the HELP and TYPE header
// whenever the family changes.
const std::vector<Series>& AllSeries() {
  static const auto* kSeries = new std::vector<Series>{
      // CPU 使用率: greater 80 (dashboard: > 80 abnormal, > 72 warning).
      {"e2e_cpu_usage_percent", {{"instance", "web-1"}},
       {F(99), PN(40, 60), F(40), None(), F(72), F(30), F(80), F(50)}},
      {"e2e_cpu_usage_percent", {{"instance", "web-2"}},
       {F(99), F(30), P(40, 75), None(), F(10), F(30), F(30), F(70)}},
      {"e2e_cpu_usage_percent", {{"instance", "db-1"}},
       {F(99), F(50), F(50), None(), F(20), P(50, 85), F(30), F(95)}},
      // 可用内存: less 2 (dashboard: < 2 abnormal, < 2/0.9 warning).
      {"e2e_memory_available_gib", {{"instance", "web-1"}},
       {F(0.5), F(8), NaNs(), F(2.1), F(1.8), P(1.0, 4), F(2.2), F(8)}},
      {"e2e_memory_available_gib", {{"instance", "web-2"}},
       {F(0.5), F(6), NaNs(), F(1.5), F(1.2), F(3), F(2.0), F(2.3)}},
      // 机房温度偏差: less -10, every value below zero.
      {"e2e_temperature_offset_celsius", {{"sensor", "rack-a"}},
       {F(5), F(-15), F(-8), F(-10), F(-10.5), F(-20), F(-6), F(-20)}},
      {"e2e_temperature_offset_celsius", {{"sensor", "rack-b"}},
       {F(5), F(-12), P(-9, -3), F(-30), F(-11), F(-25), None(), P(-4, -2)}},
      // 服务在线: equal 1, two labels.
      {"e2e_up", {{"job", "api"}, {"instance", "web-1"}}, {F(1), F(1), F(0), F(1), F(1), F(1), F(0), F(1)}},
      {"e2e_up", {{"job", "api"}, {"instance", "web-2"}}, {F(1), F(1), F(0), F(1), F(0), F(1), F(0), F(0)}},
      {"e2e_up", {{"job", "db"}, {"instance", "db-1"}}, {F(1), F(1), F(0), F(1), F(1), F(1), P(0, 1), F(1)}},
      // 标签转义: greater 10, one label value written by an attacker.
      {"e2e_hostile_label_info", {{"target", kHostileLabel}},
       {F(100), F(1), F(1), F(1), F(1), F(1), F(1), F(1)}},
      {"e2e_hostile_label_info", {{"target", "ok"}},
       {F(100), F(5), F(5), F(5), F(9.5), F(5), F(5), F(9)}},
  };
  return *kSeries;
}

struct MetricConfig {
  std::string type, name, query, threshold, kind, unit;
  std::vector<std::pair<std::string, std::string>> labels;  // name, alias
};

// Metrics of one type must be adjacent, because ConfigYaml opens a new group whenever the type
// changes. An empty `kind` leaves the threshold_type key out.
const std::vector<MetricConfig>& Metrics() {
  static const auto* kMetrics = new std::vector<MetricConfig>{
      {"CPU", "CPU 使用率", "e2e_cpu_usage_percent", "80", "greater", "%", {{"instance", "实例"}}},
      {"内存", "可用内存", "e2e_memory_available_gib", "2", "less", "GiB", {{"instance", "实例"}}},
      {"环境", "机房温度偏差", "e2e_temperature_offset_celsius", "-10", "less", "°C", {{"sensor", "传感器"}}},
      {"可用性", "服务在线", "e2e_up", "1", "equal", "", {{"job", "任务"}, {"instance", "实例"}}},
      // No threshold_type: judged as "greater".
      {"可用性", "缺失指标", "e2e_absent_metric", "1", "", "", {{"instance", "实例"}}},
      // A typo: the server answers 400 bad_data to every query of it.
      {"可用性", "查询写错", "rate(e2e_up[5m]", "1", "less", "", {{"instance", "实例"}}},
      {"安全", "标签转义", "e2e_hostile_label_info", "10", "greater", "", {{"target", "目标"}}},
  };
  return *kMetrics;
}

std::string Number(double v) { return std::isnan(v) ? "NaN" : absl::StrFormat("%.10g", v); }

std::string EscapeLabelValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// The quotes are needed for values such as the unit "%" or a cron schedule starting with "*",
// which YAML does not accept as plain text.
std::string YamlQuoted(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Dataset MakeDataset(absl::Time now) {
  Dataset d;
  d.now = absl::FromUnixSeconds(absl::ToUnixSeconds(now));
  int utc_hour = absl::ToCivilHour(d.now, absl::UTCTimeZone()).hour();
  // Hour 20 UTC gives offset -8 and local hour 12. Hour 12 UTC gives 0, which becomes 1 and local
  // hour 13, so local midnight never falls on UTC midnight.
  int offset = 12 - utc_hour;  // -11 .. 12: local time about noon
  if (offset == 0) offset = 1;
  // The Etc names have their sign reversed: "Etc/GMT+8" is eight hours behind UTC, which is offset
  // -8 here.
  d.tz = offset > 0 ? absl::StrFormat("Etc/GMT-%d", offset) : absl::StrFormat("Etc/GMT+%d", -offset);
  d.zone = absl::FixedTimeZone(offset * 3600);
  const absl::CivilDay today = absl::ToCivilDay(d.now, d.zone);
  for (int i = 0; i < 7; ++i) d.dates[i] = absl::FormatCivilTime(today - (6 - i)).substr(5);

  std::string& out = d.openmetrics;
  std::string family;
  for (const Series& s : AllSeries()) {
    if (s.family != family) {
      family = s.family;
      out += absl::StrFormat("# HELP %s Generated for the end-to-end tests.\n# TYPE %s gauge\n", family, family);
    }
    std::string name = s.family + "{";
    for (size_t i = 0; i < s.labels.size(); ++i) {
      name += absl::StrFormat("%s%s=\"%s\"", i ? "," : "", s.labels[i].first, EscapeLabelValue(s.labels[i].second));
    }
    name += "}";
    int64_t last = 0;
    // k = 1 starts six days ago, on dates[0], so days[k] belongs to dates[k - 1], and k = 0 lies
    // before the window.
    for (int k = 0; k < 8; ++k) {
      const Day& day = s.days[k];
      if (day.kind == Day::kNone) continue;
      const bool is_today = k == 7;
      const absl::Time start = absl::FromCivil(absl::CivilSecond(today - (7 - k)), d.zone);
      for (int m = 0; m < 24 * 60; ++m) {
        // Past hours end at minute 50, ten minutes before the next hour. Prometheus looks back
        // five minutes by default, so a day's last value does not reach the next midnight and a
        // None() day stays empty.
        if (!is_today && m % 60 > 50) continue;
        absl::Time t = start + absl::Minutes(m);
        if (t > d.now) break;
        int hour = m / 60;
        double v = day.base;
        if (day.kind == Day::kAllNaN || (day.nan_hour && hour == kNaNHour)) {
          v = std::numeric_limits<double>::quiet_NaN();
        } else if (day.kind == Day::kPeak && hour == kPeakHour) {
          v = day.peak;
        }
        last = absl::ToUnixSeconds(t);
        out += absl::StrFormat("%s %s %d\n", name, Number(v), last);
      }
      // At 12:30:20 the last minute sample is from 12:30:00, so one more is written at d.now
      // itself. At exactly 12:30:00 the condition avoids a second sample with the same timestamp.
      if (is_today && absl::ToUnixSeconds(d.now) > last) {
        out += absl::StrFormat("%s %s %d\n", name, Number(day.base), absl::ToUnixSeconds(d.now));
      }
    }
  }
  out += "# EOF\n";
  return d;
}

std::string ConfigYaml(const std::string& cron_schedule) {
  std::string y =
      "prometheus_url: http://127.0.0.1:1   # replaced through PROMETHEUS_URL\n"
      "project_name: 端到端巡检\n"
      "cron_schedule: " +
      YamlQuoted(cron_schedule) +
      "\n"
      "report_cleanup:\n"
      "  enabled: false\n"
      "metric_types:\n";
  std::string type;
  for (const MetricConfig& m : Metrics()) {
    if (m.type != type) {
      type = m.type;
      y += "  - type: " + YamlQuoted(type) + "\n    metrics:\n";
    }
    y += "      - name: " + YamlQuoted(m.name) + "\n";
    y += "        description: " + YamlQuoted(m.name + "（端到端）") + "\n";
    y += "        query: " + YamlQuoted(m.query) + "\n";
    y += "        threshold: " + m.threshold + "\n";
    if (!m.kind.empty()) y += "        threshold_type: " + m.kind + "\n";
    y += "        unit: " + YamlQuoted(m.unit) + "\n";
    y += "        labels:\n";
    for (const auto& [label, alias] : m.labels) y += "          " + label + ": " + YamlQuoted(alias) + "\n";
  }
  return y;
}

// Rows hold today's base value of each series for the report; cells and maxima hold seven days for
// the dashboard, which judges a day by the largest sample over all series of the metric. The
// limits differ between the pages: 70.00 % is a warning row, yet the dashboard's warning starts
// above 72.
const std::vector<ExpectedMetric>& ExpectedMetrics() {
  using O = std::optional<std::string>;
  const char* N = "normal";
  const char* W = "warning";
  const char* A = "abnormal";
  // Traced for CPU: dates[4] has 30, 30 and a peak of 85, so "85" and abnormal. The maximum is
  // exactly 72 on dates[3], still normal, and exactly 80 on dates[5], still a warning, since both
  // limits are strict.
  static const auto* kExpected = new std::vector<ExpectedMetric>{
      {"CPU", "CPU 使用率", "> 80 %",
       {{{"web-1"}, "50.00 %", "normal"}, {{"web-2"}, "70.00 %", "warning"}, {{"db-1"}, "95.00 %", "critical"}},
       {N, W, A, N, A, W, A},
       {O("60"), O("75"), O(), O("72"), O("85"), O("80"), O("95")}},
      {"内存", "可用内存", "< 2 GiB",
       {{{"web-1"}, "8.00 GiB", "normal"}, {{"web-2"}, "2.30 GiB", "warning"}},
       {N, A, W, A, N, W, N},
       {O("8"), O(), O("2.1"), O("1.8"), O("4"), O("2.2"), O("8")}},
      {"环境", "机房温度偏差", "< -10 °C",
       {{{"rack-a"}, "-20.00 °C", "critical"}, {{"rack-b"}, "-4.00 °C", "normal"}},
       {A, N, N, A, A, N, N},
       {O("-12"), O("-3"), O("-10"), O("-10.5"), O("-20"), O("-6"), O("-2")}},
      {"可用性", "服务在线", "≠ 1",
       {{{"api", "web-1"}, "1.00", "normal"}, {{"api", "web-2"}, "0.00", "critical"}, {{"db", "db-1"}, "1.00", "normal"}},
       {N, A, N, N, N, N, N},
       {O("1"), O("0"), O("1"), O("1"), O("1"), O("1"), O("1")}},
      {"可用性", "缺失指标", "> 1", {}, {A, A, A, A, A, A, A}, {O(), O(), O(), O(), O(), O(), O()}},
      {"可用性", "查询写错", "< 1", {}, {A, A, A, A, A, A, A}, {O(), O(), O(), O(), O(), O(), O()}, true},
      {"安全", "标签转义", "> 10",
       {{{kHostileLabel}, "1.00", "normal"}, {{"ok"}, "9.00", "warning"}},
       {N, N, N, W, N, N, N},
       {O("5"), O("5"), O("5"), O("9.5"), O("5"), O("5"), O("9")}},
  };
  return *kExpected;
}

// Puts a backslash before each regex operator, so "60.00" becomes "60\.00". The operators are
// ASCII, so the bytes of Chinese UTF-8 text pass unchanged.
std::string RegexQuote(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) quoted += '\\';
    quoted += c;
  }
  return quoted;
}

// Returns the query already quoted for use inside a pattern; quoting it again would break the
// match. ConfiguredUnit returns plain text, which its caller quotes.
std::string ConfiguredQuery(const std::string& name) {
  for (const MetricConfig& m : Metrics()) {
    if (m.name == name) return RegexQuote(m.query);
  }
  return "?";
}

std::string ConfiguredUnit(const std::string& name) {
  for (const MetricConfig& m : Metrics()) {
    if (m.name == name) return m.unit;
  }
  return "?";
}

// Totals count rows, not metrics: the 3 of 可用性 are the rows of 服务在线, the metric without results
// adds nothing, and the failing query is the 1 incomplete. The average there is 2 / 3 = 0.67, and
// for CPU (50 + 70 + 95) / 3 = 71.67.
const std::vector<GroupOverview>& ExpectedOverview() {
  static const auto* kOverview = new std::vector<GroupOverview>{
      {"CPU", 3, 1, 1, 0, "95.00", "50.00", "71.67"},
      {"内存", 2, 0, 1, 0, "8.00", "2.30", "5.15"},
      {"环境", 2, 1, 0, 0, "-4.00", "-20.00", "-12.00"},
      {"可用性", 3, 1, 0, 1, "1.00", "0.00", "0.67"},
      {"安全", 2, 0, 1, 0, "9.00", "1.00", "5.00"},
  };
  return *kOverview;
}

// Each key equals the data-key that ExpectReport wants on the chart. Bars equal the metric's rows,
// so metrics without rows have no entry.
std::vector<std::pair<std::string, std::string>> ExpectedCharts() {
  return {
      {"CPU_CPU 使用率", "bars=3 critical=1 warning=1"},
      {"内存_可用内存", "bars=2 critical=0 warning=1"},
      {"环境_机房温度偏差", "bars=2 critical=1 warning=0"},
      // One bar per row, labelled with both label values.
      {"可用性_服务在线", "bars=3 critical=1 warning=0"},
      {"安全_标签转义", "bars=2 critical=0 warning=1"},
  };
}

std::string DipOpenMetrics(const Dataset& d) {
  const absl::CivilDay today = absl::ToCivilDay(d.now, d.zone);
  const absl::Time from = absl::FromCivil(absl::CivilSecond(today - 3), d.zone);
  const absl::Time dip = absl::FromCivil(absl::CivilSecond(today - 2) + 3 * 3600 + 10 * 60, d.zone);
  std::string up = "# HELP e2e_dip_up Generated for the end-to-end tests.\n# TYPE e2e_dip_up gauge\n";
  std::string busy = "# HELP e2e_dip_busy Generated for the end-to-end tests.\n# TYPE e2e_dip_busy gauge\n";
  for (absl::Time t = from; t <= d.now; t += absl::Minutes(1)) {
    // The end is excluded: the samples from 03:10 to 03:29 are in the dip, twenty in all, and none
    // falls on a full hour.
    const bool in_dip = t >= dip && t < dip + absl::Minutes(20);
    absl::StrAppendFormat(&up, "e2e_dip_up{instance=\"web-1\"} %d %d\n", in_dip ? 0 : 1, absl::ToUnixSeconds(t));
    absl::StrAppendFormat(&busy, "e2e_dip_busy{instance=\"web-1\"} %d %d\n", in_dip ? 95 : 10, absl::ToUnixSeconds(t));
  }
  return up + busy + "# EOF\n";
}

std::string DipConfigYaml(const std::string& extra) {
  std::string y =
      "prometheus_url: http://127.0.0.1:1   # replaced through PROMETHEUS_URL\n"
      "project_name: 端到端巡检\n"
      "dashboard_daily_value: worst\n"
      "metric_types:\n"
      "  - type: 可用性\n"
      "    metrics:\n";
  // Each check passes outside the dip and is broken in it: 0 differs from 1, is below 0.5 and
  // equals the 0 it must not be, and 95 exceeds 80.
  const char* kChecks[][4] = {
      {"服务在线", "e2e_dip_up", "1", "equal"},
      {"在线下限", "e2e_dip_up", "0.5", "less"},
      {"不可为零", "e2e_dip_up", "0", "not_equal"},
      {"繁忙度", "e2e_dip_busy", "80", "greater"},
  };
  for (const auto& c : kChecks) {
    absl::StrAppendFormat(&y,
                          "      - name: %s\n        query: %s\n        threshold: %s\n        threshold_type: %s\n"
                          "        unit: \"%s\"\n        labels: {instance: 实例}\n",
                          c[0], c[1], c[2], c[3], std::string_view(c[0]) == "繁忙度" ? "%" : "");
  }
  // `extra` starts on a new line after the last metric, so its indentation decides where it
  // belongs; unindented keys become top-level settings.
  return y + extra;
}

}  // namespace e2e
