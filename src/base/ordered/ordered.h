#ifndef PROMSPECT_BASE_ORDERED_ORDERED_H_
#define PROMSPECT_BASE_ORDERED_ORDERED_H_

// Work that may run in parallel but must look sequential: jobs run on up to
// N threads at once, while their log lines, and the steps that use their
// results, come out in the order the jobs were submitted, as if each had run
// alone right where it was submitted.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "absl/functional/any_invocable.h"

namespace ordered {

// One caller's sequence of jobs. With concurrency 1 every job and step runs
// at once on the calling thread and nothing is held back: exactly the plain
// sequential code. With concurrency N > 1:
//   - each job runs on one of at most N worker threads of this Runner; the
//     log lines it writes are held back (with the time they were logged);
//   - what the calling thread logs between submissions is held back too,
//     and every line reaches the log in submission order: a job's lines
//     together, then its step's;
//   - the step that takes a job's result, and every step given to Then, runs
//     on the calling thread, in submission order, inside a later Submit,
//     Then or Finish; so steps may touch the caller's state without locks,
//     and see it as the sequential code would.
// At most 2 × N jobs are submitted and not yet stepped; Submit waits for
// room. Jobs are never skipped: a cancelled job (cancel::Cancelled) is
// expected to fail fast and say so like any failing job.
//
// Not thread-safe: one calling thread uses it from construction to Finish.
// Everything jobs and steps refer to must outlive Finish.
class Runner {
 public:
  using Step = absl::AnyInvocable<void() &&>;

  // `concurrency` below 1 counts as 1.
  explicit Runner(int64_t concurrency);
  // Finishes.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs job() and, in its turn, then(job's result).
  template <typename Job, typename Then>
  void Submit(Job job, Then then) {
    Enqueue([job = std::move(job), then = std::move(then)]() mutable -> Step {
      return [result = job(), then = std::move(then)]() mutable { then(std::move(result)); };
    });
  }

  // Runs `step` in its turn, after the steps of every job submitted before.
  void Then(Step step);

  // Runs every remaining step, writes every held line and ends the worker
  // threads. Later Submit and Then calls run sequentially.
  void Finish();

 private:
  struct Shared;
  void Enqueue(absl::AnyInvocable<Step() &&> job);

  const int64_t concurrency_;
  std::shared_ptr<Shared> shared_;  // null when concurrency_ is 1
};

}  // namespace ordered

#endif  // PROMSPECT_BASE_ORDERED_ORDERED_H_
