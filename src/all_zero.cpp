#include "all_zero.hpp"

namespace {

// GCC's function multiversioning picks the AVX2 build once, at load time,
// where the processor has it, and the baseline build elsewhere. The versions
// must be called from this file for the choice to be made. ThreadSanitizer
// instruments the resolver that makes the choice, which then runs before
// its runtime is up; such builds take the baseline.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target("avx2"))) bool zero_scan(const unsigned char* block, size_t count) {
  return all_zero_scan<lanes32>(block, count);
}
__attribute__((target("default")))
#endif
bool zero_scan(const unsigned char* block, size_t count) {
  return all_zero_scan<lanes16>(block, count);
}

}  // namespace

bool is_all_zero(const unsigned char* block, size_t count) { return zero_scan(block, count); }
