// SPDX-License-Identifier: MIT
// libFuzzer target: the stream ring driven through random sequences of
// take, finish and fail by up to four workers, against a model of what the
// stream's bytes, the skip and the limit make of it. The first bytes of the
// input give the ring and the stream, each further byte one worker's next
// move: a take where it holds no block, else a finish, or a fail.
//
// One thread plays every worker, so nothing here waits on the order of
// threads: a take waits only for the reader, which fills the blocks in
// order whatever the workers do, and a move that would wait for another
// worker (a take whose slot an older block still holds, a look at the
// failure's order past blocks still held) is left out or made later.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stream_ring.hpp"

namespace {

const uint64_t most_stream = 7 * block_size + 600000;
unsigned char pattern[most_stream];

[[noreturn]] void wrong(const char* what, unsigned long long got, unsigned long long want) {
  std::fprintf(stderr, "stream ring: %s: %llu, the model says %llu\n", what, got, want);
  std::abort();
}

void expect(bool ok, const char* what) {
  if (!ok) wrong(what, 0, 1);
}

void expect_eq(unsigned long long got, unsigned long long want, const char* what) {
  if (got != want) wrong(what, got, want);
}

// Reads the input byte by byte, zeros past its end.
struct input {
  const uint8_t* data;
  size_t size;
  size_t at;
};

uint8_t next_byte(input* in) { return in->at < in->size ? in->data[in->at++] : 0; }

// k whole blocks and a few bytes more or less (never below 0).
uint64_t blocks_and_bytes(uint8_t blocks, uint8_t bytes, unsigned most_blocks) {
  int64_t delta = static_cast<int8_t>(bytes) * 4099;
  int64_t v = static_cast<int64_t>((blocks % (most_blocks + 1)) * block_size) + delta;
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// What the reader makes of the stream: its blocks, and how it ends.
struct model_block {
  size_t request, length;
};

struct model {
  std::vector<model_block> blocks;
  bool end_is_failure;  // the next take after the blocks hands a failure
  int error;            // its errno, 0 for an early end
  uint64_t position;    // where the reader ended
  bool at_limit;        // it took the limit
};

model model_of(uint64_t length, bool unreadable, const stream_ring_settings& s) {
  model m{};
  if (unreadable) {
    // The first read fails, in the skip or in block 0, unless nothing is read.
    m.end_is_failure = s.skip > 0 || s.limit > 0;
    m.at_limit = !m.end_is_failure;
    m.error = EISDIR;
    return m;
  }
  if (length < s.skip) {
    m.position = length;
    m.end_is_failure = s.limit_is_size;
    return m;
  }
  uint64_t after = length - s.skip;
  for (uint64_t offset = 0;; offset += block_size) {
    if (offset >= s.limit) {
      m.at_limit = true;
      m.position = s.skip + s.limit;
      return m;
    }
    uint64_t request = std::min<uint64_t>(block_size, s.limit - offset);
    uint64_t came = after > offset ? std::min(request, after - offset) : 0;
    if (came > 0) m.blocks.push_back({static_cast<size_t>(request), static_cast<size_t>(came)});
    if (came < request) {
      m.position = s.skip + offset + came;
      m.end_is_failure = s.limit_is_size;
      return m;
    }
  }
}

const uint64_t none = UINT64_MAX;

struct worker_hand {
  bool holds;
  stream_block block;
};

struct run {
  stream_ring* ring;
  const stream_ring_settings* settings;
  const model* m;
  uint64_t taken = 0;          // blocks handed out
  bool stopped = false;        // a failure stopped the ring
  bool end_handed = false;
  uint64_t first_failed = none;
  uint64_t treated = 0;
  std::vector<bool> finished;  // by index
  worker_hand hands[4] = {};
};

// Whether every block below index is finished: looking at the failure's
// order then waits for no one.
bool all_finished_below(const run& r, uint64_t index) {
  for (uint64_t i = 0; i < index && i < r.finished.size(); i++)
    if (!r.finished[i]) return false;
  return true;
}

void check_order(run& r, uint64_t index) {
  if (r.first_failed < index || all_finished_below(r, index))
    expect_eq(first_failure_in_order(r.ring, index), r.first_failed >= index, "first failure in order");
}

// A take by the worker: a block, the end, or a failure at the end, as the
// model says. Returns whether it took a block.
bool take(run& r, int w) {
  stream_block block;
  stream_take got = take_stream_block(r.ring, &block);
  bool at_end = r.taken == r.m->blocks.size();
  if (r.stopped || (at_end && (!r.m->end_is_failure || r.end_handed))) {
    expect_eq(got, stream_no_more, "take after the end or a stop");
    return false;
  }
  uint64_t k = r.taken;
  if (at_end) {
    expect_eq(got, r.m->error != 0 ? stream_read_failed : stream_ended_early, "take at a failed end");
    expect_eq(block.index, k, "the failed end's index");
    expect_eq(block.error, static_cast<unsigned long long>(r.m->error), "the failed end's errno");
    expect_eq(block.position, r.m->position, "the failed end's position");
    r.end_handed = true;
    r.stopped = true;
    r.first_failed = std::min(r.first_failed, k);
    check_order(r, k);
    return false;
  }
  expect_eq(got, stream_block_taken, "take of a block");
  const model_block& want = r.m->blocks[k];
  expect_eq(block.index, k, "index");
  expect_eq(block.offset, k * block_size, "offset");
  expect_eq(block.request, want.request, "request");
  expect_eq(block.length, want.length, "length");
  expect_eq(block.stream_ended, want.length < want.request, "stream ended inside");
  expect(std::memcmp(block.bytes, pattern + r.settings->skip + k * block_size, block.length) == 0, "the block's bytes");
  r.taken++;
  r.finished.push_back(false);
  r.hands[w] = {true, block};
  return true;
}

void finish(run& r, int w, bool failed) {
  worker_hand& hand = r.hands[w];
  // Scribbled over, as a worker may: the reader refills the slot anyway.
  std::memset(hand.block.bytes, 0xee, 64);
  finish_stream_block(r.ring, hand.block, failed);
  hand.holds = false;
  r.finished[hand.block.index] = true;
  if (failed) {
    r.stopped = true;
    r.first_failed = std::min(r.first_failed, hand.block.index);
    check_order(r, hand.block.index);
  } else {
    r.treated += hand.block.length;
  }
  expect_eq(stream_bytes_treated(r.ring), r.treated, "bytes treated");
}

// The oldest block still held, or none.
uint64_t oldest_held(const run& r, int workers) {
  uint64_t oldest = none;
  for (int w = 0; w < workers; w++)
    if (r.hands[w].holds) oldest = std::min(oldest, r.hands[w].block.index);
  return oldest;
}

// A take that would wait for a slot an older block holds finishes that block first.
void take_in_turn(run& r, int w, int workers) {
  uint64_t oldest = oldest_held(r, workers);
  if (oldest != none && r.taken >= oldest + static_cast<uint64_t>(r.ring->slot_count)) {
    for (int o = 0; o < workers; o++)
      if (r.hands[o].holds && r.hands[o].block.index == oldest) finish(r, o, false);
  }
  take(r, w);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (uint64_t i = 0; i < most_stream; i++) pattern[i] = static_cast<unsigned char>((i * 131) ^ (i >> 13));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input in = {data, size, 0};
  stream_ring_settings settings{};
  settings.workers = 1 + next_byte(&in) % 4;
  uint8_t skip_blocks = next_byte(&in), skip_bytes = next_byte(&in);
  uint8_t length_blocks = next_byte(&in), length_bytes = next_byte(&in);
  uint8_t limit_blocks = next_byte(&in), limit_bytes = next_byte(&in);
  uint8_t flags = next_byte(&in);
  settings.skip = blocks_and_bytes(skip_blocks, skip_bytes, 2);
  uint64_t length = blocks_and_bytes(length_blocks, length_bytes, 7);
  settings.limit = (flags & 4) != 0 ? uint64_t{1} << 40 : blocks_and_bytes(limit_blocks, limit_bytes, 6);
  settings.limit_is_size = (flags & 1) != 0;
  bool unreadable = (flags & 0x70) == 0x70;  // a directory: its read fails

  int fd;
  if (unreadable) {
    fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    fd = memfd_create("stream", MFD_CLOEXEC);
    expect(fd >= 0 && write(fd, pattern, length) == static_cast<ssize_t>(length), "the stream's file");
    expect(lseek(fd, 0, SEEK_SET) == 0, "the stream's start");
  }
  expect(fd >= 0, "the stream's descriptor");
  stream_ring ring;
  expect(open_stream_ring(&ring, fd, settings) == 0, "open_stream_ring");

  const model m = model_of(length, unreadable, settings);
  run r;
  r.ring = &ring;
  r.settings = &settings;
  r.m = &m;
  const int workers = settings.workers;
  while (in.at < in.size) {
    uint8_t move = next_byte(&in);
    int w = (move >> 2) % workers;
    if (!r.hands[w].holds)
      take_in_turn(r, w, workers);
    else
      finish(r, w, (move & 3) == 3);
  }
  // The workers finish what they hold and take on to the end.
  for (int w = 0; w < workers; w++)
    if (r.hands[w].holds) finish(r, w, false);
  while (take(r, 0)) finish(r, 0, false);

  int goes_on = stream_goes_on(&ring);
  int want = r.stopped || !m.at_limit ? 0 : unreadable ? -1 : length > settings.skip + settings.limit ? 1 : 0;
  expect_eq(static_cast<unsigned long long>(goes_on + 1), static_cast<unsigned long long>(want + 1),
            "stream goes on (plus one)");
  close_stream_ring(&ring);
  close(fd);
  return 0;
}
