#include "base/ordered/ordered.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "base/cancel/cancel.h"
#include "base/log/log.h"
#include "gtest/gtest.h"

namespace ordered {
namespace {

// What the plain loop below logs, run one job after another.
std::vector<std::string> Sequential(int jobs) {
  std::vector<std::string> lines;
  for (int i = 0; i < jobs; ++i) {
    lines.push_back(absl::StrFormat("before %d", i));
    if (i % 4 == 0) lines.push_back(absl::StrFormat("then %d", i));
    lines.push_back(absl::StrFormat("job %d start", i));
    lines.push_back(absl::StrFormat("job %d\nsecond line", i));
    lines.push_back(absl::StrFormat("job %d end", i));
    lines.push_back(i % 3 == 0 ? absl::StrFormat("step %d failed: job %d", i, i)
                               : absl::StrFormat("step %d got %d", i, i * i));
  }
  lines.push_back("after");
  return lines;
}

TEST(Runner, LogAndStepsInSubmissionOrder) {
  constexpr int kJobs = 40;
  for (int concurrency : {1, 2, 3, 8, 64}) {
    SCOPED_TRACE(concurrency);
    logging::Capture capture;
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> stepped;
    bool steps_on_caller = true;
    {
      Runner runner(concurrency);
      for (int i = 0; i < kJobs; ++i) {
        logging::Printf("before %d", i);
        if (i % 4 == 0) {
          runner.Then([i, &stepped, &steps_on_caller, caller] {
            steps_on_caller &= std::this_thread::get_id() == caller;
            logging::Printf("then %d", i);
            stepped.push_back(-i - 1);
          });
        }
        runner.Submit(
            [i]() -> absl::StatusOr<int> {
              logging::Printf("job %d start", i);
              // Later jobs finish first, so holding back is what keeps order.
              std::this_thread::sleep_for(std::chrono::microseconds(100 * (kJobs - i)));
              logging::Print(absl::StrFormat("job %d\nsecond line", i));
              {
                logging::Line line;
                line.text()->append(absl::StrFormat("job %d end", i));
              }
              if (i % 3 == 0) return absl::UnavailableError(absl::StrFormat("job %d", i));
              return i * i;
            },
            [i, &stepped, &steps_on_caller, caller](absl::StatusOr<int> result) {
              steps_on_caller &= std::this_thread::get_id() == caller;
              if (!result.ok()) {
                logging::Printf("step %d failed: %s", i, result.status().message());
              } else {
                logging::Printf("step %d got %d", i, *result);
              }
              stepped.push_back(i);
            });
      }
      runner.Finish();
      logging::Print("after");  // straight to the log once finished
    }
    EXPECT_EQ(capture.Messages(), Sequential(kJobs));
    EXPECT_TRUE(steps_on_caller);
    std::vector<int> expected;
    for (int i = 0; i < kJobs; ++i) {
      if (i % 4 == 0) expected.push_back(-i - 1);
      expected.push_back(i);
    }
    EXPECT_EQ(stepped, expected);
  }
}

TEST(Runner, ConcurrencyOneRunsEachJobAndStepRightAway) {
  logging::Capture capture;
  Runner runner(1);
  int result = 0;
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id job_thread;
  runner.Submit(
      [&] {
        job_thread = std::this_thread::get_id();
        logging::Print("job");
        return 7;
      },
      [&](int r) { result = r; });
  // Nothing held back: the line and the result are there as Submit returns.
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"job"});
  EXPECT_EQ(result, 7);
  EXPECT_EQ(job_thread, caller);
}

// Up to N jobs run at once, never more, and jobs submitted but not yet
// stepped stay within 2 × N.
TEST(Runner, BoundedInFlight) {
  for (int concurrency : {2, 5}) {
    SCOPED_TRACE(concurrency);
    std::mutex mu;
    std::condition_variable changed;
    int running = 0, max_running = 0, submitted = 0, stepped = 0, max_open = 0;
    bool reached = false;
    {
      Runner runner(concurrency);
      for (int i = 0; i < 6 * concurrency; ++i) {
        {
          std::lock_guard<std::mutex> lock(mu);
          ++submitted;
          max_open = std::max(max_open, submitted - stepped);
        }
        runner.Submit(
            [&, i] {
              std::unique_lock<std::mutex> lock(mu);
              ++running;
              max_running = std::max(max_running, running);
              changed.notify_all();
              // The first N wait for each other: they must all be in flight
              // together. A runner that runs fewer at once never gets here.
              if (i < concurrency) {
                reached |= changed.wait_for(lock, std::chrono::seconds(20), [&] { return max_running == concurrency; });
              }
              --running;
              return i;
            },
            [&](int) {
              std::lock_guard<std::mutex> lock(mu);
              ++stepped;
            });
      }
    }
    EXPECT_TRUE(reached);
    EXPECT_EQ(max_running, concurrency);
    EXPECT_LE(max_open, 2 * concurrency);
    EXPECT_EQ(stepped, 6 * concurrency);
  }
}

// Jobs that end only when the process gives up: cancelling lets every one
// fail, Finish returns with every step made in order and no thread left.
TEST(Runner, JobsEndingOnCancellation) {
  logging::Capture capture;
  std::atomic<int> started{0};
  std::thread canceller([&] {
    while (started.load() < 3) std::this_thread::yield();
    cancel::CancelAll();
  });
  {
    Runner runner(3);
    for (int i = 0; i < 10; ++i) {
      runner.Submit(
          [&started]() -> absl::Status {
            ++started;
            while (!cancel::Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return cancel::CancelledError();
          },
          [i](absl::Status s) { logging::Printf("%d: %s", i, s.message()); });
    }
  }
  canceller.join();
  cancel::internal::ResetForTest();
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back(absl::StrFormat("%d: canceled", i));
  EXPECT_EQ(capture.Messages(), expected);
}

}  // namespace
}  // namespace ordered
