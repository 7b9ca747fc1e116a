// SPDX-License-Identifier: MIT
#include "verify_step.hpp"

#include <cstring>

#include "all_zero.hpp"
#include "console.hpp"
#include "pair_reader.hpp"
#include "pair_workers.hpp"

size_t first_difference(const unsigned char* a, const unsigned char* b, size_t count) {
  if (std::memcmp(a, b, count) == 0) return count;
  // No bound is needed on the scan: memcmp has just found a difference, so it stops below count.
  // Without that check, equal blocks would be read past their end.
  size_t i = 0;
  while (a[i] == b[i]) i++;
  return i;
}

size_t first_nonzero(const unsigned char* block, size_t count) {
  if (is_all_zero(block, count)) return count;
  size_t i = 0;
  while (block[i] == 0) i++;
  return i;
}

int compare_block(pair_job& job, pair_reader*, const block_view& view) {
  uint64_t target_at = job.slot.target_offset + view.at;
  // A null side stands for zeros: two null sides are equal, and one alone differs at the other's
  // first nonzero byte. A result of view.length means no difference.
  uint64_t differs = view.source == nullptr   ? (view.target == nullptr ? view.length : first_nonzero(view.target, view.length))
                     : view.target == nullptr ? first_nonzero(view.source, view.length)
                                              : first_difference(view.source, view.target, view.length);
  if (differs < view.length) {
    print_clean_row("Differs: block at target byte %llu (%llu bytes), first difference at byte %llu\n",
                    static_cast<unsigned long long>(target_at), static_cast<unsigned long long>(view.length),
                    static_cast<unsigned long long>(target_at + differs));
    // Tested before the count goes up, so only the job's first differing block sets it: target_at
    // 1048576 and differs 5 store 1048581.
    if (job.differing == 0) job.first_difference = target_at + differs;
    job.differing++;
  }
  return 0;
}
