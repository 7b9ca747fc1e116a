// SPDX-License-Identifier: MIT
// zerohop-verify's step: its work on each block of a worker's range, the
// source's bytes compared with the target's.
#pragma once

#include <cstddef>

#include "pair_workers.hpp"

// A worker's step: prints one "Differs:" line for a block whose bytes
// differ, and counts it. Returns 0.
int compare_block(pair_job& job, pair_reader* pair, const block_view& view);

// The first i below count at which a[i] != b[i], or count.
size_t first_difference(const unsigned char* a, const unsigned char* b, size_t count);

// The first i below count at which block[i] != 0, or count.
size_t first_nonzero(const unsigned char* block, size_t count);
