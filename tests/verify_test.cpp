// SPDX-License-Identifier: MIT
// zerohop-verify: the ranges zerohop copies, compared, with exact lines and
// exit status 0 (identical), 1 (different) or 2 (could not compare).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "expected_output.hpp"

namespace {

const std::regex identical_re("Identical: ([0-9]+) bytes compared in [0-9]+\\.[0-9]{4} seconds \\([0-9.]+[KMGT]?i?B/s\\)\n$");

// What zerohop prints before its workers start, with the banner's last line
// as the verifier words it.
std::string setup_lines(const std::string& zerohop_out) {
  std::string s = zerohop_out.substr(0, zerohop_out.find("\nCopy ") + 1);
  std::string copy_line = zerohop_out.substr(s.size(), zerohop_out.find('\n', s.size()) + 1 - s.size());
  return s + "Compare" + copy_line.substr(4);
}

// The lines of a text, sorted: workers print in whatever order they run.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string differs(uint64_t block, uint64_t length, uint64_t first) {
  return "Differs: block at target byte " + std::to_string(block) + " (" + std::to_string(length) +
         " bytes), first difference at byte " + std::to_string(first) + "\n";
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
      {"cut to the target", 6 * MiB, 3 * MiB + 5, {}, {"0", "7"}, 3 * MiB + 5},
      {"256 workers", 3 * MiB + 10, 3 * MiB + 10, {1}, {"0", "256"}, 3 * MiB + 10},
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
    EXPECT_EQ(r.out.substr(0, r.out.size() - m[0].length()), setup_lines(copy.out));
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
      {"a read error", {src, dst, "0", "2"}, {"FAULT_OP=pread", "FAULT_PATH=" + dst, "FAULT_OFFSET=2097152"},
       "Error: cannot read target `" + dst + "' at byte 2097152: Input/output error\n"},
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

TEST(Verify, ProgressShowsOnlyOnATerminalAndIsClearedAtTheEnd) {
  temp_dir dir;
  write_file(dir / "src", random_bytes(8 * MiB, 74));
  write_file(dir / "dst", read_file(dir / "src"));
  // Slow reads of the target, so that the run lasts several tenths of a second.
  run_options opt = with_fault({"FAULT_PATH=" + (dir / "dst"), "FAULT_DELAY_US=60000"});
  opt.stderr_terminal = true;
  run_result r = zerohop_verify({dir / "src", dir / "dst"}, opt);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^\rCompared [0-9]+ of 8388608 bytes \\([0-9]+%\\), [0-9.]+[KMGT]?i?B/s\033\\[K")))
      << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\033[K");
  EXPECT_EQ(r.out.find("Compared"), std::string::npos);
}

}  // namespace
