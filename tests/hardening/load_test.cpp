// Many report requests at once while the cleanup job deletes every report
// each second and other clients download whatever is listed: no crash, every
// request answered, no partial report ever served or left, no temporary file
// left behind.

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/fake_prometheus.h"
#include "support/http_client.h"
#include "support/service.h"

namespace {

using support::Fetch;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kConfig[] = R"(project_name: load
report_cleanup:
  enabled: true
  max_age: 0
  cron_schedule: "@every 1s"
metric_types:
  - type: CPU
    metrics:
      - name: cpu
        query: cpu_q
        threshold: 80
        labels:
          instance: 实例
      - name: load
        query: load_q
        threshold: 4
        labels:
          instance: 实例
)";

// A report as the repository's template renders it, whole.
bool CompleteReport(const std::string& page) {
  return page.rfind("<!DOCTYPE html>", 0) == 0 && page.size() > 16 &&
         page.compare(page.size() - 8, 8, "</html>\n") == 0 && page.find("</script>") != std::string::npos;
}

TEST(Load, ReportsCleanupAndDownloadsTogether) {
  constexpr int kReportClients = 50;
  constexpr int kDownloaders = 20;
  support::FakePrometheus prom([](const support::FakeRequest&) {
    support::FakeAnswer a = support::Json(support::VectorBody(
        {{{{"instance", "node-1:9100"}}, "42"}, {{{"instance", "node-2:9100"}}, "97.5"}}));
    a.delay = absl::Milliseconds(5);
    return a;
  });
  support::Service s("load", kConfig, prom.url());
  ASSERT_TRUE(s.started()) << s.Tail();
  ASSERT_TRUE(support::WaitFor([&] { return s.Log().find("报告清理") != std::string::npos; }, absl::Seconds(15)))
      << s.Tail();

  std::atomic<int> reports_done{0};
  std::atomic<int> downloads{0};
  std::vector<std::string> failures[kDownloaders + kReportClients];
  std::vector<std::thread> threads;
  for (int i = 0; i < kReportClients; ++i) {
    threads.emplace_back([&, i] {
      support::HttpAnswer a = Fetch(s.port(), i % 5 == 0 ? "POST" : "GET", "/getreport");
      if (a.status != 303 || a.Header("Location").rfind("/reports/inspection_report_", 0) != 0) {
        failures[i].push_back("getreport: " + a.raw.substr(0, 300));
      }
      ++reports_done;
    });
  }
  static const std::regex kLink(R"re(<a href="([^"]+)">)re");
  for (int d = 0; d < kDownloaders; ++d) {
    threads.emplace_back([&, d] {
      std::vector<std::string>& fail = failures[kReportClients + d];
      while (reports_done < kReportClients) {
        support::HttpAnswer listing = Fetch(s.port(), "GET", "/reports/");
        if (listing.status != 200) {
          fail.push_back("listing: " + listing.raw.substr(0, 300));
          continue;
        }
        for (std::sregex_iterator it(listing.body.begin(), listing.body.end(), kLink), end; it != end; ++it) {
          std::string name = (*it)[1];
          support::HttpAnswer file = Fetch(s.port(), "GET", "/reports/" + name);
          ++downloads;
          if (file.status == 404) continue;  // deleted since the listing
          if (file.status != 200) {
            fail.push_back(name + ": status " + std::to_string(file.status));
          } else if (!CompleteReport(file.body)) {
            // Under any name, final or the short-lived one before the rename.
            fail.push_back(name + ": partial report of " + std::to_string(file.body.size()) + " bytes");
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();

  for (const auto& list : failures) {
    for (const std::string& f : list) ADD_FAILURE() << f;
  }
  EXPECT_GT(downloads.load(), 0);
  ASSERT_TRUE(s.Running()) << s.Tail();
  EXPECT_TRUE(s.LogHas(0, "报告生成成功: reports/inspection_report_"));
  // The cleanup runs each second; reports made in the last one may wait for it.
  EXPECT_TRUE(support::WaitFor(
      [&] { return s.Log().find("已删除过期报告: reports/inspection_report_") != std::string::npos; },
      absl::Seconds(5)));
  EXPECT_THAT(s.Log(), Not(HasSubstr("Error generating report")));

  // What is left on disk: whole reports, nothing temporary.
  for (const auto& entry : std::filesystem::directory_iterator(s.dir() / "reports")) {
    std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    EXPECT_EQ(name.rfind("inspection_report_", 0), 0u);
    std::string page = support::ReadFile(entry.path());
    // The cleanup may have deleted it since the directory was listed.
    if (std::filesystem::exists(entry.path())) {
      EXPECT_TRUE(CompleteReport(page)) << page.size() << " bytes";
    }
  }
  EXPECT_TRUE(s.StopCleanly());
}

}  // namespace
