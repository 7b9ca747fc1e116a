// SPDX-License-Identifier: MIT
// Seeded random copies compared byte for byte with what dd makes of the same
// starting target. ZEROHOP_DIFF_CASES sets how many cases run (default 24,
// and 6 in sanitized builds, which run many times slower) and
// ZEROHOP_DIFF_SEED the first seed (default 1); a failure names its seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "expected_output.hpp"

namespace {

unsigned long env_or(const char* name, unsigned long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoul(v, nullptr, 10) : fallback;
}

struct diff_case {
  uint64_t src_size, skip, count, seek, dst_size;
  int workers;
  bool sparse;
  std::string src;  // the source's bytes
};

// A source whose blocks on the copy's 1 MiB grid (counted from skip) are
// zero, random, or zero but for one byte at either edge, in a file that
// does not end on the grid.
diff_case make_case(unsigned seed) {
  std::mt19937_64 gen(seed);
  auto pick = [&](uint64_t lo, uint64_t hi) { return lo + gen() % (hi - lo + 1); };
  diff_case c;
  c.src_size = pick(1, 7 * MiB);
  c.skip = gen() % 3 == 0 ? 0 : pick(0, c.src_size - 1);
  c.count = pick(1, c.src_size - c.skip);
  c.seek = gen() % 3 == 0 ? 0 : pick(0, 3 * MiB);
  c.dst_size = c.seek + c.count + pick(0, MiB);
  const int worker_choices[] = {1, 1, 2, 3, 4, 7, 8, 16, 64, 256};
  c.workers = worker_choices[gen() % 10];
  c.sparse = gen() % 2 == 0;

  c.src = random_bytes(c.src_size, seed);
  for (uint64_t at = c.skip; at < c.skip + c.count; at += MiB) {
    uint64_t len = std::min<uint64_t>(MiB, c.skip + c.count - at);
    switch (gen() % 4) {
      case 0: c.src.replace(at, len, len, '\0'); break;
      case 1:
        c.src.replace(at, len, len, '\0');
        c.src[gen() % 2 ? at : at + len - 1] = static_cast<char>(1 + gen() % 255);
        break;
      default: break;  // random data
    }
  }
  return c;
}

// Writes bytes to path; a sparse file leaves every zero 4 KiB page a hole.
void write_source(const std::string& path, const std::string& bytes, bool sparse) {
  if (!sparse) return write_file(path, bytes);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
  for (size_t at = 0; at < bytes.size(); at += 4096) {
    size_t len = std::min<size_t>(4096, bytes.size() - at);
    if (bytes.find_first_not_of('\0', at) < at + len) {
      ASSERT_EQ(pwrite(fd, bytes.data() + at, len, static_cast<off_t>(at)), static_cast<ssize_t>(len));
    }
  }
  close(fd);
}

#if defined(ZEROHOP_SANITIZED)
const unsigned long default_cases = 6;
#else
const unsigned long default_cases = 24;
#endif

TEST(DdDifferential, RandomCopiesMatchDdByteForByte) {
  const unsigned long cases = env_or("ZEROHOP_DIFF_CASES", default_cases);
  const unsigned long first_seed = env_or("ZEROHOP_DIFF_SEED", 1);
  temp_dir dir;
  const std::string src = dir / "src", ours = dir / "ours", theirs = dir / "theirs";
  for (unsigned long seed = first_seed; seed < first_seed + cases; seed++) {
    diff_case c = make_case(static_cast<unsigned>(seed));
    SCOPED_TRACE("seed " + std::to_string(seed) + ": source " + std::to_string(c.src_size) + " skip " +
                 std::to_string(c.skip) + " count " + std::to_string(c.count) + " seek " +
                 std::to_string(c.seek) + " target " + std::to_string(c.dst_size) + " workers " +
                 std::to_string(c.workers) + (c.sparse ? " sparse" : " dense"));
    write_source(src, c.src, c.sparse);
    // A target that is not zero, so that every block written shows.
    std::string start = random_bytes(c.dst_size, static_cast<unsigned>(seed) + 7);
    write_file(ours, start);
    write_file(theirs, start);

    run_result r = zerohop({src, ours, std::to_string(c.count), std::to_string(c.workers),
                            std::to_string(c.skip), std::to_string(c.seek)});
    ASSERT_EQ(r.status, 0) << r.out;
    run_result dd = run_program("/usr/bin/env",
                                {"dd", "if=" + src, "of=" + theirs, "bs=1M", "conv=sparse,notrunc",
                                 "iflag=skip_bytes,count_bytes,fullblock", "oflag=seek_bytes",
                                 "skip=" + std::to_string(c.skip), "seek=" + std::to_string(c.seek),
                                 "count=" + std::to_string(c.count), "status=none"});
    ASSERT_EQ(dd.status, 0) << dd.err;
    ASSERT_TRUE(read_file(ours) == read_file(theirs)) << "targets differ";

    // The totals count the blocks of the grid by their contents.
    uint64_t zero = 0, data = 0;
    for (uint64_t at = c.skip; at < c.skip + c.count; at += MiB) {
      uint64_t len = std::min<uint64_t>(MiB, c.skip + c.count - at);
      (c.src.find_first_not_of('\0', at) < at + len ? data : zero)++;
    }
    EXPECT_NE(r.out.find("total skipped: " + std::to_string(zero) + " blocks, total written: " +
                         std::to_string(data) + " blocks\n"),
              std::string::npos)
        << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
  }
}

}  // namespace
