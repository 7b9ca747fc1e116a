// SPDX-License-Identifier: MIT
// Random command lines through the command line stage, and one invalid
// line through the program: exit status 1, the message its first wrong
// operand calls for, and an untouched target. --version in each program,
// and a directory given as either path.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "expected_output.hpp"
#include "size_reference.hpp"

namespace {

// The output the command line stage gives for the operands, or "" when it
// accepts them.
std::string expected_rejection(const std::vector<std::string>& ops) {
  if (ops.size() < 2 || ops.size() > 6) return "usage";
  const char* callers[] = {"Invalid size.\n", "Invalid number of worker threads.\n", "Invalid skip.\n",
                           "Invalid seek.\n"};
  for (size_t i = 2; i < ops.size(); i++) {
    uint64_t v = 0;
    std::string own = size_verdict(ops[i], &v);
    if (!own.empty()) return own + callers[i - 2];
    if (i == 3 && (v == 0 || v > 256)) return callers[1];
  }
  if (ops[0].empty() || ops[1].empty()) return "Invalid source or target.\n";
  return "";
}

std::string random_size_text(std::mt19937& gen) {
  static const std::vector<std::string> fixed = {
      "", "0", "1", "2", "8", "256", "257", "007", "K", "1K", "4K", "1M", "2k", "1.5", "-1", "+3", " 4",
      "4 ", "1K0", "18446744073709551615", "18446744073709551616", "16777215T", "16777216T", "99999999999999999999"};
  if (gen() % 2) return fixed[gen() % fixed.size()];
  static const std::string alphabet = "0123456789KMGTkmx.-+ ";
  std::string s;
  for (unsigned n = gen() % 6; n > 0; n--) s += alphabet[gen() % alphabet.size()];
  return s;
}

// Random operand lists through the command line stage, in-process: an
// invalid one gives the message its first wrong operand calls for and
// -1, a valid one the settings it spells and 0.
TEST(CommandLine, RandomLinesGiveTheFirstWrongOperandsMessageOrTheirSettings) {
  const program_text text = {"zerohop", "The help.\n"};
  std::mt19937 gen(52);
  int invalid = 0, valid = 0;
  for (int round = 0; round < 3000; round++) {
    std::vector<std::string> ops;
    unsigned count = gen() % 9;
    for (unsigned i = 0; i < count; i++) {
      if (i < 2) {
        unsigned k = gen() % 8;
        ops.push_back(k == 0 ? "" : k == 1 ? "missing" : i == 0 ? "src" : "dst");
      } else {
        ops.push_back(random_size_text(gen));
      }
    }
    std::string shown;
    for (const auto& op : ops) shown += "'" + op + "' ";
    std::vector<char*> argv = {const_cast<char*>("zerohop")};
    for (auto& op : ops) argv.push_back(op.data());
    argv.push_back(nullptr);
    copy_settings settings{};
    testing::internal::CaptureStdout();
    int rc = read_command_line(static_cast<int>(ops.size() + 1), argv.data(), text, &settings);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();

    std::string want = expected_rejection(ops);
    if (want == "usage") {
      invalid++;
      EXPECT_EQ(rc, -1) << shown;
      EXPECT_EQ(out, "Usage: zerohop <source> <target> [<size> <number of threads> [<skip> [<seek>]]]\n\nThe help.\n")
          << shown;
    } else if (!want.empty()) {
      invalid++;
      EXPECT_EQ(rc, -1) << shown;
      EXPECT_EQ(out, want) << shown;
    } else {
      valid++;
      EXPECT_EQ(rc, 0) << shown;
      EXPECT_EQ(out, "") << shown;
      uint64_t value[4] = {0, 1, 0, 0};  // size, workers, skip and seek where not given
      for (size_t i = 2; i < ops.size(); i++) size_verdict(ops[i], &value[i - 2]);
      EXPECT_EQ(settings.source, ops[0]) << shown;
      EXPECT_EQ(settings.target, ops[1]) << shown;
      EXPECT_EQ(settings.size, value[0]) << shown;
      EXPECT_EQ(static_cast<uint64_t>(settings.workers), value[1]) << shown;
      EXPECT_EQ(settings.skip, value[2]) << shown;
      EXPECT_EQ(settings.seek, value[3]) << shown;
    }
  }
  EXPECT_GT(invalid, 1500);
  EXPECT_GT(valid, 100);
}

// The program itself: a line refused at its last operand, with both paths
// there to open, ends with status 1 and the message before it opens
// either, and the target keeps every byte.
TEST(CommandLine, AnInvalidLineExitsOneAndTouchesNothing) {
  temp_dir dir;
  const std::string src = dir / "src", dst = dir / "dst";
  write_file(src, random_bytes(64 * 1024, 50));
  const std::string dst_bytes = random_bytes(64 * 1024, 51);
  write_file(dst, dst_bytes);
  run_result r = zerohop({src, dst, "64K", "2", "0", "1x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Invalid length suffix.\nInvalid seek.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_file(dst) == dst_bytes);
}

// --version alone names the program, whatever path started it, and the
// build's version; as any other operand, or beside another, it is what it
// always was.
TEST(CommandLine, VersionAloneNamesTheProgramAndItsVersion) {
  const struct {
    const char* program;
    const char* name;
    int failure;  // the program's status for a usage line or a failed open
  } programs[] = {{ZEROHOP_BIN, "zerohop", 1}, {ZEROHOP_VERIFY_BIN, "zerohop-verify", 2},
                  {ZEROHOP_MEND_BIN, "zerohop-mend", 1}};
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    run_result version = run_program(p.program, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(p.name) + " " VERSION "\n");
    EXPECT_EQ(version.err, "");

    // A version line that did not get through is no answer.
    run_options full;
    full.stdout_path = "/dev/full";
    run_result lost = run_program(p.program, {"--version"}, full);
    EXPECT_EQ(lost.status, p.failure);
    EXPECT_EQ(lost.err, "standard output: No space left on device\n");

    for (const char* lone : {"--help", "-V", "--versio", "--version="}) {
      run_result usage = run_program(p.program, {lone});
      EXPECT_EQ(usage.status, p.failure) << lone;
      EXPECT_EQ(usage.out.rfind(std::string("Usage: ") + p.program + " <source> <target> [", 0), 0u) << lone;
      EXPECT_TRUE(usage.out.ends_with("Readme at " README_URL "\n\n")) << lone;
    }

    run_result source = run_program(p.program, {"--version", "x"});
    EXPECT_EQ(source.status, p.failure);
    EXPECT_EQ(source.out, "stat of `--version' failed: No such file or directory\n");
  }
}

// A directory opens read-only, but it has no size to copy: either path is
// refused before the plan, with the line of an open that failed, the
// source first.
TEST(CommandLine, ADirectoryIsRefusedAsEitherPath) {
  temp_dir dir;
  const std::string file = dir / "file", sub = dir / "dir";
  const std::string bytes = random_bytes(2 * MiB, 53);
  std::filesystem::create_directory(sub);
  const struct {
    const char* program;
    int failure;
  } programs[] = {{ZEROHOP_BIN, 1}, {ZEROHOP_VERIFY_BIN, 2}, {ZEROHOP_MEND_BIN, 1}};
  const struct {
    std::string source, target, out;
  } cases[] = {
      {sub, file, "Failed to open source `" + sub + "': Is a directory\n"},
      {file, sub, "Failed to open target `" + sub + "': Is a directory\n"},
      {sub, sub, "Failed to open source `" + sub + "': Is a directory\n"},
  };
  for (const auto& p : programs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(p.program) + " " + c.source + " " + c.target);
      write_file(file, bytes);
      run_result r = run_program(p.program, {c.source, c.target, "0", "2"});
      EXPECT_EQ(r.status, p.failure);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(read_file(file) == bytes);
    }
  }
}

}  // namespace
