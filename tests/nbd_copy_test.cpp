// SPDX-License-Identifier: MIT
// zerohop with NBD URIs as source, target or both, against nbdkit and
// qemu-nbd on sockets of their own: every run is held against the same
// copy between plain files, line for line and byte for byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "expected_output.hpp"
#include "nbd_server.hpp"

namespace {

// The progress lines in the order they were printed.
std::vector<std::string> printed_progress(const std::string& out) {
  // A default-constructed sregex_iterator marks the end of the matches. Each match is copied out
  // as a string, so the result does not depend on `out` staying alive.
  std::vector<std::string> found;
  for (std::sregex_iterator it(out.begin(), out.end(), progress_re), end; it != end; ++it) found.push_back(it->str());
  return found;
}

// Twelve blocks and a tail of 300 bytes: H is a hole of the file, Z a
// block of written zeros (data to the file system, zeros to the copy), D
// data. The tail is data.
const std::string layout = "DHHDZDHHHDZD";
// 12583212 bytes. The odd tail makes the source end inside a 1 MiB block, so a full copy takes 13
// blocks, the last of them short.
const uint64_t source_size = 12 * MiB + 300;
// Larger than the source, so that the row with a seek of 3 MiB still fits whole: it ends at 15 MiB
// + 300.
const uint64_t target_size = 16 * MiB;

// Blocks marked H get no piece, which is what leaves them as holes. Each data block passes its own
// second argument to random_bytes (70 to 81, the tail 90), so that a block copied to the wrong
// place shows. The ASSERT returns from this helper only: the calling test runs on after a failure
// here.
void write_source(const std::string& path) {
  std::vector<std::pair<uint64_t, std::string>> pieces;
  for (size_t b = 0; b < layout.size(); b++) {
    if (layout[b] == 'D') pieces.push_back({b * MiB, random_bytes(MiB, 70 + static_cast<unsigned>(b))});
    if (layout[b] == 'Z') pieces.push_back({b * MiB, std::string(MiB, '\0')});
  }
  pieces.push_back({12 * MiB, random_bytes(300, 90)});
  ASSERT_TRUE(write_sparse(path, source_size, pieces));
}

// The blocks a copy of size bytes from skip (a multiple of 1 MiB) reads
// where the server's map is asked: every block but the holes, up to the
// source's end.
unsigned reads_expected(uint64_t skip, uint64_t size, bool block_status) {
  unsigned reads = 0;
  // A size that runs past the source counts only up to its end: 12 MiB + 600 from 0 stops at 12
  // MiB + 300.
  uint64_t end = std::min(skip + size, source_size);
  for (uint64_t at = skip; at < end; at += MiB) {
    size_t b = static_cast<size_t>(at / MiB);
    // The tail is block 12, past the layout's last letter, so the size check must come before
    // layout[b]. Examples: the whole source takes 8 reads with the map and 13 without; 7 MiB from
    // 1 MiB covers blocks 1 to 7, "HHDZDHH", and takes 3.
    reads += !block_status || b >= layout.size() || layout[b] != 'H';
  }
  return reads;
}

enum class side { file, nbd };

// One run of the table. Rows that leave out the two flags get the defaults: block status offered,
// no delay at the target.
struct copy_row {
  const char* name;
  side source, target;
  uint64_t size, workers, skip, seek;  // size 0: the source's
  bool block_status = true;            // the source's server offers base:allocation
  bool slow_target = false;            // each write waits 20 ms at the target's server
};

TEST(NbdCopy, EachRunIsTheSameAsTheCopyBetweenFiles) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  write_source(dir / "src");
  // Without holes in the source file, the server's map would call the H blocks data, and the read
  // counts expected below would not hold.
  if (!reports_holes(dir / "src")) GTEST_SKIP() << "the temporary directory's file system reports no holes";
  const std::string garbage = random_bytes(target_size, 91);  // shows every block written
  const copy_row rows[] = {
      {"export to file, 1 worker", side::nbd, side::file, 0, 1, 0, 0},
      {"export to file, 3 workers, size, skip and seek", side::nbd, side::file, 7 * MiB, 3, MiB, 2 * MiB},
      {"export to file, 8 workers", side::nbd, side::file, 0, 8, 0, 0},
      {"export to file, past the export's end", side::nbd, side::file, 0, 2, MiB, 0},
      {"export without block status to file", side::nbd, side::file, 0, 3, 0, 0, false},
      // Its last block asks for 600 bytes and gets the export's last 300.
      {"export to file, a size past the export's end off the grid", side::nbd, side::file, 12 * MiB + 600, 1, 0, 0},
      {"file to export, 1 worker, seek", side::file, side::nbd, 0, 1, 0, 3 * MiB},
      // Its range runs past the source's end, whose short read comes while
      // the blocks before it are still at the server: its INFO line, and
      // the failure after it, wait for their lines.
      {"file to slow export, 1 worker, past the source's end", side::file, side::nbd, 0, 1, 3 * MiB, 0, true, true},
      {"file to export, 3 workers", side::file, side::nbd, 0, 3, 0, 0},
      {"file to export, 8 workers, size and skip", side::file, side::nbd, 9 * MiB, 8, 2 * MiB, 0},
      {"export to export, 1 worker", side::nbd, side::nbd, 0, 1, 0, 0},
      {"export to export, 3 workers, skip off the grid", side::nbd, side::nbd, 5 * MiB, 3, 4096, MiB},
      {"export to export, 8 workers", side::nbd, side::nbd, 0, 8, 0, 0},
  };
  for (const copy_row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both targets start from the same bytes in each row, so a byte changed outside the range,
    // before the seek or after the end, shows as a difference between them.
    write_file(dir / "reference", garbage);
    write_file(dir / "dst", garbage);
    std::vector<std::string> settings = {std::to_string(row.size), std::to_string(row.workers),
                                         std::to_string(row.skip), std::to_string(row.seek)};
    std::vector<std::string> args = {dir / "src", dir / "reference"};
    args.insert(args.end(), settings.begin(), settings.end());
    run_result reference = zerohop(args);

    // Declared inside the loop, so that each row has servers of its own and the requests counted
    // are that row's alone.
    server_guard source, target;
    std::string source_name = dir / "src", target_name = dir / "dst";
    if (row.source == side::nbd) {
      std::vector<std::string> serve = {"-r", "file", dir / "src"};
      // Filter options have to stand before the plugin's name on nbdkit's command line, hence the
      // insertion at the front.
      if (!row.block_status) serve.insert(serve.begin(), "--filter=noextents");
      START_OR_FAIL(source, start_nbdkit(&source.server, serve, true));
      source_name = source.server.uri;
    }
    if (row.target == side::nbd) {
      std::vector<std::string> serve = {"file", dir / "dst"};
      // The filter's own setting, delay-write, goes after the plugin's name, among the parameters.
      if (row.slow_target) serve = {"--filter=delay", "file", dir / "dst", "delay-write=20ms"};
      START_OR_FAIL(target, start_nbdkit(&target.server, serve));
      target_name = target.server.uri;
    }
    args = {source_name, target_name};
    args.insert(args.end(), settings.begin(), settings.end());
    run_result r = zerohop(args);
    nbd_requests requests = row.source == side::nbd ? count_nbd_requests(source.server.log) : nbd_requests{};
    // Both are stopped before the target file is read back below. This also runs for a side that
    // is a plain file, whose server was never started.
    stop_nbd_server(&source.server);
    stop_nbd_server(&target.server);

    EXPECT_EQ(r.status, reference.status) << r.out;
    // The two runs name different files, so the names are mapped onto the reference's before the
    // texts are compared.
    std::string out = replace_all(replace_all(r.out, source_name, dir / "src"), target_name, dir / "reference");
    // Several workers print in an order that changes from run to run, so the lines are sorted
    // first. The (NBD) mark is removed here, and the two checks after this one hold it to the
    // right side.
    EXPECT_EQ(sorted_lines(stable_output(replace_all(out, " (NBD)", ""))), sorted_lines(stable_output(reference.out)));
    EXPECT_NE(r.out.find(row.source == side::nbd ? source_name + " (NBD) (skip" : source_name + " (skip"),
              std::string::npos);
    EXPECT_NE(r.out.find(row.target == side::nbd ? target_name + " (NBD) (seek" : target_name + " (seek"),
              std::string::npos);
    // A single worker prints its blocks in order, so here the order of the lines must agree too.
    if (row.workers == 1) {
      EXPECT_EQ(with_times_as_stable(replace_all(out, " (NBD)", "")), with_times_as_stable(reference.out));
    }
    EXPECT_EQ(sorted_progress(r.out), sorted_progress(reference.out));
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 16 MiB strings on a failure.
    EXPECT_TRUE(read_file(dir / "dst") == read_file(dir / "reference")) << "targets differ";
    // reads_expected counts whole grid blocks from the skip, so the row that skips 4096 bytes is
    // left out.
    if (row.source == side::nbd && row.skip % MiB == 0) {
      // Size 0 stands for the source's size. reads_expected then cuts the range at the source's
      // end: with a skip of 1 MiB, blocks 1 to 12 remain, 7 of them read.
      uint64_t size = std::min(row.size == 0 ? source_size : row.size, target_size);
      EXPECT_EQ(requests.reads, reads_expected(row.skip, size, row.block_status));
    }
  }
}

// The conversion to qcow2 drops zeros, whether they were holes or written, so both H and Z blocks
// end up unallocated. What is left to read is blocks 0, 3, 5, 9 and 11 and the tail: 6 reads, one
// fewer for each Z than the raw file's 8.
TEST(NbdCopy, AQcow2ImagesUnallocatedClustersAreTakenAsHolesWithoutARead) {
  NEEDS_NBD_PROGRAM("qemu-nbd");
  NEEDS_NBD_PROGRAM("qemu-img");
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  write_source(dir / "src");
  // The image's size is a whole number of its sectors.
  ASSERT_EQ(truncate((dir / "src").c_str(), static_cast<off_t>(12 * MiB + 512)), 0);
  ASSERT_EQ(std::system(("qemu-img convert -q -f raw -O qcow2 " + dir / "src" + " " + dir / "image.qcow2").c_str()),
            0);
  // Neither target starts as zeros, so a hole that was skipped without its zeros reaching the
  // target would differ from the reference.
  const std::string garbage = random_bytes(target_size, 92);
  write_file(dir / "reference", garbage);
  write_file(dir / "dst", garbage);
  run_result reference = zerohop({dir / "src", dir / "reference", "0", "3"});
  // nbdkit in front of qemu-nbd counts the reads that reach it.
  server_guard qemu, proxy;
  START_OR_FAIL(qemu, start_qemu_nbd(&qemu.server, dir / "image.qcow2", "qcow2", true));
  START_OR_FAIL(proxy, start_nbdkit(&proxy.server, {"-r", "nbd", "socket=" + qemu.server.socket}, true));
  run_result r = zerohop({proxy.server.uri, dir / "dst", "0", "3"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(stable_output(replace_all(replace_all(r.out, proxy.server.uri + " (NBD)", dir / "src"), dir / "dst",
                                      dir / "reference")),
            stable_output(reference.out));  // only a line end between banner and report
  EXPECT_EQ(sorted_progress(r.out), sorted_progress(reference.out));
  EXPECT_TRUE(read_file(dir / "dst") == read_file(dir / "reference")) << "targets differ";
  // The written zeros are no cluster of the image either.
  EXPECT_EQ(count_nbd_requests(proxy.server.log).reads, 6u);
}

// Pausing the server makes the peak independent of its speed: a fast one could answer each request
// before the next arrived. The upper bound of 32 allows 4 requests on their way for each of the 8
// workers.
TEST(NbdCopy, EightWorkersKeepAtLeast24RequestsAtTheServer) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  // 16 blocks a worker, the server held until it has 24 requests: writes
  // onto the export, and reads from it read ahead.
  write_file(dir / "data", random_bytes(128 * MiB, 93));
  for (bool onto_export : {true, false}) {
    SCOPED_TRACE(onto_export ? "writes" : "reads");
    // Written anew for each round, since the first round leaves the data in this file, and the
    // second would then find the expected bytes there without copying anything.
    write_file(dir / "zeros", std::string(128 * MiB, '\0'));
    server_guard server;
    std::string served = onto_export ? dir / "zeros" : dir / "data";
    START_OR_FAIL(server, start_nbdkit(&server.server, {"file", served}, true, true));
    // The server must be held before the copy starts; it is let go by the signal_when hook while
    // zerohop runs.
    ASSERT_TRUE(pause_nbd_server(&server.server));
    bool resumed;
    run_options watched;
    watched.signal_when = resume_once_held({&server.server}, 24, &resumed);
    run_result r = onto_export ? zerohop({dir / "data", server.server.uri, "0", "8"}, watched)
                               : zerohop({server.server.uri, dir / "zeros", "0", "8"}, watched);
    EXPECT_TRUE(resumed);
    EXPECT_EQ(r.status, 0) << r.out;
    nbd_requests requests = count_nbd_requests(server.server.log);
    // 128 MiB in blocks of 1 MiB: one request a block, none split or sent twice.
    EXPECT_EQ(onto_export ? requests.writes : requests.reads, 128u);
    EXPECT_GE(requests.peak, 24u);
    EXPECT_LE(requests.peak, 32u);
    EXPECT_EQ(requests.flushes, 0u);
    // In both rounds the bytes go from `data` to `zeros`, whichever of the two is served, so one
    // comparison fits both.
    EXPECT_TRUE(same_bytes(dir / "data", dir / "zeros"));
  }
}

TEST(NbdCopy, ARefusedWriteEndsTheWorkerAtItsBlockAfterTheLinesBeforeIt) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  const std::string image = numbered_blocks(8);
  write_file(dir / "src", image);
  write_file(dir / "dst", std::string(8 * MiB, '\0'));
  // The write of block 3 is answered only once block 4's is done, and is
  // refused: block 4 was on its way when block 3 failed.
  server_guard server;
  START_OR_FAIL(server, start_nbdkit(&server.server,
                                     {"sh", NBD_TEST_PLUGIN, "file=" + dir / "dst", "late=3145728",
                                      "after=4194304", "fail=3145728"}));
  run_result r = zerohop({dir / "src", server.server.uri, "0", "1"});
  stop_nbd_server(&server.server);
  EXPECT_EQ(r.status, 1);
  std::string lines;
  // The three blocks before the refused one, with running totals of 1, 2 and 3 MiB.
  for (uint64_t b = 1; b <= 3; b++) lines += progress(MiB, b * MiB, 0, b);
  const std::string head = banner(dir / "src", 0, server.server.uri + " (NBD)", 0, 8 * MiB, 8 * MiB, 8 * MiB,
                                  "8.00MiB") +
                           lines + "Worker: write() failed at byte 3145728: ";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  // 26 is the length of the closing text. The size check comes first, so that the subtraction
  // cannot wrap. The first line end after the head has to be the one that opens the closing text:
  // the error fills one line, and no progress line for block 4 follows it.
  EXPECT_TRUE(r.out.size() > head.size() &&
              r.out.compare(r.out.size() - 26, 26, "\n\nWorker thread 0 failed.\n") == 0 &&
              r.out.find('\n', head.size()) == r.out.size() - 26)
      << r.out;
  EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << r.out;
  std::string target = read_file(dir / "dst");
  EXPECT_EQ(target.substr(0, 3 * MiB), image.substr(0, 3 * MiB));
  // The refused block keeps the target's old zeros, while block 4 after it was written, though no
  // line reported it.
  EXPECT_EQ(target.substr(3 * MiB, MiB), std::string(MiB, '\0'));
  EXPECT_EQ(target.substr(4 * MiB, MiB), image.substr(4 * MiB, MiB));
}

TEST(NbdCopy, ARefusedReadEndsTheWorkerWithItsOffsetAndNoShortReadLine) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  write_file(dir / "src", random_bytes(MiB + 300, 94));
  write_file(dir / "dst", std::string(2 * MiB, '\0'));
  // The skip leaves 300 bytes of the export for the first block's read,
  // which the server refuses.
  server_guard server;
  START_OR_FAIL(server, start_nbdkit(&server.server, {"--filter=error", "file", dir / "src", "error-pread=EIO",
                                                      "error-pread-rate=100%"}));
  run_result r = zerohop({server.server.uri, dir / "dst", "0", "1", "1M"});
  EXPECT_EQ(r.status, 1);
  // The warning compares the whole sizes, 2097152 - 1048876 = 1048276, and takes no account of the
  // skip.
  const std::string head = "Warning: Source smaller than target (1048876 bytes < 2097152 bytes, 1048276 smaller)\n" +
                           banner(server.server.uri + " (NBD)", MiB, dir / "dst", 0, MiB + 300, 2 * MiB, MiB + 300,
                                  "1.00MiB") +
                           "Worker: read() failed at byte 1048576: ";
  EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
  // The next line end already belongs to the closing text, which leaves no room for an INFO line
  // about a short read.
  EXPECT_EQ(r.out.find('\n', head.size()), r.out.size() - 26) << r.out;
  EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir / "dst"), std::string(2 * MiB, '\0'));
}

// The failure line names the export's own byte: the seek's, not the range's.
TEST(NbdCopy, ARefusedWriteNamesTheExportsByteAfterTheSeek) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  write_file(dir / "src", numbered_blocks(2));
  write_file(dir / "dst", std::string(4 * MiB, '\0'));
  server_guard server;
  START_OR_FAIL(server, start_nbdkit(&server.server, {"--filter=error", "file", dir / "dst", "error-pwrite=EIO",
                                                      "error-pwrite-rate=100%"}));
  // The source starts at byte 0 and the seek is 2 MiB, so the first write goes to byte 2097152 of
  // the export; a range offset would have read 0.
  run_result r = zerohop({dir / "src", server.server.uri, "0", "1", "0", "2M"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nWorker: write() failed at byte 2097152: "), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir / "dst"), std::string(4 * MiB, '\0'));
}

TEST(NbdCopy, AServerKilledMidCopyEndsTheWorkerAtTheBlockItDidNotAnswer) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  const std::string image = numbered_blocks(32);
  write_file(dir / "src", image);
  write_file(dir / "dst", std::string(32 * MiB, '\0'));
  server_guard server;
  START_OR_FAIL(server,
                start_nbdkit(&server.server, {"--filter=delay", "file", dir / "dst", "delay-write=50ms"}, true));
  run_result r;
  // The copy runs on a thread of its own so that this one can watch the log and kill the server.
  // It writes `r`, which may be read only after the join.
  std::thread copy([&] { r = zerohop({dir / "src", server.server.uri, "0", "1"}); });
  // Killed once its sixth write has come.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The deadline keeps the test from hanging if the copy ends before six writes arrive.
  while (count_nbd_requests(server.server.log).writes < 6 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(server.server.pid, SIGKILL);
  // Joined before the first ASSERT that follows, since returning with the thread still joinable
  // would end the whole program.
  copy.join();
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = printed_progress(r.out);
  ASSERT_LT(lines.size(), 32u) << r.out;
  for (uint64_t b = 0; b < lines.size(); b++) EXPECT_EQ(lines[b], progress(MiB, (b + 1) * MiB, 0, b + 1));
  // How many blocks were answered before the kill varies, so the expected byte is taken from the
  // lines printed: after 2 lines, the failure must name byte 2097152.
  std::string failed = "Worker: write() failed at byte " + std::to_string(lines.size() * MiB) + ": ";
  size_t at = r.out.find(failed);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\n', at), r.out.size() - 26) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 26), "\n\nWorker thread 0 failed.\n");
  std::string target = read_file(dir / "dst");
  // Only the reported blocks are checked. Those after them may or may not have reached the file
  // when the server died.
  EXPECT_TRUE(target.compare(0, lines.size() * MiB, image, 0, lines.size() * MiB) == 0);
}

TEST(NbdCopy, AnExportThatCannotBeWrittenOrReachedIsRefusedBeforeTheBanner) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  write_file(dir / "src", numbered_blocks(2));
  server_guard read_only;
  START_OR_FAIL(read_only, start_nbdkit(&read_only.server, {"-r", "memory", "4M"}));
  const std::string nowhere = "nbd+unix:///?socket=" + dir / "no-socket";
  struct refusal_row {
    std::string source, target, line;
  } rows[] = {
      {dir / "src", read_only.server.uri,
       "Failed to open target `" + read_only.server.uri + "': the server offers the export read-only\n"},
      {dir / "src", nowhere,
       "Failed to open target `" + nowhere + "': nbd_connect_uri: connect: No such file or directory\n"},
      {nowhere, dir / "src",
       "Failed to open source `" + nowhere + "': nbd_connect_uri: connect: No such file or directory\n"},
  };
  for (const refusal_row& row : rows) {
    run_result r = zerohop({row.source, row.target, "0", "2"});
    EXPECT_EQ(r.status, 1);
    // The whole output is the one line, which rules out a banner as well as a second message.
    EXPECT_EQ(r.out, row.line);
  }
  // The last row names this file as its target, so a refused source must leave the target's
  // contents as they were.
  EXPECT_EQ(read_file(dir / "src"), numbered_blocks(2));
}

TEST(NbdCopy, OneExportAsSourceAndTargetIsRefusedWhereTheCopyWouldOverwriteItsSource) {
  NEEDS_NBD_PROGRAM("nbdkit");
  server_guard server;
  START_OR_FAIL(server, start_nbdkit(&server.server, {"memory", "4M"}));
  const std::string uri = server.server.uri;
  // Reads bytes 0 to 2 MiB and writes 1 to 3 MiB: writing the first block would destroy the second
  // before it is read.
  run_result overlapping = zerohop({uri, uri, "2M", "1", "0", "1M"});
  EXPECT_EQ(overlapping.status, 1);
  EXPECT_EQ(overlapping.out, "Error: Source and target are the same file, and the copy would overwrite bytes of it "
                             "before reading them\n");
  // With skip and seek equal, each block is written back to where it was read, so nothing unread
  // is lost, even with two workers.
  run_result in_place = zerohop({uri, uri, "2M", "2", "1M", "1M"});
  EXPECT_EQ(in_place.status, 0) << in_place.out;
}

}  // namespace
