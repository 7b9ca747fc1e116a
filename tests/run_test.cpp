// SPDX-License-Identifier: MIT
// End-to-end runs of the built program on files in temporary directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "expected_output.hpp"

namespace {

// Runs the built programs on real files and judges each run by its exit status, the text it
// printed and, where bytes matter, what the target then holds. Tests that need files fill a
// temporary directory first, since the target must already exist and its old content shows which
// bytes were written. Reports are compared through stable_output, with expected text built by
// banner, worker_line and total_line; times and progress lines vary between runs, so they are
// checked on the raw output. Later tests add injected faults, a call log or resource limits to
// reach error paths that plain files cannot.
TEST(Run, TypicalRunSkipsZeroBlocksAndKeepsWhatTheTargetHeld) {
  temp_dir dir;
  std::string src = image_with_zero_blocks(10, {3, 4, 8}, 11);
  // The target is zero but for a marker in each block that must be skipped:
  // the marker surviving proves the block was never written.
  std::string dst(10 * MiB, '\0');
  for (size_t b : {3, 4, 8}) dst.replace(b * MiB + 1000, 4, "KEEP");
  write_file(dir / "src.img", src);
  write_file(dir / "dst.img", dst);

  run_result r = zerohop({dir / "src.img", dir / "dst.img", "0", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Two workers over 10 blocks take 6 and 4. Blocks 3 and 4 fall to worker 0, which skips 2 and
  // writes 4; block 8 falls to worker 1, which skips 1 and writes 3. The total is the sum, 3 and
  // 7. Between the banner and the worker lines stands one newline for each worker, a rule the
  // other reports here follow too.
  EXPECT_EQ(stable_output(r.out),
            banner(dir / "src.img", 0, dir / "dst.img", 0, 10 * MiB, 10 * MiB, 10 * MiB, "10.00MiB") + "\n\n" +
                worker_line(0, 2, 4) + worker_line(1, 1, 3) + total_line(3, 7));

  // The first six entries are worker 0's and the last four worker 1's. The bytes done count from
  // the start of each worker's own range, so both begin at 1 MiB and two entries appear twice. A
  // zero block raises the skipped count and leaves the written count alone: block 3 turns 0, 3
  // into 1, 3.
  std::vector<std::string> expected = {
      progress(MiB, 1 * MiB, 0, 1), progress(MiB, 2 * MiB, 0, 2), progress(MiB, 3 * MiB, 0, 3),
      progress(MiB, 4 * MiB, 1, 3), progress(MiB, 5 * MiB, 2, 3), progress(MiB, 6 * MiB, 2, 4),
      progress(MiB, 1 * MiB, 0, 1), progress(MiB, 2 * MiB, 0, 2), progress(MiB, 3 * MiB, 1, 2),
      progress(MiB, 4 * MiB, 1, 3)};
  // The two workers' lines interleave differently from run to run, so the lists are compared in
  // sorted order. This checks which lines appear and how often, not when.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(progress_lines(r.out), expected);

  std::string want = src;
  for (size_t b : {3, 4, 8}) want.replace(b * MiB + 1000, 4, "KEEP");
  // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both 10 MiB strings.
  EXPECT_TRUE(read_file(dir / "dst.img") == want);
}

// The runs build on each other, so their order matters. The first two leave the head of big in
// dst, and the last one uses dst as its source.
TEST(Run, BannerAndWarnings) {
  temp_dir dir;
  std::string big = random_bytes(3 * MiB, 5);
  write_file(dir / "big", big);
  write_file(dir / "small", random_bytes(MiB, 6));
  write_file(dir / "dst", std::string(2 * MiB, '\0'));
  write_file(dir / "same", std::string(2 * MiB, '\0'));

  // No size and a larger source: the copy is cut to the target, and the
  // warning shows the source size as the size requested.
  run_result cut = zerohop({dir / "big", dir / "dst"});
  EXPECT_EQ(cut.status, 0);
  // With no thread count given, a single worker does the copy, hence one newline and one worker
  // line for both blocks.
  EXPECT_EQ(stable_output(cut.out),
            "Warning: Copy will be truncated 3145728 bytes requested, target only has 2097152 bytes\n" +
                banner(dir / "big", 0, dir / "dst", 0, 3 * MiB, 2 * MiB, 2 * MiB, "2.00MiB") + "\n" +
                worker_line(0, 0, 2) + total_line(0, 2));
  EXPECT_TRUE(read_file(dir / "dst") == big.substr(0, 2 * MiB));

  // A size given, between the target's and the source's: the warning names it.
  run_result given = zerohop({dir / "big", dir / "dst", "2600K"});
  EXPECT_EQ(given.status, 0);
  // 2600K is 2600 * 1024 = 2662400 bytes, more than the target's 2097152 and less than the
  // source's 3145728. The banner still shows the full source size; the cut shows in the copy size.
  EXPECT_EQ(stable_output(given.out),
            "Warning: Copy will be truncated 2662400 bytes requested, target only has 2097152 bytes\n" +
                banner(dir / "big", 0, dir / "dst", 0, 3 * MiB, 2 * MiB, 2 * MiB, "2.00MiB") + "\n" +
                worker_line(0, 0, 2) + total_line(0, 2));

  // A smaller source warns even when the given size is smaller than both.
  run_result smaller = zerohop({dir / "small", dir / "same", "4K", "1", "7", "9"});
  EXPECT_EQ(smaller.status, 0);
  // The warning compares the two file sizes, 2097152 - 1048576 = 1048576, and takes no account of
  // the 4K size, the skip of 7 or the seek of 9. The 4096 bytes make one short block, counted as
  // one written.
  EXPECT_EQ(stable_output(smaller.out),
            "Warning: Source smaller than target (1048576 bytes < 2097152 bytes, 1048576 smaller)\n" +
                banner(dir / "small", 7, dir / "same", 9, MiB, 2 * MiB, 4096, "4.00KiB") + "\n" +
                worker_line(0, 0, 1) + total_line(0, 1));

  // Equal sizes: no warning. An explicit size of 0 means the source's size.
  write_file(dir / "same", std::string(2 * MiB, '\0'));
  // Three workers over 2 MiB take 1 MiB, 1 MiB and nothing, so the third still gets a line, with
  // zero counts.
  run_result equal = zerohop({dir / "dst", dir / "same", "0K", "3"});
  EXPECT_EQ(equal.status, 0);
  EXPECT_EQ(stable_output(equal.out),
            banner(dir / "dst", 0, dir / "same", 0, 2 * MiB, 2 * MiB, 2 * MiB, "2.00MiB") + "\n\n\n" +
                worker_line(0, 0, 1) + worker_line(1, 0, 1) + worker_line(2, 0, 0) + total_line(0, 2));
  EXPECT_TRUE(read_file(dir / "same") == big.substr(0, 2 * MiB));
}

// A copy size of 0 is a successful run: each worker gets an empty range, reads no block and still
// reports.
TEST(Run, EmptySourceRunsEveryWorkerOnNothing) {
  temp_dir dir;
  write_file(dir / "empty", "");
  write_file(dir / "dst", "abc");
  run_result r = zerohop({dir / "empty", dir / "dst", "0", "3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("block to read"), std::string::npos);
  EXPECT_EQ(stable_output(r.out),
            "Warning: Source smaller than target (0 bytes < 3 bytes, 3 smaller)\n" +
                banner(dir / "empty", 0, dir / "dst", 0, 0, 3, 0, "0B") + "\n\n\n" + worker_line(0, 0, 0) +
                worker_line(1, 0, 0) + worker_line(2, 0, 0) + total_line(0, 0));
  EXPECT_NE(r.out.find("Worker 1: time: "), std::string::npos);
  // An empty range must give a plain zero rate, whatever the measured time is.
  EXPECT_NE(r.out.find("throughput: 0B/s"), std::string::npos);
  EXPECT_NE(r.out.find("total throughput: 0B/s"), std::string::npos);
  // The target keeps its three bytes, so opening it for the copy must not truncate it.
  EXPECT_EQ(read_file(dir / "dst"), "abc");
}

TEST(Run, EachWorkersThroughputIsItsOwnRangeOverItsOwnTime) {
  // Six workers over 4 MiB and 100 bytes take 1 MiB each, then 100 bytes,
  // then nothing. Slowed reads make every time long enough to be exact to
  // a fraction of a percent in its four decimals.
  temp_dir dir;
  std::string src = random_bytes(4 * MiB + 100, 15);
  write_file(dir / "src", src);
  write_file(dir / "dst", std::string(src.size(), '\0'));
  // The delay is 20 ms. A time rounded to four decimals is off by at most 0.00005 s, which is 0.25
  // percent of that and well inside the 1 percent allowed below.
  run_result r = zerohop({dir / "src", dir / "dst", "0", "6"},
                         with_fault({"FAULT_PATH=" + (dir / "src"), "FAULT_DELAY_US=20000"}));
  ASSERT_EQ(r.status, 0) << r.out;
  // Indexed by worker number. Dividing the whole copy by a worker's time instead would put worker
  // 4 off by a factor of about 42000, since it has 100 of the 4194404 bytes.
  const double lengths[] = {MiB, MiB, MiB, MiB, 100, 0};
  const std::regex line_re("Worker ([0-9]): time: ([0-9.]+), throughput: ([0-9.]+)(B|KiB|MiB|GiB)/s, ");
  int seen = 0;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), line_re), end; it != end; ++it, seen++) {
    const std::smatch& m = *it;
    int k = std::stoi(m[1].str());
    SCOPED_TRACE("worker " + m[1].str());
    // The ratio below would be 0 / 0 for an empty range, so its text is checked exactly instead.
    if (lengths[k] == 0) {
      EXPECT_EQ(m[3].str() + m[4].str(), "0B") << m[0];
      continue;
    }
    // The printed rate is scaled by powers of 1024, so it is turned back into bytes per second
    // before comparing. For worker 4, 100 bytes in about 0.02 s is some 5000 B/s, which is printed
    // in KiB.
    double unit = m[4] == "KiB" ? 1024.0 : m[4] == "MiB" ? 1048576.0 : m[4] == "GiB" ? 1073741824.0 : 1.0;
    double rate = std::stod(m[3].str()) * unit;
    double expected = lengths[k] / std::stod(m[2].str());
    EXPECT_NEAR(rate / expected, 1.0, 0.01) << m[0];
  }
  // Without this count, a changed line format would match nothing and the loop would pass without
  // checking anything.
  EXPECT_EQ(seen, 6);
  // The total's throughput is the whole copy over the whole time.
  std::smatch total;
  // An assertion that ends the test here, because std::stod below would throw on the empty groups
  // of a failed match.
  ASSERT_TRUE(std::regex_search(r.out, total, std::regex("total time: ([0-9.]+), total throughput: ([0-9.]+)(B|KiB|MiB|GiB)/s")))
      << r.out;
  double unit = total[3] == "KiB" ? 1024.0 : total[3] == "MiB" ? 1048576.0 : total[3] == "GiB" ? 1073741824.0 : 1.0;
  EXPECT_NEAR(std::stod(total[2].str()) * unit / (static_cast<double>(src.size()) / std::stod(total[1].str())), 1.0, 0.01)
      << total[0];
  EXPECT_TRUE(read_file(dir / "dst") == src);
}

TEST(Run, RefusesAnEmptyOrUnseekableTarget) {
  temp_dir dir;
  write_file(dir / "src", "data");
  write_file(dir / "empty", "");

  run_result empty = zerohop({dir / "src", dir / "empty"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, refusal);
  EXPECT_EQ(read_file(dir / "empty"), "");

  // On Linux a seek to the end of /dev/null succeeds and gives 0, so it is refused just as the
  // empty file is.
  run_result null_dev = zerohop({dir / "src", "/dev/null"});
  EXPECT_EQ(null_dev.status, 1);
  EXPECT_EQ(null_dev.out, refusal);

  // Standard input fed by a pipe, opened for writing: its end seek fails.
  write_file(dir / "feed", "x");
  run_result pipe_target = zerohop({dir / "src", "/dev/stdin"}, stdin_from(dir / "feed"));
  EXPECT_EQ(pipe_target.status, 1);
  EXPECT_EQ(pipe_target.out, refusal);
}

// The operands are checked in the order size, threads, skip, seek, and after them the two paths
// for being empty. The first failure ends the run, so the row with six bad operands reports the
// size alone. The files a and b need not exist, as these messages come before any path is probed.
TEST(Run, ArgumentMessagesReportOnlyTheFirstWrongOperand) {
  // A bad number gives two messages, one for the text and one for the operand; a well-formed
  // number out of range gives the second alone. K has a valid suffix and no digits, so it reads as
  // 0 threads, and 1K is 1024, above the limit of 256 that the last row shows is accepted.
  // 16777216T is 2^24 * 2^40 = 2^64, one past the largest value.
  struct { std::vector<std::string> args; const char* out; } cases[] = {
      {{"a", "b", "12x"}, "Invalid length suffix.\nInvalid size.\n"},
      {{"a", "b", ""}, "Invalid length.\nInvalid size.\n"},
      {{"", "", "x", "0", "x", "x"}, "Invalid length suffix.\nInvalid size.\n"},
      {{"a", "b", "1", "0"}, "Invalid number of worker threads.\n"},
      {{"a", "b", "1", "257"}, "Invalid number of worker threads.\n"},
      {{"a", "b", "1", "K"}, "Invalid number of worker threads.\n"},
      {{"a", "b", "1", "1K"}, "Invalid number of worker threads.\n"},
      {{"a", "b", "1", "2k"}, "Invalid length suffix.\nInvalid number of worker threads.\n"},
      {{"", "", "1", "1", "1.5"}, "Invalid length string.\nInvalid skip.\n"},
      {{"a", "b", "1", "1", "1", "-1"}, "Invalid length string.\nInvalid seek.\n"},
      {{"a", "b", "1", "1", "1", "18446744073709551616"}, "Invalid length: too large.\nInvalid seek.\n"},
      {{"a", "b", "16777216T"}, "Invalid length: too large.\nInvalid size.\n"},
      {{"", "b"}, "Invalid source or target.\n"},
      {{"a", "", "1", "256", "0", "0"}, "Invalid source or target.\n"},
  };
  for (const auto& c : cases) {
    run_result r = zerohop(c.args);
    EXPECT_EQ(r.status, 1) << c.out;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Run, UsageForTooFewOrTooManyOperands) {
  auto usage = [](const std::string& program) {
    return "Usage: " + program + " <source> <target> [<size> <number of threads> [<skip> [<seek>]]]\n\n"
           "With size, skip and seek in bytes and optional suffix T,G,M,K for Tibi-, Gibi-, Mibi- or "
           "Kibibytes (2^n ie. the 1024 variants).\n\n"
           "What it does: parallel version of dd bs=1M conv=sparse: copy <source> to <target> with 1 or more "
           "threads, but dont copy blocks filled with zeroes. ie. it doesn't skip all zeroes, just the 1M "
           "blocks that are completely zero. Readme at " README_URL "\n\n";
  };
  // From two to six operands are accepted, so the rows sit on both sides: 0 and 1 are too few, 7
  // and 8 too many.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"a"}, {"a", "b", "1", "1", "1", "1", "1"}, {"1", "2", "3", "4", "5", "6", "7", "8"}}) {
    run_result r = zerohop(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage(ZEROHOP_BIN));
  }
  // With an empty argument vector there is no program name to print, so the usage text falls back
  // to the fixed name zerohop.
  run_options no_args;
  no_args.empty_argv = true;
  run_result no_argv = zerohop({}, no_args);
  EXPECT_EQ(no_argv.status, 1);
  EXPECT_EQ(no_argv.out, usage("zerohop"));
}

TEST(Run, PathsThatCannotBeProbedOrOpened) {
  temp_dir dir;
  write_file(dir / "src", "data");
  write_file(dir / "dst", "xxxx");
  std::filesystem::create_directory(dir / "dir");
  // The first argument is what the link points to, the second the link itself; the first does not
  // exist.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  const std::string no_such = ": No such file or directory\n";

  // Both paths are missing, and the message names the source alone, because it is probed first.
  run_result missing_src = zerohop({dir / "missing", dir / "also-missing"});
  EXPECT_EQ(missing_src.status, 1);
  EXPECT_EQ(missing_src.out, "stat of `" + (dir / "missing") + "' failed" + no_such);

  run_result missing_dst = zerohop({dir / "src", dir / "missing"});
  EXPECT_EQ(missing_dst.status, 1);
  EXPECT_EQ(missing_dst.out, "stat of `" + (dir / "missing") + "' failed" + no_such);
  // A missing target is an error, and the failed run must not create it.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

  // The probe follows the link and finds nothing behind it, yet the message names the link as it
  // was given.
  run_result dangling = zerohop({dir / "dangling", dir / "dst"});
  EXPECT_EQ(dangling.status, 1);
  EXPECT_EQ(dangling.out, "stat of `" + (dir / "dangling") + "' failed" + no_such);

  // A directory passes the probe, and opening it for writing is what fails.
  run_result to_dir = zerohop({dir / "src", dir / "dir"});
  EXPECT_EQ(to_dir.status, 1);
  EXPECT_EQ(to_dir.out, "Failed to open target `" + (dir / "dir") + "': Is a directory\n");

  EXPECT_EQ(read_file(dir / "dst"), "xxxx");
}

TEST(Run, SourceEndingInsideARangeFailsThatWorker) {
  temp_dir dir;
  std::string src = random_bytes(7 * MiB, 7);
  write_file(dir / "src", src);
  write_file(dir / "dst", std::string(10 * MiB, '\0'));
  // The size given exceeds the 7 MiB source. Worker 0 takes 6 MiB and finishes; worker 1 starts at
  // 6 MiB, copies the last one there is and meets the end with 3 MiB of its range to go.
  run_result r = zerohop({dir / "src", dir / "dst", "10M", "2"});
  EXPECT_EQ(r.status, 1);
  std::string out = stable_output(r.out);
  EXPECT_NE(out.find("Worker: no more data available.\n\n"), std::string::npos);
  EXPECT_NE(out.find(worker_line(0, 0, 6) + "Worker thread 1 failed.\n"), std::string::npos);
  EXPECT_EQ(out.find("total time"), std::string::npos);
  // What was copied before the failure stays in the target, and the part past the source's end is
  // untouched.
  EXPECT_TRUE(read_file(dir / "dst") == src + std::string(3 * MiB, '\0'));
}

TEST(Run, ReportStopsAtTheFirstFailedWorker) {
  // Four workers over 10 MiB take 3, 3, 3 and 1 MiB. Worker 2's first read
  // fails; worker 3 still copies its range but gets no line.
  temp_dir dir;
  std::string src = random_bytes(10 * MiB, 8);
  write_file(dir / "src", src);
  write_file(dir / "dst", std::string(10 * MiB, '\0'));
  // Offset 6291456 is 6 MiB, where worker 2's range begins after two shares of 3 MiB. Errno 5 is
  // EIO on Linux, the source of the message expected below.
  run_result r = zerohop({dir / "src", dir / "dst", "0", "4"},
                         with_fault({"FAULT_OP=read", "FAULT_PATH=" + (dir / "src"),
                                  "FAULT_OFFSET=6291456", "FAULT_ERRNO=5"}));
  EXPECT_EQ(r.status, 1);
  std::string out = stable_output(r.out);
  EXPECT_NE(out.find("Worker: read() failed: Input/output error\n"), std::string::npos);
  EXPECT_NE(out.find(worker_line(0, 0, 3) + worker_line(1, 0, 3) + "Worker thread 2 failed.\n"),
            std::string::npos);
  EXPECT_EQ(out.find("Worker 3:"), std::string::npos);
  EXPECT_EQ(out.find("total time"), std::string::npos);
  std::string want = src;
  // Worker 2's 3 MiB stay zero, while the last MiB must equal the source, which proves that worker
  // 3 ran to its end.
  want.replace(6 * MiB, 3 * MiB, 3 * MiB, '\0');
  EXPECT_TRUE(read_file(dir / "dst") == want);
}

TEST(Run, TwoHundredFiftySixWorkersWithAShortTail) {
  temp_dir dir;
  // Workers 0 to 2 get one block each, worker 3 the five bytes of the tail, and the other 252 get
  // empty ranges.
  std::string src = image_with_zero_blocks(3, {1}, 9) + "tail!";
  write_file(dir / "src", src);
  write_file(dir / "dst", std::string(src.size(), '\0'));
  run_result r = zerohop({dir / "src", dir / "dst", "0", "256"});
  EXPECT_EQ(r.status, 0);
  std::string out = stable_output(r.out);
  std::string lines = worker_line(0, 0, 1) + worker_line(1, 1, 0) + worker_line(2, 0, 1) + worker_line(3, 0, 1);
  for (int k = 4; k < 256; k++) lines += worker_line(k, 0, 0);
  EXPECT_NE(out.find(std::string(256, '\n') + lines + total_line(1, 3)), std::string::npos);
  // The short last block is reported with its real length: 5 bytes to read, 5 done, none skipped,
  // one written.
  EXPECT_NE(r.out.find(progress(5, 5, 0, 1)), std::string::npos);
  EXPECT_TRUE(read_file(dir / "dst") == src);
}

TEST(Run, UnseekableSourceTakesAnyWorkersAndASkipInEveryProgram) {
  temp_dir dir;
  std::string src = image_with_zero_blocks(3, {1}, 10);
  write_file(dir / "src", src);

  // The workers take the stream's blocks in order from one reader: any
  // number of them, after a skip read and dropped. zerohop copies onto
  // zeros, zerohop-mend onto old bytes, and zerohop-verify then finds the
  // image in both.
  for (const auto& [workers, skip] : std::vector<std::pair<std::string, uint64_t>>{{"1", 0}, {"2", 0}, {"3", MiB + 5}}) {
    SCOPED_TRACE("workers " + workers + ", skip " + std::to_string(skip));
    const std::vector<std::string> args = {"/dev/stdin", dir / "dst", "0", workers, std::to_string(skip)};
    write_file(dir / "dst", std::string(3 * MiB, '\0'));
    run_result r = zerohop(args, stdin_from(dir / "src"));
    EXPECT_EQ(r.status, 0) << r.out;
    // A stream has no size to measure, so the largest 64-bit value stands in for it and the copy
    // is cut to the target's 3 MiB.
    EXPECT_NE(r.out.find("Source size is 18446744073709551615 and dst size is 3145728."), std::string::npos);
    // After a skip the stream ends that many bytes before the target does. Unlike a regular file
    // that ends inside a range, this is a success, and the last skip bytes of the target keep what
    // they held.
    EXPECT_TRUE(read_file(dir / "dst") == src.substr(skip) + std::string(skip, '\0'));
    // Each run gets a fresh standard input, since a pipe's bytes are gone once read.
    EXPECT_EQ(zerohop_verify(args, stdin_from(dir / "src")).status, 0);

    write_file(dir / "dst", std::string(3 * MiB, 'm'));
    r = zerohop_mend(args, stdin_from(dir / "src"));
    EXPECT_EQ(r.status, 0) << r.out;
    // Zeros from the image must replace the old m bytes here, so skipping zero blocks
    // unconditionally would fail this check.
    EXPECT_TRUE(read_file(dir / "dst") == src.substr(skip) + std::string(skip, 'm'));
    r = zerohop_verify(args, stdin_from(dir / "src"));
    EXPECT_EQ(r.status, 0) << r.out;
  }
}

TEST(Run, TheSetupClosesWhatItOpenedBeforeTheWorkersStart) {
  // Regular files: the setup opens both paths to measure them, and verify
  // opens the target once more to flush it; by the first open of a worker
  // every one of those descriptors is closed again.
  temp_dir dir;
  const std::string src = dir / "src", dst = dir / "dst", log = dir / "log";
  write_file(src, random_bytes(2 * MiB, 14));
  // Equal files let one loop serve both programs: verify finds no difference, and a copy changes
  // nothing.
  write_file(dst, read_file(src));
  for (auto program : {zerohop, zerohop_verify}) {
    std::filesystem::remove(log);
    run_result r = program({src, dst, "0", "2"}, with_call_log(log));
    EXPECT_EQ(r.status, 0) << r.out;
    // Replays the log up to the first open made by a worker. An open by the main thread adds its
    // descriptor and a close removes it, so a number that is reused is tracked correctly, and what
    // remains is what the setup left open. Failed opens have a negative descriptor and are passed
    // over.
    std::set<int> open_fds;
    std::set<std::string> probed;
    bool worker_opened = false;
    for (const logged_call& c : read_call_log(log)) {
      if (!c.main_thread) {
        worker_opened = c.open;
        if (worker_opened) break;
      } else if (c.open && c.fd >= 0) {
        open_fds.insert(c.fd);
        probed.insert(c.path);
      } else if (!c.open) {
        open_fds.erase(c.fd);
      }
    }
    // Shows that the replay stopped at a worker's open and did not just run out of log.
    EXPECT_TRUE(worker_opened);
    EXPECT_EQ(probed, (std::set<std::string>{src, dst}));
    EXPECT_TRUE(open_fds.empty()) << open_fds.size() << " descriptors still open";
  }
}

TEST(Run, FailedCloseOfTheTargetFailsTheWorker) {
  temp_dir dir;
  write_file(dir / "src", random_bytes(MiB, 12));
  write_file(dir / "dst", std::string(MiB, '\0'));
  // The worker's close, not the setup's close of its probe descriptor.
  run_result r = zerohop({dir / "src", dir / "dst"},
                         with_fault({"FAULT_OP=close", "FAULT_PATH=" + (dir / "dst"),
                                     "FAULT_THREAD=worker", "FAULT_ERRNO=5"}));
  EXPECT_EQ(r.status, 1);
  std::string out = stable_output(r.out);
  // All the data has been written by then, but a system may report a write error as late as close,
  // so the worker must count as failed and no total may follow.
  EXPECT_NE(out.find("Worker: failed to close target: Input/output error\n\nWorker thread 0 failed.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("total time"), std::string::npos);
}

TEST(Run, FailedThreadCreationReachesAFileBeforeTheProcessEnds) {
#if defined(ZEROHOP_SANITIZED)
  GTEST_SKIP() << "sanitizer runtimes need more address space than the limit set here";
#endif
  // Thread stacks take their size from RLIMIT_STACK; one far larger than
  // the address space allowed makes the first creation fail.
  temp_dir dir;
  write_file(dir / "src", random_bytes(MiB, 13));
  write_file(dir / "dst", std::string(MiB, '\0'));
  run_options limits;
  // The 1 GiB default stack cannot be mapped within 256 MiB of address space, so pthread_create
  // returns EAGAIN, whose text is the one expected below.
  limits.limits = {{RLIMIT_AS, 256 * MiB}, {RLIMIT_STACK, 1024 * MiB}};
  run_result r = zerohop({dir / "src", dir / "dst", "0", "2"}, limits);
  EXPECT_EQ(r.status, 1);
  // The message follows the banner directly: the newlines that stand for the workers are not
  // printed when the first creation fails.
  EXPECT_EQ(r.out, banner(dir / "src", 0, dir / "dst", 0, MiB, MiB, MiB, "1.00MiB") +
                       "pthread_create for worker thread 0 failed: Resource temporarily unavailable\n");
  EXPECT_EQ(read_file(dir / "dst"), std::string(MiB, '\0'));

  // zerohop-verify's and zerohop-mend's workers have small stacks of their
  // own, which the stack limit does not size: they run under these limits.
  // Where the address space cannot hold the stacks of 256 workers, which
  // stay mapped until the joins, they end as zerohop does, each with its
  // status for a run that failed.
  const struct {
    const char* program;
    // Verify's 1 means that it ran and found the zeroed target different from the random source,
    // so a run that failed needs its own status, 2. Mend repairs the target and ends with 0,
    // leaving 1 for failure.
    int status;
    int failed_status;
  } others[] = {{ZEROHOP_VERIFY_BIN, 1, 2}, {ZEROHOP_MEND_BIN, 0, 1}};
  for (const auto& o : others) {
    SCOPED_TRACE(o.program);
    write_file(dir / "dst", std::string(MiB, '\0'));
    run_result other = run_program(o.program, {dir / "src", dir / "dst", "0", "2"}, limits);
    EXPECT_EQ(other.status, o.status) << other.out;
    EXPECT_EQ(other.out.find("pthread_create"), std::string::npos) << other.out;

    run_options no_room;
    // 32 MiB shared by 256 stacks would leave at most 128 KiB each, before the program and its
    // libraries take their part. How many threads fit is not fixed, so the pattern below accepts
    // any worker number.
    no_room.limits = {{RLIMIT_AS, 32 * MiB}};
    run_result failed = run_program(o.program, {dir / "src", dir / "dst", "0", "256"}, no_room);
    EXPECT_EQ(failed.status, o.failed_status) << failed.out;
    EXPECT_TRUE(std::regex_search(failed.out, std::regex("\npthread_create for worker thread [0-9]+ failed: "
                                                         "Resource temporarily unavailable\n")))
        << failed.out;
  }
}

}  // namespace
