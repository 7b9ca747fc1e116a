// SPDX-License-Identifier: MIT
#include "verify_step.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

const uint64_t none = UINT64_MAX;  // a row whose bytes agree throughout

// Each row lays count bytes at an offset into a buffer and plants one
// difference (at, or none). The bytes just before and just past the range
// always differ, so that a scan that reads outside it shows. Each row is
// also run on copies that end where their allocation ends: a read past
// count, which the answer cannot show, the address sanitizer build reports.
struct row {
  uint64_t count;
  uint64_t at;
  size_t start;
  size_t other_start;
};

const row rows[] = {
    {0, none, 0, 0},     {0, none, 3, 5},      {1, 0, 0, 0},         {1, none, 1, 0},
    {4096, 0, 0, 0},     {4096, 2048, 0, 0},   {4096, 4095, 0, 0},   {4096, none, 0, 0},
    {4095, 0, 1, 7},     {4095, 1000, 3, 0},   {4095, 4094, 7, 1},   {4095, none, 5, 3},
    {33, 32, 1, 2},      {513, 512, 3, 0},     {513, none, 0, 9},    {63, 17, 9, 9},
};

alignas(64) unsigned char first[4096 + 32];
alignas(64) unsigned char second[4096 + 32];

// count bytes from from, in an allocation of exactly that size.
std::unique_ptr<unsigned char[]> exact_copy(const unsigned char* from, uint64_t count) {
  std::unique_ptr<unsigned char[]> copy(new unsigned char[count]);
  std::memcpy(copy.get(), from, count);
  return copy;
}

TEST(FirstDifference, TheFirstByteThatDiffersOrTheCount) {
  for (const auto& r : rows) {
    std::memset(first, 0xaa, sizeof first);
    std::memset(second, 0x55, sizeof second);
    unsigned char* a = first + 16 + r.start;
    unsigned char* b = second + 16 + r.other_start;
    for (uint64_t i = 0; i < r.count; i++) a[i] = b[i] = static_cast<unsigned char>(i * 7 + 1);
    if (r.at != none) b[r.at] ^= 0x10;
    uint64_t want = r.at == none ? r.count : r.at;
    EXPECT_EQ(first_difference(a, b, r.count), want) << "count " << r.count << " start " << r.start;
    EXPECT_EQ(first_difference(b, a, r.count), want) << "count " << r.count << " start " << r.start;
    auto exact_a = exact_copy(a, r.count);
    auto exact_b = exact_copy(b, r.count);
    EXPECT_EQ(first_difference(exact_a.get(), exact_b.get(), r.count), want) << "count " << r.count << " exact";
  }
}

TEST(FirstNonzero, TheFirstByteThatIsNotZeroOrTheCount) {
  for (const auto& r : rows) {
    std::memset(first, 0xff, sizeof first);
    unsigned char* block = first + 16 + r.start;
    std::memset(block, 0, r.count);
    if (r.at != none) block[r.at] = 0x80;
    uint64_t want = r.at == none ? r.count : r.at;
    EXPECT_EQ(first_nonzero(block, r.count), want) << "count " << r.count << " start " << r.start;
    auto exact = exact_copy(block, r.count);
    EXPECT_EQ(first_nonzero(exact.get(), r.count), want) << "count " << r.count << " exact";
  }
}

}  // namespace
