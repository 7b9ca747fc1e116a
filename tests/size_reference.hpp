// The size notation as a user reads it, written afresh for the tests and the
// fuzzer with 128-bit arithmetic: the message that rejects a text, or "" and
// the value.
#pragma once

#include <cstdint>
#include <string>

inline std::string size_verdict(const std::string& text, uint64_t* value) {
  if (text.empty()) return "Invalid length.\n";
  const char last = text.back();
  unsigned __int128 mult = last == 'K' ? 1ULL << 10 : last == 'M' ? 1ULL << 20 : last == 'G' ? 1ULL << 30
                         : last == 'T' ? 1ULL << 40 : (last >= '0' && last <= '9') ? 1 : 0;
  if (mult == 0) return "Invalid length suffix.\n";
  for (size_t i = 0; i + 1 < text.size(); i++)
    if (text[i] < '0' || text[i] > '9') return "Invalid length string.\n";
  const size_t digits = mult == 1 ? text.size() : text.size() - 1;
  unsigned __int128 v = 0;
  for (size_t i = 0; i < digits; i++) {
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
    if (v > UINT64_MAX) return "Invalid length: too large.\n";
  }
  v *= mult;
  if (v > UINT64_MAX) return "Invalid length: too large.\n";
  *value = static_cast<uint64_t>(v);
  return "";
}
