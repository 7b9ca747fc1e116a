// SPDX-License-Identifier: MIT
// zerohop-mend: make a target hold the image by writing only the blocks
// that differ, in the ranges that zerohop-verify compares, with 1 to 256
// worker threads.
//
// Exit status: 0 when the target now holds the image, 1 otherwise.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "build_info.hpp"
#include "clock.hpp"
#include "console.hpp"
#include "mend_step.hpp"
#include "nbd_operand.hpp"
#include "pair_workers.hpp"
#include "program.hpp"
#include "sizes.hpp"
#include "target_flush.hpp"
#include "verdict.hpp"

namespace {

ZEROHOP_VERSION_IDENT("zerohop-mend");

// The Short line, the flush and the last line; goes_on is what
// run_pair_workers returned. Returns the exit status.
int report_mend(const dispatch& d, const copy_settings& settings, const copy_plan& plan, int goes_on) {
  const pair_job* jobs = static_cast<const pair_job*>(d.jobs);
  uint64_t blocks = 0, written = 0, zeroed = 0, equal = 0, mended = 0;
  bool failed = goes_on < 0;  // the line has said why
  for (int k = 0; k < settings.workers; k++) {
    failed = failed || jobs[k].result < 0;  // the worker has said why
    blocks += jobs[k].blocks;
    written += jobs[k].written;
    zeroed += jobs[k].zeroed;
    equal += jobs[k].equal;
    mended += jobs[k].done;
  }
  // After a failure a stream without a size has no end that tells how far
  // the image went: the failure is the verdict.
  int fit = failed && !plan.image_known ? 0 : report_image_fit(settings, plan, mended, goes_on > 0);
  // An export's workers flushed each connection they wrote on.
  if (!plan.target_nbd && flush_target(settings.target) < 0) failed = true;

  double seconds = 0;
  char* rate = run_rate(d, mended, nullptr, &seconds);
  if (rate == nullptr) return 1;
  print_clean_row("Mended: %llu of %llu blocks written, %llu zeroed, %llu already equal, in %.4f seconds (%s/s)\n",
                  static_cast<unsigned long long>(written), static_cast<unsigned long long>(blocks),
                  static_cast<unsigned long long>(zeroed), static_cast<unsigned long long>(equal), seconds, rate);
  std::free(rate);
  return failed || fit != 0 ? 1 : 0;
}

// A terminal as the source waits for the image to be typed, and looks
// like a hang: most often the stream an interrupted copy read was not
// piped in again.
void say_when_source_is_terminal(const char* source) {
  // Only a character device can be a terminal: a pipe or a FIFO is not
  // opened a second time, which its writer could see.
  struct stat st;
  if (stat(source, &st) < 0 || !S_ISCHR(st.st_mode)) return;
  int fd = open(source, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  if (isatty(fd) == 1)
    std::fprintf(stderr,
                 "Source `%s' is a terminal: waiting for the image to be typed; pipe the same stream in to "
                 "finish a copy from a stream.\n",
                 source);
  close(fd);
}

// The dispatch of the workers and the report.
int mend(const copy_settings& settings, copy_plan* plan) {
  // The Mended line's time runs on through the flush: only then does the
  // target hold what was mended. end, when the last worker finished, is
  // not needed here.
  if (plan->source_stream) say_when_source_is_terminal(settings.source);
  dispatch d;
  if (begin_dispatch(&d, settings, *plan, sizeof(pair_job), 1) < 0) return 1;
  timespec end;
  int goes_on = run_pair_workers(&d, settings, *plan, mend_block, "Mended", &end);
  int status = report_mend(d, settings, *plan, goes_on);
  // Held through the flush: until then the device is not what was mended.
  release_claim(plan);
  end_dispatch(&d);
  return status;
}

const program mend_program = {
    {"zerohop-mend", SIZE_NOTATION_HELP
     "What it does: makes <target> hold <source> in exactly the ranges that zerohop-verify compares with the "
     "same operands, with 1 or more threads, reading both and writing only the 1M blocks that differ: a block "
     "that is zero in the source is freed or zeroed in place. Exit status 0: the target holds the image, "
     "1: it does not, or may not. Readme at " ZEROHOP_README_URL "\n\n"},
    {.target_access = O_RDWR, .claim_target = true, .refuse_same_file = true, .settle = image_and_room,
     .seek_on_logical_blocks = true, .verb = "Mend", .uris = &nbd_operands},
    1,
    true,  // an interrupt's line names this command again
    mend};

}  // namespace

int main(int argc, char** argv) { return run_program(argc, argv, mend_program); }
