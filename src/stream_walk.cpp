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

}  // namespace

int walk_stream(const stream_walk& walk) {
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
