// SPDX-License-Identifier: MIT
// Every way a worker can fail, and the short reads and writes it rides out,
// made to happen by the fault interposer or by resource limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "expected_output.hpp"

namespace {

// Four MiB blocks: data, zero, data, data.
struct fault_fixture {
  temp_dir dir;
  std::string src = dir / "src";
  std::string dst = dir / "dst";
  std::string src_bytes = image_with_zero_blocks(4, {1}, 40);
  // Not zero, so that every block written shows, and every block skipped
  // or never reached keeps the marker.
  std::string marker = std::string(4 * MiB, 'm');
  fault_fixture() {
    write_file(src, src_bytes);
    write_file(dst, marker);
  }
  // The target after blocks [0, done) were copied, zero blocks skipped.
  std::string copied_up_to(size_t done) const {
    std::string t = marker;
    for (size_t b = 0; b < done && b < 4; b++)
      if (b != 1) t.replace(b * MiB, MiB, src_bytes, b * MiB, MiB);
    return t;
  }
};

struct fault_case {
  const char* name;
  std::vector<std::string> fault;  // FAULT_ settings; PATH=src or PATH=dst is filled in
  std::vector<std::string> args;   // operands after source and target
  std::string message;             // the worker's message, SRC and DST for the paths
  size_t blocks_done;              // blocks copied before the fault
  bool stream = false;             // the source is fed through a pipe on standard input
};

TEST(Faults, EveryWorkerFailureIsReportedAndStopsTheCopy) {
  // Each fault is chosen by what the call is: its thread (the setup runs
  // on the main thread), its path and, for seeks, its whence.
  const fault_case cases[] = {
      {"source open", {"FAULT_OP=open", "PATH=src", "FAULT_THREAD=worker", "FAULT_ERRNO=13"}, {},
       "Worker: cannot open source `SRC': Permission denied\n", 0},
      {"target open", {"FAULT_OP=open", "PATH=dst", "FAULT_THREAD=worker", "FAULT_ERRNO=13"}, {},
       "Worker: cannot open target `DST': Permission denied\n", 0},
      {"allocation", {"FAULT_OP=mmap", "FAULT_SIZE=2097152"}, {},
       "Worker: cannot allocate buffer: Cannot allocate memory\n", 0},
      {"start time", {"FAULT_OP=clock_gettime", "FAULT_THREAD=worker", "FAULT_NTH=1"}, {},
       "Worker: failed to retrieve time: Input/output error\n", 0},
      {"end time", {"FAULT_OP=clock_gettime", "FAULT_THREAD=worker", "FAULT_NTH=2"}, {},
       "Worker: failed to retrieve time: Input/output error\n", 4},
      {"source seek", {"FAULT_OP=lseek", "PATH=src", "FAULT_THREAD=worker", "FAULT_WHENCE=SEEK_SET"},
       {"2M", "1", "1M"}, "Worker: failed to seek in source: Input/output error\n", 0},
      {"target seek", {"FAULT_OP=lseek", "PATH=dst", "FAULT_THREAD=worker", "FAULT_WHENCE=SEEK_SET"},
       {"2M", "1", "0", "1M"}, "Worker: failed to seek in target: Input/output error\n", 0},
      {"seek past a zero block", {"FAULT_OP=lseek", "PATH=dst", "FAULT_THREAD=worker", "FAULT_WHENCE=SEEK_CUR"},
       {}, "Worker: failed to seek in target: Input/output error\n", 1},
      {"read", {"FAULT_OP=read", "PATH=src", "FAULT_OFFSET=2097152"}, {},
       "Worker: read() failed: Input/output error\n", 2},
      {"no more data", {"FAULT_OP=read", "PATH=src", "FAULT_OFFSET=2097152", "FAULT_COUNT=0"}, {},
       "Worker: no more data available.\n", 2},
      {"write", {"FAULT_OP=write", "PATH=dst", "FAULT_OFFSET=2097152", "FAULT_ERRNO=28"}, {},
       "Worker: write() failed: No space left on device\n", 2},
      {"no more space", {"FAULT_OP=write", "PATH=dst", "FAULT_OFFSET=2097152", "FAULT_COUNT=0"}, {},
       "Worker: no more space left.\n", 2},
      {"target close", {"FAULT_OP=close", "PATH=dst", "FAULT_THREAD=worker"}, {},
       "Worker: failed to close target: Input/output error\n", 4},
      // A stream's worker writes with pwrite; the stream's reader makes no
      // call that these faults pick.
      {"a stream's start time", {"FAULT_OP=clock_gettime", "FAULT_THREAD=worker", "FAULT_NTH=1"}, {},
       "Worker: failed to retrieve time: Input/output error\n", 0, true},
      {"a stream's end time", {"FAULT_OP=clock_gettime", "FAULT_THREAD=worker", "FAULT_NTH=2"}, {},
       "Worker: failed to retrieve time: Input/output error\n", 4, true},
      {"a stream's write", {"FAULT_OP=pwrite", "PATH=dst", "FAULT_OFFSET=2097152", "FAULT_ERRNO=28"}, {},
       "Worker: write() failed: No space left on device\n", 2, true},
      {"a stream's write of nothing", {"FAULT_OP=pwrite", "PATH=dst", "FAULT_OFFSET=2097152", "FAULT_COUNT=0"}, {},
       "Worker: no more space left.\n", 2, true},
      {"a stream's target close", {"FAULT_OP=close", "PATH=dst", "FAULT_THREAD=worker"}, {},
       "Worker: failed to close target: Input/output error\n", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault_fixture f;
    std::vector<std::string> fault;
    for (const auto& s : c.fault)
      fault.push_back(s == "PATH=src" ? "FAULT_PATH=" + f.src : s == "PATH=dst" ? "FAULT_PATH=" + f.dst : s);
    std::vector<std::string> args = {c.stream ? "/dev/stdin" : f.src, f.dst};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_options opt = with_fault(fault);
    if (c.stream) opt.stdin_file = f.src;
    run_result r = zerohop(args, opt);

    EXPECT_EQ(r.status, 1);
    std::string out = stable_output(r.out);
    std::string message = replace_all(replace_all(c.message, "SRC", f.src), "DST", f.dst);
    // The message, the empty line of the worker's end, the report's line, and nothing after.
    std::string tail = message + "\nWorker thread 0 failed.\n";
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    EXPECT_EQ(out.find("total time"), std::string::npos);
    if (c.args.empty()) {
      EXPECT_TRUE(read_file(f.dst) == f.copied_up_to(c.blocks_done)) << "target differs";
      // Every block before the fault was counted in the progress.
      if (c.blocks_done > 0 && c.blocks_done < 4) {
        uint64_t written = c.blocks_done == 1 ? 1 : c.blocks_done - 1;
        EXPECT_NE(r.out.find(progress(MiB, c.blocks_done * MiB, c.blocks_done > 1, written)),
                  std::string::npos);
      }
    } else {
      EXPECT_TRUE(read_file(f.dst) == f.marker) << "target written";
    }
  }
}

TEST(Faults, ShortReadsAndWritesPrintInfoAndTheCopyGoesOn) {
  {
    // Half a block comes: the blocks after it follow the read counts, so
    // none is all zero any more and all are written.
    fault_fixture f;
    run_result r = zerohop({f.src, f.dst}, with_fault({"FAULT_OP=read", "FAULT_PATH=" + f.src,
                                                       "FAULT_OFFSET=0", "FAULT_COUNT=524288"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Worker: INFO: read only 50% of requested size.\n"), std::string::npos);
    EXPECT_NE(r.out.find(progress(MiB, 524288, 0, 1)), std::string::npos);
    EXPECT_NE(stable_output(r.out).find(worker_line(0, 0, 5) + total_line(0, 5)), std::string::npos);
    EXPECT_TRUE(read_file(f.dst) == f.src_bytes);
  }
  {
    // A write that takes 3 of every 4 bytes asked: the rest follows.
    fault_fixture f;
    run_result r = zerohop({f.src, f.dst}, with_fault({"FAULT_OP=write", "FAULT_PATH=" + f.dst,
                                                       "FAULT_OFFSET=2097152", "FAULT_COUNT=786432"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Worker: INFO: written only 75% of requested size.\n"), std::string::npos);
    EXPECT_NE(stable_output(r.out).find(worker_line(0, 1, 3) + total_line(1, 3)), std::string::npos);
    EXPECT_TRUE(read_file(f.dst) == f.copied_up_to(4));
  }
  {
    // The same in the last block, at the target's end: the write after it
    // asks for the last quarter only, and the target keeps its length.
    fault_fixture f;
    run_result r = zerohop({f.src, f.dst}, with_fault({"FAULT_OP=write", "FAULT_PATH=" + f.dst,
                                                       "FAULT_OFFSET=3145728", "FAULT_COUNT=786432"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(progress(MiB, 3 * MiB, 1, 2) + "Worker: INFO: written only 75% of requested size.\n" +
                         progress(MiB, 4 * MiB, 1, 3)),
              std::string::npos)
        << r.out;
    EXPECT_EQ(std::filesystem::file_size(f.dst), 4 * MiB);
    EXPECT_TRUE(read_file(f.dst) == f.copied_up_to(4));
  }
}

TEST(Faults, EachShortWritesFigureIsOfWhatThatCallAsked) {
  // Block 2 is written in three calls: the interposer lets the first take a
  // quarter of the block, the file size limit lets the second take half of
  // the three quarters it asks, and the third, at the limit, fails. A
  // file's worker writes with write, a stream's with pwrite.
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "a stream" : "a file");
    fault_fixture f;
    const uint64_t limit = 2 * MiB + MiB / 4 + 3 * MiB / 8;
    run_options opt = with_fault({stream ? "FAULT_OP=pwrite" : "FAULT_OP=write", "FAULT_PATH=" + f.dst,
                                  "FAULT_OFFSET=2097152", "FAULT_COUNT=262144"});
    opt.limits = {{RLIMIT_FSIZE, limit}};
    if (stream) opt.stdin_file = f.src;
    run_result r = zerohop({stream ? "/dev/stdin" : f.src, f.dst}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(stable_output(r.out).find("Worker: INFO: written only 25% of requested size.\n"
                                        "Worker: INFO: written only 50% of requested size.\n"
                                        "Worker: write() failed: File too large\n\nWorker thread 0 failed.\n"),
              std::string::npos)
        << r.out;
    std::string want = f.copied_up_to(2);
    want.replace(2 * MiB, limit - 2 * MiB, f.src_bytes, 2 * MiB, limit - 2 * MiB);
    EXPECT_TRUE(read_file(f.dst) == want);
  }
}

TEST(Faults, ShortReadsDecideOnTheBytesThatCame) {
  {
    // Data, zero, data, dense. The read of the zero block brings half of
    // it: those bytes are zero although the window still holds data from
    // the block before, so they are skipped and the target keeps its marker.
    temp_dir dir;
    std::string src = image_with_zero_blocks(3, {1}, 46);
    write_file(dir / "src", src);
    write_file(dir / "dst", std::string(3 * MiB, 'm'));
    run_result r = zerohop({dir / "src", dir / "dst"}, with_fault({"FAULT_OP=read", "FAULT_PATH=" + (dir / "src"),
                                                                   "FAULT_OFFSET=1048576", "FAULT_COUNT=524288"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sorted_progress(r.out), sorted_progress(progress(MiB, MiB, 0, 1) + progress(MiB, MiB + MiB / 2, 1, 1) +
                                                      progress(MiB, 2 * MiB + MiB / 2, 1, 2) +
                                                      progress(MiB / 2, 3 * MiB, 1, 3)));
    EXPECT_NE(r.out.find("Worker: INFO: read only 50% of requested size.\n"), std::string::npos);
    std::string want = src;
    want.replace(MiB, MiB / 2, MiB / 2, 'm');
    EXPECT_TRUE(read_file(dir / "dst") == want);
  }
  {
    // A tail of 1000 bytes comes as 500: half of what was asked.
    temp_dir dir;
    std::string src = random_bytes(MiB + 1000, 47);
    write_file(dir / "src", src);
    write_file(dir / "dst", std::string(src.size(), '\0'));
    run_result r = zerohop({dir / "src", dir / "dst"}, with_fault({"FAULT_OP=read", "FAULT_PATH=" + (dir / "src"),
                                                                   "FAULT_OFFSET=1048576", "FAULT_COUNT=500"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(progress(MiB, MiB, 0, 1) + "Worker: INFO: read only 50% of requested size.\n" +
                         progress(1000, MiB + 500, 0, 2) + progress(500, MiB + 1000, 0, 3)),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(read_file(dir / "dst") == src);
  }
}

TEST(Faults, SetupOpenFailuresEndTheRunBeforeAnyWorker) {
  fault_fixture f;
  for (const auto& [path, message] : {std::pair{f.src, "Failed to open source `" + f.src + "': Permission denied\n"},
                                      std::pair{f.dst, "Failed to open target `" + f.dst + "': Permission denied\n"}}) {
    run_result r = zerohop({f.src, f.dst, "0", "2"}, with_fault({"FAULT_OP=open", "FAULT_THREAD=main",
                                                                 "FAULT_PATH=" + path, "FAULT_ERRNO=13"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, message);
    EXPECT_TRUE(read_file(f.dst) == f.marker) << "target written";
  }
}

TEST(Faults, AllWorkersFailingIsReportedAsTheFirst) {
  temp_dir dir;
  write_file(dir / "src", random_bytes(MiB, 41));
  write_file(dir / "dst", std::string(10 * MiB, '\0'));
  run_result r = zerohop({dir / "src", dir / "dst", "10M", "2"});
  EXPECT_EQ(r.status, 1);
  std::string out = stable_output(r.out);
  EXPECT_NE(out.find("\nWorker thread 0 failed.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Worker thread 1"), std::string::npos);
  EXPECT_EQ(out.find("Worker 0:"), std::string::npos);
}

// A limit set in the child before it runs the program.
run_result zerohop_limited(const std::vector<std::string>& args, decltype(RLIMIT_AS) resource, rlim_t limit) {
  run_options opt;
  opt.limits = {{resource, limit}};
  return zerohop(args, opt);
}

TEST(Faults, FileSizeLimitFailsTheWriteWithEfbig) {
  temp_dir dir;
  write_file(dir / "src", random_bytes(3 * MiB, 42));
  write_file(dir / "dst", std::string(3 * MiB, '\0'));
  // The program must not die of SIGXFSZ: the runner ignores it, as a shell
  // with `trap '' XFSZ` would, and the write then fails with EFBIG.
  run_result r = zerohop_limited({dir / "src", dir / "dst", "3M"}, RLIMIT_FSIZE, 2 * MiB);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Worker: write() failed: File too large\n\nWorker thread 0 failed.\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(read_file(dir / "dst") == read_file(dir / "src").substr(0, 2 * MiB) + std::string(MiB, '\0'));
}

TEST(Faults, FullFileSystemFailsTheWriteWithEnospc) {
  temp_dir dir;
  std::string mnt = dir / "mnt";
  std::filesystem::create_directory(mnt);
  if (geteuid() != 0 || mount("zerohop-test", mnt.c_str(), "tmpfs", 0, "size=2m") != 0)
    SKIP_OR_FAIL_IN_STRICT_RUNS("needs root to mount a small tmpfs");
  write_file(dir / "src", random_bytes(4 * MiB, 43));
  write_file(mnt + "/dst", "");
  EXPECT_EQ(truncate((mnt + "/dst").c_str(), 4 * MiB), 0);  // sparse: larger than the file system
  run_result r = zerohop({dir / "src", mnt + "/dst"});
  umount2(mnt.c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("No space left on device\n\nWorker thread 0 failed.\n"), std::string::npos) << r.out;
}

// How a run under an address-space limit ended.
enum class tight_end { creation_failed, allocation_failed, copied, other_failure, not_loaded };

// Runs zerohop with the given workers under an address-space limit of mib
// MiB and thread stacks of stack bytes, and checks that it ended with
// status 0, or with 1 and a message that names the failure, never with a
// signal.
tight_end run_in_tight_space(const temp_dir& dir, const char* workers, rlim_t mib, rlim_t stack) {
  run_options opt;
  opt.limits = {{RLIMIT_AS, mib * MiB}, {RLIMIT_STACK, stack}};
  run_result r = zerohop({dir / "src", dir / "dst", "0", workers}, opt);
  SCOPED_TRACE(std::to_string(mib) + " MiB, stacks of " + std::to_string(stack / 1024) + " KiB, " + workers +
               " workers:\n" + r.out + r.err);
  if (r.status == -1) {
    ADD_FAILURE() << "killed by signal " << r.signal;
    return tight_end::other_failure;
  }
  if (r.status == 0) return tight_end::copied;
  // Below some limit the dynamic loader cannot map the C library, and the
  // program never runs; where that limit lies moves with the load
  // addresses, on 32-bit systems by megabytes.
  if (r.status == 127 && r.err.find("error while loading shared libraries") != std::string::npos)
    return tight_end::not_loaded;
  EXPECT_EQ(r.status, 1);
  bool allocation = r.out.find("Worker: cannot allocate buffer: Cannot allocate memory\n") != std::string::npos;
  bool creation = r.out.find("pthread_create for worker thread") != std::string::npos;
  if (allocation && !creation) {
    EXPECT_NE(r.out.find("Worker thread "), std::string::npos);
  }
  if (creation) return tight_end::creation_failed;
  if (allocation) return tight_end::allocation_failed;
  EXPECT_NE(r.err.find(": Cannot allocate memory"), std::string::npos) << "a failure no message names";
  return tight_end::other_failure;
}

TEST(Faults, TightAddressSpaceEndsCleanlyNeverWithASignal) {
#if defined(ZEROHOP_SANITIZED)
  GTEST_SKIP() << "sanitizer runtimes reserve more address space than the limits tried here";
#endif
  temp_dir dir;
  write_file(dir / "src", random_bytes(8 * MiB, 44));
  write_file(dir / "dst", std::string(8 * MiB, '\0'));
  const rlim_t large_stacks = 8 * MiB, small_stacks = 256 * 1024;
  // Eight workers, from too little for them to start up to plenty. Which
  // allocation meets the limit first, a thread's stack or a worker's
  // buffer, and how many buffers are held at once, is the scheduler's to
  // say: each worker maps its buffer as it starts and frees it after its
  // one block, so under load the first workers are gone before the last
  // start. Only the way each run ends is certain.
  for (rlim_t stack : {large_stacks, small_stacks})
    for (rlim_t mib = 4; mib <= 128; mib += 4) run_in_tight_space(dir, "8", mib, stack);
  // One worker: its stack is mapped before it runs, its buffer after, and
  // nothing else meanwhile, so the limit alone decides how the run ends.
  // Steps of 1 MiB are finer than the 2 MiB the buffer adds to the stack,
  // so the limits pass through both failures in turn, and from the first
  // that holds both every run copies. In the string, c stands for a
  // creation that failed, b for a buffer, 0 for a copy and ? for anything
  // else; a limit under which the program could not even be loaded says
  // nothing of it and is left out.
  std::string ends;
  for (rlim_t mib = 4; mib <= 32; mib++) {
    tight_end end = run_in_tight_space(dir, "1", mib, large_stacks);
    if (end != tight_end::not_loaded) ends += "cb0?"[static_cast<int>(end)];
  }
  EXPECT_TRUE(std::regex_match(ends, std::regex("c+b+0+"))) << ends;
}

TEST(Faults, ARunKilledMidCopyIsMendedByRunningItAgain) {
  // Writes are slowed, and the interposer tells when the fourth block has
  // reached the target and holds every write after it: the kill lands
  // while all four workers copy.
  temp_dir dir;
  const std::vector<size_t> zero_blocks = {3, 9};
  std::string src = image_with_zero_blocks(16, {3, 9}, 45);
  write_file(dir / "src", src);
  write_file(dir / "dst", std::string(16 * MiB, '\0'));
  int release = -1;
  pid_t child =
      start_until_written(ZEROHOP_BIN, {dir / "src", dir / "dst", "0", "4"}, dir / "dst", 50000, 4, &release);
  ASSERT_GT(child, 0) << "no notice of the fourth write";
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(release);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";

  // Some data blocks are already copied, others are not yet.
  std::string cut = read_file(dir / "dst");
  int copied = 0, missing = 0;
  for (size_t b = 0; b < 16; b++) {
    if (b == zero_blocks[0] || b == zero_blocks[1]) continue;
    (cut.compare(b * MiB, MiB, src, b * MiB, MiB) == 0 ? copied : missing)++;
  }
  EXPECT_GE(copied, 4);
  EXPECT_GT(missing, 0);

  run_result again = zerohop({dir / "src", dir / "dst", "0", "4"});
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(read_file(dir / "dst") == src);
}

}  // namespace
