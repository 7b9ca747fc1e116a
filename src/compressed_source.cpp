// SPDX-License-Identifier: MIT
#include "compressed_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct compressed_format {
  const char* article_and_name;  // as the note says it
  const char* decoder;
  unsigned char magic[6];
  size_t magic_length;
  bool then_digit;  // the magic is followed by a digit from '1' to '9'
};

const compressed_format formats[] = {
    {"an xz", "xz -dc", {0xFD, '7', 'z', 'X', 'Z', 0x00}, 6, false},
    {"a zstd", "zstd -dc", {0x28, 0xB5, 0x2F, 0xFD}, 4, false},
    // The third byte is the method, which is always deflate.
    {"a gzip", "gzip -dc", {0x1F, 0x8B, 0x08}, 3, false},
    // The digit is the block size in 100 kB.
    {"a bzip2", "bzip2 -dc", {'B', 'Z', 'h'}, 3, true},
};

const compressed_format* format_of(const unsigned char* bytes, size_t length) {
  for (const compressed_format& f : formats) {
    size_t needed = f.magic_length + (f.then_digit ? 1 : 0);
    if (length < needed || std::memcmp(bytes, f.magic, f.magic_length) != 0) continue;
    if (f.then_digit && (bytes[f.magic_length] < '1' || bytes[f.magic_length] > '9')) continue;
    return &f;
  }
  return nullptr;
}

}  // namespace

void note_compressed_source(const char* path, bool direct, size_t logical, const char* program) {
  // A device is read as the workers read it, in direct mode: its first
  // logical block, into memory aligned to it. A file's first bytes are all
  // that is read of it.
  size_t length = direct ? logical : 6;
  void* room = direct ? std::aligned_alloc(logical, logical) : std::malloc(length);
  if (room == nullptr) return;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (direct ? O_DIRECT : 0));
  struct stat st;
  ssize_t got = -1;
  // Only what can be read at an offset: a stream's bytes are the copy's.
  if (fd >= 0 && fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
    got = pread(fd, room, length, 0);
  if (fd >= 0) close(fd);
  const unsigned char* bytes = static_cast<const unsigned char*>(room);
  const compressed_format* f = got > 0 ? format_of(bytes, static_cast<size_t>(got)) : nullptr;
  std::free(room);
  if (f == nullptr) return;
  std::fprintf(stderr,
               "Note: source `%s' begins as %s file and is taken as it is; for the image inside, pipe it "
               "through `%s` into `%s /dev/stdin \u2026`.\n",
               path, f->article_and_name, f->decoder, program);
}
