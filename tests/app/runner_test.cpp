// One runner per job: whoever starts a run (a schedule's tick, a takeover of
// another replica's due time), one run at a time.

#include <atomic>
#include <string>

#include "absl/synchronization/notification.h"
#include "app/app.h"
#include "base/log/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "observe/hooks.h"

namespace app {
namespace {

using ::testing::HasSubstr;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A run started on the runner's thread holds it: a tick and a takeover that
// come meanwhile are skipped, logged and counted as overlaps; once it ended
// either may run; after Stop nothing starts, silently.
TEST(JobRunner, OneRunAtATimeWhoeverStartsIt) {
  logging::Capture log;
  observe::Metrics metrics;
  JobRunner runner(observe::Job::kReport, &metrics);
  absl::Notification started, release;
  std::atomic<int> ran{0};
  ASSERT_TRUE(runner.Start([&] {
    started.Notify();
    release.WaitForNotification();
    ++ran;
  }));
  started.WaitForNotification();
  EXPECT_FALSE(runner.Start([&] { ++ran; }));  // a tick
  EXPECT_FALSE(runner.Run([&] { ++ran; }));    // a takeover
  EXPECT_EQ(Count(log.Text(), "跳过定时任务[report]: 上一次运行仍在进行（开始于 "), 2) << log.Text();
  EXPECT_THAT(metrics.Exposition(), HasSubstr("promspect_schedule_runs_total{job=\"report\",result=\"skipped\"} 2\n"));

  release.Notify();
  runner.WaitIdle();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(runner.Run([&] { ++ran; }));
  EXPECT_TRUE(runner.Start([&] { ++ran; }));
  runner.WaitIdle();
  EXPECT_EQ(ran, 3);

  runner.Stop();
  log.Clear();
  EXPECT_FALSE(runner.Start([&] { ++ran; }));
  EXPECT_FALSE(runner.Run([&] { ++ran; }));
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace app
