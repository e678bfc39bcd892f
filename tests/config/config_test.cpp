#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include "absl/time/time.h"
#include "base/log/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace config {
namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kFullFile = R"(prometheus_url: http://prometheus:9090
project_name: Shop
cron_schedule: "0 8 * * *"
report_cleanup:
  enabled: true
  max_age: 7
  cron_schedule: "0 3 * * *"
metric_types:
  - type: Host
    metrics:
      - name: CPU
        description: CPU busy
        query: 100 - avg(rate(node_cpu_seconds_total{mode="idle"}[5m])) * 100
        threshold: 80
        unit: "%"
        threshold_type: greater
        labels:
          instance: Host
)";

Config FullConfig() {
  Config c;
  c.PrometheusURL = "http://prometheus:9090";
  c.ProjectName = "Shop";
  c.CronSchedule = "0 8 * * *";
  c.ReportCleanup = {.Enabled = true, .MaxAge = 7, .CronSchedule = "0 3 * * *"};
  MetricConfig m;
  m.Name = "CPU";
  m.Description = "CPU busy";
  m.Query = R"(100 - avg(rate(node_cpu_seconds_total{mode="idle"}[5m])) * 100)";
  m.Threshold = 80;
  m.Unit = "%";
  m.Labels = {{"instance", "Host"}};
  m.ThresholdType = "greater";
  m.Kind = ThresholdKind::kGreater;
  c.MetricTypes = {{.Type = "Host", .Metrics = {m}}};
  return c;
}

// A file with one metric whose body is `body` (indented by eight blanks).
std::string OneMetric(std::string_view body) {
  return "metric_types:\n  - type: t\n    metrics:\n      - name: m\n" + std::string(body);
}

const MetricConfig& FirstMetric(const Config& c) { return c.MetricTypes.at(0).Metrics.at(0); }

TEST(Parse, DecodesValues) {
  struct Case {
    std::string_view name;
    std::string yaml;
    std::function<void(const Config&)> check;
  };
  const Case kCases[] = {
      {"every key", std::string(kFullFile), [](const Config& c) { EXPECT_EQ(c, FullConfig()); }},
      {"empty file", "", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"comments only", "# nothing yet\n\n# still nothing\n",
       [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"null document", "~\n", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"only the first document", "project_name: a\n---\nproject_name: b\n---\n[unclosed\n",
       [](const Config& c) { EXPECT_EQ(c.ProjectName, "a"); }},
      // max_age: YAML 1.1 integers, floats cut toward zero, null.
      {"max_age octal", "report_cleanup:\n  max_age: 010\n",
       [](const Config& c) { EXPECT_EQ(c.ReportCleanup.MaxAge, 8); }},
      {"max_age float", "report_cleanup:\n  max_age: 7.9\n",
       [](const Config& c) { EXPECT_EQ(c.ReportCleanup.MaxAge, 7); }},
      {"max_age negative float", "report_cleanup:\n  max_age: -7.9\n",
       [](const Config& c) { EXPECT_EQ(c.ReportCleanup.MaxAge, -7); }},
      {"max_age hex with underscores", "report_cleanup:\n  max_age: 0x1_0\n",
       [](const Config& c) { EXPECT_EQ(c.ReportCleanup.MaxAge, 16); }},
      {"max_age 08 is a float", "report_cleanup:\n  max_age: 08\n",
       [](const Config& c) { EXPECT_EQ(c.ReportCleanup.MaxAge, 8); }},
      {"max_age null", "report_cleanup:\n  max_age: 5\n  max_age: ~\n",
       [](const Config& c) { EXPECT_EQ(c.ReportCleanup.MaxAge, 0); }},
      // enabled: YAML 1.1 booleans.
      {"enabled yes", "report_cleanup:\n  enabled: yes\n",
       [](const Config& c) { EXPECT_TRUE(c.ReportCleanup.Enabled); }},
      {"enabled on", "report_cleanup:\n  enabled: on\n",
       [](const Config& c) { EXPECT_TRUE(c.ReportCleanup.Enabled); }},
      {"enabled Y", "report_cleanup:\n  enabled: Y\n",
       [](const Config& c) { EXPECT_TRUE(c.ReportCleanup.Enabled); }},
      {"enabled null", "report_cleanup:\n  enabled: true\n  enabled:\n",
       [](const Config& c) { EXPECT_FALSE(c.ReportCleanup.Enabled); }},
      // threshold: numbers only.
      {"threshold int", OneMetric("        threshold: 80\n"),
       [](const Config& c) { EXPECT_EQ(FirstMetric(c).Threshold, 80.0); }},
      {"threshold float with underscores", OneMetric("        threshold: -1_000.25\n"),
       [](const Config& c) { EXPECT_EQ(FirstMetric(c).Threshold, -1000.25); }},
      {"threshold infinity", OneMetric("        threshold: .inf\n"),
       [](const Config& c) { EXPECT_TRUE(std::isinf(FirstMetric(c).Threshold)); }},
      {"threshold null", OneMetric("        threshold:\n"),
       [](const Config& c) { EXPECT_EQ(FirstMetric(c).Threshold, 0.0); }},
      {"threshold explicit float tag", OneMetric("        threshold: !!float 5\n"),
       [](const Config& c) { EXPECT_EQ(FirstMetric(c).Threshold, 5.0); }},
      // Text fields keep any scalar as written.
      {"unit number", OneMetric("        unit: 100\n"),
       [](const Config& c) { EXPECT_EQ(FirstMetric(c).Unit, "100"); }},
      {"texts keep their spelling",
       OneMetric("        unit: 0x1F\n        description: yes\n        threshold_type: ~\n"),
       [](const Config& c) {
         EXPECT_EQ(FirstMetric(c).Unit, "0x1F");
         EXPECT_EQ(FirstMetric(c).Description, "yes");
         EXPECT_EQ(FirstMetric(c).ThresholdType, "");
       }},
      {"block text", OneMetric("        query: |\n          up\n          == 0\n"),
       [](const Config& c) { EXPECT_EQ(FirstMetric(c).Query, "up\n== 0\n"); }},
      // Keys: exact, unknown ones ignored at every level.
      {"misspelt and unknown keys",
       "cron_schedul: \"* * * * *\"\nCron_Schedule: x\nextra: [1, {a: b}]\n"
       "report_cleanup:\n  max-age: 3\n  other: {x: 1}\n" +
           OneMetric("        Threshold: abc\n        whatever: [1]\n"),
       [](const Config& c) {
         EXPECT_EQ(c.CronSchedule, "");
         EXPECT_EQ(c.ReportCleanup, ReportCleanup{});
         EXPECT_EQ(FirstMetric(c).Threshold, 0.0);
       }},
      // Labels: file order, empty aliases, last alias of a repeated label.
      {"labels order and empty alias",
       OneMetric("        labels:\n          zeta: Z\n          alpha: \"\"\n          mid:\n"
                 "          zeta: Z2\n"),
       [](const Config& c) {
         EXPECT_EQ(FirstMetric(c).Labels, (Labels{{"zeta", "Z2"}, {"alpha", ""}, {"mid", ""}}));
       }},
      {"labels null", OneMetric("        labels: ~\n"),
       [](const Config& c) { EXPECT_TRUE(FirstMetric(c).Labels.empty()); }},
      // Lists.
      {"duplicate types stay apart",
       "metric_types:\n  - type: Host\n  - type: Host\n    metrics: ~\n  -\n",
       [](const Config& c) {
         ASSERT_EQ(c.MetricTypes.size(), 3u);
         EXPECT_EQ(c.MetricTypes[0].Type, "Host");
         EXPECT_EQ(c.MetricTypes[1].Type, "Host");
         EXPECT_EQ(c.MetricTypes[2], MetricType{});
       }},
      {"metric_types null", "metric_types:\nproject_name: p\n",
       [](const Config& c) { EXPECT_TRUE(c.MetricTypes.empty()); }},
      // Anchors and YAML 1.1 merge keys; a key written after a merge wins.
      {"merge keys",
       "base: &base\n  threshold: 90\n  unit: \"%\"\n  labels: {instance: Host}\n"
       "metric_types:\n  - type: t\n    metrics:\n"
       "      - <<: *base\n        name: a\n"
       "      - {<<: [{unit: ms}, *base], name: b, threshold: 5}\n",
       [](const Config& c) {
         const auto& m = c.MetricTypes.at(0).Metrics;
         ASSERT_EQ(m.size(), 2u);
         EXPECT_EQ(m[0].Threshold, 90.0);
         EXPECT_EQ(m[0].Labels, (Labels{{"instance", "Host"}}));
         EXPECT_EQ(m[1].Unit, "ms");
         EXPECT_EQ(m[1].Threshold, 5.0);
       }},
      // Limits with defaults: absent or null keeps the default.
      {"limit defaults", "project_name: p\n",
       [](const Config& c) {
         EXPECT_EQ(c.QueryTimeout, absl::Minutes(2));
         EXPECT_EQ(c.MaxConcurrentCollections, 4);
         EXPECT_EQ(c.QueryConcurrency, 1);
         EXPECT_EQ(c.WebReadTimeout, absl::Minutes(5));
         EXPECT_EQ(c.WebReadHeaderTimeout, absl::Seconds(10));
         EXPECT_EQ(c.WebMaxConnections, 512);
       }},
      {"web_read_timeout 3s", "web_read_timeout: 3s\n",
       [](const Config& c) { EXPECT_EQ(c.WebReadTimeout, absl::Seconds(3)); }},
      {"web_read_timeout null after a value", "web_read_timeout: 3s\nweb_read_timeout: ~\n",
       [](const Config& c) { EXPECT_EQ(c.WebReadTimeout, absl::Minutes(5)); }},
      {"web_read_header_timeout 1m30s", "web_read_header_timeout: 1m30s\n",
       [](const Config& c) { EXPECT_EQ(c.WebReadHeaderTimeout, absl::Seconds(90)); }},
      {"web_max_connections 100", "web_max_connections: 100\n",
       [](const Config& c) { EXPECT_EQ(c.WebMaxConnections, 100); }},
      {"query_concurrency 8", "query_concurrency: 8\n", [](const Config& c) { EXPECT_EQ(c.QueryConcurrency, 8); }},
      {"query_concurrency 1", "query_concurrency: 1\n", [](const Config& c) { EXPECT_EQ(c.QueryConcurrency, 1); }},
      {"query_concurrency null after a value", "query_concurrency: 8\nquery_concurrency: ~\n",
       [](const Config& c) { EXPECT_EQ(c.QueryConcurrency, 1); }},
      {"query_timeout 1h30m", "query_timeout: 1h30m\n",
       [](const Config& c) { EXPECT_EQ(c.QueryTimeout, absl::Minutes(90)); }},
      {"query_timeout 500ms", "query_timeout: 500ms\n",
       [](const Config& c) { EXPECT_EQ(c.QueryTimeout, absl::Milliseconds(500)); }},
      {"query_timeout 1d", "query_timeout: 1d\n",
       [](const Config& c) { EXPECT_EQ(c.QueryTimeout, absl::Hours(24)); }},
      {"query_timeout every unit", "query_timeout: 1y2w3d4h5m6s7ms\n",
       [](const Config& c) {
         EXPECT_EQ(c.QueryTimeout, absl::Hours(24 * (365 + 14 + 3) + 4) + absl::Minutes(5) +
                                       absl::Seconds(6) + absl::Milliseconds(7));
       }},
      {"query_timeout quoted", "query_timeout: \"45s\"\n",
       [](const Config& c) { EXPECT_EQ(c.QueryTimeout, absl::Seconds(45)); }},
      {"query_timeout null after a value", "query_timeout: 5s\nquery_timeout: ~\n",
       [](const Config& c) { EXPECT_EQ(c.QueryTimeout, absl::Minutes(2)); }},
      {"max_concurrent_collections 1", "max_concurrent_collections: 1\n",
       [](const Config& c) { EXPECT_EQ(c.MaxConcurrentCollections, 1); }},
      {"max_concurrent_collections hex", "max_concurrent_collections: 0x10\n",
       [](const Config& c) { EXPECT_EQ(c.MaxConcurrentCollections, 16); }},
      {"max_concurrent_collections float", "max_concurrent_collections: 2.9\n",
       [](const Config& c) { EXPECT_EQ(c.MaxConcurrentCollections, 2); }},
      {"max_concurrent_collections null after a value",
       "max_concurrent_collections: 9\nmax_concurrent_collections:\n",
       [](const Config& c) { EXPECT_EQ(c.MaxConcurrentCollections, 4); }},
      // enable_lifecycle: off unless a YAML 1.1 true.
      {"enable_lifecycle absent", "project_name: p\n", [](const Config& c) { EXPECT_FALSE(c.EnableLifecycle); }},
      {"enable_lifecycle true", "enable_lifecycle: true\n", [](const Config& c) { EXPECT_TRUE(c.EnableLifecycle); }},
      {"enable_lifecycle yes", "enable_lifecycle: yes\n", [](const Config& c) { EXPECT_TRUE(c.EnableLifecycle); }},
      {"enable_lifecycle null after true", "enable_lifecycle: true\nenable_lifecycle:\n",
       [](const Config& c) { EXPECT_FALSE(c.EnableLifecycle); }},
      // dashboard_cache: off unless a YAML 1.1 true.
      {"dashboard_cache absent", "project_name: p\n", [](const Config& c) { EXPECT_FALSE(c.DashboardCache); }},
      {"dashboard_cache on", "dashboard_cache: on\n", [](const Config& c) { EXPECT_TRUE(c.DashboardCache); }},
      {"dashboard_cache null after true", "dashboard_cache: true\ndashboard_cache: ~\n",
       [](const Config& c) { EXPECT_FALSE(c.DashboardCache); }},
      // dashboard_resolution: unset (zero) unless a duration up to an hour.
      {"dashboard_resolution absent", "project_name: p\n",
       [](const Config& c) { EXPECT_EQ(c.DashboardResolution, absl::ZeroDuration()); }},
      {"dashboard_resolution 1m", "dashboard_resolution: 1m\n",
       [](const Config& c) { EXPECT_EQ(c.DashboardResolution, absl::Minutes(1)); }},
      {"dashboard_resolution 1h", "dashboard_resolution: 1h\n",
       [](const Config& c) { EXPECT_EQ(c.DashboardResolution, absl::Hours(1)); }},
      {"dashboard_resolution null after a value", "dashboard_resolution: 30s\ndashboard_resolution: ~\n",
       [](const Config& c) { EXPECT_EQ(c.DashboardResolution, absl::ZeroDuration()); }},
      {"web_config_file", "web_config_file: config/web.yml\n",
       [](const Config& c) { EXPECT_EQ(c.WebConfigFile, "config/web.yml"); }},
      {"web_config_file absent", "project_name: p\n",
       [](const Config& c) { EXPECT_EQ(c.WebConfigFile, ""); }},
      {"limits are top-level keys only",
       "report_cleanup:\n  query_timeout: abc\n  max_concurrent_collections: 0\n" +
           OneMetric("        query_timeout: 0s\n"),
       [](const Config& c) {
         EXPECT_EQ(c.QueryTimeout, absl::Minutes(2));
         EXPECT_EQ(c.MaxConcurrentCollections, 4);
       }},
      {"listen_address", "listen_address: \"[::1]\"\n",
       [](const Config& c) { EXPECT_EQ(c.ListenAddress, "[::1]"); }},
      {"listen_address is a top-level key only", "report_cleanup:\n  listen_address: 127.0.0.1\n",
       [](const Config& c) { EXPECT_EQ(c.ListenAddress, ""); }},
      {"delivery", "external_url: https://p.example.com/\nreport_json: true\ndelivery:\n  on: [schedule, request]\n"
                   "  webhooks:\n    - url: https://hooks.example.com/T/SECRET\n"
                   "    - {url_file: /etc/hook, body_template: templates/webhook/slack.json}\n",
       [](const Config& c) {
         EXPECT_EQ(c.ExternalURL, "https://p.example.com/");
         EXPECT_TRUE(c.ReportJSON);
         EXPECT_EQ(c.Delivery.On, (std::vector<std::string>{"schedule", "request"}));
         EXPECT_EQ(c.Delivery.Webhooks,
                   (std::vector<WebhookConfig>{{"https://hooks.example.com/T/SECRET", "", ""},
                                               {"", "/etc/hook", "templates/webhook/slack.json"}}));
       }},
      {"email", "delivery:\n  chromium_path: /opt/chromium\n  email:\n    - to: [ops@example.com, lead@example.com]\n"
                "      from: promspect@example.com\n      smarthost: smtp.example.com:587\n"
                "      auth_username: promspect\n      auth_password_file: /etc/pw\n"
                "      tls_config: {ca_file: /etc/ca.pem, insecure_skip_verify: true}\n      attach: [html, pdf]\n"
                "    - {to: [a@b], from: c@d, smarthost: 'h:465', require_tls: false}\n",
       [](const Config& c) {
         ASSERT_EQ(c.Delivery.Email.size(), 2u);
         const EmailConfig& m = c.Delivery.Email[0];
         EXPECT_EQ(m.To, (std::vector<std::string>{"ops@example.com", "lead@example.com"}));
         EXPECT_EQ(m.Smarthost, "smtp.example.com:587");
         EXPECT_EQ(m.AuthPasswordFile, "/etc/pw");
         EXPECT_TRUE(m.RequireTLS);  // the default
         EXPECT_EQ(m.TLSConfig, (MailTLSConfig{"/etc/ca.pem", true}));
         EXPECT_EQ(m.Attach, (std::vector<std::string>{"html", "pdf"}));
         EXPECT_FALSE(c.Delivery.Email[1].RequireTLS);
         EXPECT_EQ(c.Delivery.ChromiumPath, "/opt/chromium");
       }},
      {"without delivery keys nothing is on", "project_name: p\n", [](const Config& c) {
         EXPECT_FALSE(c.ReportJSON);
         EXPECT_EQ(c.Delivery, Delivery{});
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Config> got = Parse(c.yaml);
    ASSERT_TRUE(got.ok()) << got.status();
    c.check(*got);
  }
}

TEST(ParseThresholdKind, Table) {
  struct Case {
    std::string_view text;
    ThresholdKind want;
  };
  const Case kCases[] = {
      {"", ThresholdKind::kGreater},
      {"greater", ThresholdKind::kGreater},
      {"greater_equal", ThresholdKind::kGreaterEqual},
      {"less", ThresholdKind::kLess},
      {"less_equal", ThresholdKind::kLessEqual},
      {"equal", ThresholdKind::kEqual},
      {"not_equal", ThresholdKind::kNotEqual},
      // Exact spelling only.
      {"Greater", ThresholdKind::kUnknown},
      {"GREATER", ThresholdKind::kUnknown},
      {"Less_Equal", ThresholdKind::kUnknown},
      {"greater_than", ThresholdKind::kUnknown},
      {"greater_equals", ThresholdKind::kUnknown},
      {"gt", ThresholdKind::kUnknown},
      {">", ThresholdKind::kUnknown},
      {" greater", ThresholdKind::kUnknown},
      {"less ", ThresholdKind::kUnknown},
      {"not equal", ThresholdKind::kUnknown},
      {"notequal", ThresholdKind::kUnknown},
      {"grea", ThresholdKind::kUnknown},
      {std::string_view("less\0", 5), ThresholdKind::kUnknown},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseThresholdKind(c.text), c.want);
  }
}

// The decoder reads the kind from the text the record ends up with, however
// the text got there.
TEST(Parse, ThresholdKindFollowsTheConfiguredText) {
  struct Case {
    std::string_view name;
    std::string yaml;
    std::string_view text;
    ThresholdKind want;
  };
  const Case kCases[] = {
      {"absent", OneMetric("        threshold: 1\n"), "", ThresholdKind::kGreater},
      {"null", OneMetric("        threshold_type: ~\n"), "", ThresholdKind::kGreater},
      {"empty", OneMetric("        threshold_type: ''\n"), "", ThresholdKind::kGreater},
      {"less_equal", OneMetric("        threshold_type: less_equal\n"), "less_equal", ThresholdKind::kLessEqual},
      {"not_equal", OneMetric("        threshold_type: not_equal\n"), "not_equal", ThresholdKind::kNotEqual},
      {"capitalised", OneMetric("        threshold_type: Greater\n"), "Greater", ThresholdKind::kUnknown},
      {"a number", OneMetric("        threshold_type: 1\n"), "1", ThresholdKind::kUnknown},
      {"repeated key, last wins",
       OneMetric("        threshold_type: less\n        threshold_type: equal\n"), "equal",
       ThresholdKind::kEqual},
      {"from a merge", OneMetric("        <<: {threshold_type: less}\n"), "less", ThresholdKind::kLess},
      {"written after a merge",
       OneMetric("        <<: {threshold_type: less}\n        threshold_type: greater_equal\n"), "greater_equal",
       ThresholdKind::kGreaterEqual},
      {"reset to null after a kind",
       OneMetric("        threshold_type: less\n        threshold_type:\n"), "", ThresholdKind::kGreater},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Config> config = Parse(c.yaml);
    ASSERT_TRUE(config.ok()) << config.status();
    EXPECT_EQ(FirstMetric(*config).ThresholdType, c.text);
    EXPECT_EQ(FirstMetric(*config).Kind, c.want);
  }
}

TEST(Parse, Errors) {
  struct Case {
    std::string_view name;
    std::string yaml;
    std::string want;  // whole message, or its start when prefix_only
    bool prefix_only = false;
  };
  const Case kCases[] = {
      {"enabled 1", "report_cleanup:\n  enabled: 1\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `1` into bool"},
      {"enable_lifecycle quoted", "project_name: p\nenable_lifecycle: \"true\"\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `true` into bool"},
      {"dashboard_cache word", "project_name: p\ndashboard_cache: always\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `always` into bool"},
      {"dashboard_resolution zero", "dashboard_resolution: 0s\n",
       "yaml: unmarshal errors:\n  line 1: invalid dashboard_resolution \"0s\": must be a positive duration"},
      {"dashboard_resolution longer than an hour", "dashboard_resolution: 1h1s\n",
       "yaml: unmarshal errors:\n  line 1: invalid dashboard_resolution \"1h1s\": must not be longer than 1h"},
      {"dashboard_resolution word", "dashboard_resolution: fine\n",
       "yaml: unmarshal errors:\n  line 1: invalid dashboard_resolution \"fine\": not a valid duration string"},
      {"enabled quoted true", "report_cleanup:\n  enabled: \"true\"\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `true` into bool"},
      {"threshold quoted number", OneMetric("        threshold: \"80\"\n"),
       "yaml: unmarshal errors:\n  line 5: cannot unmarshal !!str `80` into float64"},
      {"threshold boolean", OneMetric("        threshold: on\n"),
       "yaml: unmarshal errors:\n  line 5: cannot unmarshal !!bool `on` into float64"},
      {"max_age text", "report_cleanup:\n  max_age: seven\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `seven` into int64"},
      {"max_age beyond int64", "report_cleanup:\n  max_age: 9223372036854775808\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `9223372...` into int64"},
      {"max_age infinite", "report_cleanup:\n  max_age: .inf\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `.inf` into int64"},
      {"long value cut", OneMetric("        threshold: twelve chars\n"),
       "yaml: unmarshal errors:\n  line 5: cannot unmarshal !!str `twelve ...` into float64"},
      {"every error in order, decoding goes on",
       "report_cleanup:\n  enabled: 1\n  max_age: x\nproject_name: [a]\n"
       "metric_types:\n  - type: {a: b}\n    metrics: nope\n  - 5\n",
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!int `1` into bool\n"
       "  line 3: cannot unmarshal !!str `x` into int64\n"
       "  line 4: cannot unmarshal !!seq into string\n"
       "  line 6: cannot unmarshal !!map into string\n"
       "  line 7: cannot unmarshal !!str `nope` into seq\n"
       "  line 8: cannot unmarshal !!int `5` into map"},
      {"labels as a list", OneMetric("        labels:\n          - instance\n"),
       "yaml: unmarshal errors:\n  line 6: cannot unmarshal !!seq into map"},
      {"label alias as a list", OneMetric("        labels: {instance: [a]}\n"),
       "yaml: unmarshal errors:\n  line 5: cannot unmarshal !!seq into string"},
      {"web_config_file as a list", "web_config_file: [a, b]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"metric_types as a mapping", "metric_types:\n  type: Host\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into seq"},
      {"unknown key in delivery", "delivery:\n  on: [schedule]\n  emial: []\n",
       "yaml: unmarshal errors:\n  line 3: unknown key \"emial\" in delivery"},
      {"unknown key in a webhook", "delivery:\n  webhooks:\n    - url: http://x\n      token: y\n",
       "yaml: unmarshal errors:\n  line 4: unknown key \"token\" in delivery.webhooks[0]"},
      {"delivery on an unknown trigger", "delivery:\n  on: [schedule, always]\n",
       "yaml: unmarshal errors:\n  line 2: delivery.on[1]: unknown \"always\": want schedule or request"},
      {"webhook with url and url_file", "delivery:\n  webhooks:\n    - {url: http://x, url_file: /f}\n",
       "yaml: unmarshal errors:\n  line 3: delivery.webhooks[0]: want exactly one of url and url_file"},
      {"webhook without url", "delivery:\n  webhooks:\n    - body_template: t.json\n",
       "yaml: unmarshal errors:\n  line 3: delivery.webhooks[0]: want exactly one of url and url_file"},
      {"email without smarthost", "delivery:\n  email:\n    - {to: [a@b], from: c@d}\n",
       "yaml: unmarshal errors:\n  line 3: delivery.email[0]: want to, from and smarthost (host:port)"},
      {"email attach unknown", "delivery:\n  email:\n    - {to: [a@b], from: c@d, smarthost: 'h:25', attach: [doc]}\n",
       "yaml: unmarshal errors:\n  line 3: delivery.email[0].attach[0]: unknown \"doc\": want html or pdf"},
      {"unknown key in tls_config", "delivery:\n  email:\n    - to: [a@b]\n      from: c@d\n      smarthost: h:25\n"
                                    "      tls_config: {insecure: true}\n",
       "yaml: unmarshal errors:\n  line 6: unknown key \"insecure\" in delivery.email[0].tls_config"},
      {"unknown key in high_availability", "high_availability:\n  kvstore:\n    store: etcd\n    etcd:\n"
                                           "      endpoint: [h:2379]\n",
       "yaml: unmarshal errors:\n  line 5: unknown key \"endpoint\" in high_availability.kvstore.etcd\n"
       "  line 2: high_availability.kvstore.etcd.endpoints: want at least one endpoint"},
      {"another store", "high_availability:\n  kvstore: {store: consul}\n",
       "yaml: unmarshal errors:\n  line 2: high_availability.kvstore.store: unknown \"consul\": want etcd"},
      {"no store", "high_availability:\n  lease_ttl: 10s\n",
       "yaml: unmarshal errors:\n  line 2: high_availability.kvstore.store: want etcd"},
      {"password twice", "high_availability:\n  kvstore:\n    store: etcd\n    etcd: {endpoints: [h:2379], "
                         "password: p, password_file: f}\n",
       "yaml: unmarshal errors:\n  line 2: high_availability.kvstore.etcd: at most one of password and password_file "
       "may be set"},
      {"lease too short", "high_availability:\n  kvstore: {store: etcd, etcd: {endpoints: [h:2379]}}\n"
                          "  lease_ttl: 1s\n",
       "yaml: unmarshal errors:\n  line 3: invalid lease_ttl \"1s\": must be at least 2s"},
      {"report_json text", "report_json: yes please\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `yes please` into bool"},
      {"top-level sequence", "- a\n- b\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into map"},
      {"top-level scalar", "hello\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into map"},
      {"explicit tag that does not fit", OneMetric("        unit: !!int abc\n"),
       "yaml: cannot decode !!str `abc` as a !!int"},
      {"merge of a scalar", "report_cleanup:\n  <<: 5\n",
       "yaml: map merge requires map or sequence of maps as the value"},
      {"merge into itself", "report_cleanup: &a\n  <<: *a\n", "yaml: ", true},
      {"syntax error", "project_name: a: b\n", "yaml: line 1: ", true},
      {"syntax error on a later line", "project_name: a\nunit: b: c\nquery: q\n", "yaml: line 2: ",
       true},
      // query_timeout: a positive duration in Prometheus notation.
      {"query_timeout empty", "project_name: p\nquery_timeout: \"\"\n",
       "yaml: unmarshal errors:\n  line 2: invalid query_timeout \"\": not a valid duration string"},
      {"query_timeout word", "project_name: p\n\nquery_timeout: abc\n",
       "yaml: unmarshal errors:\n  line 3: invalid query_timeout \"abc\": not a valid duration string"},
      {"query_timeout zero", "query_timeout: 0s\n",
       "yaml: unmarshal errors:\n  line 1: invalid query_timeout \"0s\": must be a positive duration"},
      {"query_timeout bare zero", "query_timeout: 0\n",
       "yaml: unmarshal errors:\n  line 1: invalid query_timeout \"0\": must be a positive duration"},
      {"query_timeout zero in two units", "query_timeout: 0m0s\n",
       "yaml: unmarshal errors:\n  line 1: invalid query_timeout \"0m0s\": must be a positive duration"},
      {"query_timeout negative", "query_timeout: -1s\n",
       "yaml: unmarshal errors:\n  line 1: invalid query_timeout \"-1s\": not a valid duration string"},
      {"query_timeout fraction", "query_timeout: 1.5h\n",
       "yaml: unmarshal errors:\n  line 1: invalid query_timeout \"1.5h\": not a valid duration string"},
      {"query_timeout without unit", "query_timeout: 30\n",
       "yaml: unmarshal errors:\n  line 1: invalid query_timeout \"30\": not a valid duration string"},
      {"query_timeout units out of order", "query_timeout: 1m1h\n",
       "yaml: unmarshal errors:\n  line 1: invalid query_timeout \"1m1h\": not a valid duration string"},
      {"query_timeout too long", "query_timeout: 293y\n",
       "yaml: unmarshal errors:\n  line 1: invalid query_timeout \"293y\": duration out of range"},
      {"query_timeout sequence", "project_name: p\nquery_timeout:\n  - 30s\n",
       "yaml: unmarshal errors:\n  line 3: invalid query_timeout !!seq: not a valid duration string"},
      {"query_timeout mapping", "query_timeout: {s: 30}\n",
       "yaml: unmarshal errors:\n  line 1: invalid query_timeout !!map: not a valid duration string"},
      // max_concurrent_collections: an integer of at least 1.
      {"max_concurrent_collections zero", "project_name: p\nmax_concurrent_collections: 0\n",
       "yaml: unmarshal errors:\n  line 2: invalid max_concurrent_collections 0: must be at least 1"},
      {"max_concurrent_collections negative", "max_concurrent_collections: -3\n",
       "yaml: unmarshal errors:\n  line 1: invalid max_concurrent_collections -3: must be at least 1"},
      {"max_concurrent_collections cut to zero", "max_concurrent_collections: 0.5\n",
       "yaml: unmarshal errors:\n  line 1: invalid max_concurrent_collections 0.5: must be at least 1"},
      {"max_concurrent_collections text", "max_concurrent_collections: two\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `two` into int64"},
      {"max_concurrent_collections sequence", "max_concurrent_collections: [1]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into int64"},
      // The server's limits: the same.
      {"web_read_timeout zero", "web_read_timeout: 0s\n",
       "yaml: unmarshal errors:\n  line 1: invalid web_read_timeout \"0s\": must be a positive duration"},
      {"web_read_header_timeout zero", "web_read_header_timeout: 0s\n",
       "yaml: unmarshal errors:\n  line 1: invalid web_read_header_timeout \"0s\": must be a positive duration"},
      {"web_max_connections zero", "web_max_connections: 0\n",
       "yaml: unmarshal errors:\n  line 1: invalid web_max_connections 0: must be at least 1"},
      // query_concurrency: the same.
      {"query_concurrency zero", "project_name: p\nquery_concurrency: 0\n",
       "yaml: unmarshal errors:\n  line 2: invalid query_concurrency 0: must be at least 1"},
      {"query_concurrency negative", "query_concurrency: -8\n",
       "yaml: unmarshal errors:\n  line 1: invalid query_concurrency -8: must be at least 1"},
      {"query_concurrency text", "query_concurrency: eight\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `eight` into int64"},
      {"query_concurrency mapping", "query_concurrency: {n: 8}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into int64"},
      {"limit errors join the others in file order",
       "report_cleanup:\n  enabled: 1\nquery_timeout: 2x\nproject_name: [a]\n"
       "max_concurrent_collections: 0\n",
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!int `1` into bool\n"
       "  line 3: invalid query_timeout \"2x\": not a valid duration string\n"
       "  line 4: cannot unmarshal !!seq into string\n"
       "  line 5: invalid max_concurrent_collections 0: must be at least 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Config> got = Parse(c.yaml);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument);
    if (c.prefix_only) {
      EXPECT_THAT(std::string(got.status().message()), testing::StartsWith(c.want));
      EXPECT_GT(got.status().message().size(), c.want.size());
    } else {
      EXPECT_EQ(std::string(got.status().message()), c.want);
    }
  }
}

// Sets or clears PROMETHEUS_URL for one scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::optional<std::string> value) {
    if (const char* old = std::getenv("PROMETHEUS_URL")) old_ = old;
    if (value) {
      setenv("PROMETHEUS_URL", value->c_str(), 1);
    } else {
      unsetenv("PROMETHEUS_URL");
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv("PROMETHEUS_URL", old_->c_str(), 1);
    } else {
      unsetenv("PROMETHEUS_URL");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::string WriteFile(std::string_view name, std::string_view text) {
  std::string path = testing::TempDir() + "config_test_" + std::string(name) + ".yaml";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(LoadConfig, AddressAndLog) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::optional<std::string> env;
    std::string want_url;
    std::string want_log;
  };
  const Case kCases[] = {
      {"file address", "prometheus_url: http://file:9090\n", std::nullopt, "http://file:9090",
       "使用配置文件中的 Prometheus URL: http://file:9090"},
      {"empty variable is ignored", "prometheus_url: http://file:9090\n", "", "http://file:9090",
       "使用配置文件中的 Prometheus URL: http://file:9090"},
      {"variable wins", "prometheus_url: http://file:9090\n", "http://env:9091",
       "http://env:9091", "使用环境变量中的 Prometheus URL: http://env:9091"},
      {"variable without a file address", "", "http://env:9091", "http://env:9091",
       "使用环境变量中的 Prometheus URL: http://env:9091"},
      {"empty file", "", std::nullopt, "", "使用配置文件中的 Prometheus URL: "},
      {"file password hidden", "prometheus_url: http://admin:s3cret@prom:9090/p@th\n",
       std::nullopt, "http://admin:s3cret@prom:9090/p@th",
       "使用配置文件中的 Prometheus URL: http://admin:xxxxx@prom:9090/p@th"},
      {"variable password hidden", "", "https://u:p:q@prom", "https://u:p:q@prom",
       "使用环境变量中的 Prometheus URL: https://u:xxxxx@prom"},
      {"user without password", "prometheus_url: http://admin@prom:9090\n", std::nullopt,
       "http://admin@prom:9090", "使用配置文件中的 Prometheus URL: http://admin@prom:9090"},
      {"at sign only in the path", "prometheus_url: http://prom:9090/a:b@c\n", std::nullopt,
       "http://prom:9090/a:b@c", "使用配置文件中的 Prometheus URL: http://prom:9090/a:b@c"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = WriteFile("load", c.file);
    ScopedEnv env(c.env);
    logging::Capture capture;
    absl::StatusOr<Config> got = loadConfig(path);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->PrometheusURL, c.want_url);
    EXPECT_THAT(capture.Messages(), testing::ElementsAre(c.want_log));
  }
}

TEST(LoadConfig, Errors) {
  const std::string dir = testing::TempDir() + "config_test_dir";
  mkdir(dir.c_str(), 0700);
  const std::string missing = testing::TempDir() + "config_test_missing.yaml";
  unlink(missing.c_str());
  struct Case {
    std::string_view name;
    std::string path;
    std::string want;  // the whole message, or its start when prefix_only
    bool prefix_only = false;
  };
  const Case kCases[] = {
      {"missing file", missing,
       "reading config file: open " + missing + ": no such file or directory"},
      {"relative missing file", "no/such/config.yaml",
       "reading config file: open no/such/config.yaml: no such file or directory"},
      {"directory", dir, "reading config file: read " + dir + ": is a directory"},
      {"syntax error", WriteFile("syntax", "a: b: c\n"), "parsing config file: yaml: line 1: ",
       true},
      {"type error", WriteFile("type", "report_cleanup:\n  enabled: 1\n"),
       "parsing config file: yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!int `1` into bool"},
  };
  ScopedEnv env("http://env:9091");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    logging::Capture capture;
    absl::StatusOr<Config> got = loadConfig(c.path);
    ASSERT_FALSE(got.ok());
    if (c.prefix_only) {
      EXPECT_THAT(std::string(got.status().message()), testing::StartsWith(c.want));
    } else {
      EXPECT_EQ(std::string(got.status().message()), c.want);
    }
    EXPECT_THAT(capture.Messages(), testing::IsEmpty());
  }
}

// What a decode records for tools: the line of every key read and of every
// sequence element, the keys it ignored, and each error on its line.
TEST(Parse, SourceMap) {
  SourceMap map;
  ASSERT_TRUE(Parse(std::string(kFullFile) + "colour: red\n", &map).ok());
  EXPECT_EQ(map.lines.at("prometheus_url"), 1);
  EXPECT_EQ(map.lines.at("report_cleanup.max_age"), 6);
  EXPECT_EQ(map.lines.at("metric_types[0]"), 9);
  EXPECT_EQ(map.lines.at("metric_types[0].metrics[0]"), 11);
  EXPECT_EQ(map.lines.at("metric_types[0].metrics[0].threshold_type"), 16);
  EXPECT_EQ(map.lines.at("metric_types[0].metrics[0].labels"), 17);
  EXPECT_FALSE(map.lines.contains("metric_types[0].metrics[0].labels.instance"));
  ASSERT_EQ(map.unknown.size(), 1u);
  EXPECT_EQ(map.unknown[0].key, "colour");
  EXPECT_EQ(map.unknown[0].section, Section::kTop);
  EXPECT_EQ(map.unknown[0].line, 19);
  EXPECT_TRUE(map.errors.empty());

  SourceMap nested;
  ASSERT_TRUE(Parse(OneMetric("        lables: {a: b}\n") + "report_cleanup:\n  max_days: 3\n", &nested).ok());
  ASSERT_EQ(nested.unknown.size(), 2u);
  EXPECT_EQ(nested.unknown[0].section, Section::kMetric);
  EXPECT_EQ(nested.unknown[0].parent, "metric_types[0].metrics[0]");
  EXPECT_EQ(nested.unknown[0].line, 5);
  EXPECT_EQ(nested.unknown[1].section, Section::kReportCleanup);
  EXPECT_EQ(nested.unknown[1].parent, "report_cleanup");
  EXPECT_EQ(nested.unknown[1].line, 7);

  SourceMap failed;
  absl::StatusOr<Config> bad = Parse("report_cleanup:\n  enabled: 1\n" + OneMetric("        threshold: \"8\"\n"), &failed);
  ASSERT_FALSE(bad.ok());
  ASSERT_EQ(failed.errors.size(), 2u);
  EXPECT_EQ(failed.errors[0].line, 2);
  EXPECT_EQ(failed.errors[0].text, "cannot unmarshal !!int `1` into bool");
  EXPECT_EQ(failed.errors[1].line, 7);
  // The error of the decode is the same list, with the lines written in.
  EXPECT_EQ(bad.status().message(),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `1` into bool\n"
            "  line 7: cannot unmarshal !!str `8` into float64");

  SourceMap syntax;
  ASSERT_FALSE(Parse("project_name: a\nunit: b: c\n", &syntax).ok());
  ASSERT_EQ(syntax.errors.size(), 1u);
  EXPECT_EQ(syntax.errors[0].line, 2);
  EXPECT_THAT(syntax.errors[0].text, testing::StartsWith("yaml: "));
}

// A metric of kind `kind` with threshold `threshold` and `rest` (eight
// blanks in); warning_threshold is on line 7 when `rest` starts with it.
std::string Judged(std::string_view kind, std::string_view threshold, std::string_view rest) {
  return OneMetric("        threshold_type: " + std::string(kind) + "\n        threshold: " + std::string(threshold) +
                   "\n" + std::string(rest));
}

TEST(Parse, WarningThreshold) {
  struct Case {
    std::string name;
    std::string yaml;
    std::optional<double> want;
  };
  const Case kCases[] = {
      {"absent", Judged("greater", "80", ""), std::nullopt},
      {"null", Judged("greater", "80", "        warning_threshold: ~\n"), std::nullopt},
      {"below a greater threshold", Judged("greater", "80", "        warning_threshold: 70\n"), 70},
      {"equal to the threshold: no band", Judged("greater", "0", "        warning_threshold: 0\n"), 0},
      {"greater_equal", Judged("greater_equal", "85", "        warning_threshold: 75.5\n"), 75.5},
      {"empty kind is greater", Judged("\"\"", "-5", "        warning_threshold: -8\n"), -8},
      {"above a less threshold", Judged("less", "0.5", "        warning_threshold: 1\n"), 1},
      {"less_equal, negative", Judged("less_equal", "-10", "        warning_threshold: -9\n"), -9},
      {"no band below -inf", Judged("greater", "1", "        warning_threshold: -.inf\n"), -INFINITY},
      // The kind comes after the level, or from a merge: checked once the
      // metric is whole.
      {"kind after the level",
       OneMetric("        warning_threshold: 2\n        threshold: 1\n        threshold_type: less\n"), 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Config> got = Parse(c.yaml);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(FirstMetric(*got).WarningThreshold, c.want);
  }
}

TEST(Parse, WarningThresholdRefused) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;
  };
  const Case kCases[] = {
      {"equal", Judged("equal", "1", "        warning_threshold: 1\n"),
       "line 7: warning_threshold is not allowed with threshold_type \"equal\": only greater, greater_equal, less "
       "and less_equal have a warning band"},
      {"not_equal", Judged("not_equal", "1", "        warning_threshold: 0\n"),
       "line 7: warning_threshold is not allowed with threshold_type \"not_equal\": only greater, greater_equal, "
       "less and less_equal have a warning band"},
      {"unknown kind", Judged("Greater", "1", "        warning_threshold: 0\n"),
       "line 7: warning_threshold is not allowed with threshold_type \"Greater\": only greater, greater_equal, less "
       "and less_equal have a warning band"},
      {"above a greater threshold", Judged("greater", "85", "        warning_threshold: 90\n"),
       "line 7: invalid warning_threshold 90: must not be above threshold 85 for threshold_type greater"},
      {"above, empty kind", Judged("\"\"", "0", "        warning_threshold: 0.5\n"),
       "line 7: invalid warning_threshold 0.5: must not be above threshold 0 for threshold_type greater"},
      {"above a greater_equal threshold, negative", Judged("greater_equal", "-10", "        warning_threshold: -9\n"),
       "line 7: invalid warning_threshold -9: must not be above threshold -10 for threshold_type greater_equal"},
      {"below a less threshold", Judged("less", "0.5", "        warning_threshold: 0.2\n"),
       "line 7: invalid warning_threshold 0.2: must not be below threshold 0.5 for threshold_type less"},
      {"below a less_equal threshold", Judged("less_equal", "0", "        warning_threshold: -1\n"),
       "line 7: invalid warning_threshold -1: must not be below threshold 0 for threshold_type less_equal"},
      {"NaN", Judged("greater", "1", "        warning_threshold: .nan\n"),
       "line 7: invalid warning_threshold NaN: it and threshold must be numbers"},
      {"text", Judged("greater", "1", "        warning_threshold: high\n"),
       "line 7: cannot unmarshal !!str `high` into float64"},
      // The line of the key, wherever the kind is written.
      {"kind after the level",
       OneMetric("        warning_threshold: 2\n        threshold: 1\n        threshold_type: greater\n"),
       "line 5: invalid warning_threshold 2: must not be above threshold 1 for threshold_type greater"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Config> got = Parse(c.yaml);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), "yaml: unmarshal errors:\n  " + c.want);
  }
}

// The high_availability block: defaults, every key, and off when absent or
// null.
TEST(Parse, HighAvailability) {
  absl::StatusOr<Config> off = Parse("high_availability:\n");
  ASSERT_TRUE(off.ok()) << off.status();
  EXPECT_FALSE(off->HighAvailability.Enabled);
  EXPECT_EQ(off->HighAvailability, HighAvailability{});

  absl::StatusOr<Config> least = Parse("high_availability:\n  kvstore: {store: etcd, etcd: {endpoints: [a:2379]}}\n");
  ASSERT_TRUE(least.ok()) << least.status();
  EXPECT_TRUE(least->HighAvailability.Enabled);
  EXPECT_EQ(least->HighAvailability.KeyPrefix, "promspect/");
  EXPECT_EQ(least->HighAvailability.LeaseTTL, absl::Seconds(15));
  EXPECT_EQ(least->HighAvailability.Etcd.DialTimeout, absl::Seconds(10));
  EXPECT_FALSE(least->HighAvailability.RunWithoutQuorum);

  absl::StatusOr<Config> all = Parse(
      "high_availability:\n"
      "  kvstore:\n"
      "    store: etcd\n"
      "    etcd:\n"
      "      endpoints: [127.0.0.1:2379, 'https://e2:2379']\n"
      "      dial_timeout: 3s\n"
      "      username: promspect\n"
      "      password_file: /etc/promspect/etcd-password\n"
      "      tls_enabled: true\n"
      "      tls_cert_path: c.pem\n"
      "      tls_key_path: k.pem\n"
      "      tls_ca_path: ca.pem\n"
      "      tls_server_name: etcd.internal\n"
      "      tls_insecure_skip_verify: false\n"
      "  key_prefix: teams/ops/\n"
      "  lease_ttl: 1m30s\n"
      "  run_without_quorum: true\n");
  ASSERT_TRUE(all.ok()) << all.status();
  const config::HighAvailability& h = all->HighAvailability;
  EXPECT_EQ(h.Etcd.Endpoints, (std::vector<std::string>{"127.0.0.1:2379", "https://e2:2379"}));
  EXPECT_EQ(h.Etcd.DialTimeout, absl::Seconds(3));
  EXPECT_EQ(h.Etcd.Username, "promspect");
  EXPECT_EQ(h.Etcd.PasswordFile, "/etc/promspect/etcd-password");
  EXPECT_TRUE(h.Etcd.TLSEnabled);
  EXPECT_EQ(h.Etcd.TLSCertPath, "c.pem");
  EXPECT_EQ(h.Etcd.TLSKeyPath, "k.pem");
  EXPECT_EQ(h.Etcd.TLSCAPath, "ca.pem");
  EXPECT_EQ(h.Etcd.TLSServerName, "etcd.internal");
  EXPECT_EQ(h.KeyPrefix, "teams/ops/");
  EXPECT_EQ(h.LeaseTTL, absl::Seconds(90));
  EXPECT_TRUE(h.RunWithoutQuorum);
}

TEST(Parse, ReportOrderAndDailyValue) {
  struct Case {
    std::string yaml;
    ReportOrder order;
    DailyValue daily;
  };
  const Case kCases[] = {
      {"", ReportOrder::kName, DailyValue::kMax},
      {"report_order: name\ndashboard_daily_value: max\n", ReportOrder::kName, DailyValue::kMax},
      {"report_order: configuration\ndashboard_daily_value: worst\n", ReportOrder::kConfiguration, DailyValue::kWorst},
      {"report_order: configuration\nreport_order: ~\ndashboard_daily_value:\n", ReportOrder::kName, DailyValue::kMax},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.yaml);
    absl::StatusOr<Config> got = Parse(c.yaml);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->ReportOrder, c.order);
    EXPECT_EQ(got->DashboardDailyValue, c.daily);
  }
  EXPECT_EQ(Parse("project_name: p\nreport_order: file\ndashboard_daily_value: Worst\n").status().message(),
            "yaml: unmarshal errors:\n  line 2: invalid report_order \"file\": want name or configuration\n"
            "  line 3: invalid dashboard_daily_value \"Worst\": want max or worst");
  EXPECT_EQ(Parse("report_order: [name]\n").status().message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string");
}

// no_data and on_vanish, per metric and by default: a metric's own word wins,
// a null leaves it to the default, a misspelt word names key and line.
TEST(Parse, NoDataAndOnVanish) {
  absl::StatusOr<Config> got = Parse(R"(default_no_data: warning
default_on_vanish: critical
metric_types:
  - type: t
    metrics:
      - name: own
        no_data: normal
        on_vanish: warning
      - name: defaulted
        no_data: ~
)");
  ASSERT_TRUE(got.ok()) << got.status();
  const MetricConfig& own = got->MetricTypes[0].Metrics[0];
  const MetricConfig& defaulted = got->MetricTypes[0].Metrics[1];
  EXPECT_EQ(NoDataOf(*got, own), Escalation::kNone);
  EXPECT_EQ(OnVanishOf(*got, own), Escalation::kWarning);
  EXPECT_EQ(NoDataOf(*got, defaulted), Escalation::kWarning);
  EXPECT_EQ(OnVanishOf(*got, defaulted), Escalation::kCritical);
  EXPECT_TRUE(CountsVanished(*got));

  absl::StatusOr<Config> plain = Parse("metric_types:\n  - type: t\n    metrics:\n      - name: m\n");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(NoDataOf(*plain, plain->MetricTypes[0].Metrics[0]), Escalation::kNone);
  EXPECT_FALSE(CountsVanished(*plain));

  EXPECT_EQ(Parse("default_on_vanish: normal\nmetric_types:\n  - type: t\n    metrics:\n      - name: m\n"
                  "        no_data: ignore\n")
                .status()
                .message(),
            "yaml: unmarshal errors:\n  line 1: invalid default_on_vanish \"normal\": want ignore, warning or critical\n"
            "  line 6: invalid no_data \"ignore\": want normal, warning or critical");
}

}  // namespace
}  // namespace config
