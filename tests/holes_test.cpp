// Sparse sources: blocks inside holes are taken without a read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "expected_output.hpp"

namespace {

// True when the file system under path reports the hole at its start.
bool reports_holes(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  off_t hole = lseek(fd, 0, SEEK_HOLE);
  off_t end = lseek(fd, 0, SEEK_END);
  close(fd);
  return hole >= 0 && hole < end;
}

struct sparse_case {
  const char* name;
  uint64_t size;
  std::vector<std::pair<uint64_t, std::string>> pieces;
  std::vector<std::string> args;  // size, threads, skip, seek
};

TEST(Holes, SparseSourceRunsExactlyLikeTheSameBytesWritten) {
  const std::string a = random_bytes(MiB + 100, 30), b = random_bytes(20, 31), c = random_bytes(3000, 32);
  // Holes at the start, in the middle and at the end; data that straddles a
  // block edge; a file that ends inside a hole, in and off the block grid.
  const std::vector<std::pair<uint64_t, std::string>> pieces = {{2 * MiB, a}, {5 * MiB - 10, b}, {6 * MiB + 5, c}};
  const sparse_case cases[] = {
      {"whole file, one worker", 8 * MiB, pieces, {"0", "1"}},
      {"whole file, three workers", 8 * MiB, pieces, {"0", "3"}},
      {"ends inside a hole off the grid", 8 * MiB + 300, pieces, {"0", "2"}},
      {"skip into a hole", 8 * MiB, pieces, {"5M", "2", "1049088", "4096"}},
      {"range ends inside a hole", 8 * MiB, pieces, {"4194311", "2", "0", "0"}},
      {"a hole only", 4 * MiB, {}, {"0", "2"}},
      {"skip past the end", 8 * MiB, pieces, {"1M", "1", "9M"}},
  };
  temp_dir dir;
  // A target that is not zero shows every block that was written.
  const std::string start = random_bytes(9 * MiB, 33);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string sparse = dir / "sparse", dense = dir / "dense";
    ASSERT_TRUE(write_sparse(sparse, tc.size, tc.pieces));
    write_file(dense, read_file(sparse));
    if (!reports_holes(sparse)) GTEST_SKIP() << "the temporary directory's file system reports no holes";

    std::vector<std::string> results;  // output, then target, of each run
    run_result runs[2];
    for (int i = 0; i < 2; i++) {
      std::string src = i == 0 ? sparse : dense;
      write_file(dir / "dst", start);
      std::vector<std::string> args = {src, dir / "dst"};
      args.insert(args.end(), tc.args.begin(), tc.args.end());
      runs[i] = zerohop(args);
      results.push_back(replace_all(stable_output(runs[i].out), src, "SRC") + sorted_progress(runs[i].out));
      results.push_back(read_file(dir / "dst"));
    }
    EXPECT_EQ(runs[0].status, runs[1].status);
    EXPECT_EQ(results[0], results[2]);
    EXPECT_TRUE(results[1] == results[3]) << "targets differ";
  }
}

TEST(Holes, ABlockInsideAHoleIsNotRead) {
  // A read of the hole at 1 MiB is made to fail: only the read path sees it.
  temp_dir dir;
  ASSERT_TRUE(write_sparse(dir / "sparse", 4 * MiB, {{0, random_bytes(100, 34)}, {3 * MiB, random_bytes(100, 35)}}));
  if (!reports_holes(dir / "sparse")) GTEST_SKIP() << "the temporary directory's file system reports no holes";
  write_file(dir / "dense", read_file(dir / "sparse"));
  for (const std::string name : {"sparse", "dense"}) {
    write_file(dir / "dst", std::string(4 * MiB, '\0'));
    run_result r = zerohop({dir / name, dir / "dst"}, with_fault({"FAULT_OP=read", "FAULT_PATH=" + (dir / name),
                                                                  "FAULT_OFFSET=1048576", "FAULT_ERRNO=5"}));
    EXPECT_EQ(r.status, name == "sparse" ? 0 : 1) << name << "\n" << r.out;
    if (name == "sparse") {
      EXPECT_TRUE(read_file(dir / "dst") == read_file(dir / "sparse"));
    }
  }
}

}  // namespace
