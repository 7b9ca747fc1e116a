// SPDX-License-Identifier: MIT
#include "sizes.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const size_t size_text_bytes = 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Multiplier for the last character of a size; 0 when it is neither a digit
// nor one of the suffixes.
uint64_t suffix_multiplier(char last) {
  switch (last) {
    case 'K': return 1ULL << 10;
    case 'M': return 1ULL << 20;
    case 'G': return 1ULL << 30;
    case 'T': return 1ULL << 40;
    default: return is_digit(last) ? 1 : 0;
  }
}

// Decimal value of the first count characters of digits, all of which are
// known to be digits. Returns -1 when the value does not fit in 64 bits.
int decimal_value(const char* digits, size_t count, uint64_t* out) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; i++) {
    uint64_t digit = static_cast<uint64_t>(digits[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return -1;
    value = value * 10 + digit;
  }
  *out = value;
  return 0;
}

}  // namespace

int parse_size(const char* text, uint64_t* out) {
  size_t len = std::strlen(text);
  if (len == 0) {
    std::puts("Invalid length.");
    return -1;
  }
  // The suffix is judged before the digits, so a text wrong in both places
  // reports the suffix.
  char last = text[len - 1];
  uint64_t multiplier = suffix_multiplier(last);
  if (multiplier == 0) {
    std::puts("Invalid length suffix.");
    return -1;
  }
  for (size_t i = 0; i + 1 < len; i++) {
    if (!is_digit(text[i])) {
      std::puts("Invalid length string.");
      return -1;
    }
  }
  size_t digit_count = multiplier == 1 ? len : len - 1;
  uint64_t number = 0;
  if (decimal_value(text, digit_count, &number) < 0 ||
      number > UINT64_MAX / multiplier) {
    std::puts("Invalid length: too large.");
    return -1;
  }
  *out = number * multiplier;
  return 0;
}

char* format_size(double value) {
  char* text = static_cast<char*>(std::malloc(size_text_bytes));
  if (text == nullptr) return nullptr;
  // A NaN fails every comparison and falls through to the bytes form.
  if (value >= 1099511627776.0)
    std::snprintf(text, size_text_bytes, "%.2fTiB", value / 1024 / 1024 / 1024 / 1024);
  else if (value >= 1073741824.0)
    std::snprintf(text, size_text_bytes, "%.2fGiB", value / 1024 / 1024 / 1024);
  else if (value >= 1048576.0)
    std::snprintf(text, size_text_bytes, "%.2fMiB", value / 1024 / 1024);
  else if (value >= 1024.0)
    std::snprintf(text, size_text_bytes, "%.2fKiB", value / 1024);
  else
    std::snprintf(text, size_text_bytes, "%.0fB", value);
  return text;
}
