#include "base/ordered/ordered.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log/log.h"

namespace ordered {
namespace {

// A place in the sequence: a job with the lines it logged and the step made
// from its result, or lines the calling thread logged between submissions,
// or a step given to Then.
struct Entry {
  absl::AnyInvocable<Runner::Step() &&> job;  // null for the other kinds
  Runner::Step step;
  logging::Held held;
  bool job_entry = false;
  bool done = false;
};

}  // namespace

struct Runner::Shared {
  explicit Shared(size_t window) : window(window) {}

  const size_t window;  // jobs submitted and not yet stepped, at most

  // The calling thread's alone: the entry its lines go to now, always the
  // last one of `entries`, and the redirect that sends them there.
  Entry* open = nullptr;
  std::optional<logging::Redirect> redirect;

  std::mutex mu;
  std::condition_variable work;      // a job waits, or stopping
  std::condition_variable finished;  // a job is done
  // Guarded by mu. Entries leave from the front once written and stepped;
  // the open entry stays.
  std::deque<std::unique_ptr<Entry>> entries;
  std::deque<Entry*> queue;  // jobs not started yet
  size_t jobs = 0;           // job entries in `entries`
  bool stopping = false;
  std::vector<std::thread> threads;

  void Work() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      work.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      Entry* e = queue.front();
      queue.pop_front();
      lock.unlock();
      {
        logging::Redirect to(&e->held);
        e->step = std::move(e->job)();
      }
      lock.lock();
      e->done = true;
      finished.notify_all();
    }
  }

  // Starts a new open entry; the calling thread's lines go there from now.
  void Open() {
    auto e = std::make_unique<Entry>();
    e->done = true;
    open = e.get();
    redirect.reset();
    redirect.emplace(&open->held);
    std::lock_guard<std::mutex> lock(mu);
    entries.push_back(std::move(e));
  }

  // Writes and steps the entries at the front that are done, in order,
  // until `enough` holds once nothing more at the front is done.
  template <typename Enough>
  void Drain(Enough enough) {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      Entry* front = entries.front().get();
      if (front == open) {
        lock.unlock();
        logging::Write(open->held);  // all before it is out: nothing to wait for
        return;
      }
      if (!front->done) {
        if (enough()) return;
        finished.wait(lock, [&] { return entries.front()->done; });
        continue;
      }
      std::unique_ptr<Entry> e = std::move(entries.front());
      entries.pop_front();
      if (e->job_entry) --jobs;
      lock.unlock();
      logging::Write(e->held);
      if (e->step != nullptr) {
        logging::Redirect direct(nullptr);  // its lines follow at once, in turn
        std::move(e->step)();
      }
      lock.lock();
    }
  }
};

Runner::Runner(int64_t concurrency) : concurrency_(concurrency < 1 ? 1 : concurrency) {
  if (concurrency_ == 1) return;
  shared_ = std::make_shared<Shared>(static_cast<size_t>(2 * concurrency_));
  shared_->Open();
}

Runner::~Runner() { Finish(); }

void Runner::Enqueue(absl::AnyInvocable<Step() &&> job) {
  if (shared_ == nullptr) {
    std::move(std::move(job)())();
    return;
  }
  Shared& s = *shared_;
  {
    auto e = std::make_unique<Entry>();
    std::lock_guard<std::mutex> lock(s.mu);
    e->job = std::move(job);
    e->job_entry = true;
    s.queue.push_back(e.get());
    // Behind the open entry, whose lines were logged before this job.
    s.entries.push_back(std::move(e));
    ++s.jobs;
    if (s.threads.size() < static_cast<size_t>(concurrency_)) {
      s.threads.emplace_back([&s] { s.Work(); });
    } else {
      s.work.notify_one();
    }
  }
  s.Open();
  // Wait for room: at most `window` jobs not yet stepped.
  s.Drain([&] { return s.jobs < s.window; });
}

void Runner::Then(Step step) {
  if (shared_ == nullptr) {
    std::move(step)();
    return;
  }
  Shared& s = *shared_;
  {
    auto e = std::make_unique<Entry>();
    e->step = std::move(step);
    e->done = true;
    std::lock_guard<std::mutex> lock(s.mu);
    s.entries.push_back(std::move(e));
  }
  s.Open();
  s.Drain([] { return true; });
}

void Runner::Finish() {
  if (shared_ == nullptr) return;
  Shared& s = *shared_;
  s.Drain([] { return false; });
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
    s.work.notify_all();
  }
  for (std::thread& t : s.threads) t.join();
  s.redirect.reset();
  shared_.reset();
}

}  // namespace ordered
