// SPDX-License-Identifier: MIT
// The workers of zerohop-verify and zerohop-mend: one thread per range,
// each walking both sides block by block, started, watched on a terminal
// and joined by the dispatch. A stream has no ranges: its one reader
// (stream_reader.hpp) takes it into a ring of blocks (stream_ring.hpp),
// and each worker takes the next block in stream order and treats it at
// its own place (stream_walk.hpp).
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "pair_reader.hpp"
#include "dispatch.hpp"

struct copy_settings;
struct copy_plan;

// What a program does with each block of both sides: returns 0, or -1
// after a message, which ends the worker.
struct pair_job;
typedef int (*block_step)(pair_job& job, pair_reader* pair, const block_view& view);

// One record per worker. The dispatch fills the inputs before it creates
// the thread; the worker fills the outputs, which the driver reads after
// the join.
struct pair_job {
  pair_paths paths;  // the command-line arguments, never owned, and how to open them
  // The range, or for a stream the ring its blocks come from (the range is
  // then empty, at the skip and the seek), and the worker's counter.
  worker_slot slot;
  block_step step;  // what is done with each block
  pthread_t thread;
  uint64_t done;     // bytes compared or mended: the range, or a stream's blocks this worker took
  uint64_t blocks;   // blocks looked at
  uint64_t differing;         // zerohop-verify: blocks whose bytes differ
  uint64_t first_difference;  // and the lowest target position that differs; UINT64_MAX for none
  uint64_t written;  // zerohop-mend: blocks written
  uint64_t zeroed;   // blocks made zero
  uint64_t equal;    // blocks that were equal already
  int result;        // 0, or -1 when the range could not be done: the thread's result
};

// The thread body: opens both paths, and takes the range block by block,
// or the stream's blocks from the ring, to job.step, publishing the bytes
// done after each. Its argument is the worker's pair_job; its result 0, or
// -1 when the range could not be done.
void* pair_worker(void* arg);

// For a stream, opens it once and starts the ring's reader on it with the
// skip and the copy size; starts one worker per record of the dispatch's
// job array, on a small stack (small_thread_stack), with step for each
// block, draws the progress line, which begins with verb, while they run
// when standard error is a terminal, and joins them all. *end is when the
// last one finished. A failed thread call ends the process at once.
// Returns 0; for a stream without a size, 1 when it goes on past the room;
// -1 after a line where the stream could not be set up, or be asked
// whether it goes on.
int run_pair_workers(dispatch* d, const copy_settings& settings, const copy_plan& plan, block_step step,
                     const char* verb, timespec* end);
