// SPDX-License-Identifier: MIT
// The program against its surroundings: closed standard descriptors, a
// reader of its output that goes away, output that cannot be written, and
// a source that is a stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "expected_output.hpp"
#include "loop_device.hpp"
#include "piece_pipe.hpp"

namespace {

// A sparse source of blocks MiB blocks with data in a few of them, and a
// zeroed sparse target of the same size.
struct sparse_pair {
  temp_dir dir;
  std::string src = dir / "src";
  std::string dst = dir / "dst";
  explicit sparse_pair(uint64_t blocks) {
    write_sparse(src, blocks * MiB,
                 {{0, random_bytes(MiB, 60)}, {blocks / 2 * MiB + 7, random_bytes(3000, 61)},
                  {blocks * MiB - 100, random_bytes(100, 62)}});
    write_sparse(dst, blocks * MiB, {});
  }
};

TEST(Streams, ClosedStandardDescriptorsNeverCatchTheCopysOutput) {
  // With 0 and 1 closed, files opened later would take those numbers, and
  // the progress text would be flushed into the target: 64 blocks print
  // more than one buffer of it.
  sparse_pair p(64);
  temp_dir dir;
  // Standard error too: nothing a program opens lands on 0, 1 or 2, not in
  // zerohop, nor in zerohop-verify and zerohop-mend after it.
  for (const char* program : {ZEROHOP_BIN, ZEROHOP_VERIFY_BIN, ZEROHOP_MEND_BIN}) {
    SCOPED_TRACE(program);
    std::filesystem::remove(dir / "log");
    run_options closed = with_call_log(dir / "log");
    closed.close_standard = true;
    run_result r = run_program(program, {p.src, p.dst, "0", "2"}, closed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::filesystem::file_size(p.dst), 64 * MiB);
    EXPECT_TRUE(same_bytes(p.src, p.dst)) << "target differs";
    int opens = 0;
    for (const logged_call& call : read_call_log(dir / "log")) {
      if (!call.open || call.path == "/dev/null") continue;
      opens++;
      EXPECT_GT(call.fd, 2) << call.path;
    }
    EXPECT_GT(opens, 0);
  }
}

TEST(Streams, AReaderThatGoesAwayLeavesAWholeCopyAndStatusOne) {
  // The reader takes 100 bytes and closes the pipe, as `| head -c 100`
  // does: the copy goes on to its end, and the lost report makes status 1.
  sparse_pair p(256);
  run_options head;
  head.reader_takes = 100;
  run_result r = zerohop({p.src, p.dst, "0", "3"}, head);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.size(), 100u);
  EXPECT_EQ(r.err, "standard output: Broken pipe\n");
  EXPECT_TRUE(same_bytes(p.src, p.dst)) << "target differs";
}

// A reader gone before the first byte: every program runs to its end and
// ends with its status for a report that did not get through, never by the
// signal.
TEST(Streams, AReaderGoneBeforeTheFirstByteGivesEachProgramsStatus) {
  const struct {
    const char* program;
    int status;
  } programs[] = {{ZEROHOP_BIN, 1}, {ZEROHOP_VERIFY_BIN, 2}, {ZEROHOP_MEND_BIN, 1}};
  for (const auto& program : programs) {
    SCOPED_TRACE(program.program);
    sparse_pair p(4);
    run_options gone;
    gone.reader_takes = 0;
    run_result r = run_program(program.program, {p.src, p.dst, "0", "2"}, gone);
    EXPECT_EQ(r.status, program.status);
    EXPECT_EQ(r.err, "standard output: Broken pipe\n");
  }
}

TEST(Streams, AFullOutputDeviceMakesStatusOne) {
  sparse_pair p(8);
  run_options full;
  full.stdout_path = "/dev/full";
  run_result r = zerohop({p.src, p.dst, "0", "2"}, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "standard output: No space left on device\n");
  EXPECT_TRUE(same_bytes(p.src, p.dst)) << "target differs";

  // A failure that already ends the run keeps its status and says so too.
  run_result usage = zerohop({}, full);
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "standard output: No space left on device\n");
}

TEST(Streams, AWriteThatFailedEarlierMakesStatusOneThoughTheLastFlushGetsThrough) {
  // Standard output is a non-blocking pipe, full when the copy starts: the
  // lines of a long hole run are handed over and their write fails. The
  // interposer holds the worker after its next write to the target until
  // the pipe has been emptied, so the last lines and the final flush get
  // through. The stream keeps only the fact of the error, not its number.
  temp_dir dir;
  const std::string src = dir / "src", dst = dir / "dst";
  // A thousand lines of the hole run: more than a pipe's buffer, even of
  // 64 KiB pages.
  const std::string first = random_bytes(MiB, 63), last = random_bytes(MiB, 64);
  ASSERT_TRUE(write_sparse(src, 1002 * MiB, {{0, first}, {1001 * MiB, last}}));
  ASSERT_TRUE(write_sparse(dst, 1002 * MiB, {}));
  int out[2], notice[2], resume[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(notice), 0);
  ASSERT_EQ(pipe(resume), 0);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(out[1], F_SETFL, O_NONBLOCK);
  const std::string page(4096, 'p');
  while (write(out[1], page.data(), page.size()) > 0) {
  }
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    for (int fd : {out[0], out[1], notice[0], resume[1], err}) close(fd);
    setenv("LD_PRELOAD", FAULT_LIB, 1);
    setenv("FAULT_PATH", dst.c_str(), 1);
    setenv("FAULT_NOTIFY_AFTER", "2", 1);
    setenv("FAULT_NOTIFY_FD", std::to_string(notice[1]).c_str(), 1);
    setenv("FAULT_WAIT_FD", std::to_string(resume[0]).c_str(), 1);
    execl(ZEROHOP_BIN, ZEROHOP_BIN, src.c_str(), dst.c_str(), nullptr);
    _exit(127);
  }
  for (int fd : {out[1], notice[1], resume[0]}) close(fd);
  pollfd ready{notice[0], POLLIN, 0};
  char byte = 0;
  bool noticed = poll(&ready, 1, 60000) == 1 && read(notice[0], &byte, 1) == 1;
  char buf[65536];
  while (read(out[0], buf, sizeof buf) > 0) {
  }
  EXPECT_EQ(write(resume[1], "r", 1), 1);
  fcntl(out[0], F_SETFL, 0);
  std::string end;
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) end.append(buf, static_cast<size_t>(n));
  for (int fd : {out[0], notice[0], resume[1]}) close(fd);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(noticed) << "no notice of the second write";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_file(dir / "err"), "standard output: Input/output error\n");
  EXPECT_NE(stable_output(end).find(total_line(1000, 2)), std::string::npos) << end;
  std::string copied(MiB, '\0');
  int fd = open(dst.c_str(), O_RDONLY);
  EXPECT_EQ(pread(fd, copied.data(), MiB, 0), static_cast<ssize_t>(MiB));
  EXPECT_TRUE(copied == first) << "first block differs";
  EXPECT_EQ(pread(fd, copied.data(), MiB, 1001 * MiB), static_cast<ssize_t>(MiB));
  EXPECT_TRUE(copied == last) << "last block differs";
  close(fd);
}

// ---- A source that is a stream ----

// A pipe that holds all of bytes, at most its 64 KiB, with its write end
// closed before the program starts: each read takes what it asks for, so
// that the reads can be counted.
struct filled_pipe {
  int read_fd = -1;
  std::string path;
  explicit filled_pipe(const std::string& bytes) {
    int fds[2];
    if (pipe(fds) < 0) return;
    bool whole = write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fds[1]);
    if (!whole) {
      close(fds[0]);
      return;
    }
    read_fd = fds[0];
    path = "/proc/self/fd/" + std::to_string(read_fd);
  }
  ~filled_pipe() {
    if (read_fd >= 0) close(read_fd);
  }
};

// stream's bytes with the listed MiB blocks of the image (counted from the
// skip) zero.
std::string stream_bytes(uint64_t length, uint64_t skip, const std::vector<uint64_t>& zero_blocks, unsigned seed) {
  std::string s = random_bytes(length, seed);
  for (uint64_t b : zero_blocks) {
    uint64_t from = skip + b * MiB;
    if (from < length) s.replace(from, std::min(MiB, length - from), std::min(MiB, length - from), '\0');
  }
  return s;
}

struct progress_entry {
  uint64_t request, total, skipped, written;
};

std::vector<progress_entry> progress_entries(const std::string& out) {
  static const std::regex re(
      "\rblock to read: ([0-9]+), block total_read: ([0-9]+), skipped: ([0-9]+) blocks, written: ([0-9]+) blocks");
  std::vector<progress_entry> found;
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
    found.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]), std::stoull((*it)[3]), std::stoull((*it)[4])});
  return found;
}

struct worker_report {
  int worker;
  uint64_t skipped, written;
};

// The worker lines of a stable output, and the output without them.
std::vector<worker_report> worker_reports(std::string* out) {
  static const std::regex re(
      "Worker ([0-9]+): time: T, throughput: R/s, skipped: ([0-9]+) blocks, written: ([0-9]+) blocks\n");
  std::vector<worker_report> found;
  for (std::sregex_iterator it(out->begin(), out->end(), re), end; it != end; ++it)
    found.push_back({std::stoi((*it)[1]), std::stoull((*it)[2]), std::stoull((*it)[3])});
  *out = std::regex_replace(*out, re, "");
  return found;
}

// Removes every copy of line from text; returns how many there were.
int take_lines(std::string* text, const std::string& line) {
  int count = 0;
  for (size_t at; (at = text->find(line)) != std::string::npos; count++) text->erase(at, line.size());
  return count;
}

// The size text of the plan's line, for sizes below a GiB.
std::string format_size_text(uint64_t bytes) {
  char text[32];
  if (bytes >= MiB)
    std::snprintf(text, sizeof text, "%.2fMiB", static_cast<double>(bytes) / MiB);
  else if (bytes >= 1024)
    std::snprintf(text, sizeof text, "%.2fKiB", static_cast<double>(bytes) / 1024);
  else
    std::snprintf(text, sizeof text, "%lluB", static_cast<unsigned long long>(bytes));
  return text;
}

const std::vector<size_t> mixed_pieces = {65536 * 2 + 3, 1, 7, 4095, 65536, 1000};

// A stream against a model of the target: whole blocks from the stream in
// order, each not all zero written at the seek plus its offset in the image,
// nothing else changed; with 1, 3 and 8 workers.
TEST(Streams, AStreamIsCopiedInWholeBlocksByAnyNumberOfWorkers) {
  const struct {
    const char* name;
    uint64_t length;  // the stream's bytes
    std::vector<uint64_t> zero_blocks;
    std::vector<size_t> pieces;
    std::string size;  // in bytes; "0": none
    uint64_t skip, seek, target_size;
    int status;
    bool no_more_data;  // the stream ends before the size
    bool goes_on;       // the stream goes on past the room
  } cases[] = {
      {"64 KiB pieces, ends on a block boundary", 4 * MiB, {1}, {65536}, "0", 0, 0, 6 * MiB, 0, false, false},
      {"1 and 4095-byte pieces, ends inside a block", 2 * MiB + 12345, {0}, {1, 4095}, "0", 0, 0, 4 * MiB, 0, false,
       false},
      {"an odd mix, a zero short last block", 2 * MiB + 3000, {2}, mixed_pieces, "0", 0, 0, 4 * MiB, 0, false, false},
      // With one worker, block 4 lies in the slot of block 0, whose bytes
      // are still there past its end.
      {"a zero short last block in a slot used before", 4 * MiB + 3000, {4}, {65536}, "0", 0, 0, 6 * MiB, 0, false,
       false},
      {"an empty stream", 0, {}, {4095}, "0", 0, 0, 2 * MiB, 0, false, false},
      {"ends inside a block before the size given", 2 * MiB + 500, {1}, mixed_pieces, "4194304", 0, 0, 6 * MiB, 1, true,
       false},
      {"ends on a boundary before the size given", 2 * MiB, {}, {4095}, "3145728", 0, 0, 6 * MiB, 1, true, false},
      {"ends inside the size's short last block", 2 * MiB + 50, {}, {4095}, "2097252", 0, 0, 6 * MiB, 1, true,
       false},
      {"a size inside the stream", 4 * MiB, {}, mixed_pieces, "2097159", 0, 0, 6 * MiB, 0, false, false},
      {"goes on past the room", 5 * MiB, {0}, mixed_pieces, "0", 0, MiB, 4 * MiB, 1, false, true},
      {"ends where the room does", 3 * MiB, {0}, mixed_pieces, "0", 0, MiB, 4 * MiB, 0, false, false},
      {"an odd skip", 4 * MiB + 100, {1}, mixed_pieces, "0", MiB + 3, 0, 5 * MiB, 0, false, false},
      {"a skip and a seek", 3 * MiB + 100, {}, {65536}, "0", MiB, 5, 4 * MiB, 0, false, false},
  };
  for (const auto& c : cases) {
    for (int workers : {1, 3, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      temp_dir dir;
      const std::string dst = dir / "dst";
      const std::string marker(c.target_size, 'm');
      write_file(dst, marker);
      const std::string bytes = stream_bytes(c.length, c.skip, c.zero_blocks, 31);

      // The model.
      uint64_t size = std::stoull(c.size);
      uint64_t room = c.seek < c.target_size ? c.target_size - c.seek : 0;
      uint64_t limit = size != 0 ? std::min(size, c.target_size) : room;
      uint64_t available = c.length > c.skip ? c.length - c.skip : 0;
      uint64_t treated = std::min(limit, available);
      std::string expected = marker;
      std::vector<uint64_t> requests;
      std::vector<progress_entry> in_order;  // one worker's lines
      uint64_t skipped = 0, written = 0;
      int short_blocks = 0;
      std::string info;
      for (uint64_t at = 0; at < treated; at += MiB) {
        uint64_t length = std::min(MiB, treated - at);
        uint64_t request = std::min(MiB, limit - at);
        requests.push_back(request);
        const std::string block = bytes.substr(c.skip + at, length);
        if (block == std::string(length, '\0')) {
          skipped++;
        } else {
          written++;
          expected.replace(c.seek + at, length, block);
        }
        in_order.push_back({request, at + length, skipped, written});
        if (length < request) {
          short_blocks++;
          info = "Worker: INFO: read only " + std::to_string(length * 100 / request) + "% of requested size.\n";
        }
      }

      fed_stream feed(bytes, c.pieces);
      run_result r = zerohop({feed.path, dst, c.size, std::to_string(workers), std::to_string(c.skip),
                              std::to_string(c.seek)});
      EXPECT_EQ(r.status, c.status) << r.out;
      EXPECT_TRUE(read_file(dst) == expected) << "the target differs from the model";

      std::string out = stable_output(r.out);
      const std::string plan =
          size != 0 ? "Copy " + std::to_string(limit) + " bytes (" + format_size_text(limit) + ")\n"
                    : "Copy the stream up to its end, at most " + std::to_string(room) + " bytes (" +
                          format_size_text(room) + "): the target's room from the seek\n";
      const std::string head = feed.path + " (skip " + std::to_string(c.skip) + " bytes) -> " + dst + " (seek " +
                               std::to_string(c.seek) + " bytes)\nSource size is 18446744073709551615 and dst size is " +
                               std::to_string(c.target_size) + ".\n" + plan;
      ASSERT_EQ(out.substr(0, head.size()), head);
      out.erase(0, head.size());
      std::vector<worker_report> reports = worker_reports(&out);
      // The INFO line of the short last block, and for it alone.
      if (short_blocks > 0) {
        EXPECT_EQ(take_lines(&out, info), 1) << r.out;
      }
      EXPECT_EQ(out.find("Worker: INFO"), std::string::npos) << r.out;
      EXPECT_EQ(take_lines(&out, "Worker: no more data available.\n"), c.no_more_data ? 1 : 0);
      const std::string short_line =
          "Short: the target ends at byte " + std::to_string(c.target_size) + ", and the image goes on past it\n";
      if (c.goes_on) {
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), short_line.size())), short_line);
      }
      EXPECT_EQ(take_lines(&out, short_line), c.goes_on ? 1 : 0);

      // Every block has its progress line, with its request.
      std::vector<progress_entry> lines = progress_entries(r.out);
      std::vector<uint64_t> line_requests;
      for (const auto& e : lines) line_requests.push_back(e.request);
      if (workers == 1) {
        ASSERT_EQ(lines.size(), in_order.size());
        for (size_t k = 0; k < lines.size(); k++) {
          EXPECT_EQ(lines[k].total, in_order[k].total) << "line " << k;
          EXPECT_EQ(lines[k].skipped, in_order[k].skipped) << "line " << k;
          EXPECT_EQ(lines[k].written, in_order[k].written) << "line " << k;
        }
      }
      std::sort(line_requests.begin(), line_requests.end());
      std::sort(requests.begin(), requests.end());
      EXPECT_EQ(line_requests, requests);

      if (c.no_more_data) {
        // The report stops at the worker whose take found the early end.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("Worker thread ([0-9]+) failed.\n"))) << out;
        int failed = std::stoi(m[1]);
        EXPECT_EQ(reports.size(), static_cast<size_t>(failed));
        out = m.prefix().str() + m.suffix().str();
      } else {
        // Each worker's line counts its blocks, and its progress lines count
        // up to them: a worker that treated n blocks printed lines that
        // count 1 to n, the last with its own numbers.
        ASSERT_EQ(reports.size(), static_cast<size_t>(workers));
        std::map<uint64_t, int> counts_expected, counts_seen;
        uint64_t sum_skipped = 0, sum_written = 0;
        for (const auto& w : reports) {
          EXPECT_EQ(w.worker, static_cast<int>(&w - reports.data()));
          sum_skipped += w.skipped;
          sum_written += w.written;
          for (uint64_t n = 1; n <= w.skipped + w.written; n++) counts_expected[n]++;
          bool last_seen = w.skipped + w.written == 0;
          for (const auto& e : lines) last_seen = last_seen || (e.skipped == w.skipped && e.written == w.written);
          EXPECT_TRUE(last_seen) << "worker " << w.worker;
        }
        for (const auto& e : lines) counts_seen[e.skipped + e.written]++;
        EXPECT_EQ(counts_seen, counts_expected);
        EXPECT_EQ(sum_skipped, skipped);
        EXPECT_EQ(sum_written, written);
        EXPECT_EQ(take_lines(&out, total_line(skipped, written)), 1);
      }
      // Nothing else but each worker's line end.
      EXPECT_EQ(out, std::string(static_cast<size_t>(workers), '\n'));
    }
  }
}

// The interposer counts the writes on the target in progress at once, and
// holds each until eight are: eight workers all wait on the target
// together, and no more than eight do.
TEST(Streams, EightWorkersKeepWritesInFlightOnAStream) {
  temp_dir dir;
  const std::string dst = dir / "dst", log = dir / "log";
  const std::string bytes = random_bytes(32 * MiB, 33);
  write_file(dst, std::string(32 * MiB, '\0'));
  fed_stream feed(bytes, {65536});
  run_options opt = with_fault({"FAULT_PATH=" + dst, "FAULT_GATHER=8", "FAULT_LOG=" + log});
  run_result r = zerohop({feed.path, dst, "0", "8"}, opt);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(dst) == bytes);
  int peak = 0;
  std::stringstream text(read_file(log));
  for (std::string line; std::getline(text, line);)
    if (line.rfind("pwrite_peak ", 0) == 0) peak = std::max(peak, std::stoi(line.substr(12)));
  EXPECT_EQ(peak, 8);
}

// Whether each MiB block of the target holds the image's block there or
// still its old bytes; returns the blocks that hold the image.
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

TEST(Streams, AWriteFailureWithLaterBlocksInFlightIsReportedOnce) {
  // Block 3's write fails while the writes of the blocks after it wait on
  // the target. The blocks before it are written; of those after it, only
  // the ones taken before the failure stopped the ring may be: the ring
  // holds 18 blocks for 8 workers, and reads none past block 3 + 18 while
  // block 3 is unfinished.
  temp_dir dir;
  const std::string dst = dir / "dst";
  const std::string bytes = random_bytes(40 * MiB, 34), old(40 * MiB, '\0');
  write_file(dst, old);
  fed_stream feed(bytes, {65536});
  run_result r = zerohop({feed.path, dst, "0", "8"},
                         with_fault({"FAULT_OP=pwrite", "FAULT_PATH=" + dst, "FAULT_OFFSET=3145728",
                                     "FAULT_DELAY_US=20000"}));
  EXPECT_EQ(r.status, 1);
  std::string out = stable_output(r.out);
  EXPECT_EQ(take_lines(&out, "Worker: write() failed: Input/output error\n"), 1) << r.out;
  EXPECT_TRUE(std::regex_search(out, std::regex("Worker thread [0-7] failed.\n$"))) << out;
  EXPECT_EQ(out.find("total time"), std::string::npos);
  std::vector<bool> holds = blocks_holding(read_file(dst), bytes, old);
  for (size_t k = 0; k < holds.size(); k++) {
    if (k < 3) {
      EXPECT_TRUE(holds[k]) << "block " << k;
    } else if (k == 3 || k >= 3 + 18) {
      EXPECT_FALSE(holds[k]) << "block " << k;
    }
  }
  // No report line claims more than the target holds.
  uint64_t claimed = 0;
  for (const auto& w : worker_reports(&out)) claimed += w.written;
  EXPECT_LE(claimed, static_cast<uint64_t>(std::count(holds.begin(), holds.end(), true)));
}

TEST(Streams, OfManyFailingBlocksOnlyTheFirstInStreamOrderSaysSo) {
  // Past 3 MiB every write fails (the file size limit), and eight workers
  // have blocks in hand at once, their writes slowed: each of those past
  // 3 MiB fails, one line is printed.
  temp_dir dir;
  const std::string dst = dir / "dst";
  const std::string bytes = random_bytes(16 * MiB, 37), old(16 * MiB, '\0');
  write_file(dst, old);
  fed_stream feed(bytes, {65536});
  run_options limited = with_fault({"FAULT_PATH=" + dst, "FAULT_DELAY_US=20000"});
  limited.limits = {{RLIMIT_FSIZE, 3 * MiB}};
  run_result r = zerohop({feed.path, dst, "0", "8"}, limited);
  EXPECT_EQ(r.status, 1);
  std::string out = stable_output(r.out);
  EXPECT_EQ(take_lines(&out, "Worker: write() failed: File too large\n"), 1) << r.out;
  EXPECT_TRUE(std::regex_search(out, std::regex("Worker thread [0-7] failed.\n$"))) << out;
  std::vector<bool> holds = blocks_holding(read_file(dst), bytes, old);
  for (size_t k = 0; k < holds.size(); k++) EXPECT_EQ(holds[k], k < 3) << "block " << k;
}

TEST(Streams, AReadFailureOfTheStreamEndsTheCopyAfterTheBlocksBeforeIt) {
  // The sixth read of the pipe fails. The blocks before the one it fell in
  // are written, none after it; where it falls in the skip, none at all.
  for (uint64_t skip : {uint64_t{0}, 2 * MiB}) {
    SCOPED_TRACE("skip " + std::to_string(skip));
    temp_dir dir;
    const std::string dst = dir / "dst";
    const std::string bytes = random_bytes(8 * MiB, 35), old(8 * MiB, '\0');
    write_file(dst, old);
    fed_stream feed(bytes, {4095});
    run_result r = zerohop({feed.path, dst, "0", "3", std::to_string(skip)},
                           with_fault({"FAULT_OP=read", "FAULT_PATH=" + feed.pipe_name(), "FAULT_NTH=6"}));
    EXPECT_EQ(r.status, 1);
    std::string out = stable_output(r.out);
    EXPECT_EQ(take_lines(&out, "Worker: read() failed: Input/output error\n"), 1) << r.out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Worker thread [0-2] failed.\n$"))) << out;
    std::vector<bool> holds = blocks_holding(read_file(dst), bytes.substr(skip), old);
    size_t written = static_cast<size_t>(std::find(holds.begin(), holds.end(), false) - holds.begin());
    EXPECT_LT(written, skip > 0 ? 1u : 6u);
    for (size_t k = written; k < holds.size(); k++) EXPECT_FALSE(holds[k]) << "block " << k;
    EXPECT_EQ(progress_entries(r.out).size(), written);
  }
}

// A stream without a size that fills the room is read once more, to learn
// whether it goes on past it: where that read fails, the run has not shown
// that the image fits, and every program says so with its failure status.
TEST(Streams, AFailedReadPastTheRoomIsEachProgramsFailure) {
  const uint64_t room = 2 * MiB;
  const struct {
    const char* program;
    std::string line;  // SRC: the stream's path
    int status;
  } programs[] = {
      {ZEROHOP_BIN, "Worker: read() failed: Input/output error\n", 1},
      {ZEROHOP_VERIFY_BIN, "Error: cannot read source `SRC' past the range: Input/output error\n", 2},
      {ZEROHOP_MEND_BIN, "Error: cannot read source `SRC' past the range: Input/output error\n", 1},
  };
  for (const auto& program : programs) {
    SCOPED_TRACE(program.program);
    temp_dir dir;
    const std::string dst = dir / "dst";
    const std::string bytes = random_bytes(room + MiB, 36);
    write_file(dst, std::string(room, '\0'));
    fed_stream feed(bytes, {65536});
    run_result r = run_program(program.program, {feed.path, dst, "0", "2"},
                               with_fault({"FAULT_OP=read", "FAULT_PATH=" + feed.pipe_name(),
                                           "FAULT_FROM=" + std::to_string(room)}));
    EXPECT_EQ(r.status, program.status) << r.out;
    EXPECT_NE(r.out.find(replace_all(program.line, "SRC", feed.path)), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(dst) == (program.program == std::string(ZEROHOP_VERIFY_BIN) ? std::string(room, '\0')
                                                                                       : bytes.substr(0, room)))
        << "the target does not hold the room's bytes";
  }
}

// The reader waits in poll for the stream or the word to stop: where poll
// itself fails, the read decides, and the copy goes on to the stream's end.
TEST(Streams, APollThatFailsLeavesItToTheRead) {
  temp_dir dir;
  const std::string dst = dir / "dst";
  const std::string bytes = random_bytes(3 * MiB + 100, 37);
  write_file(dst, std::string(4 * MiB, '\0'));
  fed_stream feed(bytes, {65536});
  run_result r = zerohop({feed.path, dst, "0", "2"}, with_fault({"FAULT_OP=poll", "FAULT_PATH=" + feed.pipe_name(),
                                                                 "FAULT_NTH=3", "FAULT_ERRNO=12"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(dst) == bytes + std::string(MiB - 100, '\0')) << "the target does not hold the stream";
}

// The total throughput is that of the bytes the stream yielded, not of the
// room: 1.5 MiB onto a target of 16 MiB, its writes slowed so that the
// time can be told to two percent.
TEST(Streams, TheThroughputIsThatOfTheBytesCopied) {
  temp_dir dir;
  const std::string dst = dir / "dst";
  write_file(dst, std::string(16 * MiB, '\0'));
  const std::string bytes = random_bytes(3 * MiB / 2, 41);
  fed_stream feed(bytes, {65536});
  run_result r = zerohop({feed.path, dst}, with_fault({"FAULT_PATH=" + dst, "FAULT_DELAY_US=30000"}));
  EXPECT_EQ(r.status, 0) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m, std::regex("total time: ([0-9]+\\.[0-9]{4}), total throughput: ([0-9.]+)([KMGT]?)i?B/s, ")))
      << r.out;
  double seconds = std::stod(m[1].str()), rate = std::stod(m[2].str());
  ASSERT_GE(seconds, 0.02) << "too fast to tell: " << r.out;
  for (size_t i = 0; i < (m[3].length() == 0 ? 0 : std::string("KMGT").find(m[3].str()) + 1); i++) rate *= 1024;
  const double expected = static_cast<double>(bytes.size()) / seconds;
  EXPECT_NEAR(rate, expected, expected * 0.02) << r.out;
}

// The only worker cannot open the target: the report says so and ends
// with status 1. The stream, longer than the ring, is neither read on nor
// asked whether it goes on past the room: the reader waits for a slot that
// no worker will give back.
TEST(Streams, AWorkerThatCannotOpenTheTargetEndsTheCopy) {
  temp_dir dir;
  const std::string dst = dir / "dst", marker(8 * MiB, 'm');
  write_file(dst, marker);
  fed_stream feed(random_bytes(8 * MiB, 40), {65536});
  run_result r = zerohop({feed.path, dst}, with_fault({"FAULT_OP=open", "FAULT_PATH=" + dst, "FAULT_THREAD=worker",
                                                       "FAULT_ERRNO=13"}));
  EXPECT_EQ(r.status, 1);
  const std::string tail = "Worker: cannot open target `" + dst + "': Permission denied\n\nWorker thread 0 failed.\n";
  std::string out = stable_output(r.out);
  ASSERT_GE(out.size(), tail.size()) << out;
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  EXPECT_TRUE(read_file(dst) == marker) << "the target was written";
}

// Where the dispatch cannot begin (its start time cannot be read), the
// stream is not opened for the workers, nor its reader started: the
// source's one open is the setup's, and nothing is left to close.
TEST(Streams, ADispatchThatCannotBeginOpensNoStream) {
  const struct {
    const char* program;
    int status;
  } cases[] = {{ZEROHOP_BIN, 1}, {ZEROHOP_VERIFY_BIN, 2}, {ZEROHOP_MEND_BIN, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    temp_dir dir;
    const std::string dst = dir / "dst", log = dir / "log";
    write_file(dst, std::string(4 * MiB, '\0'));
    fed_stream feed(random_bytes(4 * MiB, 41), {65536});
    run_result r = run_program(c.program, {feed.path, dst, "4M", "2"},
                               with_fault({"FAULT_OP=clock_gettime", "FAULT_THREAD=main", "FAULT_NTH=2",
                                           "FAULT_LOG=" + log}));
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.err, "clock_gettime: Input/output error\n");
    int opens = 0;
    std::stringstream text(read_file(log));
    for (std::string line; std::getline(text, line);)
      if (line.rfind("open ", 0) == 0 && line.size() > feed.path.size() &&
          line.compare(line.size() - feed.path.size() - 1, std::string::npos, " " + feed.path) == 0)
        opens++;
    EXPECT_EQ(opens, 1) << read_file(log);
  }
}

// The stream fills the device's room, and its writer falls silent without
// closing it: once the workers are done the device is free again, while
// zerohop still waits to learn whether the stream goes on past the room.
TEST(Streams, TheDeviceIsFreeOnceWrittenWhileTheStreamIsAskedWhetherItGoesOn) {
  temp_dir dir;
  write_file(dir / "disk", std::string(2 * MiB, 'm'));
  loop_device dev(dir / "disk");
  SKIP_WITHOUT(dev);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fcntl(fds[0], F_SETFD, 0);
  // The writer gives up where the program has stopped reading for ten seconds.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string bytes = random_bytes(2 * MiB, 42);
  std::thread writer([&] {
    for (size_t at = 0; at < bytes.size();) {
      pollfd room{fds[1], POLLOUT, 0};
      if (poll(&room, 1, 10000) != 1) return;
      ssize_t n = write(fds[1], bytes.data() + at, bytes.size() - at);
      if (n > 0) at += static_cast<size_t>(n);
    }
  });
  run_result r;
  std::thread copy([&] { r = zerohop({"/proc/self/fd/" + std::to_string(fds[0]), dev.path}); });
  // All the stream is in zerohop's hands: it has claimed the device, and
  // gives it back once the workers are done.
  writer.join();
  int claim = -1;
  for (int waited = 0; waited < 10000 && claim < 0; waited++) {
    claim = open(dev.path.c_str(), O_RDONLY | O_EXCL);
    if (claim < 0) usleep(1000);
  }
  EXPECT_GE(claim, 0) << "still claimed while the stream is asked whether it goes on";
  if (claim >= 0) close(claim);
  close(fds[1]);
  copy.join();
  close(fds[0]);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(dev.path) == bytes) << "the device differs";
}

// A read of the stream that a signal broke into (EINTR), or that found a
// non-blocking stream empty (EAGAIN), is asked again: a read of a block,
// and the one read past the room that tells whether the stream goes on.
// Each stream fills the room exactly, so the run ends as it would have
// without the fault: the target holds the stream, and the status is 0.
TEST(Streams, AReadOfTheStreamThatWasBrokenIntoIsAskedAgain) {
  const struct {
    const char* name;
    const char* program;
    const char* thread;  // the interposer's name of the thread that reads
    int nth;             // that thread's read of the pipe to break into
    int error;
    uint64_t length;     // the stream's, and the target's
  } cases[] = {
      {"zerohop's reader, interrupted", ZEROHOP_BIN, "worker", 2, EINTR, 3 * MiB},
      {"zerohop's reader, the stream empty for now", ZEROHOP_BIN, "worker", 2, EAGAIN, 3 * MiB},
      {"zerohop's read past the room", ZEROHOP_BIN, "main", 1, EINTR, 3 * MiB},
      {"verify's read past the room", ZEROHOP_VERIFY_BIN, "worker", 2, EINTR, 40000},
      {"mend's read past the room", ZEROHOP_MEND_BIN, "worker", 2, EINTR, 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string dst = dir / "dst";
    const std::string bytes = random_bytes(c.length, 38);
    bool copy = c.program == std::string(ZEROHOP_BIN);
    // zerohop's target holds other bytes, the others' the stream already.
    write_file(dst, copy ? std::string(c.length, 'm') : bytes);
    // zerohop's reader reads pieces as they come; the others' single read
    // of the whole room, and the one past it, come from a full pipe.
    fed_stream feed(copy ? bytes : "", {65536});
    filled_pipe full(copy ? "" : bytes);
    const std::string path = copy ? feed.path : full.path;
    const int fd = copy ? feed.read_fd : full.read_fd;
    ASSERT_GE(fd, 0);
    run_result r = run_program(c.program, {path, dst},
                               with_fault({"FAULT_OP=read", "FAULT_PATH=" + pipe_name_of(fd),
                                           std::string("FAULT_THREAD=") + c.thread, "FAULT_NTH=" + std::to_string(c.nth),
                                           "FAULT_ERRNO=" + std::to_string(c.error)}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(dst) == bytes) << "the target differs";
  }
}

TEST(Streams, AStreamEndingOffTheSectorGridIsWrittenWholeOntoADevice) {
  // A device of 4096-byte sectors takes whole sectors only: the last block's
  // final sector is read from the device, laid under the stream's bytes and
  // written back, so the device's bytes past the stream's end stay. Both a
  // stream that ends there and a size that ends there; where that read
  // fails, the copy fails at the block. A block that starts off the grid
  // fails as any direct write there does; one on the sector grid but off
  // the 1 MiB grid of the blocks is merged all the same. The device holds
  // bytes that differ from sector to sector, so that a sector read from
  // elsewhere shows.
  const struct {
    const char* name;
    uint64_t sector;  // the device's
    std::string size;
    uint64_t stream, seek;
    const char* fault_at;  // a read of the device that fails, if any
    uint64_t copied;       // the stream's bytes on the device
    std::string line;      // the failure's, DEV for the device
  } cases[] = {
      {"a stream that ends off the grid", 4096, "0", 2 * MiB + 5000, 0, nullptr, 2 * MiB + 5000, ""},
      {"a size that ends off the grid", 4096, std::to_string(2 * MiB + 5000), 3 * MiB, 0, nullptr, 2 * MiB + 5000, ""},
      {"the read of the last sector fails", 4096, "0", 2 * MiB + 5000, 0, "2101248", 2 * MiB,
       "Worker: cannot read target `DEV' at byte 2101248: Input/output error\n"},
      {"a seek off the grid", 4096, "0", 1000, 512, nullptr, 0, "Worker: write() failed: Invalid argument\n"},
      {"a seek of a sector", 4096, "0", MiB + 100, 4096, nullptr, MiB + 100, ""},
      {"a seek of a 512-byte sector", 512, "0", MiB + 100, 512, nullptr, MiB + 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string old = random_bytes(4 * MiB, 39);
    write_file(dir / "disk", old);
    loop_device dev(dir / "disk", "-b " + std::to_string(c.sector));
    SKIP_WITHOUT(dev);
    ASSERT_EQ(first_line_of("blockdev --getss " + dev.path), std::to_string(c.sector));
    const std::string bytes = random_bytes(c.stream, 36);
    fed_stream feed(bytes, mixed_pieces);
    run_options opt;
    if (c.fault_at != nullptr)
      opt = with_fault({"FAULT_OP=pread", "FAULT_PATH=" + dev.path, std::string("FAULT_OFFSET=") + c.fault_at});
    run_result r = zerohop({feed.path, dev.path, c.size, "3", "0", std::to_string(c.seek)}, opt);
    EXPECT_EQ(r.status, c.line.empty() ? 0 : 1) << r.out;
    EXPECT_NE(r.out.find(dev.path + " (O_DIRECT) (seek " + std::to_string(c.seek) + " bytes)"), std::string::npos)
        << r.out;
    if (!c.line.empty()) {
      EXPECT_EQ(take_lines(&r.out, replace_all(c.line, "DEV", dev.path)), 1) << r.out;
    }
    std::string expected = old;
    expected.replace(c.seek, c.copied, bytes, 0, c.copied);
    EXPECT_TRUE(read_file(dev.path) == expected) << "the device differs";
  }
}

// The stream's bytes of the last sector wait for the merge in a mapping of
// the worker's, not on its stack: with 64 KiB thread stacks (the stack
// limit sizes them; musl's are 128 KiB) the merge still writes the block.
TEST(Streams, TheLastSectorsMergeNeedsNoRoomOnTheWorkersStack) {
#if defined(ZEROHOP_SANITIZED)
  GTEST_SKIP() << "sanitizer runtimes need more stack than the limit set here";
#endif
  temp_dir dir;
  const std::string old = random_bytes(4 * MiB, 39);
  write_file(dir / "disk", old);
  loop_device dev(dir / "disk", "-b 4096");
  SKIP_WITHOUT(dev);
  const std::string bytes = random_bytes(2 * MiB + 5000, 36);
  fed_stream feed(bytes, mixed_pieces);
  run_options opt;
  opt.limits = {{RLIMIT_STACK, 64 * 1024}};
  run_result r = zerohop({feed.path, dev.path, "0", "3"}, opt);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(read_file(dev.path) == bytes + old.substr(bytes.size())) << "the device differs";
}

}  // namespace
