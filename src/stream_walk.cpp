// SPDX-License-Identifier: MIT
#include "stream_walk.hpp"

#include "console.hpp"
#include "dispatch.hpp"

namespace {

// Prints the worker's line where its failure at index is the first in
// stream order; the line of a later one would name a block that the blocks
// before it, still in flight, may not have reached.
int fail_at(const stream_walk& walk, uint64_t index) {
  if (walk.failure[0] != '\0' && first_failure_in_order(walk.ring, index)) print_clean_row("%s", walk.failure);
  return -1;
}

// The blocks a worker holds, oldest first: the oldest is at place first.
struct held_blocks {
  stream_block blocks[max_stream_held];
  unsigned depth;  // the most held
  unsigned first;
  unsigned count;
};

// Gives the block back and tells it: its bytes, its text, its progress.
void tell(const stream_walk& walk, const stream_block& block) {
  finish_stream_block(walk.ring, block, false);
  *walk.done += block.length;
  if (walk.calls.treated != nullptr) walk.calls.treated(walk.worker, block, *walk.done);
  publish_progress(walk.progress, *walk.done);
}

// Settles the oldest block held, waiting for it where wait is set, and
// tells it once done. Returns 1 when it was told, 0 while it is still on
// its way, -1 after its failure, with every later block given up.
int settle_oldest(const stream_walk& walk, held_blocks* held, bool wait) {
  const unsigned place = held->first;
  const stream_block block = held->blocks[place];
  int done = walk.calls.settle(walk.worker, block, place, wait);
  if (done == 0) return 0;
  held->first = (place + 1) % held->depth;
  held->count--;
  if (done > 0) {
    tell(walk, block);
    return 1;
  }
  finish_stream_block(walk.ring, block, true);
  for (; held->count > 0; held->count--, held->first = (held->first + 1) % held->depth)
    finish_stream_block(walk.ring, held->blocks[held->first], true);
  return fail_at(walk, block.index);
}

// The walk of a worker that holds up to depth blocks: it takes the next
// block while it has room and the reader has it ready, and otherwise waits
// for its own oldest block, never for the reader while it holds any: the
// reader may be waiting for the slot of one of them.
int walk_held(const stream_walk& walk) {
  held_blocks held{};
  held.depth = walk.depth < max_stream_held ? walk.depth : max_stream_held;
  for (;;) {
    int told = 1;
    while (held.count > 0 && (told = settle_oldest(walk, &held, false)) > 0) {
    }
    if (told < 0) return -1;
    if (held.count == held.depth) {
      if (settle_oldest(walk, &held, true) < 0) return -1;
      continue;
    }
    stream_block block;
    stream_take take = held.count == 0 ? take_stream_block(walk.ring, &block)
                                       : take_ready_stream_block(walk.ring, &block);
    if (take == stream_not_ready) {
      if (settle_oldest(walk, &held, true) < 0) return -1;
      continue;
    }
    if (take == stream_block_taken) {
      unsigned place = (held.first + held.count) % held.depth;
      held.blocks[place] = block;
      held.count++;
      walk.calls.begin(walk.worker, block, place);
      continue;
    }
    // The end, a stop or a failure past them: the blocks held come first.
    while (held.count > 0)
      if (settle_oldest(walk, &held, true) < 0) return -1;
    if (take == stream_no_more) return 0;
    walk.calls.word_failure(walk.worker, take, block);
    return fail_at(walk, block.index);
  }
}

}  // namespace

int walk_stream(const stream_walk& walk) {
  if (walk.depth > 1) return walk_held(walk);
  for (;;) {
    stream_block block;
    stream_take take = take_stream_block(walk.ring, &block);
    if (take == stream_no_more) return 0;
    if (take != stream_block_taken) {
      walk.calls.word_failure(walk.worker, take, block);
      return fail_at(walk, block.index);
    }
    bool failed = walk.calls.treat(walk.worker, block) < 0;
    finish_stream_block(walk.ring, block, failed);
    if (failed) return fail_at(walk, block.index);
    *walk.done += block.length;
    if (walk.calls.treated != nullptr) walk.calls.treated(walk.worker, block, *walk.done);
    publish_progress(walk.progress, *walk.done);
  }
}
