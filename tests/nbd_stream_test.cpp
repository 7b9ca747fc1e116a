// SPDX-License-Identifier: MIT
// zerohop with a stream (a pipe on standard input) onto an NBD export served
// by nbdkit on a socket of its own: every run held against the same stream
// copied onto a plain file; a write the server refuses and a server that
// goes away mid-stream, each then mended by the stream fed again; the
// interrupt's line for a stream onto a URI; and TLS with a pre-shared key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "expected_output.hpp"
#include "nbd_server.hpp"

namespace {

// The stable output without the progress lines, each worker's line and the
// number of the worker that failed.
std::string without_worker_lines(const std::string& out) {
  static const std::regex worker_line_re(
      "Worker [0-9]+: time: T, throughput: R/s, skipped: [0-9]+ blocks, written: [0-9]+ blocks\n");
  static const std::regex failed_re("Worker thread [0-9]+ failed\\.");
  std::string s = std::regex_replace(stable_output(out), worker_line_re, "");
  return std::regex_replace(s, failed_re, "Worker thread failed.");
}

// The writes the server has answered, as its log filter tells them.
unsigned answered_writes(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  unsigned answered = 0;
  while (std::getline(in, line)) answered += line.find(" ...Write id=") != std::string::npos;
  return answered;
}

// Waits, a minute at most, until the server has answered writes writes.
bool await_answered_writes(const std::string& log, unsigned writes) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (answered_writes(log) < writes) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The blocks of the image, from skip on, up to limit bytes, that hold
// anything but zeros: the writes a copy of them makes.
unsigned data_blocks(const std::string& image, uint64_t skip, uint64_t limit) {
  unsigned blocks = 0;
  for (uint64_t at = 0; at < limit && skip + at < image.size(); at += MiB) {
    std::string block = image.substr(skip + at, std::min(MiB, limit - at));
    blocks += block.find_first_not_of('\0') != std::string::npos;
  }
  return blocks;
}

// A pipe that a feeder process fills in two parts: the first bytes at once,
// the rest only once the test lets them go. Closed, it ends the feeder.
struct held_stream {
  int read_fd = -1;
  int go_fd = -1;
  pid_t feeder = -1;
  held_stream(const std::string& bytes, size_t first) {
    int data[2], go[2];
    if (pipe2(data, O_CLOEXEC) < 0) return;
    if (pipe2(go, O_CLOEXEC) < 0) {
      close(data[0]);
      close(data[1]);
      return;
    }
    feeder = fork();
    if (feeder == 0) {
      // A program that stops reading ends the feeder's writes, not the feeder.
      signal(SIGPIPE, SIG_IGN);
      close(data[0]);
      close(go[1]);
      auto put = [&](size_t from, size_t to) {
        while (from < to) {
          ssize_t w = write(data[1], bytes.data() + from, to - from);
          if (w <= 0) return false;
          from += static_cast<size_t>(w);
        }
        return true;
      };
      char byte;
      if (put(0, first) && read(go[0], &byte, 1) == 1) put(first, bytes.size());
      _exit(0);
    }
    close(data[1]);
    close(go[0]);
    read_fd = data[0];
    go_fd = go[1];
  }
  bool let_go() const {
    char byte = 1;
    return write(go_fd, &byte, 1) == 1;
  }
  ~held_stream() {
    if (read_fd >= 0) close(read_fd);
    if (go_fd >= 0) close(go_fd);
    if (feeder > 0) waitpid(feeder, nullptr, 0);
  }
  held_stream(const held_stream&) = delete;
  held_stream& operator=(const held_stream&) = delete;
};

// Twelve blocks and a tail of 300 bytes: D data, Z zeros. The tail is data.
const std::string layout = "DZZDZDZZZDZD";
const uint64_t target_size = 16 * MiB;

std::string stream_image() {
  std::string bytes;
  for (size_t b = 0; b < layout.size(); b++)
    bytes += layout[b] == 'D' ? random_bytes(MiB, 270 + static_cast<unsigned>(b)) : std::string(MiB, '\0');
  return bytes + random_bytes(300, 290);
}

struct stream_row {
  const char* name;
  uint64_t size, workers, skip, seek;  // size 0: the stream to its end
  // The write of the range's first block is answered only once that of its
  // fourth is done: the worker has four blocks on their way, and its lines
  // still come in block order.
  bool late = false;
};

TEST(NbdStream, EachRunIsTheSameAsTheStreamCopiedOntoAFile) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  const std::string image = stream_image();
  write_file(dir / "src", image);
  const std::string garbage = random_bytes(target_size, 291);  // shows every block written
  const stream_row rows[] = {
      {"1 worker, the stream to its end", 0, 1, 0, 0},
      {"1 worker, its writes answered out of order", 0, 1, 0, MiB, true},
      {"3 workers, size, skip and seek", 7 * MiB, 3, MiB, 2 * MiB},
      {"8 workers, seek", 0, 8, 0, MiB},
      {"3 workers, a skip off the grid, the image past the target's room", 0, 3, 4096, 6 * MiB},
      {"8 workers, a size past the stream's end", 14 * MiB, 8, 0, 0},
  };
  for (const stream_row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(dir / "reference", garbage);
    write_file(dir / "dst", garbage);
    std::vector<std::string> settings = {std::to_string(row.size), std::to_string(row.workers),
                                         std::to_string(row.skip), std::to_string(row.seek)};
    std::vector<std::string> args = {"/dev/stdin", dir / "reference"};
    args.insert(args.end(), settings.begin(), settings.end());
    run_result reference = zerohop(args, stdin_from(dir / "src"));

    server_guard target;
    std::vector<std::string> serve = {"file", dir / "dst"};
    if (row.late)
      serve = {"sh", NBD_TEST_PLUGIN, "file=" + dir / "dst", "late=" + std::to_string(row.seek),
               "after=" + std::to_string(row.seek + 3 * MiB)};
    START_OR_FAIL(target, start_nbdkit(&target.server, serve, true));
    args = {"/dev/stdin", target.server.uri};
    args.insert(args.end(), settings.begin(), settings.end());
    run_result r = zerohop(args, stdin_from(dir / "src"));
    nbd_requests requests = count_nbd_requests(target.server.log);
    stop_nbd_server(&target.server);

    EXPECT_EQ(r.status, reference.status) << r.out;
    EXPECT_NE(r.out.find(" -> " + target.server.uri + " (NBD) (seek "), std::string::npos) << r.out;
    std::string out = replace_all(r.out, target.server.uri + " (NBD)", dir / "reference");
    if (row.workers == 1) {
      EXPECT_EQ(with_times_as_stable(out), with_times_as_stable(reference.out));
    }
    // Which worker takes which block is the threads' to say: the workers'
    // lines are theirs, but the totals, every other line and the blocks
    // told are the same.
    EXPECT_EQ(sorted_lines(without_worker_lines(out)), sorted_lines(without_worker_lines(reference.out)));
    EXPECT_EQ(progress_lines(r.out).size(), progress_lines(reference.out).size());
    EXPECT_TRUE(read_file(dir / "dst") == read_file(dir / "reference")) << "targets differ";
    uint64_t room = target_size - row.seek;
    EXPECT_EQ(requests.writes, data_blocks(image, row.skip, row.size != 0 ? row.size : room));
    EXPECT_EQ(requests.zeros, 0u);
    EXPECT_EQ(requests.flushes, 0u);
    if (row.late) {
      EXPECT_GE(requests.peak, 2u);
    }
  }
}

TEST(NbdStream, EightWorkersKeepAtLeast24WritesAtTheServer) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  // Each write waits 100 ms at the server, while the stream is at hand.
  write_file(dir / "data", random_bytes(96 * MiB, 293));
  write_file(dir / "zeros", std::string(96 * MiB, '\0'));
  server_guard server;
  START_OR_FAIL(server, start_nbdkit(&server.server, {"--filter=delay", "file", dir / "zeros", "delay-write=100ms"},
                                     true));
  run_result r = zerohop({"/dev/stdin", server.server.uri, "0", "8"}, stdin_from(dir / "data"));
  EXPECT_EQ(r.status, 0) << r.out;
  nbd_requests requests = count_nbd_requests(server.server.log);
  EXPECT_EQ(requests.writes, 96u);
  EXPECT_GE(requests.peak, 24u);
  EXPECT_LE(requests.peak, 32u);
  EXPECT_EQ(requests.flushes, 0u);
  EXPECT_TRUE(same_bytes(dir / "data", dir / "zeros"));
}

// The stream's first four blocks are written; then the server refuses
// every write, or is killed, and only then does the rest of the stream
// come: the fifth block's write is the first that fails, whichever worker
// has it, and only its line is printed. The same stream fed to zerohop-mend
// makes the target hold the image.
TEST(NbdStream, AWriteThatFailsMidStreamIsTheOneReportedAndMendFedTheSameStreamFinishes) {
  NEEDS_NBD_PROGRAM("nbdkit");
  const unsigned before = 4;
  const uint64_t seek = MiB;
  const struct {
    bool killed;  // else refused by the error filter
    unsigned workers;
  } rows[] = {{false, 1}, {false, 3}, {true, 1}, {true, 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.killed ? "killed" : "refused") + ", " + std::to_string(row.workers) + " workers");
    temp_dir dir;
    const std::string image = numbered_blocks(12);
    write_file(dir / "src", image);
    const std::string old = random_bytes(target_size, 294);
    std::string expected = old;
    expected.replace(seek, image.size(), image);
    write_file(dir / "dst", old);
    const std::string refuse = dir / "refuse";
    server_guard server;
    START_OR_FAIL(server, start_nbdkit(&server.server,
                                       {"--filter=error", "file", dir / "dst", "error-pwrite=EIO",
                                        "error-pwrite-rate=100%", "error-pwrite-file=" + refuse},
                                       true));
    const std::vector<std::string> args = {"/dev/stdin", server.server.uri, "0", std::to_string(row.workers), "0",
                                           std::to_string(seek)};
    held_stream stream(image, before * MiB);
    run_options options;
    options.stdin_fd = stream.read_fd;
    run_result r;
    std::thread copy([&] { r = zerohop(args, options); });
    bool written = await_answered_writes(server.server.log, before);
    if (row.killed)
      kill(server.server.pid, SIGKILL);
    else
      write_file(refuse, "");
    stream.let_go();
    copy.join();
    ASSERT_TRUE(written) << r.out;

    EXPECT_EQ(r.status, 1) << r.out;
    std::vector<std::string> lines = progress_lines(r.out);
    EXPECT_EQ(lines.size(), before) << r.out;
    if (row.workers == 1) {
      std::string told;
      for (uint64_t b = 1; b <= before; b++) told += progress(MiB, b * MiB, 0, b);
      EXPECT_NE(r.out.find(told + "Worker: write() failed at byte "), std::string::npos) << r.out;
    }
    const std::string failed = "Worker: write() failed at byte " + std::to_string(seek + before * MiB) + ": ";
    size_t at = r.out.find(failed);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("failed at byte"), at + failed.find("failed at byte")) << r.out;
    EXPECT_EQ(r.out.find("failed at byte", at + failed.size()), std::string::npos) << r.out;
    if (!row.killed) {
      EXPECT_NE(r.out.find("Input/output error", at), std::string::npos) << r.out;
    }
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nWorker thread [0-2] failed\\.\n$"))) << r.out;
    EXPECT_EQ(r.out.find("total written"), std::string::npos) << r.out;
    std::string target = read_file(dir / "dst");
    EXPECT_TRUE(target.compare(0, seek + before * MiB, expected, 0, seek + before * MiB) == 0);

    server_guard again;
    std::string uri = server.server.uri;
    if (row.killed) {
      START_OR_FAIL(again, start_nbdkit(&again.server, {"file", dir / "dst"}));
      uri = again.server.uri;
    } else {
      std::remove(refuse.c_str());
    }
    run_result mended = zerohop_mend({"/dev/stdin", uri, "0", "3", "0", std::to_string(seek)},
                                     stdin_from(dir / "src"));
    EXPECT_EQ(mended.status, 0) << mended.out;
    EXPECT_TRUE(read_file(dir / "dst") == expected) << "the target does not hold the image";
  }
}

// Interrupted while the stream waits for more, the run's line names the URI
// as given, quoted for the shell, and the mend it hints at finishes the copy.
TEST(NbdStream, AnInterruptNamesTheUriQuotedAndTheHintedMendFedTheSameStreamFinishes) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  const std::string image = image_with_zero_blocks(16, {2}, 295);
  write_file(dir / "src", image);
  write_file(dir / "dst", std::string(16 * MiB, '\0'));
  write_file(dir / "log", "");
  server_guard server;
  START_OR_FAIL(server, start_nbdkit(&server.server, {"file", dir / "dst"}, true));
  const std::string uri = server.server.uri;
  // Six blocks come, five of them data; the stream then waits for more.
  held_stream stream(image, 6 * MiB);
  run_options opt;
  opt.stdin_fd = stream.read_fd;
  opt.stderr_terminal = true;
  opt.stdout_path = dir / "log";
  opt.signal = SIGINT;
  opt.signal_when = [&](pid_t, const std::string& shown) {
    return shown.find("\rCopied ") != std::string::npos && answered_writes(server.server.log) >= 5;
  };
  run_result r = run_program(ZEROHOP_BIN, {"/dev/stdin", uri, "16M", "2"}, opt);
  EXPECT_EQ(r.signal, SIGINT);

  // A '?' is a pattern to the shell: the URI is quoted.
  const std::string hint = "Interrupted: the target holds part of the image; `\u2026 | zerohop-mend /dev/stdin '" +
                           uri + "' 16M 2`, fed the same stream, finishes it.\n";
  std::string err = replace_all(r.err, "\r\n", "\n");
  ASSERT_GE(err.size(), hint.size()) << err;
  EXPECT_EQ(err.substr(err.size() - hint.size()), hint) << err;
  EXPECT_EQ(read_file(dir / "log").rfind("/dev/stdin (skip 0 bytes) -> " + uri + " (NBD) (seek 0 bytes)\n", 0), 0u);
  EXPECT_FALSE(read_file(dir / "dst") == image);

  size_t open_quote = hint.find('`'), close_quote = hint.rfind('`');
  std::string command = hint.substr(open_quote + 1, close_quote - open_quote - 1);
  command.replace(0, std::string("\u2026").size(), "cat '" + dir / "src" + "'");
  size_t name = command.find("zerohop-mend");
  command.replace(name, std::string("zerohop-mend").size(), ZEROHOP_MEND_BIN);
  run_result finish = run_program("/bin/sh", {"-c", command});
  EXPECT_EQ(finish.status, 0) << finish.out;
  EXPECT_TRUE(read_file(dir / "dst") == image);
}

// A key file as psktool writes it: the user's name and the key in hex.
std::string psk_file_text(const std::string& user, unsigned seed) {
  const std::string key = random_bytes(32, seed);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : key) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return user + ":" + hex + "\n";
}

TEST(NbdTls, ACopyOntoAnExportThatRequiresAPreSharedKeyIsIdenticalAndOneWithoutTheKeyIsRefused) {
  NEEDS_NBD_PROGRAM("nbdkit");
  temp_dir dir;
  const std::string image = image_with_zero_blocks(6, {1, 4}, 296);
  write_file(dir / "src", image);
  write_file(dir / "dst", std::string(6 * MiB, '\0'));
  const std::string keys = dir / "keys.psk", wrong = dir / "wrong.psk";
  const std::string key_text = psk_file_text("zerohop", 297), wrong_text = psk_file_text("zerohop", 298);
  write_file(keys, key_text);
  write_file(wrong, wrong_text);
  ASSERT_EQ(chmod(keys.c_str(), 0600), 0);
  ASSERT_EQ(chmod(wrong.c_str(), 0600), 0);
  server_guard server;
  START_OR_FAIL(server, start_nbdkit(&server.server, {"--tls=require", "--tls-psk=" + keys, "file", dir / "dst"}));
  const std::string socket = server.server.socket;
  const std::string with_key = "nbds+unix://zerohop@/?socket=" + socket + "&tls-psk-file=" + keys;

  // No key's bytes, of either file, in anything a program prints.
  auto expect_no_key = [&](const run_result& r) {
    for (const std::string& text : {key_text, wrong_text}) {
      std::string hex = text.substr(text.find(':') + 1, 64);
      EXPECT_EQ(r.out.find(hex), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(hex), std::string::npos) << r.err;
    }
  };
  const struct {
    const char* name;
    std::string uri;
    const char* reason;  // in libnbd's text
  } refused[] = {
      {"no key file", "nbds+unix://zerohop@/?socket=" + socket, "gnutls_handshake"},
      {"a wrong key", "nbds+unix://zerohop@/?socket=" + socket + "&tls-psk-file=" + wrong, "gnutls_handshake"},
      {"no TLS", "nbd+unix:///?socket=" + socket, "server requires TLS"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    run_result r = zerohop({dir / "src", row.uri, "0", "2"});
    EXPECT_EQ(r.status, 1);
    const std::string start = "Failed to open target `" + row.uri + "': nbd_connect_uri: ";
    EXPECT_EQ(r.out.rfind(start, 0), 0u) << r.out;
    EXPECT_NE(r.out.find(row.reason), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;  // the one line, before any banner
    expect_no_key(r);
  }
  EXPECT_EQ(read_file(dir / "dst"), std::string(6 * MiB, '\0'));

  run_result copied = zerohop({dir / "src", with_key, "0", "2"});
  EXPECT_EQ(copied.status, 0) << copied.out;
  EXPECT_NE(copied.out.find(with_key + " (NBD) (seek 0 bytes)"), std::string::npos) << copied.out;
  expect_no_key(copied);
  run_result verified = zerohop_verify({dir / "src", with_key, "0", "2"});
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_TRUE(std::regex_search(verified.out, std::regex("\nIdentical: 6291456 bytes compared in "))) << verified.out;
  expect_no_key(verified);
  EXPECT_TRUE(read_file(dir / "dst") == image);
}

}  // namespace
