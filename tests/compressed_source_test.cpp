// SPDX-License-Identifier: MIT
// A source file that begins as a compressed file: one note on standard
// error names the decoder, and the run is the same as for any other bytes.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "expected_output.hpp"

namespace {

// Standard output with every time and rate masked.
std::string without_times(const std::string& out) {
  return std::regex_replace(out, std::regex("[0-9]+\\.[0-9]+([KMGT]i)?B?"), "#");
}

TEST(CompressedSource, OneNoteNamesTheDecoderAndTheRunIsUnchanged) {
  const std::string xz("\xFD" "7zXZ\0", 6), zstd("\x28\xB5\x2F\xFD", 4), gzip("\x1F\x8B\x08", 3);
  const struct {
    const char* program;
    const char* name;  // the program's name in the note
    std::string start;  // the source's first bytes
    const char* format;  // in the note; null: no note
    const char* decoder;
    bool stream;  // the source is a pipe on standard input
  } cases[] = {
      {ZEROHOP_BIN, "zerohop", xz, "an xz", "xz -dc", false},
      {ZEROHOP_BIN, "zerohop", zstd, "a zstd", "zstd -dc", false},
      {ZEROHOP_VERIFY_BIN, "zerohop-verify", gzip, "a gzip", "gzip -dc", false},
      {ZEROHOP_MEND_BIN, "zerohop-mend", "BZh9", "a bzip2", "bzip2 -dc", false},
      // Near misses: the last byte of each magic number wrong.
      {ZEROHOP_BIN, "zerohop", xz.substr(0, 5) + "\x01", nullptr, nullptr, false},
      {ZEROHOP_BIN, "zerohop", "\x28\xB5\x2F\xFE", nullptr, nullptr, false},
      {ZEROHOP_BIN, "zerohop", "\x1F\x8B\x07", nullptr, nullptr, false},
      {ZEROHOP_BIN, "zerohop", "BZh0", nullptr, nullptr, false},
      // A stream is never read ahead of the copy: no note, and every byte
      // of it copied.
      {ZEROHOP_BIN, "zerohop", xz, nullptr, nullptr, true},
      {ZEROHOP_MEND_BIN, "zerohop-mend", zstd, nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + (c.format ? c.format : "none") + (c.stream ? " stream" : ""));
    temp_dir dir;
    const std::string src = dir / "img", dst = dir / "dst";
    const std::string image = c.start + random_bytes(2 * MiB - c.start.size(), 98);
    bool verify = std::string(c.program) == ZEROHOP_VERIFY_BIN;
    std::string plain = image;
    plain[0] = 'x';
    const std::string source = c.stream ? "/dev/stdin" : src;
    std::string out[2];
    for (int run = 0; run < 2; run++) {
      // First the image, then the same bytes with no magic number.
      const std::string& bytes = run == 0 ? image : plain;
      write_file(src, bytes);
      write_file(dst, verify ? bytes : std::string(2 * MiB, '\0'));
      run_options opt;
      if (c.stream) opt.stdin_file = src;
      // One worker: the rows of several come in any order.
      run_result r = run_program(c.program, {source, dst, "0", "1"}, opt);
      EXPECT_EQ(r.status, 0) << r.out;
      std::string note = c.format == nullptr || run == 1
                             ? ""
                             : "Note: source `" + src + "' begins as " + c.format +
                                   " file and is taken as it is; for the image inside, pipe it through `" +
                                   c.decoder + "` into `" + c.name + " /dev/stdin \u2026`.\n";
      EXPECT_EQ(r.err, note);
      EXPECT_TRUE(read_file(dst) == bytes);
      out[run] = without_times(r.out);
    }
    EXPECT_EQ(out[0], out[1]);
  }
}

}  // namespace
