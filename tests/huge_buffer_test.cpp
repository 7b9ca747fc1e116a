// SPDX-License-Identifier: MIT
// map_huge_buffer where the system hands out mappings off the 2 MiB grid,
// as a 32-bit system does. The mmap below takes the program's calls, under
// whatever entry point the C library's headers give mmap, and places each
// mapping at a chosen distance past a 2 MiB boundary, or fails it.
#include "huge_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace {

const long fail = -1;

// What the next calls do, in order: the distance past a 2 MiB boundary at
// which the mapping is placed, or fail. Calls past the list go through.
std::vector<long> placements;
size_t calls = 0;

struct range {
  uintptr_t start;
  size_t size;
};
std::vector<range> placed;  // what the placed calls returned

// The system's own mmap, past the C library.
void* system_mmap(void* addr, size_t size, int prot, int flags, int fd, off_t offset) {
#ifdef SYS_mmap2
  // Offsets in pages where a long is too narrow for them.
  return reinterpret_cast<void*>(syscall(SYS_mmap2, addr, size, prot, flags, fd, offset / 4096));
#else
  return reinterpret_cast<void*>(syscall(SYS_mmap, addr, size, prot, flags, fd, offset));
#endif
}

}  // namespace

// Declared as the C library's headers declare it, noexcept clause and
// all, so that this definition takes mmap's entry point.
extern "C" void* mmap(void* addr, size_t size, int prot, int flags, int fd, off_t offset) noexcept(
    noexcept(mmap(nullptr, 0, 0, 0, -1, 0))) {
  if (calls >= placements.size()) return system_mmap(addr, size, prot, flags, fd, offset);
  long at = placements[calls++];
  if (at == fail) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  // Room for a boundary and the mapping past it; what is left over goes.
  size_t room = size + 2 * huge_page_size;
  void* p = system_mmap(nullptr, room, prot, flags, fd, offset);
  if (p == MAP_FAILED) return p;
  uintptr_t base = reinterpret_cast<uintptr_t>(p);
  uintptr_t start = (base + huge_page_size - 1) / huge_page_size * huge_page_size + static_cast<uintptr_t>(at);
  if (start > base) munmap(p, start - base);
  munmap(reinterpret_cast<void*>(start + size), base + room - (start + size));
  placed.push_back({start, size});
  return reinterpret_cast<void*>(start);
}

namespace {

const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));

bool mapped(uintptr_t at) {
  unsigned char v;
  return mincore(reinterpret_cast<void*>(at), page, &v) == 0;
}

// The pages of [begin, end) that are mapped, and those that are not.
int count_mapped(uintptr_t begin, uintptr_t end, bool want) {
  int n = 0;
  for (uintptr_t at = begin; at < end; at += page) n += mapped(at) == want;
  return n;
}

void* map_placed(size_t size, std::vector<long> where) {
  placements = std::move(where);
  calls = 0;
  placed.clear();
  void* buffer = map_huge_buffer(size);
  placements.clear();
  return buffer;
}

TEST(HugeBuffer, OffTheGridTheHeadAndTailOfTheWiderMappingGo) {
  for (size_t size : {huge_page_size, 2 * huge_page_size}) {
    for (long wide_at : {0L, static_cast<long>(page), 1L << 20, static_cast<long>(huge_page_size - page)}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", wider mapping " + std::to_string(wide_at) + " past the grid");
      void* buffer = map_placed(size, {static_cast<long>(page), wide_at});
      ASSERT_NE(buffer, nullptr);
      ASSERT_EQ(placed.size(), 2u);
      const range first = placed[0], wide = placed[1];
      EXPECT_EQ(wide.size, size + huge_page_size);
      uintptr_t b = reinterpret_cast<uintptr_t>(buffer);
      EXPECT_EQ(b % huge_page_size, 0u);
      EXPECT_GE(b, wide.start);
      EXPECT_LE(b + size, wide.start + wide.size);
      // Mapped: exactly the buffer, of what either call mapped.
      EXPECT_EQ(count_mapped(b, b + size, false), 0);
      EXPECT_EQ(count_mapped(wide.start, b, true), 0) << "the head stays mapped";
      EXPECT_EQ(count_mapped(b + size, wide.start + wide.size, true), 0) << "the tail stays mapped";
      EXPECT_EQ(count_mapped(first.start, first.start + size, true), 0) << "the first mapping stays";
      unmap_huge_buffer(buffer, size);
      EXPECT_EQ(count_mapped(b, b + size, true), 0);
    }
  }
}

TEST(HugeBuffer, OnTheGridOrWithoutRoomTheFirstMappingIsKept) {
  for (std::vector<long> where : {std::vector<long>{0}, std::vector<long>{static_cast<long>(page), fail}}) {
    SCOPED_TRACE(where.size() == 1 ? "on the grid" : "no room for the wider mapping");
    void* buffer = map_placed(huge_page_size, where);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(calls, where.size());
    ASSERT_EQ(placed.size(), 1u);
    uintptr_t b = reinterpret_cast<uintptr_t>(buffer);
    EXPECT_EQ(b, placed[0].start);
    EXPECT_EQ(count_mapped(b, b + huge_page_size, false), 0);
    unmap_huge_buffer(buffer, huge_page_size);
    EXPECT_EQ(count_mapped(b, b + huge_page_size, true), 0);
  }
  // No memory at all.
  errno = 0;
  EXPECT_EQ(map_placed(huge_page_size, {fail}), nullptr);
  EXPECT_EQ(errno, ENOMEM);
}

// Whether every mapping of this process that overlaps [begin, end) is
// marked for huge pages ("hg" among its VmFlags), and at least one does.
bool marked_for_huge_pages(uintptr_t begin, uintptr_t end) {
  std::ifstream smaps("/proc/self/smaps");
  bool overlaps = false, any = false, all = true;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(' ') > line.find('-')) {
      overlaps = from < end && begin < to;
    } else if (overlaps && line.rfind("VmFlags:", 0) == 0) {
      bool hg = (line + " ").find(" hg ") != std::string::npos;
      any = true;
      all = all && hg;
    }
  }
  return any && all;
}

TEST(HugeBuffer, TheBufferIsOfferedForHugePagesWhereverItLies) {
  if (access("/sys/kernel/mm/transparent_hugepage", F_OK) != 0)
    SKIP_OR_FAIL_IN_STRICT_RUNS("the kernel has no transparent huge pages");
  const struct {
    const char* name;
    std::vector<long> where;
  } cases[] = {
      {"on the grid", {0}},
      {"off the grid, moved onto it", {static_cast<long>(page), static_cast<long>(page)}},
      {"off the grid without room to move", {static_cast<long>(page), fail}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* buffer = map_placed(2 * huge_page_size, c.where);
    ASSERT_NE(buffer, nullptr);
    uintptr_t b = reinterpret_cast<uintptr_t>(buffer);
    EXPECT_TRUE(marked_for_huge_pages(b, b + 2 * huge_page_size));
    unmap_huge_buffer(buffer, 2 * huge_page_size);
  }
}

}  // namespace
