// SPDX-License-Identifier: MIT
// Sparse sources: blocks inside holes are taken without a read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include <string>
#include <vector>

#include "expected_output.hpp"
#include "loop_device.hpp"

namespace {

struct sparse_case {
  const char* name;
  uint64_t size;
  std::vector<std::pair<uint64_t, std::string>> pieces;
  std::vector<std::string> args;  // size, threads, skip, seek
};

TEST(Holes, SparseSourceRunsExactlyLikeTheSameBytesWritten) {
  const std::string a = random_bytes(MiB + 100, 30), b = random_bytes(20, 31), c = random_bytes(3000, 32);
  // Holes at the start, in the middle and at the end; data that straddles a
  // block edge; a file that ends inside a hole, in and off the block grid.
  const std::vector<std::pair<uint64_t, std::string>> pieces = {{2 * MiB, a}, {5 * MiB - 10, b}, {6 * MiB + 5, c}};
  const sparse_case cases[] = {
      {"whole file, one worker", 8 * MiB, pieces, {"0", "1"}},
      {"whole file, three workers", 8 * MiB, pieces, {"0", "3"}},
      {"ends inside a hole off the grid", 8 * MiB + 300, pieces, {"0", "2"}},
      {"skip into a hole", 8 * MiB, pieces, {"5M", "2", "1049088", "4096"}},
      {"range ends inside a hole", 8 * MiB, pieces, {"4194311", "2", "0", "0"}},
      {"a hole only", 4 * MiB, {}, {"0", "2"}},
      {"skip past the end", 8 * MiB, pieces, {"1M", "1", "9M"}},
      // A skip of one byte: the second block, looked up after data, ends one
      // byte into the data after a hole, and must be read.
      {"a block that ends one byte past a hole", 4 * MiB, {{0, b}, {2 * MiB, a}}, {"3M", "1", "1"}},
      // One hole across the ranges of five workers: each of them takes a
      // long run of it, and the runs meet at the range edges.
      {"a hole across every range", 48 * MiB, {{0, a}, {47 * MiB + 3, b}}, {"0", "5"}},
  };
  temp_dir dir;
  // A target that is not zero shows every block that was written.
  const std::string start = random_bytes(49 * MiB, 33);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string sparse = dir / "sparse", dense = dir / "dense";
    ASSERT_TRUE(write_sparse(sparse, tc.size, tc.pieces));
    write_file(dense, read_file(sparse));
    if (!reports_holes(sparse)) GTEST_SKIP() << "the temporary directory's file system reports no holes";

    std::vector<std::string> results;  // output, then target, of each run
    run_result runs[2];
    for (int i = 0; i < 2; i++) {
      std::string src = i == 0 ? sparse : dense;
      write_file(dir / "dst", start.substr(0, std::max(9 * MiB, tc.size + MiB)));
      std::vector<std::string> args = {src, dir / "dst"};
      args.insert(args.end(), tc.args.begin(), tc.args.end());
      runs[i] = zerohop(args);
      results.push_back(replace_all(stable_output(runs[i].out), src, "SRC") + sorted_progress(runs[i].out));
      results.push_back(read_file(dir / "dst"));
    }
    EXPECT_EQ(runs[0].status, runs[1].status);
    EXPECT_EQ(results[0], results[2]);
    EXPECT_TRUE(results[1] == results[3]) << "targets differ";
  }
}

TEST(Holes, ABlockInsideAHoleIsNotRead) {
  // A read of the hole at 1 MiB is made to fail: only the read path sees it.
  temp_dir dir;
  ASSERT_TRUE(write_sparse(dir / "sparse", 4 * MiB, {{0, random_bytes(100, 34)}, {3 * MiB, random_bytes(100, 35)}}));
  if (!reports_holes(dir / "sparse")) GTEST_SKIP() << "the temporary directory's file system reports no holes";
  write_file(dir / "dense", read_file(dir / "sparse"));
  for (const std::string name : {"sparse", "dense"}) {
    write_file(dir / "dst", std::string(4 * MiB, '\0'));
    run_result r = zerohop({dir / name, dir / "dst"}, with_fault({"FAULT_OP=read", "FAULT_PATH=" + (dir / name),
                                                                  "FAULT_OFFSET=1048576", "FAULT_ERRNO=5"}));
    EXPECT_EQ(r.status, name == "sparse" ? 0 : 1) << name << "\n" << r.out;
    if (name == "sparse") {
      EXPECT_TRUE(read_file(dir / "dst") == read_file(dir / "sparse"));
    }
  }
}

// The progress lines in the order they were printed.
std::vector<std::string> progress_in_order(const std::string& out) {
  std::vector<std::string> found;
  for (std::sregex_iterator it(out.begin(), out.end(), progress_re), end; it != end; ++it) found.push_back(it->str());
  return found;
}

// A source of size bytes that is a hole but for pieces of data, none of
// whose bytes is zero.
struct layout {
  uint64_t size;
  std::vector<std::pair<uint64_t, std::string>> pieces;
  bool has_data(uint64_t at, uint64_t length) const {
    for (const auto& [p, bytes] : pieces)
      if (p < at + length && at < p + bytes.size()) return true;
    return false;
  }
};

// What a worker that reads every block would do with the whole of the
// source copied onto a target of its size: the progress lines of each
// worker in its order, the report, and the target ranges written.
struct block_model {
  std::vector<std::vector<std::string>> lines;
  std::string report;
  std::vector<std::pair<uint64_t, uint64_t>> written;  // [begin, end), merged
};

block_model model_copy(const layout& l, uint64_t workers) {
  block_model m;
  const uint64_t share = ((l.size + workers) / workers + MiB) & ~(MiB - 1);
  uint64_t assigned = 0, total_skipped = 0, total_written = 0;
  m.report = std::string(workers, '\n');
  for (uint64_t w = 0; w < workers; w++) {
    const uint64_t length = std::min(share, l.size - assigned);
    m.lines.emplace_back();
    uint64_t done = 0, skipped = 0, written = 0;
    while (done < length) {
      const uint64_t request = std::min(MiB, length - done);
      const uint64_t at = assigned + done;
      if (l.has_data(at, request)) {
        written++;
        if (!m.written.empty() && m.written.back().second == at)
          m.written.back().second = at + request;
        else
          m.written.push_back({at, at + request});
      } else {
        skipped++;
      }
      done += request;
      m.lines.back().push_back(progress(request, done, skipped, written));
    }
    m.report += worker_line(static_cast<int>(w), skipped, written);
    total_skipped += skipped;
    total_written += written;
    assigned += length;
  }
  m.report += total_line(total_skipped, total_written);
  return m;
}

// Where the file holds data, as the file system reports it.
std::vector<std::pair<uint64_t, uint64_t>> data_ranges(const std::string& path) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  int fd = open(path.c_str(), O_RDONLY);
  off_t at = 0;
  while ((at = lseek(fd, at, SEEK_DATA)) >= 0) {
    off_t end = lseek(fd, at, SEEK_HOLE);
    ranges.push_back({static_cast<uint64_t>(at), static_cast<uint64_t>(end)});
    at = end;
  }
  close(fd);
  return ranges;
}

std::string read_range(const std::string& path, uint64_t at, uint64_t length) {
  std::string bytes(length, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t n = pread(fd, bytes.data(), length, static_cast<off_t>(at));
  close(fd);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

struct model_case {
  const char* name;
  layout l;
  const char* size_text;  // the size as the banner shows it
  uint64_t unread;        // a block inside a hole, which must be taken without a read
};

TEST(Holes, HoleRunsPrintWhatABlockByBlockModelPrints) {
  // Where a hole ends: one byte into a block, one byte before a block's end
  // and exactly at it. The file system keeps holes in pages: what it reports
  // of the first is a hole that ends at the block's start, of the second one
  // that ends a page short of the block's end, while the bytes stay where
  // they are. Then thousands of hole blocks with a little data in between:
  // the runs are taken with one target move each and their lines batched,
  // which must not change a byte of the output or of the target. Each with
  // one worker and with several; a read of one block wholly inside a hole,
  // the last before its end, is made to fail: the block must be taken
  // without one.
  const uint64_t long_size = 4000 * MiB + 123;
  const std::string head = random_bytes(100, 36);
  const model_case cases[] = {
      {"a hole ends one byte into a block", {10 * MiB, {{0, head}, {4 * MiB + 1, random_bytes(10, 37)}}}, "10.00MiB",
       3 * MiB},
      {"a hole ends one byte before a block's end", {10 * MiB, {{0, head}, {5 * MiB - 1, random_bytes(1, 38)}}},
       "10.00MiB", 3 * MiB},
      // Data up to block 3, which is a hole by itself: found at the block.
      {"a hole ends exactly at a block's end",
       {10 * MiB, {{0, head}, {3 * MiB - 10, random_bytes(10, 39)}, {4 * MiB, random_bytes(10, 44)}}}, "10.00MiB",
       3 * MiB},
      {"long hole runs",
       {long_size, {{0, random_bytes(MiB, 40)}, {1500 * MiB + 7, random_bytes(100, 41)},
                    {2999 * MiB - 50, random_bytes(100, 42)}, {long_size - 123, random_bytes(123, 43)}}},
       "3.91GiB", 1499 * MiB},
      // A run of 14000 blocks fills a worker's batch, which is handed over
      // in the middle of the run.
      {"a run that fills the batch",
       {16000 * MiB, {{MiB, random_bytes(100, 45)}, {15000 * MiB, random_bytes(MiB, 46)}}}, "15.62GiB", 9000 * MiB},
  };
  temp_dir dir;
  const std::string src = dir / "src", dst = dir / "dst";
  for (const auto& c : cases) {
    const layout& l = c.l;
    ASSERT_TRUE(write_sparse(src, l.size, l.pieces));
    if (!reports_holes(src)) GTEST_SKIP() << "the temporary directory's file system reports no holes";
    for (uint64_t workers : {1, 3, 7}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) + " workers");
      ASSERT_TRUE(write_sparse(dst, l.size, {}));
      run_result r = zerohop({src, dst, "0", std::to_string(workers)},
                             with_fault({"FAULT_OP=read", "FAULT_PATH=" + src, "FAULT_OFFSET=" + std::to_string(c.unread)}));
      block_model m = model_copy(l, workers);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(stable_output(r.out), banner(src, 0, dst, 0, l.size, l.size, l.size, c.size_text) + m.report);
      std::vector<std::string> all;
      for (const auto& lines : m.lines) all.insert(all.end(), lines.begin(), lines.end());
      if (workers == 1) {
        EXPECT_TRUE(progress_in_order(r.out) == all) << "the lines differ from the model's, or their order does";
      } else {
        std::sort(all.begin(), all.end());
        EXPECT_TRUE(progress_lines(r.out) == all) << "the lines differ from the model's";
      }
      EXPECT_EQ(data_ranges(dst), m.written);
      for (const auto& [begin, end] : m.written)
        EXPECT_TRUE(read_range(dst, begin, end - begin) == read_range(src, begin, end - begin)) << "at " << begin;
    }
  }
}

TEST(Holes, AReadFailureAfterAHoleRunComesAfterTheRunsLines) {
  temp_dir dir;
  const std::string src = dir / "src", dst = dir / "dst";
  ASSERT_TRUE(write_sparse(src, 8 * MiB, {{0, random_bytes(MiB, 40)}, {5 * MiB, random_bytes(MiB, 41)}}));
  if (!reports_holes(src)) GTEST_SKIP() << "the temporary directory's file system reports no holes";
  write_file(dst, std::string(8 * MiB, '\0'));
  run_result r = zerohop({src, dst}, with_fault({"FAULT_OP=read", "FAULT_PATH=" + src, "FAULT_OFFSET=5242880"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner(src, 0, dst, 0, 8 * MiB, 8 * MiB, 8 * MiB, "8.00MiB") + progress(MiB, MiB, 0, 1) +
                       progress(MiB, 2 * MiB, 1, 1) + progress(MiB, 3 * MiB, 2, 1) + progress(MiB, 4 * MiB, 3, 1) +
                       progress(MiB, 5 * MiB, 4, 1) + "Worker: read() failed: Input/output error\n\n" +
                       "Worker thread 0 failed.\n");
}

// An ext4 file system of its own with 4 KiB blocks, whose largest file
// position is 16 TiB less 4 KiB: a small sparse image, formatted, on a loop
// device and mounted. Unmounted, detached and removed when the scope ends,
// however the test ends. mounted stays false where that cannot be had (not
// root, no mkfs.ext4, no loop device).
struct own_ext4 {
  temp_dir dir;
  std::string image = dir / "ext4.img";
  bool formatted = geteuid() == 0 && write_sparse(image, 32 * MiB, {}) &&
                   std::system(("mkfs.ext4 -q -F -b 4096 -E nodiscard '" + image + "' >/dev/null 2>&1").c_str()) == 0;
  loop_device dev{formatted ? image : ""};
  std::string mnt = dir / "mnt";
  bool mounted = !dev.path.empty() && mkdir(mnt.c_str(), 0700) == 0 &&
                 mount(dev.path.c_str(), mnt.c_str(), "ext4", 0, nullptr) == 0;
  ~own_ext4() {
    if (mounted && umount2(mnt.c_str(), 0) != 0) {
      ADD_FAILURE() << "cannot unmount " << mnt;
      umount2(mnt.c_str(), MNT_DETACH);
    }
  }
  std::string operator/(const std::string& name) const { return mnt + "/" + name; }
};

TEST(Holes, ARefusedMoveNearTheFileSystemsLimitFailsWhereTheDenseCopyFails) {
  own_ext4 fs;
  if (!fs.mounted) SKIP_OR_FAIL_IN_STRICT_RUNS("needs root, mkfs.ext4 and a loop device for an ext4 of its own");
  // Three hole blocks, then data. The seek puts the end of the second block
  // half a block short of the largest position: the third block's move is
  // the one refused, and only the first two have their lines.
  const uint64_t largest = (1ULL << 44) - 4096;
  const std::string seek = std::to_string(largest - 2 * MiB - MiB / 2);
  const std::string data = random_bytes(MiB, 42);
  ASSERT_TRUE(write_sparse(fs / "sparse", 4 * MiB, {{3 * MiB, data}}));
  ASSERT_TRUE(reports_holes(fs / "sparse"));
  write_file(fs / "dense", read_file(fs / "sparse"));
  const std::string marker(4 * MiB, 'm');
  std::string outputs[2];
  for (int i = 0; i < 2; i++) {
    const std::string src = fs / (i == 0 ? "sparse" : "dense");
    write_file(fs / "dst", marker);
    run_result r = zerohop({src, fs / "dst", "0", "1", "0", seek});
    EXPECT_EQ(r.status, 1);
    outputs[i] = replace_all(r.out, src, "SRC");
    EXPECT_TRUE(read_file(fs / "dst") == marker) << "target written";
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_NE(outputs[0].find(progress(MiB, 2 * MiB, 2, 0) + "Worker: failed to seek in target: Invalid argument\n\n"),
            std::string::npos)
      << outputs[0];
}

}  // namespace
