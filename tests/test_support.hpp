// SPDX-License-Identifier: MIT
// Helpers for tests: real files in a temporary directory, and expected output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

const uint64_t MiB = 1048576;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the scope ends.
struct temp_dir {
  std::string path;
  temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zerohop-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made != nullptr) path = made;
  }
  ~temp_dir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The whole file, read in bulk.
inline std::string read_file(const std::string& path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return bytes;
  char buf[1 << 16];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  close(fd);
  return bytes;
}

// Bytes that are never zero, so that no block of them is all zero. Made a
// word at a time: sanitized test builds pay for every byte touched.
inline std::string random_bytes(size_t count, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(count, '\0');
  for (size_t i = 0; i < count; i += sizeof(uint64_t)) {
    uint64_t word = gen() | 0x0101010101010101ULL;
    std::memcpy(&s[i], &word, std::min(sizeof word, count - i));
  }
  return s;
}

// A dense image of blocks 1 MiB blocks, block b filled with the byte b + 1:
// each block tells where it landed.
inline std::string numbered_blocks(unsigned blocks) {
  std::string bytes;
  for (unsigned b = 0; b < blocks; b++) bytes.append(MiB, static_cast<char>(b + 1));
  return bytes;
}

// count MiB of random data with the listed MiB blocks zero.
inline std::string image_with_zero_blocks(size_t mib, std::initializer_list<size_t> zero_blocks, unsigned seed) {
  std::string s = random_bytes(mib * MiB, seed);
  for (size_t b : zero_blocks) s.replace(b * MiB, MiB, MiB, '\0');
  return s;
}

// The progress line a worker prints after a block.
inline std::string progress(uint64_t request, uint64_t total, uint64_t skipped, uint64_t written) {
  return "\rblock to read: " + std::to_string(request) + ", block total_read: " + std::to_string(total) +
         ", skipped: " + std::to_string(skipped) + " blocks, written: " + std::to_string(written) + " blocks";
}

// True when both files hold the same bytes; read in pieces, so that large
// sparse files need no memory of their size.
inline bool same_bytes(const std::string& a, const std::string& b) {
  int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
  bool same = fa >= 0 && fb >= 0;
  static thread_local char pa[1 << 20], pb[1 << 20];
  while (same) {
    ssize_t na = read(fa, pa, sizeof pa), nb = read(fb, pb, sizeof pb);
    same = na == nb && na >= 0 && std::memcmp(pa, pb, static_cast<size_t>(na > 0 ? na : 0)) == 0;
    if (na <= 0) break;
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

// A file of size bytes that is a hole but for the given pieces of data.
inline bool write_sparse(const std::string& path, uint64_t size,
                         const std::vector<std::pair<uint64_t, std::string>>& pieces) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const auto& [at, bytes] : pieces)
    ok = ok && pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

// True when the file system under path reports a hole before the file's end.
inline bool reports_holes(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  off_t hole = lseek(fd, 0, SEEK_HOLE);
  off_t end = lseek(fd, 0, SEEK_END);
  close(fd);
  return hole >= 0 && hole < end;
}
