// promspect's own metrics as one instance holds them: each instance counts
// apart from every other, and the decorators count in the one they are given.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "observe/observe.h"
#include "support/files.h"
#include "support/scripted_api.h"

namespace observe {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A fixed time, which returns as 1781000000 in the next-run line below.
const absl::Time kAt = absl::FromUnixSeconds(1781000000);

// Each hook moves its series in the instance it is called on; another
// instance, made before and alive beside it, still shows the series at 0.
TEST(Metrics, EachInstanceCountsApart) {
  struct Case {
    std::string_view name;
    std::function<void(Metrics&)> hook;
    std::string_view moved;  // the line the hook writes
    // Empty where the series does not exist until a hook names it, because its label values, such
    // as a channel or a handler path, are not known before.
    std::string_view zero;   // the same series untouched
  };
  // In the "channels" row the moved line ends in 0: naming a channel creates its series before a
  // delivery has been made. The "report time" row passes a failed report, so its 2 seconds show
  // that failures add to the duration sum too.
  const Case kCases[] = {
      {"report", [](Metrics& m) { m.ReportFinished(Trigger::kSchedule, true, absl::Seconds(2), kAt); },
       R"(promspect_reports_total{result="success",trigger="schedule"} 1)",
       R"(promspect_reports_total{result="success",trigger="schedule"} 0)"},
      {"report time", [](Metrics& m) { m.ReportFinished(Trigger::kRequest, false, absl::Seconds(2), kAt); },
       R"(promspect_report_duration_seconds_sum{trigger="request"} 2)",
       R"(promspect_report_duration_seconds_sum{trigger="request"} 0)"},
      {"rows", [](Metrics& m) { m.LatestReportRows(3, 5, 40); }, R"(promspect_report_rows{status="warning"} 5)",
       R"(promspect_report_rows{status="warning"} 0)"},
      {"delivery", [](Metrics& m) { m.DeliveryFinished("email:0", false, kAt); },
       R"(promspect_deliveries_total{channel="email:0",result="failure"} 1)", ""},
      {"channels", [](Metrics& m) { m.DeliveryChannels({"webhook:1"}); },
       R"(promspect_deliveries_total{channel="webhook:1",result="success"} 0)", ""},
      {"skipped run", [](Metrics& m) { m.ScheduleRun(Job::kCleanup, RunResult::kSkipped); },
       R"(promspect_schedule_runs_total{job="cleanup",result="skipped"} 1)",
       R"(promspect_schedule_runs_total{job="cleanup",result="skipped"} 0)"},
      {"next run", [](Metrics& m) { m.ScheduleNextRun(Job::kReport, kAt); },
       R"(promspect_schedule_next_run_timestamp_seconds{job="report"} 1781000000)",
       R"(promspect_schedule_next_run_timestamp_seconds{job="report"} 0)"},
      {"cleanup", [](Metrics& m) { m.CleanupRemovedFiles(3); }, "promspect_cleanup_removed_files_total 3",
       "promspect_cleanup_removed_files_total 0"},
      {"cache", [](Metrics& m) { m.DashboardCacheLookups(2, 5); }, "promspect_dashboard_cache_misses_total 5",
       "promspect_dashboard_cache_misses_total 0"},
      {"query", [](Metrics& m) { m.QueryFinished("range", "timeout", absl::Milliseconds(30)); },
       R"(promspect_queries_total{kind="range",result="timeout"} 1)",
       R"(promspect_queries_total{kind="range",result="timeout"} 0)"},
      {"request", [](Metrics& m) { m.HttpRequestServed("/status", 503); },
       R"(promspect_http_requests_total{code="503",handler="/status"} 1)", ""},
      {"reload", [](Metrics& m) { m.ConfigLoaded(true, kAt); }, "promspect_config_last_reload_successful 1",
       "promspect_config_last_reload_successful 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Made first and kept alive, so that state shared between instances would show up in its text.
    Metrics other;
    Metrics metrics;
    c.hook(metrics);
    const std::string text = metrics.Exposition();
    const std::string untouched = other.Exposition();
    // The newlines on both sides make this a match of a whole line; without the last one a value
    // of 1 would also match 10.
    EXPECT_THAT(text, HasSubstr("\n" + std::string(c.moved) + "\n"));
    EXPECT_THAT(untouched, Not(HasSubstr("\n" + std::string(c.moved) + "\n")));
    if (!c.zero.empty()) {
      EXPECT_THAT(untouched, HasSubstr("\n" + std::string(c.zero) + "\n"));
    }
  }
}

// The high-availability series appear in the instance that enabled them,
// once however often it did, and etcd requests count only from then on.
TEST(Metrics, HighAvailabilitySeriesOnlyWhereEnabled) {
  Metrics plain;
  Metrics ha;
  ha.EtcdRequest(true);  // before HAEnabled: not counted anywhere
  ha.HAEnabled();
  ha.HAEnabled();
  // Two failures and no success since HAEnabled, so success stays 0 although one was reported
  // before it.
  ha.EtcdRequest(false);
  ha.EtcdRequest(false);
  plain.EtcdRequest(false);

  const std::string text = ha.Exposition();
  EXPECT_THAT(text, HasSubstr("\npromspect_ha_enabled 1\n"));
  EXPECT_THAT(text, HasSubstr("\npromspect_ha_etcd_requests_total{result=\"success\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("\npromspect_ha_etcd_requests_total{result=\"failure\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("\npromspect_schedule_runs_total{job=\"cleanup\",result=\"no_quorum\"} 0\n"));
  // Counts the TYPE lines of this family, as registering it again on the second HAEnabled would
  // give two. Each search starts one character past the last hit, or it would find the same one
  // forever. The space at the end keeps out longer names with the same beginning.
  size_t families = 0;
  for (size_t at = text.find("# TYPE promspect_ha_enabled "); at != std::string::npos;
       at = text.find("# TYPE promspect_ha_enabled ", at + 1)) {
    ++families;
  }
  EXPECT_EQ(families, 1u);

  const std::string without = plain.Exposition();
  EXPECT_FALSE(absl::StrContains(without, "promspect_ha_")) << without;
  // Looked for by itself because the prefix search does not cover label values in other series,
  // such as no_quorum above, which stands in promspect_schedule_runs_total.
  EXPECT_FALSE(absl::StrContains(without, "skipped_peer")) << without;
}

// The report pages of the measured directory are counted by the instance
// that was told where they are; another counts none.
TEST(Metrics, ReportsStoredOnlyWhereMeasured) {
  support::TempDir dir("observe");
  // These 5 bytes and the 3 of b.html make the 8 expected below; with the 12 of notes.txt it would
  // be 3 files and 20 bytes.
  support::WriteFile(dir.path() / "a.html", "12345");
  support::WriteFile(dir.path() / "b.html", "123");
  support::WriteFile(dir.path() / "notes.txt", "not a report");
  Metrics metrics;
  Metrics other;
  metrics.MeasureReportsIn(dir.path().string(), [](std::string_view name) { return name.ends_with(".html"); });
  const std::string text = metrics.Exposition();
  EXPECT_THAT(text, HasSubstr("\npromspect_reports_stored 2\n"));
  EXPECT_THAT(text, HasSubstr("\npromspect_reports_stored_bytes 8\n"));
  EXPECT_THAT(other.Exposition(), HasSubstr("\npromspect_reports_stored 0\n"));
}

// The decorators count in the instance they are given; without one they
// are what they decorate.
TEST(Decorators, CountInTheGivenMetrics) {
  auto api = std::make_shared<support::ScriptedAPI>(
      [](const support::Call& c) -> absl::StatusOr<prometheus::QueryResult> {
        if (c.query == "fail") return absl::UnavailableError("no answer");
        return support::VectorOf({});
      });
  // Null metrics give back the very same pointer, so a caller without metrics has no wrapper in
  // between.
  EXPECT_EQ(Instrument(api, nullptr), api);
  Metrics metrics;
  std::shared_ptr<const prometheus::PrometheusAPI> counted = Instrument(api, &metrics);
  ASSERT_NE(counted, api);
  EXPECT_TRUE(counted->Query("up", kAt).ok());
  EXPECT_FALSE(counted->QueryRange("fail", prometheus::Range{kAt, kAt + absl::Hours(1), absl::Minutes(1)}).ok());
  // Both calls, the failed one too, reach the API once; the wrapper neither retries nor answers by
  // itself.
  EXPECT_EQ(api->calls().size(), 2u);

  int served = 0;
  // Captures served by reference, so wrapped copies of this handler still count in the one
  // variable.
  http::Handler plain = [&served](const http::Request&, http::Response& w) {
    ++served;
    w.SetStatus(404);
  };
  http::Handler handler = InstrumentHandler("/x", plain, &metrics);
  http::Request request;
  http::Response response;
  // The code label has to come from the response after the inner handler ran, since it is that
  // handler that sets 404.
  handler(request, response);
  // Runs the plain handler without counting, so served reaches 2 while "/y" gets no series.
  InstrumentHandler("/y", plain, nullptr)(request, response);
  EXPECT_EQ(served, 2);

  const std::string text = metrics.Exposition();
  // The one range query failed and still has a duration count of 1, so failures are timed too.
  for (std::string_view line : {R"(promspect_queries_total{kind="instant",result="success"} 1)",
                                R"(promspect_queries_total{kind="range",result="other"} 1)",
                                R"(promspect_query_duration_seconds_count{kind="range"} 1)",
                                R"(promspect_http_requests_total{code="404",handler="/x"} 1)"}) {
    EXPECT_THAT(text, HasSubstr("\n" + std::string(line) + "\n"));
  }
  EXPECT_THAT(text, Not(HasSubstr("handler=\"/y\"")));
}

}  // namespace
}  // namespace observe
