// SPDX-License-Identifier: MIT
// Running the built program, and the output it is expected to print.
#pragma once

#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.hpp"
#include "test_support.hpp"

inline run_result zerohop(const std::vector<std::string>& args, const run_options& opt = {}) {
  return run_program(ZEROHOP_BIN, args, opt);
}

inline run_result zerohop_verify(const std::vector<std::string>& args, const run_options& opt = {}) {
  return run_program(ZEROHOP_VERIFY_BIN, args, opt);
}

inline run_result zerohop_mend(const std::vector<std::string>& args, const run_options& opt = {}) {
  return run_program(ZEROHOP_MEND_BIN, args, opt);
}

inline run_options stdin_from(const std::string& path) {
  run_options opt;
  opt.stdin_file = path;
  return opt;
}

// Runs with the fault interposer armed by the given FAULT_ settings.
inline run_options with_fault(std::vector<std::string> settings) {
  run_options opt;
  opt.env = std::move(settings);
  opt.env.push_back("LD_PRELOAD=" FAULT_LIB);
  return opt;
}

// Holds the worker whose call makes the n-th write into the interposer's
// FAULT_PATH (the n-th read or pread of it, for reads), once that call is
// done, until the terminal has shown what shown asks for: a progress line
// that a test looks for is then drawn before the run ends, however late the
// ticks come. Sets opt's watch; the hold must last as long as the run.
struct held_call {
  int notice[2] = {-1, -1};
  int release[2] = {-1, -1};
  held_call() {
    if (pipe(notice) < 0 || pipe(release) < 0) notice[0] = release[0] = -1;
  }
  ~held_call() {
    for (int fd : {notice[0], notice[1], release[0], release[1]})
      if (fd >= 0) close(fd);
  }
};

inline void hold_until_shown(run_options* opt, held_call* hold, int nth, bool reads,
                             std::function<bool(const std::string&)> shown) {
  opt->env.push_back("FAULT_NOTIFY_AFTER=" + std::to_string(nth));
  opt->env.push_back("FAULT_NOTIFY_FD=" + std::to_string(hold->notice[1]));
  opt->env.push_back("FAULT_WAIT_FD=" + std::to_string(hold->release[0]));
  if (reads) opt->env.push_back("FAULT_NOTIFY_READS=1");
  const int release = hold->release[1];
  opt->signal_when = [release, shown](pid_t, const std::string& err) {
    if (!shown(err)) return false;
    return write(release, "r", 1) == 1;
  };
}

// Runs with the interposer recording every open and close into log, and
// no fault.
inline run_options with_call_log(const std::string& log) { return with_fault({"FAULT_LOG=" + log}); }

// One open or close the interposer recorded.
struct logged_call {
  bool open;  // else a close
  bool main_thread;
  int flags;  // of an open
  int fd;     // -1 for an open that failed
  std::string path;
};

inline std::vector<logged_call> read_call_log(const std::string& log) {
  std::vector<logged_call> calls;
  std::stringstream text(read_file(log));
  for (std::string line; std::getline(text, line);) {
    std::stringstream in(line);
    std::string call, thread, flags;
    logged_call c{};
    if (line.rfind("pread ", 0) == 0 || line.rfind("ioctl ", 0) == 0 || line.rfind("pwrite_peak ", 0) == 0) continue;
    in >> call >> thread;
    c.open = call == "open";
    c.main_thread = thread == "main";
    if (c.open) {
      in >> flags >> c.fd;
      c.flags = static_cast<int>(std::stoul(flags, nullptr, 16));
      in.get();
      std::getline(in, c.path);
    } else {
      in >> c.fd;
    }
    calls.push_back(c);
  }
  return calls;
}

// The bytes each pread of the log brought, with the path its descriptor was
// open on at the time.
struct logged_read {
  std::string path;
  int opened;  // which open of the log the descriptor came from, counted from 0
  uint64_t offset, count;
};

inline std::vector<logged_read> read_log_reads(const std::string& log) {
  std::vector<logged_read> reads;
  std::map<int, std::pair<std::string, int>> open_on;
  int opens = 0;
  std::stringstream text(read_file(log));
  for (std::string line; std::getline(text, line);) {
    std::stringstream in(line);
    std::string call, thread, flags, path;
    in >> call;
    if (call == "pread") {
      int fd;
      logged_read r;
      in >> fd >> r.offset >> r.count;
      r.path = open_on[fd].first;
      r.opened = open_on[fd].second;
      reads.push_back(r);
    } else if (call == "open") {
      int fd;
      in >> thread >> flags >> fd;
      in.get();
      std::getline(in, path);
      if (fd >= 0) open_on[fd] = {path, opens++};
    }
  }
  return reads;
}

inline const std::regex progress_re(
    "\rblock to read: [0-9]+, block total_read: [0-9]+, skipped: [0-9]+ blocks, written: [0-9]+ blocks");

// Starts program with args in a process of its own, standard output on
// /dev/null and every write to slow_path slowed by delay_us, and returns
// its process id once its writes-th write there has returned; -1, with the
// process gone, when none came within a minute. That write's worker then
// waits, and every later write there waits before it is made, until the
// caller closes *release: the target holds what it holds, however slow
// the caller comes, until it lets the run go on or kills it.
inline pid_t start_until_written(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& slow_path, int delay_us, int writes, int* release) {
  int notice[2], hold[2];
  if (pipe(notice) < 0) return -1;
  if (pipe(hold) < 0) {
    close(notice[0]);
    close(notice[1]);
    return -1;
  }
  *release = hold[1];
  pid_t child = fork();
  if (child == 0) {
    close(notice[0]);
    close(hold[1]);
    setenv("FAULT_WAIT_FD", std::to_string(hold[0]).c_str(), 1);
    setenv("FAULT_HOLD_LATER", "1", 1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    setenv("LD_PRELOAD", FAULT_LIB, 1);
    setenv("FAULT_PATH", slow_path.c_str(), 1);
    setenv("FAULT_DELAY_US", std::to_string(delay_us).c_str(), 1);
    setenv("FAULT_NOTIFY_FD", std::to_string(notice[1]).c_str(), 1);
    setenv("FAULT_NOTIFY_AFTER", std::to_string(writes).c_str(), 1);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(notice[1]);
  close(hold[0]);
  pollfd ready{notice[0], POLLIN, 0};
  char byte = 0;
  bool written = child > 0 && poll(&ready, 1, 60000) == 1 && read(notice[0], &byte, 1) == 1;
  close(notice[0]);
  if (!written && child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  if (!written) {
    close(hold[1]);
    *release = -1;
  }
  return written ? child : -1;
}

// The output without the progress lines, and with times and rates, which
// vary from run to run, replaced by T and R.
inline std::string stable_output(const std::string& out) {
  std::string s = std::regex_replace(out, progress_re, "");
  s = std::regex_replace(s, std::regex("time: [0-9]+\\.[0-9]{4}"), "time: T");
  return std::regex_replace(s, std::regex("throughput: [0-9.]+[KMGT]?i?B/s"), "throughput: R/s");
}

inline std::vector<std::string> progress_lines(const std::string& out) {
  std::vector<std::string> found;
  for (std::sregex_iterator it(out.begin(), out.end(), progress_re), end; it != end; ++it)
    found.push_back(it->str());
  std::sort(found.begin(), found.end());
  return found;
}

// The progress lines, sorted, as one text.
inline std::string sorted_progress(const std::string& out) {
  std::string all;
  for (const auto& line : progress_lines(out)) all += line;
  return all;
}

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

inline std::string banner(const std::string& src, uint64_t skip, const std::string& dst, uint64_t seek,
                   uint64_t src_size, uint64_t dst_size, uint64_t copy, const std::string& copy_text) {
  return src + " (skip " + std::to_string(skip) + " bytes) -> " + dst + " (seek " + std::to_string(seek) +
         " bytes)\nSource size is " + std::to_string(src_size) + " and dst size is " + std::to_string(dst_size) +
         ".\nCopy " + std::to_string(copy) + " bytes (" + copy_text + ")\n";
}

inline std::string worker_line(int k, uint64_t skipped, uint64_t written) {
  return "Worker " + std::to_string(k) + ": time: T, throughput: R/s, skipped: " + std::to_string(skipped) +
         " blocks, written: " + std::to_string(written) + " blocks\n";
}

inline std::string total_line(uint64_t skipped, uint64_t written) {
  return "total time: T, total throughput: R/s, total skipped: " + std::to_string(skipped) +
         " blocks, total written: " + std::to_string(written) + " blocks\n";
}

// The rows of a terminal that carry the given line, each checked to show
// nothing of the progress line before it: either nothing, or the progress
// line cleared. Returns how many rows carry it.
inline int clean_rows(const std::string& terminal, const std::string& line_start) {
  int rows = 0;
  size_t row_start = 0;
  while (row_start < terminal.size()) {
    size_t row_end = terminal.find('\n', row_start);
    if (row_end == std::string::npos) row_end = terminal.size();
    std::string row = terminal.substr(row_start, row_end - row_start);
    row_start = row_end + 1;
    size_t at = row.find(line_start);
    if (at == std::string::npos) continue;
    rows++;
    std::string before = row.substr(0, at);
    bool cleared = before.size() >= 4 && before.compare(before.size() - 4, 4, "\r\033[K") == 0;
    EXPECT_TRUE(before.empty() || cleared) << "a row shows progress before its line: " << row;
    EXPECT_EQ(row.find("\033[K", at), std::string::npos) << "progress after a line on its row: " << row;
  }
  return rows;
}

// The rate at the end of the last line, "in S seconds (R/s)", checked
// against bytes over S. S must be long enough (a slowed run) that its four
// decimals, and the rate's two, leave the two within 2 % of each other.
inline void expect_rate_of_last_line(const std::string& out, uint64_t bytes) {
  static const std::regex rate_re("in ([0-9]+\\.[0-9]{4}) seconds \\(([0-9.]+)([KMGT]?)i?B/s\\)\n$");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, rate_re)) << out;
  double seconds = std::stod(m[1].str());
  ASSERT_GE(seconds, 0.02) << "too fast to tell: " << out;
  double rate = std::stod(m[2].str());
  const std::string units = "KMGT";
  const size_t powers = m[3].length() == 0 ? 0 : units.find(m[3].str()) + 1;
  for (size_t i = 0; i < powers; i++) rate *= 1024;
  double expected = static_cast<double>(bytes) / seconds;
  EXPECT_NEAR(rate, expected, expected * 0.02) << out;
}

inline const std::string refusal =
    "Error: Destination too small or not seekable, refusing to write garbage. Zero and/or size it first!\n";

// The whole output, progress lines in place, with the report's times and
// rates put as stable_output puts them.
inline std::string with_times_as_stable(const std::string& out) {
  std::string s = std::regex_replace(out, std::regex("time: [0-9]+\\.[0-9]{4}"), "time: T");
  return std::regex_replace(s, std::regex("throughput: [0-9.]+[KMGT]?i?B/s"), "throughput: R/s");
}

// The lines of an output, sorted: where the workers print theirs is the
// order in which they run.
inline std::vector<std::string> sorted_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t from = 0; from < out.size();) {
    size_t end = out.find('\n', from);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(from, end - from));
    from = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}
