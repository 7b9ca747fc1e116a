// SPDX-License-Identifier: MIT
#include "worker.hpp"

#include "all_zero.hpp"
#include "block_progress.hpp"
#include "clock.hpp"
#include "copy_end.hpp"
#include "huge_buffer.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Blocks taken from a source hole, one after another, whose move of the
// target is still owed: the worker moves the target once for all of them.
struct hole_run {
  uint64_t blocks;
  uint64_t bytes;          // the move owed
  uint64_t first_total;    // total_read when the run began
  uint64_t first_skipped;  // skipped when the run began
};

// Everything a worker holds, so that one clean-up can release exactly what
// is still open or allocated, however the run ended. The blocks on their
// way are slots head to tail, in block order: those before staged have
// been read and handed to the target, and head's is the next to be told.
struct worker_state {
  copy_end source{};
  copy_end target{};
  void* allocation = nullptr;
  size_t allocation_size = 0;
  size_t depth = 1;  // blocks on their way at most
  block_slot slots[nbd_depth]{};
  uint64_t head = 0, staged = 0, tail = 0;  // counted from the range's first block
  bool stopped = false;  // a block failed: none after it is begun
  uint64_t total_read = 0;  // bytes of the blocks begun
  hole_run run{};
  progress_batch batch{};  // the lines of the run's blocks
};

// Highest multiple of block_size at or below block_size bytes past the
// allocation's start: 1 MiB of the allocation, aligned for O_DIRECT.
unsigned char* transfer_window(void* allocation) {
  uintptr_t past = reinterpret_cast<uintptr_t>(allocation) + block_size;
  return reinterpret_cast<unsigned char*>(past - past % block_size);
}

// The worker's one allocation: its slots' windows lie one after another
// inside it, aligned for direct I/O, and the larger part of the rest holds
// the text of the progress batch: all of the first MiB where the
// allocation lies on a 2 MiB boundary, as it usually does, and never less
// than half a MiB. Only hole runs write to it, so a dense copy never
// touches its pages. Returns 0, or -1 with errno set.
int allocate_slots(worker_state& st) {
  st.allocation_size = (st.depth + 1) * block_size;
  if (st.allocation_size % huge_page_size != 0) st.allocation_size += block_size;
  st.allocation = map_huge_buffer(st.allocation_size);
  if (st.allocation == nullptr) return -1;
  unsigned char* start = static_cast<unsigned char*>(st.allocation);
  unsigned char* window = transfer_window(st.allocation);
  for (size_t i = 0; i < st.depth; i++) st.slots[i].bytes = window + i * block_size;
  size_t before = static_cast<size_t>(window - start);
  size_t after = st.allocation_size - before - static_cast<size_t>(st.depth * block_size);
  if (before >= after)
    start_batch(&st.batch, reinterpret_cast<char*>(start), before);
  else
    start_batch(&st.batch, reinterpret_cast<char*>(window + st.depth * block_size), after);
  return 0;
}

block_slot& slot_of(worker_state& st, uint64_t block) { return st.slots[block % st.depth]; }

// Takes the block of request bytes at the copy's position as the zeros of
// a source hole: the target's move is owed, and its line waits in the batch.
void add_to_hole_run(const copy_job& job, worker_state& st, size_t request) {
  if (st.run.blocks == 0) {
    st.run.first_total = st.total_read;
    st.run.first_skipped = *job.skipped_out;
  }
  st.run.blocks++;
  st.run.bytes += request;
  st.total_read += request;
  *job.skipped_out += 1;
  add_progress(&st.batch, request, st.total_read, *job.skipped_out, *job.written_out);
}

// Moves the target past the pending hole run and hands its lines over. One
// move stands for one per block. Where the system refuses it, the run is
// redone block by block, so that the copy fails at the very block whose own
// move is refused, after the lines of the blocks before it and no more:
// where the limit lies (a device's end, a file system's largest position)
// is the system's to say. Only with no block on its way. Returns 0, or -1
// after a message.
int end_hole_run(const copy_job& job, worker_state& st) {
  if (st.run.blocks == 0) return 0;
  hole_run run = st.run;
  st.run = hole_run{};
  copy_end& target = st.target;
  if (target.ops->move(&target, run.bytes) >= 0) {
    hand_over(&st.batch, run.blocks);
    publish_progress(job.progress, st.total_read);
    return 0;
  }
  uint64_t position = run.first_total;
  for (uint64_t done = 0; done < run.blocks; done++) {
    uint64_t left = job.length - position;
    uint64_t count = left < block_size ? left : block_size;
    if (target.ops->move(&target, count) < 0) {
      int error = errno;
      hand_over(&st.batch, done);
      *job.skipped_out = run.first_skipped + done;
      std::printf("Worker: failed to seek in target: %s\n", std::strerror(error));
      return -1;
    }
    position += count;
  }
  hand_over(&st.batch, run.blocks);
  publish_progress(job.progress, st.total_read);
  return 0;
}

// Begins the next block of request bytes: its read is made or sent.
void begin_block(worker_state& st, size_t request) {
  block_slot& slot = slot_of(st, st.tail++);
  slot.at = st.total_read;
  slot.request = request;
  slot.count = 0;
  slot.read_cookie = slot.write_cookie = 0;
  slot.zero = slot.failed = false;
  slot.short_read = -1;
  st.source.ops->read(&st.source, &slot);
  if (slot.failed) st.stopped = true;
  st.total_read += slot.count;
}

// Begins blocks while there is room for them, and takes blocks inside a
// source hole as a run, once every block before the run has been told.
// Returns 0, or -1 after a message.
int begin_blocks(const copy_job& job, worker_state& st) {
  while (!st.stopped && st.tail - st.head < st.depth) {
    uint64_t left = job.length - st.total_read;
    size_t request = static_cast<size_t>(left < block_size ? left : block_size);
    if (request == 0) return 0;
    // A block inside a hole of the source is the zeros a read would return.
    if (st.source.ops->in_hole(&st.source, st.total_read, request)) {
      if (st.run.blocks == 0 && st.head != st.tail) return 0;
      add_to_hole_run(job, st, request);
      if (batch_full(st.batch) && end_hole_run(job, st) < 0) return -1;
      continue;
    }
    // The run's lines and move come before anything this block does or says.
    if (end_hole_run(job, st) < 0) return -1;
    begin_block(st, request);
  }
  return 0;
}

// The next block to stage has its read answered: where it holds data, its
// write is made or sent, else the target moves past it.
void stage_block(worker_state& st) {
  block_slot& slot = slot_of(st, st.staged);
  if (!slot.failed && slot.read_cookie != 0 &&
      nbd_request_done(&st.source, slot.read_cookie, true, &st.target, "read()", st.source.offset + slot.at,
                       slot.message) < 0) {
    slot.failed = true;
    slot.short_read = -1;
  }
  slot.read_cookie = 0;
  if (!slot.failed) {
    // Told now where no block before it is left to tell, as a file's read
    // tells it, else with its line.
    if (slot.short_read >= 0 && st.head == st.staged) {
      std::printf("Worker: INFO: read only %d%% of requested size.\n", slot.short_read);
      slot.short_read = -1;
    }
    slot.zero = is_all_zero(slot.bytes, slot.count);
    st.target.ops->write(&st.target, &slot);
  }
  if (slot.failed) st.stopped = true;
  st.staged++;
}

// Tells the head's block, if it is done, or once it is where wait is set:
// its line and its count, or its failure. Returns 1 when it was told, 0
// when it is still on its way, -1 after its failure.
int tell_block(const copy_job& job, worker_state& st, bool wait) {
  block_slot& slot = slot_of(st, st.head);
  if (!slot.failed && slot.write_cookie != 0) {
    int done = nbd_request_done(&st.target, slot.write_cookie, wait, &st.source, "write()",
                                st.target.offset + slot.at, slot.message);
    if (done == 0) return 0;
    if (done < 0) slot.failed = true;
  }
  slot.write_cookie = 0;
  st.head++;
  if (slot.short_read >= 0) std::printf("Worker: INFO: read only %d%% of requested size.\n", slot.short_read);
  if (slot.failed) {
    std::printf("%s", slot.message);
    return -1;
  }
  *(slot.zero ? job.skipped_out : job.written_out) += 1;
  print_progress(slot.request, slot.at + slot.count, *job.skipped_out, *job.written_out);
  publish_progress(job.progress, slot.at + slot.count);
  return 1;
}

// Copies the range block by block, with up to depth blocks on their way,
// each told in block order. Returns 0 when the whole range is done, -1
// after a message.
int copy_blocks(const copy_job& job, worker_state& st) {
  for (;;) {
    if (begin_blocks(job, st) < 0) return -1;
    int told;
    while (st.head < st.staged && (told = tell_block(job, st, false)) != 0)
      if (told < 0) return -1;
    if (st.head == st.tail) {
      if (job.length == st.total_read) return end_hole_run(job, st);
      continue;
    }
    if (st.staged < st.tail)
      stage_block(st);
    else if (tell_block(job, st, true) < 0)
      return -1;
  }
}

// Opens, positions, copies and closes; the caller releases what is left.
int run_worker(const copy_job& job, worker_state& st) {
  st.source = make_copy_end(job.source_nbd != 0, job.source_path, job.source_offset, job.length, job.source_direct != 0);
  st.target = make_copy_end(job.target_nbd != 0, job.target_path, job.target_offset, job.length, job.target_direct != 0);
  if (st.source.ops->open(&st.source, true) < 0 || st.target.ops->open(&st.target, false) < 0) return -1;
  if (st.source.ops->asynchronous || st.target.ops->asynchronous) st.depth = nbd_depth;
  if (allocate_slots(st) < 0) {
    std::printf("Worker: cannot allocate buffer: %s\n", std::strerror(errno));
    return -1;
  }

  timespec start;
  if (read_worker_clock(&start) < 0) return -1;
  if (st.source.ops->position(&st.source, true) < 0 || st.target.ops->position(&st.target, false) < 0) return -1;
  if (copy_blocks(job, st) < 0) return -1;

  int target_closed = st.target.ops->close(&st.target);
  int close_errno = errno;
  st.source.ops->close(&st.source);
  return finish_worker_run(job, target_closed, close_errno, start);
}

}  // namespace

int finish_worker_run(const copy_job& job, int target_closed, int close_errno, const timespec& start) {
  // The close of the target is where a file system may report data it
  // could not store; such a range has not been copied.
  if (target_closed < 0) {
    std::printf("Worker: failed to close target: %s\n", std::strerror(close_errno));
    return -1;
  }
  timespec end;
  if (read_worker_clock(&end) < 0) return -1;
  *job.time_out = ts_diff(end, start);
  return 0;
}

int read_worker_clock(timespec* t) {
  if (clock_gettime(CLOCK_MONOTONIC, t) == 0) return 0;
  std::printf("Worker: failed to retrieve time: %s\n", std::strerror(errno));
  return -1;
}

void* copy_worker(void* arg) {
  // Only the input fields are read: thread creation may still be storing
  // the handle into this record's thread field.
  const copy_job& job = *static_cast<const copy_job*>(arg);
  worker_state st;
  int result = run_worker(job, st);

  std::putchar('\n');
  // A connection goes before the buffers its requests may still fill.
  if (st.target.fd >= 0 || st.target.nbd != nullptr) st.target.ops->close(&st.target);
  if (st.source.fd >= 0 || st.source.nbd != nullptr) st.source.ops->close(&st.source);
  if (st.allocation != nullptr) unmap_huge_buffer(st.allocation, st.allocation_size);
  worker_finished(job.finish);
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
