// SPDX-License-Identifier: MIT
// The NBD pieces against real servers: nbdkit (memory, an sh plugin that
// answers late or refuses, filters) and qemu-nbd over a qcow2 image, each
// on a Unix socket of its own.
#include <fcntl.h>
#include <libnbd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "nbd_endpoint.hpp"
#include "nbd_extents.hpp"
#include "nbd_server.hpp"
#include "nbd_window.hpp"

namespace {

// A test's own temporary directory, removed however the test ends.
struct scratch_dir {
  std::string path = make_server_dir();
  ~scratch_dir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// Runs a command line; true when it exits 0.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

TEST(NbdUri, TellsTheSchemesNbdConnectUriReadsFromPaths) {
  struct row {
    const char* operand;
    bool uri;
  } rows[] = {
      {"nbd://host/export", true},        {"nbds://host:10809/", true},
      {"nbd+unix:///?socket=/s", true},   {"nbds+unix://alice@/?socket=/s", true},
      {"nbd+vsock://2:10809/", true},     {"nbds+vsock://2/", true},
      {"./nbd://host/export", false},     {"nbd:/host", false},
      {"NBD://host/", false},             {"nbd+tcp://host/", false},
      {"/dev/nbd0", false},               {"image.nbd", false},
      {"nbds+vsock:/2/", false},          {"nbd+unix:/?socket=/s", false},
      {"", false},                        {"nbd", false},
  };
  for (const row& r : rows) EXPECT_EQ(is_nbd_uri(r.operand), r.uri) << r.operand;
}

// What the handshake tells, for exports that differ in what they offer.
TEST(NbdProbe, FillsTheFactsOfEachKindOfExport) {
  NEEDS_NBD_PROGRAM("nbdkit");
  NEEDS_NBD_PROGRAM("qemu-nbd");
  NEEDS_NBD_PROGRAM("qemu-img");
  scratch_dir scratch;
  const std::string& dir = scratch.path;
  ASSERT_FALSE(dir.empty());
  std::string qcow2 = dir + "/disk.qcow2";
  ASSERT_TRUE(run("qemu-img create -q -f qcow2 " + qcow2 + " 8G"));

  struct row {
    const char* name;
    std::vector<std::string> nbdkit;  // empty: qemu-nbd serves the qcow2 image read-only
    nbd_facts facts;                  // size, read-only, multi-conn, block status, zero, fast zero, flush, trim
  } rows[] = {
      {"memory", {"memory", "16M"}, {16 * MiB, false, true, true, true, true, true, true}},
      {"read-only memory", {"-r", "memory", "3M"}, {3 * MiB, true, true, true, false, false, true, false}},
      {"no structured replies, no zeroing",
       {"--no-sr", "--filter=nozero", "memory", "5M"},
       {5 * MiB, false, true, false, false, false, true, true}},
      {"one connection, zeroing emulated and never fast",
       {"--filter=multi-conn", "--filter=nozero", "memory", "4M", "multi-conn-mode=disable", "zeromode=emulate",
        "fastzeromode=none"},
       {4 * MiB, false, false, true, true, false, true, true}},
      {"a plugin that can only read",
       {"eval", "get_size=echo 1048576", "pread=dd if=/dev/zero count=$3 iflag=count_bytes status=none"},
       {MiB, true, false, true, false, false, false, false}},
      {"qcow2 read-only", {}, {8192 * MiB, true, true, true, false, false, true, false}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    server_guard guard;
    bool started = r.nbdkit.empty() ? start_qemu_nbd(&guard.server, qcow2, "qcow2", true)
                                    : start_nbdkit(&guard.server, r.nbdkit);
    START_OR_FAIL(guard, started);
    nbd_facts facts{};
    nbd_failure failure{};
    ASSERT_TRUE(probe_nbd(guard.server.uri.c_str(), &facts, &failure)) << failure.text;
    EXPECT_EQ(facts.size, r.facts.size);
    EXPECT_EQ(facts.read_only, r.facts.read_only);
    EXPECT_EQ(facts.can_multi_conn, r.facts.can_multi_conn);
    EXPECT_EQ(facts.block_status, r.facts.block_status);
    EXPECT_EQ(facts.can_zero, r.facts.can_zero);
    EXPECT_EQ(facts.can_fast_zero, r.facts.can_fast_zero);
    EXPECT_EQ(facts.can_flush, r.facts.can_flush);
    EXPECT_EQ(facts.can_trim, r.facts.can_trim);
  }
}

// A failed connection says what libnbd says, and no key's content: not
// when the server wants another key, not when the key file is unreadable.
TEST(NbdProbe, AFailedConnectionGivesLibnbdsText) {
  NEEDS_NBD_PROGRAM("nbdkit");
  scratch_dir scratch;
  const std::string& dir = scratch.path;
  ASSERT_FALSE(dir.empty());
  nbd_facts facts{};
  nbd_failure failure{};
  std::string missing = "nbd+unix:///?socket=" + dir + "/nothing";
  EXPECT_FALSE(probe_nbd(missing.c_str(), &facts, &failure));
  EXPECT_EQ(failure.error, ENOENT);
  EXPECT_STREQ(failure.text, "nbd_connect_uri: connect: No such file or directory");
  EXPECT_EQ(connect_nbd(missing.c_str(), false, &failure), nullptr);
  EXPECT_STREQ(failure.text, "nbd_connect_uri: connect: No such file or directory");

  const std::string server_key = "0123456789abcdef0123456789abcdef";
  const std::string client_key = "fedcba9876543210fedcba9876543210";
  write_file(dir + "/server.psk", "alice:" + server_key + "\n");
  write_file(dir + "/client.psk", "alice:" + client_key + "\n");
  write_file(dir + "/right.psk", "alice:" + server_key + "\n");
  server_guard guard;
  START_OR_FAIL(guard, start_nbdkit(&guard.server, {"--tls=require", "--tls-psk=" + dir + "/server.psk", "memory", "1M"}));
  std::string tls = "nbds+unix://alice@/?socket=" + guard.server.socket + "&tls-psk-file=";
  ASSERT_TRUE(probe_nbd((tls + dir + "/right.psk").c_str(), &facts, &failure)) << failure.text;
  EXPECT_EQ(facts.size, MiB);
  for (const std::string& key_file : {dir + "/client.psk", dir + "/right.psk.missing"}) {
    SCOPED_TRACE(key_file);
    failure = {};
    EXPECT_FALSE(probe_nbd((tls + key_file).c_str(), &facts, &failure));
    EXPECT_NE(failure.error, 0);
    const std::string text = failure.text;
    EXPECT_EQ(text.rfind("nbd_connect_uri: ", 0), 0u) << text;
    EXPECT_EQ(text.find(server_key), std::string::npos) << text;
    EXPECT_EQ(text.find(client_key), std::string::npos) << text;
  }
  // A plain connection to a server that requires TLS is refused too.
  std::string plain = "nbd+unix:///?socket=" + guard.server.socket;
  EXPECT_FALSE(probe_nbd(plain.c_str(), &facts, &failure));
  EXPECT_STRNE(failure.text, "");
}

namespace {

// Fills a block's buffer with the byte of its number and submits its write.
void submit_numbered_write(nbd_window* window, unsigned block) {
  std::memset(next_nbd_buffer(window), static_cast<int>(block + 1), MiB);
  ASSERT_TRUE(submit_nbd_write(window, block * MiB, MiB));
}

bool all_bytes(const unsigned char* data, size_t length, unsigned char byte) {
  for (size_t i = 0; i < length; i++) {
    if (data[i] != byte) return false;
  }
  return true;
}

}  // namespace

// Block 0's answer waits for block 3's: the window still hands block 0 first.
TEST(NbdWindow, RetiresInSubmissionOrderWhenTheServerAnswersOutOfOrder) {
  NEEDS_NBD_PROGRAM("nbdkit");
  server_guard guard;
  scratch_dir scratch;
  const std::string& dir = scratch.path;
  ASSERT_FALSE(dir.empty());
  write_file(dir + "/disk", numbered_blocks(4));
  START_OR_FAIL(guard, start_nbdkit(&guard.server, {"sh", NBD_TEST_PLUGIN, "file=" + dir + "/disk", "late=0",
                                             "after=" + std::to_string(3 * MiB)},
                             true));
  nbd_failure failure{};
  nbd_handle* handle = connect_nbd(guard.server.uri.c_str(), false, &failure);
  ASSERT_NE(handle, nullptr) << failure.text;
  nbd_window window{};
  ASSERT_TRUE(open_nbd_window(&window, handle, 4));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(window.buffers) % 4096, 0u);
  for (unsigned b = 0; b < 4; b++) ASSERT_TRUE(submit_nbd_read(&window, b * MiB, MiB));
  EXPECT_TRUE(nbd_window_full(&window));
  EXPECT_FALSE(submit_nbd_read(&window, 0, MiB));
  for (unsigned b = 0; b < 4; b++) {
    nbd_retired retired{};
    ASSERT_TRUE(retire_oldest_nbd(&window, &retired));
    EXPECT_EQ(retired.kind, nbd_request::read);
    EXPECT_EQ(retired.offset, b * MiB);
    EXPECT_EQ(retired.length, MiB);
    EXPECT_EQ(retired.error, 0) << retired.text;
    EXPECT_TRUE(all_bytes(retired.data, MiB, static_cast<unsigned char>(b + 1))) << "block " << b;
  }
  nbd_retired none{};
  EXPECT_FALSE(retire_oldest_nbd(&window, &none));
  close_nbd_window(&window);
  close_nbd(handle);
  nbd_requests requests = count_nbd_requests(guard.server.log);
  EXPECT_EQ(requests.reads, 4u);
  EXPECT_GE(requests.peak, 2u);  // block 0 was still at the server when block 3 came
}

// A refused write and a request libnbd refuses before sending each retire
// in their own slot, with their offsets, between blocks that succeed.
TEST(NbdWindow, RetiresAFailureAtItsOwnSlot) {
  NEEDS_NBD_PROGRAM("nbdkit");
  server_guard guard;
  scratch_dir scratch;
  const std::string& dir = scratch.path;
  ASSERT_FALSE(dir.empty());
  write_file(dir + "/disk", std::string(4 * MiB, '\0'));
  START_OR_FAIL(guard, start_nbdkit(&guard.server, {"sh", NBD_TEST_PLUGIN, "file=" + dir + "/disk",
                                             "late=" + std::to_string(MiB), "after=" + std::to_string(3 * MiB),
                                             "fail=" + std::to_string(MiB)}));
  nbd_failure failure{};
  nbd_handle* handle = connect_nbd(guard.server.uri.c_str(), false, &failure);
  ASSERT_NE(handle, nullptr) << failure.text;
  nbd_window window{};
  ASSERT_TRUE(open_nbd_window(&window, handle, 4));
  submit_numbered_write(&window, 0);
  submit_numbered_write(&window, 1);
  ASSERT_TRUE(submit_nbd_write(&window, 4 * MiB, MiB));  // past the end
  submit_numbered_write(&window, 3);
  struct want {
    uint64_t offset;
    int error;
  } wants[] = {{0, 0}, {MiB, EIO}, {4 * MiB, ENOSPC}, {3 * MiB, 0}};
  for (const want& w : wants) {
    nbd_retired retired{};
    ASSERT_TRUE(retire_oldest_nbd(&window, &retired));
    EXPECT_EQ(retired.offset, w.offset);
    EXPECT_EQ(retired.error, w.error) << retired.offset << ": " << retired.text;
    EXPECT_EQ(retired.text[0] == '\0', w.error == 0) << retired.text;
  }
  // The slots that held the failures hold none once used again.
  for (unsigned b : {0u, 2u, 3u}) ASSERT_TRUE(submit_nbd_read(&window, b * MiB, MiB));
  for (unsigned b : {0u, 2u, 3u}) {
    nbd_retired retired{};
    ASSERT_TRUE(retire_oldest_nbd(&window, &retired));
    EXPECT_EQ(retired.offset, b * MiB);
    EXPECT_EQ(retired.error, 0) << "block " << b;
  }
  close_nbd_window(&window);
  close_nbd(handle);
  std::string disk = read_file(dir + "/disk");
  EXPECT_EQ(disk, std::string(MiB, '\1') + std::string(2 * MiB, '\0') + std::string(MiB, '\4'));
}

// Writes, a zeroing and a flush, then reads, through a window smaller than
// the run: each lands where it was sent, and the server saw them all.
TEST(NbdWindow, WritesZeroesFlushesAndReadsOnMemory) {
  NEEDS_NBD_PROGRAM("nbdkit");
  server_guard guard;
  START_OR_FAIL(guard, start_nbdkit(&guard.server, {"memory", "8M"}, true));
  nbd_failure failure{};
  nbd_handle* handle = connect_nbd(guard.server.uri.c_str(), false, &failure);
  ASSERT_NE(handle, nullptr) << failure.text;
  nbd_window window{};
  ASSERT_TRUE(open_nbd_window(&window, handle, 3));
  nbd_retired retired{};
  std::vector<uint64_t> retired_offsets;
  auto make_room = [&] {
    if (!nbd_window_full(&window)) return;
    ASSERT_TRUE(retire_oldest_nbd(&window, &retired));
    EXPECT_EQ(retired.error, 0) << retired.text;
    retired_offsets.push_back(retired.offset);
  };
  for (unsigned b = 0; b < 6; b++) {
    make_room();
    submit_numbered_write(&window, b);
  }
  make_room();
  ASSERT_TRUE(submit_nbd_zero(&window, 2 * MiB, MiB, 0));
  make_room();
  ASSERT_TRUE(submit_nbd_flush(&window));
  while (retire_oldest_nbd(&window, &retired)) {
    EXPECT_EQ(retired.error, 0) << retired.text;
    retired_offsets.push_back(retired.offset);
  }
  EXPECT_EQ(retired_offsets, (std::vector<uint64_t>{0, MiB, 2 * MiB, 3 * MiB, 4 * MiB, 5 * MiB, 2 * MiB, 0}));
  for (unsigned b = 0; b < 6; b++) {
    ASSERT_TRUE(submit_nbd_read(&window, b * MiB, MiB));
    if (nbd_window_full(&window) || b == 5) {
      // Retire all so that each buffer is checked before it is reused.
      while (retire_oldest_nbd(&window, &retired)) {
        unsigned block = static_cast<unsigned>(retired.offset / MiB);
        EXPECT_EQ(retired.error, 0) << retired.text;
        EXPECT_TRUE(all_bytes(retired.data, MiB, block == 2 ? 0 : static_cast<unsigned char>(block + 1)))
            << "block " << block;
      }
    }
  }
  close_nbd_window(&window);
  close_nbd(handle);
  nbd_requests requests = count_nbd_requests(guard.server.log);
  EXPECT_EQ(requests.writes, 6u);
  EXPECT_EQ(requests.zeros, 1u);
  EXPECT_EQ(requests.flushes, 1u);
  EXPECT_EQ(requests.reads, 6u);
  EXPECT_LE(requests.peak, 3u);  // never more than the window's depth
}

// A server that goes away with requests in flight: each retires with a
// failure, in order, and a request on the dead connection too.
TEST(NbdWindow, AConnectionThatDropsFailsWhatWasInFlight) {
  NEEDS_NBD_PROGRAM("nbdkit");
  server_guard guard;
  START_OR_FAIL(guard, start_nbdkit(&guard.server, {"--filter=delay", "memory", "4M", "delay-read=60"}));
  nbd_failure failure{};
  nbd_handle* handle = connect_nbd(guard.server.uri.c_str(), false, &failure);
  ASSERT_NE(handle, nullptr) << failure.text;
  nbd_window window{};
  ASSERT_TRUE(open_nbd_window(&window, handle, 4));
  ASSERT_TRUE(submit_nbd_read(&window, 0, MiB));
  ASSERT_TRUE(submit_nbd_read(&window, MiB, MiB));
  kill(guard.server.pid, SIGKILL);
  nbd_retired retired{};
  for (uint64_t offset : {uint64_t{0}, MiB}) {
    ASSERT_TRUE(retire_oldest_nbd(&window, &retired));
    EXPECT_EQ(retired.offset, offset);
    EXPECT_NE(retired.error, 0);
    EXPECT_STRNE(retired.text, "");
  }
  ASSERT_TRUE(submit_nbd_read(&window, 2 * MiB, MiB));
  ASSERT_TRUE(retire_oldest_nbd(&window, &retired));
  EXPECT_EQ(retired.offset, 2 * MiB);
  EXPECT_NE(retired.error, 0);
  EXPECT_STRNE(retired.text, "");
  close_nbd_window(&window);
  close_nbd(handle);
}

namespace {

// The blocks below end whose map says they read as zero.
std::string zero_blocks(nbd_zero_map* map, unsigned blocks) {
  std::string seen;
  for (unsigned b = 0; b < blocks; b++) seen += nbd_range_reads_zero(map, b * MiB, MiB) ? 'Z' : 'D';
  return seen;
}

}  // namespace

// qemu-nbd's map of a qcow2 image: unallocated and zero clusters read as
// zero; data clusters do not, not even one holding zeros, nor a block
// with a single data cluster in it.
TEST(NbdExtents, AQcow2ImageReadsAsZeroWhereItsClustersHoldNoData) {
  NEEDS_NBD_PROGRAM("qemu-nbd");
  NEEDS_NBD_PROGRAM("qemu-img");
  NEEDS_NBD_PROGRAM("qemu-io");
  scratch_dir scratch;
  const std::string& dir = scratch.path;
  ASSERT_FALSE(dir.empty());
  std::string image = dir + "/disk.qcow2";
  ASSERT_TRUE(run("qemu-img create -q -f qcow2 " + image + " 8M"));
  ASSERT_TRUE(run("qemu-io -f qcow2 -c 'write -P 0xab 1M 1M' -c 'write -P 0xcd 3M 64k' -c 'write -P 0 5M 1M'"
                  " -c 'write -z 6M 1M' -c 'write -P 0xef 7M 1M' " + image));
  server_guard guard;
  START_OR_FAIL(guard, start_qemu_nbd(&guard.server, image, "qcow2", true));
  nbd_failure failure{};
  nbd_handle* handle = connect_nbd(guard.server.uri.c_str(), true, &failure);
  ASSERT_NE(handle, nullptr) << failure.text;
  nbd_zero_map map = make_nbd_zero_map(handle, true, 8 * MiB);
  EXPECT_EQ(zero_blocks(&map, 8), "ZDZDZDZD");
  EXPECT_FALSE(nbd_range_reads_zero(&map, 3 * MiB, 65536));
  EXPECT_TRUE(nbd_range_reads_zero(&map, 3 * MiB + 65536, MiB - 65536));
  EXPECT_TRUE(nbd_range_reads_zero(&map, 4 * MiB, 4096));
  EXPECT_FALSE(nbd_range_reads_zero(&map, 2 * MiB + 65536, MiB));  // its last 64 KiB are data
  EXPECT_FALSE(nbd_range_reads_zero(&map, 7 * MiB + MiB / 2, MiB));  // past the end
  EXPECT_TRUE(map.enabled);
  // A map that ends early never says zero past its end.
  nbd_zero_map shorter = make_nbd_zero_map(handle, true, 4 * MiB + 4096);
  EXPECT_EQ(zero_blocks(&shorter, 8), "ZDZDDDDD");
  // A query on a connection that is gone turns a fresh map off.
  stop_nbd_server(&guard.server);
  nbd_zero_map gone = make_nbd_zero_map(handle, true, 8 * MiB);
  EXPECT_FALSE(nbd_range_reads_zero(&gone, 0, MiB));
  EXPECT_FALSE(gone.enabled);
  close_nbd(handle);
}

// The memory plugin's map across windows: one block status request answers
// each window of blocks, and a server without block status is read whole
// without being asked.
TEST(NbdExtents, TheMemoryPluginsMapTakesOneRequestAWindow) {
  NEEDS_NBD_PROGRAM("nbdkit");
  const unsigned blocks = 160;
  static_assert(64 * MiB == nbd_status_window);
  std::string want(blocks, 'Z');
  for (unsigned b : {2u, 9u, 63u, 64u, 100u, 159u}) want[b] = 'D';
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "with block status" : "without block status");
    server_guard guard;
    std::vector<std::string> args{"memory", std::to_string(blocks) + "M"};
    if (!offered) args.insert(args.begin(), "--no-sr");
    START_OR_FAIL(guard, start_nbdkit(&guard.server, args, true));
    nbd_failure failure{};
    nbd_handle* handle = connect_nbd(guard.server.uri.c_str(), true, &failure);
    ASSERT_NE(handle, nullptr) << failure.text;
    std::string data(4096, 'x');
    for (unsigned b = 0; b < blocks; b++) {
      // Block 100's data is one page in its middle.
      if (want[b] != 'D') continue;
      EXPECT_EQ(nbd_pwrite(handle, data.data(), data.size(), b * MiB + (b == 100 ? MiB / 2 : 0), 0), 0);
    }
    EXPECT_EQ(nbd_can_meta_context(handle, LIBNBD_CONTEXT_BASE_ALLOCATION), offered ? 1 : 0);
    nbd_zero_map map = make_nbd_zero_map(handle, offered, blocks * MiB);
    EXPECT_EQ(zero_blocks(&map, blocks), offered ? want : std::string(blocks, 'D'));
    close_nbd(handle);
    nbd_requests requests = count_nbd_requests(guard.server.log);
    EXPECT_EQ(requests.extents, offered ? 3u : 0u);  // [0, 64), [64, 128), [128, 160) MiB
    EXPECT_EQ(requests.reads, 0u);
  }
}

// A server that answers each query with less than was asked, in pieces of
// 384 KiB of alternating kinds: a block whose answer ends inside it is
// asked about again, and the zero pieces inside a block make one run.
TEST(NbdExtents, ShortAnswersAreAskedAgainAndPiecesJoined) {
  NEEDS_NBD_PROGRAM("nbdkit");
  scratch_dir scratch;
  const std::string& dir = scratch.path;
  ASSERT_FALSE(dir.empty());
  write_file(dir + "/disk", std::string(4 * MiB, '\0'));
  server_guard guard;
  START_OR_FAIL(guard, start_nbdkit(&guard.server, {"sh", NBD_TEST_PLUGIN, "file=" + dir + "/disk", "extent=393216"},
                                    true));
  nbd_failure failure{};
  nbd_handle* handle = connect_nbd(guard.server.uri.c_str(), true, &failure);
  ASSERT_NE(handle, nullptr) << failure.text;
  nbd_zero_map map = make_nbd_zero_map(handle, true, 4 * MiB);
  EXPECT_EQ(zero_blocks(&map, 4), "ZZZZ");
  close_nbd(handle);
  // Each answer (four pieces at most) ends inside the next block: one query a block.
  EXPECT_EQ(count_nbd_requests(guard.server.log).extents, 4u);
  // A map that ends inside a piece says nothing past its end, though the
  // server's piece runs on past it.
  handle = connect_nbd(guard.server.uri.c_str(), true, &failure);
  ASSERT_NE(handle, nullptr);
  nbd_zero_map shorter = make_nbd_zero_map(handle, true, 2560 * 1024);
  EXPECT_TRUE(nbd_range_reads_zero(&shorter, 2304 * 1024, 256 * 1024));
  EXPECT_FALSE(nbd_range_reads_zero(&shorter, 2304 * 1024, 393216));
  close_nbd(handle);
}

// An answer with more zero runs than the map holds: blocks 0 to 23 have
// data in the first 4 KiB of each 64 KiB (384 runs between), blocks 24 to
// 63 none but block 40. Past the runs that fit the map knows nothing, so
// a block there is asked about again rather than read or taken as data.
TEST(NbdExtents, AnAnswerWithMoreRunsThanTheMapHoldsIsAskedAgainPastThem) {
  NEEDS_NBD_PROGRAM("nbdkit");
  const unsigned blocks = 64, striped = 24;
  static_assert(striped * (MiB / 65536) > nbd_zero_runs);
  server_guard guard;
  START_OR_FAIL(guard, start_nbdkit(&guard.server, {"memory", std::to_string(blocks) + "M"}, true));
  nbd_failure failure{};
  nbd_handle* handle = connect_nbd(guard.server.uri.c_str(), true, &failure);
  ASSERT_NE(handle, nullptr) << failure.text;
  std::string data(4096, 'x');
  for (uint64_t at = 0; at < striped * MiB; at += 65536) ASSERT_EQ(nbd_pwrite(handle, data.data(), data.size(), at, 0), 0);
  ASSERT_EQ(nbd_pwrite(handle, data.data(), data.size(), 40 * MiB, 0), 0);
  std::string want = std::string(striped, 'D') + std::string(blocks - striped, 'Z');
  want[40] = 'D';
  nbd_zero_map map = make_nbd_zero_map(handle, true, blocks * MiB);
  EXPECT_EQ(zero_blocks(&map, blocks), want);
  // The second half of each 64 KiB of the striped blocks, before and past
  // the runs that fit.
  for (unsigned b : {1u, 20u, 23u}) {
    EXPECT_TRUE(nbd_range_reads_zero(&map, b * MiB + 32768, 32768)) << "block " << b;
    EXPECT_FALSE(nbd_range_reads_zero(&map, b * MiB + 65536, 32768)) << "block " << b;
  }
  EXPECT_TRUE(map.enabled);
  close_nbd(handle);
  EXPECT_EQ(count_nbd_requests(guard.server.log).reads, 0u);
}
