// SPDX-License-Identifier: MIT
// The floor of a mend onto a network block export: plain libnbd, the work
// an exact mend of an image file onto an export does, and nothing else.
//
//   nbd_mend_floor IMAGE OLD URI N D
//
// OLD is a file of the bytes the export holds before the mend. Before the
// clock starts, the blocks are sorted out: a block of the image that is not
// all zero and differs from OLD's is to be written, a zero block of the
// image where OLD's is not zero is to be zeroed with the server's zeroing
// request. Then N connections at once, each over its own consecutive range
// of whole 1 MiB blocks (as a copy lays them out) with up to D requests in
// flight, read every block of the export and of the image file (both sides
// of the comparison) and send the writes and zeroings. The requests do not
// wait for one another, not even a block's write for its own read: this is
// the least a mend over the same connections can take. The clock runs from
// before the first connection is made to the last reply; each connection
// is flushed before it closes, as a mend flushes what it wrote. Prints the
// seconds, then the blocks read, written and zeroed.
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

enum action : unsigned char { keep, write_block, zero_block };

struct job {
  const char* uri;
  int image_fd;
  const unsigned char* image;  // the whole image in memory: the writes' bytes
  uint64_t size;
  uint64_t first, last;  // the blocks [first, last) of this connection
  const std::vector<action>* actions;
  unsigned depth;
  uint64_t read, written, zeroed;
  bool failed;
};

struct flight {
  int in_flight;
  bool* failed;
};

int request_done(void* user_data, int* error) {
  flight* f = static_cast<flight*>(user_data);
  if (*error != 0) *f->failed = true;
  f->in_flight--;
  return 1;  // retired here: the cookie is not asked for
}

// Waits until fewer than depth requests are in flight. Returns false on a
// failure.
bool room(nbd_handle* h, flight& f, unsigned depth) {
  while (f.in_flight >= static_cast<int>(depth)) {
    if (nbd_poll(h, -1) < 0) {
      std::fprintf(stderr, "nbd_mend_floor: %s\n", nbd_get_error());
      return false;
    }
  }
  return !*f.failed;
}

// Whether a request was sent; one that was not is taken off the count.
bool sent(job* j, flight& f, int64_t cookie) {
  if (cookie >= 0) return true;
  std::fprintf(stderr, "nbd_mend_floor: %s\n", nbd_get_error());
  f.in_flight--;
  j->failed = true;
  return false;
}

void* run(void* arg) {
  job* j = static_cast<job*>(arg);
  nbd_handle* h = nbd_create();
  if (h == nullptr || nbd_connect_uri(h, j->uri) < 0) {
    std::fprintf(stderr, "nbd_mend_floor: %s\n", nbd_get_error());
    j->failed = true;
    if (h != nullptr) nbd_close(h);
    return nullptr;
  }
  // A read buffer per request in flight, and one for the image's reads.
  std::vector<unsigned char> buffers((j->depth + 1) * block);
  unsigned next_buffer = 0;
  flight f{0, &j->failed};
  nbd_completion_callback done{request_done, &f, nullptr};
  for (uint64_t b = j->first; b < j->last && !j->failed; b++) {
    uint64_t offset = b * block;
    uint64_t length = j->size - offset < block ? j->size - offset : block;
    if (pread(j->image_fd, buffers.data() + j->depth * block, length, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(length)) {
      std::perror("nbd_mend_floor: image");
      j->failed = true;
      break;
    }
    if (!room(h, f, j->depth)) break;
    unsigned char* into = buffers.data() + (next_buffer++ % j->depth) * block;
    f.in_flight++;
    if (!sent(j, f, nbd_aio_pread(h, into, length, offset, done, 0))) break;
    j->read++;
    action a = (*j->actions)[b];
    if (a == keep) continue;
    if (!room(h, f, j->depth)) break;
    f.in_flight++;
    int64_t cookie = a == write_block ? nbd_aio_pwrite(h, j->image + offset, length, offset, done, 0)
                                      : nbd_aio_zero(h, length, offset, done, 0);
    if (!sent(j, f, cookie)) break;
    (a == write_block ? j->written : j->zeroed)++;
  }
  while (f.in_flight > 0 && nbd_poll(h, -1) >= 0) {
  }
  if (f.in_flight > 0 || nbd_flush(h, 0) < 0) {
    std::fprintf(stderr, "nbd_mend_floor: %s\n", nbd_get_error());
    j->failed = true;
  }
  nbd_shutdown(h, 0);
  nbd_close(h);
  return nullptr;
}

bool all_zero(const unsigned char* p, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    if (p[i] != 0) return false;
  }
  return true;
}

bool read_file(const char* path, std::vector<unsigned char>* bytes) {
  int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) < 0) {
    std::perror(path);
    return false;
  }
  bytes->resize(static_cast<size_t>(st.st_size));
  for (size_t done = 0; done < bytes->size();) {
    ssize_t got = pread(fd, bytes->data() + done, bytes->size() - done, static_cast<off_t>(done));
    if (got <= 0) {
      std::perror(path);
      close(fd);
      return false;
    }
    done += static_cast<size_t>(got);
  }
  close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: nbd_mend_floor IMAGE OLD URI N D\n");
    return 2;
  }
  unsigned connections = static_cast<unsigned>(std::atoi(argv[4]));
  unsigned depth = static_cast<unsigned>(std::atoi(argv[5]));
  if (connections == 0 || depth == 0) {
    std::fprintf(stderr, "nbd_mend_floor: N and D must be at least 1\n");
    return 2;
  }
  std::vector<unsigned char> image, old;
  if (!read_file(argv[1], &image) || !read_file(argv[2], &old)) return 1;
  if (old.size() < image.size()) {
    std::fprintf(stderr, "nbd_mend_floor: OLD is shorter than IMAGE\n");
    return 1;
  }
  uint64_t size = image.size();
  uint64_t blocks = (size + block - 1) / block;
  std::vector<action> actions(blocks, keep);
  for (uint64_t b = 0; b < blocks; b++) {
    uint64_t length = size - b * block < block ? size - b * block : block;
    const unsigned char* mine = image.data() + b * block;
    const unsigned char* theirs = old.data() + b * block;
    if (std::memcmp(mine, theirs, length) == 0) continue;
    actions[b] = all_zero(mine, length) ? zero_block : write_block;
  }
  int image_fd = open(argv[1], O_RDONLY);
  if (image_fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  uint64_t share = (blocks + connections - 1) / connections;
  std::vector<job> jobs(connections);
  for (unsigned k = 0; k < connections; k++) {
    uint64_t first = k * share < blocks ? k * share : blocks;
    uint64_t last = first + share < blocks ? first + share : blocks;
    jobs[k] = job{argv[3], image_fd, image.data(), size, first, last, &actions, depth, 0, 0, 0, false};
  }
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::vector<pthread_t> threads(connections);
  for (unsigned k = 0; k < connections; k++) pthread_create(&threads[k], nullptr, run, &jobs[k]);
  uint64_t read = 0, written = 0, zeroed = 0;
  bool failed = false;
  for (unsigned k = 0; k < connections; k++) {
    pthread_join(threads[k], nullptr);
    read += jobs[k].read;
    written += jobs[k].written;
    zeroed += jobs[k].zeroed;
    failed = failed || jobs[k].failed;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  close(image_fd);
  if (failed) {
    std::fprintf(stderr, "nbd_mend_floor: a request failed\n");
    return 1;
  }
  double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  std::printf("%.4f %llu %llu %llu\n", seconds, static_cast<unsigned long long>(read),
              static_cast<unsigned long long>(written), static_cast<unsigned long long>(zeroed));
  return 0;
}
