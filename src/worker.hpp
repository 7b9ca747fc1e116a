// SPDX-License-Identifier: MIT
// The copy worker: one thread copying one byte range of the source onto the
// same-sized range of the target, block by block. The target is already
// zero, so a block that is all zero, or lies in a hole of the source, is
// moved over instead of written.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "copy_limits.hpp"
#include "dispatch.hpp"

struct stream_ring;

// One record per worker. The driver fills the inputs (source_path to
// skipped_out, and progress to target_logical) before it creates the thread
// and reads the outputs after the join. The worker writes its outputs
// through the three output pointers, publishes its count through progress
// and tells its end through finish; a stream's worker also counts its
// bytes in length.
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
  size_t target_logical;
  // Non-zero: the path is an NBD URI, reached through the worker's own
  // connection.
  int source_nbd;
  int target_nbd;
};

// Writes the count bytes at bytes to fd: at the file position where at is
// null, else at *at; calls again after a short write for the rest, with
// the INFO line. Returns 0, or -1 with the failure's message in message,
// which has failure_text_bytes (console.hpp) of room.
int write_whole(int fd, const unsigned char* bytes, size_t count, const uint64_t* at, char* message);

// The worker's clock reading into *t. Returns 0, or -1 after "Worker:
// failed to retrieve time: ...".
int read_worker_clock(timespec* t);

// The end of every worker's run, a range's or a stream's, whatever its
// ends, once they are closed: target_closed and close_errno are the
// target's close, where a file system may report data it could not store.
// Stores the seconds since start through job.time_out. Returns 0, or -1
// after "Worker: failed to close target: ..." or the clock's line.
int finish_worker_run(const copy_job& job, int target_closed, int close_errno, const timespec& start);

// A stream worker's end: closes the target's descriptor and the source's
// where it is given (source_fd may be null), then finish_worker_run.
int end_worker_run(const copy_job& job, int* target_fd, int* source_fd, const timespec& start);

// Thread start routine; arg is the worker's own copy_job. Returns 0 or -1
// (sign-extended to pointer width) as the thread result.
void* copy_worker(void* arg);
