// SPDX-License-Identifier: MIT
#include "worker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.hpp"

namespace {

// Runs copy_worker on one record in this thread and keeps what it printed.
struct worker_run {
  copy_job job{};
  int result = 0;
  std::string out;
  progress_counter counter{};  // the bytes the worker said it passed
  progress_wait finish;
};

worker_run run_worker(const std::string& source, const std::string& target, uint64_t length,
                      uint64_t source_offset = 0, uint64_t target_offset = 0) {
  worker_run run;
  run.job.source_path = source.c_str();
  run.job.target_path = target.c_str();
  run.job.length = length;
  run.job.source_offset = source_offset;
  run.job.target_offset = target_offset;
  run.job.time_out = &run.job.time;
  run.job.written_out = &run.job.written;
  run.job.skipped_out = &run.job.skipped;
  run.job.progress = &run.counter;
  run.job.finish = &run.finish;
  init_progress_wait(&run.finish, 1);
  testing::internal::CaptureStdout();
  run.result = static_cast<int>(reinterpret_cast<intptr_t>(copy_worker(&run.job)));
  run.out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(run.finish.running, 0) << "the worker did not say that it ended";
  return run;
}

TEST(CopyWorker, EmptyRangeOpensTimesAndPrintsOnlyTheLineEnd) {
  temp_dir dir;
  write_file(dir / "src", "abc");
  write_file(dir / "dst", std::string(3, '\0'));
  worker_run run = run_worker(dir / "src", dir / "dst", 0, 3, 3);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out, "\n");
  EXPECT_GE(run.job.time, 0.0);
  EXPECT_EQ(run.job.written + run.job.skipped, 0u);
  EXPECT_EQ(read_file(dir / "dst"), std::string(3, '\0'));
}

TEST(CopyWorker, ShortTailBlocksAndStaleWindowBytes) {
  // Three full blocks, then a tail of 100 bytes. The block before the tail
  // is data, so the window still holds non-zero bytes past byte 100 when
  // the all-zero tail is tested.
  temp_dir dir;
  std::string src = image_with_zero_blocks(3, {1}, 1) + std::string(100, '\0');
  write_file(dir / "src", src);
  write_file(dir / "dst", std::string(src.size(), '\0'));
  worker_run run = run_worker(dir / "src", dir / "dst", src.size());
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.job.written, 2u);
  EXPECT_EQ(run.job.skipped, 2u);
  EXPECT_GT(run.job.time, 0.0);
  EXPECT_EQ(run.out, progress(1048576, MiB, 0, 1) + progress(1048576, 2 * MiB, 1, 1) +
                         progress(1048576, 3 * MiB, 1, 2) + progress(100, 3 * MiB + 100, 2, 2) + "\n");
  EXPECT_EQ(read_file(dir / "dst"), src);
  EXPECT_EQ(run.counter.bytes, src.size());
}

TEST(CopyWorker, BlocksTakenFromHolesCountInThePublishedBytes) {
  // A hole run at the range's end: its bytes are published when its lines
  // are handed over, as a read block's are after the block.
  temp_dir dir;
  ASSERT_TRUE(write_sparse(dir / "src", 6 * MiB, {{0, random_bytes(100, 2)}}));
  if (!reports_holes(dir / "src")) GTEST_SKIP() << "the temporary directory's file system reports no holes";
  write_file(dir / "dst", std::string(6 * MiB, '\0'));
  worker_run run = run_worker(dir / "src", dir / "dst", 4 * MiB + 7);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.job.skipped, 4u);
  EXPECT_EQ(run.counter.bytes, 4 * MiB + 7);
}

TEST(CopyWorker, ShortBlockWithOneNonZeroLastByteIsWrittenWhole) {
  temp_dir dir;
  std::string src(100, '\0');
  src[99] = 'x';
  write_file(dir / "src", src);
  write_file(dir / "dst", std::string(100, 'm'));  // a marker: written bytes replace it
  worker_run run = run_worker(dir / "src", dir / "dst", 100);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.job.written, 1u);
  EXPECT_EQ(read_file(dir / "dst"), src);
}

TEST(CopyWorker, ZeroBlocksKeepTheTargetAndNeverLengthenIt) {
  temp_dir dir;
  write_file(dir / "src", std::string(2 * MiB + 100, '\0'));
  write_file(dir / "dst", "marker");
  worker_run run = run_worker(dir / "src", dir / "dst", 2 * MiB + 100, 0, 3);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.job.skipped, 3u);
  EXPECT_EQ(run.job.written, 0u);
  EXPECT_EQ(read_file(dir / "dst"), "marker");
}

TEST(CopyWorker, CopiesAtTheRangeOffsets) {
  temp_dir dir;
  std::string src = random_bytes(3 * MiB, 2);
  write_file(dir / "src", src);
  write_file(dir / "dst", std::string(3 * MiB, '\0'));
  worker_run run = run_worker(dir / "src", dir / "dst", MiB + 10, MiB - 7, 12345);
  EXPECT_EQ(run.result, 0);
  std::string expect(3 * MiB, '\0');
  expect.replace(12345, MiB + 10, src, MiB - 7, MiB + 10);
  EXPECT_EQ(read_file(dir / "dst"), expect);
}

TEST(CopyWorker, SourceEndingInsideTheRangeFailsAndKeepsTheCounts) {
  temp_dir dir;
  std::string src = image_with_zero_blocks(2, {1}, 3);
  write_file(dir / "src", src);
  write_file(dir / "dst", std::string(4 * MiB, '\0'));
  worker_run run = run_worker(dir / "src", dir / "dst", 4 * MiB);
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.job.written, 1u);
  EXPECT_EQ(run.job.skipped, 1u);
  EXPECT_EQ(run.job.time, 0.0);
  EXPECT_EQ(run.out, progress(1048576, MiB, 0, 1) + progress(1048576, 2 * MiB, 1, 1) +
                         "Worker: no more data available.\n\n");
  EXPECT_EQ(read_file(dir / "dst").substr(0, MiB), src.substr(0, MiB));
}

TEST(CopyWorker, OpenFailuresNameThePath) {
  temp_dir dir;
  write_file(dir / "src", "x");
  std::string missing = dir / "missing";
  worker_run a = run_worker(missing, dir / "src", 1);
  EXPECT_EQ(a.result, -1);
  EXPECT_EQ(a.out, "Worker: cannot open source `" + missing + "': No such file or directory\n\n");
  worker_run b = run_worker(dir / "src", missing, 1);
  EXPECT_EQ(b.result, -1);
  EXPECT_EQ(b.out, "Worker: cannot open target `" + missing + "': No such file or directory\n\n");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(CopyWorker, UnaddressableOffsetFailsAtTheSeek) {
  temp_dir dir;
  write_file(dir / "src", "x");
  write_file(dir / "dst", "y");
  worker_run a = run_worker(dir / "src", dir / "dst", 1, UINT64_MAX, 0);
  EXPECT_EQ(a.result, -1);
  EXPECT_EQ(a.out, "Worker: failed to seek in source: Invalid argument\n\n");
  worker_run b = run_worker(dir / "src", dir / "dst", 1, 0, UINT64_MAX);
  EXPECT_EQ(b.out, "Worker: failed to seek in target: Invalid argument\n\n");
  EXPECT_EQ(read_file(dir / "dst"), "y");
}

// The largest position the file system lets a seek of path reach.
uint64_t largest_position(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  uint64_t low = 0, high = INT64_MAX;  // low is reachable; past high is not
  while (fd >= 0 && low < high) {
    uint64_t mid = low + (high - low + 1) / 2;
    if (lseek(fd, static_cast<off_t>(mid), SEEK_SET) >= 0)
      low = mid;
    else
      high = mid - 1;
  }
  if (fd >= 0) close(fd);
  return low;
}

TEST(CopyWorker, ARefusedMoveReplaysTheRunAndCountsOnlyTheBlocksSkipped) {
  // A zero block that is read, four hole blocks, a data block. The target
  // position puts the end of the run's second block half a block short of
  // the largest position: the run's single move is refused, the replay
  // moves past two blocks and fails at the third. The program never prints
  // a failed worker's counts; the record must still hold what happened.
  temp_dir dir;
  const std::string src = dir / "src", dst = dir / "dst";
  ASSERT_TRUE(write_sparse(src, 6 * MiB, {{0, std::string(MiB, '\0')}, {5 * MiB, random_bytes(MiB, 3)}}));
  if (!reports_holes(src)) GTEST_SKIP() << "the temporary directory's file system reports no holes";
  write_file(dst, "marker");
  const uint64_t seek = largest_position(dst) - 3 * MiB - MiB / 2;
  worker_run run = run_worker(src, dst, 6 * MiB, 0, seek);
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.job.skipped, 3u);
  EXPECT_EQ(run.job.written, 0u);
  EXPECT_EQ(run.out, progress(MiB, MiB, 1, 0) + progress(MiB, 2 * MiB, 2, 0) + progress(MiB, 3 * MiB, 3, 0) +
                         "Worker: failed to seek in target: Invalid argument\n\n");
  EXPECT_EQ(read_file(dst), "marker");
}

}  // namespace
