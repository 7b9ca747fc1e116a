// SPDX-License-Identifier: MIT
#include "all_zero.hpp"

#include <atomic>

namespace {

#if defined(__x86_64__)
// Built for AVX2 whatever the build's baseline; called only where the
// processor has it.
__attribute__((target("avx2"))) bool zero_scan_avx2(const unsigned char* block, size_t count) {
  return all_zero_scan<lanes32>(block, count);
}

// 1 or 0 once the processor has been asked, -1 before. Workers that meet
// the first blocks together may each ask; they all get the same answer.
std::atomic<int> has_avx2{-1};
#endif

}  // namespace

bool is_all_zero(const unsigned char* block, size_t count) {
#if defined(__x86_64__)
  int avx2 = has_avx2.load(std::memory_order_relaxed);
  if (avx2 < 0) {
    avx2 = __builtin_cpu_supports("avx2") ? 1 : 0;
    has_avx2.store(avx2, std::memory_order_relaxed);
  }
  if (avx2 != 0) return zero_scan_avx2(block, count);
#endif
  return all_zero_scan<lanes16>(block, count);
}
