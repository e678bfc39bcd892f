#include "base/limit/limit.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace limit {
namespace {

using Queue = Limiter::Queue;

// Waits until `limiter` has `n` callers waiting; the test's only way to know
// that a thread has drawn its ticket.
void AwaitWaiting(Limiter& limiter, int64_t n) {
  while (limiter.Waiting() < n) std::this_thread::yield();
}

// Two places, room for two bounded waiters: waiters are served in arrival
// order, a third bounded waiter is refused at once, an unbounded one queues.
TEST(Limiter, ServesInArrivalOrderAndBoundsTheQueue) {
  Limiter limiter(2, 2);
  std::optional<Limiter::Slot> a = limiter.Acquire(Queue::kBounded);
  std::optional<Limiter::Slot> b = limiter.Acquire(Queue::kBounded);
  ASSERT_TRUE(a && b);

  std::mutex mu;
  std::condition_variable changed;
  std::vector<int> served;
  std::vector<std::optional<Limiter::Slot>> held(3);
  std::vector<std::thread> waiters;
  const Queue kinds[] = {Queue::kBounded, Queue::kBounded, Queue::kUnbounded};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      std::optional<Limiter::Slot> slot = limiter.Acquire(kinds[i]);
      ASSERT_TRUE(slot.has_value());
      std::lock_guard<std::mutex> lock(mu);
      served.push_back(i);
      held[i].emplace(std::move(*slot));
      changed.notify_all();
    });
    AwaitWaiting(limiter, i + 1);
  }
  EXPECT_FALSE(limiter.Acquire(Queue::kBounded).has_value()) << "a third bounded waiter must be refused";

  // One place at a time, so each grant is recorded before the next is made.
  a.reset();
  {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return served.size() == 1; });
    EXPECT_EQ(served, (std::vector<int>{0}));
  }
  b.reset();
  {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return served.size() == 2; });
    EXPECT_EQ(served, (std::vector<int>{0, 1}));
    EXPECT_EQ(limiter.Active(), 2);
    held[0].reset();
  }
  waiters[2].join();
  waiters[0].join();
  waiters[1].join();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
}

TEST(Limiter, CloseRefusesWaitersAndLaterCallersButKeepsHolders) {
  Limiter limiter(1, 64);
  std::optional<Limiter::Slot> held = limiter.Acquire(Queue::kBounded);
  ASSERT_TRUE(held);
  std::vector<std::thread> waiters;
  for (Queue q : {Queue::kBounded, Queue::kUnbounded}) {
    waiters.emplace_back([&limiter, q] { EXPECT_FALSE(limiter.Acquire(q).has_value()); });
  }
  AwaitWaiting(limiter, 2);
  limiter.Close();
  for (std::thread& t : waiters) t.join();
  EXPECT_FALSE(limiter.Acquire(Queue::kUnbounded).has_value());

  EXPECT_EQ(limiter.Active(), 1);
  EXPECT_FALSE(limiter.WaitIdle(absl::Now() + absl::Milliseconds(10)));
  std::thread releaser([&held] { held.reset(); });
  EXPECT_TRUE(limiter.WaitIdle(absl::InfiniteFuture()));
  releaser.join();
}

}  // namespace
}  // namespace limit
