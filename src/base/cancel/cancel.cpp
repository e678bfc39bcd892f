/*
 * Keeps one process-wide flag, set with release and read with acquire order, so a thread that sees
 * the cancellation also sees what was written before it.
 */
#include "base/cancel/cancel.h"

#include <atomic>

namespace cancel {
namespace {
std::atomic<bool> cancelled{false};
}  // namespace

void CancelAll() { cancelled.store(true, std::memory_order_release); }

bool Cancelled() { return cancelled.load(std::memory_order_acquire); }

absl::Status CancelledError() { return absl::CancelledError("canceled"); }

namespace internal {
void ResetForTest() { cancelled.store(false, std::memory_order_release); }
}  // namespace internal

}  // namespace cancel
