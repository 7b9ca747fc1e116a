// SPDX-License-Identifier: MIT
#include "mend_step.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "loop_device.hpp"
#include "pair_reader.hpp"
#include "pair_workers.hpp"
#include "test_support.hpp"

namespace {

// mend writes a block onto a direct target from a merge buffer of its own.
// The buffers the target's reads fill keep the bytes as read: the
// read-ahead's helper copies a logical block out of the last one while the
// worker treats the block. A whole block, and a short last one whose
// logical block keeps the device's bytes past the image.
TEST(MendStep, ADirectTargetIsWrittenFromAMergeBufferAndTheReadBuffersStayAsRead) {
  temp_dir dir;
  const std::string image = random_bytes(MiB + 100, 31);
  const std::string old = random_bytes(2 * MiB, 32);
  write_file(dir / "src", image);
  write_file(dir / "backing", old);
  loop_device dev(dir / "backing");
  SKIP_WITHOUT(dev);
  const std::string src = dir / "src";
  const pair_paths paths = {src.c_str(), dev.path.c_str(), false, true, 1, 512, false, O_RDWR, true};
  pair_reader pair;
  ASSERT_EQ(open_pair_reader(&pair, paths), 0);
  ASSERT_NE(pair.merge_buffer, nullptr);
  begin_range(&pair, 0, 0, image.size());
  pair_job job{};
  for (;;) {
    block_view view;
    ASSERT_EQ(next_pair_block(&pair, &view), 0);
    if (view.length == 0) break;
    ASSERT_NE(view.target_buffer, nullptr);
    const std::string as_read(reinterpret_cast<const char*>(view.target_buffer), view.target_bytes);
    ASSERT_EQ(mend_block(job, &pair, view), 0);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(view.target_buffer), view.target_bytes) == as_read)
        << "the read buffer of the block at " << view.at << " was written into";
  }
  close_pair_reader(&pair);
  EXPECT_EQ(job.written, 2u);
  EXPECT_TRUE(read_file(dev.path) == image + old.substr(image.size()));
}

}  // namespace
