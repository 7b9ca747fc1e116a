// SPDX-License-Identifier: MIT
// zerohop: copy a source onto an existing, pre-zeroed target with 1 to 256
// worker threads, never writing a 1 MiB block whose bytes are all zero.
//
// main runs three stages in order (program.hpp): the command line, the copy
// setup and dispatch of the workers, and the run report.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "build_info.hpp"
#include "clock.hpp"
#include "copy_size.hpp"
#include "device_flush.hpp"
#include "dispatch.hpp"
#include "nbd_operand.hpp"
#include "nbd_window.hpp"
#include "program.hpp"
#include "progress_line.hpp"
#include "sizes.hpp"
#include "stream_copy.hpp"
#include "worker.hpp"

namespace {

ZEROHOP_VERSION_IDENT("zerohop");

// The line is for a person watching a copy whose per-block text goes
// elsewhere: standard error is a terminal, and standard output is a file or
// a device such as /dev/null. On the terminal itself the per-block text is
// the progress; a pipe's reader is a program.
bool draws_progress_line() {
  struct stat out;
  if (isatty(2) != 1 || isatty(1) == 1 || fstat(1, &out) < 0) return false;
  return !S_ISFIFO(out.st_mode) && !S_ISSOCK(out.st_mode);
}

// Record i of the job array, as worker i runs it: its slot's range, or for
// a stream the ring it takes the blocks from, at the skip and the seek.
void fill_copy_job(copy_job& job, const worker_slot& slot, const copy_settings& settings, const copy_plan& plan) {
  job.source_path = settings.source;
  job.source_direct = plan.source_direct;
  job.target_path = settings.target;
  job.target_direct = plan.target_direct;
  job.length = slot.length;
  job.source_offset = slot.source_offset;
  job.target_offset = slot.target_offset;
  job.time_out = &job.time;
  job.written_out = &job.written;
  job.skipped_out = &job.skipped;
  job.progress = slot.progress;
  job.finish = slot.finish;
  job.stream = slot.stream;
  job.target_logical = plan.target_logical;
  job.source_nbd = plan.source_nbd;
  job.target_nbd = plan.target_nbd;
}

// ---- Run report ----

// Prints a line per worker up to the first that failed, then the totals.
// Returns the exit status: 0 only after the total line.
int report_run(const dispatch& d, uint64_t copy_size) {
  const copy_job* jobs = static_cast<const copy_job*>(d.jobs);
  uint64_t total_skipped = 0;
  uint64_t total_written = 0;
  for (int k = 0; k < d.workers; k++) {
    const copy_job& job = jobs[k];
    if (job.result < 0) {
      std::printf("Worker thread %d failed.\n", k);
      return 1;
    }
    char* rate = format_size(static_cast<double>(job.length) / job.time);
    if (rate == nullptr) return 1;
    std::printf("Worker %d: time: %.4f, throughput: %s/s, skipped: %llu blocks, written: %llu blocks\n",
                k, job.time, rate, static_cast<unsigned long long>(job.skipped),
                static_cast<unsigned long long>(job.written));
    std::free(rate);
    total_written += job.written;
    total_skipped += job.skipped;
  }

  double seconds = 0;
  char* rate = run_rate(d, copy_size, nullptr, &seconds);
  if (rate == nullptr) return 1;
  std::printf("total time: %.4f, total throughput: %s/s, total skipped: %llu blocks, total written: %llu blocks\n",
              seconds, rate, static_cast<unsigned long long>(total_skipped),
              static_cast<unsigned long long>(total_written));
  std::free(rate);
  return 0;
}

// The copy setup's dispatch of the workers, and the run report.
int copy(const copy_settings& settings, copy_plan* plan) {
  dispatch d;
  if (begin_dispatch(&d, settings, *plan, sizeof(copy_job), 1) < 0) return 1;
  // Opened once the dispatch is begun, so that nothing of it is left open
  // where the dispatch cannot begin.
  stream_source stream;
  bool streaming = plan->source_stream != 0;
  if (streaming && open_stream_source(&stream, settings, *plan, "Failed to open source",
                                      plan->target_nbd != 0 ? static_cast<int>(nbd_depth) : 1) < 0) {
    end_dispatch(&d);
    return 1;
  }
  d.stream = streaming ? &stream.ring : nullptr;
  start_workers<copy_job>(&d, streaming ? copy_stream_worker : copy_worker,
                          [&](copy_job& job, const worker_slot& slot) { fill_copy_job(job, slot, settings, *plan); });
  timespec last_end;
  watch_workers(&d, "Copied", draws_progress_line(), &last_end, settings.source);
  join_workers<copy_job>(d);
  // A device's own cache may still hold the last writes: success is said
  // only once they are on the medium.
  int flushed = plan->target_direct == 1 ? flush_device_target(settings.target, plan->target_claim) : 0;
  // Every worker has been joined: nothing writes to the target any more.
  release_claim(plan);

  // A stream's copy is what it yielded, up to the copy size.
  uint64_t copied = streaming ? stream_bytes_treated(&stream.ring) : plan->copy_size;
  int status = report_run(d, copied);
  if (streaming) status = close_stream_copy(&stream, *plan, status);
  if (flushed < 0) status = 1;
  end_dispatch(&d);
  return status;
}

const program zerohop_program = {
    {"zerohop", SIZE_NOTATION_HELP
     "What it does: parallel version of dd bs=1M conv=sparse: copy <source> to <target> with 1 or more "
     "threads, but dont copy blocks filled with zeroes. ie. it doesn't skip all zeroes, just the 1M blocks "
     "that are completely zero. Readme at " ZEROHOP_README_URL "\n\n"},
    {.target_access = O_WRONLY, .claim_target = true, .refuse_same_file = true, .settle = copy_size_rule,
     .seek_on_logical_blocks = false, .verb = "Copy", .uris = &nbd_operands},
    1,
    true,
    copy};

}  // namespace

int main(int argc, char** argv) { return run_program(argc, argv, zerohop_program); }
