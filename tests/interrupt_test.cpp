// SPDX-License-Identifier: MIT
// SIGINT, SIGTERM and SIGHUP: the progress line cleared, standard output's
// text whole, one line that says what the target holds, the death by the
// signal; and no call that a signal interrupts fails for it.
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "expected_output.hpp"
#include "interrupt.hpp"

namespace {

std::string resume_line_of(const std::vector<std::string>& words) {
  std::vector<const char*> operands;
  for (const auto& w : words) operands.push_back(w.c_str());
  char* made = make_resume_line(static_cast<int>(operands.size()), operands.data(), false);
  std::string line = made != nullptr ? made : "(no memory)";
  std::free(made);
  return line;
}

const std::string resume_start = "Interrupted: the target holds part of the image; `zerohop-mend ";
const std::string resume_end = "` finishes it.\n";

TEST(Interrupts, TheResumeLineQuotesAnOperandForTheShellOnlyWhereItNeedsIt) {
  const struct {
    std::vector<std::string> operands;
    const char* command;
  } cases[] = {
      {{"img.raw", "/dev/sdb", "0", "4"}, "img.raw /dev/sdb 0 4"},
      {{"s", "t", "1M", "2", "3K", "4G"}, "s t 1M 2 3K 4G"},
      {{"A-Za-z0-9_./:=@%+,", "t"}, "A-Za-z0-9_./:=@%+, t"},
      {{"my image.raw", "/dev/sdb"}, "'my image.raw' /dev/sdb"},
      {{"it's", "t"}, "'it'\\''s' t"},
      {{"'", "''"}, "''\\''' ''\\'''\\'''"},
      {{"", "t"}, "'' t"},
      {{"$HOME", "a*b", "~/x", "a;b"}, "'$HOME' 'a*b' '~/x' 'a;b'"},
      {{"`x`", "a\"b", "a\\b", "a\nb"}, "'`x`' 'a\"b' 'a\\b' 'a\nb'"},
      {{"caf\xc3\xa9", "t!", "a#b", "[x]"}, "'caf\xc3\xa9' 't!' 'a#b' '[x]'"},
  };
  temp_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(resume_line_of(c.operands), resume_start + c.command + resume_end);
    // A shell takes the words back as they were given.
    run_result words = run_program("/bin/sh", {"-c", std::string("printf '%s\\0' ") + c.command});
    std::string expected;
    for (const auto& o : c.operands) expected += o + '\0';
    EXPECT_EQ(words.status, 0);
    EXPECT_EQ(words.out, expected);
  }
  // Into less room than it needs, the line is cut as snprintf cuts, and its
  // whole length told.
  const char* operands[] = {"img.raw", "/dev/sdb"};
  const std::string whole = resume_start + "img.raw /dev/sdb" + resume_end;
  char text[12];
  EXPECT_EQ(format_resume_line(text, sizeof text, 2, operands, false), whole.size());
  EXPECT_STREQ(text, whole.substr(0, sizeof text - 1).c_str());
  EXPECT_EQ(format_resume_line(nullptr, 0, 2, operands, false), whole.size());
}

// What a pty shows, with the line ends it adds taken away again.
std::string as_written(const std::string& shown) { return replace_all(shown, "\r\n", "\n"); }

// Standard output's text is whole: the last row ends with its newline or is
// a zerohop progress row.
void expect_whole_rows(const std::string& out) {
  ASSERT_FALSE(out.empty());
  std::string tail = out.substr(out.rfind('\n') + 1);
  EXPECT_EQ(std::regex_replace(tail, progress_re, ""), "") << "a row cut short: " << tail;
}

struct pipe_pair {
  int fds[2] = {-1, -1};
  pipe_pair() {
    if (pipe(fds) < 0) fds[0] = fds[1] = -1;
  }
  ~pipe_pair() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// A run whose second write into the target is held in that write's worker,
// after the block has reached the target, until the program ends: the run
// cannot finish, and the other worker may finish its range meanwhile. Both
// ranges are long (9 and 7 blocks), so that the held worker has blocks
// left to write. The signal comes once the hold has begun and the line has
// been drawn. From a stream, the line puts the stream before the command,
// which is fed it again.
TEST(Interrupts, MidRunTheLineIsClearedAndTheHintedMendFinishesTheJob) {
  const struct {
    const char* program;
    const char* verb;
    const char* banner_verb;
    int signal;
    bool stream;  // the source is a pipe on standard input
  } cases[] = {
      {ZEROHOP_BIN, "Copied", "Copy", SIGINT, false},
      {ZEROHOP_BIN, "Copied", "Copy", SIGTERM, false},
      {ZEROHOP_BIN, "Copied", "Copy", SIGHUP, false},
      {ZEROHOP_MEND_BIN, "Mended", "Mend", SIGINT, false},
      {ZEROHOP_MEND_BIN, "Mended", "Mend", SIGHUP, false},
      {ZEROHOP_BIN, "Copied", "Copy", SIGINT, true},
      {ZEROHOP_MEND_BIN, "Mended", "Mend", SIGTERM, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + strsignal(c.signal) + (c.stream ? " stream" : ""));
    temp_dir dir;
    std::string image = image_with_zero_blocks(16, {5}, 91);
    std::string src = dir / "src", dst = dir / "my dst", log = dir / "log";
    write_file(src, image);
    // zerohop's target is zeroed; mend's holds other bytes everywhere.
    bool mend = std::string(c.program) == ZEROHOP_MEND_BIN;
    write_file(dst, mend ? random_bytes(16 * MiB, 92) : std::string(16 * MiB, '\0'));
    write_file(log, "");
    pipe_pair notice, hold;
    ASSERT_GE(hold.fds[0], 0);
    run_options opt = with_fault({"FAULT_PATH=" + dst, "FAULT_NOTIFY_AFTER=2",
                                  "FAULT_NOTIFY_FD=" + std::to_string(notice.fds[1]),
                                  "FAULT_WAIT_FD=" + std::to_string(hold.fds[0])});
    opt.stderr_terminal = true;
    opt.stdout_path = log;
    opt.signal = c.signal;
    if (c.stream) opt.stdin_file = src;
    const std::string source = c.stream ? "/dev/stdin" : src;
    const std::string drawn = std::string("\r") + c.verb + " ";
    opt.signal_when = [&](pid_t, const std::string& shown) {
      return readable(notice.fds[0]) && shown.find(drawn) != std::string::npos;
    };
    run_result r = run_program(c.program, {source, dst, "16M", "2"}, opt);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.status, -1);

    // The last drawn line, the clear, and the line.
    const std::string operands = source + " '" + dst + "' 16M 2";
    const std::string hint =
        c.stream ? "Interrupted: the target holds part of the image; `\u2026 | zerohop-mend " + operands +
                       "`, fed the same stream, finishes it.\n"
                 : resume_start + operands + resume_end;
    std::string err = as_written(r.err);
    const std::string end = "\r\033[K" + hint;
    ASSERT_GE(err.size(), end.size()) << err;
    EXPECT_EQ(err.substr(err.size() - end.size()), end) << err;
    std::string before = err.substr(0, err.size() - end.size());
    EXPECT_TRUE(std::regex_search(before, std::regex(drawn + "[^\r]*\033\\[K$"))) << before;

    // Standard output got all that was printed, every row whole.
    std::string out = read_file(log);
    EXPECT_EQ(out.rfind(source + " (skip 0 bytes) -> " + dst + " (seek 0 bytes)\n", 0), 0u) << out;
    EXPECT_NE(out.find(std::string("\n") + c.banner_verb + " 16777216 bytes (16.00MiB)\n"), std::string::npos) << out;
    expect_whole_rows(out);

    // Part of the image: the held worker had more to write.
    EXPECT_FALSE(read_file(dst) == image);
    size_t open_quote = hint.find('`'), close_quote = hint.rfind('`');
    std::string command = hint.substr(open_quote + 1, close_quote - open_quote - 1);
    if (c.stream) command.replace(0, std::string("\u2026").size(), "cat '" + src + "'");
    size_t name = command.find("zerohop-mend");
    command.replace(name, std::string("zerohop-mend").size(), ZEROHOP_MEND_BIN);
    run_result finish = run_program("/bin/sh", {"-c", command});
    EXPECT_EQ(finish.status, 0) << finish.out;
    EXPECT_TRUE(read_file(dst) == image);
  }
}

// Whether a thread of process pid is inside the system call number, by
// /proc; but_main leaves the main thread out.
bool a_thread_is_in(pid_t pid, long number, bool but_main) {
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(tasks, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (but_main && it->path().filename() == std::to_string(pid)) continue;
    std::string call = read_file(it->path().string() + "/syscall");
    if (call.rfind(std::to_string(number) + " ", 0) == 0) return true;
  }
  return false;
}

// Whether a thread of the process waits for signals: the interrupt's own,
// which is there only once the three signals are blocked. (The mask alone
// would not tell: a sanitizer's runtime blocks every signal for a moment
// while it starts a thread of its own.)
bool interrupts_watched(pid_t pid) { return a_thread_is_in(pid, SYS_rt_sigtimedwait, false); }

// A named pipe as the source holds the setup in its open, before any worker
// exists, for as long as nothing opens it for writing.
TEST(Interrupts, BeforeAnyWorkerStartedNothingWasWritten) {
  const struct {
    const char* program;
    int signal;
    const char* line;
  } cases[] = {
      {ZEROHOP_BIN, SIGINT, interrupted_before_writing},
      {ZEROHOP_BIN, SIGHUP, interrupted_before_writing},
      {ZEROHOP_MEND_BIN, SIGTERM, interrupted_before_writing},
      {ZEROHOP_VERIFY_BIN, SIGHUP, interrupted_comparing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + strsignal(c.signal));
    temp_dir dir;
    ASSERT_EQ(mkfifo((dir / "src").c_str(), 0600), 0);
    const std::string old = random_bytes(4 * MiB, 93);
    write_file(dir / "dst", old);
    run_options opt;
    opt.stderr_terminal = true;
    opt.signal = c.signal;
    opt.signal_when = [](pid_t child, const std::string&) { return interrupts_watched(child); };
    run_result r = run_program(c.program, {dir / "src", dir / "dst", "4M", "2"}, opt);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(as_written(r.err), std::string("\r\033[K") + c.line);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(dir / "dst") == old);
  }
}

// verify changes nothing, at any time: here while its worker waits for a
// stream that brings nothing.
TEST(Interrupts, VerifySaysNothingWasChanged) {
  temp_dir dir;
  std::string fifo = dir / "src";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Open for both reading and writing, the pipe has a writer that never
  // writes: the program's open returns, its reads wait.
  int held = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  write_file(dir / "dst", std::string(4 * MiB, '\0'));
  write_file(dir / "log", "");
  run_options opt;
  opt.stderr_terminal = true;
  opt.stdout_path = dir / "log";
  opt.signal = SIGINT;
  opt.signal_when = [](pid_t, const std::string& shown) { return shown.find("\rCompared ") != std::string::npos; };
  run_result r = run_program(ZEROHOP_VERIFY_BIN, {fifo, dir / "dst", "4M", "1"}, opt);
  close(held);
  EXPECT_EQ(r.signal, SIGINT);
  std::string err = as_written(r.err);
  const std::string end = std::string("\033[K\r\033[K") + interrupted_comparing;
  ASSERT_GE(err.size(), end.size()) << err;
  EXPECT_EQ(err.substr(err.size() - end.size()), end) << err;
  std::string out = read_file(dir / "log");
  EXPECT_NE(out.find("\nCompare 4194304 bytes (4.00MiB)\n"), std::string::npos) << out;
  expect_whole_rows(out);
}

// Where standard error is no terminal, the line comes as it is.
TEST(Interrupts, IntoAFileTheLineHasNoClearBeforeIt) {
  temp_dir dir;
  ASSERT_EQ(mkfifo((dir / "src").c_str(), 0600), 0);
  write_file(dir / "dst", std::string(4 * MiB, '\0'));
  int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err, 0);
  pid_t child = fork();
  if (child == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(err, 2);
    execl(ZEROHOP_BIN, ZEROHOP_BIN, (dir / "src").c_str(), (dir / "dst").c_str(), nullptr);
    _exit(127);
  }
  close(err);
  for (int waited = 0; waited < 60000 && !interrupts_watched(child); waited++) usleep(1000);
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(read_file(dir / "err"), interrupted_before_writing);
}

// A signal that the program was started ignoring stays ignored, as nohup
// and a shell's background jobs want it.
TEST(Interrupts, AnIgnoredSignalStaysIgnored) {
  temp_dir dir;
  write_file(dir / "src", random_bytes(4 * MiB, 94));
  write_file(dir / "dst", std::string(4 * MiB, '\0'));
  pipe_pair notice, hold;
  pid_t child = fork();
  if (child == 0) {
    signal(SIGHUP, SIG_IGN);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    setenv("LD_PRELOAD", FAULT_LIB, 1);
    setenv("FAULT_PATH", (dir / "dst").c_str(), 1);
    setenv("FAULT_NOTIFY_AFTER", "1", 1);
    setenv("FAULT_NOTIFY_FD", std::to_string(notice.fds[1]).c_str(), 1);
    setenv("FAULT_WAIT_FD", std::to_string(hold.fds[0]).c_str(), 1);
    execl(ZEROHOP_BIN, ZEROHOP_BIN, (dir / "src").c_str(), (dir / "dst").c_str(), nullptr);
    _exit(127);
  }
  pollfd held{notice.fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&held, 1, 60000), 1);
  kill(child, SIGHUP);
  // Let the run go on: it ends as if nothing had come.
  ASSERT_EQ(write(hold.fds[1], "r", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(read_file(dir / "dst") == read_file(dir / "src"));
}

// Standard output into a full pipe that no one reads: the flush on an
// interrupt waits for ever. A second signal ends the process at once, of
// one of the two signals, and without the line, which never got out.
TEST(Interrupts, ASecondSignalEndsARunWhoseOutputIsStuck) {
  temp_dir dir;
  write_file(dir / "src", random_bytes(4 * MiB, 96));
  write_file(dir / "dst", std::string(4 * MiB, '\0'));
  pipe_pair out, notice, hold;
  fcntl(out.fds[1], F_SETFL, O_NONBLOCK);
  const std::string page(4096, 'p');
  while (write(out.fds[1], page.data(), page.size()) > 0) {
  }
  fcntl(out.fds[1], F_SETFL, 0);
  int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err, 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(out.fds[1], 1);
    dup2(err, 2);
    setenv("LD_PRELOAD", FAULT_LIB, 1);
    setenv("FAULT_PATH", (dir / "dst").c_str(), 1);
    setenv("FAULT_NOTIFY_AFTER", "1", 1);
    setenv("FAULT_NOTIFY_FD", std::to_string(notice.fds[1]).c_str(), 1);
    setenv("FAULT_WAIT_FD", std::to_string(hold.fds[0]).c_str(), 1);
    execl(ZEROHOP_BIN, ZEROHOP_BIN, (dir / "src").c_str(), (dir / "dst").c_str(), nullptr);
    _exit(127);
  }
  close(err);
  // The banner waits in standard output's buffer; the worker is held.
  pollfd held{notice.fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&held, 1, 60000), 1);
  kill(child, SIGTERM);
  kill(child, SIGINT);
  int status = 0;
  for (int waited = 0; waited < 10000 && waitpid(child, &status, WNOHANG) == 0; waited++) usleep(1000);
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the second signal did not end the program";
  }
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM) << WTERMSIG(status);
  EXPECT_EQ(read_file(dir / "err"), "");
}

// The system call that main (the task of the process's own id) is in,
// and a thread other than main that waits on a lock: the interrupt's
// thread, held by standard output's lock while main flushes.
bool main_writes_standard_output(pid_t pid) {
  return read_file("/proc/" + std::to_string(pid) + "/syscall").rfind(std::to_string(SYS_write) + " 0x1 ", 0) == 0;
}

bool a_thread_waits_on_a_lock(pid_t pid) { return a_thread_is_in(pid, SYS_futex, true); }

// Once the report is printed the run is complete, whatever it reports: the
// line says so and names no command. The report waits in standard output's
// buffer until main, every worker joined, sends it on into a full pipe; the
// signal lands there, and the pipe is read once the line waits for it. The
// process still ends of the signal, so that a script that was interrupted
// stops.
TEST(Interrupts, AfterTheReportTheLineSaysTheRunWasComplete) {
  const struct {
    const char* program;
    const char* last_line;
  } cases[] = {
      {ZEROHOP_BIN, "total time: "},
      {ZEROHOP_MEND_BIN, "Mended: "},
      {ZEROHOP_VERIFY_BIN, "Identical: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    temp_dir dir;
    std::string image = image_with_zero_blocks(4, {1}, 97);
    write_file(dir / "src", image);
    bool verify = std::string(c.program) == ZEROHOP_VERIFY_BIN;
    write_file(dir / "dst", verify ? image : std::string(4 * MiB, '\0'));
    pipe_pair out;
    fcntl(out.fds[1], F_SETFL, O_NONBLOCK);
    const std::string page(4096, 'p');
    size_t filled = 0;
    for (ssize_t n; (n = write(out.fds[1], page.data(), page.size())) > 0;) filled += static_cast<size_t>(n);
    fcntl(out.fds[1], F_SETFL, 0);
    int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(err, 0);
    pid_t child = fork();
    if (child == 0) {
      dup2(out.fds[1], 1);
      dup2(err, 2);
      execl(c.program, c.program, (dir / "src").c_str(), (dir / "dst").c_str(), "0", "2", nullptr);
      _exit(127);
    }
    close(err);
    close(out.fds[1]);
    out.fds[1] = -1;
    for (int waited = 0; waited < 60000 && !main_writes_standard_output(child); waited++) usleep(1000);
    kill(child, SIGINT);
    // The interrupt's thread has left its wait for signals and waits on
    // the lock (a sanitizer's own thread may wait on one too).
    for (int waited = 0; waited < 60000 && (interrupts_watched(child) || !a_thread_waits_on_a_lock(child)); waited++)
      usleep(1000);
    std::string got;
    char chunk[65536];
    for (ssize_t n; (n = read(out.fds[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<size_t>(n));
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(read_file(dir / "err"), interrupted_after_report);
    ASSERT_GT(got.size(), filled);
    std::string report = got.substr(filled);
    EXPECT_EQ(report.rfind(c.last_line), report.rfind('\n', report.size() - 2) + 1) << report;
    EXPECT_TRUE(read_file(dir / "dst") == image);
  }
}

// The interposer fails one call with EINTR, as a signal would: the program
// makes the call again and the run ends as if nothing had happened.
TEST(Interrupts, ACallInterruptedBeforeItDidAnythingIsMadeAgain) {
  temp_dir dir;
  std::string image = image_with_zero_blocks(4, {1}, 95);
  write_file(dir / "src", image);
  const struct {
    const char* program;
    const char* op;
    const char* path;
    const char* last_line;  // the start of the last line of standard output
    bool stream;            // the source is a pipe on standard input
  } cases[] = {
      {ZEROHOP_BIN, "read", "src", "total time: ", false},
      {ZEROHOP_BIN, "write", "dst", "total time: ", false},
      {ZEROHOP_BIN, "pwrite", "dst", "total time: ", true},
      {ZEROHOP_VERIFY_BIN, "fsync", "dst", "Identical: ", false},
      {ZEROHOP_MEND_BIN, "fsync", "dst", "Mended: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.op);
    bool verify = std::string(c.program) == ZEROHOP_VERIFY_BIN;
    write_file(dir / "dst", verify ? image : std::string(4 * MiB, '\0'));
    run_options options = with_fault({"FAULT_OP=" + std::string(c.op), "FAULT_PATH=" + (dir / c.path),
                                      "FAULT_ERRNO=" + std::to_string(EINTR)});
    if (c.stream) options.stdin_file = dir / "src";
    run_result r =
        run_program(c.program, {c.stream ? "/dev/stdin" : dir / "src", dir / "dst", "0", "2"}, options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("nterrupted"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind(c.last_line), r.out.rfind('\n', r.out.size() - 2) + 1) << r.out;
    EXPECT_TRUE(read_file(dir / "dst") == image);
  }
}

}  // namespace
