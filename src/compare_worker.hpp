// SPDX-License-Identifier: MIT
// The compare worker of zerohop-verify: one thread comparing one byte range
// of the source with the same-sized range of the target, block by block.
#pragma once

#include <cstdint>

// Thread start routine; arg is the worker's own pair_job. Prints one
// "Differs:" line for each block whose bytes differ, and a line naming the
// path and the reason when it cannot compare. Returns nullptr.
void* compare_worker(void* arg);

// The first i below count at which a[i] != b[i], or count.
uint64_t first_difference(const unsigned char* a, const unsigned char* b, uint64_t count);

// The first i below count at which block[i] != 0, or count.
uint64_t first_nonzero(const unsigned char* block, uint64_t count);
