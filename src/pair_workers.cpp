// SPDX-License-Identifier: MIT
#include "pair_workers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "copy_limits.hpp"
#include "file_access.hpp"
#include "setup.hpp"
#include "split.hpp"
#include "stream_ring.hpp"

namespace {

// The workers' counts, each on a cache line of its own.
progress_counter counters[max_workers];

// The workers cannot be stopped cleanly: end the process at once, but let
// the message and what they printed reach a pipe or a file first.
[[noreturn]] void end_at_once(int status) {
  std::fflush(stdout);
  _exit(status);
}

// Takes the range block by block. Returns 0, or -1 after a message.
int walk_range(pair_job& job, block_pair* pair) {
  begin_range(pair, job.source_offset, job.target_offset, job.length);
  for (;;) {
    block_view view;
    if (next_block_pair(pair, &view) < 0) return -1;
    if (view.length == 0) break;  // the range's end
    job.blocks++;
    if (job.step(job, pair, view) < 0) return -1;
    job.done = view.at + view.length;
    publish_progress(job.counter, job.done);
  }
  return 0;
}

// Prints the held line where the failure at index is the first in stream
// order; the line of a later one would name a block that the blocks
// before it, still in flight, may not have reached.
void print_if_first(stream_ring* ring, uint64_t index, const failure_line& failure) {
  if (first_failure_in_order(ring, index)) print_clean_row("%s", failure.text);
}

// Takes the stream's blocks from the ring until it has no more, or one
// fails, which stops the ring: blocks in other workers' hands finish, no
// more are handed out. A worker that could not open its paths (opened
// false, its line printed) stops the ring with the first block it takes.
// Returns 0, or -1 after a failure.
int walk_stream(pair_job& job, block_pair* pair, bool opened) {
  stream_ring* ring = job.ring;
  for (;;) {
    stream_block block;
    stream_take take = take_stream_block(ring, &block);
    if (take == stream_no_more) return opened ? 0 : -1;
    if (take == stream_read_failed) {
      say_failure(&pair->failure, "Error: cannot read source `%s' at byte %llu: %s\n", job.paths.source_path,
                  static_cast<unsigned long long>(block.position), std::strerror(block.error));
      print_if_first(ring, block.index, pair->failure);
      return -1;
    }
    if (take == stream_ended_early) {
      say_failure(&pair->failure, "Error: source `%s' ends at byte %llu, inside the range\n", job.paths.source_path,
                  static_cast<unsigned long long>(block.position));
      print_if_first(ring, block.index, pair->failure);
      return -1;
    }
    block_view view;
    bool failed = !opened || stream_block_pair(pair, job.target_offset, block, &view) < 0;
    if (!failed) {
      job.blocks++;
      failed = job.step(job, pair, view) < 0;
    }
    finish_stream_block(ring, block, failed);
    if (failed) {
      if (opened) print_if_first(ring, block.index, pair->failure);
      return -1;
    }
    job.done += block.length;
    publish_progress(job.counter, job.done);
  }
}

// The stream, opened once for all workers, and its ring.
struct stream_source {
  int fd;
  stream_ring ring;
};

// Opens the source and starts the ring's reader on it: the skip is read
// and dropped, then the copy size at most is taken. A size given is the
// image, which the stream must not end before; without one the stream's
// end is the image's. Returns 0, or -1 after a line.
int open_stream_source(stream_source* stream, const copy_settings& settings, const copy_plan& plan) {
  stream->fd = open_path(settings.source, O_RDONLY, false);
  if (stream->fd < 0) {
    std::printf("Error: cannot open source `%s': %s\n", settings.source, std::strerror(errno));
    return -1;
  }
  const stream_ring_settings ring = {settings.workers, settings.skip, plan.copy_size, plan.image_known};
  if (open_stream_ring(&stream->ring, stream->fd, ring) < 0) {
    std::printf("Error: cannot set up the stream's reader: %s\n", std::strerror(errno));
    close(stream->fd);
    return -1;
  }
  return 0;
}

// Once the workers are joined: whether a stream without a size that they
// took to the room without a failure goes on past it. Then the ring and the
// source are closed. Returns 1 or 0, or -1 after a line.
int close_stream_source(stream_source* stream, const copy_settings& settings, const copy_plan& plan,
                        const pair_job* jobs) {
  bool failed = false;
  for (int i = 0; i < settings.workers; i++) failed = failed || jobs[i].result < 0;
  int more = failed || plan.image_known ? 0 : stream_goes_on(&stream->ring);
  if (more < 0)
    print_clean_row("Error: cannot read source `%s' past the range: %s\n", settings.source, std::strerror(errno));
  close_stream_ring(&stream->ring);
  close(stream->fd);
  return more;
}

}  // namespace

void* pair_worker(void* arg) {
  pair_job& job = *static_cast<pair_job*>(arg);
  block_pair pair;
  int result = -1;
  bool opened = open_block_pair(&pair, job.paths) == 0;
  if (job.ring != nullptr)
    result = walk_stream(job, &pair, opened);
  else if (opened)
    result = walk_range(job, &pair);
  close_block_pair(&pair);
  job.result = result;
  worker_finished(job.finish);
  return nullptr;
}

int run_pair_workers(const copy_settings& settings, const copy_plan& plan, const pair_work& work, pair_job* jobs,
                     timespec* end) {
  stream_source stream;
  bool streaming = plan.source_stream != 0;
  if (streaming && open_stream_source(&stream, settings, plan) < 0) return -1;
  progress_wait wait;
  if (init_progress_wait(&wait, settings.workers) < 0) end_at_once(work.failure_status);
  copy_range ranges[max_workers];
  lay_ranges(plan.copy_size, settings.workers, settings.skip, settings.seek, ranges);
  for (int i = 0; i < settings.workers; i++) {
    pair_job& job = jobs[i];
    job.paths = {settings.source,   settings.target,         plan.source_direct != 0,
                 plan.target_direct != 0, streaming, work.target_access};
    job.ring = streaming ? &stream.ring : nullptr;
    job.length = streaming ? 0 : ranges[i].length;
    job.source_offset = streaming ? settings.skip : ranges[i].source_offset;
    job.target_offset = streaming ? settings.seek : ranges[i].target_offset;
    job.counter = &counters[i];
    counters[i].length = ranges[i].length;
    job.finish = &wait;
    job.first_difference = UINT64_MAX;
    job.step = work.step;
    int rc = pthread_create(&job.thread, nullptr, pair_worker, &job);
    if (rc != 0) {
      std::printf("pthread_create for worker thread %d failed: %s\n", i, std::strerror(rc));
      end_at_once(work.failure_status);
    }
  }
  const progress_view view = {work.verb, counters, settings.workers, plan.copy_size, plan.image_known};
  show_progress_while_waiting(&wait, isatty(2) == 1, view, end);
  for (int j = 0; j < settings.workers; j++) {
    int rc = pthread_join(jobs[j].thread, nullptr);
    if (rc != 0) {
      std::printf("pthread_join for worker thread %d failed: %s\n", j, std::strerror(rc));
      end_at_once(work.failure_status);
    }
  }
  return streaming ? close_stream_source(&stream, settings, plan, jobs) : 0;
}
