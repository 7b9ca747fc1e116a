// SPDX-License-Identifier: MIT
// Runs the built program in a child process and keeps what it printed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

struct run_options {
  std::vector<std::string> env;  // NAME=value, added to the environment
  std::string stdin_file;        // fed to standard input through a pipe
  int stdin_fd = -1;             // else standard input is this descriptor, the caller's
  bool empty_argv = false;       // exec with no argument vector at all
  // Resource limits for the child (RLIMIT_AS, RLIMIT_STACK, ...). With a
  // file size limit the child ignores SIGXFSZ, so that an oversized write
  // fails with EFBIG instead of ending the process.
  std::vector<std::pair<decltype(RLIMIT_AS), rlim_t>> limits;
  bool close_standard = false;  // start with descriptors 0, 1 and 2 closed
  std::string stdout_path;      // standard output goes to this file instead
  // Standard output goes into a pipe whose reader takes this many bytes and
  // then goes away, as `| head -c N` does; out holds what it took.
  long reader_takes = -1;
  bool stdout_socket = false;    // standard output is a socket; out holds all that came through it
  bool stderr_terminal = false;  // standard error is a terminal; err holds what it showed
  bool stdout_terminal = false;  // with stderr_terminal: standard output is that terminal too
  // Not 0: the child gives up root for this user id, and the group id of
  // the same number (65534: nobody and nogroup), before it starts the program.
  uid_t user = 0;
  // The signal sent to the program once signal_when, asked with its process
  // id and what the terminal has shown so far, says so; asked every 10 ms,
  // and with stderr_terminal after each read too (without it, nothing is
  // shown). A program that has not had it after a minute is killed. With no
  // signal, signal_when only watches (it may let a held worker go on, or a
  // held server), until it says so; a program that it still watches after
  // a minute is killed.
  int signal = 0;
  std::function<bool(pid_t, const std::string&)> signal_when;
};

struct run_result {
  int status = -1;  // exit status, or -1 when the child did not exit
  int signal = 0;   // the signal that ended the child, 0 when it exited
  std::string out;
  std::string err;
};

inline run_result run_program(const std::string& program, const std::vector<std::string>& args,
                              const run_options& opt = {}) {
  temp_dir capture;
  std::string out_path = capture / "out";
  std::string err_path = capture / "err";

  int feed[2] = {-1, -1};
  if (!opt.stdin_file.empty() && pipe(feed) < 0) return {};
  pid_t feeder = -1;
  if (!opt.stdin_file.empty()) {
    feeder = fork();
    if (feeder == 0) {
      close(feed[0]);
      int in = open(opt.stdin_file.c_str(), O_RDONLY);
      char buf[65536];
      ssize_t n;
      while (in >= 0 && (n = read(in, buf, sizeof buf)) > 0)
        if (write(feed[1], buf, static_cast<size_t>(n)) != n) break;
      _exit(0);
    }
  }

  int terminal = -1, terminal_side = -1;
  if (opt.stderr_terminal && openpty(&terminal, &terminal_side, nullptr, nullptr, nullptr) < 0) return {};
  int reader[2] = {-1, -1};
  if (opt.reader_takes >= 0 && pipe(reader) < 0) return {};
  // A small pipe: what does not fit must wait for the reader, who is gone.
  if (reader[0] >= 0) fcntl(reader[0], F_SETPIPE_SZ, 4096);
  // A reader that takes nothing is gone before the program starts: closed
  // only after the fork, it could still be there when a program that prints
  // less than the pipe holds has ended.
  if (opt.reader_takes == 0) {
    close(reader[0]);
    reader[0] = -1;
  }
  if (opt.stdout_socket && socketpair(AF_UNIX, SOCK_STREAM, 0, reader) < 0) return {};
  const bool out_piped = reader[1] >= 0;
  const size_t takes = opt.stdout_socket ? SIZE_MAX : static_cast<size_t>(opt.reader_takes);

  pid_t child = fork();
  if (child == 0) {
    int out = !opt.stdout_path.empty()                    ? open(opt.stdout_path.c_str(), O_WRONLY)
              : reader[1] >= 0                            ? reader[1]
              : opt.stdout_terminal && terminal_side >= 0 ? terminal_side
                                                          : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = terminal_side >= 0 ? terminal_side : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    if (reader[0] >= 0) close(reader[0]);
    if (terminal >= 0) close(terminal);
    if (feed[0] >= 0) {
      dup2(feed[0], 0);
      close(feed[0]);
      close(feed[1]);
    } else if (opt.stdin_fd >= 0) {
      dup2(opt.stdin_fd, 0);
    } else {
      int null_in = open("/dev/null", O_RDONLY);
      dup2(null_in, 0);
    }
    for (const auto& [resource, value] : opt.limits) {
      rlimit lim{value, value};
      setrlimit(resource, &lim);
      if (resource == RLIMIT_FSIZE) signal(SIGXFSZ, SIG_IGN);
    }
    for (const auto& e : opt.env) putenv(const_cast<char*>(e.c_str()));
    if (opt.user != 0 && (setgroups(0, nullptr) != 0 || setgid(opt.user) != 0 || setuid(opt.user) != 0)) _exit(126);
    if (opt.close_standard)
      for (int fd = 0; fd < 3; fd++) close(fd);
    std::vector<char*> argv;
    if (!opt.empty_argv) {
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  if (feed[0] >= 0) {
    close(feed[0]);
    close(feed[1]);
  }
  run_result r;
  if (out_piped) close(reader[1]);
  if (reader[0] >= 0) {
    char buf[4096];
    while (r.out.size() < takes) {
      size_t want = std::min(sizeof buf, takes - r.out.size());
      ssize_t n = read(reader[0], buf, want);
      if (n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n));
    }
    close(reader[0]);
  }
  if (terminal >= 0) {
    // What the terminal showed, read until the program has closed its side.
    close(terminal_side);
    char buf[4096];
    ssize_t n;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (opt.signal_when) {
      bool now = opt.signal_when(child, r.err);
      if (now && opt.signal == 0) break;
      if (now || std::chrono::steady_clock::now() > give_up) {
        kill(child, now ? opt.signal : SIGKILL);
        break;
      }
      pollfd shown{terminal, POLLIN, 0};
      if (poll(&shown, 1, 10) <= 0) continue;
      if ((n = read(terminal, buf, sizeof buf)) <= 0) break;
      r.err.append(buf, static_cast<size_t>(n));
    }
    while ((n = read(terminal, buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
    close(terminal);
  }
  if (terminal < 0 && opt.signal_when) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      bool now = opt.signal_when(child, r.err);
      if (now && opt.signal == 0) break;
      if (now || std::chrono::steady_clock::now() > give_up) {
        kill(child, now ? opt.signal : SIGKILL);
        break;
      }
      poll(nullptr, 0, 10);
    }
  }
  int wstatus = 0;
  if (waitpid(child, &wstatus, 0) == child) {
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  }
  if (feeder > 0) waitpid(feeder, nullptr, 0);
  if (!out_piped) r.out = read_file(out_path);
  if (terminal < 0) r.err = read_file(err_path);
  // A sanitized build reports what it finds on standard error.
  if (r.err.find("Sanitizer") != std::string::npos || r.err.find("runtime error:") != std::string::npos)
    ADD_FAILURE() << "sanitizer report from " << program << ":\n" << r.err;
  return r;
}

// Tests that need what a machine may lack (root, a loop device, a mount)
// skip with a message. With ZEROHOP_TEST_STRICT=1, as CI sets it, they fail
// instead: a run that could not test them is not taken for one that did.
inline bool strict_tests() {
  const char* v = std::getenv("ZEROHOP_TEST_STRICT");
  return v != nullptr && std::string(v) == "1";
}
#define SKIP_OR_FAIL_IN_STRICT_RUNS(reason)           \
  do {                                                 \
    if (strict_tests()) FAIL() << (reason);            \
    GTEST_SKIP() << (reason);                          \
  } while (0)
