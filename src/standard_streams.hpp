// SPDX-License-Identifier: MIT
// The process's standard streams: descriptors 0 to 2 held open, a reader of
// standard output that goes away, and a report that did not get through.
#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the program opens later lands on one of them and takes the text
// meant for standard output. Returns 0, or -1 when that cannot be done.
int open_standard_descriptors();

// A reader that goes away must not end the process in the middle of a copy:
// writes to standard output then fail instead, and the copy runs to its end.
void ignore_broken_pipes();

// Flushes standard output at the end of a run. Returns 0 when all that was
// printed got through; otherwise prints "standard output: <error>" on
// standard error and returns -1.
int flush_standard_output();
