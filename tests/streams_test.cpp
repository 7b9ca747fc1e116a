// SPDX-License-Identifier: MIT
// The program against its surroundings: closed standard descriptors, a
// reader of its output that goes away, and output that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_output.hpp"

namespace {

// A sparse source of blocks MiB blocks with data in a few of them, and a
// zeroed sparse target of the same size.
struct sparse_pair {
  temp_dir dir;
  std::string src = dir / "src";
  std::string dst = dir / "dst";
  explicit sparse_pair(uint64_t blocks) {
    write_sparse(src, blocks * MiB,
                 {{0, random_bytes(MiB, 60)}, {blocks / 2 * MiB + 7, random_bytes(3000, 61)},
                  {blocks * MiB - 100, random_bytes(100, 62)}});
    write_sparse(dst, blocks * MiB, {});
  }
};

TEST(Streams, ClosedStandardDescriptorsNeverCatchTheCopysOutput) {
  // With 0 and 1 closed, files opened later would take those numbers, and
  // the progress text would be flushed into the target: 64 blocks print
  // more than one buffer of it.
  sparse_pair p(64);
  run_options closed;
  closed.close_standard = true;
  run_result r = zerohop({p.src, p.dst, "0", "2"}, closed);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(std::filesystem::file_size(p.dst), 64 * MiB);
  EXPECT_TRUE(same_bytes(p.src, p.dst)) << "target differs";
}

TEST(Streams, AReaderThatGoesAwayLeavesAWholeCopyAndStatusOne) {
  // The reader takes 100 bytes and closes the pipe, as `| head -c 100`
  // does: the copy goes on to its end, and the lost report makes status 1.
  sparse_pair p(256);
  run_options head;
  head.reader_takes = 100;
  run_result r = zerohop({p.src, p.dst, "0", "3"}, head);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.size(), 100u);
  EXPECT_EQ(r.err, "standard output: Broken pipe\n");
  EXPECT_TRUE(same_bytes(p.src, p.dst)) << "target differs";
}

TEST(Streams, AFullOutputDeviceMakesStatusOne) {
  sparse_pair p(8);
  run_options full;
  full.stdout_path = "/dev/full";
  run_result r = zerohop({p.src, p.dst, "0", "2"}, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "standard output: No space left on device\n");
  EXPECT_TRUE(same_bytes(p.src, p.dst)) << "target differs";

  // A failure that already ends the run keeps its status and says so too.
  run_result usage = zerohop({}, full);
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "standard output: No space left on device\n");
}

}  // namespace
