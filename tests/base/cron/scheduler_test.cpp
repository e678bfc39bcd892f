#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/cron/cron.h"
#include "gtest/gtest.h"

namespace cron {
namespace {

// Generous bound on waits for other threads; reached only when a test fails.
constexpr absl::Duration kPatience = absl::Seconds(30);

// Time moves only when the test sets it. Each SleepUntil call is counted, so
// a test can wait until the loop has gone to sleep and see until when.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(absl::Time now) : now_(now) {}

  absl::Time Now() override {
    absl::MutexLock lock(&mu_);
    return now_;
  }

  bool SleepUntil(absl::Time deadline, const std::atomic<bool>& stop) override {
    absl::MutexLock lock(&mu_);
    deadlines_.push_back(deadline);
    const auto woken = [&] { return now_ >= deadline || stop.load(); };
    mu_.Await(absl::Condition(&woken));
    return !stop.load();
  }

  void Wake() override {
    absl::MutexLock lock(&mu_);  // releasing re-evaluates the sleepers' conditions
  }

  void Set(absl::Time t) {
    absl::MutexLock lock(&mu_);
    now_ = t;
  }

  // The deadline of the n-th sleep (from 1) once the loop has begun it.
  absl::Time AwaitSleep(size_t n) {
    absl::MutexLock lock(&mu_);
    const auto begun = [&] { return deadlines_.size() >= n; };
    if (!mu_.AwaitWithTimeout(absl::Condition(&begun), kPatience)) {
      ADD_FAILURE() << "the loop never began sleep " << n;
      return absl::InfinitePast();
    }
    return deadlines_[n - 1];
  }

  size_t Sleeps() {
    absl::MutexLock lock(&mu_);
    return deadlines_.size();
  }

 private:
  absl::Mutex mu_;
  absl::Time now_ ABSL_GUARDED_BY(mu_);
  std::vector<absl::Time> deadlines_ ABSL_GUARDED_BY(mu_);
};

// Shared with detached runs, which may outlive a failing test's locals.
struct Runs {
  absl::Mutex mu;
  int started ABSL_GUARDED_BY(mu) = 0;
  int finished ABSL_GUARDED_BY(mu) = 0;
  bool release ABSL_GUARDED_BY(mu) = true;

  // Waits until `count` reaches `want`; false after kPatience.
  bool Await(const int& count, int want) {
    absl::MutexLock lock(&mu);
    const auto reached = [&] {
      mu.AssertHeld();
      return count >= want;
    };
    return mu.AwaitWithTimeout(absl::Condition(&reached), kPatience);
  }
};

// Runs that wait, once started, until the test sets `release`.
std::shared_ptr<Runs> HeldRuns() {
  auto runs = std::make_shared<Runs>();
  absl::MutexLock lock(&runs->mu);
  runs->release = false;
  return runs;
}

std::function<void()> Job(const std::shared_ptr<Runs>& runs) {
  return [runs] {
    absl::MutexLock lock(&runs->mu);
    ++runs->started;
    runs->mu.Await(absl::Condition(&runs->release));
    ++runs->finished;
  };
}

// Waits until the scheduler has seen its run end (after the job returned),
// so that the next due time runs instead of being skipped.
void AwaitRunEnded(const Scheduler& scheduler) {
  while (scheduler.RunInProgress()) std::this_thread::yield();
}

absl::Time At(std::string_view rfc3339) {
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, std::string(rfc3339), &t, &err)) {
    ADD_FAILURE() << "bad time in table: " << rfc3339 << ": " << err;
  }
  return t;
}

TEST(Scheduler, WakesRunOnceAndSleepAgain) {
  struct Step {
    std::string_view set;         // the clock moves here (often past the deadline)
    std::string_view next_sleep;  // the loop then runs once and sleeps until here
  };
  struct Case {
    std::string_view expr;
    std::string_view start;
    std::string_view first_sleep;
    std::vector<Step> steps;
  };
  const Case kCases[] = {
      {"TZ=UTC */15 * * * *",
       "2024-01-15T10:00:00Z",
       "2024-01-15T10:15:00Z",
       {{"2024-01-15T10:15:00Z", "2024-01-15T10:30:00Z"},
        // Clock set forward past four run times: one run, no catching up.
        {"2024-01-15T11:07:30Z", "2024-01-15T11:15:00Z"},
        // Woken late: the next time counts from the waking moment.
        {"2024-01-15T11:15:00.5Z", "2024-01-15T11:30:00Z"}}},
      {"CRON_TZ=America/New_York 0 9 * * mon-fri",
       "2024-01-12T09:00:00-05:00",
       "2024-01-15T09:00:00-05:00",
       {{"2024-01-20T12:00:00-05:00", "2024-01-22T09:00:00-05:00"}}},
      {"@every 1h30m",
       "2024-01-15T10:00:00.7Z",
       "2024-01-15T11:30:00Z",
       {{"2024-01-15T11:30:00.25Z", "2024-01-15T13:00:00Z"},
        {"2024-01-15T17:00:05.5Z", "2024-01-15T18:30:05Z"}}},
      {"@every 500ms",
       "2024-01-15T10:00:00.3Z",
       "2024-01-15T10:00:01Z",
       {{"2024-01-15T10:00:01Z", "2024-01-15T10:00:02Z"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    auto runs = std::make_shared<Runs>();
    FakeClock clock(At(c.start));
    Scheduler scheduler(clock);
    ASSERT_TRUE(scheduler.AddFunc(c.expr, Job(runs)).ok());
    scheduler.Start();
    EXPECT_EQ(clock.AwaitSleep(1), At(c.first_sleep));
    int step = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.set);
      ++step;
      AwaitRunEnded(scheduler);
      clock.Set(At(s.set));
      EXPECT_EQ(clock.AwaitSleep(step + 1), At(s.next_sleep));
      ASSERT_TRUE(runs->Await(runs->finished, step));
      absl::MutexLock lock(&runs->mu);
      EXPECT_EQ(runs->started, step);
    }
    EXPECT_EQ(clock.Sleeps(), c.steps.size() + 1);
  }
}

// The job is told the time that came due, not the moment the loop woke, so
// that processes woken a little apart name the same time.
TEST(Scheduler, JobIsToldItsDueTime) {
  FakeClock clock(At("2024-01-15T10:00:00.7Z"));
  Scheduler scheduler(clock);
  absl::Mutex mu;
  std::vector<absl::Time> dues;
  absl::StatusOr<std::unique_ptr<Schedule>> every = ParseAligned("@every 2s");
  ASSERT_TRUE(every.ok());
  ASSERT_TRUE(scheduler
                  .AddFunc(*std::move(every),
                           [&](absl::Time due) {
                             absl::MutexLock lock(&mu);
                             dues.push_back(due);
                           })
                  .ok());
  scheduler.Start();
  EXPECT_EQ(clock.AwaitSleep(1), At("2024-01-15T10:00:02Z"));
  clock.Set(At("2024-01-15T10:00:02.4Z"));
  EXPECT_EQ(clock.AwaitSleep(2), At("2024-01-15T10:00:04Z"));
  AwaitRunEnded(scheduler);
  absl::MutexLock lock(&mu);
  EXPECT_EQ(dues, std::vector<absl::Time>{At("2024-01-15T10:00:02Z")});
}

TEST(Scheduler, ClockSetBackBeforeTheDeadlineKeepsSleeping) {
  auto runs = std::make_shared<Runs>();
  FakeClock clock(At("2024-01-15T10:30:00Z"));
  Scheduler scheduler(clock);
  ASSERT_TRUE(scheduler.AddFunc("TZ=UTC 0 * * * *", Job(runs)).ok());
  scheduler.Start();
  EXPECT_EQ(clock.AwaitSleep(1), At("2024-01-15T11:00:00Z"));
  clock.Set(At("2024-01-15T09:00:00Z"));
  clock.Set(At("2024-01-15T10:59:59.999Z"));
  clock.Set(At("2024-01-15T11:00:00Z"));
  EXPECT_EQ(clock.AwaitSleep(2), At("2024-01-15T12:00:00Z"));
  ASSERT_TRUE(runs->Await(runs->finished, 1));
  absl::MutexLock lock(&runs->mu);
  EXPECT_EQ(runs->started, 1);
}

// A time that comes due while the previous run goes on is skipped and
// reported with that run's start; the next time after it ends runs again.
TEST(Scheduler, SkipsWhileARunIsInProgress) {
  auto runs = HeldRuns();
  const absl::Time start = At("2024-01-15T10:00:00Z");
  FakeClock clock(start);
  Scheduler scheduler(clock);
  ASSERT_TRUE(scheduler.AddFunc("@every 1s", Job(runs)).ok());
  std::vector<absl::Time> skipped;  // written by the loop thread only
  scheduler.OnSkip([&skipped](absl::Time since) { skipped.push_back(since); });
  scheduler.Start();
  EXPECT_EQ(clock.AwaitSleep(1), start + absl::Seconds(1));
  clock.Set(start + absl::Seconds(1));
  ASSERT_TRUE(runs->Await(runs->started, 1));
  for (int i = 2; i <= 3; ++i) {
    EXPECT_EQ(clock.AwaitSleep(i), start + absl::Seconds(i));
    clock.Set(start + absl::Seconds(i));
  }
  EXPECT_EQ(clock.AwaitSleep(4), start + absl::Seconds(4));  // the loop is past both skips
  EXPECT_EQ(skipped, std::vector<absl::Time>(2, start + absl::Seconds(1)));
  {
    absl::MutexLock lock(&runs->mu);
    EXPECT_EQ(runs->started, 1);
    runs->release = true;
  }
  ASSERT_TRUE(runs->Await(runs->finished, 1));
  AwaitRunEnded(scheduler);
  clock.Set(start + absl::Seconds(4));
  ASSERT_TRUE(runs->Await(runs->finished, 2));
  EXPECT_EQ(clock.AwaitSleep(5), start + absl::Seconds(5));
  EXPECT_EQ(skipped.size(), 2u);
}

// Destroying the scheduler waits for the run in progress: nothing it uses
// may go away under it.
TEST(Scheduler, DestructionWaitsForTheRunInProgress) {
  auto runs = HeldRuns();
  const absl::Time start = At("2024-01-15T10:00:00Z");
  FakeClock clock(start);
  std::thread releaser;
  {
    Scheduler scheduler(clock);
    ASSERT_TRUE(scheduler.AddFunc("@every 1s", Job(runs)).ok());
    scheduler.Start();
    clock.AwaitSleep(1);
    clock.Set(start + absl::Seconds(1));
    ASSERT_TRUE(runs->Await(runs->started, 1));
    releaser = std::thread([runs] {
      absl::SleepFor(absl::Milliseconds(50));
      absl::MutexLock lock(&runs->mu);
      runs->release = true;
    });
  }
  {
    absl::MutexLock lock(&runs->mu);
    EXPECT_EQ(runs->finished, 1);
  }
  releaser.join();
}

// Stop ends the loop at once, however long the run in progress takes: no
// further time comes due, and the run still finishes.
TEST(Scheduler, StopEndsTheLoopAndLeavesTheRunGoing) {
  auto runs = HeldRuns();
  const absl::Time start = At("2024-01-15T10:00:00Z");
  FakeClock clock(start);
  Scheduler scheduler(clock);
  ASSERT_TRUE(scheduler.AddFunc("@every 1s", Job(runs)).ok());
  std::atomic<int> skipped{0};
  scheduler.OnSkip([&skipped](absl::Time) { ++skipped; });
  scheduler.Start();
  clock.AwaitSleep(1);
  clock.Set(start + absl::Seconds(1));
  ASSERT_TRUE(runs->Await(runs->started, 1));
  clock.AwaitSleep(2);
  scheduler.Stop();  // returns while the run still waits for its release
  EXPECT_TRUE(scheduler.RunInProgress());
  const size_t sleeps = clock.Sleeps();
  clock.Set(start + absl::Seconds(10));
  {
    absl::MutexLock lock(&runs->mu);
    runs->release = true;
  }
  ASSERT_TRUE(runs->Await(runs->finished, 1));
  AwaitRunEnded(scheduler);
  EXPECT_EQ(clock.Sleeps(), sleeps);
  EXPECT_EQ(skipped.load(), 0);
  absl::MutexLock lock(&runs->mu);
  EXPECT_EQ(runs->started, 1);
}

TEST(Scheduler, NeverMatchingExpressionNeverRuns) {
  auto runs = std::make_shared<Runs>();
  FakeClock clock(At("2024-01-15T10:00:00Z"));
  Scheduler scheduler(clock);
  ASSERT_TRUE(scheduler.AddFunc("0 0 30 2 *", Job(runs)).ok());
  scheduler.Start();
  EXPECT_EQ(clock.AwaitSleep(1), absl::InfiniteFuture());
  clock.Set(At("2099-01-01T00:00:00Z"));
  EXPECT_EQ(clock.Sleeps(), 1u);
  absl::MutexLock lock(&runs->mu);
  EXPECT_EQ(runs->started, 0);
}

TEST(Scheduler, AddFunc) {
  FakeClock clock(At("2024-01-15T10:00:00Z"));
  Scheduler scheduler(clock);
  absl::Status refused = scheduler.AddFunc("0 0 8 * * *", [] {});
  EXPECT_EQ(refused.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(std::string(refused.message()), "expected exactly 5 fields, found 6: [0 0 8 * * *]");
  // Nothing was added, so starting runs no loop.
  scheduler.Start();
  EXPECT_EQ(clock.Sleeps(), 0u);

  EXPECT_TRUE(scheduler.AddFunc("@hourly", [] {}).ok());
  EXPECT_EQ(scheduler.AddFunc("@daily", [] {}).code(), absl::StatusCode::kFailedPrecondition);
}

// The real clock: one "@every 1s" run arrives within a couple of seconds.
TEST(Scheduler, RealClockRuns) {
  auto runs = std::make_shared<Runs>();
  Scheduler scheduler;
  ASSERT_TRUE(scheduler.AddFunc("@every 1s", Job(runs)).ok());
  scheduler.Start();
  EXPECT_TRUE(runs->Await(runs->finished, 1));
}

TEST(RealClock, SleepEndsAtDeadlineOrStop) {
  std::unique_ptr<Clock> clock = NewRealClock();
  std::atomic<bool> stop{false};
  EXPECT_TRUE(clock->SleepUntil(clock->Now() - absl::Seconds(1), stop));
  EXPECT_TRUE(clock->SleepUntil(clock->Now() + absl::Milliseconds(20), stop));

  std::thread stopper([&] {
    stop.store(true);
    clock->Wake();
  });
  EXPECT_FALSE(clock->SleepUntil(absl::InfiniteFuture(), stop));
  stopper.join();
}

}  // namespace
}  // namespace cron
