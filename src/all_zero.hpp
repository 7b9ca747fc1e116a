// SPDX-License-Identifier: MIT
// The all-zero test that decides whether a block is written or skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// True when every one of the count bytes at block is zero. Bytes past count
// never take part, and block needs no particular alignment.
bool is_all_zero(const unsigned char* block, size_t count);

typedef uint64_t lanes16 __attribute__((vector_size(16)));
typedef uint64_t lanes32 __attribute__((vector_size(32)));

// The test over vectors of type V, 16 or 32 bytes: is_all_zero runs it with
// the widest vectors the processor has. It OR-reduces 512-byte chunks into
// four accumulators and leaves at the first chunk that is not zero: a data
// block usually shows a non-zero byte in its first chunk, and an all-zero
// block is read at memory speed. The byte-wise copies compile to unaligned
// vector loads.
template <typename V>
inline __attribute__((always_inline)) bool all_zero_scan(const unsigned char* block, size_t count) {
  const size_t chunk = 512;
  const size_t step = 4 * sizeof(V);
  size_t i = 0;
  for (; i + chunk <= count; i += chunk) {
    V a = {}, b = {}, c = {}, d = {};
    for (size_t v = i; v < i + chunk; v += step) {
      V p0, p1, p2, p3;
      std::memcpy(&p0, block + v, sizeof p0);
      std::memcpy(&p1, block + v + sizeof(V), sizeof p1);
      std::memcpy(&p2, block + v + 2 * sizeof(V), sizeof p2);
      std::memcpy(&p3, block + v + 3 * sizeof(V), sizeof p3);
      a |= p0;
      b |= p1;
      c |= p2;
      d |= p3;
    }
    V all = (a | b) | (c | d);
    uint64_t any = 0;
    for (size_t lane = 0; lane < sizeof(V) / sizeof(uint64_t); lane++) any |= all[lane];
    if (any != 0) return false;
  }
  uint64_t words = 0;
  for (; i + sizeof(uint64_t) <= count; i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, block + i, sizeof word);
    words |= word;
  }
  unsigned char bytes = 0;
  for (; i < count; i++) bytes |= block[i];
  return (words | bytes) == 0;
}
