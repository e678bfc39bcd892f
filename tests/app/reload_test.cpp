// Reloading the configuration while collections and scheduled runs go on:
// each keeps the configuration it started with, whole.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "app/app.h"
#include "base/log/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/fake_prometheus.h"
#include "support/files.h"
#include "support/process.h"
#include "support/service.h"

namespace app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Generation `n` of the configuration: every field that a torn read could
// mix up names `n`.
std::string Generation(int n, const std::string& url, const std::string& extra = "") {
  // `extra` is pasted between two top-level keys, so it has to be whole lines, each with its own
  // newline. For n = 3 the text holds p3, t3, m3 and q3, which lets a reader work out every other
  // name from the project name alone.
  return absl::StrCat("prometheus_url: ", url, "\nproject_name: p", n, "\n", extra,
                      "metric_types:\n  - type: t", n, "\n    metrics:\n      - name: m", n, "\n        query: q", n,
                      "\n");
}

class ReloadTest : public ::testing::Test {
 protected:
  // The last argument, 1, replaces a value inherited from the shell; with 0 a developer's own
  // setting would stay in place.
  void SetUp() override { ::setenv("PROMETHEUS_URL", "", 1); }  // the file's address counts

  std::string path() const { return (dir_.path() / "config/config.yaml").string(); }
  void Write(const std::string& text) const { support::WriteFile(path(), text); }

  // Named after the running test, so that tests of this fixture do not share files. It is declared
  // first because `dirs_` is built from it.
  const support::WorkDir dir_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  const report::Dirs dirs_{(dir_.path() / "reports").string(), (dir_.path() / "templates").string()};
  // Four places at once, with up to kMaxWaitingRequests callers waiting for one.
  limit::Limiter collections_{4, kMaxWaitingRequests};
  logging::Capture log_;
};

// Readers and collections on other threads while the configuration is
// swapped over and over: every snapshot is one whole generation, and a
// collection queries and names its report by the generation it took.
TEST_F(ReloadTest, SnapshotsStayWholeWhileReloading) {
  // The one sample carries the query text as its label `q`, so each successful query yields
  // exactly one row, whatever the generation.
  support::FakePrometheus prom([](const support::FakeRequest& r) {
    return support::Json(support::VectorBody({{{{"q", r.params.at("query")}}, "1"}}));
  });
  Write(Generation(0, prom.url()));
  absl::StatusOr<std::shared_ptr<const app::Generation>> initial = Load(path());
  ASSERT_TRUE(initial.ok()) << initial.status();
  Runtime runtime(path(), *initial, {collections_, dirs_});
  // Asked anew on each pass of the threads below, this gives the generation in force at that
  // moment.
  const Current current = runtime.AsCurrent();

  std::atomic<bool> done{false};
  std::atomic<int> collected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop goes on changing it; the rest is captured by reference, which
    // holds because the threads are joined before these locals go away.
    threads.emplace_back([&, t] {
      while (!done.load()) {
        // The shared pointer is held for the whole pass. `c` refers into the generation it owns,
        // so without it a reload could free the configuration while it is being read.
        const std::shared_ptr<const app::Generation> loaded = current();
        const config::Config& c = loaded->config;
        // "p17" gives "17", so the type must be t17, the metric m17 and the query q17; a mixture
        // of two generations fails one of the comparisons.
        const std::string n = c.ProjectName.substr(1);
        // Inside the lambda a failed ASSERT ends this thread only. It also keeps the `[0]` below
        // from indexing an empty list.
        ASSERT_EQ(c.MetricTypes.size(), 1u);
        EXPECT_EQ(c.MetricTypes[0].Type, "t" + n);
        EXPECT_EQ(c.MetricTypes[0].Metrics.at(0).Query, "q" + n);
        // Addresses are compared, not contents: the collector has to point at the configuration of
        // its own generation, not at an equal copy or a newer one.
        EXPECT_EQ(loaded->collector.config, &c);
        // Threads 0 and 2 only read, so they take snapshots in quick succession; threads 1 and 3
        // go on to collect over HTTP, which gives reloads time to land in the middle of a run.
        if (t % 2 == 0) continue;
        absl::StatusOr<report::ReportData> data = loaded->collector.CollectMetrics();
        ASSERT_TRUE(data.ok());
        EXPECT_EQ(data->Project, c.ProjectName);
        // Both lookups use names from the snapshot, so a report built from another generation
        // would not have them.
        const auto& rows = data->MetricGroups.at("t" + n).MetricsByName.at("m" + n);
        ASSERT_EQ(rows.size(), 1u);
        ++collected;
      }
    });
  }
  // Only this thread writes the file, and each write is finished before its reload reads it.
  for (int n = 1; n <= 40; ++n) {
    Write(Generation(n, prom.url()));
    ASSERT_TRUE(runtime.Reload().ok());
  }
  // The forty reloads may be over before the collecting threads get far. Waiting for ten finished
  // collections keeps the test from passing without having exercised them.
  EXPECT_TRUE(support::WaitFor([&] { return collected.load() >= 10; }, absl::Seconds(30)));
  // Has to come before the joins, since the threads loop until they see it.
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(runtime.current()->config.ProjectName, "p40");
}

// A scheduled report in progress across a reload: the new schedule skips
// its job until that run ends, the run finishes with the old project, and
// the next run uses the new one.
TEST_F(ReloadTest, ScheduledRunInProgressKeepsItsConfiguration) {
  absl::Notification release;
  // Only generation 1 asks q1, so its run hangs inside the query until released, while q2 is
  // answered at once with an empty result.
  support::FakePrometheus prom([&release](const support::FakeRequest& r) {
    if (r.params.at("query") == "q1") release.WaitForNotification();
    return support::Json(support::VectorBody({}));
  });
  // Frees the q1 handler when a failed ASSERT leaves the test early. The check is needed because a
  // Notification may be notified only once, and the normal path below has already done so.
  absl::Cleanup unblock = [&release] {
    if (!release.HasBeenNotified()) release.Notify();
  };
  Write(Generation(1, prom.url(), "cron_schedule: \"@every 1s\"\n"));
  absl::StatusOr<std::shared_ptr<const app::Generation>> initial = Load(path());
  ASSERT_TRUE(initial.ok()) << initial.status();
  Runtime runtime(path(), *initial, {collections_, dirs_});
  runtime.StartSchedules();
  // The first request can only be q1, so once it is counted the old run is known to be stuck in
  // its query when the reload comes.
  ASSERT_TRUE(support::WaitFor([&] { return prom.RequestCount() > 0; }, absl::Seconds(10)));

  Write(Generation(2, prom.url(), "cron_schedule: \"@every 1s\"\n"));
  // Returns although the old run is still blocked: a reload does not wait for runs in progress.
  ASSERT_TRUE(runtime.Reload().ok());
  // Cleared after the reload, so that a skip logged by the old schedule's ticks cannot be taken
  // for one by the new schedule.
  log_.Clear();
  ASSERT_TRUE(support::WaitFor([&] { return log_.Text().find("跳过定时任务[report]") != std::string::npos; },
                               absl::Seconds(10)))
      << log_.Text();
  // Neither run can have finished here: the old one is still held, and the new one is being
  // skipped.
  EXPECT_THAT(log_.Text(), Not(HasSubstr("定时任务成功生成报告")));

  release.Notify();
  // Looks through the reports on disk for the project in the page title. The blank after the name
  // makes it match whole, so "p1" is not found in "p10".
  auto written = [&](const std::string& project) {
    for (const auto& e : std::filesystem::directory_iterator(dirs_.Reports)) {
      if (support::ReadFile(e.path()).find("<title>" + project + " ") != std::string::npos) return true;
    }
    return false;
  };
  // This file appears only after the reload, yet bears the old project name; p2 then follows from
  // a later tick.
  EXPECT_TRUE(support::WaitFor([&] { return written("p1"); }, absl::Seconds(10)));
  EXPECT_TRUE(support::WaitFor([&] { return written("p2"); }, absl::Seconds(10)));
  runtime.Stop();
}

// A reload that fails changes nothing; one after Stop is refused.
TEST_F(ReloadTest, FailedReloadKeepsTheConfigurationInForce) {
  // No collection runs in this test, so nothing has to answer at this address.
  Write(Generation(1, "http://127.0.0.1:1"));
  absl::StatusOr<std::shared_ptr<const app::Generation>> initial = Load(path());
  ASSERT_TRUE(initial.ok()) << initial.status();
  Runtime runtime(path(), *initial, {collections_, dirs_});
  struct Case {
    std::string file;
    std::string error;
  };
  // The rows fail at different stages: the first while the YAML is parsed, the others while the
  // Prometheus client is made from the address. `error` is only the start of the message, as the
  // parser's own wording follows it.
  const Case kCases[] = {
      {"project_name: [", "loading config: parsing config file: yaml: line "},
      {"prometheus_url: \"http://host:port/\"\n", "initializing Prometheus client: creating prometheus client: "},
      // A password is masked in the reply and the log, whatever the fault.
      {"prometheus_url: \"ht tp://ops:S3CRET@host:9090\"\n",
       "initializing Prometheus client: creating prometheus client: parse \"ht tp://ops:xxxxx@host:9090\": "},
      {"prometheus_url: \"ops:S3CRET@host:9090\"\n",
       "initializing Prometheus client: prometheus_url \"ops:xxxxx@host:9090\" has no scheme and host"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    Write(c.file);
    // Leaves only this reload's messages for the password check and for `back()` below.
    log_.Clear();
    absl::Status s = runtime.Reload();
    EXPECT_THAT(std::string(s.message()), testing::StartsWith(c.error));
    EXPECT_THAT(std::string(s.message()) + log_.Text(), testing::Not(testing::HasSubstr("S3CRET")));
    // Compares pointers: the very same generation stays in force, not one loaded again with equal
    // contents.
    EXPECT_EQ(runtime.current(), *initial);
    // Last, after what loading wrote (the address line once the file parsed).
    ASSERT_FALSE(log_.Messages().empty());
    EXPECT_THAT(log_.Messages().back(), testing::StartsWith("Error reloading config: " + c.error));
  }
  // With no file the failure comes at the reading step, before any parsing.
  std::filesystem::remove(path());
  EXPECT_THAT(std::string(runtime.Reload().message()),
              testing::StartsWith("loading config: reading config file: open "));
  runtime.Stop();
  // The file is valid again, so the refusal can only come from the earlier Stop.
  Write(Generation(2, "http://127.0.0.1:1"));
  EXPECT_EQ(runtime.Reload().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(runtime.current(), *initial);
}

// Every restart-only key is named when it differs from start-up's, and only
// then; keys a reload applies are never named.
TEST(RestartOnly, NamesEachKeyThatDiffers) {
  using Change = void (*)(config::Config&);
  struct Case {
    std::string name;
    Change change;
    std::vector<std::string_view> want;
  };
  const Case kCases[] = {
      {"nothing", [](config::Config&) {}, {}},
      {"listen_address", [](config::Config& c) { c.ListenAddress = "127.0.0.1"; }, {"listen_address"}},
      {"max_concurrent_collections", [](config::Config& c) { c.MaxConcurrentCollections = 9; },
       {"max_concurrent_collections"}},
      {"web_config_file", [](config::Config& c) { c.WebConfigFile = "web.yml"; }, {"web_config_file"}},
      {"reports_dir", [](config::Config& c) { c.ReportsDir = "/var/lib/promspect/reports"; }, {"reports_dir"}},
      {"web_read_timeout", [](config::Config& c) { c.WebReadTimeout = absl::Seconds(3); }, {"web_read_timeout"}},
      {"web_read_header_timeout", [](config::Config& c) { c.WebReadHeaderTimeout = absl::Seconds(3); },
       {"web_read_header_timeout"}},
      {"high_availability", [](config::Config& c) { c.HighAvailability.LeaseTTL = absl::Seconds(30); },
       {"high_availability"}},
      {"all three, in list order",
       [](config::Config& c) {
         // Set in a different order from the one expected: web_config_file is changed first but
         // reported last, so the result follows the key list and not the order of the changes.
         c.WebConfigFile = "web.yml";
         c.ListenAddress = "::1";
         c.MaxConcurrentCollections = 1;
       },
       {"listen_address", "max_concurrent_collections", "web_config_file"}},
      {"reloadable keys only",
       [](config::Config& c) {
         c.ProjectName = "other";
         c.ReportJSON = true;
         c.ExternalURL = "https://x";
         c.Delivery.Webhooks = {{"http://127.0.0.1:1/", "", ""}};
         c.QueryConcurrency = 8;
         c.EnableLifecycle = true;
       },
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both sides start from the defaults, so whatever differs was put there by the row's change.
    const config::Config running;
    config::Config loaded;
    c.change(loaded);
    EXPECT_EQ(internal::RestartOnlyChanges(running, loaded), c.want);
  }
  // Pins the whole list and its order; a key added to or removed from it has to be changed here
  // too.
  EXPECT_EQ(RestartOnlyKeys(),
            (std::vector<std::string_view>{"listen_address", "max_concurrent_collections", "web_config_file",
                                           "web_read_timeout", "web_read_header_timeout", "web_max_connections",
                                           "templates_dir",
                                           "reports_dir", "high_availability"}));
}

}  // namespace
}  // namespace app
