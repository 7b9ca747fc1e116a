// SPDX-License-Identifier: MIT
// What the programs do on SIGINT, SIGTERM and SIGHUP: the progress line
// goes away, what standard output holds gets through, one line on standard
// error says what the target holds, and the process ends of the signal, as
// it would have without any of this.
#pragma once

#include <cstddef>

// The lines.
inline const char interrupted_before_writing[] = "Interrupted: nothing was written to the target.\n";
inline const char interrupted_comparing[] = "Interrupted: nothing was changed; the comparison did not finish.\n";
inline const char interrupted_after_report[] =
    "Interrupted after the report: the run was complete; the report says what the target holds.\n";

// "Interrupted: the target holds part of the image; `zerohop-mend <operands>`
// finishes it.\n", with the operands as given, separated by one blank, each
// quoted for the shell where it needs it; for a stream, "Interrupted: the
// target holds part of the image; `\u2026 | zerohop-mend <operands>`, fed the
// same stream, finishes it.\n". Written into text as snprintf writes (at
// most room bytes, the NUL included; text may be null when room is 0);
// returns the length of the whole line.
size_t format_resume_line(char* text, size_t room, int count, const char* const* operands, bool stream);

// The same line in newly allocated storage, or null when there is no memory.
char* make_resume_line(int count, const char* const* operands, bool stream);

// For main, before any other thread exists: blocks the three signals, so
// that every thread started later has them blocked too, and starts the one
// thread that waits for them. Until workers_starting is called, an interrupt
// prints before_workers; from then on, after_start. Both must live until
// the process ends. A signal that the process was started ignoring (nohup,
// a background job) stays ignored. Where the thread cannot be started, the
// signals keep their default action: the process then ends as it always
// did, without the line.
void watch_interrupts(const char* before_workers, const char* after_start);

// Before the workers start: from then on an interrupt prints line in place
// of after_start. It must live until the process ends.
void use_line_after_start(const char* line);

// Right before the first worker starts: from here on the target may hold
// part of the image.
void workers_starting();

// Once the report's last line is printed: from here on an interrupt says
// interrupted_after_report, where workers had started; the report, not the
// interrupt, tells what the target holds. Before any worker started the
// line stays before_workers.
void run_reported();

// For main, as its last step: where a signal has been heard meanwhile, the
// process ends of it, with its line, and never with main's own status.
void end_with_any_interrupt();
