// SPDX-License-Identifier: MIT
#include "hole_map.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

// What the map says of each block of a file, walked from the start as a
// worker walks it, and at which blocks it asked the file system.
struct walk {
  std::vector<bool> in_hole;
  std::vector<uint64_t> queried_at;
  std::vector<uint64_t> windows;  // the window after each query
};

walk walk_blocks(const std::string& path, uint64_t blocks, uint64_t last_length = MiB) {
  walk w;
  int fd = open(path.c_str(), O_RDONLY);
  hole_map map = make_hole_map(fd, false);
  for (uint64_t b = 0; b < blocks; b++) {
    bool moved = false;
    w.in_hole.push_back(block_in_hole(&map, b * MiB, b + 1 == blocks ? last_length : MiB, &moved));
    if (moved) {
      w.queried_at.push_back(b);
      w.windows.push_back(map.window);
    }
  }
  close(fd);
  return w;
}

TEST(HoleMap, AHoleIsTakenToItsEndAndNoFurther) {
  temp_dir dir;
  const std::string path = dir / "f";
  // Data in page 0, a hole that ends inside block 2, and a hole to the end.
  ASSERT_TRUE(write_sparse(path, 8 * MiB, {{0, random_bytes(100, 1)}, {2 * MiB + MiB / 2, random_bytes(4096, 2)}}));
  if (!reports_holes(path)) GTEST_SKIP() << "the temporary directory's file system reports no holes";

  walk w = walk_blocks(path, 8);
  // Block 2 must be read: its second half is data. The last block ends at
  // the end of the file, inside the hole: it reads as zeros too.
  EXPECT_EQ(w.in_hole, (std::vector<bool>{false, true, false, true, true, true, true, true}));

  // The same block asked first, without what the walk learned before it.
  int fd = open(path.c_str(), O_RDONLY);
  hole_map fresh = make_hole_map(fd, false);
  bool moved = false;
  EXPECT_FALSE(block_in_hole(&fresh, 2 * MiB, MiB, &moved));
  EXPECT_TRUE(moved);
  EXPECT_TRUE(block_in_hole(&fresh, 2 * MiB, MiB / 2, &moved));  // the hole's part of it
  // A block that goes one byte past the end takes the read path, which sees
  // the short read; one that ends at the end is the hole's.
  EXPECT_FALSE(block_in_hole(&fresh, 7 * MiB, MiB + 1, &moved));
  EXPECT_TRUE(block_in_hole(&fresh, 7 * MiB, MiB, &moved));
  close(fd);
}

TEST(HoleMap, DataWindowDoublesUpTo32MiBAndTheNextHoleIsFoundAgain) {
  temp_dir dir;
  const std::string path = dir / "f";
  ASSERT_TRUE(write_sparse(path, 81 * MiB, {{0, random_bytes(40 * MiB, 3)}, {80 * MiB, random_bytes(MiB, 4)}}));
  int fd = open(path.c_str(), O_RDONLY);
  off_t hole = lseek(fd, 0, SEEK_HOLE);
  close(fd);
  if (hole != static_cast<off_t>(40 * MiB)) GTEST_SKIP() << "the temporary directory's file system reports no holes";
  walk w = walk_blocks(path, 81);
  // The last block, data after a hole, is asked for like any other.
  EXPECT_EQ(w.queried_at, (std::vector<uint64_t>{0, 1, 3, 7, 15, 31, 63, 80}));
  EXPECT_EQ(w.windows, (std::vector<uint64_t>{2 * MiB, 4 * MiB, 8 * MiB, 16 * MiB, 32 * MiB, 32 * MiB, MiB, 2 * MiB}));
  for (uint64_t b = 0; b < 81; b++) EXPECT_EQ(w.in_hole[b], b >= 63 && b < 80) << "block " << b;
}

TEST(HoleMap, TurnsItselfOffWhereTheFileSystemCannotSay) {
  temp_dir dir;
  const std::string path = dir / "f";
  ASSERT_TRUE(write_sparse(path, 4 * MiB, {{3 * MiB, "x"}}));
  int fd = open(path.c_str(), O_RDONLY);

  EXPECT_FALSE(make_hole_map(fd, true).enabled) << "direct reads bypass the map";
  hole_map map = make_hole_map(fd, false);
  EXPECT_TRUE(map.enabled);
  map.fd = -1;  // the query fails with EBADF
  bool moved = false;
  EXPECT_FALSE(block_in_hole(&map, 0, MiB, &moved));
  EXPECT_FALSE(map.enabled);
  moved = false;
  EXPECT_FALSE(block_in_hole(&map, MiB, MiB, &moved));
  EXPECT_FALSE(moved) << "a map that is off asks nothing";
  close(fd);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(make_hole_map(fds[0], false).enabled) << "a pipe has no holes to ask for";
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
