// SPDX-License-Identifier: MIT
// The all-zero test against a plain loop over 8-byte words, on a 1 MiB block
// that is cached and all zero (the case that has to look at every byte).
// The 16-byte scan is the same reduction with narrower vectors, so that the
// vector width and the reduction are measured apart.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "all_zero.hpp"
#include "copy_limits.hpp"

namespace {

// The straightforward test: one 8-byte word at a time, leaving at the first
// word that is not zero.
__attribute__((noinline)) bool plain_word_loop(const unsigned char* block, size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t word;
    std::memcpy(&word, block + i, sizeof word);
    if (word != 0) return false;
  }
  for (; i < count; i++)
    if (block[i] != 0) return false;
  return true;
}

unsigned char* zero_block() {
  static unsigned char* block = [] {
    void* p = nullptr;
    if (posix_memalign(&p, block_size, block_size) != 0) std::abort();
    std::memset(p, 0, block_size);
    return static_cast<unsigned char*>(p);
  }();
  return block;
}

template <bool (*test)(const unsigned char*, size_t)>
void zero_test(benchmark::State& state) {
  unsigned char* block = zero_block();
  for (auto _ : state) {
    benchmark::DoNotOptimize(block);
    bool zero = test(block, block_size);
    benchmark::DoNotOptimize(zero);
    if (!zero) state.SkipWithError("block reported as not zero");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block_size));
}

BENCHMARK(zero_test<plain_word_loop>)->Name("plain_word_loop/1MiB");
BENCHMARK(zero_test<all_zero_scan<lanes16>>)->Name("all_zero_scan_16_bytes/1MiB");
BENCHMARK(zero_test<is_all_zero>)->Name("is_all_zero/1MiB");

}  // namespace

BENCHMARK_MAIN();
