#include "base/limit/limit.h"

#include <algorithm>

namespace limit {

Limiter::Slot::~Slot() {
  if (owner_ != nullptr) owner_->Release();
}

Limiter::Limiter(int64_t places, int64_t max_waiting)
    : places_(std::max<int64_t>(1, places)), max_waiting_(max_waiting) {}

std::optional<Limiter::Slot> Limiter::Acquire(Queue queue) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return std::nullopt;
  const bool bounded = queue == Queue::kBounded;
  // Only a caller that would have to wait counts against the queue.
  const bool must_wait = serving_ != next_ticket_ || active_ >= places_;
  if (bounded && must_wait && bounded_waiting_ >= max_waiting_) return std::nullopt;
  const uint64_t ticket = next_ticket_++;
  if (bounded) ++bounded_waiting_;
  changed_.wait(lock, [&] { return closed_ || (serving_ == ticket && active_ < places_); });
  if (bounded) --bounded_waiting_;
  // A closed limiter still moves the queue on, so later tickets are not
  // left waiting for this one.
  if (serving_ == ticket) ++serving_;
  changed_.notify_all();  // the next ticket's turn may have come
  if (closed_) return std::nullopt;
  ++active_;
  return Slot(this);
}

void Limiter::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --active_;
  }
  changed_.notify_all();
}

void Limiter::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool Limiter::WaitIdle(absl::Time deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_until(lock, absl::ToChronoTime(deadline), [&] { return active_ == 0; });
}

int64_t Limiter::Active() {
  std::lock_guard<std::mutex> lock(mu_);
  return active_;
}

int64_t Limiter::Waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int64_t>(next_ticket_ - serving_);
}

}  // namespace limit
