#ifndef PROMSPECT_BASE_CANCEL_CANCEL_H_
#define PROMSPECT_BASE_CANCEL_CANCEL_H_

// The process-wide "give up" signal of a shutdown whose grace period ran out.
// Long work checks it at its natural pauses (an HTTP exchange between reads,
// a page between pieces) and then fails as cancelled, so that every thread
// ends before the objects it uses are destroyed. Once set it stays set: the
// process is on its way out.

#include "absl/status/status.h"

namespace cancel {

// Thread-safe; idempotent.
void CancelAll();

// Thread-safe and cheap enough for a per-read check.
bool Cancelled();

// The error that cancelled work returns: Cancelled "canceled".
absl::Status CancelledError();

namespace internal {
// Clears the signal again. For tests only.
void ResetForTest();
}  // namespace internal

}  // namespace cancel

#endif  // PROMSPECT_BASE_CANCEL_CANCEL_H_
