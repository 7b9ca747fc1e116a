#include "split.hpp"

#include "worker.hpp"

namespace {

uint64_t offset_after(uint64_t start, uint64_t assigned) {
  return start > UINT64_MAX - assigned ? UINT64_MAX : start + assigned;
}

}  // namespace

uint64_t worker_share(uint64_t copy_size, uint64_t workers) {
  // (S + N) / N is floor(S / N) + 1; adding a whole block and clearing the
  // low bits gives the smallest block multiple above it.
  return ((copy_size + workers) / workers + block_size) & ~(block_size - 1);
}

copy_range worker_range(uint64_t share, uint64_t assigned, uint64_t copy_size,
                        uint64_t skip, uint64_t seek) {
  copy_range range;
  range.length = share + assigned > copy_size ? copy_size - assigned : share;
  range.source_offset = offset_after(skip, assigned);
  range.target_offset = offset_after(seek, assigned);
  return range;
}
