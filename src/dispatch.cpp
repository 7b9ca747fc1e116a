// SPDX-License-Identifier: MIT
#include "dispatch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.hpp"
#include "command_line.hpp"
#include "console.hpp"
#include "interrupt.hpp"
#include "setup.hpp"
#include "sizes.hpp"

// Sets up what a run's workers share, starts and joins their threads, and works out the rate.
// begin_dispatch comes first: it lays the ranges, allocates the job records and prepares the wait
// with its count of running workers. Each worker then gets its range and counter from
// worker_slot_of and its thread from start_worker. worker_finished counts the workers down under
// the wait's lock, and join_worker collects their results.
int init_progress_wait(progress_wait* wait, int workers) {
  pthread_condattr_t attributes;
  int rc = pthread_condattr_init(&attributes);
  if (rc == 0) {
    // Ticks and the end time on the clock that no one can set.
    rc = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(&wait->last_finished, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  if (rc != 0) {
    std::fprintf(stderr, "pthread_cond_init: %s\n", std::strerror(rc));
    return -1;
  }
  rc = pthread_mutex_init(&wait->lock, nullptr);
  if (rc != 0) {
    std::fprintf(stderr, "pthread_mutex_init: %s\n", std::strerror(rc));
    // The condition already exists here, so it is destroyed before -1 tells the caller that
    // nothing is held.
    pthread_cond_destroy(&wait->last_finished);
    return -1;
  }
  wait->running = workers;
  // A defined end where the clock cannot be read, here or at the end.
  if (clock_gettime(CLOCK_MONOTONIC, &wait->last_end) < 0) wait->last_end = {0, 0};
  wait->tick_ns = 100000000;
  return 0;
}

void worker_finished(progress_wait* wait) {
  pthread_mutex_lock(&wait->lock);
  // The count falls under the lock, so one worker alone brings it to 0, and whoever sees 0 under
  // that lock also finds last_end written.
  if (--wait->running == 0) {
    clock_gettime(CLOCK_MONOTONIC, &wait->last_end);
    pthread_cond_signal(&wait->last_finished);
  }
  pthread_mutex_unlock(&wait->lock);
}

int begin_dispatch(dispatch* d, const copy_settings& settings, const copy_plan& plan, size_t job_size,
                   int failure_status) {
  d->workers = settings.workers;
  d->failure_status = failure_status;
  d->worker_stack = 0;
  d->copy_size = plan.copy_size;
  d->total_known = plan.image_known;
  d->stream = nullptr;
  lay_ranges(plan.copy_size, settings.workers, settings.skip, settings.seek, d->ranges);
  // A stream's workers start at the skip and the seek.
  if (plan.source_stream)
    for (int i = 0; i < settings.workers; i++) d->ranges[i] = {0, settings.skip, settings.seek};
  d->jobs = std::calloc(static_cast<size_t>(settings.workers), job_size);
  if (d->jobs == nullptr) {
    perror_clean("calloc");
    return -1;
  }
  if (init_progress_wait(&d->wait, settings.workers) < 0) {
    end_dispatch(d);
    return -1;
  }
  if (clock_gettime(CLOCK_MONOTONIC, &d->start) < 0) {
    perror_clean("clock_gettime");
    // end_dispatch frees the job array alone, so the wait's condition and mutex are destroyed
    // here.
    pthread_cond_destroy(&d->wait.last_finished);
    pthread_mutex_destroy(&d->wait.lock);
    end_dispatch(d);
    return -1;
  }
  // Comes after the last step that can fail, so a setup that gave up never gets here.
  workers_starting();
  return 0;
}

void end_dispatch(dispatch* d) {
  std::free(d->jobs);
  d->jobs = nullptr;
}

char* run_rate(const dispatch& d, uint64_t bytes, const timespec* end, double* seconds) {
  timespec now;
  if (end == nullptr && clock_gettime(CLOCK_MONOTONIC, &now) < 0) {
    perror_clean("clock_gettime");
    return nullptr;
  }
  *seconds = ts_diff(end != nullptr ? *end : now, d.start);
  // Bytes per second: 1048576 bytes in 0.5 seconds give 2097152.
  char* rate = format_size(static_cast<double>(bytes) / *seconds);
  if (rate == nullptr) perror_clean("format_size");
  return rate;
}

worker_slot worker_slot_of(dispatch* d, int i) {
  const copy_range& range = d->ranges[i];
  d->counters[i] = {0, range.length};
  return {range.length, range.source_offset, range.target_offset, &d->counters[i], &d->wait, d->stream};
}

void start_worker(const dispatch& d, int i, pthread_t* thread, void* (*body)(void*), void* job) {
  pthread_attr_t attributes;
  // A stack size that cannot be set is no failure: the thread then starts with the default
  // attributes.
  bool sized = d.worker_stack != 0 && pthread_attr_init(&attributes) == 0;
  if (sized && pthread_attr_setstacksize(&attributes, d.worker_stack) != 0) {
    pthread_attr_destroy(&attributes);
    sized = false;
  }
  int rc = pthread_create(thread, sized ? &attributes : nullptr, body, job);
  if (sized) pthread_attr_destroy(&attributes);
  if (rc != 0) {
    std::printf("pthread_create for worker thread %d failed: %s\n", i, std::strerror(rc));
    end_at_once(d.failure_status);
  }
}

int join_worker(const dispatch& d, int j, pthread_t thread) {
  void* result = nullptr;
  int rc = pthread_join(thread, &result);
  if (rc != 0) {
    std::printf("pthread_join for worker thread %d failed: %s\n", j, std::strerror(rc));
    end_at_once(d.failure_status);
  }
  // The thread's result pointer carries a small integer, not an address.
  return static_cast<int>(reinterpret_cast<intptr_t>(result));
}

void end_at_once(int status) {
  // _exit does not flush stdio, so text still buffered for a pipe or file would be lost without
  // this.
  std::fflush(stdout);
  _exit(status);
}
