// SPDX-License-Identifier: MIT
#include "progress.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

// The longest line: four numbers of at most 20 digits and the words.
const size_t longest_line = 160;

char* put_text(char* at, const char* text) {
  size_t n = std::strlen(text);
  std::memcpy(at, text, n);
  return at + n;
}

char* put_number(char* at, uint64_t value) {
  // Twenty digits always fit: the batch keeps a whole line's room.
  return std::to_chars(at, at + 20, value).ptr;
}

}  // namespace

void print_progress(uint64_t request, uint64_t total_read, uint64_t skipped, uint64_t written) {
  std::printf("\rblock to read: %u, block total_read: %llu, skipped: %llu blocks, written: %llu blocks",
              static_cast<unsigned>(request), static_cast<unsigned long long>(total_read),
              static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(written));
}

void add_progress(progress_batch* batch, uint64_t request, uint64_t total_read, uint64_t skipped,
                  uint64_t written) {
  char* at = batch->text + batch->used;
  at = put_text(at, "\rblock to read: ");
  at = put_number(at, static_cast<unsigned>(request));
  at = put_text(at, ", block total_read: ");
  at = put_number(at, total_read);
  at = put_text(at, ", skipped: ");
  at = put_number(at, skipped);
  at = put_text(at, " blocks, written: ");
  at = put_number(at, written);
  at = put_text(at, " blocks");
  batch->used = static_cast<size_t>(at - batch->text);
  batch->lines++;
}

bool batch_full(const progress_batch& batch) { return sizeof batch.text - batch.used < longest_line; }

void hand_over(progress_batch* batch, uint64_t lines) {
  size_t end = batch->used;
  if (lines < batch->lines) {
    // Every line begins with its carriage return: cut before line number lines.
    uint64_t seen = 0;
    for (end = 0; end < batch->used; end++)
      if (batch->text[end] == '\r' && seen++ == lines) break;
  }
  if (end > 0) std::fwrite(batch->text, 1, end, stdout);
  batch->used = 0;
  batch->lines = 0;
}
