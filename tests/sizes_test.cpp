// SPDX-License-Identifier: MIT
#include "sizes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

// What one parse_size call left behind: its return code, the out value and the text it wrote to
// standard output. Capturing all three lets a case check that a rejection gives -1 and one
// message.
struct parsed {
  int rc;
  uint64_t value;
  std::string printed;
};

parsed parse(const char* text) {
  // A seed that no accepting case expects, so a value still equal to it after the call shows that
  // the out parameter was not written.
  const uint64_t untouched = 0xdeadbeef;
  parsed p{0, untouched, ""};
  testing::internal::CaptureStdout();
  p.rc = parse_size(text, &p.value);
  p.printed = testing::internal::GetCapturedStdout();
  return p;
}

// The returned text is released with free, so it is copied first. EXPECT_NE does not end the test
// on null, hence the fallback to an empty string.
std::string format(double value) {
  char* text = format_size(value);
  EXPECT_NE(text, nullptr);
  std::string s = text ? text : "";
  std::free(text);
  return s;
}

TEST(ParseSize, AcceptsDigitsWithBinarySuffixes) {
  // The limit is on the value, not on the number of digits: leading zeros are accepted, and a bare
  // suffix counts as 0. 16777215T is 2^64 - 2^40, the largest whole T that fits in 64 bits.
  struct { const char* text; uint64_t value; } cases[] = {
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"K", 0},
      {"0K", 0},
      {"1K", 1024},
      {"10M", 10485760},
      {"2G", 2147483648ULL},
      {"1T", 1099511627776ULL},
      {"16777215T", 16777215ULL << 40},
      {"18446744073709551615", 18446744073709551615ULL},
      {"00000000000000000000000000018446744073709551615", 18446744073709551615ULL},
      {"17179869183G", 17179869183ULL << 30},
  };
  for (const auto& c : cases) {
    parsed p = parse(c.text);
    EXPECT_EQ(p.rc, 0) << c.text;
    EXPECT_EQ(p.value, c.value) << c.text;
    EXPECT_EQ(p.printed, "") << c.text;
  }
}

TEST(ParseSize, RejectsWithOneMessageAndLeavesOutUntouched) {
  // The last character is judged first: "1K0" ends in a digit, so its K is a bad string, not a bad
  // suffix. 16777216T is exactly 2^64, one step too far.
  struct { const char* text; const char* message; } cases[] = {
      {"", "Invalid length.\n"},
      {"10k", "Invalid length suffix.\n"},
      {"10KB", "Invalid length suffix.\n"},
      {"10KiB", "Invalid length suffix.\n"},
      {"10 ", "Invalid length suffix.\n"},
      {"1x", "Invalid length suffix.\n"},
      {"x-", "Invalid length suffix.\n"},  // both wrong: the suffix is reported
      {"1.5G", "Invalid length string.\n"},
      {"+5", "Invalid length string.\n"},
      {"-5", "Invalid length string.\n"},
      {" 5", "Invalid length string.\n"},
      {"1K0", "Invalid length string.\n"},
      {"18446744073709551616", "Invalid length: too large.\n"},
      {"99999999999999999999999", "Invalid length: too large.\n"},
      {"16777216T", "Invalid length: too large.\n"},
      {"17179869184G", "Invalid length: too large.\n"},
      {"18446744073709551616K", "Invalid length: too large.\n"},
  };
  for (const auto& c : cases) {
    parsed p = parse(c.text);
    EXPECT_EQ(p.rc, -1) << c.text;
    EXPECT_EQ(p.value, 0xdeadbeefULL) << c.text;
    EXPECT_EQ(p.printed, c.message) << c.text;
  }
}

TEST(FormatSize, PicksTheUnitAtEachThreshold) {
  // The unit is chosen from the unrounded value, so 1023.6 stays in bytes yet prints as 1024B, and
  // 1048575 prints as 1024.00KiB.
  struct { double value; const char* text; } cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1023.4, "1023B"},
      {1023.6, "1024B"},
      {1024, "1.00KiB"},
      {1536, "1.50KiB"},
      {1048575, "1024.00KiB"},
      {1048576, "1.00MiB"},
      {123456789, "117.74MiB"},
      {1073741823, "1024.00MiB"},
      {1610612736, "1.50GiB"},
      {1099511627776.0, "1.00TiB"},
      {static_cast<double>(UINT64_MAX), "16777216.00TiB"},
      {1e26, "90949470177292.83Ti"},  // cut after 19 characters
      {-5, "-5B"},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.value), c.text) << c.value;
}

// Infinity stays infinite when divided by a unit. NaN compares false with every threshold, which
// leaves the bytes form.
TEST(FormatSize, InfinityTakesTheLargestUnitAndNanTheBytesForm) {
  EXPECT_EQ(format(std::numeric_limits<double>::infinity()), "infTiB");
  EXPECT_EQ(format(std::nan("")), "nanB");
  EXPECT_EQ(format(-std::nan("")), "-nanB");
}

}  // namespace
