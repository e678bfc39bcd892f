#include "check/check.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "app/app.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/files.h"

namespace check {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A file with one metric whose body is `body` (indented by eight blanks);
// the metric's own entries start on line 4.
std::string OneMetric(std::string_view body) {
  return "metric_types:\n  - type: t\n    metrics:\n      - name: m\n" + std::string(body);
}

// Anchors a0..a7, each level merging the one below ten times, then `rest`.
std::string MergeBomb(std::string_view rest) {
  std::string out = "a0: &a0 {threshold: 1, unit: x}\n";
  for (int i = 1; i <= 7; ++i) {
    out += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: [";
    for (int k = 0; k < 10; ++k) out += (k == 0 ? "*a" : ", *a") + std::to_string(i - 1);
    out += "]}\n";
  }
  return out + std::string(rest);
}

constexpr char kGoodMetric[] = "        query: up\n        labels: {instance: Host}\n";

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("PROMETHEUS_URL"); }

  std::string Write(std::string_view text, std::string_view name = "config.yaml") {
    std::filesystem::path p = dir_.path() / name;
    support::WriteFile(p, text);
    return p.string();
  }

  support::TempDir dir_{"check"};
};

std::string Show(const std::vector<Finding>& findings) {
  std::vector<std::string> lines;
  for (const Finding& f : findings) lines.push_back(Format(f));
  return absl::StrJoin(lines, "\n");
}

// One mistake per file, each found on its own line with its own words, and
// nothing else found.
TEST_F(CheckTest, OneFindingPerMistake) {
  struct Case {
    std::string name;
    std::string yaml;
    int line;
    Severity severity;
    std::string text;
    size_t findings = 1;  // in all, this one included
  };
  const std::string url = "prometheus_url: http://127.0.0.1:9090\n";
  const Case kCases[] = {
      {"misspelt key in a metric", url + OneMetric(std::string(kGoodMetric) + "        threshold_tpye: less\n"), 8,
       Severity::kError, "unknown key `threshold_tpye` in metric_types[0].metrics[0]: the service ignores it; did you mean `threshold_type`?"},
      {"misspelt labels", url + OneMetric("        query: up\n        lables: {instance: Host}\n"), 7,
       Severity::kError, "unknown key `lables` in metric_types[0].metrics[0]: the service ignores it; did you mean `labels`?",
       2},  // and the metric has no labels
      {"misspelt metric_types", url + "project_name: p\nmetrics_types:\n  - type: t\n", 3, Severity::kError,
       "unknown key `metrics_types` at the top level: the service ignores it; did you mean `metric_types`?",
       2},  // and metric_types is empty
      {"unknown key in report_cleanup", url + OneMetric(kGoodMetric) + "report_cleanup:\n  maxage: 7\n", 9,
       Severity::kError, "unknown key `maxage` in report_cleanup: the service ignores it; did you mean `max_age`?"},
      {"unknown key in a type, nothing near", url + "metric_types:\n  - type: t\n    colour: red\n    metrics:\n      - name: m\n" + kGoodMetric, 4,
       Severity::kError, "unknown key `colour` in metric_types[0]: the service ignores it"},
      {"unknown threshold kind", url + OneMetric(std::string(kGoodMetric) + "        threshold_type: greater_than\n"), 8,
       Severity::kError, "threshold_type `greater_than` of metric `m` is not one of greater, greater_equal, less, less_equal, equal, not_equal: the report rates every value of it normal, the dashboard treats it as greater"},
      {"capitalised kind", url + OneMetric(std::string(kGoodMetric) + "        threshold_type: Less\n"), 8,
       Severity::kError, "did you mean `less`?"},
      {"not_equal", url + OneMetric(std::string(kGoodMetric) + "        threshold_type: not_equal\n"), 8,
       Severity::kWarning, "threshold_type `not_equal` of metric `m` is known to the dashboard only"},
      {"bad report schedule", url + OneMetric(kGoodMetric) + "cron_schedule: \"0 25 * * *\"\n", 8, Severity::kError,
       "cron_schedule `0 25 * * *` is refused by the scheduler: end of range (25) above maximum (23): 25; the service would run without scheduled reports"},
      {"bad cleanup schedule", url + OneMetric(kGoodMetric) + "report_cleanup:\n  enabled: true\n  max_age: 7\n  cron_schedule: \"61 * * * *\"\n", 11,
       Severity::kError, "report_cleanup.cron_schedule `61 * * * *` is refused by the scheduler: "},
      {"cleanup without max_age", url + OneMetric(kGoodMetric) + "cron_schedule: \"0 8 * * *\"\nreport_cleanup:\n  enabled: true\n", 10,
       Severity::kError, "report_cleanup is enabled without max_age, which then counts as 0 days: every report will be deleted at the next run"},
      {"cleanup max_age zero", url + OneMetric(kGoodMetric) + "cron_schedule: \"0 8 * * *\"\nreport_cleanup:\n  enabled: yes\n  max_age: 0\n", 11,
       Severity::kError, "report_cleanup.max_age is 0: every report will be deleted at the next run"},
      {"cleanup max_age negative", url + OneMetric(kGoodMetric) + "cron_schedule: \"0 8 * * *\"\nreport_cleanup:\n  max_age: -3\n  enabled: true\n", 10,
       Severity::kError, "report_cleanup.max_age is -3: every report will be deleted at the next run"},
      {"cleanup without any schedule", url + OneMetric(kGoodMetric) + "report_cleanup:\n  enabled: true\n  max_age: 7\n", 9,
       Severity::kWarning, "no cleanup will run"},
      {"empty query", url + OneMetric("        query: ''\n        labels: {instance: Host}\n"), 6, Severity::kError,
       "metric `m` has an empty query"},
      {"no labels", url + OneMetric("        query: up\n"), 5, Severity::kWarning,
       "metric `m` has no labels: the report shows no label columns for it"},
      {"same name twice in a type", url + OneMetric(std::string(kGoodMetric) + "      - name: m\n" + kGoodMetric), 8,
       Severity::kWarning, "metric `m` appears twice in type `t` (first at line 5): in the report the later one replaces the earlier"},
      {"empty metric_types", url + "project_name: p\nmetric_types: []\n", 3, Severity::kWarning,
       "metric_types is empty"},
      {"no metric_types at all", url, 0, Severity::kWarning, "metric_types is empty"},
      {"type error", url + OneMetric(std::string(kGoodMetric) + "        threshold: \"80\"\n"), 8, Severity::kError,
       "the service refuses this file: cannot unmarshal !!str `80` into float64"},
      {"syntax error", url + "project_name: a\nunit: b: c\n", 3, Severity::kError, "the service refuses this file: yaml: "},
      {"address not a URL", "prometheus_url: \"http://host:port/\"\n" + OneMetric(kGoodMetric), 1, Severity::kError,
       "the service refuses this file: initializing Prometheus client: creating prometheus client: "},
      {"empty address", OneMetric(kGoodMetric), 0, Severity::kWarning, "prometheus_url is empty"},
      {"listen address with a port", url + "listen_address: 127.0.0.1:8091\n" + OneMetric(kGoodMetric), 2,
       Severity::kWarning, "listen_address `127.0.0.1:8091` is not an IP address"},
      {"missing reports_dir", url + "reports_dir: /nonexistent-promspect\n" + OneMetric(kGoodMetric), 2,
       Severity::kError,
       "the service does not start with this file here: reports_dir /nonexistent-promspect: stat "
       "/nonexistent-promspect: no such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Finding> found = CheckConfigFile(Write(c.yaml));
    EXPECT_EQ(found.size(), c.findings) << Show(found);
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const Finding& f) { return f.message.find(c.text) != std::string::npos; });
    if (it == found.end()) {
      ADD_FAILURE() << "no finding with \"" << c.text << "\" in\n" << Show(found);
      continue;
    }
    EXPECT_EQ(it->line, c.line) << Show(found);
    EXPECT_EQ(it->severity, c.severity) << Show(found);
    EXPECT_EQ(it->refuses, c.text.starts_with("the service refuses")) << Show(found);
  }
}

TEST_F(CheckTest, CleanFilesHaveNoFindings) {
  const std::string kCases[] = {
      // Every key there is.
      R"(prometheus_url: http://127.0.0.1:9090
project_name: Shop
cron_schedule: "0 8 * * *"
report_cleanup:
  enabled: true
  max_age: 7
  cron_schedule: "0 3 * * *"
query_timeout: 30s
max_concurrent_collections: 2
query_concurrency: 8
listen_address: "[::1]"
dashboard_cache: true
dashboard_resolution: 1m
enable_lifecycle: true
metric_types:
  - type: Host
    metrics:
      - name: CPU
        description: CPU busy
        query: up
        threshold: 80
        unit: "%"
        threshold_type: greater
        labels:
          instance: Host
)",
      "prometheus_url: http://127.0.0.1:9090\nlisten_address: 127.0.0.1\ncron_schedule: \"@daily\"\n"
      "report_cleanup:\n  enabled: true\n  max_age: 7\n" + OneMetric(std::string(kGoodMetric) + "        threshold_type: less_equal\n"),
      // Keys from a merge are known keys too.
      "prometheus_url: http://127.0.0.1:9090\nmetric_types:\n  - type: t\n    metrics:\n      - name: m\n"
      "        <<: {query: up, labels: {instance: Host}, threshold_type: less}\n",
  };
  for (const std::string& yaml : kCases) {
    std::vector<Finding> found = CheckConfigFile(Write(yaml));
    EXPECT_TRUE(found.empty()) << yaml << Show(found);
  }
}

// Every type error of a refused file gets its own line, and the rest of the
// file is judged in the same pass (no address; the metric has neither query
// nor labels).
TEST_F(CheckTest, EveryTypeErrorOnItsLine) {
  std::vector<Finding> found = CheckConfigFile(Write(
      "report_cleanup:\n  enabled: 1\n  max_age: seven\n" + OneMetric("        threshold: on\n")));
  ASSERT_EQ(found.size(), 6u) << Show(found);
  const int kLines[] = {0, 2, 3, 7, 7, 8};
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].line, kLines[i]) << Show(found);
    EXPECT_EQ(found[i].refuses, i == 1 || i == 2 || i == 5) << Show(found);
  }
  EXPECT_THAT(found[0].message, HasSubstr("prometheus_url is empty"));
  EXPECT_THAT(found[3].message + found[4].message, HasSubstr("has an empty query"));
}

// One pass finds every mistake: mending what the service refuses shows
// nothing that the first pass did not already show.
TEST_F(CheckTest, MendingTheRefusalsRevealsNothingNew) {
  struct Case {
    std::string name;
    std::string broken, mended;
  };
  const std::string url = "prometheus_url: http://127.0.0.1:9090\n";
  const std::string rest = "cron_schedule: \"0 25 * * *\"\n" +
                           OneMetric("        query: ''\n        threshold_type: greater_than\n        labels: {a: A}\n");
  const Case kCases[] = {
      {"type error at the top", url + "dashboard_cache: 8\n" + rest, url + "dashboard_cache: true\n" + rest},
      {"type error in the metric", url + rest + "        threshold: \"80\"\n", url + rest + "        threshold: 80\n"},
      {"type errors and an unknown key",
       url + "query_timeout: 0s\nmax_concurrent_collections: two\nreport_cleanup:\n  enabled: true\n  max_age: 7\n"
             "  colour: red\n" + rest,
       url + "query_timeout: 30s\nmax_concurrent_collections: 2\nreport_cleanup:\n  enabled: true\n  max_age: 7\n"
             "  colour: red\n" + rest},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Finding> first = CheckConfigFile(Write(c.broken));
    std::vector<Finding> second = CheckConfigFile(Write(c.mended));
    EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const Finding& f) { return f.refuses; })) << Show(first);
    for (const Finding& f : second) {
      EXPECT_FALSE(f.refuses) << Show(second);
      const bool shown_before = std::any_of(first.begin(), first.end(), [&](const Finding& g) {
        return g.line == f.line && g.message == f.message;
      });
      EXPECT_TRUE(shown_before) << "new in the second pass: " << Format(f) << "\nfirst pass:\n" << Show(first);
    }
    EXPECT_GE(second.size(), 3u) << Show(second);  // the schedule, the query, the kind
  }
}

// Each webhook's body template is opened and parsed, a relative one from the
// configuration's directory, as the service reads it.
TEST_F(CheckTest, BodyTemplates) {
  std::filesystem::create_directory(dir_.path() / "hooks");
  support::WriteFile(dir_.path() / "hooks/good.json", "{\"text\": {{json .Title}}}\n");
  support::WriteFile(dir_.path() / "hooks/broken.json", "{\n  \"text\": {{json .Title}\n}\n");
  const std::string head = "prometheus_url: http://127.0.0.1:9090\n" + OneMetric(kGoodMetric) +
                           "delivery:\n  webhooks:\n    - url: http://127.0.0.1:1/hook\n      body_template: ";
  struct Case {
    std::string name;
    std::string body_template;
    std::string error;  // empty: no finding
  };
  const Case kCases[] = {
      {"relative, beside the file", "hooks/good.json", ""},
      {"absolute", (dir_.path() / "hooks/good.json").string(), ""},
      {"missing", "hooks/none.json",
       "webhook 1: body template: open " + (dir_.path() / "hooks/none.json").string() +
           ": No such file or directory: every delivery to it will fail"},
      {"broken", "hooks/broken.json", "webhook 1: body template: template: broken.json:2:23: unrecognized character in action"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Checked from another working directory: the file's own directory counts.
    std::vector<Finding> found = CheckConfigFile(Write(head + c.body_template + "\n"));
    if (c.error.empty()) {
      EXPECT_TRUE(found.empty()) << Show(found);
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << Show(found);
    EXPECT_EQ(found[0].line, 11) << Show(found);
    EXPECT_EQ(found[0].severity, Severity::kError);
    EXPECT_THAT(found[0].message, testing::StartsWith(c.error));
  }
}

// The checker says "the service refuses this file" exactly when the
// service's own start-up fails on it: the inputs of the configuration and
// start-up tests, accepted and refused alike.
TEST_F(CheckTest, RefusesExactlyWhatTheServiceRefuses) {
  const std::string kFiles[] = {
      // accepted
      "", "# nothing yet\n\n# still nothing\n", "~\n", "project_name: a\n---\nproject_name: b\n---\n[unclosed\n",
      "report_cleanup:\n  max_age: 010\n", "report_cleanup:\n  max_age: 7.9\n", "report_cleanup:\n  max_age: 0x1_0\n",
      "report_cleanup:\n  max_age: 08\n", "report_cleanup:\n  enabled: yes\n", "report_cleanup:\n  enabled: Y\n",
      OneMetric("        threshold: -1_000.25\n"), OneMetric("        threshold: .inf\n"),
      OneMetric("        threshold: !!float 5\n"), OneMetric("        unit: 100\n"),
      OneMetric("        query: |\n          up\n          == 0\n"), OneMetric("        labels: ~\n"),
      OneMetric("        <<: {threshold_type: less}\n"), "metric_types:\nproject_name: p\n",
      "query_timeout: 1h30m\n", "query_timeout: \"45s\"\n", "max_concurrent_collections: 2.9\n",
      "prometheus_url: http://file:9090\nproject_name: p\n", "cron_schedule: \"0 25 * * *\"\n",
      "listen_address: 127.0.0.1\n", "dashboard_cache: yes\n", "dashboard_resolution: 30s\n",
      // refused
      "dashboard_cache: \"true\"\n", "dashboard_cache: 8\n", "dashboard_resolution: 2h\n",
      "report_cleanup:\n  enabled: 1\n", "report_cleanup:\n  enabled: \"true\"\n", OneMetric("        threshold: \"80\"\n"),
      OneMetric("        threshold: on\n"), "report_cleanup:\n  max_age: seven\n",
      "report_cleanup:\n  max_age: 9223372036854775808\n", "report_cleanup:\n  max_age: .inf\n",
      OneMetric("        labels:\n          - instance\n"), OneMetric("        labels: {instance: [a]}\n"),
      "metric_types:\n  type: Host\n", "- a\n- b\n", "hello\n", OneMetric("        unit: !!int abc\n"),
      "report_cleanup:\n  <<: 5\n", "report_cleanup: &a\n  <<: *a\n", "project_name: a: b\n", "threshold: [",
      "project_name: a\nunit: b: c\nquery: q\n", "query_timeout: \"\"\n", "query_timeout: 0s\n", "query_timeout: 293y\n",
      "query_timeout: {s: 30}\n", "max_concurrent_collections: 0\n", "max_concurrent_collections: two\n",
      "prometheus_url: \"http://host:port/\"\n", MergeBomb("<<: *a7\n"),
      MergeBomb("metric_types:\n  - type: t\n    metrics:\n      - name: m\n        labels: *a7\n"),
  };
  for (const std::string& yaml : kFiles) {
    SCOPED_TRACE(yaml);
    const std::string path = Write(yaml);
    bool check_refuses = false;
    for (const Finding& f : CheckConfigFile(path)) check_refuses = check_refuses || f.refuses;
    EXPECT_EQ(check_refuses, !app::setup(path).ok());
  }
  // No file at all.
  std::vector<Finding> missing = CheckConfigFile((dir_.path() / "missing.yaml").string());
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(missing[0].refuses);
  EXPECT_FALSE(app::setup((dir_.path() / "missing.yaml").string()).ok());
}

// Seven levels of ten merges name ten million entries in some 500 bytes; it
// is refused at once, with words that say why.
TEST_F(CheckTest, MergeBombIsRefused) {
  const std::string path = Write(MergeBomb("<<: *a7\n"));
  std::vector<Finding> found = CheckConfigFile(path);
  std::vector<Finding> refusals;
  for (const Finding& f : found) {
    if (f.refuses) refusals.push_back(f);
  }
  ASSERT_EQ(refusals.size(), 1u) << Show(found);
  EXPECT_EQ(refusals[0].message,
            "the service refuses this file: yaml: document contains excessive aliasing: more than 500000 entries once "
            "aliases and merge keys are expanded");
  // Besides, each unknown key once (a0..a7, and the two merged in millions
  // of times), not once per time it is merged in.
  EXPECT_EQ(found.size(), 11u) << Show(found);
}

// A password in the address is never printed, not even when the address
// does not parse.
TEST_F(CheckTest, PasswordInTheAddressIsNeverShown) {
  const std::string path = Write("prometheus_url: http://127.0.0.1:9090\n" + OneMetric(kGoodMetric));
  struct Case {
    std::string address;
    std::string command;
  };
  const Case kCases[] = {
      {"http://u:secret@127.0.0.1:1/%zz", "config"},
      {"http://u:secret@127.0.0.1:1/%zz", "queries"},
      {"http://u:secret@127.0.0.1:1/", "queries"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command + " " + c.address);
    setenv("PROMETHEUS_URL", c.address.c_str(), 1);
    std::ostringstream out, err;
    Main({c.command, path}, out, err);
    const std::string shown = out.str() + err.str();
    EXPECT_THAT(shown, Not(HasSubstr("secret")));
    EXPECT_THAT(shown, HasSubstr("u:xxxxx@127.0.0.1:1/"));
  }
  unsetenv("PROMETHEUS_URL");
}

TEST_F(CheckTest, AddressFromTheEnvironmentCounts) {
  const std::string path = Write("prometheus_url: \"http://host:port/\"\n" + OneMetric(kGoodMetric));
  setenv("PROMETHEUS_URL", "http://127.0.0.1:9090", 1);
  EXPECT_TRUE(CheckConfigFile(path).empty());
  EXPECT_TRUE(app::setup(path).ok());
  unsetenv("PROMETHEUS_URL");
}

TEST_F(CheckTest, Templates) {
  // The shipped ones parse.
  EXPECT_TRUE(CheckTemplates(std::string(PROMSPECT_SOURCE_DIR_DEFAULT) + "/templates").empty());
  // A broken one is named with the line of its fault; a missing one is named.
  std::filesystem::create_directory(dir_.path() / "t");
  support::WriteFile(dir_.path() / "t/report.html", "<p>\n{{.Project}}\n{{if}}\n");
  std::vector<Finding> found = CheckTemplates((dir_.path() / "t").string());
  ASSERT_EQ(found.size(), 2u) << Show(found);
  EXPECT_EQ(found[0].file, (dir_.path() / "t/report.html").string());
  EXPECT_EQ(found[0].line, 3) << Show(found);
  EXPECT_EQ(found[1].file, (dir_.path() / "t/status.html").string());
  // The dashboard's functions are known to the check: a template using them parses.
  support::WriteFile(dir_.path() / "t/status.html", "{{date \"%Y\" now}}\n");
  support::WriteFile(dir_.path() / "t/report.html", "{{.Project}}\n");
  EXPECT_TRUE(CheckTemplates((dir_.path() / "t").string()).empty());
}

TEST(Nearest, PicksCloseKeysOnly) {
  const std::vector<std::string_view> keys = {"name", "query", "threshold", "labels", "threshold_type"};
  EXPECT_EQ(Nearest("lables", keys), "labels");
  EXPECT_EQ(Nearest("threshhold", keys), "threshold");
  EXPECT_EQ(Nearest("Query", keys), "query");
  EXPECT_EQ(Nearest("colour", keys), "");
  EXPECT_EQ(Nearest("labels", keys), "");
}

// Exit statuses and the summary.
TEST_F(CheckTest, CommandExitStatus) {
  const std::string good = Write("prometheus_url: http://127.0.0.1:9090\n" + OneMetric(kGoodMetric), "good.yaml");
  const std::string warn = Write("prometheus_url: http://127.0.0.1:9090\n" + OneMetric("        query: up\n"), "warn.yaml");
  const std::string bad = Write("prometheus_url: http://127.0.0.1:9090\nlables: x\n", "bad.yaml");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string summary;
  };
  const Case kCases[] = {
      {{"config", good}, 0, "checked 1 configuration file: 0 errors, 0 warnings: OK"},
      {{"config", warn}, 0, "checked 1 configuration file: 0 errors, 1 warning: OK"},
      {{"--strict", "config", warn}, 1, "checked 1 configuration file: 1 error, 0 warnings: FAILED"},
      {{"config", good, bad}, 1, "checked 2 configuration files: 1 error, 1 warning: FAILED"},
      {{"config", "--templates", std::string(PROMSPECT_SOURCE_DIR_DEFAULT) + "/templates", good}, 0,
       "checked 1 configuration file and the templates: 0 errors, 0 warnings: OK"},
      {{"config", "--url", "http://x"}, 2, ""},
      {{"conifg"}, 2, ""},
      {{}, 2, ""},
      {{"config", "--bogus"}, 2, ""},
      {{"queries", good, bad}, 2, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    std::ostringstream out, err;
    EXPECT_EQ(Main(c.args, out, err), c.status) << out.str() << err.str();
    if (c.status == 2) {
      EXPECT_THAT(err.str(), HasSubstr("usage: promspect-check"));
      EXPECT_EQ(out.str(), "");
    } else {
      std::string text = out.str();
      ASSERT_FALSE(text.empty());
      text.pop_back();
      EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.summary);
    }
  }
}

// A "greater" check of errors with threshold: 0 is a warning; where the
// report's and the dashboard's bands disagree, one info line per check
// with a value and both words; a warning_threshold silences both.
TEST_F(CheckTest, WarningBands) {
  const std::string url = "prometheus_url: http://127.0.0.1:9090\n";
  auto metric = [&](std::string_view rest) {
    return url + OneMetric(std::string(kGoodMetric) + "        unit: \"%\"\n" + std::string(rest));
  };
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> findings;  // Format()ed, without the file name
    std::vector<std::string> notes;
  };
  const Case kCases[] = {
      {"errors > 0", metric("        threshold_type: greater\n        threshold: 0\n"),
       {"10: warning: metric `m` has threshold 0 and no warning_threshold: a value of 0 reads warning every day in "
        "the report (its band starts at 0.8 × threshold), normal on the dashboard; with warning_threshold: 0 it reads "
        "normal in both and critical above 0"},
       {}},
      {"errors >= 0, kind after", metric("        threshold: 0\n        threshold_type: greater_equal\n"),
       {"9: warning: metric `m` has threshold 0 and no warning_threshold"},
       {}},
      {"errors > 0 without a band", metric("        threshold: 0\n        warning_threshold: 0\n"), {}, {}},
      {"percentage", metric("        threshold: 85\n"),
       {},
       {"9: info: metric `m`: the report and the dashboard warn by different bands: 72.25 % reads warning in the "
        "report, normal on the dashboard"}},
      {"memory", metric("        threshold: 0.5\n        threshold_type: less\n"),
       {},
       {"9: info: metric `m`: the report and the dashboard warn by different bands: 0.575 % reads warning in the "
        "report, normal on the dashboard"}},
      {"one level for both", metric("        threshold: 85\n        warning_threshold: 80\n"), {}, {}},
      {"less, one level", metric("        threshold: 0.5\n        threshold_type: less\n        warning_threshold: 1\n"),
       {}, {}},
      {"equal has no bands", metric("        threshold: 1\n        threshold_type: equal\n"), {}, {}},
      {"negative thresholds have no bands", metric("        threshold: -10\n        threshold_type: less\n"), {}, {}},
      {"not_equal has its own finding", metric("        threshold: 1\n        threshold_type: not_equal\n"),
       {"10: warning: threshold_type `not_equal` of metric `m` is known to the dashboard only"}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = Write(c.yaml);
    auto check = [&](const std::vector<Finding>& got, const std::vector<std::string>& want) {
      ASSERT_EQ(got.size(), want.size()) << Show(got);
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_THAT(Format(got[i]), testing::StartsWith(file + ":" + want[i]));
      }
    };
    check(CheckConfigFile(file), c.findings);
    check(BandNotes(file), c.notes);
  }
  // The command shows the notes among the findings, without counting them.
  std::ostringstream out, err;
  EXPECT_EQ(Main({"--strict", "config", Write(metric("        threshold: 85\n"))}, out, err), 0);
  EXPECT_THAT(out.str(), HasSubstr(":9: info: metric `m`: the report and the dashboard warn by different bands"));
  EXPECT_THAT(out.str(), HasSubstr("checked 1 configuration file: 0 errors, 0 warnings: OK"));
}

// The quickstart's configuration uses the judgement keys and gives the
// checker nothing to say, not even a note on the bands.
TEST_F(CheckTest, SampleConfigurationIsClean) {
  const std::string sample = std::string(PROMSPECT_SOURCE_DIR_DEFAULT) + "/config/config.yaml";
  EXPECT_THAT(CheckConfigFile(sample), testing::IsEmpty()) << Show(CheckConfigFile(sample));
  EXPECT_THAT(BandNotes(sample), testing::IsEmpty()) << Show(BandNotes(sample));
  absl::StatusOr<config::Config> c = config::ReadConfig(sample, nullptr);
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(c->ReportOrder, config::ReportOrder::kConfiguration);
  EXPECT_EQ(c->DashboardDailyValue, config::DailyValue::kWorst);
  int levels = 0;
  for (const config::MetricType& t : c->MetricTypes) {
    for (const config::MetricConfig& m : t.Metrics) levels += m.WarningThreshold.has_value();
  }
  EXPECT_GT(levels, 0);
}

}  // namespace
}  // namespace check
