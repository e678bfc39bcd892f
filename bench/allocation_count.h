#ifndef PROMSPECT_BENCH_ALLOCATION_COUNT_H_
#define PROMSPECT_BENCH_ALLOCATION_COUNT_H_

// Counts every heap allocation of the process, to show how many a piece of
// work makes per row rather than per byte. Replaces the global operator new,
// so include it in exactly one source file of a benchmark executable.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench {
inline std::atomic<int64_t> allocations{0};
}  // namespace bench

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

#endif  // PROMSPECT_BENCH_ALLOCATION_COUNT_H_
