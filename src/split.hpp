// SPDX-License-Identifier: MIT
// How the copy is shared among the workers: one contiguous range each, laid
// on the 1 MiB block grid so that every worker's blocks line up with a
// single worker's.
#pragma once

#include <cstdint>

struct copy_range {
  uint64_t length;
  uint64_t source_offset;
  uint64_t target_offset;
};

// The length of every range before the last one is trimmed: a multiple of
// the block size, never below one block, and large enough that the workers
// shares always cover copy_size.
uint64_t worker_share(uint64_t copy_size, uint64_t workers);

// The range of the worker after those that already hold assigned bytes:
// the share, trimmed to what is left of copy_size, at skip and seek plus
// assigned. An offset that would pass 2^64 is pinned at the largest value,
// which no seek accepts, rather than wrapped onto the start of the file.
copy_range worker_range(uint64_t share, uint64_t assigned, uint64_t copy_size,
                        uint64_t skip, uint64_t seek);

// The ranges of all workers, in order, into ranges[0] to ranges[workers - 1].
void lay_ranges(uint64_t copy_size, int workers, uint64_t skip, uint64_t seek, copy_range* ranges);
