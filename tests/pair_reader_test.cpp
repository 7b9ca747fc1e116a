// SPDX-License-Identifier: MIT
#include "pair_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

// One block as the reader gave it: its bytes on both sides, zeros where the
// reader took a hole unread.
struct block_seen {
  // Counted from the start of the range, not of either file: the test adds each side's own offset
  // to it to find the bytes.
  uint64_t at;
  std::string source, target;
  // Kept apart from the bytes because a hole and a block of zeros that was read give equal
  // strings; without these flags the comparison would miss a reader that treats holes differently.
  bool source_hole, target_hole;
  bool operator==(const block_seen&) const = default;
};

struct range_read {
  std::vector<block_seen> blocks;
  int status = 0;    // of the last next_pair_block
  std::string out;   // the failure line, if any
  bool helper_ran = false;
};

// Drains one range through a fresh pair_reader and copies what it yields, so that two runs can be
// compared after both readers are closed.
range_read read_range(const std::string& source, const std::string& target, bool read_ahead,
                      uint64_t source_offset, uint64_t target_offset, uint64_t length) {
  range_read r;
  const pair_paths paths = {source.c_str(), target.c_str(), false, false, 1, 1, false, O_RDONLY, read_ahead};
  pair_reader pair;
  // Capture starts before the open and ends after the close, so a line printed at any stage lands
  // in out.
  testing::internal::CaptureStdout();
  EXPECT_EQ(open_pair_reader(&pair, paths), 0);
  begin_range(&pair, source_offset, target_offset, length);
  r.helper_ran = pair.reader.running;
  for (;;) {
    block_view view;
    r.status = next_pair_block(&pair, &view);
    // A negative status is tested first, so the view's length counts only after a successful call,
    // where zero marks the end of the range.
    if (r.status < 0 || view.length == 0) break;
    auto bytes = [&](const unsigned char* at) {
      return at == nullptr ? std::string(view.length, '\0') : std::string(reinterpret_cast<const char*>(at), view.length);
    };
    r.blocks.push_back({view.at, bytes(view.source), bytes(view.target), view.source == nullptr, view.target == nullptr});
  }
  close_pair_reader(&pair);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

// The threaded reader and the plain one give the same blocks, holes and
// failures, and both give the files' bytes: the read-ahead's helper, which
// the pair's paths ask for on these regular files, changes only who reads.
TEST(PairReader, TheReadAheadGivesTheSameBlocksAsThePlainReader) {
  temp_dir dir;
  const std::string data = random_bytes(5 * MiB, 31), other = random_bytes(5 * MiB, 32);
  write_file(dir / "dense", data);
  write_file(dir / "other", other);
  // Data lies only in 300 bytes from MiB + 10 and in the last MiB. With the target read from MiB
  // on, as in "holes on both sides", those pieces fall at 10 and 3 MiB of the range.
  ASSERT_TRUE(write_sparse(dir / "sparse", 5 * MiB, {{MiB + 10, data.substr(0, 300)}, {4 * MiB, data.substr(0, MiB)}}));
  write_file(dir / "short", other.substr(0, 2 * MiB + 7));
  const struct {
    const char* name;
    const char* source;
    const char* target;
    uint64_t source_offset, target_offset, length;
    int status;
  } cases[] = {
      {"dense on both sides, a short last block", "dense", "other", 0, 0, 3 * MiB + 5, 0},
      {"off the block grid", "dense", "other", MiB + 3, 17, 2 * MiB, 0},
      {"holes in the source", "sparse", "other", 0, 0, 5 * MiB, 0},
      {"holes in the target", "dense", "sparse", 5, 0, 5 * MiB - 5, 0},
      {"holes on both sides", "sparse", "sparse", 0, MiB, 4 * MiB, 0},
      {"the target ends inside the range", "dense", "short", 0, 0, 4 * MiB, -1},
      {"an empty range", "dense", "other", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = dir / c.source, target = dir / c.target;
    range_read plain = read_range(source, target, false, c.source_offset, c.target_offset, c.length);
    range_read ahead = read_range(source, target, true, c.source_offset, c.target_offset, c.length);
    EXPECT_FALSE(plain.helper_ran);
    // An empty range starts no helper even when read-ahead is asked for.
    EXPECT_EQ(ahead.helper_ran, c.length > 0);
    EXPECT_EQ(plain.status, c.status);
    EXPECT_EQ(ahead.status, c.status);
    EXPECT_EQ(ahead.out, plain.out);
    EXPECT_EQ(plain.out.empty(), c.status == 0) << plain.out;
    EXPECT_TRUE(ahead.blocks == plain.blocks);
    const std::string source_bytes = read_file(source), target_bytes = read_file(target);
    uint64_t next = 0;
    // Checking the plain blocks is enough, as the threaded ones were just compared with them. Each
    // must start where the last ended, so gaps, overlaps and reordering fail.
    for (const auto& b : plain.blocks) {
      EXPECT_EQ(b.at, next);
      // A hole's zeros are compared with the file too, so data wrongly reported as a hole fails
      // here.
      EXPECT_TRUE(b.source == source_bytes.substr(c.source_offset + b.at, b.source.size())) << "at " << b.at;
      EXPECT_TRUE(b.target == target_bytes.substr(c.target_offset + b.at, b.target.size())) << "at " << b.at;
      next = b.at + b.source.size();
    }
    // A failed range stops short of its length, so full coverage is required only on success; the
    // empty range passes with next still 0.
    if (c.status == 0) {
      EXPECT_EQ(next, c.length);
    }
  }
}

}  // namespace
