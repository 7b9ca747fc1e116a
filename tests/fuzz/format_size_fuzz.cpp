// SPDX-License-Identifier: MIT
// libFuzzer target: format_size on every double, NaNs and infinities
// included, against the unit table applied afresh.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sizes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size != sizeof(double)) return -1;
  double value;
  memcpy(&value, data, sizeof value);

  const double units[] = {1099511627776.0, 1073741824.0, 1048576.0, 1024.0};
  const char* names[] = {"TiB", "GiB", "MiB", "KiB"};
  char want[64];
  int row = 0;
  while (row < 4 && !(value >= units[row])) row++;
  if (row < 4)
    snprintf(want, sizeof want, "%.2f%s", value / units[row], names[row]);
  else
    snprintf(want, sizeof want, "%.0fB", value);
  want[19] = '\0';  // the text is cut after 19 characters

  char* got = format_size(value);
  if (got == nullptr || strlen(got) > 19 || strcmp(got, want) != 0) {
    fprintf(stderr, "format_size(%a): \"%s\", expected \"%s\"\n", value, got ? got : "(null)", want);
    abort();
  }
  free(got);
  return 0;
}
