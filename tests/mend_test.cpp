// SPDX-License-Identifier: MIT
// zerohop-mend: pairs of an image and an old target, each against a model
// that says, block by block, what must be written, zeroed or left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "expected_output.hpp"
#include "loop_device.hpp"

namespace {

std::string block_line(const char* verb, uint64_t at, uint64_t length) {
  return std::string(verb) + ": block at target byte " + std::to_string(at) + " (" + std::to_string(length) +
         " bytes)";
}

// What a mend of the image onto the target leaves and says, block by block
// over the part mended: the image cut to the room after the seek.
struct mend_model {
  std::vector<std::string> lines;  // Wrote and Zeroed, sorted
  uint64_t blocks = 0, written = 0, zeroed = 0, equal = 0;
  std::string target;
};

mend_model model_mend(const std::string& image, const std::string& target, uint64_t size, uint64_t skip,
                      uint64_t seek) {
  mend_model m;
  m.target = target;
  uint64_t room = seek < target.size() ? target.size() - seek : 0;
  uint64_t part = std::min(size, room);
  for (uint64_t at = 0; at < part; at += MiB) {
    uint64_t length = std::min<uint64_t>(MiB, part - at);
    std::string want = image.substr(skip + at, length), have = target.substr(seek + at, length);
    m.blocks++;
    if (want == have) {
      m.equal++;
    } else if (want.find_first_not_of('\0') == std::string::npos) {
      m.zeroed++;
      m.lines.push_back(block_line("Zeroed", seek + at, length));
    } else {
      m.written++;
      m.lines.push_back(block_line("Wrote", seek + at, length));
    }
    m.target.replace(seek + at, length, want);
  }
  std::sort(m.lines.begin(), m.lines.end());
  return m;
}

// The lines that name blocks, sorted: workers print in whatever order they run.
std::vector<std::string> block_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::stringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Wrote: ", 0) == 0 || line.rfind("Zeroed: ", 0) == 0) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// How many ioctl calls with this request the interposer's log holds: those
// that went on to the system.
int ioctl_count(const std::string& log, unsigned long request) {
  int count = 0;
  std::stringstream calls(read_file(log));
  for (std::string call; calls >> call;) {
    std::string rest;
    std::getline(calls, rest);
    if (call == "ioctl") count += std::stoul(rest.substr(rest.rfind(' ') + 1), nullptr, 16) == request;
  }
  return count;
}

std::string mended_line(uint64_t written, uint64_t blocks, uint64_t zeroed, uint64_t equal) {
  return "Mended: " + std::to_string(written) + " of " + std::to_string(blocks) + " blocks written, " +
         std::to_string(zeroed) + " zeroed, " + std::to_string(equal) + " already equal, in T seconds (R/s)\n";
}

// The last line with its time and rate made stable.
std::string last_line(const std::string& out) {
  size_t start = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  std::string line = out.substr(start == std::string::npos ? 0 : start + 1);
  return std::regex_replace(line, std::regex("in [0-9]+\\.[0-9]{4} seconds \\([0-9.]+[KMGT]?i?B/s\\)"),
                            "in T seconds (R/s)");
}

// Blocks of a layout, a MiB each: D data, Z zeros written out, H a hole,
// X other data, = the image's own block, L the image's own block but for
// its last byte. The last block may be cut short.
std::string blocks_of(const std::string& kinds, const std::string& image, uint64_t size, unsigned seed) {
  std::string bytes;
  std::string other = random_bytes(kinds.size() * MiB, seed);
  for (size_t b = 0; b < kinds.size(); b++) {
    switch (kinds[b]) {
      case 'D': bytes += random_bytes(MiB, seed + 1 + static_cast<unsigned>(b)); break;
      case 'Z':
      case 'H': bytes += std::string(MiB, '\0'); break;
      case 'X': bytes += other.substr(b * MiB, MiB); break;
      case '=': bytes += image.substr(b * MiB, MiB); break;
      case 'L':
        bytes += image.substr(b * MiB, MiB);
        bytes.back() = static_cast<char>(bytes.back() ^ 1);
        break;
    }
  }
  bytes.resize(size);
  return bytes;
}

// Writes the layout: holes where it says H, its bytes everywhere else.
void write_layout(const std::string& path, const std::string& kinds, const std::string& bytes) {
  std::vector<std::pair<uint64_t, std::string>> pieces;
  for (size_t b = 0; b < kinds.size() && b * MiB < bytes.size(); b++)
    if (kinds[b] != 'H') pieces.push_back({b * MiB, bytes.substr(b * MiB, MiB)});
  ASSERT_TRUE(write_sparse(path, bytes.size(), pieces));
}

TEST(Mend, TheTargetEndsAsTheImageAndOnlyTheBlocksThatDifferAreTouched) {
  const struct {
    const char* name;
    std::string image_kinds, target_kinds;
    uint64_t image_size, target_size;
    std::vector<std::string> args;  // size, threads, skip, seek; the threads are set per run
    uint64_t size, skip, seek;      // the model's image
    int status;
  } cases[] = {
      {"every kind of block", "DZDZDDZZH", "=XLXH0HXH", 9 * MiB, 9 * MiB, {}, 9 * MiB, 0, 0, 0},
      {"a short tail", "DDZDDD", "XX=X=X", 5 * MiB + 1000, 5 * MiB + 1000, {}, 5 * MiB + 1000, 0, 0, 0},
      {"a skip and a seek", "DZDDZDDD", "XXXXXXXXXX", 8 * MiB, 10 * MiB, {"5M", "", "1048583", "2M"}, 5 * MiB,
       1048583, 2 * MiB, 0},
      {"an image longer than the room", "DDDZDD", "XXXX", 6 * MiB, 4 * MiB, {}, 6 * MiB, 0, 0, 1},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    std::string image = blocks_of(c.image_kinds, "", c.image_size, 50);
    std::string kinds = c.target_kinds;
    for (char& k : kinds) k = k == '0' ? 'Z' : k;
    std::string old = blocks_of(kinds, image, c.target_size, 60);
    write_layout(dir / "img", c.image_kinds, image);
    mend_model m = model_mend(image, old, c.size, c.skip, c.seek);
    for (int workers : {1, 3, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) + " workers");
      write_layout(dir / "dst", c.target_kinds, old);
      std::vector<std::string> args = {dir / "img", dir / "dst"};
      std::vector<std::string> ops = c.args.empty() ? std::vector<std::string>{"0", ""} : c.args;
      ops[1] = std::to_string(workers);
      args.insert(args.end(), ops.begin(), ops.end());
      run_result r = zerohop_mend(args);
      EXPECT_EQ(r.status, c.status) << r.out;
      EXPECT_EQ(block_lines(r.out), m.lines);
      EXPECT_EQ(last_line(r.out), mended_line(m.written, m.blocks, m.zeroed, m.equal));
      EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Short") != std::string::npos, c.status == 1);
      EXPECT_TRUE(read_file(dir / "dst") == m.target);
      // Mended, the pair is what verify calls identical; a second mend finds nothing to do.
      if (c.status == 0) {
        EXPECT_EQ(zerohop_verify(args).status, 0);
        run_result again = zerohop_mend(args);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(last_line(again.out), mended_line(0, m.blocks, 0, m.blocks));
      }
    }
  }
}

TEST(Mend, TheBannerAndWarningsAreVerifysWithMendAsItsVerb) {
  temp_dir dir;
  write_file(dir / "img", random_bytes(3 * MiB, 51));
  write_file(dir / "dst", std::string(4 * MiB, 'x'));
  run_result r = zerohop_mend({dir / "img", dir / "dst", "0", "2"});
  EXPECT_EQ(r.status, 0);
  std::string head = "Warning: Source smaller than target (3145728 bytes < 4194304 bytes, 1048576 smaller)\n" +
                     replace_all(banner(dir / "img", 0, dir / "dst", 0, 3 * MiB, 4 * MiB, 3 * MiB, "3.00MiB"),
                                 "\nCopy ", "\nMend ");
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  // /dev/zero mends the whole room and warns of nothing.
  run_result zero = zerohop_mend({"/dev/zero", dir / "dst", "0", "3"});
  EXPECT_EQ(zero.status, 0) << zero.out;
  EXPECT_EQ(zero.out.substr(0, zero.out.find('\n') + 1), "/dev/zero (skip 0 bytes) -> " + (dir / "dst") + " (seek 0 bytes)\n");
  EXPECT_EQ(last_line(zero.out), mended_line(0, 4, 4, 0));
  EXPECT_TRUE(read_file(dir / "dst") == std::string(4 * MiB, '\0'));
}

TEST(Mend, ZeroedBlocksOfASparseTargetBecomeHoles) {
  temp_dir dir;
  std::string image = blocks_of("DZDZZD", "", 6 * MiB, 52);
  write_file(dir / "img", image);
  write_file(dir / "dst", random_bytes(6 * MiB, 53));
  if (!reports_holes(dir / "img")) {
    ASSERT_TRUE(write_sparse(dir / "probe", 2 * MiB, {{0, "x"}}));
    if (!reports_holes(dir / "probe")) GTEST_SKIP() << "the temporary directory's file system reports no holes";
  }
  struct stat before, after;
  ASSERT_EQ(stat((dir / "dst").c_str(), &before), 0);
  run_result r = zerohop_mend({dir / "img", dir / "dst", "0", "2"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(stat((dir / "dst").c_str(), &after), 0);
  EXPECT_EQ(before.st_blocks - after.st_blocks, 3 * static_cast<blkcnt_t>(MiB / 512));
  int fd = open((dir / "dst").c_str(), O_RDONLY);
  for (uint64_t b : {1, 3, 4}) EXPECT_GE(lseek(fd, static_cast<off_t>(b * MiB), SEEK_HOLE), static_cast<off_t>(b * MiB));
  EXPECT_EQ(lseek(fd, static_cast<off_t>(3 * MiB), SEEK_DATA), static_cast<off_t>(5 * MiB));
  close(fd);
  EXPECT_TRUE(read_file(dir / "dst") == image);
}

TEST(Mend, AFailureStopsItsWorkerOnlyAndTheLastLineStillComes) {
  temp_dir dir;
  // Four workers: 3 MiB each for the first two, 2 MiB for the third and
  // none for the fourth. Every block differs from the old target. The zero
  // blocks are holes: a block written as zeros has no bytes read for it.
  std::string image = blocks_of("DZDZDZZD", "", 8 * MiB, 54);
  write_layout(dir / "img", "DHDHDHHD", image);
  std::string old = random_bytes(8 * MiB, 55);
  const std::string img = dir / "img", dst = dir / "dst";
  const struct {
    const char* name;
    std::vector<std::string> fault;
    std::string line;  // "" when the run succeeds
    std::vector<uint64_t> untouched;  // blocks left as they were
    rlim_t file_limit = 0;            // the file size limit, if any
    std::string then = "";            // a line that must follow line
  } cases[] = {
      // After a block of data in the same worker.
      {"punching refused: zeros are written",
       {"FAULT_OP=fallocate", "FAULT_PATH=" + dst, "FAULT_OFFSET=1048576", "FAULT_ERRNO=95"}, "", {}},
      {"punching refused with EINVAL: zeros are written",
       {"FAULT_OP=fallocate", "FAULT_PATH=" + dst, "FAULT_OFFSET=1048576", "FAULT_ERRNO=22"}, "", {}},
      {"punching failed", {"FAULT_OP=fallocate", "FAULT_PATH=" + dst, "FAULT_OFFSET=5242880"},
       "Error: cannot zero target `" + dst + "' at byte 5242880: Input/output error\n", {5}},
      {"an interrupted punch: tried again",
       {"FAULT_OP=fallocate", "FAULT_PATH=" + dst, "FAULT_OFFSET=1048576", "FAULT_ERRNO=4"}, "", {}},
      {"an interrupted write: tried again",
       {"FAULT_OP=pwrite", "FAULT_PATH=" + dst, "FAULT_OFFSET=2097152", "FAULT_ERRNO=4"}, "", {}},
      {"a short write in the last block: the rest follows, and nothing past it",
       {"FAULT_OP=pwrite", "FAULT_PATH=" + dst, "FAULT_OFFSET=7340032", "FAULT_COUNT=1000"}, "", {}},
      {"a write error", {"FAULT_OP=pwrite", "FAULT_PATH=" + dst, "FAULT_OFFSET=4194304"},
       "Error: cannot write target `" + dst + "' at byte 4194304: Input/output error\n", {4, 5}},
      {"a write that writes nothing",
       {"FAULT_OP=pwrite", "FAULT_PATH=" + dst, "FAULT_OFFSET=4194304", "FAULT_COUNT=0"},
       "Error: cannot write target `" + dst + "' at byte 4194304: No space left on device\n", {4, 5}},
      {"a read error in the source", {"FAULT_OP=pread", "FAULT_PATH=" + img, "FAULT_OFFSET=2097152"},
       "Error: cannot read source `" + img + "' at byte 2097152: Input/output error\n", {2}},
      {"a read error in the target", {"FAULT_OP=pread", "FAULT_PATH=" + dst, "FAULT_OFFSET=7340032", "FAULT_ERRNO=74"},
       "Error: cannot read target `" + dst + "' at byte 7340032: Bad message\n", {7}},
      {"a failed flush", {"FAULT_OP=fsync", "FAULT_PATH=" + dst},
       "Error: failed to flush target `" + dst + "': Input/output error\n", {}},
      // What was mended before a failure is flushed all the same.
      {"a write past the file size limit, then a failed flush", {"FAULT_OP=fsync", "FAULT_PATH=" + dst},
       "Error: cannot write target `" + dst + "' at byte 7340032: File too large\n", {7}, 7 * MiB,
       "Error: failed to flush target `" + dst + "': Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dst, old);
    run_options opt = with_fault(c.fault);
    if (c.file_limit != 0) opt.limits = {{RLIMIT_FSIZE, c.file_limit}};
    run_result r = zerohop_mend({img, dst, "0", "4"}, opt);
    EXPECT_EQ(r.status, c.line.empty() ? 0 : 1) << r.out;
    if (!c.line.empty()) {
      EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.then, r.out.find(c.line)), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find("Error") == std::string::npos, c.line.empty()) << r.out;
    EXPECT_EQ(r.out.rfind("Mended: "), r.out.rfind('\n', r.out.size() - 2) + 1) << "the last line is not Mended's";
    std::string want = image;
    for (uint64_t b : c.untouched) want.replace(b * MiB, MiB, old, b * MiB, MiB);
    EXPECT_TRUE(read_file(dst) == want);
  }
}

TEST(Mend, ACopyKilledHalfWayIsFinishedWritingOnlyWhatIsMissing) {
  temp_dir dir;
  std::string image = image_with_zero_blocks(16, {3, 9}, 56);
  write_file(dir / "src", image);
  write_file(dir / "dst", std::string(16 * MiB, '\0'));
  int release = -1;
  pid_t child =
      start_until_written(ZEROHOP_BIN, {dir / "src", dir / "dst", "0", "4"}, dir / "dst", 50000, 4, &release);
  ASSERT_GT(child, 0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(release);

  std::string cut = read_file(dir / "dst");
  mend_model m = model_mend(image, cut, image.size(), 0, 0);
  EXPECT_GE(m.equal, 4u + 2u);  // at least four copied blocks, and both zero blocks
  EXPECT_GT(m.written, 0u);
  run_result r = zerohop_mend({dir / "src", dir / "dst", "0", "4"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(block_lines(r.out), m.lines);
  EXPECT_TRUE(read_file(dir / "dst") == image);
}

TEST(Mend, WhatZerohopRefusesMendRefusesToo) {
  temp_dir dir;
  std::string file = random_bytes(8 * MiB, 57);
  write_file(dir / "f", file);
  run_result same = zerohop_mend({dir / "f", dir / "f", "4M", "2", "0", "1M"});
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(same.out,
            "Error: Source and target are the same file, and the copy would overwrite bytes of it before reading "
            "them\n");
  run_result operand = zerohop_mend({dir / "f", dir / "f", "1x"});
  EXPECT_EQ(operand.status, 1);
  EXPECT_EQ(operand.out, "Invalid length suffix.\nInvalid size.\n");
  run_result usage = zerohop_mend({dir / "f"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out.substr(0, usage.out.find('\n') + 1),
            "Usage: " ZEROHOP_MEND_BIN " <source> <target> [<size> <number of threads> [<skip> [<seek>]]]\n");
  EXPECT_EQ(usage.out.substr(usage.out.size() - std::string("Readme at " README_URL "\n\n").size()),
            "Readme at " README_URL "\n\n");
  EXPECT_TRUE(read_file(dir / "f") == file);
}

TEST(Mend, OnABlockDevice) {
  temp_dir dir;
  std::string old = random_bytes(8 * MiB, 58);
  write_file(dir / "disk", old);
  // Zero blocks the device must zero, and a tail that ends inside a sector.
  std::string image = blocks_of("DZDZ", "", 3 * MiB + 1000, 59);
  write_file(dir / "img", image);
  loop_device dev(dir / "disk");
  SKIP_WITHOUT(dev);
  for (const char* seek : {"100", "1000"}) {
    run_result off_grid = zerohop_mend({dir / "img", dev.path, "0", "2", "0", seek});
    EXPECT_EQ(off_grid.status, 1);
    EXPECT_EQ(off_grid.out, "Error: on block device `" + dev.path +
                                "' the seek must be a multiple of its logical block size, 512 bytes\n")
        << "seek " << seek;
  }

  run_result r = zerohop_mend({dir / "img", dev.path, "0", "2", "0", "1M"}, with_call_log(dir / "calls"));
  EXPECT_EQ(r.status, 0) << r.out;
  mend_model m = model_mend(image, old, image.size(), 0, MiB);
  EXPECT_EQ(block_lines(r.out), m.lines);
  // The whole zero block was punched: neither BLKZEROOUT, which the loop
  // device's punch made needless, nor a discard, whose zeros a device need
  // not promise.
  EXPECT_EQ(ioctl_count(dir / "calls", BLKZEROOUT), 0);
  EXPECT_EQ(ioctl_count(dir / "calls", BLKDISCARD), 0);
  EXPECT_NE(r.out.find(dev.path + " (O_DIRECT) (seek 1048576 bytes)"), std::string::npos);
  std::string now = read_file(dev.path);
  EXPECT_TRUE(now == m.target) << "the device differs from the model";
  EXPECT_EQ(zerohop_verify({dir / "img", dev.path, "0", "2", "0", "1M"}).status, 0);

  // A tail of data that ends inside a sector: the sector keeps the device's
  // bytes past it.
  std::string data_tail = blocks_of("ZD", "", MiB + 1000, 63);
  write_file(dir / "tail", data_tail);
  run_result tail = zerohop_mend({dir / "tail", dev.path, "0", "1", "0", "5M"});
  EXPECT_EQ(tail.status, 0) << tail.out;
  mend_model tail_model = model_mend(data_tail, now, data_tail.size(), 0, 5 * MiB);
  EXPECT_EQ(block_lines(tail.out), tail_model.lines);
  now = read_file(dev.path);
  EXPECT_TRUE(now == tail_model.target) << "the device differs from the model";

  // In use: refused before anything is read or written.
  int claim = open(dev.path.c_str(), O_RDONLY | O_EXCL);
  ASSERT_GE(claim, 0);
  run_result busy = zerohop_mend({"/dev/zero", dev.path});
  close(claim);
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.out, "Error: Target `" + dev.path +
                          "' is in use (mounted, or held by the system or another program): Device or resource busy\n");
  EXPECT_TRUE(read_file(dev.path) == now);
  // A swap file's answer, ETXTBSY, says so too.
  run_result text_busy = zerohop_mend({"/dev/zero", dev.path}, with_fault({"FAULT_OP=open", "FAULT_PATH=" + dev.path,
                                                                          "FAULT_ERRNO=26"}));
  EXPECT_EQ(text_busy.status, 1);
  EXPECT_EQ(text_busy.out, "Error: Target `" + dev.path +
                               "' is in use (mounted, or held by the system or another program): Text file busy\n");
  EXPECT_TRUE(read_file(dev.path) == now);

  // A zero block's punch that fails for another reason than a refusal
  // stops the worker.
  write_file(dev.path, old);
  run_result refused = zerohop_mend({dir / "img", dev.path, "0", "1", "0", "1M"},
                                    with_fault({"FAULT_OP=fallocate", "FAULT_PATH=" + dev.path}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("Wrote: block at target byte 1048576 (1048576 bytes)\nError: cannot zero target `" +
                             dev.path + "' at byte 2097152: Input/output error\n"),
            std::string::npos)
      << refused.out;
}

// A thin device gets the space of each zeroed block back: a loop device
// hands the punch to its backing file as a hole.
TEST(Mend, ZeroedBlocksOfAThinDeviceGiveItsSpaceBack) {
  temp_dir dir;
  std::string image = blocks_of("DZDZZD", "", 6 * MiB, 66);
  write_file(dir / "img", image);
  // A used device: 6 MiB of old data, and 2 MiB never written.
  std::string old = random_bytes(6 * MiB, 167);
  ASSERT_TRUE(write_sparse(dir / "disk", 8 * MiB, {{0, old}}));
  if (!reports_holes(dir / "disk")) GTEST_SKIP() << "the temporary directory's file system reports no holes";
  loop_device dev(dir / "disk");
  SKIP_WITHOUT(dev);
  struct stat before, after;
  ASSERT_EQ(stat((dir / "disk").c_str(), &before), 0);
  run_result r = zerohop_mend({dir / "img", dev.path, "0", "2"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(last_line(r.out), mended_line(3, 6, 3, 0));
  ASSERT_EQ(stat((dir / "disk").c_str(), &after), 0);
  EXPECT_EQ(before.st_blocks - after.st_blocks, 3 * static_cast<blkcnt_t>(MiB / 512));
  EXPECT_TRUE(read_file(dev.path) == image + std::string(2 * MiB, '\0'));
}

// A device's zero block is punched, or else zeroed with BLKZEROOUT, or
// else written as zeros: each next way where the one before is refused
// with EOPNOTSUPP, EINVAL or ENOTTY. A loop device over a file on ramfs,
// which cannot punch, refuses the punch itself.
TEST(Mend, ADeviceZeroesABlockTheFirstWayItOffers) {
  enum backing { sparse_file, on_ramfs };
  // BLKZEROOUT is the worker's first ioctl on the device: its logical block
  // size is asked once, by the setup on the main thread.
  const std::vector<std::string> zeroout = {"FAULT_OP=ioctl", "FAULT_THREAD=worker", "FAULT_NTH=1"};
  auto with = [](std::vector<std::string> fault, const std::string& error) {
    fault.push_back("FAULT_ERRNO=" + error);
    return fault;
  };
  const struct {
    const char* name;
    backing where;
    std::vector<std::string> fault;  // on the device's path
    blkcnt_t freed;                  // MiB of the backing file's allocation
    int zeroouts;                    // BLKZEROOUT calls that went on to the system
    bool fails;
  } cases[] = {
      {"punched", sparse_file, {}, 1, 0, false},
      {"punch refused with EOPNOTSUPP: BLKZEROOUT", sparse_file, with({"FAULT_OP=fallocate"}, "95"), 0, 1, false},
      {"punch refused with EINVAL: BLKZEROOUT", sparse_file, with({"FAULT_OP=fallocate"}, "22"), 0, 1, false},
      {"punch refused with ENOTTY: BLKZEROOUT", sparse_file, with({"FAULT_OP=fallocate"}, "25"), 0, 1, false},
      {"punch interrupted: tried again", sparse_file, with({"FAULT_OP=fallocate"}, "4"), 1, 0, false},
      {"punch failed", sparse_file, with({"FAULT_OP=fallocate"}, "5"), 0, 0, true},
      {"a device that cannot punch: BLKZEROOUT", on_ramfs, {}, 0, 1, false},
      {"and BLKZEROOUT interrupted: tried again", on_ramfs, with(zeroout, "4"), 0, 1, false},
      {"and BLKZEROOUT refused with EOPNOTSUPP: written", on_ramfs, with(zeroout, "95"), 0, 0, false},
      {"and BLKZEROOUT refused with EINVAL: written", on_ramfs, with(zeroout, "22"), 0, 0, false},
      {"and BLKZEROOUT refused with ENOTTY: written", on_ramfs, with(zeroout, "25"), 0, 0, false},
      {"and BLKZEROOUT failed", on_ramfs, with(zeroout, "5"), 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    own_mount ram(dir / "ram", "ramfs");
    if (c.where == on_ramfs && !ram.mounted) SKIP_OR_FAIL_IN_STRICT_RUNS("needs root to mount a ramfs");
    const std::string backing = c.where == on_ramfs ? ram.at + "/disk" : dir / "disk";
    // Block 0 of the image is data, block 1 zeros, over a used device with
    // a MiB never written after them.
    std::string image = blocks_of("DZ", "", 2 * MiB, 68);
    std::string old = random_bytes(2 * MiB, 169);
    write_file(dir / "img", image);
    ASSERT_TRUE(write_sparse(backing, 3 * MiB, {{0, old}}));
    loop_device dev(backing);
    SKIP_WITHOUT(dev);
    run_options opt = with_fault(c.fault);
    opt.env.push_back("FAULT_PATH=" + dev.path);
    opt.env.push_back("FAULT_LOG=" + (dir / "calls"));
    struct stat before, after;
    ASSERT_EQ(stat(backing.c_str(), &before), 0);
    run_result r = zerohop_mend({dir / "img", dev.path, "0", "1"}, opt);
    ASSERT_EQ(stat(backing.c_str(), &after), 0);
    EXPECT_EQ(r.status, c.fails ? 1 : 0) << r.out;
    std::string zero_line = c.fails ? "Error: cannot zero target `" + dev.path + "' at byte 1048576: Input/output error"
                                    : block_line("Zeroed", MiB, MiB);
    EXPECT_NE(r.out.find(block_line("Wrote", 0, MiB) + "\n" + zero_line + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(last_line(r.out), mended_line(1, 2, c.fails ? 0 : 1, 0));
    EXPECT_EQ(ioctl_count(dir / "calls", BLKZEROOUT), c.zeroouts);
    EXPECT_EQ(before.st_blocks - after.st_blocks, c.freed * static_cast<blkcnt_t>(MiB / 512));
    std::string want = image.substr(0, MiB) + (c.fails ? old.substr(MiB) : std::string(MiB, '\0'));
    EXPECT_TRUE(read_file(dev.path) == want + std::string(MiB, '\0')) << "the device differs";
  }
}

// A write cut short by the file size limit goes on where it stopped, and
// the failure names that byte, not the block's first.
TEST(Mend, AFailedWriteNamesTheByteItWasToWrite) {
  temp_dir dir;
  std::string image = random_bytes(2 * MiB, 70), old = random_bytes(2 * MiB, 71);
  write_file(dir / "img", image);
  write_file(dir / "dst", old);
  run_options opt;
  opt.limits = {{RLIMIT_FSIZE, 1536 * 1024}};  // ulimit -f 1536
  run_result r = zerohop_mend({dir / "img", dir / "dst", "0", "1"}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(block_line("Wrote", 0, MiB) + "\nError: cannot write target `" + (dir / "dst") +
                       "' at byte 1572864: File too large\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(last_line(r.out), mended_line(1, 2, 0, 0));
  EXPECT_TRUE(read_file(dir / "dst") == image.substr(0, 1572864) + old.substr(1572864));
}

// mend reads the target as well as writes it: a target it may write but
// not read is refused in the setup, before the banner.
TEST(Mend, ATargetThatCannotBeReadIsRefusedBeforeTheBanner) {
  if (geteuid() != 0) SKIP_OR_FAIL_IN_STRICT_RUNS("needs root to run as another user");
  temp_dir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  std::string old = random_bytes(2 * MiB, 72);
  write_file(dir / "img", random_bytes(2 * MiB, 73));
  write_file(dir / "dst", old);
  ASSERT_EQ(chmod((dir / "img").c_str(), 0644), 0);
  ASSERT_EQ(chmod((dir / "dst").c_str(), 0222), 0);
  run_options opt;
  opt.user = 65534;
  run_result r = zerohop_mend({dir / "img", dir / "dst", "0", "1"}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Failed to open target `" + (dir / "dst") + "': Permission denied\n");
  EXPECT_TRUE(read_file(dir / "dst") == old);
}

// A stream is mended up to its end, and the rest of the room is left as it
// was; one that goes on past the room is Short, one that yields nothing has
// nothing to mend. The rate is that of the bytes mended.
TEST(Mend, AStreamIsMendedUpToItsEnd) {
  temp_dir dir;
  const std::string old = random_bytes(4 * MiB, 64), image = random_bytes(4 * MiB, 65);
  const std::string src = dir / "src", dst = dir / "dst";
  const struct {
    const char* name;
    std::string stream;
    std::string lines;  // after the banner, up to the last line
    std::string last;
    int status;
  } cases[] = {
      {"shorter than the room", image.substr(0, 3 * MiB / 2),
       block_line("Wrote", 0, MiB) + "\n" + block_line("Wrote", MiB, MiB / 2) + "\n", mended_line(2, 2, 0, 0), 0},
      {"longer than the room", image + "more",
       block_line("Wrote", 0, MiB) + "\n" + block_line("Wrote", MiB, MiB) + "\n" + block_line("Wrote", 2 * MiB, MiB) +
           "\n" + block_line("Wrote", 3 * MiB, MiB) + "\nShort: the target ends at byte 4194304, and the image goes on past it\n",
       mended_line(4, 4, 0, 0), 1},
      {"empty", "", "Error: nothing to mend: the image is empty from the skip on\n", mended_line(0, 0, 0, 0), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(src, c.stream);
    write_file(dst, old);
    run_options opt = with_fault({"FAULT_PATH=" + dst, "FAULT_DELAY_US=20000"});
    opt.stdin_file = src;
    run_result r = zerohop_mend({"/dev/stdin", dst}, opt);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.err, "") << "a pipe is no terminal";
    const std::string banner_end =
        "Mend the stream up to its end, at most 4194304 bytes (4.00MiB): the target's room from the seek\n";
    ASSERT_NE(r.out.find(banner_end), std::string::npos) << r.out;
    size_t lines_start = r.out.find(banner_end) + banner_end.size();
    size_t last_start = r.out.rfind('\n', r.out.size() - 2) + 1;
    EXPECT_EQ(r.out.substr(lines_start, last_start - lines_start), c.lines);
    EXPECT_EQ(last_line(r.out), c.last);
    std::string mended = c.stream.substr(0, std::min<size_t>(c.stream.size(), old.size()));
    EXPECT_TRUE(read_file(dst) == mended + old.substr(mended.size()));
    if (c.status == 0) expect_rate_of_last_line(r.out, mended.size());
  }
}

// Skips and seeks near 2^64, for both programs. Each offset the reader
// sums is pinned at the largest value where it would wrap: the system
// refuses the read, its failure line comes, and no block is compared or
// written from a buffer that no read filled. A seek there leaves no room.
// The source is /dev/zero, which reads at any offset the system takes,
// onto a target of other bytes, which must stay as it was.
TEST(PairReader, OffsetsNearTheLargestAreRefusedAndTheTargetIsLeftAsItWas) {
  temp_dir dir;
  const std::string dst = dir / "dst", file = dir / "file";
  const std::string old = random_bytes(4 * MiB, 66);
  write_file(file, random_bytes(MiB, 67));
  const std::string max = "18446744073709551615";
  auto unreadable = [](const std::string& at) {
    return "Error: cannot read source `/dev/zero' at byte " + at + ": Invalid argument\n";
  };
  const std::string short_of_max =
      "Short: the target ends at byte 4194304, 18446744073705357311 bytes before the image's end at byte " + max + "\n";
  const struct {
    const char* name;
    std::string source;
    std::vector<std::string> args;  // size, threads, skip, seek
    std::string warning;            // before the banner
    std::vector<std::string> lines;  // after the banner, sorted
    int verify_status, mend_status;
  } cases[] = {
      {"a block whose end wraps", "/dev/zero", {"1M", "1", "18446744073709551000"}, "",
       {unreadable("18446744073709551000")}, 2, 1},
      {"a block whose end wraps to 0", "/dev/zero", {"1M", "1", "18446744073708503040"}, "",
       {unreadable("18446744073708503040")}, 2, 1},
      {"the largest skip", "/dev/zero", {"1M", "1", max}, "", {unreadable(max)}, 2, 1},
      // Below 2^63 nothing wraps: the system itself refuses a read whose end
      // it cannot reach.
      {"a block past the largest file offset", "/dev/zero", {"1M", "1", "9223372036854775707"}, "",
       {unreadable("9223372036854775707")}, 2, 1},
      // The second worker's range starts past the largest value.
      {"every worker's first block", "/dev/zero", {"0", "3", "18446744073708503040"}, "",
       {unreadable("18446744073708503040"), unreadable(max)}, 2, 1},
      {"a seek past the largest", "/dev/zero", {"1M", "1", "0", "18446744073709551000"}, "", {short_of_max}, 1, 1},
      {"a file after a seek past the largest", file, {"0", "1", "0", "18446744073709551000"},
       "Warning: Copy will be truncated 1048576 bytes requested, target only has 0 bytes\n", {short_of_max}, 1, 1},
  };
  const std::regex time_re(" in [0-9]+\\.[0-9]{4} seconds \\([0-9.]+[KMGT]?i?B/s\\)");
  for (const auto& c : cases) {
    for (const char* program : {ZEROHOP_VERIFY_BIN, ZEROHOP_MEND_BIN}) {
      bool mend = program == std::string(ZEROHOP_MEND_BIN);
      SCOPED_TRACE(std::string(c.name) + (mend ? ", mend" : ", verify"));
      write_file(dst, old);
      std::vector<std::string> args = {c.source, dst};
      args.insert(args.end(), c.args.begin(), c.args.end());
      run_result r = run_program(program, args);
      EXPECT_EQ(r.status, mend ? c.mend_status : c.verify_status);
      std::string out = std::regex_replace(r.out, time_re, " in T seconds (R/s)");
      EXPECT_EQ(out.substr(0, c.warning.size()), c.warning);
      EXPECT_EQ(out.find("Warning: ", c.warning.size()), std::string::npos) << out;
      size_t banner_end = out.find(mend ? "\nMend " : "\nCompare ");
      ASSERT_NE(banner_end, std::string::npos) << out;
      std::string after = out.substr(out.find('\n', banner_end + 1) + 1);
      if (mend) {
        const std::string last = mended_line(0, 0, 0, 0);
        ASSERT_GE(after.size(), last.size()) << out;
        EXPECT_EQ(after.substr(after.size() - last.size()), last);
        after.resize(after.size() - last.size());
      }
      std::vector<std::string> lines;
      std::stringstream in(after);
      for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
      std::sort(lines.begin(), lines.end());
      EXPECT_EQ(lines, c.lines) << out;
      EXPECT_TRUE(read_file(dst) == old) << "target changed";
    }
  }
}

TEST(Mend, ATerminalShowsTheProgressLineAndEachRowStaysClean) {
  temp_dir dir;
  std::string image = random_bytes(6 * MiB, 61);
  write_file(dir / "img", image);
  write_file(dir / "dst", random_bytes(6 * MiB, 62));
  run_options opt = with_fault({"FAULT_PATH=" + (dir / "dst"), "FAULT_DELAY_US=60000"});
  opt.stderr_terminal = true;
  opt.stdout_terminal = true;
  held_call hold;
  hold_until_shown(&opt, &hold, 1, false,
                   [](const std::string& err) { return err.find("\rMended ") != std::string::npos; });
  run_result r = zerohop_mend({dir / "img", dir / "dst", "0", "2"}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\rMended [0-9.]+[KM]?i?B of 6.00MiB \\([0-9]+%\\), ")))
      << r.err;
  EXPECT_EQ(clean_rows(r.err, "Wrote: "), 6);
  EXPECT_TRUE(read_file(dir / "dst") == image);
}

}  // namespace
