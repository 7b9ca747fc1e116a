// SPDX-License-Identifier: MIT
#include "copy_size.hpp"
#include "setup.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

const uint64_t top = UINT64_MAX;

TEST(SettleCopySize, TheSizeGivenOrTheSourcesCutToTheTarget) {
  struct {
    uint64_t requested, source, target;
    uint64_t copy_size;
    bool cut, source_smaller;
  } rows[] = {
      // 0 stands for the source's size.
      {0, 100, 200, 100, false, true},
      {0, 300, 200, 200, true, false},
      {0, 200, 200, 200, false, false},
      {0, 0, 200, 0, false, true},
      // A size given replaces the source's, whichever is larger.
      {150, 100, 200, 150, false, true},
      {50, 300, 200, 50, false, false},
      {250, 300, 200, 200, true, false},
      {200, 300, 200, 200, false, false},
      {201, 100, 200, 200, true, true},
      // Near 2^64 nothing wraps.
      {top, 100, top - 1, top - 1, true, true},
      {top, top, top, top, false, false},
      {0, top, top - 1, top - 1, true, false},
      {0, top - 1, top, top - 1, false, true},
  };
  for (const auto& r : rows) {
    size_rule rule = settle_copy_size(r.requested, r.source, r.target);
    EXPECT_EQ(rule.copy_size, r.copy_size) << r.requested << " " << r.source << " " << r.target;
    EXPECT_EQ(rule.cut, r.cut) << r.requested << " " << r.source << " " << r.target;
    EXPECT_EQ(rule.source_smaller, r.source_smaller) << r.requested << " " << r.source << " " << r.target;
  }
}

TEST(OverwritesOwnSource, OnlyRangesThatOverlapAtDifferentOffsets) {
  struct {
    uint64_t size, skip, seek;
    bool overwrites;
  } rows[] = {
      // In place: each block is read before it is written back.
      {100, 0, 0, false},
      {100, 5000, 5000, false},
      {top, 0, 0, false},
      // Nothing to copy.
      {0, 0, 10, false},
      {0, 10, 0, false},
      // Overlap either way, by one byte or by all but one.
      {100, 0, 99, true},
      {100, 99, 0, true},
      {100, 0, 1, true},
      {100, 1, 0, true},
      // Touching, not overlapping: the one range ends where the other begins.
      {100, 0, 100, false},
      {100, 100, 0, false},
      {100, 0, 1000, false},
      // Near 2^64: ends past the top saturate instead of wrapping to the start.
      {10, top - 5, top - 3, true},
      {10, top - 3, top - 5, true},
      {2, top - 2, top - 1, true},
      {1, top - 1, top, false},
      {1, top, top - 1, false},
      {10, 5, top - 2, false},
      {10, top - 2, 5, false},
      {top, 0, 1, true},
      {top, 1, 0, true},
      {top, top - 1, 0, true},
      {top, 0, top, false},
      {top, top, 0, false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(overwrites_own_source(r.size, r.skip, r.seek), r.overwrites)
        << "size " << r.size << " skip " << r.skip << " seek " << r.seek;
}

}  // namespace
