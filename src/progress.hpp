// SPDX-License-Identifier: MIT
// The progress line a worker prints after every block, one print call per
// line, or gathered in a batch of lines for blocks that cost no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

// Lines of blocks taken from a source hole, waiting to be printed. The
// batch belongs to one worker; handing it over takes the stream's lock once.
struct progress_batch {
  size_t used;     // bytes of text
  uint64_t lines;  // lines in the text
  char text[64 * 1024];
};

// Prints the line of one block with a single call.
void print_progress(uint64_t request, uint64_t total_read, uint64_t skipped, uint64_t written);

// Adds the same line, byte for byte, to the batch. The caller hands the
// batch over before it is full.
void add_progress(progress_batch* batch, uint64_t request, uint64_t total_read, uint64_t skipped,
                  uint64_t written);

// True when the batch may not have room for one more line.
bool batch_full(const progress_batch& batch);

// Hands the first lines of the batch to standard output in one call (all
// of them when lines is at least batch->lines), and empties the batch.
void hand_over(progress_batch* batch, uint64_t lines);
