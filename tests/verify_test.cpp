// SPDX-License-Identifier: MIT
// zerohop-verify: the ranges zerohop copies, compared, with exact lines and
// exit status 0 (identical), 1 (different) or 2 (could not compare).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "expected_output.hpp"
#include "loop_device.hpp"

namespace {

const std::regex identical_re("Identical: ([0-9]+) bytes compared in [0-9]+\\.[0-9]{4} seconds \\([0-9.]+[KMGT]?i?B/s\\)\n$");

// The text from the plan banner's first line on: what comes before it are
// warnings, which the two programs settle each by its own rule.
std::string from_banner(const std::string& out) {
  size_t line = out.rfind('\n', out.find(" (skip "));
  return line == std::string::npos ? out : out.substr(line + 1);
}

// zerohop's plan banner, with its last line as the verifier words it.
std::string setup_lines(const std::string& zerohop_out) {
  std::string banner = from_banner(zerohop_out);
  size_t copy_at = banner.find("\nCopy ") + 1;
  return banner.substr(0, copy_at) + "Compare" + banner.substr(copy_at + 4, banner.find('\n', copy_at) - copy_at - 3);
}

std::string differs(uint64_t block, uint64_t length, uint64_t first) {
  return "Differs: block at target byte " + std::to_string(block) + " (" + std::to_string(length) +
         " bytes), first difference at byte " + std::to_string(first) + "\n";
}

// Changes one byte of a file in place; a second call puts it back.
void flip_byte(const std::string& path, uint64_t at) {
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char c = 0;
  ASSERT_EQ(pread(fd, &c, 1, static_cast<off_t>(at)), 1);
  c = static_cast<char>(c ^ 0x20);
  ASSERT_EQ(pwrite(fd, &c, 1, static_cast<off_t>(at)), 1);
  close(fd);
}

// What follows the banner's last line, "Compare N bytes (...)".
std::string after_banner(const std::string& out) {
  size_t line = out.find("\nCompare ");
  return line == std::string::npos ? out : out.substr(out.find('\n', line + 1) + 1);
}

struct copy_case {
  const char* name;
  uint64_t src_size, dst_size;
  std::vector<size_t> zero_blocks;
  std::vector<std::string> args;  // size, threads, skip, seek
  uint64_t compared;
};

TEST(Verify, WhatZerohopCopiedIsIdentical) {
  const copy_case cases[] = {
      {"zero blocks, one worker", 6 * MiB, 6 * MiB, {1, 4}, {}, 6 * MiB},
      {"a short tail, three workers", 5 * MiB + 77, 5 * MiB + 77, {0, 5}, {"0", "3"}, 5 * MiB + 77},
      {"skip and seek, two workers", 6 * MiB, 9 * MiB, {2}, {"4M", "2", "1048583", "12345"}, 4 * MiB},
      {"256 workers", 3 * MiB + 10, 3 * MiB + 10, {1}, {"0", "256"}, 3 * MiB + 10},
      // A block that reaches the source's end is read without a hole query.
      {"a skip of one byte into the last block", 1000, 1000, {}, {"999", "1", "1"}, 999},
      {"a seek of one byte", 2 * MiB, 3 * MiB, {}, {"2M", "1", "0", "1"}, 2 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    std::string src = random_bytes(c.src_size, 70);
    for (size_t b : c.zero_blocks) src.replace(b * MiB, std::min<uint64_t>(MiB, c.src_size - b * MiB), std::min<uint64_t>(MiB, c.src_size - b * MiB), '\0');
    write_file(dir / "src", src);
    write_file(dir / "dst", std::string(c.dst_size, '\0'));
    std::vector<std::string> args = {dir / "src", dir / "dst"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result copy = zerohop(args);
    ASSERT_EQ(copy.status, 0) << copy.out;
    run_result r = zerohop_verify(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, identical_re)) << r.out;
    EXPECT_EQ(m[1].str(), std::to_string(c.compared));
    EXPECT_EQ(from_banner(r.out.substr(0, r.out.size() - m[0].length())), setup_lines(copy.out));
  }
}

TEST(Verify, EachDifferingBlockIsNamedWithItsFirstDifference) {
  // 4 MiB at a seek of 3 MiB + 5 in the target, 1 MiB into the source; the
  // target was zero but for the changes below.
  temp_dir dir;
  std::string src = image_with_zero_blocks(6, {3}, 71);
  write_file(dir / "src", src);
  const uint64_t seek = 3 * MiB + 5;
  const std::vector<std::string> ops = {"4M", "2", "1M", std::to_string(seek)};
  std::vector<std::string> args = {dir / "src", dir / "dst"};
  args.insert(args.end(), ops.begin(), ops.end());
  struct change {
    const char* name;
    uint64_t at;   // target position changed
    std::string lines;
  } cases[] = {
      {"the first byte", seek, differs(seek, MiB, seek)},
      {"a middle byte", seek + MiB + 4321, differs(seek + MiB, MiB, seek + MiB + 4321)},
      {"the last byte", seek + 4 * MiB - 1, differs(seek + 3 * MiB, MiB, seek + 4 * MiB - 1)},
      // Source block 3 is zero: zerohop skipped it, trusting the target.
      {"inside a skipped block", seek + 2 * MiB + 99, differs(seek + 2 * MiB, MiB, seek + 2 * MiB + 99)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "dst", std::string(8 * MiB, '\0'));
    ASSERT_EQ(zerohop(args).status, 0);
    std::string dst = read_file(dir / "dst");
    dst[c.at] = static_cast<char>(dst[c.at] ^ 0x40);
    write_file(dir / "dst", dst);
    run_result r = zerohop_verify(args);
    EXPECT_EQ(r.status, 1);
    std::string tail = c.lines + "Different: 1 of 4 blocks differ, the first at target byte " + std::to_string(c.at) + "\n";
    EXPECT_EQ(r.out.substr(r.out.find("bytes (4.00MiB)\n") + 16), tail);
  }

  // Every block of both workers differs: four lines and the lowest position.
  write_file(dir / "dst", std::string(8 * MiB, '\0'));
  run_result all = zerohop_verify({dir / "src", dir / "dst", "4M", "2", "0", "0"});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(sorted_lines(all.out.substr(all.out.find("bytes (4.00MiB)\n") + 16)),
            sorted_lines(differs(0, MiB, 0) + differs(MiB, MiB, MiB) + differs(2 * MiB, MiB, 2 * MiB) +
                         "Different: 3 of 4 blocks differ, the first at target byte 0\n"));

  // Four workers of 2 MiB each over 6 MiB, the last with nothing: workers 1
  // and 2 differ, worker 0 does not. The lowest position of all is named.
  std::string six = random_bytes(6 * MiB, 77);
  write_file(dir / "six", six);
  for (uint64_t at : {2 * MiB + 100, 4 * MiB + 300, 5 * MiB + 200}) six[at] = static_cast<char>(six[at] ^ 1);
  write_file(dir / "six-changed", six);
  run_result lowest = zerohop_verify({dir / "six", dir / "six-changed", "0", "4"});
  EXPECT_EQ(lowest.status, 1);
  EXPECT_EQ(sorted_lines(lowest.out.substr(lowest.out.find("bytes (6.00MiB)\n") + 16)),
            sorted_lines(differs(2 * MiB, MiB, 2 * MiB + 100) + differs(4 * MiB, MiB, 4 * MiB + 300) +
                         differs(5 * MiB, MiB, 5 * MiB + 200) +
                         "Different: 3 of 6 blocks differ, the first at target byte 2097252\n"));
}

// Both devices read directly, each block's two reads in flight together:
// a byte changed on either side at a block's or a worker's edge is found,
// and none just outside the range. No block starts on a logical block (512
// bytes on the source, 4096 on the target), so each read but a range's
// first keeps the logical block that ended the read before.
TEST(Verify, OverlappingDirectReadsFindEachByteAtBlockAndWorkerEdges) {
  temp_dir dir;
  const uint64_t skip = 1000, seek = 700, size = 7 * MiB + 300;
  const std::string image = random_bytes(8 * MiB, 76);
  std::string disk(9 * MiB, '\0');
  disk.replace(seek, size, image, skip, size);
  write_file(dir / "src", image);
  write_file(dir / "dst", disk);
  loop_device source(dir / "src");
  SKIP_WITHOUT(source);
  loop_device target(dir / "dst", "-b 4096");
  SKIP_WITHOUT(target);
  const std::vector<std::string> ops = {std::to_string(size), "3", std::to_string(skip), std::to_string(seek)};
  std::vector<std::string> args = {source.path, target.path};
  args.insert(args.end(), ops.begin(), ops.end());

  run_result same = zerohop_verify(args);
  EXPECT_EQ(same.status, 0) << same.out;
  EXPECT_TRUE(std::regex_search(after_banner(same.out), std::regex("^Identical: 7340332 bytes compared in ")))
      << same.out;

  // Three workers: 3 MiB, 3 MiB and 1 MiB + 300 bytes, 8 blocks.
  struct change {
    const char* name;
    bool on_source;
    int64_t at;  // from the range's start; outside it when negative or past its end
  } cases[] = {
      {"the range's first byte", false, 0},
      {"block 0's last byte, in the logical block the next read keeps", false, MiB - 1},
      {"block 1's first byte", true, MiB},
      {"worker 0's last byte", true, 3 * MiB - 1},
      {"worker 1's first byte", false, 3 * MiB},
      {"worker 1's last byte", false, 6 * MiB - 1},
      {"worker 2's first byte", true, 6 * MiB},
      {"the short last block's first byte", true, 7 * MiB},
      {"the range's last byte", false, static_cast<int64_t>(size) - 1},
      {"the byte before the range, on the target", false, -1},
      {"the byte after the range, on the target", false, static_cast<int64_t>(size)},
      {"the byte before the range, on the source", true, -1},
      {"the byte after the range, on the source", true, static_cast<int64_t>(size)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = c.on_source ? dir / "src" : dir / "dst";
    uint64_t file_at = static_cast<uint64_t>((c.on_source ? static_cast<int64_t>(skip) : static_cast<int64_t>(seek)) + c.at);
    flip_byte(file, file_at);
    run_result r = zerohop_verify(args);
    flip_byte(file, file_at);
    if (c.at < 0 || c.at >= static_cast<int64_t>(size)) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(std::regex_search(after_banner(r.out), std::regex("^Identical: 7340332 bytes compared in ")))
          << r.out;
      continue;
    }
    uint64_t block = static_cast<uint64_t>(c.at) / MiB * MiB, first = seek + static_cast<uint64_t>(c.at);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_banner(r.out), differs(seek + block, std::min<uint64_t>(MiB, size - block), first) +
                                       "Different: 1 of 8 blocks differ, the first at target byte " +
                                       std::to_string(first) + "\n");
  }

  // One worker, three blocks changed on both sides: their lines in order.
  for (uint64_t at : {uint64_t{0}, 3 * MiB - 1, 7 * MiB + 5}) flip_byte(dir / "dst", seek + at);
  flip_byte(dir / "src", skip + 2 * MiB);
  run_result one = zerohop_verify({source.path, target.path, std::to_string(size), "1", std::to_string(skip),
                                   std::to_string(seek)});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(after_banner(one.out), differs(seek, MiB, seek) + differs(seek + 2 * MiB, MiB, seek + 2 * MiB) +
                                       differs(seek + 7 * MiB, 300, seek + 7 * MiB + 5) +
                                       "Different: 3 of 8 blocks differ, the first at target byte 700\n");
}

// On devices, where a helper reads the target: a read that fails while the
// block's other read is held in flight. The blocks before it are reported,
// then its line alone, nothing of the blocks after it; where both fail, the
// source's line. A failed target read that the comparison does not need,
// past the end of a stream, is no failure; so is one of a stream that
// yields nothing, whose range begins inside a logical block of the target.
TEST(Verify, AReadFailingWhileTheOtherIsInFlightEndsTheComparisonAtItsBlock) {
  temp_dir dir;
  const std::string image = random_bytes(4 * MiB, 77);
  std::string changed = image;
  changed[MiB + 5] = static_cast<char>(changed[MiB + 5] ^ 1);          // block 1, before the failure
  changed[3 * MiB + 5] = static_cast<char>(changed[3 * MiB + 5] ^ 1);  // block 3, after it
  write_file(dir / "src", image);
  write_file(dir / "dst", changed);
  write_file(dir / "copy", image);
  write_file(dir / "part", image.substr(0, 3 * MiB));
  write_file(dir / "empty", "");
  loop_device source(dir / "src");
  SKIP_WITHOUT(source);
  loop_device target(dir / "dst");
  SKIP_WITHOUT(target);
  loop_device copy(dir / "copy");
  SKIP_WITHOUT(copy);
  const std::string src = source.path, dst = target.path, at_block_2 = "FAULT_OFFSET=2097152";
  struct failure {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> fault;
    std::string stream;  // the file fed to standard input, if any
    std::string tail;    // what follows the banner
    int status;
  } cases[] = {
      {"the source fails, the target's read in flight", {src, dst, "0", "1"},
       {"FAULT_OP=pread", "FAULT_PATH=" + src, at_block_2, "FAULT_DELAY_PATH=" + dst, "FAULT_DELAY_US=20000"}, "",
       differs(MiB, MiB, MiB + 5) + "Error: cannot read source `" + src + "' at byte 2097152: Input/output error\n", 2},
      {"the target fails, the source's read in flight", {src, dst, "0", "1"},
       {"FAULT_OP=pread", "FAULT_PATH=" + dst, at_block_2, "FAULT_DELAY_PATH=" + src, "FAULT_DELAY_US=20000"}, "",
       differs(MiB, MiB, MiB + 5) + "Error: cannot read target `" + dst + "' at byte 2097152: Input/output error\n", 2},
      // One device on both sides: the target's read, asked for first, fails first.
      {"both fail", {src, src, "0", "1"}, {"FAULT_OP=pread", "FAULT_PATH=" + src, at_block_2, "FAULT_TIMES=2",
       "FAULT_DELAY_US=20000"}, "",
       "Error: cannot read source `" + src + "' at byte 2097152: Input/output error\n", 2},
      {"the target fails past a stream's end", {"/dev/stdin", copy.path, "0", "1"},
       {"FAULT_OP=pread", "FAULT_PATH=" + copy.path, "FAULT_OFFSET=3145728"}, dir / "part",
       "Identical: 3145728 bytes compared\n", 0},
      {"the target fails under a stream that yields nothing", {"/dev/stdin", copy.path, "0", "1", "0", "100"},
       {"FAULT_OP=pread", "FAULT_PATH=" + copy.path, "FAULT_FROM=0"}, dir / "empty",
       "Error: nothing to compare: the image is empty from the skip on\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_options opt = with_fault(c.fault);
    opt.stdin_file = c.stream;
    run_result r = zerohop_verify(c.args, opt);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(std::regex_replace(after_banner(r.out), std::regex(" in [0-9]+\\.[0-9]{4} seconds \\([0-9.]+[KMGT]?i?B/s\\)"), ""),
              c.tail);
  }
}

// A target whose reads fail from 1.75 MiB on, under a stream that ends at
// 1.5 MiB: the read of the last block fails past the bytes the comparison
// needs, and no failure is due. A stream one byte past the failure needs
// that byte, and its comparison fails there.
TEST(Verify, ATargetReadFailingPastAStreamsEndIsNoFailure) {
  temp_dir dir;
  const std::string image = random_bytes(4 * MiB, 85);
  const std::string dst = dir / "dst", src = dir / "src";
  write_file(dst, image);
  const std::vector<std::string> fault = {"FAULT_OP=pread", "FAULT_PATH=" + dst, "FAULT_FROM=1835008"};
  const struct {
    const char* program;
    uint64_t stream;
    std::string tail;  // what follows the banner, times taken out
    int status;
  } cases[] = {
      {ZEROHOP_VERIFY_BIN, 3 * MiB / 2, "Identical: 1572864 bytes compared\n", 0},
      {ZEROHOP_MEND_BIN, 3 * MiB / 2, "Mended: 0 of 2 blocks written, 0 zeroed, 2 already equal\n", 0},
      {ZEROHOP_VERIFY_BIN, 1835009, "Error: cannot read target `" + dst + "' at byte 1835008: Input/output error\n", 2},
      {ZEROHOP_MEND_BIN, 1835009,
       "Error: cannot read target `" + dst + "' at byte 1835008: Input/output error\n"
       "Mended: 0 of 1 blocks written, 0 zeroed, 1 already equal\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ", a stream of " + std::to_string(c.stream) + " bytes");
    write_file(src, image.substr(0, c.stream));
    run_options opt = with_fault(fault);
    opt.stdin_file = src;
    run_result r = run_program(c.program, {"/dev/stdin", dst}, opt);
    EXPECT_EQ(r.status, c.status);
    std::string out = std::regex_replace(r.out, std::regex(",? in [0-9]+\\.[0-9]{4} seconds \\([0-9.]+[KMGT]?i?B/s\\)"), "");
    const std::string plan_end = " bytes (4.00MiB): the target's room from the seek\n";
    size_t banner_end = out.find(plan_end);
    ASSERT_NE(banner_end, std::string::npos) << out;
    EXPECT_EQ(out.substr(banner_end + plan_end.size()), c.tail);
    EXPECT_TRUE(read_file(dst) == image);
  }
}

// Runs program with a terminal as its standard input, on which typed was
// typed before it started: line by line, without echo, the end of a line
// or of the file (^D) ending each read. Keeps its status and standard
// output.
run_result run_typing(const std::string& program, const std::vector<std::string>& args, const std::string& typed) {
  run_result r;
  temp_dir capture;
  const std::string out_path = capture / "out";
  int terminal = -1, input = -1;
  if (openpty(&terminal, &input, nullptr, nullptr, nullptr) < 0) return r;
  termios mode;
  tcgetattr(input, &mode);
  mode.c_lflag |= ICANON;
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(input, TCSANOW, &mode);
  bool typed_all = write(terminal, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
  pid_t child = typed_all ? fork() : -1;
  if (child == 0) {
    dup2(input, 0);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(out, 2);
    close(terminal);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(input);
  int wstatus = 0;
  if (child > 0 && waitpid(child, &wstatus, 0) == child && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  close(terminal);
  r.out = read_file(out_path);
  return r;
}

// A terminal as the source: its first end of file is the image's end, and
// what is typed after it is no part of the image. Typed: "hello", the end
// of file, "more", the end of file again. mend says on standard error,
// before it waits, that it reads the terminal (standard output, into a
// file, comes out only at the end).
TEST(Verify, ATerminalsFirstEndOfFileEndsTheImage) {
  temp_dir dir;
  const std::string dst = dir / "dst";
  const std::string old = random_bytes(2 * MiB, 86);
  const std::string typed = "hello\x04\x04more\x04\x04";
  const std::regex time_re(",? in [0-9]+\\.[0-9]{4} seconds \\([0-9.]+[KMGT]?i?B/s\\)");
  const struct {
    const char* program;
    std::string target;
    std::string tail;  // what follows the banner, times taken out
    std::string after;  // the target afterwards
    std::string first;  // what comes first
  } cases[] = {
      {ZEROHOP_VERIFY_BIN, "hello" + std::string(2 * MiB - 5, '\0'), "Identical: 5 bytes compared\n",
       "hello" + std::string(2 * MiB - 5, '\0'), "/dev/stdin (skip 0 bytes) -> "},
      {ZEROHOP_MEND_BIN, old, "Wrote: block at target byte 0 (5 bytes)\nMended: 1 of 1 blocks written, 0 zeroed, 0 already equal\n",
       "hello" + old.substr(5),
       "Source `/dev/stdin' is a terminal: waiting for the image to be typed; pipe the same stream in to finish a "
       "copy from a stream.\n/dev/stdin (skip 0 bytes) -> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    write_file(dst, c.target);
    run_result r = run_typing(c.program, {"/dev/stdin", dst}, typed);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind(c.first, 0), 0u) << r.out;
    const std::string banner_end = " bytes (2.00MiB): the target's room from the seek\n";
    ASSERT_NE(r.out.find(banner_end), std::string::npos) << r.out;
    EXPECT_EQ(std::regex_replace(r.out.substr(r.out.find(banner_end) + banner_end.size()), time_re, ""), c.tail);
    EXPECT_TRUE(read_file(dst) == c.after) << "the target holds more than the image";
  }
}

TEST(Verify, DataInsideASourceHoleIsFound) {
  temp_dir dir;
  ASSERT_TRUE(write_sparse(dir / "src", 8 * MiB, {{0, random_bytes(MiB, 72)}}));
  ASSERT_TRUE(write_sparse(dir / "dst", 8 * MiB, {{0, read_file(dir / "src").substr(0, MiB)}}));
  run_result same = zerohop_verify({dir / "src", dir / "dst", "0", "3"});
  EXPECT_EQ(same.status, 0) << same.out;
  ASSERT_TRUE(write_sparse(dir / "dst", 8 * MiB, {{0, read_file(dir / "src").substr(0, MiB)}, {6 * MiB + 3, "x"}}));
  run_result r = zerohop_verify({dir / "src", dir / "dst", "0", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(differs(6 * MiB, MiB, 6 * MiB + 3) + "Different: 1 of 8 blocks differ"), std::string::npos) << r.out;
}

TEST(Verify, APipeSourceIsComparedInOrder) {
  // Standard input fed through a pipe cannot seek: one worker reads it in
  // order. The size given is the target's, so the whole target is compared.
  temp_dir dir;
  const std::string src = random_bytes(3 * MiB + 100, 75);
  write_file(dir / "src", src);
  write_file(dir / "dst", src);
  const std::vector<std::string> args = {"/dev/stdin", dir / "dst", std::to_string(src.size())};
  run_result same = zerohop_verify(args, stdin_from(dir / "src"));
  EXPECT_EQ(same.status, 0) << same.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(same.out, m, identical_re)) << same.out;
  EXPECT_EQ(m[1].str(), std::to_string(src.size()));

  std::string changed = src;
  changed[2 * MiB + 7] = static_cast<char>(changed[2 * MiB + 7] ^ 1);
  write_file(dir / "dst", changed);
  run_result r = zerohop_verify(args, stdin_from(dir / "src"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(differs(2 * MiB, MiB, 2 * MiB + 7) + "Different: 1 of 4 blocks differ, the first at target byte " +
                       std::to_string(2 * MiB + 7) + "\n"),
            std::string::npos)
      << r.out;
}

TEST(Verify, DataFacingAHoleOfTheTargetIsFound) {
  temp_dir dir;
  const std::string data = random_bytes(3 * MiB, 78);
  write_file(dir / "src", data);
  ASSERT_TRUE(write_sparse(dir / "dst", 3 * MiB, {{0, data.substr(0, MiB)}}));
  run_result r = zerohop_verify({dir / "src", dir / "dst", "0", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sorted_lines(r.out.substr(r.out.find("bytes (3.00MiB)\n") + 16)),
            sorted_lines(differs(MiB, MiB, MiB) + differs(2 * MiB, MiB, 2 * MiB) +
                         "Different: 2 of 3 blocks differ, the first at target byte 1048576\n"));
}

// A block in a hole is taken as zeros without a read, on either side: a
// read there is made to fail. A short read is followed by one for the rest.
TEST(Verify, ReadsSkipHolesAndGoOnAfterAShortRead) {
  temp_dir dir;
  const std::string src = dir / "src", dst = dir / "dst";
  const std::string data = random_bytes(MiB, 81);
  ASSERT_TRUE(write_sparse(src, 5 * MiB, {{0, data}, {4 * MiB, data}}));
  ASSERT_TRUE(write_sparse(dst, 5 * MiB, {{0, data}, {4 * MiB, data}}));
  if (!reports_holes(src)) GTEST_SKIP() << "the temporary directory's file system reports no holes";
  for (const std::string& path : {src, dst}) {
    SCOPED_TRACE(path);
    run_result holes = zerohop_verify({src, dst, "0", "1"}, with_fault({"FAULT_OP=pread", "FAULT_PATH=" + path,
                                                                      "FAULT_OFFSET=2097152"}));
    EXPECT_EQ(holes.status, 0) << holes.out;
    run_result short_read = zerohop_verify(
        {src, dst, "0", "1"}, with_fault({"FAULT_OP=pread", "FAULT_PATH=" + path, "FAULT_OFFSET=0", "FAULT_COUNT=1000"}));
    EXPECT_EQ(short_read.status, 0) << short_read.out;
  }
}

// Where both sides' blocks lie in holes, nothing is read, also where the
// holes reach the end of the files, on or off the block grid: the only
// reads are of the data blocks, and the source's first bytes, looked at
// once for a compressed file's magic number. Each pread is logged by the
// interposer.
TEST(Verify, BlocksInHolesOnBothSidesAreNotReadUpToTheFilesEnd) {
  temp_dir dir;
  const std::string src = dir / "src", dst = dir / "dst", log = dir / "log";
  const std::string data = random_bytes(MiB, 88);
  const struct {
    const char* name;
    uint64_t size;
    std::vector<std::pair<uint64_t, std::string>> pieces;
    std::vector<uint64_t> read_at;  // the reads of each side
  } layouts[] = {
      {"holes only", 64 * MiB, {}, {}},
      {"data, then a hole to the end", 8 * MiB, {{2 * MiB, data}}, {2 * MiB}},
      {"a hole to an end off the grid", 8 * MiB + 300, {{0, data}}, {0}},
  };
  for (const auto& l : layouts) {
    ASSERT_TRUE(write_sparse(src, l.size, l.pieces));
    ASSERT_TRUE(write_sparse(dst, l.size, l.pieces));
    if (!reports_holes(src) || !reports_holes(dst)) GTEST_SKIP() << "the temporary directory's file system reports no holes";
    for (const char* program : {ZEROHOP_VERIFY_BIN, ZEROHOP_MEND_BIN}) {
      SCOPED_TRACE(std::string(l.name) + ", " + program);
      unlink(log.c_str());
      run_result r = run_program(program, {src, dst, "0", "4"}, with_call_log(log));
      EXPECT_EQ(r.status, 0) << r.out;
      std::vector<std::pair<std::string, uint64_t>> reads, expected;
      for (const logged_read& read : read_log_reads(log)) reads.push_back({read.path, read.offset});
      for (uint64_t at : l.read_at) expected.insert(expected.end(), {{src, at}, {dst, at}});
      expected.push_back({src, 0});
      std::sort(reads.begin(), reads.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(reads, expected);
    }
  }
}

// A read that a signal broke into (EINTR) is asked again, on either side,
// by both programs: the run ends as it would have without the signal.
TEST(Verify, AReadASignalBrokeIntoIsAskedAgain) {
  temp_dir dir;
  const std::string src = dir / "src", dst = dir / "dst";
  const std::string image = random_bytes(3 * MiB, 89);
  write_file(src, image);
  for (const char* program : {ZEROHOP_VERIFY_BIN, ZEROHOP_MEND_BIN}) {
    for (const std::string& path : {src, dst}) {
      SCOPED_TRACE(std::string(program) + ", " + path);
      write_file(dst, image);
      run_result r = run_program(program, {src, dst, "0", "2"},
                                 with_fault({"FAULT_OP=pread", "FAULT_PATH=" + path, "FAULT_OFFSET=1048576",
                                             "FAULT_ERRNO=4"}));
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("Error: "), std::string::npos) << r.out;
      EXPECT_TRUE(read_file(dst) == image);
    }
  }
}

// The most a line showed, in MiB, of a run whose line reads Compared X of
// 24.00MiB.
double most_compared(const std::string& err) {
  const std::regex line_re("\rCompared ([0-9.]+)MiB of 24.00MiB");
  double most = 0;
  for (std::sregex_iterator it(err.begin(), err.end(), line_re), end; it != end; ++it)
    most = std::max(most, std::stod((*it)[1].str()));
  return most;
}

// Every worker's count is in the progress line: 24 MiB over eight workers
// are six ranges of four blocks, and with the first read of the target held
// until the line shows more than one range, the other five finish theirs.
TEST(Verify, TheProgressLineSumsEveryWorkersBytes) {
  temp_dir dir;
  write_file(dir / "src", random_bytes(24 * MiB, 82));
  write_file(dir / "dst", read_file(dir / "src"));
  run_options opt = with_fault({"FAULT_PATH=" + (dir / "dst")});
  opt.stderr_terminal = true;
  held_call hold;
  hold_until_shown(&opt, &hold, 1, true, [](const std::string& err) { return most_compared(err) > 4.0; });
  run_result r = zerohop_verify({dir / "src", dir / "dst", "0", "8"}, opt);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_GT(most_compared(r.err), 4.0) << r.err;
}

// A read-only view of a directory, bound at a mount point of its own for
// the scope; bound stays false where that cannot be had (not root).
struct read_only_view {
  std::string at;
  bool bound;
  read_only_view(const std::string& of, const std::string& mount_point) : at(mount_point) {
    bound = geteuid() == 0 && mkdir(at.c_str(), 0700) == 0 && mount(of.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (bound && mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      umount2(at.c_str(), MNT_DETACH);
      bound = false;
    }
  }
  ~read_only_view() {
    if (bound && umount2(at.c_str(), 0) != 0) {
      ADD_FAILURE() << "cannot unmount " << at;
      umount2(at.c_str(), MNT_DETACH);
    }
  }
};

// A target on a file system that can only be read, as a backup medium
// mounted so, is compared all the same: nothing opens it for writing. A
// copy or a mend onto it is refused by the setup, before any worker.
TEST(Verify, ATargetOnAReadOnlyFileSystemIsCompared) {
  temp_dir dir, files;
  write_file(files / "img", random_bytes(2 * MiB, 83));
  write_file(files / "other", random_bytes(2 * MiB, 84));
  read_only_view view(files.path, dir / "ro");
  if (!view.bound) SKIP_OR_FAIL_IN_STRICT_RUNS("needs root to bind a read-only view");
  run_result r = zerohop_verify({files / "img", view.at + "/img", "0", "2"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* program : {ZEROHOP_BIN, ZEROHOP_MEND_BIN}) {
    SCOPED_TRACE(program);
    run_result refused = run_program(program, {files / "img", view.at + "/other", "0", "2"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "Failed to open target `" + view.at + "/other': Read-only file system\n");
  }
}

// The rate is the bytes compared over the time, also where a stream ends
// before the room does.
TEST(Verify, TheRateIsTheBytesComparedOverTheTime) {
  temp_dir dir;
  const std::string image = random_bytes(3 * MiB / 2, 79);
  write_file(dir / "src", image);
  write_file(dir / "dst", image + random_bytes(3 * MiB, 80));
  run_options opt = with_fault({"FAULT_PATH=" + (dir / "dst"), "FAULT_DELAY_US=30000"});
  opt.stdin_file = dir / "src";
  run_result r = zerohop_verify({"/dev/stdin", dir / "dst"}, opt);
  EXPECT_EQ(r.status, 0) << r.out;
  expect_rate_of_last_line(r.out, image.size());
}

TEST(Verify, TheTargetsHolesAreThoseAtTheTargetsPositions) {
  // The target holds the source's bytes at a seek other than the skip, and
  // is a hole elsewhere, where the source's positions lie: a hole is looked
  // up where each side's block is.
  temp_dir dir;
  const std::string data = random_bytes(3 * MiB, 76);
  struct layout {
    const char* name;
    std::vector<std::pair<uint64_t, std::string>> source, target;
    std::vector<std::string> args;  // size, threads, skip, seek
  } cases[] = {
      {"dense source", {{0, data}}, {{4 * MiB, data.substr(MiB, 2 * MiB)}}, {"2M", "1", "1M", "4M"}},
      {"holes on both sides",
       {{0, data.substr(0, MiB)}, {2 * MiB, data.substr(2 * MiB)}},
       {{5 * MiB, data.substr(0, MiB)}, {7 * MiB, data.substr(2 * MiB)}},
       {"3M", "2", "0", "5M"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_sparse(dir / "src", 3 * MiB, c.source));
    ASSERT_TRUE(write_sparse(dir / "dst", 9 * MiB, c.target));
    if (!reports_holes(dir / "dst")) GTEST_SKIP() << "the temporary directory's file system reports no holes";
    std::vector<std::string> args = {dir / "src", dir / "dst"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = zerohop_verify(args);
    EXPECT_EQ(r.status, 0) << r.out;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.out, m, identical_re)) << r.out;

    // A byte changed in the target's last data block is found.
    const auto& [at, bytes] = c.target.back();
    ASSERT_TRUE(write_sparse(dir / "dst", 9 * MiB, {c.target.front(), {at, bytes.substr(0, 10) + "?" + bytes.substr(11)}}));
    run_result changed = zerohop_verify(args);
    EXPECT_EQ(changed.status, 1);
    EXPECT_NE(changed.out.find(differs(at, MiB, at + 10) + "Different: 1 of "), std::string::npos) << changed.out;
  }
}

TEST(Verify, WhatCannotBeComparedEndsWithStatusTwo) {
  temp_dir dir;
  write_file(dir / "src", random_bytes(3 * MiB, 73));
  write_file(dir / "dst", read_file(dir / "src") + std::string(MiB, '\0'));
  const std::string src = dir / "src", dst = dir / "dst";
  struct failure {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> fault;
    std::string tail;  // the end of standard output
  } cases[] = {
      {"missing source", {dir / "missing", dst}, {}, "stat of `" + (dir / "missing") + "' failed: No such file or directory\n"},
      {"missing target", {src, dir / "missing"}, {}, "stat of `" + (dir / "missing") + "' failed: No such file or directory\n"},
      {"an operand", {src, dst, "1x"}, {}, "Invalid length suffix.\nInvalid size.\n"},
      {"too few operands", {src}, {}, "Readme at " README_URL "\n\n"},
      {"a source that ends inside the range", {src, dst, "4M", "2"}, {},
       "Error: source `" + src + "' ends at byte 3145728, inside the range\n"},
      // The skip and the size sum past 2^64: the range ends past the
      // source's end all the same.
      {"a skip near the largest and a size past it", {src, dst, "2M", "1", "18446744073709027328"}, {},
       "Error: source `" + src + "' ends at byte 3145728, inside the range\n"},
      {"a read error", {src, dst, "0", "2"}, {"FAULT_OP=pread", "FAULT_PATH=" + dst, "FAULT_OFFSET=2097152"},
       "Error: cannot read target `" + dst + "' at byte 2097152: Input/output error\n"},
      {"a worker that cannot open the source", {src, dst}, {"FAULT_OP=open", "FAULT_PATH=" + src, "FAULT_THREAD=worker"},
       "Error: cannot open source `" + src + "': Input/output error\n"},
      {"a failed flush", {src, dst}, {"FAULT_OP=fsync", "FAULT_PATH=" + dst},
       "Compare 3145728 bytes (3.00MiB)\nError: failed to flush target `" + dst + "': Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = zerohop_verify(c.args, c.fault.empty() ? run_options{} : with_fault(c.fault));
    EXPECT_EQ(r.status, 2);
    ASSERT_GE(r.out.size(), c.tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << r.out;
    EXPECT_EQ(r.out.find("Identical"), std::string::npos);
    EXPECT_EQ(r.out.find("Different"), std::string::npos);
  }

  // The answer cannot reach standard output: no answer, status 2.
  write_file(dst, read_file(src));
  run_options full;
  full.stdout_path = "/dev/full";
  run_result r = zerohop_verify({src, dst}, full);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "standard output: No space left on device\n");
}

// Each verdict by what the image (the size given, or the source from the
// skip on, or all a stream yields) is against the target's room from the
// seek on: Short where it does not fit, with the compared part's Differs and
// Different lines around it, and never Identical.
TEST(Verify, TheVerdictSaysWhetherTheWholeImageIsOnTheTarget) {
  temp_dir dir;
  const std::string image = random_bytes(6 * MiB, 75);
  const std::string src = dir / "src", dst = dir / "dst";
  auto compare_banner = [&](const std::string& from, uint64_t skip, uint64_t seek, uint64_t src_size,
                            uint64_t dst_size, uint64_t compared, const std::string& text) {
    return replace_all(banner(from, skip, dst, seek, src_size, dst_size, compared, text), "\nCopy ", "\nCompare ");
  };
  // A stream without a size: the plan's line names the room, the most it compares.
  auto stream_banner = [&](uint64_t seek, uint64_t dst_size, uint64_t room, const std::string& text) {
    std::string b = compare_banner("/dev/stdin", 0, seek, UINT64_MAX, dst_size, room, text);
    return b.substr(0, b.find("\nCompare ") + 1) + "Compare the stream up to its end, at most " + std::to_string(room) +
           " bytes (" + text + "): the target's room from the seek\n";
  };
  auto identical = [](uint64_t bytes) { return "Identical: " + std::to_string(bytes) + " bytes compared\n"; };
  std::string cut = image.substr(0, 3 * MiB + 5);
  std::string cut_and_changed = cut;
  cut_and_changed[2 * MiB + 7] ^= 1;
  std::string one_byte_set(3 * MiB + 100, '\0');
  one_byte_set[3 * MiB + 50] = 1;
  const uint64_t stream_size = UINT64_MAX;
  struct verdict {
    const char* name;
    std::string source;  // the source's bytes, or a device's path
    std::string target;
    std::vector<std::string> args;
    bool stream;
    std::string out;
    int status;
  } cases[] = {
      {"a cut copy", image, cut, {"0", "7"}, false,
       "Warning: Copy will be truncated 6291456 bytes requested, target only has 3145733 bytes\n" +
           compare_banner(src, 0, 0, 6 * MiB, cut.size(), cut.size(), "3.00MiB") +
           "Short: the target ends at byte 3145733, 3145723 bytes before the image's end at byte 6291456\n",
       1},
      {"a cut copy that also differs", image, cut_and_changed, {"0", "2"}, false,
       "Warning: Copy will be truncated 6291456 bytes requested, target only has 3145733 bytes\n" +
           compare_banner(src, 0, 0, 6 * MiB, cut.size(), cut.size(), "3.00MiB") + differs(2 * MiB, MiB, 2 * MiB + 7) +
           "Short: the target ends at byte 3145733, 3145723 bytes before the image's end at byte 6291456\n"
           "Different: 1 of 4 blocks differ, the first at target byte 2097159\n",
       1},
      {"a target that ends inside the range after a seek", image.substr(0, 4 * MiB),
       std::string(2 * MiB, '\0') + image.substr(0, 3 * MiB), {"0", "2", "0", "2M"}, false,
       "Warning: Copy will be truncated 4194304 bytes requested, target only has 3145728 bytes\n" +
           compare_banner(src, 0, 2 * MiB, 4 * MiB, 5 * MiB, 3 * MiB, "3.00MiB") +
           "Short: the target ends at byte 5242880, 1048576 bytes before the image's end at byte 6291456\n",
       1},
      {"a seek past the target's end", image.substr(0, 4 * MiB), image.substr(0, 5 * MiB), {"0", "1", "0", "6M"},
       false,
       "Warning: Copy will be truncated 4194304 bytes requested, target only has 0 bytes\n" +
           compare_banner(src, 0, 6 * MiB, 4 * MiB, 5 * MiB, 0, "0B") +
           "Short: the target ends at byte 5242880, 5242880 bytes before the image's end at byte 10485760\n",
       1},
      {"an image as long as the room", image.substr(0, 3 * MiB), image.substr(0, 3 * MiB), {"0", "2"}, false,
       compare_banner(src, 0, 0, 3 * MiB, 3 * MiB, 3 * MiB, "3.00MiB") + identical(3 * MiB), 0},
      {"a smaller image after a seek", image.substr(0, 2 * MiB), std::string(MiB, '\0') + image.substr(0, 2 * MiB) + std::string(MiB, 'x'),
       {"0", "1", "0", "1M"}, false,
       "Warning: Source smaller than target (2097152 bytes < 3145728 bytes, 1048576 smaller)\n" +
           compare_banner(src, 0, MiB, 2 * MiB, 4 * MiB, 2 * MiB, "2.00MiB") + identical(2 * MiB),
       0},
      {"a skip without a size", image, image.substr(MiB) + std::string(MiB, '\0'), {"0", "3", "1M"}, false,
       "Warning: Source smaller than target (5242880 bytes < 6291456 bytes, 1048576 smaller)\n" +
           compare_banner(src, MiB, 0, 6 * MiB, 6 * MiB, 5 * MiB, "5.00MiB") + identical(5 * MiB),
       0},
      {"/dev/zero onto a zeroed target", "/dev/zero", std::string(3 * MiB + 100, '\0'), {"0", "2"}, false,
       compare_banner("/dev/zero", 0, 0, 0, 3 * MiB + 100, 3 * MiB + 100, "3.00MiB") + identical(3 * MiB + 100), 0},
      {"/dev/zero after a seek: the image is the room", "/dev/zero", std::string(3 * MiB, '\0'), {"0", "1", "0", "1M"},
       false, compare_banner("/dev/zero", 0, MiB, 0, 3 * MiB, 2 * MiB, "2.00MiB") + identical(2 * MiB), 0},
      {"/dev/zero with a size", "/dev/zero", std::string(3 * MiB, '\0'), {"2M", "2"}, false,
       compare_banner("/dev/zero", 0, 0, 0, 3 * MiB, 2 * MiB, "2.00MiB") + identical(2 * MiB), 0},
      // No cut warning where the source holds no number of bytes to name:
      // the Short line alone says that the image did not fit.
      {"/dev/zero with a size past the room", "/dev/zero", std::string(3 * MiB, '\0'), {"5M", "2"}, false,
       compare_banner("/dev/zero", 0, 0, 0, 3 * MiB, 3 * MiB, "3.00MiB") +
           "Short: the target ends at byte 3145728, 2097152 bytes before the image's end at byte 5242880\n",
       1},
      {"a stream with a size past the room", image, image.substr(0, 3 * MiB), {"4M"}, true,
       compare_banner("/dev/stdin", 0, 0, stream_size, 3 * MiB, 3 * MiB, "3.00MiB") +
           "Short: the target ends at byte 3145728, 1048576 bytes before the image's end at byte 4194304\n",
       1},
      {"a file with a size past the room", image, cut, {"4M", "1"}, false,
       "Warning: Copy will be truncated 4194304 bytes requested, target only has 3145733 bytes\n" +
           compare_banner(src, 0, 0, 6 * MiB, cut.size(), cut.size(), "3.00MiB") +
           "Short: the target ends at byte 3145733, 1048571 bytes before the image's end at byte 4194304\n",
       1},
      {"/dev/zero, one byte set", "/dev/zero", one_byte_set, {"0", "2"}, false,
       compare_banner("/dev/zero", 0, 0, 0, 3 * MiB + 100, 3 * MiB + 100, "3.00MiB") +
           differs(3 * MiB, 100, 3 * MiB + 50) + "Different: 1 of 4 blocks differ, the first at target byte 3145778\n",
       1},
      {"/dev/null yields nothing", "/dev/null", image.substr(0, MiB), {}, false,
       compare_banner("/dev/null", 0, 0, 0, MiB, MiB, "1.00MiB") +
           "Error: source `/dev/null' ends at byte 0, inside the range\n",
       2},
      {"an empty source", "", image, {"0", "2"}, false,
       "Error: nothing to compare: the image is empty from the skip on\n", 2},
      {"a stream shorter than the target", image.substr(0, 3 * MiB / 2), image, {}, true,
       stream_banner(0, 6 * MiB, 6 * MiB, "6.00MiB") + identical(3 * MiB / 2), 0},
      {"a stream longer than the target", image + "more", image, {}, true,
       stream_banner(0, 6 * MiB, 6 * MiB, "6.00MiB") +
           "Short: the target ends at byte 6291456, and the image goes on past it\n",
       1},
      {"a stream longer than the room after a seek", image + "more", std::string(MiB, '\0') + image.substr(0, 2 * MiB),
       {"0", "1", "0", "1M"}, true,
       stream_banner(MiB, 3 * MiB, 2 * MiB, "2.00MiB") +
           "Short: the target ends at byte 3145728, and the image goes on past it\n",
       1},
      {"a stream one byte shorter than the size given", image.substr(0, 2 * MiB - 1), image, {"2M"}, true,
       compare_banner("/dev/stdin", 0, 0, stream_size, 6 * MiB, 2 * MiB, "2.00MiB") +
           "Error: source `/dev/stdin' ends at byte 2097151, inside the range\n",
       2},
      {"an empty stream", "", image, {}, true,
       stream_banner(0, 6 * MiB, 6 * MiB, "6.00MiB") +
           "Error: nothing to compare: the image is empty from the skip on\n",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool device = c.source.rfind("/dev/", 0) == 0;
    if (!device) write_file(src, c.source);
    write_file(dst, c.target);
    std::vector<std::string> args = {c.stream ? "/dev/stdin" : device ? c.source : src, dst};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = zerohop_verify(args, c.stream ? stdin_from(src) : run_options{});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(std::regex_replace(r.out, std::regex(" in [0-9]+\\.[0-9]{4} seconds \\([0-9.]+[KMGT]?i?B/s\\)"), ""),
              c.out);
    EXPECT_TRUE(read_file(dst) == c.target);
  }
}

TEST(Verify, ProgressShowsOnlyOnATerminalAndIsClearedAtTheEnd) {
  temp_dir dir;
  write_file(dir / "src", random_bytes(8 * MiB, 74));
  write_file(dir / "dst", read_file(dir / "src"));
  // The target's second read is held until the line has been drawn twice,
  // once with bytes counted.
  const std::regex counted("\rCompared [1-9][0-9.]*[KM]iB of ");
  run_options opt = with_fault({"FAULT_PATH=" + (dir / "dst")});
  opt.stderr_terminal = true;
  held_call hold;
  hold_until_shown(&opt, &hold, 2, true, [&](const std::string& err) {
    size_t first = err.find("\rCompared ");
    return first != std::string::npos && err.find("\rCompared ", first + 1) != std::string::npos &&
           std::regex_search(err, counted);
  });
  run_result r = zerohop_verify({dir / "src", dir / "dst"}, opt);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("^\rCompared [0-9.]+[KM]?i?B of 8.00MiB \\([0-9]+%\\), [0-9.]+[KMGT]?i?B/s(, 0:[0-9]{2} left)?\033\\[K")))
      << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\033[K");
  EXPECT_TRUE(std::regex_search(r.err, counted)) << "no progress shown: " << r.err;
  EXPECT_EQ(r.out.find("Compared"), std::string::npos);
  // Each line's percentage is that of its own bytes, which it shows to two
  // decimals of their unit.
  const std::regex line_re("\rCompared ([0-9.]+)([KM]?)i?B of 8.00MiB \\(([0-9]+)%\\)");
  int lines = 0;
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), line_re), end; it != end; ++it) {
    lines++;
    double unit = (*it)[2] == "M" ? 1048576.0 : (*it)[2] == "K" ? 1024.0 : 1.0;
    double bytes = std::stod((*it)[1].str()) * unit;
    double exact = bytes * 100 / (8 * 1048576.0);
    int percent = std::stoi((*it)[3].str());
    EXPECT_LE(percent, exact + 0.01 * unit * 100 / (8 * 1048576.0) + 1e-9) << it->str();
    EXPECT_GT(percent + 1, exact - 0.01 * unit * 100 / (8 * 1048576.0)) << it->str();
  }
  EXPECT_GE(lines, 2) << r.err;

  // With standard error a file, nothing is drawn, however long the run.
  run_result quiet = zerohop_verify({dir / "src", dir / "dst", "4M"},
                                    with_fault({"FAULT_PATH=" + (dir / "dst"), "FAULT_DELAY_US=60000"}));
  EXPECT_EQ(quiet.status, 0) << quiet.out;
  EXPECT_EQ(quiet.err, "");

  // A stream without a size has no total to show.
  write_file(dir / "dst", read_file(dir / "src").substr(0, 3 * MiB));
  run_options of_stream = with_fault({"FAULT_PATH=" + (dir / "dst")});
  of_stream.stderr_terminal = true;
  of_stream.stdin_file = dir / "src";
  held_call stream_hold;
  hold_until_shown(&of_stream, &stream_hold, 1, true,
                   [](const std::string& err) { return err.find("\rCompared ") != std::string::npos; });
  run_result stream = zerohop_verify({"/dev/stdin", dir / "dst"}, of_stream);
  EXPECT_EQ(stream.status, 1) << stream.out;
  EXPECT_TRUE(std::regex_search(stream.err, std::regex("^\rCompared [0-9.]+[KM]?i?B, [0-9.]+[KMGT]?i?B/s\033\\[K")))
      << stream.err;
  EXPECT_EQ(stream.err.find(" of "), std::string::npos) << stream.err;
}

// An image of 8 MiB on a target of 4 MiB: the line's total is the part
// that can be compared or mended, the room, not the image's length.
TEST(Verify, AShortRunsLineCountsTheRoomNotTheImage) {
  temp_dir dir;
  const std::string image = random_bytes(8 * MiB, 87);
  write_file(dir / "src", image);
  for (const char* program : {ZEROHOP_VERIFY_BIN, ZEROHOP_MEND_BIN}) {
    bool mend = program == std::string(ZEROHOP_MEND_BIN);
    SCOPED_TRACE(program);
    write_file(dir / "dst", image.substr(0, 4 * MiB));
    run_options opt = with_fault({"FAULT_PATH=" + (dir / "dst")});
    opt.stderr_terminal = true;
    const std::string verb = mend ? "Mended" : "Compared";
    held_call hold;
    hold_until_shown(&opt, &hold, 1, true,
                     [&](const std::string& err) { return err.find("\r" + verb + " ") != std::string::npos; });
    run_result r = run_program(program, {dir / "src", dir / "dst"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Short: the target ends at byte 4194304, 4194304 bytes before the image's end at byte 8388608\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\r" + verb + " [0-9.]+[KM]?i?B of 4\\.00MiB \\([0-9]+%\\)")))
        << "no line with the room as its total: " << r.err;
    EXPECT_EQ(r.err.find(" of 8.00MiB"), std::string::npos) << r.err;
  }
}

// With both streams on one terminal, each line on standard output has a
// clean row: the progress line is cleared before it, so no row mixes the two.
TEST(Verify, OnATerminalEveryLineHasARowOfItsOwn) {
  temp_dir dir;
  std::string src = random_bytes(8 * MiB, 76), dst = src;
  for (uint64_t b = 1; b < 8; b += 2) dst[b * MiB + 5] ^= 1;
  write_file(dir / "src", src);
  write_file(dir / "dst", dst);
  run_options opt = with_fault({"FAULT_PATH=" + (dir / "dst"), "FAULT_DELAY_US=60000"});
  opt.stderr_terminal = true;
  opt.stdout_terminal = true;
  held_call hold;
  hold_until_shown(&opt, &hold, 1, true,
                   [](const std::string& err) { return err.find("\rCompared ") != std::string::npos; });
  run_result r = zerohop_verify({dir / "src", dir / "dst", "0", "2"}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\rCompared "), std::string::npos) << "the line was never drawn";
  EXPECT_EQ(clean_rows(r.err, "Differs: "), 4);
  EXPECT_EQ(clean_rows(r.err, "Different: "), 1);
}

}  // namespace
