// SPDX-License-Identifier: MIT
#include "split.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "dispatch.hpp"

namespace {

const uint64_t MiB = 1048576;

// Gives lay_ranges an array with one entry per worker, so index i of the result is worker i's
// range.
std::vector<copy_range> lay(uint64_t copy_size, int workers, uint64_t skip = 0, uint64_t seek = 0) {
  std::vector<copy_range> ranges(static_cast<size_t>(workers));
  lay_ranges(copy_size, workers, skip, seek, ranges.data());
  return ranges;
}

std::vector<uint64_t> lengths(const std::vector<copy_range>& ranges) {
  std::vector<uint64_t> out;
  for (const auto& r : ranges) out.push_back(r.length);
  return out;
}

TEST(Split, WorkedExamples) {
  // The share is a whole number of MiB above size / workers, even when that divides evenly: 10 MiB
  // over 2 gives 6, not 5. Early workers take full shares and the rest get what is left: 8 MiB
  // over 8 gives shares of 2 MiB, used up by the first four.
  struct {
    uint64_t size;
    int workers;
    uint64_t share;
    std::vector<uint64_t> lengths;
  } cases[] = {
      {10 * MiB, 2, 6 * MiB, {6 * MiB, 4 * MiB}},
      {10 * MiB, 3, 4 * MiB, {4 * MiB, 4 * MiB, 2 * MiB}},
      {8 * MiB, 8, 2 * MiB, {2 * MiB, 2 * MiB, 2 * MiB, 2 * MiB, 0, 0, 0, 0}},
      {7 * MiB, 8, 1 * MiB, {MiB, MiB, MiB, MiB, MiB, MiB, MiB, 0}},
      {4 * MiB, 1, 5 * MiB, {4 * MiB}},
      {3 * MiB + 5, 2, 2 * MiB, {2 * MiB, MiB + 5}},
      {2 * MiB - 2, 2, 2 * MiB, {2 * MiB - 2, 0}},
      {0, 3, MiB, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worker_share(c.size, static_cast<uint64_t>(c.workers)), c.share) << c.size << "/" << c.workers;
    EXPECT_EQ(lengths(lay(c.size, c.workers)), c.lengths) << c.size << "/" << c.workers;
  }

  // The share cannot go below 1 MiB, so the first of 256 workers takes the whole copy.
  std::vector<uint64_t> one_mib_over_256(256, 0);
  one_mib_over_256[0] = MiB;
  EXPECT_EQ(lengths(lay(MiB, 256)), one_mib_over_256);
}

// Worker 1 starts one share of 6 MiB after worker 0, on top of the skip or the seek: 1 + 6 = 7 MiB
// in the source.
TEST(Split, OffsetsFollowSkipAndSeek) {
  auto r = lay(10 * MiB, 2, MiB, 0);
  EXPECT_EQ(r[0].source_offset, MiB);
  EXPECT_EQ(r[0].target_offset, 0u);
  EXPECT_EQ(r[1].source_offset, 7 * MiB);
  EXPECT_EQ(r[1].target_offset, 6 * MiB);

  // Empty ranges past the end of the copy sit at skip + S and seek + S.
  auto e = lay(8 * MiB, 8, 5, 9);
  EXPECT_EQ(e[7].length, 0u);
  EXPECT_EQ(e[7].source_offset, 8 * MiB + 5);
  EXPECT_EQ(e[7].target_offset, 8 * MiB + 9);
}

TEST(Split, RangesTileTheCopyOnTheBlockGrid) {
  const uint64_t sizes[] = {0, 1, MiB - 1, MiB, MiB + 1, 5 * MiB + 12345, 1000 * MiB + 7, 1ULL << 40};
  for (uint64_t size : sizes) {
    for (int n : {1, 2, 3, 7, 8, 64, 255, 256}) {
      auto ranges = lay(size, n, 3, 11);
      // Bytes laid out so far. Each range must start exactly there, which rules out gaps and
      // overlaps.
      uint64_t sum = 0;
      for (const auto& r : ranges) {
        EXPECT_EQ(r.source_offset, 3 + sum);
        EXPECT_EQ(r.target_offset, 11 + sum);
        // The grid counts from the start of the copy, not of the file, as the odd skip and seek
        // show. Empty ranges are exempt because they sit at the copy's end, which may be off the
        // grid.
        if (r.length != 0) {
          EXPECT_EQ(sum % MiB, 0u) << size << "/" << n;
        }
        sum += r.length;
      }
      EXPECT_EQ(sum, size) << size << "/" << n;
    }
  }
}

TEST(Split, OffsetsNeverWrapPastTheLargestValue) {
  // A skip near 2^64 must not bring a later worker back to the start of
  // the source; the pinned offset is one that no seek accepts.
  auto r = lay(10 * MiB, 2, UINT64_MAX - MiB, UINT64_MAX);
  EXPECT_EQ(r[0].source_offset, UINT64_MAX - MiB);
  EXPECT_EQ(r[1].source_offset, UINT64_MAX);
  EXPECT_EQ(r[0].target_offset, UINT64_MAX);
  EXPECT_EQ(r[1].target_offset, UINT64_MAX);
}

// Each worker's counter is told the length of the worker's own range, not
// the whole copy's: the time left is reckoned from how much of its own range
// each worker still has to do.
TEST(Split, EachWorkersCounterHoldsTheLengthOfItsOwnRange) {
  dispatch d{};
  d.copy_size = 8 * MiB + 5;
  lay_ranges(d.copy_size, 3, 7, 9, d.ranges);
  for (int i = 0; i < 3; i++) {
    d.counters[i] = {123, 456};
    worker_slot slot = worker_slot_of(&d, i);
    EXPECT_EQ(slot.progress, &d.counters[i]);
    EXPECT_EQ(d.counters[i].bytes, 0u);
    EXPECT_EQ(d.counters[i].length, d.ranges[i].length);
    EXPECT_EQ(slot.length, d.ranges[i].length);
  }
  EXPECT_NE(d.ranges[0].length, d.ranges[2].length);
}

}  // namespace
