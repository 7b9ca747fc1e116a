// SPDX-License-Identifier: MIT
// The compare worker of zerohop-verify: one thread comparing one byte range
// of the source with the same-sized range of the target, block by block,
// with a helper of its own that reads the target where a side is a device.
#pragma once

#include <pthread.h>

#include <cstdint>

// One record per worker. The driver fills the inputs before it creates the
// thread; the worker fills the outputs. done and finished are also read
// while the worker runs, for the progress line, and are accessed atomically.
struct compare_job {
  const char* source_path;  // the command-line arguments, never owned
  const char* target_path;
  int source_direct;  // non-zero: a block device, read with O_DIRECT
  int target_direct;
  int source_stream;  // non-zero: the source cannot seek and is read in order
  // Non-zero: a stream without a size, whose end may come inside the range
  // (the image ends there) or after it (then one more read tells).
  int source_may_end;
  uint64_t length;
  uint64_t source_offset;
  uint64_t target_offset;
  pthread_t thread;
  uint64_t done;              // bytes compared so far
  int finished;               // 1 once the worker is done
  uint64_t compared;          // bytes compared: the range, or less where the stream ended
  int goes_on;                // 1: the stream still had bytes past the range
  uint64_t blocks;            // blocks compared
  uint64_t differing;         // blocks whose bytes differ
  uint64_t first_difference;  // lowest target position that differs; UINT64_MAX for none
  int result;                 // 0, or -1 when the range could not be compared
};

// Thread start routine; arg is the worker's own compare_job. Prints one
// "Differs:" line for each block whose bytes differ, and a line naming the
// path and the reason when it cannot compare. Returns nullptr.
void* compare_worker(void* arg);

// The first i below count at which a[i] != b[i], or count.
uint64_t first_difference(const unsigned char* a, const unsigned char* b, uint64_t count);

// The first i below count at which block[i] != 0, or count.
uint64_t first_nonzero(const unsigned char* block, uint64_t count);
