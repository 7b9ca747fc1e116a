// SPDX-License-Identifier: MIT
// The progress line for people, which all three programs draw: one line on
// standard error (console.hpp), drawn by the main thread while it waits for
// the workers, with the bytes done, the total, the percentage, the rate and
// the time left. The workers only publish counts; they never draw.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "console.hpp"
#include "dispatch.hpp"
#include "split.hpp"

// What the line shows.
struct progress_view {
  const char* verb;                  // "Copied", "Compared"
  const progress_counter* counters;  // one per worker, its length set
  int workers;
  uint64_t total;    // bytes in all
  bool total_known;  // false for a stream without a size: no total, percentage or time left
  // The workers take the blocks of one stream in turn, and none of them has
  // a range of its own: the time left is that of the bytes left of the
  // total at the rate of all.
  bool shared_stream = false;
  // A copy's source file, whose holes cost the copy nothing, with the
  // workers' ranges in it: the time left is then that of the data left, so
  // that a range that ends in a hole is not taken for bytes still to write.
  // nullptr where every byte is work: a comparison reads the target under
  // a hole too.
  const char* sparse_source = nullptr;
  const copy_range* ranges = nullptr;
};

// Returns once every worker has finished; *last_end gets the time at which
// the last one did, so that a run's reported time ends there and not when
// this thread got round to it. When draw is true it draws the line on
// standard error at every tick (none for a total of 0), and clears it
// before it returns; otherwise it only waits.
void show_progress_while_waiting(progress_wait* wait, bool draw, const progress_view& view, timespec* last_end);

// The same for the dispatch's workers, whose line begins with verb
// ("Copied", "Compared", "Mended"); sparse_source as in progress_view, for
// a copy from a file.
void watch_workers(dispatch* d, const char* verb, bool draw, timespec* last_end,
                   const char* sparse_source = nullptr);

// The pieces of the line, kept apart for their tests.

// done * 100 / total, rounded down, for any 64-bit counts: 100 only when
// done has reached total, which must not be 0.
int progress_percentage(uint64_t done, uint64_t total);

// The remaining bytes over a rate above 0, rounded up to whole seconds;
// UINT64_MAX where that does not fit.
uint64_t seconds_left(uint64_t remaining, double bytes_per_second);

// "m:ss" below an hour, "h:mm:ss" from an hour on, with no bound on the
// hours. text has room for time_left_bytes.
const size_t time_left_bytes = 32;
void format_time_left(uint64_t seconds, char* text);

// Where the rate comes from: the count at each draw, kept for the last 5
// seconds. The drawer draws at most ten times a second, so the ring holds
// more than 5 seconds of samples; where samples come faster, the window is
// that of the samples it still holds.
struct progress_sample {
  int64_t ns;  // CLOCK_MONOTONIC
  uint64_t bytes;
};
const int64_t rate_window_ns = 5000000000;
struct rate_window {
  progress_sample samples[64];
  unsigned newest;  // index of the latest sample
  unsigned count;   // samples held
};

// Its first sample: nothing done at start_ns.
void start_rate_window(rate_window* window, int64_t start_ns);
void add_rate_sample(rate_window* window, int64_t ns, uint64_t bytes);

// Bytes per second from the oldest sample that lies within 5 seconds of
// the latest one, to the latest: since the start while the run is shorter.
// 0 while no time has passed, or nothing moved in the window: the rate is
// not known, and neither is the time left.
double window_rate(const rate_window* window);

// Where each worker stands, for the time left, in bytes of work: every
// byte, or the data bytes where holes cost nothing.
struct worker_pace {
  uint64_t done;
  uint64_t length;          // of its range; a worker that has done all of it is no longer running
  double bytes_per_second;  // its own rate in the window, 0 where not known
};

// The time left of workers that do not finish together, since a range
// that is mostly zero goes much faster than one of data. Two bounds hold
// it: where each worker has a device of its own, the slowest running one
// decides, at its own rate (the most, over the running workers whose rate
// is known, of the bytes left over that rate); where they share one
// device, a worker that finishes hands its share to the others, and the
// time is that of all bytes left at the rate of all (all_rate). The line
// cannot tell the two apart, so it shows their geometric mean, which is
// off from either by the square root of their ratio at most; with an
// all_rate of 0, the slowest worker's time. In whole seconds, rounded up and
// saturated as seconds_left gives them. True with 0 when no worker is
// running; false, with *seconds untouched, when workers run but none of
// them has a known rate.
bool copy_time_left(const worker_pace* workers, int count, double all_rate, uint64_t* seconds);

// The time left the line shows, as copy_time_left answers for the
// view.workers paces at all_rate, or, for a shared stream, that of the
// done bytes of the total at the rate of all.
bool view_time_left(const progress_view& view, const worker_pace* paces, uint64_t done, double all_rate,
                    uint64_t* seconds);

// The line, "\r<verb> <done> of <total> (<n>%), <rate>/s, <time> left\033[K",
// with the sizes in format_size's form; without ", <time> left" while the
// rate is 0 or time_left is null (not known); "\r<verb> <done>, <rate>/s\033[K"
// without a known total. Its length, or 0 where there is nothing to draw: a
// total of 0, or no memory for a size's text. text has room for
// progress_line_bytes.
const size_t progress_line_bytes = drawn_line_bytes;
size_t format_progress_line(char* text, const char* verb, uint64_t done, uint64_t total, bool total_known,
                            double bytes_per_second, const uint64_t* time_left);
