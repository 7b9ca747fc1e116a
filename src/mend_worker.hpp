// SPDX-License-Identifier: MIT
// The mend worker of zerohop-mend: one thread making one byte range of the
// target equal to the same-sized range of the source, writing only the
// blocks that differ.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "terminal_progress.hpp"

// One record per worker. The driver fills the inputs before it creates the
// thread; the worker fills the outputs, which the driver reads after the
// join.
struct mend_job {
  const char* source_path;  // the command-line arguments, never owned
  const char* target_path;
  int source_direct;  // non-zero: a block device, read with O_DIRECT
  int target_direct;
  int source_stream;   // non-zero: the source cannot seek and is read in order
  int source_may_end;  // non-zero: a stream without a size, which may end inside the range
  uint64_t length;
  uint64_t source_offset;
  uint64_t target_offset;
  progress_counter* counter;  // where the worker publishes the bytes looked at
  progress_wait* finish;      // told when the worker ends
  pthread_t thread;
  uint64_t blocks;   // blocks looked at
  uint64_t written;  // blocks written
  uint64_t zeroed;   // blocks made zero
  uint64_t equal;    // blocks that were equal already
  uint64_t mended;   // bytes looked at: the range, or less where the stream ended
  int goes_on;       // 1: the stream still had bytes past the range
  int result;        // 0, or -1 when the range could not be mended
};

// Thread start routine; arg is the worker's own mend_job. Prints a line for
// each block it writes or zeroes, and one naming the side, the path, the
// byte and the reason when it fails. Returns nullptr.
void* mend_worker(void* arg);
