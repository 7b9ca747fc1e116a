// SPDX-License-Identifier: MIT
#include "progress.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace {

// Checks batched progress lines against the lines print_progress writes directly, so the expected
// text is never spelled out here. This helper captures stdout around one direct call, and the
// tests compare its result with the batch's raw bytes or with what hand_over prints. Captures
// cannot nest, so expected strings are built before or after a capture, not during one.
std::string printed(uint64_t request, uint64_t total, uint64_t skipped, uint64_t written) {
  testing::internal::CaptureStdout();
  print_progress(request, total, skipped, written);
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(Progress, BatchedLinesAreTheBytesOfThePrintedOnes) {
  // The values sit on both sides of digit-count and power-of-two steps; pairing v with UINT64_MAX
  // - v puts small and huge numbers in one line.
  const uint64_t values[] = {0, 1, 9, 10, 99, 100, 1048575, 1048576, 4294967295ULL, 4294967296ULL,
                             1099511627776ULL, UINT64_MAX};
  auto batch = std::make_unique<progress_batch>();
  for (uint64_t request : {uint64_t{1}, uint64_t{100}, uint64_t{1048576}})
    for (uint64_t v : values) {
      batch->used = 0;
      batch->lines = 0;
      add_progress(batch.get(), request, v, UINT64_MAX - v, v / 3);
      EXPECT_EQ(std::string(batch->text, batch->used), printed(request, v, UINT64_MAX - v, v / 3));
    }
}

TEST(Progress, HandOverPrintsTheFirstLinesInOneGoAndEmptiesTheBatch) {
  auto batch = std::make_unique<progress_batch>();
  *batch = progress_batch{};
  add_progress(batch.get(), 1048576, 1048576, 1, 0);
  add_progress(batch.get(), 1048576, 2097152, 2, 0);
  add_progress(batch.get(), 100, 2097252, 3, 0);
  const std::string first_two = printed(1048576, 1048576, 1, 0) + printed(1048576, 2097152, 2, 0);
  const std::string third = printed(100, 2097252, 3, 0);

  testing::internal::CaptureStdout();
  // Three lines are held and two asked for: the third is dropped, not kept for the next call.
  hand_over(batch.get(), 2);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), first_two);
  EXPECT_EQ(batch->used, 0u);
  EXPECT_EQ(batch->lines, 0u);

  add_progress(batch.get(), 100, 2097252, 3, 0);
  testing::internal::CaptureStdout();
  // A count of 0 prints nothing yet still empties the batch, so the next call, with no limit,
  // finds nothing.
  hand_over(batch.get(), 0);
  hand_over(batch.get(), UINT64_MAX);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Until it says it is full, a batch has room for the longest line.
  add_progress(batch.get(), 100, 2097252, 3, 0);
  while (!batch_full(*batch)) add_progress(batch.get(), 1048576, UINT64_MAX, UINT64_MAX, UINT64_MAX);
  EXPECT_LE(batch->used, sizeof batch->text);
  // Saved now because hand_over resets the count.
  uint64_t lines = batch->lines;
  testing::internal::CaptureStdout();
  hand_over(batch.get(), UINT64_MAX);
  std::fflush(stdout);
  std::string all = testing::internal::GetCapturedStdout();
  std::string longest = printed(1048576, UINT64_MAX, UINT64_MAX, UINT64_MAX);
  // Guards against reporting full too early: less than about two longest lines may stay unused.
  EXPECT_GT(lines * longest.size(), sizeof batch->text - 2 * longest.size());
  EXPECT_EQ(all.size(), third.size() + (lines - 1) * longest.size());
  EXPECT_EQ(all.substr(0, third.size()), third);
}

}  // namespace
