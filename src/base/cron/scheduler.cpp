// The real clock and the scheduler loop.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/cron/cron.h"

namespace cron {
namespace {

// Waits are cut into slices of at most this long and absl::Now() is read
// again after each, so a wall clock that is set forward or back is noticed
// within a slice.
constexpr absl::Duration kSlice = absl::Seconds(1);

// Thread-safe. std::condition_variable::wait_for measures its timeout on the
// steady clock, so a slice never stretches when the wall clock goes back.
class RealClock final : public Clock {
 public:
  absl::Time Now() override { return absl::Now(); }

  bool SleepUntil(absl::Time deadline, const std::atomic<bool>& stop) override {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop.load()) {
      const absl::Time now = absl::Now();
      if (now >= deadline) return true;
      const absl::Duration slice = std::min(deadline - now, kSlice);
      wake_.wait_for(lock, absl::ToChronoNanoseconds(slice));
    }
    return false;
  }

  void Wake() override {
    // Taking the lock orders the notification after a sleeper's check of
    // `stop`, so the wake-up cannot fall between its check and its wait.
    { std::lock_guard<std::mutex> lock(mu_); }
    wake_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable wake_;
};

}  // namespace

std::unique_ptr<Clock> NewRealClock() { return std::make_unique<RealClock>(); }

Scheduler::Scheduler() : own_clock_(NewRealClock()), clock_(*own_clock_) {}

Scheduler::Scheduler(Clock& clock) : clock_(clock) {}

Scheduler::~Scheduler() {
  Stop();
  if (run_.joinable()) run_.join();
}

void Scheduler::Stop() {
  if (!loop_.joinable()) return;
  stop_.store(true);
  clock_.Wake();
  loop_.join();
}

absl::Status Scheduler::AddFunc(std::string_view expr, std::function<void()> job) {
  if (schedule_ != nullptr) return absl::FailedPreconditionError("scheduler already has a job");
  absl::StatusOr<std::unique_ptr<Schedule>> schedule = Parse(expr);
  if (!schedule.ok()) return schedule.status();
  return AddFunc(*std::move(schedule), [job = std::move(job)](absl::Time) { job(); });
}

absl::Status Scheduler::AddFunc(std::unique_ptr<Schedule> schedule, std::function<void(absl::Time due)> job) {
  if (schedule_ != nullptr) return absl::FailedPreconditionError("scheduler already has a job");
  schedule_ = std::move(schedule);
  job_ = std::move(job);
  return absl::OkStatus();
}

void Scheduler::OnSkip(std::function<void(absl::Time running_since)> skipped) { skipped_ = std::move(skipped); }

void Scheduler::OnNext(std::function<void(absl::Time next)> next) { next_ = std::move(next); }

void Scheduler::Start() {
  if (schedule_ == nullptr || loop_.joinable()) return;
  loop_ = std::thread([this] { Loop(); });
}

void Scheduler::Loop() {
  absl::Time next = schedule_->Next(clock_.Now());
  if (next_) next_(next);
  while (clock_.SleepUntil(next, stop_)) {
    // Every time that passed while asleep is covered by this one run.
    const absl::Time woke = clock_.Now();
    RunOrSkip(next, woke);
    next = schedule_->Next(woke);
    if (next_) next_(next);
  }
}

void Scheduler::RunOrSkip(absl::Time due, absl::Time now) {
  // Runs that piled up behind a slow one each held a report's worth of
  // memory until the process was killed; one at a time bounds a job.
  if (running_.load(std::memory_order_acquire)) {
    if (skipped_) skipped_(run_started_);
    return;
  }
  if (run_.joinable()) run_.join();  // the previous run has ended
  running_.store(true, std::memory_order_relaxed);
  run_started_ = now;
  try {
    run_ = std::thread([this, due] {
      job_(due);
      running_.store(false, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // No thread to be had: this run is lost, as a run missed during a
    // suspend would be; the loop carries on with the next time.
    running_.store(false, std::memory_order_relaxed);
  }
}

}  // namespace cron
