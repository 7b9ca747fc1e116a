// SPDX-License-Identifier: MIT
// The workers of zerohop-verify and zerohop-mend: one thread per range,
// each walking both paths block by block, started, watched on a terminal
// and joined the same way by both programs. A stream has no ranges: one
// reader takes it into a ring of blocks (stream_ring.hpp), and each worker
// takes the next block in stream order and treats it at its own place.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "block_pair.hpp"
#include "progress_line.hpp"

struct copy_settings;
struct copy_plan;
struct stream_ring;

// What a program does with each block of both sides: returns 0, or -1
// after a message, which ends the worker.
struct pair_job;
typedef int (*block_step)(pair_job& job, block_pair* pair, const block_view& view);

// One record per worker. The driver fills the inputs before it creates the
// thread; the worker fills the outputs, which the driver reads after the
// join.
struct pair_job {
  pair_paths paths;     // the command-line arguments, never owned, and how to open them
  // A stream: the ring its blocks come from, and the target_offset is the
  // seek. nullptr for a file or a device, which the range below is of.
  stream_ring* ring;
  uint64_t length;
  uint64_t source_offset;
  uint64_t target_offset;
  progress_counter* counter;  // where the worker publishes the bytes it has done
  progress_wait* finish;      // told when the worker ends
  block_step step;            // what is done with each block
  pthread_t thread;
  uint64_t done;     // bytes compared or mended: the range, or a stream's blocks this worker took
  uint64_t blocks;   // blocks looked at
  uint64_t differing;         // zerohop-verify: blocks whose bytes differ
  uint64_t first_difference;  // and the lowest target position that differs; UINT64_MAX for none
  uint64_t written;  // zerohop-mend: blocks written
  uint64_t zeroed;   // blocks made zero
  uint64_t equal;    // blocks that were equal already
  int result;        // 0, or -1 when the range could not be done
};

// How the workers of a program run.
struct pair_work {
  block_step step;
  int target_access;  // O_RDONLY to compare, O_RDWR to mend
  const char* verb;         // the progress line's: "Compared", "Mended"
  int failure_status;       // the exit status when a thread call fails
};

// The thread body: opens both paths, and takes the range block by block,
// or the stream's blocks from the ring, to job.step, publishing the bytes
// done after each. Its argument is the worker's pair_job.
void* pair_worker(void* arg);

// Lays the ranges of the copy in jobs (settings.workers of them, zero-filled),
// or for a stream opens it once and starts the ring's reader on it with the
// skip and the copy size; starts one worker per record, draws the progress
// line while they run when standard error is a terminal, and joins them
// all. *end is when the last one finished. A failed thread call ends the
// process at once. Returns 0; for a stream without a size, 1 when it goes
// on past the room; -1 after a line where the stream could not be set up,
// or be asked whether it goes on.
int run_pair_workers(const copy_settings& settings, const copy_plan& plan, const pair_work& work, pair_job* jobs,
                     timespec* end);
