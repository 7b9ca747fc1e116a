// SPDX-License-Identifier: MIT
#include "pair_workers.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "copy_limits.hpp"
#include "setup.hpp"
#include "split.hpp"

namespace {

// The workers' counts, each on a cache line of its own.
progress_counter counters[max_workers];

// The workers cannot be stopped cleanly: end the process at once, but let
// the message and what they printed reach a pipe or a file first.
[[noreturn]] void end_at_once(int status) {
  std::fflush(stdout);
  _exit(status);
}

}  // namespace

namespace {

// Takes the range block by block. Returns 0, or -1 after a message.
int walk_range(pair_job& job, block_pair* pair) {
  begin_range(pair, job.source_offset, job.target_offset, job.length, job.source_may_end);
  for (;;) {
    block_view view;
    if (next_block_pair(pair, &view) < 0) return -1;
    if (view.length == 0) break;  // the range's end, or the stream's: the image is what it yielded
    job.blocks++;
    if (job.step(job, pair, view) < 0) return -1;
    job.done = view.at + view.length;
    publish_progress(job.counter, job.done);
  }
  if (job.source_may_end && job.done == job.length) {
    int more = stream_goes_on(pair);
    if (more < 0) return -1;
    job.goes_on = more;
  }
  return 0;
}

}  // namespace

void* pair_worker(void* arg) {
  pair_job& job = *static_cast<pair_job*>(arg);
  block_pair pair;
  int result = -1;
  if (open_block_pair(&pair, job.paths) == 0) result = walk_range(job, &pair);
  close_block_pair(&pair);
  job.result = result;
  worker_finished(job.finish);
  return nullptr;
}

void run_pair_workers(const copy_settings& settings, const copy_plan& plan, const pair_work& work, pair_job* jobs,
                      timespec* end) {
  progress_wait wait;
  if (init_progress_wait(&wait, settings.workers) < 0) end_at_once(work.failure_status);
  copy_range ranges[max_workers];
  lay_ranges(plan.copy_size, settings.workers, settings.skip, settings.seek, ranges);
  for (int i = 0; i < settings.workers; i++) {
    pair_job& job = jobs[i];
    job.paths = {settings.source,   settings.target,         plan.source_direct != 0,
                 plan.target_direct != 0, plan.source_stream != 0, work.target_access};
    job.source_may_end = !plan.image_known;
    job.length = ranges[i].length;
    job.source_offset = ranges[i].source_offset;
    job.target_offset = ranges[i].target_offset;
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
}
