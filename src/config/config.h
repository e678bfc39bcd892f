#ifndef PROMSPECT_CONFIG_CONFIG_H_
#define PROMSPECT_CONFIG_CONFIG_H_

// The configuration records, decoded from one YAML file with YAML 1.1 scalar
// rules. Immutable once loaded: a reload loads a new one (app::Generation)
// and never changes one in use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "base/httpclient/httpclient.h"

namespace config {

// The comparison a metric's threshold stands for. Read once from the
// configured text when the configuration loads, so that the classifiers of
// reports and dashboard switch on it instead of comparing texts per sample.
enum class ThresholdKind { kGreater, kGreaterEqual, kLess, kLessEqual, kEqual, kNotEqual, kUnknown };

// "greater" (and the empty text), "greater_equal", "less", "less_equal",
// "equal" and "not_equal", spelt exactly; any other text is kUnknown, which
// each classifier treats in its own way.
ThresholdKind ParseThresholdKind(std::string_view text);

// What a row becomes when a check sees no data (no_data) or loses a series
// it had (on_vanish): left as it is, or counted as a warning or critical row.
// For no_data the first word is "normal", for on_vanish "ignore".
enum class Escalation { kNone, kWarning, kCritical };

// "warning" or "critical" for an escalation that counts; "" for kNone.
std::string_view EscalationStatus(Escalation e);

struct MetricConfig {
  std::string Name;
  std::string Description;
  std::string Query;
  double Threshold = 0;
  std::string Unit;
  // Label name → display alias, in file order; the first label is the one
  // charts use.
  std::vector<std::pair<std::string, std::string>> Labels;
  // As configured, for pages and log lines; the classifiers use Kind.
  std::string ThresholdType;
  // ParseThresholdKind(ThresholdType), set by Parse. A record made in code
  // sets both.
  ThresholdKind Kind = ThresholdKind::kGreater;
  // warning_threshold: when set, the one warning level of both the report
  // and the dashboard, in place of their bands (0.8 / 1.2 × and 0.9 ×): a
  // value that is not critical warns when it passes this level in the
  // direction and with the strictness of Kind. Parse accepts it only with
  // the four ordering kinds and not beyond Threshold; equal to Threshold
  // means no warning band. Never NaN after Parse.
  std::optional<double> WarningThreshold;
  // no_data and on_vanish; unset: the top-level default_no_data and
  // default_on_vanish (NoDataOf, OnVanishOf).
  std::optional<Escalation> NoData;
  std::optional<Escalation> OnVanish;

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

// How queries reach a secured or remote server (prometheus_http_config) and
// how webhooks reach their receivers (http_config): Prometheus' http_config,
// applied to each exchange by the HTTP client.
using BasicAuth = httpclient::BasicAuth;
using Authorization = httpclient::Authorization;
using TLSConfig = httpclient::TLSConfig;
using HTTPHeader = httpclient::HTTPHeader;
using HTTPClientConfig = httpclient::HTTPClientConfig;

// A chat or other HTTP receiver that gets each delivered report as a JSON
// POST. Exactly one of URL and URLFile is set; the file holds the URL (it
// usually carries a token) and is read at every delivery.
struct WebhookConfig {
  std::string URL;
  std::string URLFile;
  // A text template that renders the body instead of the generic JSON;
  // ReadConfig makes a relative path one under the configuration's
  // directory.
  std::string BodyTemplate;
  // Absent: plain requests, proxies from the environment, no redirects.
  std::optional<HTTPClientConfig> HTTPConfig;

  bool operator==(const WebhookConfig&) const = default;
};

// How delivery's SMTP client checks the mail server.
struct MailTLSConfig {
  std::string CAFile;  // PEM certificates to verify the server with; empty: the system's
  bool InsecureSkipVerify = false;

  bool operator==(const MailTLSConfig&) const = default;
};

// One e-mail of each delivered report, sent through an SMTP smarthost.
struct EmailConfig {
  std::vector<std::string> To;
  std::string From;
  std::string Smarthost;  // "host:port"; port 465 speaks TLS from the start
  std::string AuthUsername;
  std::string AuthPasswordFile;  // read at every delivery; never logged
  bool RequireTLS = true;        // STARTTLS, refusing to send without it
  config::MailTLSConfig TLSConfig;
  std::vector<std::string> Attach;  // "html", "pdf"; empty means [html]

  bool operator==(const EmailConfig&) const = default;
};

// Where finished reports go. No receivers: nothing is delivered.
struct Delivery {
  // "schedule", "request": which reports are delivered. Empty means
  // schedule only.
  std::vector<std::string> On;
  std::vector<EmailConfig> Email;
  std::vector<WebhookConfig> Webhooks;
  // Prints PDF attachments; a path or a name looked up on PATH.
  std::string ChromiumPath = "chromium";
  // The most rows of each list (alerts, changes) one message shows, worst
  // first; the rest are counted ("还有 N 条").
  int64_t MaxRows = 20;

  bool operator==(const Delivery&) const = default;
};

// How the report orders its groups and the checks inside each group.
enum class ReportOrder {
  kName,           // by name ("name", the default)
  kConfiguration,  // as the configuration file lists them ("configuration")
};

// Which of a day's hourly values judges the day on the dashboard.
enum class DailyValue {
  kMax,    // the largest ("max", the default)
  kWorst,  // the worst for the metric's kind ("worst")
};

// high_availability.kvstore.etcd: how replicas reach etcd, in the key names
// of Mimir's and Cortex's kvstore.
struct EtcdConfig {
  std::vector<std::string> Endpoints;  // "host:port", or a URL with http(s)
  absl::Duration DialTimeout = absl::Seconds(10);
  std::string Username;
  std::string Password;  // secret
  std::string PasswordFile;
  bool TLSEnabled = false;
  std::string TLSCertPath;
  std::string TLSKeyPath;
  std::string TLSCAPath;
  std::string TLSServerName;
  bool TLSInsecureSkipVerify = false;

  bool operator==(const EtcdConfig&) const = default;
};

// high_availability: replicas that share a schedule run each due time once,
// the one that claims it in etcd first.
struct HighAvailability {
  bool Enabled = false;  // the block is present
  std::string Store;     // kvstore.store; "etcd" is the one store there is
  EtcdConfig Etcd;
  std::string KeyPrefix = "promspect/";  // the project name follows it
  absl::Duration LeaseTTL = absl::Seconds(15);
  // A due time that nobody can claim (etcd out of reach) runs here anyway;
  // meant for one replica only.
  bool RunWithoutQuorum = false;

  bool operator==(const HighAvailability&) const = default;
};

struct Config {
  std::string PrometheusURL;
  std::vector<MetricType> MetricTypes;
  std::string ProjectName;
  std::string CronSchedule;
  // Spelt with its namespace: an unqualified type name would be redeclared by
  // the member of the same name.
  config::ReportCleanup ReportCleanup;
  // The longest one Prometheus query may take, connection included. The
  // default is the server's own query timeout, so the limit never cuts a
  // query the server would still answer.
  absl::Duration QueryTimeout = absl::Minutes(2);
  // How many collections may run at once; at least 1.
  int64_t MaxConcurrentCollections = 4;
  // How many queries of one collection may be in flight at once; at least 1.
  // The log and the results read as if they ran one after another.
  int64_t QueryConcurrency = 1;
  // The address the HTTP server listens on: an IP address ("127.0.0.1",
  // "[::1]" or "::1") or a host name, without port. Empty: every interface.
  std::string ListenAddress;
  // The HTTP server's limits, as Prometheus' --web.read-timeout and
  // --web.max-connections: the TLS handshake, a request's head and its body
  // must arrive within WebReadTimeout, and an idle connection closes after
  // it; the TLS handshake and a request's head also within
  // WebReadHeaderTimeout (from the first byte of a request on a kept-alive
  // connection). Beyond WebMaxConnections, a connection with no request in
  // hand makes way for the next client; with none, clients wait unaccepted.
  // Read at start only.
  absl::Duration WebReadTimeout = absl::Minutes(5);
  absl::Duration WebReadHeaderTimeout = absl::Seconds(10);
  int64_t WebMaxConnections = 512;
  // Absent or null: every replica runs every scheduled job itself.
  config::HighAvailability HighAvailability;
  // Absent (the key missing or null): queries go out as plain requests,
  // with proxies from the environment.
  std::optional<HTTPClientConfig> PrometheusHTTPConfig;

  // Whether POST /-/reload reloads the configuration; otherwise that path is
  // not found. SIGHUP reloads either way.
  bool EnableLifecycle = false;

  // A web configuration file in the format of Prometheus' --web.config.file
  // (TLS, basic auth, extra headers) for the server; empty: plain HTTP, open
  // to all. A relative path is taken against the working directory.
  std::string WebConfigFile;

  // Where the page templates are read and the reports written, relative to
  // the working directory unless absolute. Set in the file, each must name an
  // existing directory at start-up; unset, they are "templates" and
  // "reports" under the working directory and only their first use fails.
  std::string TemplatesDir;
  std::string ReportsDir;

  // The service's address as its readers reach it, the base of links in
  // delivered messages; empty: no links.
  std::string ExternalURL;
  // Also write each report's data as "<report name>.json" beside it.
  bool ReportJSON = false;
  config::Delivery Delivery;
  // report_order and dashboard_daily_value.
  config::ReportOrder ReportOrder = config::ReportOrder::kName;
  DailyValue DashboardDailyValue = DailyValue::kMax;
  // Keep the dashboard's answers for local days that have ended and ask
  // Prometheus only for today (dashboard_cache).
  bool DashboardCache = false;
  // default_no_data and default_on_vanish: what a check that sets neither
  // no_data nor on_vanish does. kNone keeps the rows as they are.
  Escalation DefaultNoData = Escalation::kNone;
  Escalation DefaultOnVanish = Escalation::kNone;
  // dashboard_resolution: each hour of a dashboard day is judged by its
  // worst value at this step (a subquery) instead of one sample on the full
  // hour. Zero (unset): the hourly samples.
  absl::Duration DashboardResolution = absl::ZeroDuration();

  bool operator==(const Config&) const = default;
};

// A check's no_data and on_vanish, its own or the configuration's default.
Escalation NoDataOf(const Config& config, const MetricConfig& metric);
Escalation OnVanishOf(const Config& config, const MetricConfig& metric);
// Whether some check of `config` counts vanished series as rows.
bool CountsVanished(const Config& config);

// Decodes the first YAML document of `yaml_text`. Unknown keys are ignored;
// type errors are collected and fail the whole decode with
// "yaml: unmarshal errors:\n  line N: cannot unmarshal ..."; syntax errors
// read "yaml: line N: <problem>". Empty or null input gives zero values.
//
// Keys with defaults keep them when absent or null. Their bad values join
// the same error list:
//   query_timeout, Prometheus duration notation ("30s", "1h30m", "500ms"):
//     line N: invalid query_timeout "abc": not a valid duration string
//     line N: invalid query_timeout "0s": must be a positive duration
//     line N: invalid query_timeout "99999999y": duration out of range
//     line N: invalid query_timeout !!seq: not a valid duration string
//   delivery, a record whose unknown keys are errors (unlike the other
//   records', which are ignored):
//     line N: unknown key "emial" in delivery
//     line N: delivery.on: unknown "always": want schedule or request
//     line N: delivery.webhooks[0]: want exactly one of url and url_file
//     line N: delivery.email[0]: want to, from and smarthost (host:port)
//     line N: delivery.email[0].attach[0]: unknown "doc": want html or pdf
//   max_concurrent_collections, an integer as max_age reads it:
//     line N: invalid max_concurrent_collections 0: must be at least 1
//     line N: cannot unmarshal !!str `two` into int64
//   query_concurrency, the same way:
//     line N: invalid query_concurrency 0: must be at least 1
//   report_order (name, configuration) and dashboard_daily_value (max,
//   worst):
//     line N: invalid report_order "file": want name or configuration
//   dashboard_cache, a bool as enable_lifecycle reads it:
//     line N: cannot unmarshal !!str `on please` into bool
//   dashboard_resolution, as query_timeout and at most an hour; absent or
//   null: unset (zero):
//     line N: invalid dashboard_resolution "2h": must not be longer than 1h
//   warning_threshold, a number as threshold reads it, checked against the
//   metric's threshold and threshold_type:
//     line N: warning_threshold is not allowed with threshold_type "equal": ...
//     line N: invalid warning_threshold 90: must not be above threshold 85 for threshold_type greater
//   no_data and default_no_data (normal, warning, critical), on_vanish and
//   default_on_vanish (ignore, warning, critical), as report_order:
//     line N: invalid no_data "yes": want normal, warning or critical
//   web_read_timeout and web_read_header_timeout, as query_timeout;
//   web_max_connections, as
//   max_concurrent_collections.
//   high_availability and its kvstore and etcd records, read strictly as
//   delivery is:
//     line N: unknown key "endpoint" in high_availability.kvstore.etcd
//     line N: high_availability.kvstore.store: unknown "consul": want etcd
//     line N: high_availability.kvstore.etcd.endpoints: want at least one endpoint
//     line N: high_availability.kvstore.etcd: at most one of password and password_file may be set
//     line N: invalid lease_ttl "1s": must be at least 2s
//
// prometheus_http_config is read strictly, since a misspelt security key
// must not pass unnoticed; its faults join the list too, and never show a
// secret:
//     line N: field passwrd not found in prometheus_http_config.basic_auth
//     line N: prometheus_http_config.oauth2 is not supported
//     line N: prometheus_http_config.basic_auth: at most one of password and password_file may be set
absl::StatusOr<Config> Parse(std::string_view yaml_text);

// The records of the file, for tools that name the keys of each.
enum class Section {
  kTop,
  kReportCleanup,
  kMetricType,
  kMetric,
  kDelivery,
  kWebhook,
  kEmail,
  kMailTLSConfig,
  kHighAvailability,
  kKVStore,
  kEtcd,
};

// The keys the decoder reads in `section`, in the order of the record's
// fields: the same table the decoder itself reads by, so a key added there is
// known here too.
std::vector<std::string_view> KnownKeys(Section section);

// Where a decode found what it read, for tools that point at lines of the
// file. Lines are 1-based; 0 means the position is not known.
struct SourceMap {
  // The line of each key read, by its path ("cron_schedule",
  // "report_cleanup.max_age", "metric_types[0].metrics[2].threshold_type"),
  // and of each element of a sequence ("metric_types[0]"). A key read twice
  // keeps its last line; a merged key the line where it is written.
  std::map<std::string, int> lines;
  // A key that no field of its record reads, which the decode ignores.
  struct Unknown {
    Section section;
    std::string parent;  // path of the record holding it; "" at the top
    std::string key;
    int line = 0;
  };
  std::vector<Unknown> unknown;
  // What makes the decode fail: each type error ("cannot unmarshal ..."), or
  // the one syntax error or bad tag or merge ("yaml: ..."), the texts of the
  // decode's error without their "line N: ".
  struct Problem {
    int line = 0;
    std::string text;
  };
  std::vector<Problem> errors;
  // For a file refused for type errors alone: what the decode made of the
  // rest, for finding the file's other mistakes in the same pass. Empty
  // otherwise (a syntax error, a bad tag or merge stops the decode).
  std::optional<Config> decoded;
};

// Parse, also filling `map` (when not null).
absl::StatusOr<Config> Parse(std::string_view yaml_text, SourceMap* map);

// The first two steps of loadConfig, without the environment and without
// logging: reads and decodes the file at `path` ("reading config file: ...",
// "parsing config file: ..."), filling `map` when not null. Relative files
// of the http_config blocks and relative body_template files are taken
// from the directory of `path`.
absl::StatusOr<Config> ReadConfig(const std::string& path, SourceMap* map);

// The value of PROMETHEUS_URL when it is set and not empty; it then replaces
// prometheus_url.
std::optional<std::string> EnvironmentURL();

// Reads and decodes the file at `path` ("reading config file: ...",
// "parsing config file: ..."), then applies a non-empty PROMETHEUS_URL from
// the environment. Logs the Prometheus address in use, password hidden.
// Relative file names in prometheus_http_config are taken from the
// directory of `path`, as Prometheus does.
absl::StatusOr<Config> loadConfig(const std::string& path);

}  // namespace config

#endif  // PROMSPECT_CONFIG_CONFIG_H_
