// SPDX-License-Identifier: MIT
#include "pair_workers.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console.hpp"
#include "progress_line.hpp"
#include "setup.hpp"
#include "stream_source.hpp"
#include "stream_walk.hpp"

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

// What a pair worker's walk through the stream works with. A worker that
// could not open its paths (opened false, its line printed) stops the ring
// with the first block it takes.
struct pair_turn {
  pair_job* job;
  pair_reader* pair;
  bool opened;
};

// The block with the target's bytes for it, to the job's step.
int treat_pair_block(void* worker, const stream_block& block) {
  pair_turn& turn = *static_cast<pair_turn*>(worker);
  block_view view;
  if (!turn.opened || stream_pair_block(turn.pair, turn.job->slot.target_offset, block, &view) < 0) return -1;
  turn.job->blocks++;
  return turn.job->step(*turn.job, turn.pair, view);
}

void word_pair_failure(void* worker, stream_take take, const stream_block& block) {
  pair_turn& turn = *static_cast<pair_turn*>(worker);
  const char* source = turn.job->paths.source_path;
  if (take == stream_read_failed)
    say_failure(&turn.pair->failure, "Error: cannot read source `%s' at byte %llu: %s\n", source,
                static_cast<unsigned long long>(block.position), std::strerror(block.error));
  else
    say_failure(&turn.pair->failure, "Error: source `%s' ends at byte %llu, inside the range\n", source,
                static_cast<unsigned long long>(block.position));
}

const stream_walk_calls pair_calls = {treat_pair_block, word_pair_failure, nullptr, nullptr, nullptr};

// Takes the stream's blocks from the ring until it has no more, or one
// fails. Returns 0, or -1 after a failure or where the paths did not open.
int take_stream(pair_job& job, pair_reader* pair, bool opened) {
  pair_turn turn = {&job, pair, opened};
  const stream_walk walk = {job.slot.stream, pair_calls, &turn, pair->failure.text, &job.done, job.slot.progress, 1};
  return walk_stream(walk) < 0 || !opened ? -1 : 0;
}

// Once the workers are joined: whether a stream without a size that they
// took to the room without a failure goes on past it. Then the ring and the
// source are closed. Returns 1 or 0, or -1 after a line.
int end_stream(stream_source* stream, const copy_settings& settings, const copy_plan& plan, const pair_job* jobs) {
  bool failed = false;
  for (int i = 0; i < settings.workers; i++) failed = failed || jobs[i].result < 0;
  int more = end_stream_source(stream, !failed && !plan.image_known);
  if (more < 0)
    print_clean_row("Error: cannot read source `%s' past the range: %s\n", settings.source, std::strerror(errno));
  return more;
}

}  // namespace

void* pair_worker(void* arg) {
  pair_job& job = *static_cast<pair_job*>(arg);
  pair_reader pair;
  int result = -1;
  bool opened = open_pair_reader(&pair, job.paths) == 0;
  if (job.slot.stream != nullptr)
    result = take_stream(job, &pair, opened);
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
  if (streaming && open_stream_source(&stream, settings, plan, "Error: cannot open source", 1) < 0) return -1;
  d->stream = streaming ? &stream.ring : nullptr;
  d->worker_stack = small_thread_stack;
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
