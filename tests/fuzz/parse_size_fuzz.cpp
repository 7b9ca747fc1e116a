// SPDX-License-Identifier: MIT
// libFuzzer target: parse_size against the notation written afresh, on the
// result, the value and the message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../size_reference.hpp"
#include "sizes.hpp"

namespace {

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
  std::string want_message = size_verdict(text, &want);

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
