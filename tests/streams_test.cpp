// SPDX-License-Identifier: MIT
// The program against its surroundings: closed standard descriptors, a
// reader of its output that goes away, and output that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "expected_output.hpp"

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

}  // namespace
