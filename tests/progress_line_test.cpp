// SPDX-License-Identifier: MIT
// zerohop's progress line on a terminal's standard error: drawn only while
// the per-block text goes to a file or a device, and never a byte of it on
// standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "expected_output.hpp"

namespace {

TEST(ProgressLine, OnATerminalWhileTheTextGoesToAFile) {
  temp_dir dir;
  write_file(dir / "src", image_with_zero_blocks(12, {4}, 80));
  write_file(dir / "dst", std::string(12 * MiB, '\0'));
  write_file(dir / "log", "");
  const std::regex line_re("\r(Copied ([0-9.]+[KMGT]?i?B) of 12.00MiB \\(([0-9]+)%\\), [0-9.]+[KMGT]?i?B/s(, [0-9]+:[0-9]{2} left)?)\033\\[K");
  // The third block's write is held until the line has been drawn three
  // times, once with a time left.
  run_options opt = with_fault({"FAULT_PATH=" + (dir / "dst")});
  opt.stderr_terminal = true;
  opt.stdout_path = dir / "log";
  held_call hold;
  hold_until_shown(&opt, &hold, 3, false, [&](const std::string& err) {
    auto lines = std::sregex_iterator(err.begin(), err.end(), line_re);
    return std::distance(lines, std::sregex_iterator()) >= 3 &&
           std::regex_search(err, std::regex(" left\033\\[K"));
  });
  run_result r = zerohop({dir / "src", dir / "dst", "12M", "1"}, opt);
  EXPECT_EQ(r.status, 0);
  int lines = 0, last_percent = -1;
  bool time_left = false;
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), line_re), end; it != end; ++it) {
    lines++;
    int percent = std::stoi((*it)[3].str());
    EXPECT_GE(percent, last_percent) << "the percentage went down";
    // The last block counted, a line may still come before the worker is
    // done: 100 % is drawn for the whole image and only for it.
    EXPECT_EQ(percent == 100, (*it)[2].str() == "12.00MiB") << (*it)[1].str();
    last_percent = percent;
    time_left = time_left || (*it)[4].matched;
  }
  EXPECT_GE(lines, 3) << r.err;
  EXPECT_TRUE(time_left) << r.err;
  // Nothing but the lines and the final clear.
  EXPECT_EQ(std::regex_replace(r.err, line_re, ""), "\r\033[K");

  // The log is what the same run writes with standard error elsewhere.
  std::string log = read_file(dir / "log");
  write_file(dir / "dst", std::string(12 * MiB, '\0'));
  run_result plain = zerohop({dir / "src", dir / "dst", "12M", "1"});
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(stable_output(log), stable_output(plain.out));
  EXPECT_EQ(log.find("Copied"), std::string::npos);
}

// The main thread reads the clock when it sets up the wait, when the run
// starts, when the line starts and at each tick. Where the line's first
// reading fails there is no line; where a tick's fails, that draw is left
// out and the next ones come. The run goes on as it would.
TEST(ProgressLine, AClockThatCannotBeReadLeavesTheLineOrADrawOut) {
  temp_dir dir;
  write_file(dir / "src", random_bytes(8 * MiB, 86));
  write_file(dir / "log", "");
  write_file(dir / "dst", std::string(8 * MiB, '\0'));
  run_result plain = zerohop({dir / "src", dir / "dst", "0", "1"});
  ASSERT_EQ(plain.status, 0);
  const struct {
    const char* nth;
    bool drawn;
  } cases[] = {{"3", false}, {"4", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nth);
    write_file(dir / "dst", std::string(8 * MiB, '\0'));
    // Where the line is drawn, the second block's write is held until it
    // shows the first; else the source's reads are slowed, so that ticks
    // would come.
    run_options opt = with_fault({"FAULT_OP=clock_gettime", "FAULT_THREAD=main", std::string("FAULT_NTH=") + c.nth,
                                  "FAULT_PATH=" + (dir / "dst"), "FAULT_DELAY_PATH=" + (dir / "src"),
                                  c.drawn ? "FAULT_DELAY_US=0" : "FAULT_DELAY_US=60000"});
    opt.stderr_terminal = true;
    opt.stdout_path = dir / "log";
    held_call hold;
    const std::string first_block = "\rCopied 1.00MiB of 8.00MiB ";
    if (c.drawn)
      hold_until_shown(&opt, &hold, 2, false,
                       [&](const std::string& err) { return err.find(first_block) != std::string::npos; });
    run_result r = zerohop({dir / "src", dir / "dst", "0", "1"}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(stable_output(read_file(dir / "log")), stable_output(plain.out));
    EXPECT_TRUE(read_file(dir / "dst") == read_file(dir / "src"));
    if (!c.drawn) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_TRUE(std::regex_search(r.err, std::regex("^\rCopied [0-9.]+[KM]?i?B of 8\\.00MiB "))) << r.err;
    EXPECT_NE(r.err.find(first_block), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\033[K");
  }
}

TEST(ProgressLine, ForAStreamWithoutASizeTheLineHasNoTotal) {
  temp_dir dir;
  write_file(dir / "src", random_bytes(3 * MiB, 81));
  write_file(dir / "dst", std::string(4 * MiB, '\0'));
  write_file(dir / "log", "");
  // Three blocks, the second's write held until the line shows the first.
  const std::regex counted("\rCopied [1-9][0-9.]*[KM]iB, ");
  run_options opt = with_fault({"FAULT_PATH=" + (dir / "dst")});
  opt.stdin_file = dir / "src";
  opt.stderr_terminal = true;
  opt.stdout_path = dir / "log";
  held_call hold;
  hold_until_shown(&opt, &hold, 2, false, [&](const std::string& err) { return std::regex_search(err, counted); });
  run_result r = zerohop({"/dev/stdin", dir / "dst"}, opt);
  EXPECT_EQ(r.status, 0);  // the stream's end is the image's end
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^\rCopied [0-9.]+[KMGT]?i?B, [0-9.]+[KMGT]?i?B/s\033\\[K"))) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, counted)) << "no bytes counted: " << r.err;
  EXPECT_EQ(r.err.find(" of "), std::string::npos);
  EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\033[K");
}

TEST(ProgressLine, ForAStreamWithASizeTheLineHasThatTotal) {
  temp_dir dir;
  write_file(dir / "src", random_bytes(3 * MiB, 83));
  write_file(dir / "dst", std::string(4 * MiB, '\0'));
  write_file(dir / "log", "");
  run_options opt = with_fault({"FAULT_PATH=" + (dir / "dst")});
  opt.stdin_file = dir / "src";
  opt.stderr_terminal = true;
  opt.stdout_path = dir / "log";
  held_call hold;
  hold_until_shown(&opt, &hold, 1, false, [](const std::string& err) { return err.find("\rCopied ") != std::string::npos; });
  run_result r = zerohop({"/dev/stdin", dir / "dst", "3M"}, opt);
  EXPECT_EQ(r.status, 0) << read_file(dir / "log");
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^\rCopied [0-9.]+[KMGT]?i?B of 3.00MiB \\([0-9]+%\\), "))) << r.err;
  EXPECT_TRUE(read_file(dir / "dst") == read_file(dir / "src") + std::string(MiB, '\0'));
}

// The most a line showed, in MiB, of a run whose line reads verb X of
// 24.00MiB.
double most_shown(const std::string& err, const std::string& verb) {
  const std::regex line_re("\r" + verb + " ([0-9.]+)MiB of 24.00MiB");
  double most = 0;
  for (std::sregex_iterator it(err.begin(), err.end(), line_re), end; it != end; ++it)
    most = std::max(most, std::stod((*it)[1].str()));
  return most;
}

// Every worker's count is in the line: 24 MiB over eight workers are six
// ranges of four blocks, and with the first write held until the line shows
// more than one range, the other five finish theirs.
TEST(ProgressLine, SumsEveryWorkersBytes) {
  temp_dir dir;
  write_file(dir / "src", random_bytes(24 * MiB, 85));
  write_file(dir / "dst", std::string(24 * MiB, '\0'));
  run_options opt = with_fault({"FAULT_PATH=" + (dir / "dst")});
  opt.stderr_terminal = true;
  opt.stdout_path = "/dev/null";
  held_call hold;
  hold_until_shown(&opt, &hold, 1, false, [](const std::string& err) { return most_shown(err, "Copied") > 4.0; });
  run_result r = zerohop({dir / "src", dir / "dst", "0", "8"}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_GT(most_shown(r.err, "Copied"), 4.0) << r.err;
  EXPECT_TRUE(read_file(dir / "dst") == read_file(dir / "src"));
}

// A hole costs the copy nothing, so the time left is that of the data left:
// 4 MiB of data written at 0.3 s a block, then a hole of 60 MiB. Counted
// over all bytes, the rest would take some 20 s from the first block on.
TEST(ProgressLine, FromASparseSourceTheTimeLeftIsThatOfTheDataLeft) {
  temp_dir dir;
  ASSERT_TRUE(write_sparse(dir / "src", 64 * MiB, {{0, random_bytes(4 * MiB, 87)}}));
  if (!reports_holes(dir / "src")) GTEST_SKIP() << "the temporary directory's file system reports no holes";
  write_file(dir / "dst", std::string(64 * MiB, '\0'));
  run_options opt = with_fault({"FAULT_PATH=" + (dir / "dst"), "FAULT_DELAY_US=300000"});
  opt.stderr_terminal = true;
  opt.stdout_path = "/dev/null";
  run_result r = zerohop({dir / "src", dir / "dst", "0", "1"}, opt);
  EXPECT_EQ(r.status, 0);
  const std::regex line_re(
      "\rCopied [0-9.]+[KM]?i?B of 64\\.00MiB \\([0-9]+%\\), [0-9.]+[KMGT]?i?B/s, ([0-9]+):([0-9]{2}) left");
  int lines = 0;
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), line_re), end; it != end; ++it) {
    lines++;
    EXPECT_LE(std::stoi((*it)[1].str()) * 60 + std::stoi((*it)[2].str()), 4) << it->str();
  }
  EXPECT_GE(lines, 1) << r.err;
  EXPECT_TRUE(read_file(dir / "dst") == read_file(dir / "src"));
}

// Each worker's time counts the bytes of its own range. 8 MiB over two
// workers: ranges of 5 and 3 MiB, every source read taking half a second.
// At 7 MiB the short range is done, and the long one has one block of five
// left: a fifth of the run. Counted against the whole copy, the workers
// would have more than the run's whole time left.
TEST(ProgressLine, VerifysTimeLeftIsThatOfEachWorkersOwnRange) {
  temp_dir dir;
  std::string image = random_bytes(8 * MiB, 88);
  write_file(dir / "src", image);
  write_file(dir / "dst", image);
  run_options opt = with_fault({"FAULT_PATH=" + (dir / "src"), "FAULT_DELAY_US=500000"});
  opt.stderr_terminal = true;
  opt.stdout_path = dir / "out";
  write_file(dir / "out", "");
  run_result r = zerohop_verify({dir / "src", dir / "dst", "8M", "2"}, opt);
  std::string out = read_file(dir / "out");
  EXPECT_EQ(r.status, 0) << out;
  std::smatch run;
  ASSERT_TRUE(std::regex_search(out, run, std::regex("Identical: 8388608 bytes compared in ([0-9.]+) seconds"))) << out;
  const double seconds = std::stod(run[1].str());
  const std::regex at_7_re(
      "\rCompared 7\\.00MiB of 8\\.00MiB \\(87%\\), [0-9.]+[KMGT]?i?B/s, ([0-9]+):([0-9]{2}) left");
  int lines = 0;
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), at_7_re), end; it != end; ++it) {
    lines++;
    EXPECT_LE(std::stoi((*it)[1].str()) * 60 + std::stoi((*it)[2].str()), std::ceil(seconds / 2))
        << it->str() << " in a run of " << seconds << " s";
  }
  EXPECT_GE(lines, 1) << r.err;
}

TEST(ProgressLine, DrawnWhileTheTextGoesToADevice) {
  temp_dir dir;
  write_file(dir / "src", random_bytes(4 * MiB, 84));
  write_file(dir / "dst", std::string(4 * MiB, '\0'));
  run_options opt = with_fault({"FAULT_PATH=" + (dir / "dst")});
  opt.stderr_terminal = true;
  opt.stdout_path = "/dev/null";
  held_call hold;
  hold_until_shown(&opt, &hold, 1, false, [](const std::string& err) { return err.find("\rCopied ") != std::string::npos; });
  run_result r = zerohop({dir / "src", dir / "dst", "0", "1"}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^\rCopied [0-9.]+[KM]?i?B of 4.00MiB \\([0-9]+%\\), "))) << r.err;
}

TEST(ProgressLine, NotDrawnWhereTheTextIsTheProgressOrGoesToAProgram) {
  temp_dir dir;
  write_file(dir / "src", random_bytes(4 * MiB, 82));
  run_options slow = with_fault({"FAULT_PATH=" + (dir / "src"), "FAULT_DELAY_US=60000"});
  struct where {
    const char* name;
    bool stdout_terminal, stderr_terminal, pipe, socket = false;
  } cases[] = {
      {"standard output on the terminal", true, true, false},
      {"standard output into a pipe", false, true, true},
      {"standard output into a socket", false, true, false, true},
      {"standard error not a terminal", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "dst", std::string(4 * MiB, '\0'));
    run_options opt = slow;
    opt.stdout_terminal = c.stdout_terminal;
    opt.stderr_terminal = c.stderr_terminal;
    if (c.pipe) opt.reader_takes = 1 << 20;
    opt.stdout_socket = c.socket;
    run_result r = zerohop({dir / "src", dir / "dst", "0", "2"}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("Copied"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\033[K"), std::string::npos);
  }
}

}  // namespace
