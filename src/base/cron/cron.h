#ifndef PROMSPECT_BASE_CRON_CRON_H_
#define PROMSPECT_BASE_CRON_CRON_H_

// Cron expressions and a one-entry scheduler that runs a function on them.
//
// An expression is five fields "minute hour day-of-month month day-of-week"
// (names of months and weekdays in any letter case, lists, ranges, steps, "*"
// and "?"), or one of @yearly @annually @monthly @weekly @daily @midnight
// @hourly, or "@every <duration>". It may begin with "TZ=<zone> " or
// "CRON_TZ=<zone> "; otherwise it is read in the process's local zone.
//
// Wall-clock rules. Five-field expressions and the fixed descriptors run at
// second 0 of a matching minute of the zone's wall clock:
// - a matching wall time that a daylight-saving change skips runs once, at the
//   first instant after the gap (so "30 2 * * *" runs at 03:00 on the day the
//   clocks go from 02:00 to 03:00, and "*/15 * * * *" runs once at 03:00 for
//   the whole skipped hour);
// - a matching wall time that a change repeats runs once, at its first
//   occurrence (unless the search starts inside the repeated hour, in which
//   case the remaining second occurrences are the next ones).
// "@every" ignores the zone: it counts whole seconds of elapsed time.
//
// An expression that begins with "TZ=" or "CRON_TZ=" but has no blank takes
// everything after "=" as the zone name and is then refused like any other
// malformed expression (a bad zone, or "expected exactly 5 fields, found 0:
// []").

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace cron {

// When a parsed expression runs. Immutable and thread-safe.
class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first run time strictly after `after`, or absl::InfiniteFuture() when
  // there is none before the end of the fifth calendar year after the year
  // the search starts in (as for "0 0 30 2 *").
  virtual absl::Time Next(absl::Time after) const = 0;
};

// Parses an expression; zones are loaded with absl::LoadTimeZone. A refusal is
// an InvalidArgument status whose message says why, for example
// "expected exactly 5 fields, found 6: [0 0 8 * * *]".
absl::StatusOr<std::unique_ptr<Schedule>> Parse(std::string_view expr);
// Parse, but "@every <d>" comes due at the multiples of d since the Unix
// epoch (12:00:00, 12:00:02, ... for "@every 2s") rather than counting from
// the search's start, so that processes started apart agree on every time.
absl::StatusOr<std::unique_ptr<Schedule>> ParseAligned(std::string_view expr);

// The time source and sleeper of a Scheduler: a seam for tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual absl::Time Now() = 0;
  // Returns true once Now() >= deadline (at once if it already is), or false
  // when `stop` is seen set. A sleeper sees `stop` at the latest when Wake()
  // is called after it was set.
  virtual bool SleepUntil(absl::Time deadline, const std::atomic<bool>& stop) = 0;
  // Makes every sleeper look at its `stop` again.
  virtual void Wake() = 0;
};

// absl::Now(), sleeping in slices of at most one second on the monotonic
// clock, so that a wall clock set forward or back is noticed within a second.
std::unique_ptr<Clock> NewRealClock();

// Runs one function on one expression. AddFunc, OnSkip and Start are called
// once each, in that order, from one thread. Start runs the loop on a thread
// of its own: it sleeps until the next time, starts the function on a new
// thread (nothing is caught around it), computes the next time from the
// moment it woke, and sleeps again. At most one run is in progress: a time
// that comes due while the previous run still goes on is skipped, and the
// skip handler (if any) is told when that run started. Times that passed
// while the loop could not run (suspend, clock set forward) are not made up:
// one run, then the next time after the waking moment. Writes no log.
class Scheduler {
 public:
  // On the real clock.
  Scheduler();
  // `clock` must outlive the scheduler.
  explicit Scheduler(Clock& clock);
  // Stops the loop, then waits for the run in progress, if any, to end.
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The refusal of Parse as is; FailedPrecondition when a function was
  // already added.
  absl::Status AddFunc(std::string_view expr, std::function<void()> job);
  // The same with an expression already parsed; the job is told the time it
  // came due (the schedule's time, not the moment the loop woke).
  absl::Status AddFunc(std::unique_ptr<Schedule> schedule, std::function<void(absl::Time due)> job);
  // Called on the loop thread for every skipped time, with the start of the
  // run still in progress.
  void OnSkip(std::function<void(absl::Time running_since)> skipped);
  // Called on the loop thread with each next due time as it is computed
  // (absl::InfiniteFuture() for none): at the start, and after each time
  // that came due. Set before Start.
  void OnNext(std::function<void(absl::Time next)> next);
  // Starts the loop and returns at once. Does nothing without a function or
  // when already started.
  void Start();
  // Stops the loop: no time comes due any more. A run in progress goes on;
  // the destructor waits for it. Called from one thread, like Start.
  void Stop();
  // Whether a run has started and not yet ended: a time that comes due now
  // is skipped.
  bool RunInProgress() const { return running_.load(std::memory_order_acquire); }

 private:
  void Loop();
  // Starts a run at `now`, or reports the skip when one is in progress.
  void RunOrSkip(absl::Time due, absl::Time now);

  std::unique_ptr<Clock> own_clock_;
  Clock& clock_;
  std::unique_ptr<Schedule> schedule_;
  std::function<void(absl::Time due)> job_;
  std::function<void(absl::Time)> skipped_;
  std::function<void(absl::Time)> next_;
  std::atomic<bool> stop_{false};
  std::thread loop_;

  // Touched by the loop thread, and by the destructor once the loop ended.
  std::thread run_;
  // Set by the loop when it starts a run, cleared by the run when it ends.
  std::atomic<bool> running_{false};
  absl::Time run_started_;  // of the run in progress; loop thread only
};

namespace internal {

// Parse with `local` as the zone of expressions that name none.
absl::StatusOr<std::unique_ptr<Schedule>> Parse(std::string_view expr, absl::TimeZone local, bool aligned = false);

}  // namespace internal

}  // namespace cron

#endif  // PROMSPECT_BASE_CRON_CRON_H_
