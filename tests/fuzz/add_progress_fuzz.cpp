// SPDX-License-Identifier: MIT
// libFuzzer target: the lines add_progress gathers in a batch against the
// same lines from printf's format, byte for byte. The input starts the
// four numbers and then moves them: mostly a run's next block (total_read
// on by the request, skipped by one), the lines that take the copied path,
// and now and then a change that makes the next line be formatted afresh.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "block_progress.hpp"

namespace {

const uint64_t powers[] = {1ULL,
                           10ULL,
                           100ULL,
                           1000ULL,
                           10000ULL,
                           100000ULL,
                           1000000ULL,
                           10000000ULL,
                           100000000ULL,
                           1000000000ULL,
                           10000000000ULL,
                           100000000000ULL,
                           1000000000000ULL,
                           10000000000000ULL,
                           100000000000000ULL,
                           1000000000000000ULL,
                           10000000000000000ULL,
                           100000000000000000ULL,
                           1000000000000000000ULL,
                           10000000000000000000ULL};

struct input {
  const uint8_t* data;
  size_t size;
  size_t at;
};

uint8_t next_byte(input* in) { return in->at < in->size ? in->data[in->at++] : 0; }

// A number just below or at a power of ten, or near the top of 64 bits,
// where the digits a run counts on carry into new ones.
uint64_t near_a_carry(input* in) {
  uint8_t where = next_byte(in), below = next_byte(in);
  uint64_t base = where % 21 == 20 ? UINT64_MAX : powers[where % 20];
  uint64_t v = base - below % 64;
  return (where & 0x80) != 0 ? v * (1 + next_byte(in) % 9) : v;
}

std::string want;

std::string printed(uint64_t request, uint64_t total_read, uint64_t skipped, uint64_t written) {
  char line[200];
  int n = std::snprintf(line, sizeof line,
                        "\rblock to read: %u, block total_read: %llu, skipped: %llu blocks, written: %llu blocks",
                        static_cast<unsigned>(request), static_cast<unsigned long long>(total_read),
                        static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(written));
  return std::string(line, static_cast<size_t>(n));
}

void compare(const progress_batch& batch) {
  if (batch.used != want.size() || std::memcmp(batch.text, want.data(), want.size()) != 0) {
    std::fprintf(stderr, "add_progress gathered\n%s\nprintf says\n%s\n", std::string(batch.text, batch.used).c_str(),
                 want.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input in = {data, size, 0};
  // Small batches now and then, so that full ones start afresh often. The
  // storage ends where the batch's room ends: a line stored past it is an
  // overflow that the address sanitizer reports.
  size_t capacity = next_byte(&in) % 2 == 0 ? 1 << 16 : 160 + next_byte(&in) * 4u;
  char* text = new char[capacity];
  progress_batch batch;
  start_batch(&batch, text, capacity);
  want.clear();
  uint64_t request = (next_byte(&in) & 1) != 0 ? 1048576 : near_a_carry(&in);
  uint64_t total_read = near_a_carry(&in), skipped = near_a_carry(&in), written = near_a_carry(&in);
  while (in.at < in.size) {
    uint8_t move = next_byte(&in);
    switch (move % 8) {
      case 5:
        written++;
        break;
      case 6:
        request = near_a_carry(&in);
        break;
      case 7:
        total_read = near_a_carry(&in);
        skipped = near_a_carry(&in);
        break;
      default:
        break;  // a run's next block
    }
    total_read += request;
    skipped++;
    if (batch_full(batch)) {
      compare(batch);
      start_batch(&batch, text, capacity);
      want.clear();
    }
    add_progress(&batch, request, total_read, skipped, written);
    want += printed(request, total_read, skipped, written);
    if ((move & 0x80) != 0) compare(batch);
  }
  compare(batch);
  delete[] text;
  return 0;
}
