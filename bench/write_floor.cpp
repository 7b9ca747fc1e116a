// SPDX-License-Identifier: MIT
// The write floor of a device for an image: how long the device takes to
// take the image's data blocks alone, written by N threads at once, each
// 1 MiB block one direct pwrite at its own offset, as a copy onto a zeroed
// device writes them, with nothing else in the way: the blocks are read
// and sorted out (all-zero blocks dropped) before the clock starts, and
// the threads write from memory.
//
//   write_floor N IMAGE DEVICE
//
// Prints the seconds from the first write to the last one's end (with an
// fdatasync, as a copy ends) and the bytes written. The memory is on 2 MiB
// huge pages where the kernel gives them: a 1 MiB block is then one
// physically contiguous run, which a device with few segments per request
// takes as one request, not split into two or more, as a copy tool with
// such buffers has it; page-sized buffers would measure a slower device.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const size_t block_size = 1024 * 1024;
const size_t huge_page = 2 * 1024 * 1024;

struct Share {
  int fd;
  const unsigned char* data;          // this share's first block in memory
  const uint64_t* offsets;            // and its blocks' offsets on the device
  size_t count;
  int error;                          // errno of a failed write, else 0
};

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool all_zero(const unsigned char* p, size_t n) {
  return p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0;
}

void* write_share(void* arg) {
  Share* s = static_cast<Share*>(arg);
  for (size_t i = 0; i < s->count; i++) {
    ssize_t n = pwrite(s->fd, s->data + i * block_size, block_size, static_cast<off_t>(s->offsets[i]));
    if (n != static_cast<ssize_t>(block_size)) {
      s->error = n < 0 ? errno : EIO;
      return nullptr;
    }
  }
  return nullptr;
}

// Reads the image's data blocks into huge-page memory; fills offsets.
unsigned char* load_data_blocks(const char* path, std::vector<uint64_t>* offsets) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return nullptr;
  off_t size = lseek(fd, 0, SEEK_END);
  size_t blocks = size <= 0 ? 0 : (static_cast<size_t>(size) + block_size - 1) / block_size;
  size_t room = (blocks * block_size + huge_page - 1) / huge_page * huge_page + huge_page;
  void* map = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED || size <= 0) {
    close(fd);
    return nullptr;
  }
  uintptr_t at = (reinterpret_cast<uintptr_t>(map) + huge_page - 1) / huge_page * huge_page;
  unsigned char* data = reinterpret_cast<unsigned char*>(at);
  madvise(data, room - huge_page, MADV_HUGEPAGE);
  unsigned char* next = data;
  for (size_t b = 0; b < blocks; b++) {
    ssize_t n = pread(fd, next, block_size, static_cast<off_t>(b * block_size));
    if (n <= 0) break;
    // A short last block is written whole, its tail zero, as on a device.
    if (static_cast<size_t>(n) < block_size) std::memset(next + n, 0, block_size - static_cast<size_t>(n));
    if (all_zero(next, block_size)) continue;
    offsets->push_back(b * block_size);
    next += block_size;
  }
  close(fd);
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::atoi(argv[1]) < 1) {
    std::fprintf(stderr, "usage: %s N IMAGE DEVICE\n", argv[0]);
    return 2;
  }
  size_t threads = static_cast<size_t>(std::atoi(argv[1]));
  std::vector<uint64_t> offsets;
  unsigned char* data = load_data_blocks(argv[2], &offsets);
  if (data == nullptr) {
    std::fprintf(stderr, "write_floor: cannot read %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  int fd = open(argv[3], O_WRONLY | O_DIRECT);
  if (fd < 0) {
    std::fprintf(stderr, "write_floor: cannot open %s: %s\n", argv[3], std::strerror(errno));
    return 1;
  }
  if (threads > offsets.size() && !offsets.empty()) threads = offsets.size();
  // Equal runs of the data blocks, in order: every thread writes as many.
  std::vector<Share> shares(threads);
  std::vector<pthread_t> ids(threads);
  size_t first = 0;
  for (size_t k = 0; k < threads; k++) {
    size_t count = offsets.size() / threads + (k < offsets.size() % threads ? 1 : 0);
    shares[k] = Share{fd, data + first * block_size, offsets.data() + first, count, 0};
    first += count;
  }
  double start = now();
  for (size_t k = 0; k < threads; k++) pthread_create(&ids[k], nullptr, write_share, &shares[k]);
  int error = 0;
  for (size_t k = 0; k < threads; k++) {
    pthread_join(ids[k], nullptr);
    if (error == 0) error = shares[k].error;
  }
  if (error == 0 && fdatasync(fd) != 0) error = errno;
  double seconds = now() - start;
  if (error != 0) {
    std::fprintf(stderr, "write_floor: writing %s: %s\n", argv[3], std::strerror(error));
    return 1;
  }
  std::printf("%.6f %zu\n", seconds, offsets.size() * block_size);
  return 0;
}
