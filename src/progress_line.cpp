// SPDX-License-Identifier: MIT
#include "progress_line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "console.hpp"
#include "copy_limits.hpp"
#include "sizes.hpp"

namespace {

int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// The clock's reading in nanoseconds, or -1 where it cannot be read.
int64_t monotonic_now() {
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) < 0) return -1;
  return nanoseconds(now);
}

timespec to_timespec(int64_t ns) { return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}; }

// Seconds rounded up to whole ones; UINT64_MAX from 2^64, the first value
// that does not fit.
uint64_t seconds_left_of(double seconds) {
  seconds = std::ceil(seconds);
  return seconds >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(seconds);
}

// The next decimal digit of remainder / total: floor(10 * remainder / total),
// leaving 10 * remainder mod total behind, for remainder < total. Ten
// additions modulo total, so that nothing overflows for any 64-bit total,
// where a 32-bit build has no wider integer to multiply in.
int next_digit(uint64_t* remainder, uint64_t total) {
  uint64_t sum = 0;
  int digit = 0;
  for (int i = 0; i < 10; i++) {
    if (sum >= total - *remainder) {
      sum -= total - *remainder;
      digit++;
    } else {
      sum += *remainder;
    }
  }
  *remainder = sum;
  return digit;
}

// A walk over a sparse source: the data bytes before at, and what the last
// query said lies up to known_until. Only SEEK_DATA is asked, as the hole
// map does: SEEK_HOLE scans a data extent under the inode's lock (tmpfs
// walks its pages), which the workers' own queries would wait for. Data is
// trusted for a window that doubles up to 64 MiB while it goes on: a hole
// that begins inside it counts as data, an estimate's error.
struct data_walk {
  uint64_t at, data, known_until, window;
  bool in_data;
};

// Takes the walk to offset to. Where the file system cannot answer, the
// rest counts as data, as a read would see it.
void walk_to(int fd, data_walk* walk, uint64_t to) {
  while (walk->at < to) {
    if (walk->at >= walk->known_until) {
      off_t at = static_cast<off_t>(walk->at), data = lseek(fd, at, SEEK_DATA);
      walk->in_data = data == at || (data < 0 && errno != ENXIO);  // ENXIO: no data past at
      walk->window = data != at ? 0 : walk->window == 0 ? 1048576 : walk->window < (1 << 25) ? 2 * walk->window : 1 << 26;
      walk->known_until = data == at ? walk->at + walk->window : data > at ? static_cast<uint64_t>(data) : UINT64_MAX;
    }
    uint64_t end = walk->known_until < to ? walk->known_until : to;
    if (walk->in_data) walk->data += end - walk->at;
    walk->at = end;
  }
}

// The drawer's own state for a run: the sum's window, for the rate shown,
// and, for the time left, the windows of each worker's work and of all
// work, with the walks that count a sparse source's data.
struct {
  rate_window all, work;
  rate_window each[max_workers];
  int source;  // the sparse source, or -1: every byte is work
  data_walk walks[max_workers];
  uint64_t work_length[max_workers];
} windows;

// Opens a regular file alone, with a walk over each range for the data it
// holds; anything else leaves every byte work.
void start_windows(const progress_view& view, int64_t start) {
  start_rate_window(&windows.all, start);
  start_rate_window(&windows.work, start);
  for (int i = 0; i < view.workers; i++) start_rate_window(&windows.each[i], start);
  windows.source = -1;
  struct stat st;
  if (view.sparse_source == nullptr || stat(view.sparse_source, &st) < 0 || !S_ISREG(st.st_mode)) return;
  windows.source = open(view.sparse_source, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  for (int i = 0; i < view.workers && windows.source >= 0; i++) {
    const copy_range& range = view.ranges[i];
    data_walk whole = {range.source_offset, 0, 0, 0, false};
    walk_to(windows.source, &whole, range.source_offset + range.length);
    windows.work_length[i] = whole.data;
    windows.walks[i] = {range.source_offset, 0, 0, 0, false};
  }
}

// Worker i's work done at a count of bytes, and of its whole range.
worker_pace work_of(const progress_view& view, int i, uint64_t bytes) {
  if (windows.source < 0) return {bytes, view.counters[i].length, 0};
  data_walk* walk = &windows.walks[i];
  walk_to(windows.source, walk, view.ranges[i].source_offset + bytes);
  uint64_t length = windows.work_length[i];
  return {walk->data < length ? walk->data : length, length, 0};
}

// The counts now, into the windows, and the line they make.
void draw_progress(const progress_view& view, int64_t now) {
  uint64_t done = 0, work = 0;
  worker_pace paces[max_workers];
  for (int i = 0; i < view.workers; i++) {
    uint64_t bytes = __atomic_load_n(&view.counters[i].bytes, __ATOMIC_RELAXED);
    paces[i] = work_of(view, i, bytes);
    add_rate_sample(&windows.each[i], now, paces[i].done);
    paces[i].bytes_per_second = window_rate(&windows.each[i]);
    done += bytes;
    work += paces[i].done;
  }
  add_rate_sample(&windows.all, now, done);
  add_rate_sample(&windows.work, now, work);
  double rate = window_rate(&windows.all);
  uint64_t left = 0;
  bool left_known = view_time_left(view, paces, done, view.shared_stream ? rate : window_rate(&windows.work), &left);
  char text[progress_line_bytes];
  size_t length =
      format_progress_line(text, view.verb, done, view.total, view.total_known, rate, left_known ? &left : nullptr);
  if (length > 0) draw_line(text, length);
}

void wait_for_workers(progress_wait* wait) {
  while (wait->running > 0) pthread_cond_wait(&wait->last_finished, &wait->lock);
}

// Draws at every tick until the last worker finishes; the condition wakes
// this thread at once then, not at its next tick. Without a first reading
// of the clock there are no ticks and no rate, and no line is drawn; a
// later reading that fails leaves its draw out, and the next tick comes a
// tick after the one missed.
void draw_until_finished(progress_wait* wait, const progress_view& view) {
  int64_t start = monotonic_now();
  if (start < 0) {
    wait_for_workers(wait);
    return;
  }
  // The walks over a sparse source's ranges must not hold up a worker that
  // finishes meanwhile.
  pthread_mutex_unlock(&wait->lock);
  start_windows(view, start);
  pthread_mutex_lock(&wait->lock);
  int64_t tick = start;
  while (wait->running > 0) {
    timespec next = to_timespec(tick + wait->tick_ns);
    if (pthread_cond_timedwait(&wait->last_finished, &wait->lock, &next) != ETIMEDOUT || wait->running == 0)
      continue;
    // Drawing can wait for the terminal; a worker that finishes meanwhile
    // must not.
    pthread_mutex_unlock(&wait->lock);
    int64_t now = monotonic_now();
    if (now >= 0) {
      draw_progress(view, now);
      tick = now;
    } else {
      tick += wait->tick_ns;
    }
    pthread_mutex_lock(&wait->lock);
  }
  if (windows.source >= 0) close(windows.source);
}

}  // namespace

void show_progress_while_waiting(progress_wait* wait, bool draw, const progress_view& view, timespec* last_end) {
  if (draw) start_drawn_line();
  pthread_mutex_lock(&wait->lock);
  if (draw)
    draw_until_finished(wait, view);
  else
    wait_for_workers(wait);
  *last_end = wait->last_end;
  pthread_mutex_unlock(&wait->lock);
  if (draw) end_drawn_line();
}

void watch_workers(dispatch* d, const char* verb, bool draw, timespec* last_end, const char* sparse_source) {
  bool stream = d->stream != nullptr;
  const progress_view view = {verb,   d->counters, d->workers, d->copy_size, d->total_known,
                              stream, stream ? nullptr : sparse_source, d->ranges};
  show_progress_while_waiting(&d->wait, draw, view, last_end);
}

int progress_percentage(uint64_t done, uint64_t total) {
  if (done >= total) return 100;
  uint64_t remainder = done;
  int tens = next_digit(&remainder, total);
  return tens * 10 + next_digit(&remainder, total);
}

bool copy_time_left(const worker_pace* workers, int count, double all_rate, uint64_t* seconds) {
  double slowest = -1, left = 0;  // left is above 0 while a worker runs
  for (int i = 0; i < count; i++) {
    const worker_pace& w = workers[i];
    if (w.done >= w.length) continue;
    double bytes = static_cast<double>(w.length - w.done);
    left += bytes;
    if (w.bytes_per_second > 0 && bytes / w.bytes_per_second > slowest) slowest = bytes / w.bytes_per_second;
  }
  if (left > 0 && slowest < 0) return false;
  // A product past the double's range is a mean past 64 bits of seconds.
  double mean = all_rate > 0 ? std::sqrt(slowest * (left / all_rate)) : slowest;
  *seconds = left > 0 ? seconds_left_of(mean) : 0;
  return true;
}

bool view_time_left(const progress_view& view, const worker_pace* paces, uint64_t done, double all_rate,
                    uint64_t* seconds) {
  if (!view.shared_stream) return copy_time_left(paces, view.workers, all_rate, seconds);
  const worker_pace all = {done, view.total, all_rate};
  return copy_time_left(&all, 1, all_rate, seconds);
}

uint64_t seconds_left(uint64_t remaining, double bytes_per_second) {
  return seconds_left_of(static_cast<double>(remaining) / bytes_per_second);
}

void format_time_left(uint64_t seconds, char* text) {
  unsigned long long s = seconds;
  if (s < 3600)
    std::snprintf(text, time_left_bytes, "%llu:%02llu", s / 60, s % 60);
  else
    std::snprintf(text, time_left_bytes, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
}

void start_rate_window(rate_window* window, int64_t start_ns) {
  window->samples[0] = {start_ns, 0};
  window->newest = 0;
  window->count = 1;
}

void add_rate_sample(rate_window* window, int64_t ns, uint64_t bytes) {
  const unsigned size = sizeof window->samples / sizeof window->samples[0];
  window->newest = (window->newest + 1) % size;
  window->samples[window->newest] = {ns, bytes};
  if (window->count < size) window->count++;
}

double window_rate(const rate_window* window) {
  const unsigned size = sizeof window->samples / sizeof window->samples[0];
  const progress_sample& latest = window->samples[window->newest];
  const progress_sample* oldest = &latest;
  for (unsigned back = 1; back < window->count; back++) {
    const progress_sample& sample = window->samples[(window->newest + size - back) % size];
    if (latest.ns - sample.ns > rate_window_ns) break;
    oldest = &sample;
  }
  int64_t ns = latest.ns - oldest->ns;
  if (ns <= 0 || latest.bytes <= oldest->bytes) return 0;
  return static_cast<double>(latest.bytes - oldest->bytes) * 1e9 / static_cast<double>(ns);
}

size_t format_progress_line(char* text, const char* verb, uint64_t done, uint64_t total, bool total_known,
                            double bytes_per_second, const uint64_t* time_left) {
  if (total_known && total == 0) return 0;
  char* done_text = format_size(static_cast<double>(done));
  char* total_text = format_size(static_cast<double>(total));
  char* rate_text = format_size(bytes_per_second);
  int length = -1;
  if (done_text != nullptr && total_text != nullptr && rate_text != nullptr) {
    if (!total_known) {
      length = std::snprintf(text, progress_line_bytes, "\r%s %s, %s/s\033[K", verb, done_text, rate_text);
    } else if (bytes_per_second > 0 && time_left != nullptr) {
      char left[time_left_bytes];
      format_time_left(*time_left, left);
      length = std::snprintf(text, progress_line_bytes, "\r%s %s of %s (%d%%), %s/s, %s left\033[K", verb,
                             done_text, total_text, progress_percentage(done, total), rate_text, left);
    } else {
      length = std::snprintf(text, progress_line_bytes, "\r%s %s of %s (%d%%), %s/s\033[K", verb, done_text,
                             total_text, progress_percentage(done, total), rate_text);
    }
  }
  std::free(done_text);
  std::free(total_text);
  std::free(rate_text);
  // A line cut short would leave the rest of the row standing.
  return length > 0 && static_cast<size_t>(length) < progress_line_bytes ? static_cast<size_t>(length) : 0;
}
