// SPDX-License-Identifier: MIT
// The copy worker: one thread copying one byte range of the source onto the
// same-sized range of the target, block by block, seeking over all-zero blocks.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "copy_limits.hpp"
#include "progress_line.hpp"

struct stream_ring;

// One record per worker. The driver fills the inputs (source_path to
// skipped_out) before it creates the thread and reads the outputs after the
// join; the worker writes only through the three output pointers.
struct copy_job {
  const char* source_path;  // the command-line argument, never owned
  int source_direct;        // non-zero: open the source with O_DIRECT
  const char* target_path;
  int target_direct;
  // Bytes of this worker's range; 0 is allowed. A stream's worker has no
  // range: it stores here the bytes of the blocks it treated.
  uint64_t length;
  uint64_t source_offset;
  uint64_t target_offset;
  double* time_out;        // points at this record's time
  uint64_t* written_out;   // points at this record's written
  uint64_t* skipped_out;   // points at this record's skipped
  pthread_t thread;
  double time;        // elapsed seconds, stored only on success
  uint64_t written;   // blocks written
  uint64_t skipped;   // all-zero blocks seeked over
  int result;         // the thread result: 0 success, -1 failure
  // For the terminal's progress line: where the worker publishes the bytes
  // it has passed, and what it tells when it ends.
  progress_counter* progress;
  progress_wait* finish;
  // A stream source: the ring its blocks come from (nullptr for a file or a
  // device), and the target's logical block size (1 for a file).
  stream_ring* stream;
  uint64_t target_logical;
};

// Thread start routine; arg is the worker's own copy_job. Returns 0 or -1
// (sign-extended to pointer width) as the thread result.
void* copy_worker(void* arg);
