// SPDX-License-Identifier: MIT
#include "block_progress.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

// A batch over storage of its own, as a worker gives it part of its mapping.
struct held_batch {
  std::vector<char> storage;
  progress_batch batch{};
  explicit held_batch(size_t capacity = 1 << 20) : storage(capacity) {
    start_batch(&batch, storage.data(), capacity);
  }
};

std::string printed(uint64_t request, uint64_t total, uint64_t skipped, uint64_t written) {
  testing::internal::CaptureStdout();
  print_progress(request, total, skipped, written);
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(Progress, BatchedLinesAreTheBytesOfThePrintedOnes) {
  const uint64_t values[] = {0, 1, 9, 10, 99, 100, 1048575, 1048576, 4294967295ULL, 4294967296ULL,
                             1099511627776ULL, UINT64_MAX};
  held_batch held;
  progress_batch* batch = &held.batch;
  for (uint64_t request : {uint64_t{1}, uint64_t{100}, uint64_t{1048576}})
    for (uint64_t v : values) {
      batch->used = 0;
      batch->lines = 0;
      add_progress(batch, request, v, UINT64_MAX - v, v / 3);
      EXPECT_EQ(std::string(batch->text, batch->used), printed(request, v, UINT64_MAX - v, v / 3));
    }
}

// Lines of a hole run, where numbers gain a digit, wrap, or the run breaks
// (a short last block, a written block between): the text is still that of
// one printf per line.
// Every digit count and every digit in every place: the numbers around each
// power of ten, and pseudo-random ones of each length.
TEST(Progress, NumbersOfEveryLengthAreTheTextPrintfWrites) {
  std::vector<uint64_t> values = {0, UINT64_MAX};
  uint64_t power = 1;
  for (int digits = 1; digits <= 20; digits++) {
    for (uint64_t delta : {uint64_t{0}, uint64_t{1}, uint64_t{2}}) {
      values.push_back(power + delta);
      values.push_back(power - delta);
    }
    if (digits < 20) power *= 10;
  }
  uint64_t state = 88172645463325252ULL;
  for (int i = 0; i < 4000; i++) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    values.push_back(state >> (i % 64));
  }

  testing::internal::CaptureStdout();
  for (size_t i = 0; i < values.size(); i++)
    print_progress(values[i] % 1048577, values[i], values[(i + 1) % values.size()], values[(i + 2) % values.size()]);
  std::fflush(stdout);
  std::string expected = testing::internal::GetCapturedStdout();

  // A batch of a worker's size, which these lines fill less than once, and
  // a small one, which they fill many times, each cut where it is full.
  for (size_t capacity : {size_t{1} << 20, size_t{4096}}) {
    SCOPED_TRACE(capacity);
    held_batch held(capacity);
    progress_batch* batch = &held.batch;
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < values.size(); i++) {
      if (batch_full(*batch)) hand_over(batch, UINT64_MAX);
      add_progress(batch, values[i] % 1048577, values[i], values[(i + 1) % values.size()],
                   values[(i + 2) % values.size()]);
    }
    hand_over(batch, UINT64_MAX);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  }
}

TEST(Progress, RunsOfLinesAcrossDigitBoundariesAreThePrintedOnes) {
  struct start {
    uint64_t total, skipped, written;
  };
  const start starts[] = {{0, 0, 0},
                          {1048576, 9, 3},
                          {9999999999ULL - 5 * 1048576, 99995, 12},
                          {99999999999999ULL - 3 * 1048576, 999999998, 0},
                          {UINT64_MAX - 10 * 1048576, 5, 1},  // total_read wraps
                          {1048576, UINT64_MAX - 6, 1}};      // skipped wraps
  held_batch held;
  progress_batch* batch = &held.batch;
  // The program's blocks are at most 1 MiB; a step of nine digits must work too.
  for (uint64_t step : {uint64_t{1048576}, uint64_t{300000000}})
    for (const start& s : starts) {
      batch->used = 0;
      batch->lines = 0;
      std::string expected;
      uint64_t total = s.total, skipped = s.skipped, written = s.written;
      for (int i = 0; i < 12; i++) {
        // A short block at 8, and a block that was written at 5: both break the run.
        uint64_t request = i == 8 ? 4096 : step;
        if (i == 5) written++;
        total += request;
        skipped++;
        add_progress(batch, request, total, skipped, written);
        expected += printed(request, total, skipped, written);
      }
      EXPECT_EQ(std::string(batch->text, batch->used), expected) << "step " << step << ", from " << s.total;
      EXPECT_EQ(batch->lines, 12u);
    }
}

TEST(Progress, RunsOfEveryRequestLengthAreThePrintedLines) {
  // Requests of one to nine digits, among them digit pairs that end in 0
  // (10, 90, 99990) and ones that do not, from starts whose digits are such
  // pairs too: each run's lines are counted on from its first line.
  std::vector<uint64_t> requests;
  for (uint64_t power = 1; power <= 100000000; power *= 10)
    for (uint64_t r : {power, 2 * power, power * 10 - 10, power * 10 - 1, power * 10 - power / 10 * 9})
      if (r > 0) requests.push_back(r);
  for (uint64_t r : {102030ULL, 1102030ULL, 90807060ULL, 1048570ULL, 1048576ULL}) requests.push_back(r);
  const uint64_t starts[] = {0, 10203040, 90807060, 1099511627770ULL};
  held_batch held;
  progress_batch* batch = &held.batch;
  for (uint64_t request : requests)
    for (uint64_t start : starts) {
      batch->used = 0;
      batch->lines = 0;
      std::string expected;
      uint64_t total = start, skipped = start / 1000;
      for (int i = 0; i < 25; i++) {
        total += request;
        skipped++;
        add_progress(batch, request, total, skipped, 7);
        expected += progress(request, total, skipped, 7);
      }
      EXPECT_EQ(std::string(batch->text, batch->used), expected) << "request " << request << ", from " << start;
    }
}

TEST(Progress, ABatchMixingRequestsPrintsEachLinesOwn) {
  // Every line's total steps on by the line before's request and its skipped
  // by one, as a run's would, but the request changes.
  struct line {
    uint64_t request, total, skipped;
  };
  const std::vector<std::vector<line>> batches = {
      {{1048576, 1048576, 1}, {4096, 2097152, 2}, {1048576, 2101248, 3}},
      {{1048576, 1048576, 1}, {1048575, 2097152, 2}, {1048575, 3145727, 3}, {1048576, 4194302, 4}},
      {{100, 100, 5}, {99, 200, 6}, {100, 299, 7}},
  };
  held_batch held;
  progress_batch* batch = &held.batch;
  for (const auto& lines : batches) {
    batch->used = 0;
    batch->lines = 0;
    std::string expected;
    for (const line& l : lines) {
      add_progress(batch, l.request, l.total, l.skipped, 2);
      expected += printed(l.request, l.total, l.skipped, 2);
    }
    EXPECT_EQ(std::string(batch->text, batch->used), expected);
  }
}

TEST(Progress, HandOverPrintsTheFirstLinesInOneGoAndEmptiesTheBatch) {
  held_batch held;
  progress_batch* batch = &held.batch;
  add_progress(batch, 1048576, 1048576, 1, 0);
  add_progress(batch, 1048576, 2097152, 2, 0);
  add_progress(batch, 100, 2097252, 3, 0);
  const std::string first_two = printed(1048576, 1048576, 1, 0) + printed(1048576, 2097152, 2, 0);
  const std::string third = printed(100, 2097252, 3, 0);

  testing::internal::CaptureStdout();
  hand_over(batch, 2);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), first_two);
  EXPECT_EQ(batch->used, 0u);
  EXPECT_EQ(batch->lines, 0u);

  add_progress(batch, 100, 2097252, 3, 0);
  testing::internal::CaptureStdout();
  hand_over(batch, 0);
  hand_over(batch, UINT64_MAX);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Until it says it is full, a batch has room for the longest line.
  add_progress(batch, 100, 2097252, 3, 0);
  while (!batch_full(*batch)) add_progress(batch, 1048576, UINT64_MAX, UINT64_MAX, UINT64_MAX);
  EXPECT_LE(batch->used, batch->capacity);
  uint64_t lines = batch->lines;
  testing::internal::CaptureStdout();
  hand_over(batch, UINT64_MAX);
  std::fflush(stdout);
  std::string all = testing::internal::GetCapturedStdout();
  std::string longest = printed(1048576, UINT64_MAX, UINT64_MAX, UINT64_MAX);
  EXPECT_GT(lines * longest.size(), batch->capacity - 2 * longest.size());
  EXPECT_EQ(all.size(), third.size() + (lines - 1) * longest.size());
  EXPECT_EQ(all.substr(0, third.size()), third);
}

}  // namespace
