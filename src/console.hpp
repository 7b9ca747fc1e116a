// SPDX-License-Identifier: MIT
// Standard error's row, which every thread that prints shares: the line
// drawn on it while workers run (progress_line.hpp draws it), and the rows
// and messages that take that line away first, so that no text lands in
// its middle. Each of them holds standard error's lock.
#pragma once

#include <cstddef>

// The longest line that can be drawn, its end included.
const size_t drawn_line_bytes = 192;

// A worker's failure line, where it is made before it is printed: on a
// stream only the first failure in stream order is printed. It holds one
// path, which may take PATH_MAX bytes.
const size_t failure_text_bytes = 4096 + 256;

// Before the first draw of a run: whether standard output shares the
// terminal, where its rows must take the line away and put it back.
void start_drawn_line();

// Draws the line, length bytes of text, and keeps them for the rows that
// must draw it again.
void draw_line(const char* text, size_t length);

// After the last draw: takes the line away where it is shown.
void end_drawn_line();

// A line on standard output, printed with one call. Where standard output
// and standard error are both terminals and the line is drawn, the line is
// cleared before it and drawn again after it, under standard error's lock,
// so that the row stays clean.
__attribute__((format(printf, 1, 2))) void print_clean_row(const char* format, ...);

// The perror-style message, "word: <system's text for errno>" on standard
// error, with the line cleared first when it is drawn. The next tick draws
// it again below the message.
void perror_clean(const char* word);

// For an interrupt, on the thread that heard it, right before the process
// ends: takes standard error's lock and standard output's and never gives
// them back, so that nothing is drawn or printed from here on and no text
// is cut in its middle; sends on what standard output still holds; and
// prints text on standard error, after the clear sequence on a terminal,
// which takes the line away where it is drawn and starts a clean row where
// it is not.
void end_output_with(const char* text);
