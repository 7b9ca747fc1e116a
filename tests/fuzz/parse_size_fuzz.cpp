// libFuzzer target: parse_size against the size notation written afresh
// with 128-bit arithmetic, on the result, the value and the message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sizes.hpp"

namespace {

std::string verdict(const std::string& text, uint64_t* value) {
  if (text.empty()) return "Invalid length.\n";
  const char last = text.back();
  unsigned __int128 mult = last == 'K' ? 1ULL << 10 : last == 'M' ? 1ULL << 20 : last == 'G' ? 1ULL << 30
                         : last == 'T' ? 1ULL << 40 : (last >= '0' && last <= '9') ? 1 : 0;
  if (mult == 0) return "Invalid length suffix.\n";
  for (size_t i = 0; i + 1 < text.size(); i++)
    if (text[i] < '0' || text[i] > '9') return "Invalid length string.\n";
  unsigned __int128 v = 0;
  for (size_t i = 0; i < (mult == 1 ? text.size() : text.size() - 1); i++) {
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
    if (v > UINT64_MAX) return "Invalid length: too large.\n";
  }
  if (v * mult > UINT64_MAX) return "Invalid length: too large.\n";
  *value = static_cast<uint64_t>(v * mult);
  return "";
}

// parse_size prints its message on standard output; keep it in memory.
char* captured = nullptr;
size_t captured_size = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  stdout = open_memstream(&captured, &captured_size);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text ends at the first NUL, as a command-line argument would.
  std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  const uint64_t untouched = 0x5a5a5a5a5a5a5a5aULL;
  uint64_t got = untouched, want = untouched;
  std::string want_message = verdict(text, &want);

  rewind(stdout);
  int rc = parse_size(text.c_str(), &got);
  fflush(stdout);
  std::string message(captured, ftell(stdout));

  if (rc != (want_message.empty() ? 0 : -1) || got != want || message != want_message) {
    fprintf(stderr, "parse_size(\"%s\"): rc %d value %llu message \"%s\"; expected value %llu message \"%s\"\n",
            text.c_str(), rc, static_cast<unsigned long long>(got), message.c_str(),
            static_cast<unsigned long long>(want), want_message.c_str());
    abort();
  }
  return 0;
}
