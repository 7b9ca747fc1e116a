// SPDX-License-Identifier: MIT
// zerohop-verify and zerohop-mend with NBD exports as source, target or
// both, served by nbdkit and qemu-nbd on sockets of their own: every run
// is held against the same run between plain files, and the requests the
// server saw are counted by nbdkit's log filter.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "expected_output.hpp"
#include "loop_device.hpp"
#include "nbd_server.hpp"
#include "piece_pipe.hpp"

namespace {

// The output with the last line's time and rate put as T and R.
std::string timeless(const std::string& out) {
  return std::regex_replace(out, std::regex("in [0-9]+\\.[0-9]{4} seconds \\([0-9.]+[KMGT]?i?B/s\\)"),
                            "in T seconds (R/s)");
}

// The blocks of the Mended line: written, zeroed.
std::pair<unsigned, unsigned> mended_counts(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Mended: ([0-9]+) of [0-9]+ blocks written, ([0-9]+) zeroed")))
    return {~0u, ~0u};
  return {static_cast<unsigned>(std::stoul(m[1])), static_cast<unsigned>(std::stoul(m[2]))};
}

// A file of the bytes in which every all-zero MiB is a hole.
void write_holed(const std::string& path, const std::string& bytes) {
  std::vector<std::pair<uint64_t, std::string>> pieces;
  for (uint64_t at = 0; at < bytes.size(); at += MiB) {
    std::string piece = bytes.substr(at, MiB);
    if (piece.find_first_not_of('\0') != std::string::npos) pieces.push_back({at, piece});
  }
  ASSERT_TRUE(write_sparse(path, bytes.size(), pieces));
}

// Twelve blocks and a tail of 300 bytes of data: D data, H zeros, which
// write_holed leaves as holes of the file.
const std::string layout = "DHHDHDHHHDHD";
const uint64_t source_size = 12 * MiB + 300;
const uint64_t target_size = 16 * MiB;

std::string source_image() {
  std::string bytes(source_size, '\0');
  for (size_t b = 0; b < layout.size(); b++)
    if (layout[b] == 'D') bytes.replace(b * MiB, MiB, random_bytes(MiB, 170 + static_cast<unsigned>(b)));
  bytes.replace(12 * MiB, 300, random_bytes(300, 190));
  return bytes;
}

// An old target: random bytes, with the image at the seek where the range
// lies but for some blocks of the range (counted in it): 0 and 4 random, 1
// random where it is a hole of the image, 3 one byte off, 6 and 9 holes
// of the target's file.
std::string old_target(const std::string& image, uint64_t skip, uint64_t seek, uint64_t part) {
  std::string t = random_bytes(target_size, 191);
  t.replace(seek, part, image, skip, part);
  for (uint64_t k : {0, 1, 4, 3, 6, 9}) {
    if (k * MiB >= part) continue;
    uint64_t at = seek + k * MiB, length = std::min(MiB, part - k * MiB);
    if (k == 3)
      t[at + 777] = static_cast<char>(t[at + 777] ^ 0x5a);
    else
      t.replace(at, length, k >= 6 ? std::string(length, '\0') : random_bytes(length, 192 + static_cast<unsigned>(k)));
  }
  return t;
}

// The blocks of a range of part bytes from offset that are read where
// the server's map of bytes is asked: all but its holes.
unsigned reads_of(const std::string& bytes, uint64_t offset, uint64_t part) {
  unsigned reads = 0;
  for (uint64_t at = 0; at < part; at += MiB) {
    uint64_t length = std::min(MiB, part - at);
    bool zero = offset + at < bytes.size() && bytes.substr(offset + at, length).find_first_not_of('\0') == std::string::npos;
    reads += !zero;
  }
  return reads;
}

enum class side { file, nbd, stream };
const char* const side_names[] = {"a file", "an export", "a stream"};
enum class tool { verify, mend };

struct pair_row {
  side source, target;
  tool program;
  unsigned workers;
  bool nozero = false;  // the target's server has no zeroing request
};

// Settings of each worker count: the whole image; a size, skip and seek;
// a seek.
struct range_settings {
  uint64_t size, skip, seek;
};
range_settings settings_for(unsigned workers) {
  if (workers == 1) return {0, 0, 0};
  if (workers == 3) return {7 * MiB, MiB, 2 * MiB};
  return {0, 0, MiB};
}

TEST(NbdPair, EachRunIsTheSameAsTheRunBetweenFiles) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  const std::string image = source_image();
  write_holed(dir / "src", image);
  if (!reports_holes(dir / "src")) GTEST_SKIP() << "the temporary directory's file system reports no holes";
  std::vector<pair_row> rows;
  const std::pair<side, side> sides[] = {
      {side::nbd, side::file}, {side::file, side::nbd}, {side::nbd, side::nbd}, {side::stream, side::nbd}};
  for (auto [source, target] : sides)
    for (tool program : {tool::verify, tool::mend})
      for (unsigned workers : {1u, 3u, 8u}) rows.push_back({source, target, program, workers});
  rows.push_back({side::file, side::nbd, tool::mend, 3, true});
  rows.push_back({side::nbd, side::nbd, tool::mend, 1, true});

  for (const pair_row& row : rows) {
    const bool mend = row.program == tool::mend;
    const range_settings s = settings_for(row.workers);
    SCOPED_TRACE(std::string(mend ? "mend" : "verify") + " from " + side_names[int(row.source)] + " onto " +
                 side_names[int(row.target)] + ", " + std::to_string(row.workers) + " workers" +
                 (row.nozero ? ", no zeroing" : ""));
    const uint64_t image_part = (s.size != 0 ? s.size : source_size - s.skip);
    const uint64_t part = std::min(image_part, target_size - s.seek);
    const std::string old = old_target(image, s.skip, s.seek, part);
    write_holed(dir / "ref", old);
    write_holed(dir / "dst", old);
    const std::vector<std::string> settings = {std::to_string(s.size), std::to_string(row.workers),
                                               std::to_string(s.skip), std::to_string(s.seek)};
    auto run = [&](const std::string& source, const std::string& target, const run_options& opt) {
      std::vector<std::string> args = {source, target};
      args.insert(args.end(), settings.begin(), settings.end());
      return mend ? zerohop_mend(args, opt) : zerohop_verify(args, opt);
    };
    const bool stream = row.source == side::stream;
    const std::vector<size_t> pieces = {65536 * 3 + 5, 4096, 1};
    std::unique_ptr<fed_stream> reference_feed, feed;
    if (stream) reference_feed = std::make_unique<fed_stream>(image, pieces);
    if (stream) feed = std::make_unique<fed_stream>(image, pieces);
    const std::string reference_source = stream ? reference_feed->path : dir / "src";
    run_result reference = run(reference_source, dir / "ref", {});
    ASSERT_EQ(reference.status, mend ? 0 : 1) << reference.out;

    server_guard source, target;
    std::string source_name = stream ? feed->path : dir / "src", target_name = dir / "dst";
    if (row.source == side::nbd) {
      START_OR_FAIL(source, start_nbdkit(&source.server, {"-r", "file", dir / "src"}, true));
      source_name = source.server.uri;
    }
    if (row.target == side::nbd) {
      std::vector<std::string> serve = {"file", dir / "dst"};
      if (row.nozero) serve.insert(serve.begin(), "--filter=nozero");
      START_OR_FAIL(target, start_nbdkit(&target.server, serve, true));
      target_name = target.server.uri;
    }
    run_result r = run(source_name, target_name, {});
    const nbd_requests at_source = count_nbd_requests(source.server.log),
                       at_target = count_nbd_requests(target.server.log);
    stop_nbd_server(&source.server);
    stop_nbd_server(&target.server);

    EXPECT_EQ(r.status, reference.status) << r.out;
    std::string out = replace_all(r.out, source_name + (row.source == side::nbd ? " (NBD)" : ""),
                                  reference_source);
    out = replace_all(out, target_name + (row.target == side::nbd ? " (NBD)" : ""), dir / "ref");
    EXPECT_EQ(sorted_lines(timeless(out)), sorted_lines(timeless(reference.out)));
    if (row.workers == 1) {
      EXPECT_EQ(timeless(out), timeless(reference.out));
    }
    EXPECT_TRUE(read_file(dir / "dst") == read_file(dir / "ref")) << "targets differ";
    if (row.source == side::nbd) {
      EXPECT_EQ(at_source.reads, reads_of(image, s.skip, part));
    }
    if (row.target != side::nbd) continue;
    EXPECT_EQ(at_target.reads, reads_of(old, s.seek, part));
    auto [written, zeroed] = mend ? mended_counts(reference.out) : std::pair<unsigned, unsigned>{0, 0};
    if (mend) {
      ASSERT_GT(written, 0u);
      ASSERT_GT(zeroed, 0u);
      EXPECT_GE(at_target.flushes, 1u);
    }
    EXPECT_EQ(at_target.writes, written + (row.nozero ? zeroed : 0));
    EXPECT_EQ(at_target.zeros, row.nozero ? 0 : zeroed);
    EXPECT_EQ(at_target.freeing_zeros, at_target.zeros);  // each may free its range
    // Every connection that wrote is flushed once; verify writes nothing.
    EXPECT_LE(at_target.flushes, mend ? row.workers : 0);
    if (row.workers == 1) {
      EXPECT_EQ(at_target.flushes, mend ? 1u : 0u);
    }
  }
}

// The banner of a mend of size bytes between the two names, marks included.
std::string mend_banner(const std::string& source, const std::string& target, uint64_t size) {
  return source + " (skip 0 bytes) -> " + target + " (seek 0 bytes)\nSource size is " + std::to_string(size) +
         " and dst size is " + std::to_string(size) + ".\nMend " + std::to_string(size) + " bytes (" +
         std::to_string(size / MiB) + ".00MiB)\n";
}

std::string block_line(const char* verb, uint64_t at) {
  return std::string(verb) + ": block at target byte " + std::to_string(at) + " (1048576 bytes)\n";
}

// After a failed mend: a mend over a fresh server makes the target hold
// the image, writing what the failure left, and verify finds them equal.
void expect_mend_again_makes_equal(const std::string& source, const std::string& target_file,
                                   const std::string& image) {
  server_guard again;
  START_OR_FAIL(again, start_nbdkit(&again.server, {"file", target_file}));
  run_result mended = zerohop_mend({source, again.server.uri, "0", "3"});
  EXPECT_EQ(mended.status, 0) << mended.out;
  EXPECT_TRUE(read_file(target_file) == image) << "the target does not hold the image";
  run_result verified = zerohop_verify({source, again.server.uri, "0", "2"});
  EXPECT_EQ(verified.status, 0) << verified.out;
}

// Each refusal ends the worker at its block, after the lines of the blocks
// before it, while the requests after it are on their way.
TEST(NbdPair, ARefusedRequestEndsMendAtItsBlockAndAMendAgainMakesTheTargetEqual) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  // Blocks 0 to 2 are to be zeroed, by the server's own request, the rest
  // written.
  std::string image = numbered_blocks(8);
  image.replace(0, 3 * MiB, 3 * MiB, '\0');
  const std::string zeroed = block_line("Zeroed", 0) + block_line("Zeroed", MiB) + block_line("Zeroed", 2 * MiB);
  struct refusal_row {
    const char* name;
    std::vector<std::string> source_serve;  // the source's server, refusing; none: the source is the file
    std::vector<std::string> target_serve;  // with @ for the file's name
    std::string lines;                      // after the banner, with the URIs as @
    unsigned zeros, flushes;                // at the target's server: a connection that sent any is flushed
  } rows[] = {
      {"a write", {}, {"--filter=error", "file", "@", "error-pwrite=EIO", "error-pwrite-rate=100%"},
       zeroed + "Error: cannot write target `@' at byte 3145728: nbd_aio_command_completed: write: command failed: "
                "Input/output error\nMended: 0 of 4 blocks written, 3 zeroed, 0 already equal, in T seconds (R/s)\n",
       3, 1},
      {"a zeroing", {}, {"--filter=error", "file", "@", "error-zero=EIO", "error-zero-rate=100%"},
       "Error: cannot zero target `@' at byte 0: nbd_aio_command_completed: write-zeroes: command failed: "
       "Input/output error\nMended: 0 of 1 blocks written, 0 zeroed, 0 already equal, in T seconds (R/s)\n",
       3, 1},  // the blocks after it were on their way
      {"a read of the target", {}, {"--filter=error", "file", "@", "error-pread=EIO", "error-pread-rate=100%"},
       "Error: cannot read target `@' at byte 0: nbd_aio_command_completed: read: command failed: Input/output error\n"
       "Mended: 0 of 0 blocks written, 0 zeroed, 0 already equal, in T seconds (R/s)\n",
       0, 0},
      {"a flush",
       {},
       {"eval", "get_size=stat -L -c %s @", "can_write=exit 0", "can_flush=exit 0",
        "pread=dd if=@ skip=$4 count=$3 iflag=skip_bytes,count_bytes status=none",
        "pwrite=dd of=@ seek=$4 oflag=seek_bytes conv=notrunc status=none",
        "flush=echo EIO refused by the test server >&2; exit 1"},
       zeroed + block_line("Wrote", 3 * MiB) + block_line("Wrote", 5 * MiB) + block_line("Wrote", 6 * MiB) +
           block_line("Wrote", 7 * MiB) +
           "Error: failed to flush target `@': nbd_flush: flush: command failed: Input/output error\n"
           "Mended: 4 of 8 blocks written, 3 zeroed, 1 already equal, in T seconds (R/s)\n",
       0, 1},  // a plugin without zeroing: zeros are written
      {"a read of the source at block 5, with the write of block 3 on its way",
       {"sh", NBD_TEST_PLUGIN, "file=@", "fail=5242880"},
       {"file", "@"},
       zeroed + block_line("Wrote", 3 * MiB) +
           "Error: cannot read source `@' at byte 5242880: nbd_aio_command_completed: read: command failed: "
           "Input/output error\nMended: 1 of 5 blocks written, 3 zeroed, 1 already equal, in T seconds (R/s)\n",
       3, 1},
  };
  for (const refusal_row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(dir / "src", image);
    // Block 4 is equal already: it is told, and counted, only after block 3.
    std::string old = random_bytes(8 * MiB, 193);
    old.replace(4 * MiB, MiB, image, 4 * MiB, MiB);
    write_file(dir / "dst", old);
    server_guard source, target;
    std::string source_name = dir / "src", source_mark;
    if (!row.source_serve.empty()) {
      std::vector<std::string> serve = row.source_serve;
      for (std::string& arg : serve) arg = replace_all(arg, "@", dir / "src");
      START_OR_FAIL(source, start_nbdkit(&source.server, serve));
      source_name = source.server.uri;
      source_mark = " (NBD)";
    }
    std::vector<std::string> serve = row.target_serve;
    for (std::string& arg : serve) arg = replace_all(arg, "@", dir / "dst");
    START_OR_FAIL(target, start_nbdkit(&target.server, serve, true));
    const std::string uri = target.server.uri;
    run_result r = zerohop_mend({source_name, uri, "0", "1"});
    nbd_requests requests = count_nbd_requests(target.server.log);
    stop_nbd_server(&source.server);
    stop_nbd_server(&target.server);
    EXPECT_EQ(r.status, 1);
    std::string lines = row.lines;
    if (!row.source_serve.empty()) lines = replace_all(lines, "source `@'", "source `" + source_name + "'");
    EXPECT_EQ(timeless(r.out),
              mend_banner(source_name + source_mark, uri + " (NBD)", 8 * MiB) + replace_all(lines, "@", uri));
    EXPECT_EQ(requests.zeros, row.zeros);
    EXPECT_EQ(requests.flushes, row.flushes);
    EXPECT_GE(requests.reads, 4u) << "the reads after the refused block were on their way";
    expect_mend_again_makes_equal(dir / "src", dir / "dst", image);
  }
}

TEST(NbdPair, AServerKilledMidMendEndsItAtTheBlockItDidNotAnswerAndAMendAgainMakesTheTargetEqual) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  const std::string image = numbered_blocks(32);
  write_file(dir / "src", image);
  write_file(dir / "dst", std::string(32 * MiB, '\0'));
  server_guard server;
  START_OR_FAIL(server,
                start_nbdkit(&server.server, {"--filter=delay", "file", dir / "dst", "delay-write=50ms"}, true));
  const std::string uri = server.server.uri;
  run_result r;
  std::thread mend([&] { r = zerohop_mend({dir / "src", uri, "0", "1"}); });
  // Killed once its sixth write has come.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (count_nbd_requests(server.server.log).writes < 6 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(server.server.pid, SIGKILL);
  mend.join();
  stop_nbd_server(&server.server);
  EXPECT_EQ(r.status, 1);
  std::string lines = mend_banner(dir / "src", uri + " (NBD)", 32 * MiB);
  uint64_t written = 0;
  for (std::string next = block_line("Wrote", 0); r.out.compare(lines.size(), next.size(), next) == 0;
       next = block_line("Wrote", ++written * MiB))
    lines += next;
  ASSERT_LT(written, 32u) << r.out;
  // The dead connection fails the block's write, or the read of it that
  // was on its way; its end says nothing more.
  std::smatch failure;
  std::string rest = r.out.substr(lines.size());
  EXPECT_TRUE(std::regex_match(rest, failure, std::regex("Error: cannot (read|write) target `" +
                                                          std::regex_replace(uri, std::regex("[.?+/]"), "\\$&") +
                                                          "' at byte ([0-9]+): [^\n]+\nMended: [^\n]+\n")))
      << r.out;
  if (!failure.empty()) {
    EXPECT_EQ(failure[2], std::to_string(written * MiB));
  }
  EXPECT_NE(rest.find("Mended: " + std::to_string(written) + " of " + std::to_string(written + 1) + " blocks written"),
            std::string::npos)
      << r.out;
  std::string target = read_file(dir / "dst");
  EXPECT_TRUE(target.compare(0, written * MiB, image, 0, written * MiB) == 0);
  expect_mend_again_makes_equal(dir / "src", dir / "dst", image);
}

TEST(NbdPair, EightWorkersOfVerifyKeepAtLeast24ReadsAtEachServer) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  // 8 blocks a worker. A worker asks for its first blocks of both exports
  // before it waits for any: both servers are held at once, until each has
  // 24 reads, then let go.
  const std::string image = random_bytes(64 * MiB, 194);
  write_file(dir / "src", image);
  write_file(dir / "dst", image);
  server_guard source, target;
  for (auto [guard, file] : {std::pair{&source, dir / "src"}, std::pair{&target, dir / "dst"}}) {
    START_OR_FAIL(*guard, start_nbdkit(&guard->server, {"-r", "file", file}, true, true));
    ASSERT_TRUE(pause_nbd_server(&guard->server));
  }
  bool resumed;
  run_options watched;
  watched.signal_when = resume_once_held({&source.server, &target.server}, 24, &resumed);
  run_result r = zerohop_verify({source.server.uri, target.server.uri, "0", "8"}, watched);
  EXPECT_TRUE(resumed);
  EXPECT_EQ(r.status, 0) << r.out;
  for (server_guard* guard : {&source, &target}) {
    nbd_requests requests = count_nbd_requests(guard->server.log);
    EXPECT_EQ(requests.reads, 64u);
    EXPECT_GE(requests.peak, 24u);
    EXPECT_LE(requests.peak, 32u);
  }
}

TEST(NbdPair, AnExportThatCannotBeReachedOrWouldBeOverwrittenBeforeItIsReadIsRefusedBeforeTheBanner) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  write_file(dir / "file", numbered_blocks(2));
  server_guard server;
  START_OR_FAIL(server, start_nbdkit(&server.server, {"memory", "4M"}));
  const std::string uri = server.server.uri, nowhere = "nbd+unix:///?socket=" + dir / "no-socket";
  const std::string overlap = "Error: Source and target are the same file, and the copy would overwrite bytes of it "
                              "before reading them\n";
  struct refusal_row {
    bool mend;
    std::vector<std::string> args;
    int status;
    std::string out;
  } rows[] = {
      {false, {dir / "file", nowhere}, 2,
       "Failed to open target `" + nowhere + "': nbd_connect_uri: connect: No such file or directory\n"},
      {false, {nowhere, dir / "file"}, 2,
       "Failed to open source `" + nowhere + "': nbd_connect_uri: connect: No such file or directory\n"},
      {true, {dir / "file", nowhere}, 1,
       "Failed to open target `" + nowhere + "': nbd_connect_uri: connect: No such file or directory\n"},
      {true, {uri, uri, "2M", "1", "0", "1M"}, 1, overlap},
  };
  for (const refusal_row& row : rows) {
    run_result r = row.mend ? zerohop_mend(row.args) : zerohop_verify(row.args);
    EXPECT_EQ(r.status, row.status) << r.out;
    EXPECT_EQ(r.out, row.out);
  }
  // In place, one export is its own image.
  run_result in_place = zerohop_mend({uri, uri, "2M", "2", "1M", "1M"});
  EXPECT_EQ(in_place.status, 0) << in_place.out;
  EXPECT_NE(in_place.out.find("Mended: 0 of 2 blocks written, 0 zeroed, 2 already equal"), std::string::npos)
      << in_place.out;
}

// A device read and written with O_DIRECT, in whole logical blocks of 4096
// bytes, on one side and an export on the other: an image that ends inside
// a logical block is merged into the device's own bytes past it.
TEST(NbdPair, ADeviceOfLargeLogicalBlocksOnEitherSideOfAnExport) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  std::string image = random_bytes(6 * MiB, 195);
  image.replace(2 * MiB, MiB, MiB, '\0');
  write_file(dir / "src", image);
  const std::string old = random_bytes(8 * MiB, 196);
  write_file(dir / "disk", old);
  loop_device dev(dir / "disk", "--sector-size 4096 --direct-io=on");
  SKIP_WITHOUT(dev);
  const uint64_t size = 5 * MiB + 1000;
  server_guard source;
  START_OR_FAIL(source, start_nbdkit(&source.server, {"-r", "file", dir / "src"}));
  const std::string uri = source.server.uri, part = std::to_string(size);
  run_result differs = zerohop_verify({uri, dev.path, part, "3"});
  EXPECT_EQ(differs.status, 1) << differs.out;
  run_result mended = zerohop_mend({uri, dev.path, part, "3"});
  EXPECT_EQ(mended.status, 0) << mended.out;
  EXPECT_NE(mended.out.find(uri + " (NBD) (skip 0 bytes) -> " + dev.path + " (O_DIRECT) (seek 0 bytes)\n"),
            std::string::npos)
      << mended.out;
  EXPECT_NE(mended.out.find("Mended: 5 of 6 blocks written, 1 zeroed, 0 already equal"), std::string::npos)
      << mended.out;
  std::string expected = old;
  expected.replace(0, size, image, 0, size);
  EXPECT_TRUE(read_file(dev.path) == expected) << "the device differs";
  run_result same = zerohop_verify({uri, dev.path, part, "3"});
  EXPECT_EQ(same.status, 0) << same.out;

  // The device as the source of an export.
  write_file(dir / "dst", old);
  server_guard target;
  START_OR_FAIL(target, start_nbdkit(&target.server, {"file", dir / "dst"}));
  run_result onto = zerohop_mend({dev.path, target.server.uri, "7M", "2", "4096", "1M"});
  EXPECT_EQ(onto.status, 0) << onto.out;
  std::string mended_export = old;
  mended_export.replace(MiB, 7 * MiB, expected, 4096, 7 * MiB);
  EXPECT_TRUE(read_file(dir / "dst") == mended_export) << "the export differs";
  run_result checked = zerohop_verify({dev.path, target.server.uri, "7M", "2", "4096", "1M"});
  EXPECT_EQ(checked.status, 0) << checked.out;
}

// An export that is shorter for the worker than it was at the setup's look:
// the block that runs past its end names the byte where it ends.
TEST(NbdPair, AnExportShorterThanWhenItWasSizedEndsTheRangeAtItsOwnLastByte) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  const std::string image = numbered_blocks(3);
  write_file(dir / "src", image);
  write_file(dir / "dst", image);
  // The first connection, the setup's, is told 3 MiB; each after it 2.5 MiB.
  write_file(dir / "plugin.sh", "#!/bin/sh\ncase \"$1\" in\n"
                                "  get_size) [ -e \"$tmpdir/sized\" ] && echo 2621440 && exit 0\n"
                                "    touch \"$tmpdir/sized\"; echo 3145728 ;;\n"
                                "  pread) dd if=" + dir / "dst" +
                                " skip=\"$4\" count=\"$3\" iflag=skip_bytes,count_bytes status=none ;;\n"
                                "  *) exit 2 ;;\nesac\n");
  ASSERT_EQ(chmod((dir / "plugin.sh").c_str(), 0700), 0);
  server_guard server;
  START_OR_FAIL(server, start_nbdkit(&server.server, {"-r", "sh", dir / "plugin.sh"}));
  run_result r = zerohop_verify({dir / "src", server.server.uri, "0", "1"});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("Error: target `" + server.server.uri + "' ends at byte 2621440, inside the range\n"),
            std::string::npos)
      << r.out;
}

// Without the server's zeroing, a block of zeros is written from a buffer
// that earlier blocks' writes used: it still goes out as zeros.
TEST(NbdPair, MendWritesZerosFromAReusedBufferWhereTheServerCannotZero) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  const std::string image = numbered_blocks(6) + std::string(2 * MiB, '\0');
  write_file(dir / "src", image);
  write_file(dir / "dst", random_bytes(image.size(), 95));
  server_guard server;
  START_OR_FAIL(server, start_nbdkit(&server.server, {"--filter=nozero", "file", dir / "dst"}));
  run_result r = zerohop_mend({dir / "src", server.server.uri, "0", "1"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(dir / "dst") == image) << "the target does not hold the image";
}

// A stream that fills the export to its last byte: its last block, a short
// one ending where the export ends, is read like every other.
TEST(NbdPair, AStreamVerifiedOntoAnExportOfItsOwnSizeReachesTheExportsLastByte) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  const std::string image = numbered_blocks(3) + std::string(300, '\7');
  write_file(dir / "dst", image);
  server_guard server;
  START_OR_FAIL(server, start_nbdkit(&server.server, {"-r", "file", dir / "dst"}));
  fed_stream feed(image, {65536});
  run_result r = zerohop_verify({feed.path, server.server.uri, "0", "2"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Identical: " + std::to_string(image.size()) + " bytes compared in "), std::string::npos)
      << r.out;
}

TEST(NbdPair, VerifyReadsAQcow2ImageServedReadOnlyTakingItsUnallocatedClustersUnread) {
  NEEDS_NBD_PROGRAM("qemu-nbd");
  NEEDS_NBD_PROGRAM("qemu-img");
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  // The image's size is a whole number of its sectors.
  std::string image = source_image();
  image.resize(12 * MiB + 512, '\0');
  write_holed(dir / "raw", image);
  ASSERT_EQ(std::system(("qemu-img convert -q -f raw -O qcow2 " + dir / "raw" + " " + dir / "image.qcow2").c_str()),
            0);
  write_file(dir / "copy", image);
  // nbdkit in front of qemu-nbd counts the reads that reach it.
  server_guard qemu, proxy;
  START_OR_FAIL(qemu, start_qemu_nbd(&qemu.server, dir / "image.qcow2", "qcow2", true));
  START_OR_FAIL(proxy, start_nbdkit(&proxy.server, {"-r", "nbd", "socket=" + qemu.server.socket}, true));
  const std::string uri = proxy.server.uri;
  run_result same = zerohop_verify({uri, dir / "copy", "0", "3"});
  EXPECT_EQ(same.status, 0) << same.out;
  EXPECT_NE(same.out.find("Identical: " + std::to_string(image.size()) + " bytes compared in "), std::string::npos)
      << same.out;
  // Blocks 0, 3, 5, 9, 11 and the tail hold data: the others are no cluster of the image.
  EXPECT_EQ(count_nbd_requests(proxy.server.log).reads, 6u);

  std::string changed = image;
  changed[7 * MiB + 12345] = 1;  // inside an unallocated cluster
  write_file(dir / "copy", changed);
  run_result differs = zerohop_verify({uri, dir / "copy", "0", "3"});
  EXPECT_EQ(differs.status, 1) << differs.out;
  EXPECT_NE(differs.out.find("Differs: block at target byte 7340032 (1048576 bytes), first difference at byte " +
                             std::to_string(7 * MiB + 12345) + "\n"),
            std::string::npos)
      << differs.out;
  // As the target: verify reads it, mend is refused before the banner.
  write_file(dir / "copy", image);
  run_result as_target = zerohop_verify({dir / "copy", uri, "0", "2"});
  EXPECT_EQ(as_target.status, 0) << as_target.out;
  run_result refused = zerohop_mend({dir / "copy", uri, "0", "2"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "Failed to open target `" + uri + "': the server offers the export read-only\n");
}

}  // namespace
