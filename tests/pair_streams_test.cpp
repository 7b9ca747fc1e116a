// SPDX-License-Identifier: MIT
// zerohop-verify and zerohop-mend with a stream as the source: one reader
// takes it in whole blocks, and any number of workers compare or mend
// them, each at its own place in the target.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "expected_output.hpp"
#include "loop_device.hpp"
#include "piece_pipe.hpp"

namespace {

const std::vector<size_t> mixed_pieces = {65536 * 2 + 3, 1, 7, 4095, 65536, 1000};

// The first length bytes of random bytes made once for all cases of a
// seed: making them is most of a case's time.
std::string random_prefix(uint64_t length, unsigned seed) {
  static std::map<unsigned, std::string> made;
  std::string& bytes = made[seed];
  if (bytes.size() < length) bytes = random_bytes(std::max<uint64_t>(length, 8 * MiB), seed);
  return bytes.substr(0, length);
}

// The stream's bytes, with the listed MiB blocks of the image (counted
// from the skip) zero.
std::string stream_bytes(uint64_t length, uint64_t skip, const std::vector<uint64_t>& zero_blocks, unsigned seed) {
  std::string s = random_prefix(length, seed);
  for (uint64_t b : zero_blocks) {
    uint64_t from = skip + b * MiB;
    if (from < length) s.replace(from, std::min(MiB, length - from), std::min(MiB, length - from), '\0');
  }
  return s;
}

// The target before the run: other bytes, but every third block of the
// room holds the image's block already, zeros and all.
std::string target_before(const std::string& image, uint64_t target_size, uint64_t seek, unsigned seed) {
  std::string t = random_prefix(target_size, seed);
  for (uint64_t at = 0; seek + at < target_size && at < image.size(); at += 3 * MiB) {
    uint64_t length = std::min({MiB, target_size - seek - at, static_cast<uint64_t>(image.size()) - at});
    t.replace(seek + at, length, image, at, length);
  }
  return t;
}

// format_size's text, for sizes below a GiB.
std::string size_text(uint64_t bytes) {
  char text[32];
  if (bytes >= MiB)
    std::snprintf(text, sizeof text, "%.2fMiB", static_cast<double>(bytes) / MiB);
  else if (bytes >= 1024)
    std::snprintf(text, sizeof text, "%.2fKiB", static_cast<double>(bytes) / 1024);
  else
    std::snprintf(text, sizeof text, "%lluB", static_cast<unsigned long long>(bytes));
  return text;
}

std::string block_line(const char* verb, uint64_t at, uint64_t length) {
  return std::string(verb) + ": block at target byte " + std::to_string(at) + " (" + std::to_string(length) +
         " bytes)";
}

std::string mended_line(uint64_t written, uint64_t blocks, uint64_t zeroed, uint64_t equal) {
  return "Mended: " + std::to_string(written) + " of " + std::to_string(blocks) + " blocks written, " +
         std::to_string(zeroed) + " zeroed, " + std::to_string(equal) + " already equal\n";
}

// Standard output without times and rates, split into the lines that name
// blocks (Differs, Wrote, Zeroed), sorted because workers print them in
// whatever order they run, and the rest in order.
struct split_output {
  std::vector<std::string> blocks;
  std::string rest;
};

split_output split_lines(const std::string& out) {
  static const std::regex time_re(",? in [0-9]+\\.[0-9]{4} seconds \\([0-9.]+[KMGT]?i?B/s\\)");
  split_output s;
  std::stringstream in(std::regex_replace(out, time_re, ""));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Differs: ", 0) == 0 || line.rfind("Wrote: ", 0) == 0 || line.rfind("Zeroed: ", 0) == 0)
      s.blocks.push_back(line);
    else
      s.rest += line + "\n";
  }
  std::sort(s.blocks.begin(), s.blocks.end());
  return s;
}

struct stream_case {
  const char* name;
  uint64_t length;  // the stream's bytes
  std::vector<uint64_t> zero_blocks;
  std::vector<size_t> pieces;
  uint64_t size;  // 0: none given
  uint64_t skip, seek, target_size;
  std::vector<uint64_t> target_holes;  // MiB blocks of the target, from its start, that are holes
  std::vector<std::string> fault;      // the interposer's settings, DST standing for the target's path
};

const stream_case stream_cases[] = {
    {"64 KiB pieces, ends on a block boundary", 4 * MiB, {1}, {65536}, 0, 0, 0, 6 * MiB, {}, {}},
    {"1 and 4095-byte pieces, ends inside a block", 2 * MiB + 12345, {0}, {1, 4095}, 0, 0, 0, 4 * MiB, {}, {}},
    {"an odd mix, a zero short last block", 2 * MiB + 3000, {2}, mixed_pieces, 0, 0, 0, 4 * MiB, {}, {}},
    {"an empty stream", 0, {}, {4095}, 0, 0, 0, 2 * MiB, {}, {}},
    {"ends inside a block before the size given", 2 * MiB + 500, {1}, mixed_pieces, 4 * MiB, 0, 0, 6 * MiB, {}, {}},
    {"ends on a boundary before the size given", 2 * MiB, {}, {4095}, 3 * MiB, 0, 0, 6 * MiB, {}, {}},
    {"a size inside the stream", 4 * MiB, {}, mixed_pieces, 2097159, 0, 0, 6 * MiB, {}, {}},
    {"goes on past the room", 5 * MiB, {0}, mixed_pieces, 0, 0, MiB, 4 * MiB, {}, {}},
    {"ends where the room does", 3 * MiB, {0}, mixed_pieces, 0, 0, MiB, 4 * MiB, {}, {}},
    {"an odd skip", 4 * MiB + 100, {1}, mixed_pieces, 0, MiB + 3, 0, 5 * MiB, {}, {}},
    {"a skip and a seek", 3 * MiB + 100, {}, {65536}, 0, MiB, 5, 4 * MiB, {}, {}},
    {"a skip past the stream's end", MiB, {}, {65536}, 0, 2 * MiB, 0, 2 * MiB, {}, {}},
    {"a size past the room", 5 * MiB, {2}, mixed_pieces, 6 * MiB, 0, 0, 4 * MiB, {}, {}},
    {"ends before a size past the room", 2 * MiB + 7, {}, mixed_pieces, 6 * MiB, 0, 0, 4 * MiB, {}, {}},
    // A block in a hole of the target is taken as zeros without a read: one
    // there would fail.
    {"a target with holes", 4 * MiB, {2}, {65536}, 0, 0, 0, 5 * MiB, {1, 2, 4},
     {"FAULT_OP=pread", "FAULT_PATH=DST", "FAULT_OFFSET=1048576"}},
};

// Runs the program on each case's stream with 1, 3 and 8 workers and checks
// its lines, its status and the target against a model: the image is the
// stream from the skip on, its block k lies at the seek plus k MiB, and
// nothing past the bytes treated changes.
void check_against_model(bool mend) {
  for (const stream_case& c : stream_cases) {
    for (int workers : {1, 3, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      temp_dir dir;
      const std::string dst = dir / "dst";
      const std::string bytes = stream_bytes(c.length, c.skip, c.zero_blocks, 41);
      const std::string image = c.length > c.skip ? bytes.substr(c.skip) : "";
      std::string before = target_before(image, c.target_size, c.seek, 42);
      std::vector<std::pair<uint64_t, std::string>> pieces;
      for (uint64_t at = 0; at < c.target_size; at += MiB) {
        uint64_t length = std::min(MiB, c.target_size - at);
        if (std::find(c.target_holes.begin(), c.target_holes.end(), at / MiB) == c.target_holes.end())
          pieces.push_back({at, before.substr(at, length)});
        else
          before.replace(at, length, length, '\0');
      }
      ASSERT_TRUE(write_sparse(dst, c.target_size, pieces));

      // The model.
      const uint64_t room = c.seek < c.target_size ? c.target_size - c.seek : 0;
      const uint64_t limit = c.size != 0 ? std::min(c.size, room) : room;
      const uint64_t treated = std::min<uint64_t>(limit, image.size());
      const bool ends_early = c.size != 0 && image.size() < limit;
      const bool goes_on = c.size == 0 && image.size() > room;
      const bool empty = c.size == 0 && treated == 0 && !goes_on;
      std::vector<std::string> block_lines;
      std::string after = before;
      uint64_t blocks = 0, differing = 0, first = 0, written = 0, zeroed = 0, equal = 0;
      for (uint64_t at = 0; at < treated; at += MiB) {
        uint64_t length = std::min(MiB, treated - at), target_at = c.seek + at;
        const std::string want = image.substr(at, length), have = before.substr(target_at, length);
        blocks++;
        if (want == have) {
          equal++;
          continue;
        }
        uint64_t d = 0;
        while (want[d] == have[d]) d++;
        if (differing++ == 0) first = target_at + d;
        bool zero = want.find_first_not_of('\0') == std::string::npos;
        (zero ? zeroed : written)++;
        if (mend)
          block_lines.push_back(block_line(zero ? "Zeroed" : "Wrote", target_at, length));
        else
          block_lines.push_back(block_line("Differs", target_at, length) + ", first difference at byte " +
                                std::to_string(target_at + d));
        after.replace(target_at, length, want);
      }
      std::sort(block_lines.begin(), block_lines.end());

      const std::string verb = mend ? "Mend" : "Compare";
      std::string expected = std::string("/proc/self/fd/N (skip ") + std::to_string(c.skip) + " bytes) -> " + dst +
                             " (seek " + std::to_string(c.seek) + " bytes)\nSource size is 18446744073709551615 " +
                             "and dst size is " + std::to_string(c.target_size) + ".\n" +
                             (c.size != 0 ? verb + " " + std::to_string(limit) + " bytes (" + size_text(limit) + ")\n"
                                          : verb + " the stream up to its end, at most " + std::to_string(room) +
                                                " bytes (" + size_text(room) + "): the target's room from the seek\n");
      std::string shortage;
      if (c.size > room)
        shortage = "Short: the target ends at byte " + std::to_string(c.target_size) + ", " +
                   std::to_string(c.seek + c.size - c.target_size) + " bytes before the image's end at byte " +
                   std::to_string(c.seek + c.size) + "\n";
      if (goes_on)
        shortage = "Short: the target ends at byte " + std::to_string(c.target_size) + ", and the image goes on past it\n";
      const std::string early = "Error: source `/proc/self/fd/N' ends at byte " + std::to_string(c.length) +
                                ", inside the range\n";
      const std::string nothing = std::string("Error: nothing to ") + (mend ? "mend" : "compare") +
                                  ": the image is empty from the skip on\n";
      int status;
      if (mend) {
        expected += (ends_early ? early : empty ? nothing : "") + shortage + mended_line(written, blocks, zeroed, equal);
        status = ends_early || empty || !shortage.empty() ? 1 : 0;
      } else if (ends_early || empty) {
        expected += ends_early ? early : nothing;
        status = 2;
      } else {
        expected += shortage;
        if (differing > 0)
          expected += "Different: " + std::to_string(differing) + " of " + std::to_string(blocks) +
                      " blocks differ, the first at target byte " + std::to_string(first) + "\n";
        else if (shortage.empty())
          expected += "Identical: " + std::to_string(treated) + " bytes compared\n";
        status = differing > 0 || !shortage.empty() ? 1 : 0;
      }

      std::vector<std::string> fault;
      for (const std::string& f : c.fault) fault.push_back(replace_all(f, "DST", dst));
      fed_stream feed(bytes, c.pieces);
      run_result r = run_program(mend ? ZEROHOP_MEND_BIN : ZEROHOP_VERIFY_BIN,
                                 {feed.path, dst, std::to_string(c.size), std::to_string(workers),
                                  std::to_string(c.skip), std::to_string(c.seek)},
                                 fault.empty() ? run_options{} : with_fault(fault));
      EXPECT_EQ(r.status, status) << r.out;
      split_output out = split_lines(replace_all(r.out, feed.path, "/proc/self/fd/N"));
      EXPECT_EQ(out.rest, expected);
      EXPECT_EQ(out.blocks, block_lines);
      EXPECT_TRUE(read_file(dst) == (mend ? after : before)) << "the target differs from the model";
    }
  }
}

TEST(PairStreams, VerifyComparesAStreamInWholeBlocksWithAnyNumberOfWorkers) { check_against_model(false); }

TEST(PairStreams, MendMendsAStreamInWholeBlocksWithAnyNumberOfWorkers) { check_against_model(true); }

// Before any block is treated the stream can end (inside the skip, short of
// the size given), fail (inside the skip) or find no room (the seek at the
// target's end): one line says which, with the stream's byte where it
// happened, counted from the stream's start. Then verify ends with status
// 1 or 2, and mend, which treated nothing, with its report and status 1.
// A worker that could not open the target fails the run also where no
// block was left for it to take. In the fault, PIPE stands for the
// stream's name and DST for the target's path; in the line, SRC for the
// stream's path and DST for the target's.
TEST(PairStreams, AStreamThatEndsFailsOrFindsNoRoomBeforeABlockSaysWhere) {
  const uint64_t target_size = 4 * MiB;
  const struct {
    const char* name;
    uint64_t length;  // the stream's bytes
    std::vector<size_t> pieces;
    uint64_t skip, size, seek;
    int workers;
    std::vector<std::string> fault;
    std::string line;
    int verify_status;
  } cases[] = {
      {"the stream ends inside the skip", 100, {4095}, MiB, MiB, 0, 1, {},
       "Error: source `SRC' ends at byte 100, inside the range\n", 2},
      {"the stream ends inside the skip's second block", MiB + 100, mixed_pieces, 2 * MiB, MiB, 0, 3, {},
       "Error: source `SRC' ends at byte 1048676, inside the range\n", 2},
      {"the stream's read fails inside the skip", 2 * MiB, mixed_pieces, MiB, 0, 0, 1,
       {"FAULT_OP=read", "FAULT_PATH=PIPE", "FAULT_FROM=300000"},
       "Error: cannot read source `SRC' at byte 300000: Input/output error\n", 2},
      {"the stream's read fails inside the skip's second block, with its own error", 3 * MiB, {65536}, 2 * MiB,
       MiB, 0, 2, {"FAULT_OP=read", "FAULT_PATH=PIPE", "FAULT_FROM=1300000", "FAULT_ERRNO=6"},
       "Error: cannot read source `SRC' at byte 1300000: No such device or address\n", 2},
      {"the seek at the target's end, the stream goes on", 2 * MiB, mixed_pieces, 0, 0, target_size, 2, {},
       "Short: the target ends at byte 4194304, and the image goes on past it\n", 1},
      {"the seek at the target's end, the stream empty", 0, {4095}, 0, 0, target_size, 2, {},
       "Error: nothing to compare: the image is empty from the skip on\n", 2},
      {"the seek at the target's end, a worker cannot open the target", MiB, {65536}, 0, 0, target_size, 2,
       {"FAULT_OP=open", "FAULT_PATH=DST", "FAULT_THREAD=worker", "FAULT_NTH=2"},
       "Error: cannot open target `DST': Input/output error\n", 2},
  };
  for (const auto& c : cases) {
    for (bool mend : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (mend ? ", mend" : ", verify"));
      temp_dir dir;
      const std::string dst = dir / "dst";
      const std::string before = random_prefix(target_size, 49);
      write_file(dst, before);
      fed_stream feed(random_prefix(c.length, 50), c.pieces);
      std::vector<std::string> fault;
      for (const std::string& f : c.fault)
        fault.push_back(replace_all(replace_all(f, "PIPE", feed.pipe_name()), "DST", dst));
      run_result r = run_program(mend ? ZEROHOP_MEND_BIN : ZEROHOP_VERIFY_BIN,
                                 {feed.path, dst, std::to_string(c.size), std::to_string(c.workers),
                                  std::to_string(c.skip), std::to_string(c.seek)},
                                 fault.empty() ? run_options{} : with_fault(fault));
      split_output out = split_lines(replace_all(replace_all(r.out, feed.path, "SRC"), dst, "DST"));
      EXPECT_TRUE(out.blocks.empty()) << r.out;
      // What follows the three lines of the plan.
      size_t plan_end = 0;
      for (int i = 0; i < 3 && plan_end != std::string::npos; i++) plan_end = out.rest.find('\n', plan_end) + 1;
      ASSERT_NE(plan_end, 0u) << r.out;
      const std::string line = mend ? replace_all(c.line, "nothing to compare", "nothing to mend") : c.line;
      EXPECT_EQ(out.rest.substr(plan_end), line + (mend ? mended_line(0, 0, 0, 0) : ""));
      EXPECT_EQ(r.status, mend ? 1 : c.verify_status) << r.out;
      EXPECT_TRUE(read_file(dst) == before) << "the target changed";
    }
  }
}


// A device of 4096-byte sectors, read and written directly, takes whole
// sectors only: a stream that ends off them is mended whole, its last
// sector read, merged and written back, so that the device's bytes past the
// stream's end stay; then it compares as identical. A last block of zeros
// is merged the same way. With a size that ends there too. Of the last
// block, the target is asked for the sector that holds its bytes alone:
// past them the device is no concern of the image's.
TEST(PairStreams, AStreamEndingOffTheSectorGridIsMendedWholeOntoADevice) {
  const struct {
    const char* name;
    uint64_t length;  // the stream's
    std::vector<uint64_t> zero_blocks;
    uint64_t size;
    const char* last;  // the last block's line
  } cases[] = {
      {"data", 2 * MiB + 1000, {}, 0, "Wrote"},
      {"zeros", 2 * MiB + 1000, {2}, 0, "Zeroed"},
      {"a size there", 3 * MiB, {}, 2 * MiB + 1000, "Wrote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string old = random_bytes(4 * MiB, 43);
    write_file(dir / "disk", old);
    loop_device dev(dir / "disk", "--sector-size 4096 --direct-io=on");
    SKIP_WITHOUT(dev);
    ASSERT_EQ(first_line_of("blockdev --getss " + dev.path), "4096");
    const std::string bytes = stream_bytes(c.length, 0, c.zero_blocks, 44);
    const uint64_t image = c.size != 0 ? c.size : c.length;
    const std::vector<std::string> operands = {std::to_string(c.size), "3"};
    const std::string log = dir / "log";
    // The device's reads from the last block on, as offset and bytes.
    auto last_block_reads = [&] {
      std::vector<std::pair<uint64_t, uint64_t>> reads;
      for (const logged_read& read : read_log_reads(log))
        if (read.path == dev.path && read.offset >= 2 * MiB) reads.push_back({read.offset, read.count});
      std::remove(log.c_str());
      return reads;
    };
    const std::vector<std::pair<uint64_t, uint64_t>> one_sector = {{2 * MiB, 4096}};

    fed_stream mend_feed(bytes, mixed_pieces);
    std::vector<std::string> args = {mend_feed.path, dev.path};
    args.insert(args.end(), operands.begin(), operands.end());
    run_result mended = zerohop_mend(args, with_call_log(log));
    EXPECT_EQ(mended.status, 0) << mended.out;
    EXPECT_EQ(last_block_reads(), one_sector);
    EXPECT_NE(mended.out.find(dev.path + " (O_DIRECT) (seek 0 bytes)"), std::string::npos) << mended.out;
    EXPECT_NE(mended.out.find(block_line(c.last, 2 * MiB, 1000) + "\n"), std::string::npos) << mended.out;
    std::string expected = old;
    expected.replace(0, image, bytes, 0, image);
    EXPECT_TRUE(read_file(dev.path) == expected) << "the device differs";

    fed_stream verify_feed(bytes, mixed_pieces);
    args[0] = verify_feed.path;
    run_result verified = zerohop_verify(args, with_call_log(log));
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_EQ(last_block_reads(), one_sector);
    const std::string rest = split_lines(verified.out).rest, identical =
        "Identical: " + std::to_string(image) + " bytes compared\n";
    ASSERT_GE(rest.size(), identical.size()) << rest;
    EXPECT_EQ(rest.substr(rest.size() - identical.size()), identical);
  }
}

// A worker that could not open the target fails the run, also where no
// block was left for it: the stream is then not asked whether it goes on
// past the room, and its bytes stay unread for whoever reads it next.
TEST(PairStreams, AWorkerThatCannotOpenTheTargetLeavesTheStreamPastTheRoomUnread) {
  const uint64_t target_size = 4 * MiB;
  const std::string left(4096, 's');
  for (bool mend : {false, true}) {
    SCOPED_TRACE(mend ? "mend" : "verify");
    temp_dir dir;
    const std::string dst = dir / "dst";
    write_file(dst, random_prefix(target_size, 51));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], left.data(), left.size()), static_cast<ssize_t>(left.size()));
    close(fds[1]);
    const std::string source = "/proc/self/fd/" + std::to_string(fds[0]);
    run_result r = run_program(mend ? ZEROHOP_MEND_BIN : ZEROHOP_VERIFY_BIN,
                               {source, dst, "0", "2", "0", std::to_string(target_size)},
                               with_fault({"FAULT_OP=open", "FAULT_PATH=" + dst, "FAULT_THREAD=worker", "FAULT_NTH=2"}));
    EXPECT_EQ(r.status, mend ? 1 : 2) << r.out;
    EXPECT_NE(r.out.find("Error: cannot open target `" + dst + "': Input/output error\n"), std::string::npos) << r.out;
    std::string unread(2 * left.size(), '\0');
    ssize_t n = read(fds[0], unread.data(), unread.size());
    close(fds[0]);
    EXPECT_EQ(n, static_cast<ssize_t>(left.size()));
  }
}

// Whether each MiB block of the target, up to the image's end, holds the
// image's block there or still its old bytes.
std::vector<bool> blocks_holding(const std::string& target, const std::string& image, const std::string& old) {
  std::vector<bool> holds;
  for (uint64_t at = 0; at < image.size(); at += MiB) {
    bool is_image = target.compare(at, MiB, image, at, MiB) == 0;
    bool is_old = target.compare(at, MiB, old, at, MiB) == 0;
    EXPECT_TRUE(is_image || is_old) << "block " << at / MiB << " holds neither";
    holds.push_back(is_image);
  }
  return holds;
}

// A failure stops the ring: the blocks in flight finish, no more are taken,
// and only the first failure in stream order has its line, even where the
// blocks after it fail as well. The report counts what was done, and a
// rerun of zerohop-mend from the same stream makes the target hold the
// image, which zerohop-verify then finds identical.
TEST(PairStreams, AFailureStopsEveryWorkerAndAMendRerunFinishesTheImage) {
  const uint64_t length = 16 * MiB;
  const struct {
    const char* name;
    std::vector<std::string> fault;  // PIPE stands for the stream's name, DST for the target's path
    int workers;
    uint64_t skip;
    std::string line;  // the failure's, with SRC and DST for the paths
    uint64_t before;   // the blocks before it, which are mended
    bool after_untouched;  // no block from the failure on is mended
    bool verify_too;       // zerohop-verify fails on it the same way
  } cases[] = {
      {"a write fails with later blocks in flight",
       {"FAULT_OP=pwrite", "FAULT_PATH=DST", "FAULT_OFFSET=3145728", "FAULT_DELAY_US=20000"}, 8, 0,
       "Error: cannot write target `DST' at byte 3145728: Input/output error\n", 3, false, false},
      // Blocks 5 to 12 are in flight at once, and every one fails.
      {"every write from block 5 on fails",
       {"FAULT_OP=pwrite", "FAULT_PATH=DST", "FAULT_FROM=5242880", "FAULT_DELAY_US=20000"}, 8, 0,
       "Error: cannot write target `DST' at byte 5242880: Input/output error\n", 5, true, false},
      {"the stream's read fails", {"FAULT_OP=read", "FAULT_PATH=PIPE", "FAULT_FROM=3145828"}, 3, 0,
       "Error: cannot read source `SRC' at byte 3145828: Input/output error\n", 3, true, true},
      {"the stream's read fails in the skip", {"FAULT_OP=read", "FAULT_PATH=PIPE", "FAULT_FROM=1048576"}, 3,
       2 * MiB, "Error: cannot read source `SRC' at byte 1048576: Input/output error\n", 0, true, true},
      {"a worker cannot open the target",
       {"FAULT_OP=open", "FAULT_PATH=DST", "FAULT_THREAD=worker", "FAULT_NTH=2", "FAULT_DELAY_US=20000"}, 4, 0,
       "Error: cannot open target `DST': Input/output error\n", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string dst = dir / "dst";
    const std::string bytes = random_bytes(length, 45), old = random_bytes(length, 46);
    const std::string image = bytes.substr(c.skip);
    const std::vector<std::string> operands = {"0", std::to_string(c.workers), std::to_string(c.skip)};
    auto run = [&](const char* program, bool faulty) {
      fed_stream feed(bytes, {65536});
      std::vector<std::string> fault;
      for (const std::string& f : c.fault) fault.push_back(replace_all(replace_all(f, "PIPE", feed.pipe_name()), "DST", dst));
      std::vector<std::string> args = {feed.path, dst};
      args.insert(args.end(), operands.begin(), operands.end());
      run_result r = run_program(program, args, faulty ? with_fault(fault) : run_options{});
      r.out = replace_all(r.out, feed.path, "SRC");
      return r;
    };
    const std::string line = replace_all(c.line, "DST", dst);
    auto errors = [](const std::string& out) {
      std::string found;
      std::stringstream in(out);
      for (std::string l; std::getline(in, l);)
        if (l.rfind("Error: ", 0) == 0) found += l + "\n";
      return found;
    };

    write_file(dst, old);
    if (c.verify_too) {
      run_result v = run(ZEROHOP_VERIFY_BIN, true);
      EXPECT_EQ(v.status, 2) << v.out;
      EXPECT_EQ(errors(v.out), line) << v.out;
      EXPECT_EQ(v.out.find("Identical"), std::string::npos);
      EXPECT_EQ(v.out.find("Different"), std::string::npos);
    }

    run_result m = run(ZEROHOP_MEND_BIN, true);
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(errors(m.out), line) << m.out;
    split_output out = split_lines(m.out);
    std::smatch totals;
    ASSERT_TRUE(std::regex_search(out.rest, totals, std::regex("\nMended: ([0-9]+) of ([0-9]+) blocks written, 0 zeroed, "
                                                               "0 already equal\n$")))
        << out.rest;
    std::vector<bool> holds = blocks_holding(read_file(dst), image, old);
    for (size_t k = 0; k < holds.size(); k++) {
      if (k < c.before) {
        EXPECT_TRUE(holds[k]) << "block " << k;
      } else if (c.after_untouched) {
        EXPECT_FALSE(holds[k]) << "block " << k;
      }
    }
    // The report counts the blocks that now hold the image, a line each.
    const uint64_t holding = static_cast<uint64_t>(std::count(holds.begin(), holds.end(), true));
    EXPECT_EQ(std::stoull(totals[1]), holding);
    EXPECT_EQ(out.blocks.size(), holding);
    EXPECT_LT(holding, holds.size());

    run_result again = run(ZEROHOP_MEND_BIN, false);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(split_lines(again.out).blocks.size(), holds.size() - holding) << again.out;
    EXPECT_TRUE(read_file(dst) == image + old.substr(image.size())) << "the rerun left the target unlike the image";
    run_result v = run(ZEROHOP_VERIFY_BIN, false);
    EXPECT_EQ(v.status, 0) << v.out;
  }
}

// The progress line counts every block treated so far, not the last one:
// the worker is held inside its third write until the line has shown the
// two blocks before it. A count that never gets there leaves it held, and
// the run is killed after a minute.
TEST(PairStreams, TheProgressLineCountsAllTheBlocksTreatedSoFar) {
  temp_dir dir;
  const std::string dst = dir / "dst";
  const std::string bytes = random_bytes(4 * MiB, 52);
  write_file(dst, random_bytes(4 * MiB, 53));
  fed_stream feed(bytes, {65536});
  int notice[2], hold[2];
  ASSERT_EQ(pipe(notice), 0);
  ASSERT_EQ(pipe(hold), 0);
  run_options opt = with_fault({"FAULT_PATH=" + dst, "FAULT_NOTIFY_AFTER=3", "FAULT_NOTIFY_FD=" + std::to_string(notice[1]),
                                "FAULT_WAIT_FD=" + std::to_string(hold[0])});
  opt.stderr_terminal = true;
  opt.signal = SIGKILL;
  bool released = false;
  opt.signal_when = [&](pid_t, const std::string& shown) {
    if (!released && shown.find("\rMended 2.00MiB, ") != std::string::npos)
      released = write(hold[1], "x", 1) == 1;
    return false;
  };
  run_result r = zerohop_mend({feed.path, dst, "0", "1"}, opt);
  for (int fd : {notice[0], notice[1], hold[0], hold[1]}) close(fd);
  EXPECT_TRUE(released) << r.err;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(dst) == bytes);
}

// The progress line counts the bytes of the blocks treated, not those the
// reader has taken ahead of the workers: on the one terminal that shows
// both, each progress line shows at most the bytes of the Wrote lines
// above it, which a worker prints before it counts the block.
TEST(PairStreams, TheProgressLineCountsTheBytesTreatedNotThoseReadAhead) {
  temp_dir dir;
  const std::string dst = dir / "dst";
  const std::string bytes = random_bytes(4 * MiB, 47);
  write_file(dst, random_bytes(4 * MiB, 48));
  fed_stream feed(bytes, {65536});
  run_options opt = with_fault({"FAULT_PATH=" + dst, "FAULT_DELAY_US=40000"});
  opt.stderr_terminal = true;
  opt.stdout_terminal = true;
  // The second block's write is held until two lines have been drawn.
  held_call hold;
  hold_until_shown(&opt, &hold, 2, false, [](const std::string& err) {
    size_t first = err.find("\rMended ");
    return first != std::string::npos && err.find("\rMended ", first + 1) != std::string::npos;
  });
  run_result r = zerohop_mend({feed.path, dst, "0", "1"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  static const std::regex piece_re(
      "\rMended ([0-9.]+)([KM]?)i?B, [0-9.]+[KMGT]?i?B/s\033\\[K|Wrote: block at target byte [0-9]+ \\(([0-9]+) bytes\\)");
  double wrote = 0;
  int lines = 0;
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), piece_re), end; it != end; ++it) {
    if ((*it)[3].matched) {
      wrote += std::stod((*it)[3].str());
      continue;
    }
    lines++;
    double unit = (*it)[2] == "M" ? 1048576.0 : (*it)[2] == "K" ? 1024.0 : 1.0;
    // Shown to two decimals of its unit.
    EXPECT_LE(std::stod((*it)[1].str()) * unit, wrote + 0.005 * unit) << it->str();
  }
  EXPECT_EQ(wrote, 4.0 * MiB);
  EXPECT_GE(lines, 2) << r.err;
  EXPECT_TRUE(read_file(dst) == bytes);
}

}  // namespace
