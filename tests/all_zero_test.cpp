// SPDX-License-Identifier: MIT
#include "all_zero.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "test_support.hpp"

namespace {

bool reference_all_zero(const unsigned char* block, size_t count) {
  for (size_t i = 0; i < count; i++)
    if (block[i] != 0) return false;
  return true;
}

// Every build of the test, and the one is_all_zero dispatches to.
const struct {
  const char* name;
  bool (*test)(const unsigned char*, size_t);
} all_zero_builds[] = {
    {"is_all_zero", is_all_zero},
    {"16-byte lanes", all_zero_scan<lanes16>},
    {"32-byte lanes", all_zero_scan<lanes32>},
};

TEST(AllZero, DecidesOnExactlyTheGivenBytes) {
  // Lengths around the word, vector and chunk sizes, a single non-zero byte
  // at every interesting place, and non-zero stale bytes just past the end,
  // as a longer earlier block leaves them in the window.
  alignas(64) static unsigned char buf[4096 + 64];
  const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 128,
                            129, 511, 512, 513, 1000, 1023, 1024, 1025, 1536, 2047, 4095, 4096};
  for (const auto& build : all_zero_builds) {
    for (size_t start : {size_t{0}, size_t{1}, size_t{3}, size_t{8}}) {
      unsigned char* block = buf + start;
      for (size_t len : lengths) {
        std::memset(buf, 0xff, sizeof buf);
        std::memset(block, 0, len);
        EXPECT_TRUE(build.test(block, len)) << build.name << " len " << len << " start " << start;
        for (size_t at = 0; at < len; at += (at < 70 || at + 70 > len) ? 1 : 61) {
          block[at] = static_cast<unsigned char>(1u << (at % 8));
          EXPECT_FALSE(build.test(block, len)) << build.name << " len " << len << " at " << at;
          block[at] = 0;
        }
      }
    }
  }
}

TEST(AllZero, AgreesWithAByteLoopOnRandomBlocks) {
  std::mt19937 gen(42);
  std::vector<unsigned char> block(MiB + 64);
  for (int round = 0; round < 300; round++) {
    size_t len = gen() % (MiB + 1);
    size_t start = gen() % 64;
    std::fill(block.begin(), block.end(), 0);
    if (len > 0 && gen() % 2) block[start + gen() % len] = static_cast<unsigned char>(1 + gen() % 255);
    bool want = reference_all_zero(block.data() + start, len);
    for (const auto& build : all_zero_builds)
      EXPECT_EQ(build.test(block.data() + start, len), want) << build.name << " len " << len;
  }
}

}  // namespace
