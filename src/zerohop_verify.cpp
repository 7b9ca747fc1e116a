// SPDX-License-Identifier: MIT
// zerohop-verify: check that a target holds the image, in exactly the
// ranges that the same zerohop command copies within the target, with the
// same workers.
//
// Exit status: 0 identical, 1 different, 2 could not compare.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "build_info.hpp"
#include "clock.hpp"
#include "command_line.hpp"
#include "verify_step.hpp"
#include "pair_workers.hpp"
#include "copy_limits.hpp"
#include "file_access.hpp"
#include "interrupt.hpp"
#include "setup.hpp"
#include "verdict.hpp"
#include "sizes.hpp"
#include "split.hpp"
#include "standard_streams.hpp"
#include "console.hpp"

namespace {

ZEROHOP_VERSION_IDENT("zerohop-verify");

const int identical = 0;
const int different = 1;
const int cannot_compare = 2;

const program_text verify_text = {
    "zerohop-verify",
    SIZE_NOTATION_HELP
    "What it does: compares <target> with <source> in exactly the ranges that zerohop copies within the "
    "target with the same operands, after flushing the target, with 1 or more threads. Exit status 0: "
    "identical, 1: different, or the target too short for the image, 2: could not compare. Readme at "
    ZEROHOP_README_URL "\n\n"};

// The Short line, the Different line or the Identical line, and the exit
// status they stand for.
// goes_on: what run_pair_workers returned.
int report_comparison(const pair_job* jobs, const copy_settings& settings, const copy_plan& plan, int goes_on,
                      const timespec& start, const timespec& end) {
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
  double seconds = ts_diff(end, start);
  char* rate = format_size(static_cast<double>(compared) / seconds);
  if (rate == nullptr) {
    perror_style("format_size");
    return cannot_compare;
  }
  print_clean_row("Identical: %llu bytes compared in %.4f seconds (%s/s)\n", static_cast<unsigned long long>(compared),
              seconds, rate);
  std::free(rate);
  return identical;
}

int run(int argc, char** argv) {
  copy_settings settings;
  int line = read_command_line(argc, argv, verify_text, &settings);
  if (line != 0) return line < 0 ? cannot_compare : 0;  // 1: --version, answered
  copy_plan plan;
  const setup_rules rules = {.target_access = O_RDONLY,
                             .claim_target = false,
                             .refuse_same_file = false,
                             .settle = image_and_room,
                             .seek_on_logical_blocks = false,
                             .verb = "Compare"};
  if (set_up(settings, rules, &plan) < 0) return cannot_compare;
  if (flush_target(settings.target) < 0) return cannot_compare;

  dispatch d;
  if (begin_dispatch(&d, settings, plan, sizeof(pair_job), cannot_compare) < 0) return cannot_compare;
  timespec end;
  int goes_on = run_pair_workers(&d, settings, plan, compare_block, "Compared", &end);
  int status = report_comparison(static_cast<const pair_job*>(d.jobs), settings, plan, goes_on, d.start, end);
  end_dispatch(&d);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (open_standard_descriptors() < 0) return cannot_compare;
  ignore_broken_pipes();
  // Verify changes nothing: its line is the same at any time.
  watch_interrupts(interrupted_comparing, interrupted_comparing);
  int status = run(argc, argv);
  // An answer that did not reach its reader is no answer.
  if (flush_standard_output() < 0) return cannot_compare;
  return status;
}
