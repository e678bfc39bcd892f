#include "base/limit/limit.h"

#include <algorithm>

namespace limit {

Limiter::Slot::~Slot() {
  if (owner_ != nullptr) owner_->Release();
}

Limiter::Limiter(int64_t places, int64_t max_waiting)
    : places_(std::max<int64_t>(1, places)), max_waiting_(max_waiting) {}

std::optional<Limiter::Slot> Limiter::Acquire(Queue queue) {
  absl::MutexLock lock(&mu_);
  if (closed_) return std::nullopt;
  const bool bounded = queue == Queue::kBounded;
  // Only a caller that would have to wait counts against the queue.
  const bool must_wait = serving_ != next_ticket_ || active_ >= places_;
  if (bounded && must_wait && bounded_waiting_ >= max_waiting_) return std::nullopt;
  const uint64_t ticket = next_ticket_++;
  if (bounded) ++bounded_waiting_;
  const auto turn = [&] {
    mu_.AssertHeld();
    return closed_ || (serving_ == ticket && active_ < places_);
  };
  mu_.Await(absl::Condition(&turn));
  if (bounded) --bounded_waiting_;
  // A closed limiter still moves the queue on, so later tickets are not
  // left waiting for this one.
  if (serving_ == ticket) ++serving_;
  if (closed_) return std::nullopt;
  ++active_;
  return Slot(this);
}

void Limiter::Release() {
  absl::MutexLock lock(&mu_);
  --active_;
}

void Limiter::Close() {
  absl::MutexLock lock(&mu_);
  closed_ = true;
}

bool Limiter::WaitIdle(absl::Time deadline) {
  absl::MutexLock lock(&mu_);
  const auto idle = [&] {
    mu_.AssertHeld();
    return active_ == 0;
  };
  return mu_.AwaitWithDeadline(absl::Condition(&idle), deadline);
}

int64_t Limiter::Active() {
  absl::MutexLock lock(&mu_);
  return active_;
}

int64_t Limiter::Waiting() {
  absl::MutexLock lock(&mu_);
  return static_cast<int64_t>(next_ticket_ - serving_);
}

}  // namespace limit
