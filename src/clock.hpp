// SPDX-License-Identifier: MIT
// Elapsed time, from CLOCK_MONOTONIC readings.
#pragma once

#include <cstdint>
#include <ctime>

// Seconds from earlier to later. Each difference is taken in 64 bits before
// it becomes a double, so that no reading's range cuts it.
inline double ts_diff(const timespec& later, const timespec& earlier) {
  int64_t seconds = static_cast<int64_t>(later.tv_sec) - static_cast<int64_t>(earlier.tv_sec);
  int64_t nanos = static_cast<int64_t>(later.tv_nsec) - static_cast<int64_t>(earlier.tv_nsec);
  return static_cast<double>(seconds) + static_cast<double>(nanos) * 1e-9;
}
