// SPDX-License-Identifier: MIT
#include "pair_workers.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "copy_limits.hpp"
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
    job.finish = &wait;
    job.first_difference = UINT64_MAX;
    int rc = pthread_create(&job.thread, nullptr, work.routine, &job);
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
