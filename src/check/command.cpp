// The command line of promspect-check.

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/url/url.h"
#include "check/check.h"
#include "config/config.h"
#include "prometheus/client.h"

namespace check {
namespace {

// Turns an argument list into an exit status. Main has ParseArgs fill an Options record, then
// hands it to Config or Queries. Config gathers findings file by file without contacting a server,
// while Queries needs one file that decodes and then a client built from it. Both end in Report,
// which prints the findings, counts them and derives status 0 or 1; status 2 comes from Main
// alone, when the arguments are rejected.
constexpr char kUsage[] =
    "usage: promspect-check [--strict] [--templates DIR] config [FILE...]\n"
    "       promspect-check [--strict] [--url URL] queries [FILE]\n"
    "\n"
    "config   checks each file offline (default config/config.yaml) and, with\n"
    "         --templates, the report and dashboard templates in DIR\n"
    "queries  runs every query of FILE once against Prometheus (--url, else\n"
    "         PROMETHEUS_URL, else prometheus_url of the file)\n"
    "--strict counts warnings as errors\n"
    "\n"
    "Exit status: 0 no errors, 1 errors (or a failed query), 2 usage error.\n";

constexpr char kDefaultConfig[] = "config/config.yaml";

// Filled by ParseArgs, which leaves files with at least one entry when it succeeds. The optionals
// keep a flag that was not given apart from one given an empty value.
struct Options {
  std::string command;
  std::vector<std::string> files;
  bool strict = false;
  std::optional<std::string> templates;
  std::optional<std::string> url;
};

// Flags may come before or after the command, as --name value,
// --name=value or with a single dash.
bool ParseArgs(const std::vector<std::string>& args, Options* o, std::string* problem) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // A lone "-" is too short to be a flag and counts as a command or file name.
    if (a.size() > 1 && a[0] == '-') {
      std::string name = a.substr(a[1] == '-' ? 2 : 1);
      std::optional<std::string> value;
      // Splits at the first '=' only, so a value may hold more of them: "--url=x?a=b" gives the
      // name "url" and the value "x?a=b".
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      // An attached value wins; otherwise the next argument is consumed by advancing the loop's
      // own index, so the loop does not read it again as a command or file. That argument is taken
      // even when it starts with a dash.
      auto take = [&]() -> std::optional<std::string> {
        if (value) return value;
        if (i + 1 < args.size()) return args[++i];
        *problem = absl::StrFormat("flag needs an argument: -%s", name);
        return std::nullopt;
      };
      // The flag takes no value: "--strict=true" falls through to the undefined flag error.
      if (name == "strict" && !value) {
        o->strict = true;
      } else if (name == "templates") {
        if (!(o->templates = take())) return false;
      } else if (name == "url") {
        if (!(o->url = take())) return false;
      } else if (name == "h" || name == "help") {
        *problem = "";
        // False with an empty problem means help was asked for; Main tells it from a usage error
        // by that.
        return false;
      } else {
        *problem = absl::StrFormat("flag provided but not defined: -%s", name);
        return false;
      }
    } else if (o->command.empty()) {
      o->command = a;
    } else {
      o->files.push_back(a);
    }
  }
  // Checked after the loop, because flags that belong to one command may stand before its name.
  if (o->command != "config" && o->command != "queries") {
    *problem = o->command.empty() ? "no command given" : absl::StrFormat("unknown command %s", o->command);
    return false;
  }
  if (o->command == "queries" && o->files.size() > 1) {
    *problem = "queries takes one file";
    return false;
  }
  if (o->command == "config" && o->url) {
    *problem = "--url belongs to queries";
    return false;
  }
  if (o->command == "queries" && o->templates) {
    *problem = "--templates belongs to config";
    return false;
  }
  // Queries reads files.front() without a check and relies on this default.
  if (o->files.empty()) o->files.push_back(kDefaultConfig);
  return true;
}

// Prints the findings, counts them, and writes the summary line; returns
// the exit status.
int Report(const std::vector<Finding>& findings, bool strict, std::string_view what, std::ostream& out) {
  int errors = 0, warnings = 0;
  for (const Finding& f : findings) {
    // Strict mode raises the severity on a copy, before counting, so a lone warning prints as an
    // error and gives "1 error, 0 warnings: FAILED" and status 1. Info findings are printed but
    // counted in neither number.
    Finding shown = f;
    if (strict && shown.severity == Severity::kWarning) shown.severity = Severity::kError;
    if (shown.severity == Severity::kError) ++errors;
    if (shown.severity == Severity::kWarning) ++warnings;
    out << Format(shown) << "\n";
  }
  out << absl::StrFormat("%s: %d error%s, %d warning%s%s\n", what, errors, errors == 1 ? "" : "s", warnings,
                         warnings == 1 ? "" : "s", errors > 0 ? ": FAILED" : ": OK");
  return errors > 0 ? 1 : 0;
}

int Config(const Options& o, std::ostream& out) {
  std::vector<Finding> all;
  std::vector<std::string> refused;
  for (const std::string& file : o.files) {
    std::vector<Finding> f = CheckConfigFile(file);
    std::vector<Finding> notes = BandNotes(file);
    f.insert(f.end(), notes.begin(), notes.end());
    std::stable_sort(f.begin(), f.end(), [](const Finding& a, const Finding& b) { return a.line < b.line; });
    for (const Finding& x : f) {
      if (x.refuses) {
        refused.push_back(file);
        // One refusing finding is enough; stopping here names the file once in the summary.
        break;
      }
    }
    all.insert(all.end(), f.begin(), f.end());
  }
  if (o.templates) {
    std::vector<Finding> t = CheckTemplates(*o.templates);
    all.insert(all.end(), t.begin(), t.end());
  }
  std::string what = absl::StrFormat("checked %d configuration file%s%s", o.files.size(),
                                     o.files.size() == 1 ? "" : "s", o.templates ? " and the templates" : "");
  if (!refused.empty()) what += absl::StrFormat(" (the service refuses %s)", absl::StrJoin(refused, ", "));
  return Report(all, o.strict, what, out);
}

int Queries(const Options& o, std::ostream& out) {
  const std::string& file = o.files.front();
  config::SourceMap map;
  absl::StatusOr<config::Config> cfg = config::ReadConfig(file, &map);
  if (!cfg.ok()) {
    // The offline findings say why; queries need a file the service accepts.
    return Report(CheckConfigFile(file), o.strict, "no queries run", out);
  }
  // The flag outranks the environment, which outranks the file. This must be settled before
  // NewClient, which gets the configuration with the final address.
  if (o.url) {
    cfg->PrometheusURL = *o.url;
  } else if (std::optional<std::string> env = config::EnvironmentURL()) {
    cfg->PrometheusURL = *env;
  }
  absl::StatusOr<prometheus::Client> client = prometheus::NewClient(*cfg);
  if (!client.ok()) {
    Finding f{file, 0, Severity::kError,
              absl::StrFormat("initializing Prometheus client: %s", client.status().message())};
    return Report({f}, o.strict, "no queries run", out);
  }
  out << absl::StrFormat("%s: querying %s\n", file, url::Redacted(cfg->PrometheusURL));
  std::vector<Finding> findings = CheckQueries(file, *cfg, map, *client->API);
  int queries = 0, failed = 0;
  for (const config::MetricType& t : cfg->MetricTypes) queries += static_cast<int>(t.Metrics.size());
  for (const Finding& f : findings) {
    // Counts severities before Report applies strict, so a strict run with only warnings can say
    // "0 failed" and still end in FAILED.
    if (f.severity == Severity::kError) ++failed;
  }
  return Report(findings, o.strict, absl::StrFormat("ran %d quer%s, %d failed", queries, queries == 1 ? "y" : "ies", failed),
                out);
}

}  // namespace

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options o;
  std::string problem;
  if (!ParseArgs(args, &o, &problem)) {
    if (!problem.empty()) err << "promspect-check: " << problem << "\n";
    err << kUsage;
    // Help prints the same usage text to err but exits 0; a real problem exits 2.
    return problem.empty() ? 0 : 2;
  }
  return o.command == "config" ? Config(o, out) : Queries(o, out);
}

}  // namespace check
