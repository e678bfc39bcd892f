// message_figures SOURCE_DIR OUT_DIR [CHROMIUM]
//
// Builds a small report (3 checks, 6 rows) and one of 5,000 series (2,500
// per check, a quarter critical, a quarter warning, with a previous report
// to change from), publishes both into OUT_DIR/<small|big>/reports, writes
// every message beside them (mail.html, mail.txt, generic.json, slack.json,
// wecom.json) and prints their sizes; with CHROMIUM, also the time it takes
// to print each report page as PDF (limit 120 s).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "delivery/delivery.h"
#include "delivery/email.h"
#include "delivery/webhook.h"
#include "metrics/metrics.h"
#include "report/report.h"
#include "support/scripted_api.h"

namespace {

namespace fs = std::filesystem;

// Measures how large the delivery messages of one report get and how long its PDFs take, by
// passing made-up answers through the real collector, publisher and renderers. Check and Series
// supply configuration and samples, a scripted API hands them to the collector, and two
// collections in a row give the pair of snapshots that the messages compare. Publishing comes
// before the messages because the current snapshot takes the name of the published page. The PDF
// runs come last and need a browser.
config::MetricConfig Check(std::string name, std::string query, double threshold) {
  config::MetricConfig m;
  m.Name = std::move(name);
  m.Query = std::move(query);
  m.Threshold = threshold;
  m.Unit = "%";
  m.ThresholdType = "greater";
  m.Labels = {{"instance", "主机"}, {"mountpoint", "挂载点"}};
  return m;
}

std::vector<prometheus::Sample> Series(int n, double base) {
  std::vector<prometheus::Sample> out;
  for (int i = 0; i < n; ++i) {
    // Half normal, a quarter warning (80..90), a quarter critical (> 90).
    const double v = i % 2 == 0 ? 10.123456789 : (i % 4 == 1 ? base - 5.5 + i * 1e-4 : base + 3.3 + i * 1e-4);
    out.push_back({{{"instance", absl::StrCat("node-", i, ".dc1.example.com:9100")},
                    {"mountpoint", absl::StrCat("/data/volume-", i % 7)}},
                   v,
                   0});
  }
  return out;
}

// Binary mode leaves line ends alone, so the file holds the same bytes that Figures counts.
void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void Figures(const std::string& name, const std::string& source, const fs::path& out, int series,
             const std::string& chromium) {
  const fs::path dir = out / name;
  fs::create_directories(dir / "reports");
  config::Config c;
  c.ProjectName = "生产集群";
  c.ExternalURL = "https://promspect.example.com";
  c.MetricTypes = {{"主机", {Check("CPU 使用率", "cpu", 90), Check("内存使用率", "mem", 90)}},
                   {"磁盘", {Check("磁盘使用率", "disk", 90)}}};
  report::Dirs dirs;
  dirs.Reports = (dir / "reports").string();
  dirs.Templates = source + "/templates";
  // Shared with the API's lambda, so replacing an entry later changes what the next collection
  // sees without building a new API.
  auto answers = std::make_shared<std::map<std::string, std::vector<prometheus::Sample>>>();
  auto api = std::make_shared<support::ScriptedAPI>(
      [answers](const support::Call& call) -> absl::StatusOr<prometheus::QueryResult> {
        auto it = answers->find(call.query);
        // Nothing is ever stored under "mem", so that check gets an error instead of rows.
        if (it == answers->end()) return absl::UnavailableError("server error: 503");
        return support::VectorOf(it->second);
      });
  // Only cpu and disk return rows, so each gets half: 5000 gives 2500 apiece, and 6 gives 3, of
  // which i = 1 is a warning and none is critical.
  const int per_check = series / 2;
  (*answers)["cpu"] = Series(per_check, 88);
  (*answers)["disk"] = Series(per_check, 87);
  report::ReportData first = *metrics::NewCollector(api, c).CollectMetrics();
  // This first report only serves as the earlier state and is not published, so its group
  // statistics are filled in here before the snapshot.
  for (auto& [type, group] : first.MetricGroups) group.Stats = report::internal::ComputeStats(group);
  const delivery::Snapshot before = delivery::SnapshotOf(first, "inspection_report_0.html");
  (*answers)["cpu"] = Series(per_check, 89);
  // Alerting cpu values are now 1 higher than in the earlier snapshot, while disk repeats its own.
  // Statuses stay the same, since about 83.5 and 92.3 fall in the same bands as before.
  report::ReportData data = *metrics::NewCollector(api, c).CollectMetrics();
  absl::StatusOr<report::Published> published = report::Publish(data, dirs);
  // Without a published page there is nothing to link or print, so this size ends here and main
  // goes on to the next.
  if (!published.ok()) {
    std::fprintf(stderr, "publish: %s\n", std::string(published.status().message()).c_str());
    return;
  }
  const delivery::Snapshot s = delivery::SnapshotOf(data, published->PageName());
  const delivery::Changes changes = delivery::Compare(&before, s);
  const std::string url = delivery::ReportURL(c.ExternalURL, s);
  struct Out {
    std::string file;
    std::string text;
  };
  std::vector<Out> outs = {
      {"mail.html", delivery::EmailHTML(s, changes, url)},
      {"mail.txt", delivery::PlainSummary(s, changes, url)},
      {"generic.json", delivery::WebhookBody(s, changes, url)},
  };
  for (const char* t : {"slack.json", "wecom.json"}) {
    config::WebhookConfig hook;
    hook.URL = "http://x";
    hook.BodyTemplate = source + "/templates/webhook/" + t;
    // The name in t picks both the template and the output file. Rendering must succeed, as
    // dereferencing an error status ends the program.
    outs.push_back({t, *delivery::RenderWebhookBody(hook, s, changes, url)});
  }
  std::printf("%s report: %d series, %lld critical, %lld warning, %zu alerting changes\n", name.c_str(), series,
              static_cast<long long>(s.counts.critical), static_cast<long long>(s.counts.warning),
              changes.alerting.size());
  for (const Out& o : outs) {
    Write(dir / o.file, o.text);
    std::printf("  %-13s %8zu bytes\n", o.file.c_str(), o.text.size());
  }
  std::printf("  %-13s %8llu bytes\n", "report page", static_cast<unsigned long long>(fs::file_size(published->Page())));
  if (chromium.empty()) return;
  const absl::Time start = absl::Now();
  absl::StatusOr<std::string> pdf = delivery::RenderPDF(chromium, published->Page(), absl::Seconds(120));
  const absl::Duration took = absl::Now() - start;
  if (pdf.ok()) {
    Write(dir / "report.pdf", *pdf);
    std::printf("  PDF (whole)   %8zu bytes in %s\n", pdf->size(), absl::FormatDuration(took).c_str());
  } else {
    std::printf("  PDF (whole) failed after %s: %s\n", absl::FormatDuration(took).c_str(),
                std::string(pdf.status().message()).c_str());
  }
  // The page a report over kPrintAllRowsUpTo rows is printed from.
  const std::string reduced = (dir / "abnormal.html").string();
  if (absl::Status st = report::WriteAbnormalPage(data, dirs.Templates, "figures", reduced); !st.ok()) {
    std::printf("  abnormal page: %s\n", std::string(st.message()).c_str());
    return;
  }
  const absl::Time start2 = absl::Now();
  pdf = delivery::RenderPDF(chromium, reduced, absl::Seconds(120));
  const absl::Duration took2 = absl::Now() - start2;
  std::printf("  abnormal page %8llu bytes; PDF %s in %s\n", static_cast<unsigned long long>(fs::file_size(reduced)),
              pdf.ok() ? absl::StrCat(pdf->size(), " bytes").c_str() : std::string(pdf.status().message()).c_str(),
              absl::FormatDuration(took2).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: message_figures SOURCE_DIR OUT_DIR [CHROMIUM]\n");
    return 2;
  }
  const std::string chromium = argc > 3 ? argv[3] : "";
  Figures("small", argv[1], argv[2], 6, chromium);
  Figures("big", argv[1], argv[2], 5000, chromium);
  return 0;
}
