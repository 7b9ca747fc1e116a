// SPDX-License-Identifier: MIT
// The setup both programs share: the settings of a copy, the probing and
// measuring of its two paths, the rule that settles its size, the warnings
// and the plan banner.
#pragma once

#include <cstdint>

// The six values the command line yields.
struct copy_settings {
  const char* source;
  const char* target;
  uint64_t size;  // 0: take the source's size
  int workers;
  uint64_t skip;
  uint64_t seek;
};

// What the setup learns of the two paths and settles from it.
struct copy_plan {
  int source_direct;  // 1: a block device, opened with O_DIRECT
  int target_direct;
  uint64_t source_size;  // the end offsets
  uint64_t target_size;
  uint64_t copy_size;
  int source_stream;  // 1: the source cannot seek and is read in order
};

// 1 for a block device (links followed), 0 for anything else, -1 after a
// message when the path cannot be examined.
int is_block_device(const char* path);

// Opens path with the access mode (O_RDONLY, O_WRONLY), adding O_DIRECT
// when direct, and never creating or truncating it. A descriptor, or -1.
int open_path(const char* path, int access, bool direct);

// The size rule: 0 means the source's size, and the copy is cut to the
// target's size. Says which warnings are due.
struct size_rule {
  uint64_t copy_size;
  bool cut;             // "Copy will be truncated"
  bool source_smaller;  // "Source smaller than target"
};
size_rule settle_copy_size(uint64_t requested, uint64_t source_size, uint64_t target_size);

// Probes both paths, opens them as the workers will (the source read-only,
// the target with target_access), measures their ends and closes both
// again; refuses a target that is empty or cannot seek and a stream source
// that more than one worker or a skip would read out of order; settles the
// copy size and prints the warnings and the plan banner, whose last line
// begins with verb ("Copy", "Compare"). Returns 0, or -1 after a message.
int set_up(const copy_settings& settings, int target_access, const char* verb, copy_plan* plan);

// The perror-style message: word, the system's text for errno.
void perror_style(const char* word);
