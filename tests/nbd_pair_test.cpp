// SPDX-License-Identifier: MIT
// zerohop-verify and zerohop-mend with NBD exports as source, target or
// both, served by nbdkit and qemu-nbd on sockets of their own: every run
// is held against the same run between plain files, and the requests the
// server saw are counted by nbdkit's log filter.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "expected_output.hpp"
#include "nbd_server.hpp"
#include "piece_pipe.hpp"

namespace {

struct server_guard {
  nbd_server server;
  ~server_guard() { stop_nbd_server(&server); }
};

#define START_OR_FAIL(guard, ...) \
  ASSERT_TRUE(__VA_ARGS__) << "server did not start: " << read_file((guard).server.errors)

// The output with the last line's time and rate put as T and R.
std::string timeless(const std::string& out) {
  return std::regex_replace(out, std::regex("in [0-9]+\\.[0-9]{4} seconds \\([0-9.]+[KMGT]?i?B/s\\)"),
                            "in T seconds (R/s)");
}

// The lines of an output, sorted: where the workers print theirs is the
// order in which they run.
std::vector<std::string> sorted_lines(const std::string& out) {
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

// Twelve blocks and a tail of 300 bytes: H a hole of the file, Z a block of
// written zeros, D data.
const std::string layout = "DHHDZDHHHDZD";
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
    reads += offset + at >= bytes.size() || bytes.substr(offset + at, length).find_first_not_of('\0') != std::string::npos;
  }
  return reads;
}

enum class side { file, nbd, stream };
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
    SCOPED_TRACE(std::string(mend ? "mend" : "verify") + ", source " + std::to_string(int(row.source)) +
                 ", target " + std::to_string(int(row.target)) + ", workers " + std::to_string(row.workers) +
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
    // Every connection that wrote is flushed once; verify writes nothing.
    EXPECT_LE(at_target.flushes, mend ? row.workers : 0);
    if (row.workers == 1) {
      EXPECT_EQ(at_target.flushes, mend ? 1u : 0u);
    }
  }
}

}  // namespace
