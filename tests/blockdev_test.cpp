// SPDX-License-Identifier: MIT
// Runs onto and from loop devices; they need root and skip elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "expected_output.hpp"
#include "loop_device.hpp"

namespace {

std::string differs_line(uint64_t block, uint64_t length, uint64_t first) {
  return "Differs: block at target byte " + std::to_string(block) + " (" + std::to_string(length) +
         " bytes), first difference at byte " + std::to_string(first) + "\n";
}

TEST(BlockDevice, FileOntoDeviceUsesDirectModeAndSkipsZeroBlocks) {
  temp_dir dir;
  std::string src = image_with_zero_blocks(4, {1}, 20);
  write_file(dir / "src", src);
  std::string backing(8 * MiB, '\0');
  backing.replace(MiB + 5, 4, "KEEP");       // in a block the copy skips
  backing.replace(6 * MiB, 5, "AFTER");      // past the copied range
  write_file(dir / "disk", backing);
  {
    loop_device dev(dir / "disk");
    SKIP_WITHOUT(dev);
    run_result r = zerohop({dir / "src", dev.path, "0", "2"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(stable_output(r.out),
              "Warning: Source smaller than target (4194304 bytes < 8388608 bytes, 4194304 smaller)\n" +
                  banner(dir / "src", 0, dev.path + " (O_DIRECT)", 0, 4 * MiB, 8 * MiB, 4 * MiB, "4.00MiB") +
                  "\n\n" + worker_line(0, 1, 2) + worker_line(1, 0, 1) + total_line(1, 3));
  }
  std::string want = backing;
  want.replace(0, 4 * MiB, src);
  want.replace(MiB + 5, 4, "KEEP");
  EXPECT_TRUE(read_file(dir / "disk") == want);
}

// A device's own cache may hold the last writes when the workers end: the
// copy flushes it once, before the report, and a failed flush fails the
// copy, its line before the report. The interposer fails the n-th
// fdatasync on the device: the first fails the copy, a second would fail
// it too. A file target is not flushed, as it never was.
TEST(BlockDevice, ADeviceTargetIsFlushedOnceBeforeTheReport) {
  temp_dir dir;
  std::string src = image_with_zero_blocks(4, {1}, 21);
  write_file(dir / "src", src);
  write_file(dir / "file", std::string(4 * MiB, '\0'));
  run_result file = zerohop({dir / "src", dir / "file", "0", "2"}, with_fault({"FAULT_OP=fdatasync", "FAULT_PATH=" + (dir / "file")}));
  EXPECT_EQ(file.status, 0) << file.out;
  EXPECT_EQ(file.out.find("flush"), std::string::npos) << file.out;

  write_file(dir / "disk", std::string(4 * MiB, '\0'));
  loop_device dev(dir / "disk");
  SKIP_WITHOUT(dev);
  const std::string failed = "Error: failed to flush target `" + dev.path + "': Input/output error\n";
  const struct {
    const char* nth;  // the fdatasync on the device that fails
    bool stream;      // the source is a pipe on standard input
    int status;
  } cases[] = {
      {"1", false, 1},
      {"2", false, 0},
      {"1", true, 1},
      {"2", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("fdatasync ") + c.nth + (c.stream ? ", stream" : ""));
    write_file(dir / "disk", std::string(4 * MiB, '\0'));
    run_options opt = with_fault({"FAULT_OP=fdatasync", "FAULT_PATH=" + dev.path, std::string("FAULT_NTH=") + c.nth});
    if (c.stream) opt.stdin_file = dir / "src";
    run_result r = zerohop({c.stream ? "/dev/stdin" : dir / "src", dev.path, "0", "2"}, opt);
    EXPECT_EQ(r.status, c.status) << r.out;
    std::string out = stable_output(r.out);
    size_t report = out.find("Worker 0: ");
    ASSERT_NE(report, std::string::npos) << out;
    // The line comes right before the report, and only for a failed flush.
    bool line_before_report = report >= failed.size() && out.compare(report - failed.size(), failed.size(), failed) == 0;
    EXPECT_EQ(line_before_report, c.status != 0) << out;
    EXPECT_EQ(out.find("flush") == std::string::npos, c.status == 0) << out;
    EXPECT_NE(out.find("total time: "), std::string::npos) << out;
    EXPECT_TRUE(read_file(dir / "disk") == src);
  }
}

// A device whose first bytes are an xz file's gets the note too, read in
// direct mode as the copy reads it; the copy goes on.
TEST(BlockDevice, ADeviceThatBeginsAsACompressedFileGetsTheNote) {
  temp_dir dir;
  const std::string image = std::string("\xFD" "7zXZ\0", 6) + random_bytes(2 * MiB - 6, 22);
  write_file(dir / "disk", image);
  write_file(dir / "file", std::string(2 * MiB, '\0'));
  loop_device dev(dir / "disk");
  SKIP_WITHOUT(dev);
  run_result r = zerohop({dev.path, dir / "file"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "Note: source `" + dev.path +
                       "' begins as an xz file and is taken as it is; for the image inside, pipe it through `xz -dc` "
                       "into `zerohop /dev/stdin \u2026`.\n");
  EXPECT_TRUE(read_file(dir / "file") == image);
}

TEST(BlockDevice, LinkToDeviceAsSourceIsReadInDirectMode) {
  temp_dir dir;
  std::string image = image_with_zero_blocks(3, {2}, 21);
  write_file(dir / "disk", image);
  write_file(dir / "dst", std::string(3 * MiB, '\0'));
  loop_device dev(dir / "disk");
  SKIP_WITHOUT(dev);
  std::filesystem::create_symlink(dev.path, dir / "link");
  run_result r = zerohop({dir / "link", dir / "dst", "0", "3", "1M", "1M"});
  EXPECT_EQ(r.status, 1) << r.out;  // skip is not taken off the size: the last range runs past the end
  EXPECT_NE(r.out.find(banner(dir / "link (O_DIRECT)", MiB, dir / "dst", MiB, 3 * MiB, 3 * MiB, 3 * MiB,
                              "3.00MiB")),
            std::string::npos);

  run_result whole = zerohop({dir / "link", dir / "dst", "0", "3"});
  EXPECT_EQ(whole.status, 0) << whole.out;
  EXPECT_NE(whole.out.find(dir / "link (O_DIRECT) (skip 0 bytes) -> " + (dir / "dst") + " (seek 0 bytes)\n"),
            std::string::npos);
  EXPECT_TRUE(read_file(dir / "dst") == image);
}

TEST(BlockDevice, DeviceOntoDeviceWithSeekLeavesTheRestUntouched) {
  temp_dir dir;
  std::string image = image_with_zero_blocks(4, {2}, 22);
  write_file(dir / "src.img", image);
  std::string backing = random_bytes(8 * MiB, 23);  // not zero: every byte written shows
  write_file(dir / "dst.img", backing);
  {
    loop_device src(dir / "src.img");
    SKIP_WITHOUT(src);
    loop_device dst(dir / "dst.img");
    SKIP_WITHOUT(dst);
    run_result r = zerohop({src.path, dst.path, "4M", "2", "0", "1M"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(banner(src.path + " (O_DIRECT)", 0, dst.path + " (O_DIRECT)", MiB, 4 * MiB, 8 * MiB,
                                4 * MiB, "4.00MiB")),
              std::string::npos)
        << r.out;
  }
  std::string want = backing;
  for (size_t b : {0, 1, 3}) want.replace(MiB + b * MiB, MiB, image, b * MiB, MiB);
  EXPECT_TRUE(read_file(dir / "dst.img") == want);
}

TEST(BlockDevice, WhatDirectModeCannotServeFailsWithTheSystemsText) {
  temp_dir dir;
  write_file(dir / "disk", random_bytes(4 * MiB, 24));
  const std::string file_bytes = random_bytes(4 * MiB, 25);
  write_file(dir / "file", file_bytes);
  loop_device dev(dir / "disk");
  SKIP_WITHOUT(dev);
  struct {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"a size off the sector grid", {dev.path, dir / "file", "1000"}, "Worker: read() failed: Invalid argument\n"},
      {"a skip off the sector grid", {dev.path, dir / "file", "1M", "1", "100"},
       "Worker: read() failed: Invalid argument\n"},
      {"a seek off the sector grid", {dir / "file", dev.path, "1M", "1", "0", "100"},
       "Worker: write() failed: Invalid argument\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = zerohop(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(stable_output(r.out).find(std::string(c.message) + "\nWorker thread 0 failed.\n"), std::string::npos)
        << r.out;
  }
  EXPECT_TRUE(read_file(dir / "file") == file_bytes);
}

TEST(BlockDevice, RangePastTheDevicesEndIsACleanFailure) {
  // The copy is cut to the device's size, but the seek pushes its end 1 MiB
  // past the device: the last block fails, everything before it is written.
  temp_dir dir;
  std::string data = random_bytes(4 * MiB, 26);
  std::string ends_zero = random_bytes(3 * MiB, 27) + std::string(MiB, '\0');
  write_file(dir / "data", data);
  write_file(dir / "ends-zero", ends_zero);
  for (const auto& [name, file, src, message] :
       {std::tuple{"a data block", "data", data, "Worker: write() failed: No space left on device\n"},
        std::tuple{"a zero block", "ends-zero", ends_zero, "Worker: failed to seek in target: Invalid argument\n"}}) {
    SCOPED_TRACE(name);
    write_file(dir / "disk", std::string(4 * MiB, 'm'));
    {
      loop_device dev(dir / "disk");
      SKIP_WITHOUT(dev);
      run_result r = zerohop({dir / file, dev.path, "0", "1", "0", "1M"});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(stable_output(r.out).find(std::string(message) + "\nWorker thread 0 failed.\n"), std::string::npos)
          << r.out;
    }
    EXPECT_TRUE(read_file(dir / "disk") == std::string(MiB, 'm') + src.substr(0, 3 * MiB));
  }
}

TEST(BlockDevice, ARefusedMoveInAHoleRunFailsWhereTheDenseCopyFails) {
  // A sparse source whose blocks after the first lie in a hole, and its
  // dense twin, onto a 4 MiB device at a seek of 1 MiB: the last block's
  // move would pass the device's end. The hole run's single move is refused
  // and the copy must fail at that block exactly as the dense copy does.
  temp_dir dir;
  const std::string first = random_bytes(MiB, 28);
  ASSERT_TRUE(write_sparse(dir / "sparse", 4 * MiB, {{0, first}}));
  write_file(dir / "dense", read_file(dir / "sparse"));
  for (const char* workers : {"1", "3"}) {
    SCOPED_TRACE(std::string(workers) + " workers");
    std::string outputs[2];
    int status[2];
    for (int i = 0; i < 2; i++) {
      const std::string src = dir / (i == 0 ? "sparse" : "dense");
      write_file(dir / "disk", std::string(4 * MiB, 'm'));
      {
        loop_device dev(dir / "disk");
        SKIP_WITHOUT(dev);
        run_result r = zerohop({src, dev.path, "0", workers, "0", "1M"});
        status[i] = r.status;
        // Workers print in whatever order they run: compare the lines as sets.
        std::vector<std::string> lines;
        std::stringstream text(replace_all(replace_all(stable_output(r.out), src, "SRC"), dev.path, "DEV"));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        for (const auto& line : lines) outputs[i] += line + "\n";
        outputs[i] += sorted_progress(r.out);
      }
      EXPECT_TRUE(read_file(dir / "disk") == std::string(MiB, 'm') + first + std::string(2 * MiB, 'm'));
    }
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[1], 1);
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_NE(outputs[0].find("Worker: failed to seek in target: Invalid argument\n"), std::string::npos) << outputs[0];
  }
}

// The hole run's single move is refused (by the interposer) where the
// device would take it: redone block by block, the move of the last block,
// 512 bytes short of a MiB, ends exactly at the device's end, and the copy
// succeeds.
TEST(BlockDevice, ARunRedoneBlockByBlockEndsAtTheDevicesEnd) {
  temp_dir dir;
  const uint64_t size = 2 * MiB + 512;
  const std::string first = random_bytes(MiB, 29);
  ASSERT_TRUE(write_sparse(dir / "sparse", size, {{0, first}}));
  write_file(dir / "disk", std::string(size, 'm'));
  loop_device dev(dir / "disk");
  SKIP_WITHOUT(dev);
  run_result r = zerohop({dir / "sparse", dev.path}, with_fault({"FAULT_OP=lseek", "FAULT_PATH=" + dev.path,
                                                                 "FAULT_WHENCE=SEEK_CUR", "FAULT_ERRNO=22"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(stable_output(r.out).find(total_line(2, 1)), std::string::npos) << r.out;
  EXPECT_TRUE(read_file(dev.path) == first + std::string(size - MiB, 'm')) << "the device differs";
}

TEST(BlockDevice, BothProgramsOpenADeviceInDirectMode) {
  // The interposer records the flags of every open. A device source is
  // opened with O_DIRECT everywhere: by the setup, by the look at its first
  // bytes (for a compressed file's magic number) and by every worker of
  // both programs. For a device target, the workers' opens are checked.
  temp_dir dir;
  const std::string image = image_with_zero_blocks(3, {1}, 30);
  write_file(dir / "disk", image);
  write_file(dir / "file", std::string(image.size(), '\0'));
  const std::string log = dir / "log";
  loop_device dev(dir / "disk");
  SKIP_WITHOUT(dev);
  struct {
    const char* name;
    run_result (*program)(const std::vector<std::string>&, const run_options&);
    bool device_is_source;
    int access;  // of the workers' opens of the device
  } cases[] = {
      {"zerohop from the device", zerohop, true, O_RDONLY},
      {"zerohop-verify of the device's copy", zerohop_verify, true, O_RDONLY},
      {"zerohop onto the device", zerohop, false, O_WRONLY},
      {"zerohop-verify of the device", zerohop_verify, false, O_RDONLY},
      {"zerohop-mend onto the device", zerohop_mend, false, O_RDWR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log);
    std::vector<std::string> args = {dev.path, dir / "file", "0", "2"};
    if (!c.device_is_source) std::swap(args[0], args[1]);
    run_result r = c.program(args, with_call_log(log));
    EXPECT_EQ(r.status, 0) << r.out;
    int main_opens = 0, worker_opens = 0;
    for (const logged_call& call : read_call_log(log)) {
      if (!call.open || call.path != dev.path || (call.main_thread && !c.device_is_source)) continue;
      (call.main_thread ? main_opens : worker_opens)++;
      EXPECT_NE(call.flags & O_DIRECT, 0) << (call.main_thread ? "the setup's" : "a worker's") << " open";
      if (!call.main_thread) {
        EXPECT_EQ(call.flags & O_ACCMODE, c.access);
      }
    }
    EXPECT_EQ(main_opens, c.device_is_source ? 2 : 0);
    EXPECT_EQ(worker_opens, 2);
  }
  EXPECT_TRUE(read_file(dir / "file") == image);
}

TEST(BlockDevice, VerifyReadsTheDeviceDirectlyAndComparesAnyRange) {
  temp_dir dir;
  const std::string image = random_bytes(4 * MiB, 29);
  write_file(dir / "disk", image);
  loop_device dev(dir / "disk");
  SKIP_WITHOUT(dev);
  auto tail = [](const std::string& out) { return out.substr(out.rfind(")\n", out.rfind("\n", out.size() - 2)) + 2); };

  write_file(dir / "image", image);
  run_result whole = zerohop_verify({dir / "image", dev.path, "0", "3"});
  EXPECT_EQ(whole.status, 0) << whole.out;
  EXPECT_NE(whole.out.find(" -> " + dev.path + " (O_DIRECT) (seek 0 bytes)\n"), std::string::npos) << whole.out;
  {
    // A device that can only be read, as a write-protected card, is compared all the same.
    loop_device read_only(dir / "image", "-r");
    SKIP_WITHOUT(read_only);
    run_result r = zerohop_verify({dir / "disk", read_only.path, "0", "3"});
    EXPECT_EQ(r.status, 0) << r.out;
  }

  // 1000 bytes: the enclosing logical blocks are read, 1000 bytes compared.
  write_file(dir / "small", image.substr(0, 1000));
  run_result small = zerohop_verify({dir / "small", dev.path});
  EXPECT_EQ(small.status, 0) << small.out;
  EXPECT_NE(small.out.find("Identical: 1000 bytes compared in "), std::string::npos);
  std::string changed = image.substr(0, 1000);
  changed[999] = static_cast<char>(changed[999] ^ 1);
  write_file(dir / "small", changed);
  EXPECT_EQ(tail(zerohop_verify({dir / "small", dev.path}).out),
            differs_line(0, 1000, 999) + "Different: 1 of 1 blocks differ, the first at target byte 999\n");

  // At a seek of 700 no block starts on a logical block: each block's first
  // logical block is the one that ended the block before, read once.
  std::string piece = image.substr(700, 3 * MiB + 5);
  write_file(dir / "piece", piece);
  run_result aligned_nowhere = zerohop_verify({dir / "piece", dev.path, "0", "1", "0", "700"});
  EXPECT_EQ(aligned_nowhere.status, 0) << aligned_nowhere.out;
  piece[MiB + 100] = static_cast<char>(piece[MiB + 100] ^ 1);  // target byte 1 MiB + 800, block 1
  piece[MiB - 100] = static_cast<char>(piece[MiB - 100] ^ 1);  // target byte 1 MiB + 600, block 0
  write_file(dir / "piece", piece);
  EXPECT_EQ(tail(zerohop_verify({dir / "piece", dev.path, "0", "1", "0", "700"}).out),
            differs_line(700, MiB, MiB + 600) + differs_line(MiB + 700, MiB, MiB + 800) +
                "Different: 2 of 4 blocks differ, the first at target byte 1049176\n");
  // Block 1 keeps the logical block that block 0's read ended with and
  // reads from the next one on: a failure there names that byte.
  run_result kept_then_failed = zerohop_verify({dir / "piece", dev.path, "0", "1", "0", "700"},
                                               with_fault({"FAULT_OP=pread", "FAULT_PATH=" + dev.path, "FAULT_OFFSET=1049600"}));
  EXPECT_EQ(kept_then_failed.status, 2);
  EXPECT_EQ(tail(kept_then_failed.out), differs_line(700, MiB, MiB + 600) + "Error: cannot read target `" + dev.path +
                                            "' at byte 1049600: Input/output error\n");
  // Where the device ends there, the line names the byte where its bytes
  // stopped, past the kept logical block.
  run_result kept_then_ended = zerohop_verify(
      {dir / "piece", dev.path, "0", "1", "0", "700"},
      with_fault({"FAULT_OP=pread", "FAULT_PATH=" + dev.path, "FAULT_OFFSET=1049600", "FAULT_COUNT=0"}));
  EXPECT_EQ(kept_then_ended.status, 2);
  EXPECT_EQ(tail(kept_then_ended.out), differs_line(700, MiB, MiB + 600) + "Error: target `" + dev.path +
                                           "' ends at byte 1049600, inside the range\n");

  // The device as the source at a skip of 700: its reads, each a logical
  // block longer than a block, land beside the target's.
  write_file(dir / "piece", image.substr(700));
  run_result source_off_grid = zerohop_verify({dev.path, dir / "piece", "0", "1", "700"});
  EXPECT_EQ(source_off_grid.status, 0) << source_off_grid.out;

  // A sector changed on the device through its cache is flushed, then found.
  int fd = open(dev.path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, std::string(512, 'x').data(), 512, 2 * MiB + 512), 512);
  close(fd);
  run_result sector = zerohop_verify({dir / "image", dev.path, "0", "3"});
  EXPECT_EQ(sector.status, 1);
  EXPECT_NE(sector.out.find(differs_line(2 * MiB, MiB, 2 * MiB + 512)), std::string::npos) << sector.out;
}

// Where a worker's range starts or ends off the device's logical blocks,
// verify reads the logical blocks that enclose it: each worker reads every
// byte of its part once, and two neighbours whose boundary lies inside a
// logical block both read that one block. On the grid, no block is read
// twice at all, nor one past the range.
TEST(BlockDevice, VerifyReadsEachLogicalBlockOnceButTheOnesThatStraddleAWorkerBoundary) {
  temp_dir dir;
  const uint64_t size = 5 * MiB + 300;
  const std::string disk = random_bytes(8 * MiB, 28);
  write_file(dir / "disk", disk);
  loop_device dev(dir / "disk");
  SKIP_WITHOUT(dev);
  for (uint64_t seek : {uint64_t{700}, MiB}) {
    SCOPED_TRACE("seek " + std::to_string(seek));
    write_file(dir / "src", disk.substr(seek, size));
    std::string log = dir / "log";
    std::filesystem::remove(log);
    // Three workers: 2 MiB, 2 MiB and the rest, from the seek on.
    run_result r = zerohop_verify({dir / "src", dev.path, std::to_string(size), "3", "0", std::to_string(seek)},
                                  with_call_log(log));
    EXPECT_EQ(r.status, 0) << r.out;
    std::map<uint64_t, int> reads_of;  // logical block -> times read
    std::map<int, std::vector<std::pair<uint64_t, uint64_t>>> by_open;
    for (const logged_read& read : read_log_reads(log)) {
      if (read.path != dev.path) continue;
      EXPECT_EQ(read.offset % 512, 0u);
      EXPECT_EQ(read.count % 512, 0u);
      for (uint64_t b = read.offset / 512; b < (read.offset + read.count) / 512; b++) reads_of[b]++;
      by_open[read.opened].push_back({read.offset, read.offset + read.count});
    }
    for (auto& [opened, ranges] : by_open) {
      std::sort(ranges.begin(), ranges.end());
      for (size_t i = 1; i < ranges.size(); i++)
        EXPECT_LE(ranges[i - 1].second, ranges[i].first) << "a worker read bytes at " << ranges[i].first << " twice";
    }
    EXPECT_EQ(by_open.size(), 3u);
    const uint64_t first = seek / 512, last = (seek + size + 511) / 512;
    const uint64_t boundaries[] = {(seek + 2 * MiB) / 512, (seek + 4 * MiB) / 512};
    for (uint64_t b = first; b < last; b++) {
      bool straddles = seek % 512 != 0 && (b == boundaries[0] || b == boundaries[1]);
      EXPECT_EQ(reads_of[b], straddles ? 2 : 1) << "logical block " << b;
    }
    EXPECT_EQ(reads_of.size(), last - first) << "blocks outside the range were read";
  }
}

}  // namespace
