// SPDX-License-Identifier: MIT
#include "pair_workers.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console.hpp"
#include "progress_line.hpp"
#include "setup.hpp"
#include "stream_ring.hpp"

namespace {

// Takes the range block by block. Returns 0, or -1 after a message.
int walk_range(pair_job& job, pair_reader* pair) {
  begin_range(pair, job.slot.source_offset, job.slot.target_offset, job.slot.length);
  for (;;) {
    block_view view;
    if (next_pair_block(pair, &view) < 0) return -1;
    if (view.length == 0) break;  // the range's end
    job.blocks++;
    if (job.step(job, pair, view) < 0) return -1;
    job.done = view.at + view.length;
    publish_progress(job.slot.progress, job.done);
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
int walk_stream(pair_job& job, pair_reader* pair, bool opened) {
  stream_ring* ring = job.slot.stream;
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
    bool failed = !opened || stream_pair_block(pair, job.slot.target_offset, block, &view) < 0;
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
    publish_progress(job.slot.progress, job.done);
  }
}

// Once the workers are joined: whether a stream without a size that they
// took to the room without a failure goes on past it. Then the ring and the
// source are closed. Returns 1 or 0, or -1 after a line.
int end_stream(stream_source* stream, const copy_settings& settings, const copy_plan& plan, const pair_job* jobs) {
  bool failed = false;
  for (int i = 0; i < settings.workers; i++) failed = failed || jobs[i].result < 0;
  int more = failed || plan.image_known ? 0 : stream_goes_on(&stream->ring);
  if (more < 0)
    print_clean_row("Error: cannot read source `%s' past the range: %s\n", settings.source, std::strerror(errno));
  close_stream_source(stream);
  return more;
}

}  // namespace

void* pair_worker(void* arg) {
  pair_job& job = *static_cast<pair_job*>(arg);
  pair_reader pair;
  int result = -1;
  bool opened = open_pair_reader(&pair, job.paths) == 0;
  if (job.slot.stream != nullptr)
    result = walk_stream(job, &pair, opened);
  else if (opened)
    result = walk_range(job, &pair);
  if (close_pair_reader(&pair) < 0) result = -1;
  worker_finished(job.slot.finish);
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

int run_pair_workers(dispatch* d, const copy_settings& settings, const copy_plan& plan, block_step step,
                     const char* verb, timespec* end) {
  stream_source stream;
  bool streaming = plan.source_stream != 0;
  if (streaming && open_stream_source(&stream, settings, plan, "Error: cannot open source") < 0) return -1;
  d->stream = streaming ? &stream.ring : nullptr;
  // The read-ahead's helper overlaps the waits where a side is a device.
  const pair_paths paths = {settings.source,       settings.target,       plan.source_direct != 0,
                            plan.target_direct != 0, plan.source_logical,  plan.target_logical,
                            streaming,             plan.target_access,   plan.source_direct || plan.target_direct,
                            plan.source_nbd != 0,  plan.target_nbd != 0};
  start_workers<pair_job>(d, pair_worker, [&](pair_job& job, const worker_slot& slot) {
    job.paths = paths;
    job.slot = slot;
    job.step = step;
    job.first_difference = UINT64_MAX;
  });
  watch_workers(d, verb, isatty(2) == 1, end);
  join_workers<pair_job>(*d);
  return streaming ? end_stream(&stream, settings, plan, static_cast<const pair_job*>(d->jobs)) : 0;
}
