// SPDX-License-Identifier: MIT
// The floor of a network block export for an image: plain libnbd, N
// connections at once, each with up to D 1 MiB requests in flight and
// nothing else in the way.
//
//   nbd_floor write IMAGE URI N D   writes the image's blocks that are not
//                                   all zero at their own offsets
//   nbd_floor read URI N D          reads the whole export
//
// The blocks are laid out as a copy lays them out: N consecutive ranges of
// whole blocks, one a connection. The image is read and its zero blocks
// dropped before the clock starts; the clock then runs from before the
// first connection is made to the last reply. Prints the seconds and the
// bytes sent or read. Requests wait for any reply, not the oldest: no
// order is kept, so this is the least a copy over the same connections
// can take.
#include <fcntl.h>
#include <libnbd.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const uint64_t block = 1048576;

struct job {
  const char* uri;
  bool write;
  const unsigned char* image;  // write: the whole image in memory
  uint64_t size;               // write: the image's size; read: the export's
  uint64_t first, last;        // the blocks [first, last) of this connection
  const std::vector<uint64_t>* data_blocks;  // write: the blocks to send, in order
  unsigned depth;
  uint64_t bytes;
  bool failed;
};

struct slot {
  unsigned char* buffer;
  bool busy;
  int* in_flight;
  bool* failed;
};

int request_done(void* user_data, int* error) {
  slot* s = static_cast<slot*>(user_data);
  if (*error != 0) *s->failed = true;
  s->busy = false;
  (*s->in_flight)--;
  return 1;  // retired here: the cookie is not asked for
}

nbd_handle* connect_to(const char* uri) {
  nbd_handle* h = nbd_create();
  if (h == nullptr) return nullptr;
  if (nbd_set_uri_allow_local_file(h, true) < 0 || nbd_connect_uri(h, uri) < 0) {
    std::fprintf(stderr, "nbd_floor: %s\n", nbd_get_error());
    nbd_close(h);
    return nullptr;
  }
  return h;
}

void* run(void* arg) {
  job* j = static_cast<job*>(arg);
  nbd_handle* h = connect_to(j->uri);
  if (h == nullptr) {
    j->failed = true;
    return nullptr;
  }
  std::vector<slot> slots(j->depth);
  int in_flight = 0;
  for (slot& s : slots) {
    s.buffer = j->write ? nullptr : static_cast<unsigned char*>(std::aligned_alloc(4096, block));
    s.busy = false;
    s.in_flight = &in_flight;
    s.failed = &j->failed;
  }
  std::vector<uint64_t> blocks;
  if (j->write) {
    for (uint64_t b : *j->data_blocks) {
      if (b >= j->first && b < j->last) blocks.push_back(b);
    }
  } else {
    for (uint64_t b = j->first; b < j->last; b++) blocks.push_back(b);
  }
  for (uint64_t b : blocks) {
    while (in_flight == static_cast<int>(j->depth)) {
      if (nbd_poll(h, -1) < 0) {
        std::fprintf(stderr, "nbd_floor: %s\n", nbd_get_error());
        j->failed = true;
        break;
      }
    }
    if (j->failed) break;
    slot* free_slot = nullptr;
    for (slot& s : slots) {
      if (!s.busy) free_slot = &s;
    }
    uint64_t offset = b * block;
    uint64_t length = j->size - offset < block ? j->size - offset : block;
    free_slot->busy = true;
    in_flight++;
    nbd_completion_callback done{request_done, free_slot, nullptr};
    int64_t cookie = j->write ? nbd_aio_pwrite(h, j->image + offset, length, offset, done, 0)
                              : nbd_aio_pread(h, free_slot->buffer, length, offset, done, 0);
    if (cookie < 0) {
      std::fprintf(stderr, "nbd_floor: %s\n", nbd_get_error());
      j->failed = true;
      break;
    }
    j->bytes += length;
  }
  while (in_flight > 0 && nbd_poll(h, -1) >= 0) {
  }
  if (in_flight > 0) j->failed = true;
  nbd_shutdown(h, 0);
  nbd_close(h);
  for (slot& s : slots) std::free(s.buffer);
  return nullptr;
}

bool all_zero(const unsigned char* p, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    if (p[i] != 0) return false;
  }
  return true;
}

double seconds_since(const timespec& start) {
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  bool write = argc == 6 && std::strcmp(argv[1], "write") == 0;
  bool read = argc == 5 && std::strcmp(argv[1], "read") == 0;
  if (!write && !read) {
    std::fprintf(stderr, "usage: nbd_floor write IMAGE URI N D | nbd_floor read URI N D\n");
    return 2;
  }
  const char* uri = argv[write ? 3 : 2];
  unsigned connections = static_cast<unsigned>(std::atoi(argv[write ? 4 : 3]));
  unsigned depth = static_cast<unsigned>(std::atoi(argv[write ? 5 : 4]));
  if (connections == 0 || depth == 0) {
    std::fprintf(stderr, "nbd_floor: N and D must be at least 1\n");
    return 2;
  }
  std::vector<unsigned char> image;
  std::vector<uint64_t> data_blocks;
  uint64_t size = 0;
  if (write) {
    int fd = open(argv[2], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) {
      std::perror(argv[2]);
      return 1;
    }
    size = static_cast<uint64_t>(st.st_size);
    image.resize(size);
    for (uint64_t done = 0; done < size;) {
      ssize_t got = pread(fd, image.data() + done, size - done, static_cast<off_t>(done));
      if (got <= 0) {
        std::perror(argv[2]);
        return 1;
      }
      done += static_cast<uint64_t>(got);
    }
    close(fd);
    for (uint64_t b = 0; b * block < size; b++) {
      uint64_t length = size - b * block < block ? size - b * block : block;
      if (!all_zero(image.data() + b * block, length)) data_blocks.push_back(b);
    }
  } else {
    nbd_handle* h = connect_to(uri);
    if (h == nullptr) return 1;
    size = static_cast<uint64_t>(nbd_get_size(h));
    nbd_shutdown(h, 0);
    nbd_close(h);
  }
  uint64_t blocks = (size + block - 1) / block;
  uint64_t share = (blocks + connections - 1) / connections;
  std::vector<job> jobs(connections);
  for (unsigned k = 0; k < connections; k++) {
    uint64_t first = k * share < blocks ? k * share : blocks;
    uint64_t last = first + share < blocks ? first + share : blocks;
    jobs[k] = job{uri, write, image.data(), size, first, last, &data_blocks, depth, 0, false};
  }
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::vector<pthread_t> threads(connections);
  for (unsigned k = 0; k < connections; k++) pthread_create(&threads[k], nullptr, run, &jobs[k]);
  uint64_t bytes = 0;
  bool failed = false;
  for (unsigned k = 0; k < connections; k++) {
    pthread_join(threads[k], nullptr);
    bytes += jobs[k].bytes;
    failed = failed || jobs[k].failed;
  }
  double seconds = seconds_since(start);
  if (failed) {
    std::fprintf(stderr, "nbd_floor: a request failed\n");
    return 1;
  }
  std::printf("%.4f %llu\n", seconds, static_cast<unsigned long long>(bytes));
  return 0;
}
