// SPDX-License-Identifier: MIT
// How every program runs its workers: the job array, the ranges laid on
// the block grid (split.hpp), each record filled and its thread started
// before the next is filled, the counts the workers publish and the wait
// for their end, and the joins in index order. A failed thread call ends
// the process at once. The progress line (progress_line.hpp) is drawn from
// the counts while the main thread waits.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "copy_limits.hpp"
#include "split.hpp"

struct copy_settings;
struct copy_plan;
struct stream_ring;

// The bytes one worker has passed, read or skipped, so far, and the bytes
// of its range. Each counter has a cache line of its own, so that a
// worker's stores never slow another worker down. In an array, in static
// storage or on the stack: malloc does not align it.
struct alignas(64) progress_counter {
  uint64_t bytes;
  uint64_t length;  // set by the driver before the worker starts, never changed
};

// Written by its worker alone, after each block or handed-over batch: a
// relaxed store, no lock, as cheap as a plain one. The drawer needs no
// ordering with the worker's other data, only the count.
inline void publish_progress(progress_counter* counter, uint64_t bytes) {
  __atomic_store_n(&counter->bytes, bytes, __ATOMIC_RELAXED);
}

// How the main thread learns that the workers have finished: it sleeps on
// the condition until the last one says so, and draws on its ticks.
struct progress_wait {
  pthread_mutex_t lock;
  pthread_cond_t last_finished;  // on CLOCK_MONOTONIC, signalled when running reaches 0
  int running;                   // workers that have not finished yet
  timespec last_end;             // CLOCK_MONOTONIC time at which the last one finished
  int64_t tick_ns;               // before the first draw and between draws: 100 ms
};

// Before the workers start. Returns 0, or -1 after a message.
int init_progress_wait(progress_wait* wait, int workers);

// Each worker calls this once, at its very end.
void worker_finished(progress_wait* wait);

// What the dispatch hands each record before its worker starts, whatever
// the program.
struct worker_slot {
  // The range: length bytes from source_offset and target_offset. A
  // stream's workers have none: they take its blocks from the ring, with a
  // length of 0 at the skip and the seek.
  uint64_t length;
  uint64_t source_offset;
  uint64_t target_offset;
  progress_counter* progress;  // where the worker publishes the bytes it has done
  progress_wait* finish;       // told when the worker ends
  stream_ring* stream;         // a stream source's ring; nullptr for a file or a device
};

// The stack of a thread that runs little more than system calls, the
// comparison of two buffers and printf: a pair worker, a read-ahead
// helper. At 256 workers the default (8 MiB with glibc) would take 2 GiB
// of a 32-bit address space.
const size_t small_thread_stack = 256 * 1024;

struct dispatch {
  int workers;
  int failure_status;  // the exit status where a thread call fails
  size_t worker_stack;  // the workers' stack size; 0: the default attributes
  uint64_t copy_size;  // the bytes the workers share
  bool total_known;    // false for a stream without a size: the copy size is only the room
  stream_ring* stream;  // set by the driver before the workers start, where the source is a stream
  void* jobs;           // the job array: one zero-filled record per worker
  timespec start;       // when the run began: the report's time runs from here
  copy_range ranges[max_workers];
  progress_counter counters[max_workers];  // the workers' counts
  progress_wait wait;
};

// Allocates the job array (one zero-filled record of job_size bytes per
// worker), lays the ranges, inits the wait and reads the start time; from
// then on an interrupt says that the target may hold part of the image.
// Returns 0, or -1 after a message with nothing held.
int begin_dispatch(dispatch* d, const copy_settings& settings, const copy_plan& plan, size_t job_size,
                   int failure_status);

// Releases the job array.
void end_dispatch(dispatch* d);

// For the report: the seconds from the run's start to *end, or to now
// where end is null, into *seconds, and bytes over them in format_size's
// text, which the caller frees. Returns the text, or null after the
// perror-style message of the call that failed ("clock_gettime",
// "format_size").
char* run_rate(const dispatch& d, uint64_t bytes, const timespec* end, double* seconds);

// Worker i's slot; its counter starts at 0.
worker_slot worker_slot_of(dispatch* d, int i);

// Starts body on job in a thread of its own, its handle in *thread, with a
// stack of d.worker_stack bytes where that is not 0 (and the system takes
// it). Where it cannot, prints "pthread_create for worker thread <i> failed: ..." and
// ends the process at once.
void start_worker(const dispatch& d, int i, pthread_t* thread, void* (*body)(void*), void* job);

// Waits for worker j's thread to end. Returns its result, 0 or -1; where
// the join fails, prints "pthread_join for worker thread <j> failed: ..."
// and ends the process at once.
int join_worker(const dispatch& d, int j, pthread_t thread);

// For a failed thread call: workers run that cannot be stopped cleanly.
// Ends the process at once with status, but lets the message and whatever
// the workers printed reach a pipe or a file first.
[[noreturn]] void end_at_once(int status);

// Fills each record of the job array, of type Job, with fill(record,
// slot) and starts body on it before filling the next, so that workers
// already running work while the later records are filled.
template <typename Job, typename Fill>
void start_workers(dispatch* d, void* (*body)(void*), Fill fill) {
  Job* jobs = static_cast<Job*>(d->jobs);
  for (int i = 0; i < d->workers; i++) {
    fill(jobs[i], worker_slot_of(d, i));
    start_worker(*d, i, &jobs[i].thread, body, &jobs[i]);
  }
}

// Joins the workers in index order and stores each one's result in its
// record.
template <typename Job>
void join_workers(const dispatch& d) {
  Job* jobs = static_cast<Job*>(d.jobs);
  for (int j = 0; j < d.workers; j++) jobs[j].result = join_worker(d, j, jobs[j].thread);
}
