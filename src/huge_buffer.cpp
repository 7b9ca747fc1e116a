// SPDX-License-Identifier: MIT
#include "huge_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace {

void* map_memory(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

// On a huge page a 1 MiB block is one physically contiguous run: a direct
// read or write of it is one segment, not 256 pages, and a loop device,
// say, serves it with one copy instead of one per page. Linux places a
// large mapping on a 2 MiB boundary where it can; elsewhere 2 MiB more are
// mapped and the unaligned head and tail unmapped again, so the buffer
// never holds more address space than its size. Where even that cannot be
// had the buffer stays unaligned, which only costs the huge pages.
void* map_huge_buffer(size_t size) {
  void* buffer = map_memory(size);
  if (buffer == nullptr) return nullptr;
  if (reinterpret_cast<uintptr_t>(buffer) % huge_page_size != 0) {
    void* wide = map_memory(size + huge_page_size);
    if (wide != nullptr) {
      munmap(buffer, size);
      uintptr_t start = reinterpret_cast<uintptr_t>(wide);
      uintptr_t aligned = (start + huge_page_size - 1) / huge_page_size * huge_page_size;
      if (aligned > start) munmap(wide, aligned - start);
      uintptr_t end = start + size + huge_page_size;
      if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
      buffer = reinterpret_cast<void*>(aligned);
    }
  }
  madvise(buffer, size, MADV_HUGEPAGE);
  return buffer;
}

void unmap_huge_buffer(void* buffer, size_t size) { munmap(buffer, size); }
