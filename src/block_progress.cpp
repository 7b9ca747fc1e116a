// SPDX-License-Identifier: MIT
#include "block_progress.hpp"

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

// The longest line: four numbers of at most 20 digits and the words, and
// the few bytes a line's copy stores past its end.
const size_t longest_line = 160;

char* put_text(char* at, const char* text) {
  size_t n = std::strlen(text);
  std::memcpy(at, text, n);
  return at + n;
}

// The eight decimal digits of value < 10^8, leading zeros included, one a
// byte, the highest digit in the lowest byte. Each step splits all lanes at
// once, by 10^4, by 100 and by 10, with a multiply and a shift in place of
// a division.
uint64_t eight_digits(uint32_t value) {
  uint64_t x = (value / 10000) | (uint64_t{value % 10000} << 32);
  uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007FULL;  // n * 10486 >> 20 == n / 100 for n < 10^4
  x = hundreds | ((x - hundreds * 100) << 16);
  uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000FULL;  // n * 103 >> 10 == n / 10 for n < 100
  return tens | ((x - tens * 10) << 8);
}

// Stores the eight characters of text, its lowest byte first.
void store_eight(char* at, uint64_t text) {
  if constexpr (std::endian::native == std::endian::big) text = __builtin_bswap64(text);
  std::memcpy(at, &text, 8);
}

uint64_t load_eight(const char* at) {
  uint64_t text;
  std::memcpy(&text, at, 8);
  if constexpr (std::endian::native == std::endian::big) text = __builtin_bswap64(text);
  return text;
}

char* put_number(char* at, uint64_t value) {
  // Twenty digits always fit: the batch keeps a whole line's room.
  return std::to_chars(at, at + 20, value).ptr;
}

const uint64_t ten_to_the_8 = 100000000;

// The last eight digits of value, one a byte, the units in the lowest.
uint64_t units_first(uint64_t value) { return __builtin_bswap64(eight_digits(static_cast<uint32_t>(value % ten_to_the_8))); }

// Adds two numbers of eight digits, one a byte and the units in the lowest,
// all lanes at once: with 246 added to every byte, a byte whose digits
// come to 10 or more carries into the next one and keeps the sum less 10;
// one that does not keeps its top bit, and 246 is taken off it again. The
// sum must have eight digits at most.
uint64_t add_digits(uint64_t a, uint64_t b) {
  uint64_t t = a + b + 0xF6F6F6F6F6F6F6F6ULL;
  return t - ((t >> 7) & 0x0101010101010101ULL) * 0xF6;
}

// The number whose digits lie from begin to end in the line, as a field of
// the model, for runs that add step to it from line to line. A step of 10^8
// or more always takes the value to high or past it.
progress_batch::number_field field_of(const char* line, const char* begin, const char* end, uint64_t value,
                                      uint64_t step) {
  static const uint64_t powers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  progress_batch::number_field field;
  size_t count = static_cast<size_t>(end - begin);
  if (count > 8) {
    uint64_t base = value / ten_to_the_8 * ten_to_the_8;
    field.high = base > UINT64_MAX - ten_to_the_8 ? UINT64_MAX : base + ten_to_the_8;
    count = 8;
  } else {
    field.high = powers[count];
  }
  field.end = static_cast<size_t>(end - line);
  field.step = step;
  field.value = value;
  field.digits = units_first(value);
  field.step_digits = units_first(step);
  // Each line begins with sixteen bytes of text: eight before the end lie inside it.
  field.mask = count == 8 ? ~uint64_t{0} : ~uint64_t{0} << (8 * (8 - count));
  field.kept = load_eight(end - 8) & ~field.mask;
  return field;
}

// Whether value is the field's last one plus its step, without wrapping
// and with no digit before the last eight changed.
bool steps_on(const progress_batch::number_field& field, uint64_t value) {
  return value > field.value && value - field.value == field.step && value < field.high;
}

void put_field(char* line, progress_batch::number_field* field, uint64_t value) {
  field->value = value;
  field->digits = add_digits(field->digits, field->step_digits);
  uint64_t text = __builtin_bswap64(field->digits) | 0x3030303030303030ULL;
  store_eight(line + field->end - 8, field->kept | (text & field->mask));
}

// The line of the next block of a run: the model's text with the last
// digits of total_read and skipped counted on. That is a copy and two
// additions, where formatting the whole line costs several times as much,
// a million times per TiB. False where the line does not go on from the
// last one so; the caller then formats it in full.
bool add_like_model(progress_batch* batch, uint64_t request, uint64_t total_read, uint64_t skipped,
                    uint64_t written) {
  auto& model = batch->model;
  if (batch->lines == 0 || request != model.request || written != model.written ||
      !steps_on(model.total_read, total_read) || !steps_on(model.skipped, skipped))
    return false;
  char* line = batch->text + batch->used;
  // In pieces of a fixed size, which the compiler turns into a few moves:
  // the batch has room past the line, and the model lies before it.
  const char* from = batch->text + model.start;
  for (size_t i = 0; i < model.length; i += 32) std::memcpy(line + i, from + i, 32);
  put_field(line, &model.total_read, total_read);
  put_field(line, &model.skipped, skipped);
  batch->used += model.length;
  batch->lines++;
  return true;
}

// The line formatted in full, which becomes the model of the lines after
// it. Kept apart, so that the copy above stays a short function.
__attribute__((noinline)) void add_formatted(progress_batch* batch, uint64_t request, uint64_t total_read,
                                             uint64_t skipped, uint64_t written) {
  char* line = batch->text + batch->used;
  char* at = put_text(line, "\rblock to read: ");
  at = put_number(at, static_cast<unsigned>(request));
  at = put_text(at, ", block total_read: ");
  char* total_at = at;
  at = put_number(at, total_read);
  char* total_end = at;
  at = put_text(at, ", skipped: ");
  char* skipped_at = at;
  at = put_number(at, skipped);
  char* skipped_end = at;
  at = put_text(at, " blocks, written: ");
  at = put_number(at, written);
  at = put_text(at, " blocks");
  batch->model = {batch->used,
                  static_cast<size_t>(at - line),
                  request,
                  written,
                  field_of(line, total_at, total_end, total_read, request),
                  field_of(line, skipped_at, skipped_end, skipped, 1)};
  batch->used += static_cast<size_t>(at - line);
  batch->lines++;
}

}  // namespace

void print_progress(uint64_t request, uint64_t total_read, uint64_t skipped, uint64_t written) {
  std::printf("\rblock to read: %u, block total_read: %llu, skipped: %llu blocks, written: %llu blocks",
              static_cast<unsigned>(request), static_cast<unsigned long long>(total_read),
              static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(written));
}

void add_progress(progress_batch* batch, uint64_t request, uint64_t total_read, uint64_t skipped,
                  uint64_t written) {
  if (!add_like_model(batch, request, total_read, skipped, written))
    add_formatted(batch, request, total_read, skipped, written);
}

void start_batch(progress_batch* batch, char* text, size_t capacity) {
  *batch = progress_batch{};
  batch->text = text;
  batch->capacity = capacity;
}

bool batch_full(const progress_batch& batch) { return batch.capacity - batch.used < longest_line; }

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
