// SPDX-License-Identifier: MIT
// The size notation as a user reads it, written afresh for the tests and the
// fuzzer with overflow-checked arithmetic: the message that rejects a text,
// or "" and the value.
#pragma once

#include <cstdint>
#include <string>

inline std::string size_verdict(const std::string& text, uint64_t* value) {
  if (text.empty()) return "Invalid length.\n";
  const char last = text.back();
  uint64_t mult = last == 'K' ? 1ULL << 10 : last == 'M' ? 1ULL << 20 : last == 'G' ? 1ULL << 30
                : last == 'T' ? 1ULL << 40 : (last >= '0' && last <= '9') ? 1 : 0;
  if (mult == 0) return "Invalid length suffix.\n";
  for (size_t i = 0; i + 1 < text.size(); i++)
    if (text[i] < '0' || text[i] > '9') return "Invalid length string.\n";
  const size_t digits = mult == 1 ? text.size() : text.size() - 1;
  uint64_t v = 0;
  for (size_t i = 0; i < digits; i++)
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(text[i] - '0'), &v))
      return "Invalid length: too large.\n";
  if (__builtin_mul_overflow(v, mult, &v)) return "Invalid length: too large.\n";
  *value = v;
  return "";
}
