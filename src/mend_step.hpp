// SPDX-License-Identifier: MIT
// zerohop-mend's step: its work on each block of a worker's range, the
// target's bytes made equal to the source's, writing only where they differ.
#pragma once

#include "pair_workers.hpp"

// A worker's step: leaves a block that is equal already, zeroes one that is
// zero in the source, writes the source's bytes over any other, and prints
// a line for each block it writes or zeroes. Returns 0, or -1 after a line
// naming the target, the byte and the reason.
int mend_block(pair_job& job, pair_reader* pair, const block_view& view);
