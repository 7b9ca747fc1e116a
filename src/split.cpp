// SPDX-License-Identifier: MIT
#include "split.hpp"

#include "copy_limits.hpp"
#include "file_offset.hpp"

uint64_t worker_share(uint64_t copy_size, uint64_t workers) {
  // (S + N) / N is floor(S / N) + 1; adding a whole block and clearing the
  // low bits gives the smallest block multiple above it.
  return ((copy_size + workers) / workers + block_size) & ~(block_size - 1);
}

copy_range worker_range(uint64_t share, uint64_t assigned, uint64_t copy_size,
                        uint64_t skip, uint64_t seek) {
  copy_range range;
  range.length = share + assigned > copy_size ? copy_size - assigned : share;
  range.source_offset = saturating_add(skip, assigned);
  range.target_offset = saturating_add(seek, assigned);
  return range;
}

void lay_ranges(uint64_t copy_size, int workers, uint64_t skip, uint64_t seek, copy_range* ranges) {
  uint64_t share = worker_share(copy_size, static_cast<uint64_t>(workers));
  uint64_t assigned = 0;
  for (int i = 0; i < workers; i++) {
    ranges[i] = worker_range(share, assigned, copy_size, skip, seek);
    assigned += ranges[i].length;
  }
}
