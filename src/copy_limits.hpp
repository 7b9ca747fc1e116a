// SPDX-License-Identifier: MIT
// The two numbers the whole copy is laid out by.
#pragma once

#include <cstdint>

// The largest read of a worker, and the grid the ranges are laid on.
const uint64_t block_size = 1048576;

// The most workers a run may have.
const int max_workers = 256;
