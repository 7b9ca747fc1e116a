// SPDX-License-Identifier: MIT
// What each program's main is made of: around the run, descriptors 0 to 2
// held open, a reader of standard output that may go away, the interrupts
// watched, and the flush of what was printed at the end; in the run, the
// command line and the setup, with the program's own texts and rules, and
// then the program's own dispatch of its workers and its report.
#pragma once

#include "command_line.hpp"
#include "setup.hpp"

struct program {
  program_text text;  // its usage line's and version line's name, its help
  setup_rules rules;
  int failure_status;  // the exit status of a run that could not be done
  // The program writes the target: once its workers may run, an interrupt
  // says that the target holds part of the image and names the
  // zerohop-mend command that finishes it, with the operands as given.
  // Otherwise an interrupt's line is the same at any time.
  bool writes_target;
  // After the setup: dispatches the workers and reports. Returns the exit
  // status.
  int (*dispatch_and_report)(const copy_settings& settings, copy_plan* plan);
};

// The whole of main. Returns the exit status: 0 after --version, the
// program's failure status where the standard streams, the command line or
// the setup fail, or where the report does not reach its reader; else the
// status its dispatch_and_report returned.
int run_program(int argc, char** argv, const program& p);
