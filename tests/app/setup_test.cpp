// Start-up as the service does it: the configuration file read into a
// working client.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "app/app.h"
#include "gtest/gtest.h"
#include "absl/time/civil_time.h"
#include "support/fake_prometheus.h"
#include "support/files.h"

namespace app {
namespace {

// Points PROMETHEUS_URL, which wins over the file, at `url` for one scope.
class ScopedPrometheusURL {
 public:
  explicit ScopedPrometheusURL(const std::string& url) {
    if (const char* old = std::getenv("PROMETHEUS_URL")) old_ = old;
    ::setenv("PROMETHEUS_URL", url.c_str(), 1);
  }
  ~ScopedPrometheusURL() {
    if (old_) {
      ::setenv("PROMETHEUS_URL", old_->c_str(), 1);
    } else {
      ::unsetenv("PROMETHEUS_URL");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The client made at start-up keeps to the configured query limit.
TEST(Setup, ClientKeepsToQueryTimeout) {
  support::FakePrometheus prom([](const support::FakeRequest&) {
    support::FakeAnswer a = support::Json(support::VectorBody({}));
    a.delay = absl::Seconds(60);  // cut short when the fake stops
    return a;
  });
  ScopedPrometheusURL url(prom.url());
  const std::string path = testing::TempDir() + "setup_test_config.yaml";
  std::ofstream(path) << "project_name: p\nquery_timeout: 500ms\n";

  absl::StatusOr<SetupResult> setup_result = setup(path);
  ASSERT_TRUE(setup_result.ok()) << setup_result.status();
  absl::StatusOr<prometheus::QueryResult> r = setup_result->client.API->Query("up", absl::Now());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(std::string(r.status().message()),
            absl::StrFormat(R"(Post "%s/api/v1/query": timed out after 500ms (query_timeout))", prom.url()));
}

TEST(Setup, ListenAddress) {
  const struct {
    std::string configured;
    std::string address;
  } kCases[] = {
      {"", ":8091"},
      {"127.0.0.1", "127.0.0.1:8091"},
      {"[::1]", "[::1]:8091"},
      {"::1", "[::1]:8091"},
      {"localhost", "localhost:8091"},
  };
  for (const auto& c : kCases) {
    config::Config cfg;
    cfg.ListenAddress = c.configured;
    EXPECT_EQ(listenAddress(cfg, "8091"), c.address) << c.configured;
  }
}

// Where a restart takes the report schedule's last run from: the page
// modified last (not the one named last), its data file's collection start
// when that reads, and nothing but report pages counted.
TEST(Setup, NewestReportTime) {
  const absl::Time t0 = absl::FromUnixSeconds(1'780'000'000);
  const std::string kData = R"({"schema":1,"generated":"2026-05-28T12:00:05+08:00","project":"p","groups":[]})";
  struct File {
    std::string name, text;
    absl::Duration age;  // before t0
  };
  struct Case {
    std::string name;
    std::vector<File> files;
    std::optional<absl::Time> want;
  };
  const Case kCases[] = {
      {"no report", {{"notes.html", "x", absl::ZeroDuration()}, {"inspection_report_x.pdf", "x", absl::ZeroDuration()}},
       std::nullopt},
      {"the page modified last",
       {{"inspection_report_20260528_120000.html", "a", absl::Minutes(5)},
        {"inspection_report_20260101_000000.html", "b", absl::Minutes(1)},
        {"inspection_report_20260528_120000.json", kData, absl::Minutes(5)},
        {"later.txt", "c", absl::ZeroDuration()}},
       t0 - absl::Minutes(1)},
      {"its data file",
       {{"inspection_report_20260528_120000.html", "a", absl::Minutes(1)},
        {"inspection_report_20260528_120000.json", kData, absl::Minutes(1)}},
       absl::FromCivil(absl::CivilSecond(2026, 5, 28, 12, 0, 5), absl::FixedTimeZone(8 * 3600))},
      // What made a report counts where its data file says: the newest
      // scheduled one, past reports asked for since.
      {"the newest scheduled",
       {{"inspection_report_20260528_120000.html", "a", absl::Minutes(9)},
        {"inspection_report_20260528_120000.json",
         R"({"schema":1,"generated":"2026-05-28T12:00:05+08:00","trigger":"schedule","groups":[]})", absl::Minutes(9)},
        {"inspection_report_20260528_120500.html", "b", absl::Minutes(4)},
        {"inspection_report_20260528_120500.json",
         R"({"schema":1,"generated":"2026-05-28T12:05:00+08:00","trigger":"request","groups":[]})", absl::Minutes(4)}},
       absl::FromCivil(absl::CivilSecond(2026, 5, 28, 12, 0, 5), absl::FixedTimeZone(8 * 3600))},
      {"only reports asked for", 
       {{"inspection_report_20260528_120500.html", "b", absl::Minutes(4)},
        {"inspection_report_20260528_120500.json",
         R"({"schema":1,"generated":"2026-05-28T12:05:00+08:00","trigger":"request","groups":[]})", absl::Minutes(4)}},
       std::nullopt},
      {"a data file that does not read",
       {{"inspection_report_20260528_120000.html", "a", absl::Minutes(1)},
        {"inspection_report_20260528_120000.json", "{\"schema\":7}", absl::Minutes(1)}},
       t0 - absl::Minutes(1)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir("newest_report");
    for (const File& f : c.files) {
      support::WriteFile(dir.path() / f.name, f.text);
      const timespec times[2] = {absl::ToTimespec(t0 - f.age), absl::ToTimespec(t0 - f.age)};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / f.name).c_str(), times, 0), 0);
    }
    EXPECT_EQ(internal::NewestReportTime(dir.path().string()), c.want);
  }
  EXPECT_EQ(internal::NewestReportTime("/nonexistent/reports"), std::nullopt);
}

}  // namespace
}  // namespace app
