// SPDX-License-Identifier: MIT
// zerohop-verify: check that a target holds the image, in exactly the
// ranges that the same zerohop command copies within the target, with the
// same workers.
//
// Exit status: 0 identical, 1 different, 2 could not compare.

#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "build_info.hpp"
#include "clock.hpp"
#include "console.hpp"
#include "nbd_operand.hpp"
#include "pair_workers.hpp"
#include "program.hpp"
#include "sizes.hpp"
#include "target_flush.hpp"
#include "verdict.hpp"
#include "verify_step.hpp"

namespace {

ZEROHOP_VERSION_IDENT("zerohop-verify");

const int identical = 0;
const int different = 1;
const int cannot_compare = 2;

// The Short line, the Different line or the Identical line, and the exit
// status they stand for.
// goes_on: what run_pair_workers returned.
int report_comparison(const dispatch& d, const copy_settings& settings, const copy_plan& plan, int goes_on,
                      const timespec& end) {
  const pair_job* jobs = static_cast<const pair_job*>(d.jobs);
  uint64_t blocks = 0, differing = 0, compared = 0, first = UINT64_MAX;
  if (goes_on < 0) return cannot_compare;  // the line has said why
  for (int k = 0; k < settings.workers; k++) {
    if (jobs[k].result < 0) return cannot_compare;  // the worker has said why
    blocks += jobs[k].blocks;
    differing += jobs[k].differing;
    compared += jobs[k].done;
    if (jobs[k].first_difference < first) first = jobs[k].first_difference;
  }
  int fit = report_image_fit(settings, plan, compared, goes_on > 0);
  if (fit < 0) return cannot_compare;
  if (differing > 0) {
    print_clean_row("Different: %llu of %llu blocks differ, the first at target byte %llu\n",
                static_cast<unsigned long long>(differing), static_cast<unsigned long long>(blocks),
                static_cast<unsigned long long>(first));
    return different;
  }
  if (fit > 0) return different;
  double seconds = 0;
  char* rate = run_rate(d, compared, &end, &seconds);
  if (rate == nullptr) return cannot_compare;
  print_clean_row("Identical: %llu bytes compared in %.4f seconds (%s/s)\n", static_cast<unsigned long long>(compared),
              seconds, rate);
  std::free(rate);
  return identical;
}

// The setup's flush of the target, the dispatch of the workers and the
// report.
int verify(const copy_settings& settings, copy_plan* plan) {
  // An export is read through its server, which holds what was written.
  if (!plan->target_nbd && flush_target(settings.target) < 0) return cannot_compare;
  dispatch d;
  if (begin_dispatch(&d, settings, *plan, sizeof(pair_job), cannot_compare) < 0) return cannot_compare;
  timespec end;
  int goes_on = run_pair_workers(&d, settings, *plan, compare_block, "Compared", &end);
  int status = report_comparison(d, settings, *plan, goes_on, end);
  end_dispatch(&d);
  return status;
}

const program verify_program = {
    {"zerohop-verify", SIZE_NOTATION_HELP
     "What it does: compares <target> with <source> in exactly the ranges that zerohop copies within the "
     "target with the same operands, after flushing the target, with 1 or more threads. Exit status 0: "
     "identical, 1: different, or the target too short for the image, 2: could not compare. Readme at "
     ZEROHOP_README_URL "\n\n"},
    {.target_access = O_RDONLY, .claim_target = false, .refuse_same_file = false, .settle = image_and_room,
     .seek_on_logical_blocks = false, .verb = "Compare", .uris = &nbd_operands},
    cannot_compare,
    false,  // it changes nothing
    verify};

}  // namespace

int main(int argc, char** argv) { return run_program(argc, argv, verify_program); }
