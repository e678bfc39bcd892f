#ifndef PROMSPECT_BASE_LIMIT_LIMIT_H_
#define PROMSPECT_BASE_LIMIT_LIMIT_H_

// A counting limit on work in progress: at most N holders at once, the others
// wait in arrival order, and a bounded queue behind them.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "absl/time/time.h"

namespace limit {

// Thread-safe. Must outlive every Slot it hands out.
class Limiter {
 public:
  // Holds one place; gives it back when destroyed. Move-only.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    friend class Limiter;
    explicit Slot(Limiter* owner) : owner_(owner) {}
    Limiter* owner_;
  };

  // `places` >= 1 holders at once; `max_waiting` callers that may be refused
  // wait at most (see Acquire).
  Limiter(int64_t places, int64_t max_waiting);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  enum class Queue {
    kBounded,    // refused at once when max_waiting callers already wait
    kUnbounded,  // always waits its turn
  };

  // A place, after every earlier caller got one. Empty when refused: the
  // queue was full (kBounded only) or the limiter is closed.
  std::optional<Slot> Acquire(Queue queue);

  // Refuses every waiting and every later Acquire; held slots stay valid.
  void Close();

  // Waits until no slot is held, or until `deadline`; true when none is.
  bool WaitIdle(absl::Time deadline);

  // How many hold a place and how many wait, as of now.
  int64_t Active();
  int64_t Waiting();

 private:
  void Release();

  const int64_t places_;
  const int64_t max_waiting_;
  // std::mutex rather than absl::Mutex: ThreadSanitizer sees through it.
  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_. Tickets are served in the order they were drawn.
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  int64_t active_ = 0;
  int64_t bounded_waiting_ = 0;
  bool closed_ = false;
};

}  // namespace limit

#endif  // PROMSPECT_BASE_LIMIT_LIMIT_H_
