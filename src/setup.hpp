// SPDX-License-Identifier: MIT
// The setup the programs share, before any worker starts: the probing and
// measuring of the two operands, the claim of a block-device target, the
// rules that settle how many bytes the run covers, the refusals, the
// warnings and the plan banner.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "command_line.hpp"

struct copy_plan;

// What the probe descriptors tell of the two paths.
struct path_facts {
  off_t source_end;
  off_t target_end;
  struct stat source_stat;
  struct stat target_stat;
};

// The size lines a run is settled by, and the warnings due with them.
struct settled_size {
  uint64_t size;
  bool cut;
  uint64_t requested, available;  // the cut warning's two numbers
  bool smaller;
  uint64_t smaller_size, larger_size;  // the source-smaller warning's
  bool ends_inside;  // the size given ends past the source's end: refused after the banner
};

// How a program settles the bytes that its run covers, from the plan's
// sizes and the facts: fills *out, and what else of the plan it settles.
// Returns 0, or -1 after a message.
typedef int (*settle_rule)(const copy_settings& settings, const path_facts& facts, copy_plan* plan,
                           settled_size* out);

// How a program reaches an operand that names a network block device
// export instead of a path.
struct uri_operands {
  bool (*names_export)(const char* operand);
  // Connects once to learn the export's size: as a target, one it can be
  // opened for with access. Returns 0, or -1 after the line a failed open
  // prints.
  int (*probe)(const char* operand, bool target, int access, uint64_t* size);
};

// How a program sets up its run.
struct setup_rules {
  int target_access;      // O_WRONLY, O_RDONLY or O_RDWR, as its workers open the target
  bool claim_target;      // hold a block-device target exclusively until the joins
  bool refuse_same_file;  // refuse a run that would overwrite the source before reading it
  // copy_size_rule (copy_size.hpp), zerohop's, or image_and_room
  // (verdict.hpp), the pair's.
  settle_rule settle;
  // A block-device target's seek must lie on its logical blocks, so that no
  // two workers write into one of them.
  bool seek_on_logical_blocks;
  const char* verb;  // the banner's last line begins with it ("Copy", "Compare")
  const uri_operands* uris;  // null: every operand is a path
};

// What the setup learns of the two paths and settles from it.
struct copy_plan {
  int source_direct;  // 1: a block device, opened with O_DIRECT
  int target_direct;
  uint64_t source_size;  // the end offsets
  uint64_t target_size;
  uint64_t copy_size;  // the bytes the workers share
  int source_stream;   // 1: the source cannot seek and is read in order
  int target_claim;    // the descriptor that holds a block-device target, or -1
  // false: a stream without a size, taken up to its end, whose copy size
  // is only the most there is room for.
  bool image_known;
  // Under image_and_room (verdict.hpp): the image is what is to be found
  // on the target from the seek on, the room what the target has from there.
  uint64_t image_length;  // when known
  uint64_t room;
  // A block device's logical block size, probed once here for every
  // reader and writer of it; 1 for anything else.
  size_t source_logical;
  size_t target_logical;
  int target_access;        // the rules' own, for the workers that open the target
  int source_nbd;  // 1: an NBD export, named by its URI
  int target_nbd;
};

// True when the ranges [skip, skip + size) and [seek, seek + size) of one
// file overlap at different offsets: a copy would overwrite bytes of the
// source before it has read them.
bool overwrites_own_source(uint64_t size, uint64_t skip, uint64_t seek);

// Probes both paths, opens them as the workers will (the source read-only,
// the target with rules.target_access), claims a block-device target when
// the rules say so, measures their ends and closes the probe descriptors;
// refuses a target that is in use, empty or cannot seek, and a copy onto
// its own source; settles the size and prints the warnings and the plan
// banner. Returns 0, or -1 after a message; on failure no claim is held.
int set_up(const copy_settings& settings, const setup_rules& rules, copy_plan* plan);

// Lets go of the target's claim, if one is held.
void release_claim(copy_plan* plan);
