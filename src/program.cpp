// SPDX-License-Identifier: MIT
#include "program.hpp"

#include "compressed_source.hpp"
#include "interrupt.hpp"
#include "standard_streams.hpp"

namespace {

// The interrupt's lines once workers run, for a file and for a stream:
// made before the setup, held until the process ends.
const char* resume_line = nullptr;
const char* stream_resume_line = nullptr;

// The three stages: the command line, the setup with the dispatch, and the
// report.
int run_stages(int argc, char** argv, const program& p) {
  copy_settings settings;
  int line = read_command_line(argc, argv, p.text, &settings);
  if (line != 0) return line < 0 ? p.failure_status : 0;  // 1: --version, answered
  copy_plan plan;
  if (set_up(settings, p.rules, &plan) < 0) return p.failure_status;
  if (plan.source_stream && stream_resume_line != nullptr) use_line_after_start(stream_resume_line);
  if (!plan.source_stream)
    note_compressed_source(settings.source, plan.source_direct == 1, plan.source_logical, p.text.name);
  int status = p.dispatch_and_report(settings, &plan);
  run_reported();
  return status;
}

}  // namespace

int run_program(int argc, char** argv, const program& p) {
  if (open_standard_descriptors() < 0) return p.failure_status;
  ignore_broken_pipes();
  if (p.writes_target) {
    // Without the memory for the line, the signals end the program as they
    // always did.
    resume_line = make_resume_line(argc - 1, argv + 1, false);
    stream_resume_line = make_resume_line(argc - 1, argv + 1, true);
    if (resume_line != nullptr) watch_interrupts(interrupted_before_writing, resume_line);
  } else {
    watch_interrupts(interrupted_comparing, interrupted_comparing);
  }
  int status = run_stages(argc, argv, p);
  // A report that did not reach its reader is no complete run.
  if (flush_standard_output() < 0) status = p.failure_status;
  end_with_any_interrupt();
  return status;
}
