// SPDX-License-Identifier: MIT
// The progress line a worker prints after every block, one print call per
// line, or gathered in a batch of lines for blocks that cost no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

// Lines of blocks taken from a source hole, waiting to be printed. The
// batch belongs to one worker; handing it over takes the stream's lock once,
// so the larger its text, the fewer the hand-overs of a long run.
struct progress_batch {
  char* text;       // the caller's storage
  size_t capacity;  // its size
  size_t used;      // bytes of text
  uint64_t lines;  // lines in the text
  // A line of the batch that the next blocks' lines are copied from, with
  // their total_read and skipped put in: within a run only those change,
  // by the block's size and by one.
  struct number_field {
    size_t end;            // where its digits end, from the line's start
    uint64_t high;         // below it, only the last 8 digits differ from the model's
    uint64_t step;         // what each line of a run adds
    uint64_t value;        // the last line's
    uint64_t digits;       // its last 8 digits, one a byte, the units in the lowest
    uint64_t step_digits;  // step's, alike
    uint64_t kept;         // the model's 8 bytes that end at end, zero where those digits go
    uint64_t mask;         // the bytes of those digits
  };
  struct {
    size_t start, length;
    uint64_t request, written;
    number_field total_read, skipped;
  } model;
};

// An empty batch whose lines go into the capacity bytes at text.
void start_batch(progress_batch* batch, char* text, size_t capacity);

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
