// SPDX-License-Identifier: MIT
// A real network block server for a test: nbdkit (a plugin behind filters)
// or qemu-nbd, serving on a Unix socket in a temporary directory of its
// own, started and waited for until it serves, and stopped by the test.
// nbdkit's log filter, when asked for, is the outermost filter: its log
// shows each request as the server got it and answered it, from which
// the requests at the server at once and its reads are counted. A
// pausable nbdkit holds every request it gets while it is paused, and the
// log shows them there: a test counts what its client keeps in flight
// however fast or slow the machine is, and lets them go.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "run_program.hpp"

struct nbd_server {
  pid_t pid = -1;
  std::string dir;     // the temporary directory, removed by stop_nbd_server
  std::string socket;
  std::string uri;     // nbd+unix:///?socket=...
  std::string log;     // the log filter's file, empty without it
  std::string control; // the pause filter's control socket, empty without it
  std::string errors;  // the server's standard error
};

// True when program is an executable in PATH.
inline bool have_program(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t from = 0;
  for (;;) {
    size_t colon = dirs.find(':', from);
    std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) return false;
    from = colon + 1;
  }
}

// A fresh temporary directory for a server (short: a socket's path is
// at most 107 bytes).
inline std::string make_server_dir() {
  char name[] = "/tmp/zerohop-nbd.XXXXXX";
  return mkdtemp(name) != nullptr ? name : "";
}

namespace nbd_server_detail {

inline bool socket_answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bool answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answered;
}

// Sends the pause filter a command, 'p' or 'r', and waits for its echo in
// upper case: after a 'P' every request that comes is held.
inline bool control(const nbd_server* server, char command) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, server->control.c_str(), sizeof address.sun_path - 1);
  char echo = 0;
  bool done = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              write(fd, &command, 1) == 1 && read(fd, &echo, 1) == 1;
  close(fd);
  return done && echo == std::toupper(command);
}

// Starts argv in the foreground (it dies with the test) and waits until
// its socket takes a connection. False, with the server stopped, when it
// exits first or does not serve within 30 seconds.
inline bool start(nbd_server* server, const std::vector<std::string>& argv) {
  server->errors = server->dir + "/server.err";
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int err = open(server->errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0) return false;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(err);
    return false;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent || dup2(err, STDERR_FILENO) < 0) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(err);
  server->pid = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      server->pid = -1;
      return false;
    }
    if (socket_answers(server->socket)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace nbd_server_detail

// nbdkit -f --unix SOCKET [--filter=log] [--filter=noextents
// --filter=pause] ARGS... [logfile=LOG] [pause-control=CONTROL]: args hold
// the other filters, the plugin and the parameters, e.g.
// {"--filter=delay", "memory", "16M", "delay-write=2ms"}. A pausable
// server answers the block status queries itself, every byte data, above
// the pause: a client that asks where the data is before it reads would
// wait there with nothing in flight, while the reads are what is counted.
inline bool start_nbdkit(nbd_server* server, const std::vector<std::string>& args, bool log = false,
                         bool pausable = false) {
  server->dir = make_server_dir();
  if (server->dir.empty()) return false;
  server->socket = server->dir + "/socket";
  server->uri = "nbd+unix:///?socket=" + server->socket;
  std::vector<std::string> argv{"nbdkit", "-f", "--unix", server->socket};
  if (log) argv.push_back("--filter=log");
  if (pausable) argv.insert(argv.end(), {"--filter=noextents", "--filter=pause"});
  argv.insert(argv.end(), args.begin(), args.end());
  if (log) {
    server->log = server->dir + "/requests.log";
    argv.push_back("logfile=" + server->log);
  }
  if (pausable) {
    server->control = server->dir + "/control";
    argv.push_back("pause-control=" + server->control);
  }
  return nbd_server_detail::start(server, argv);
}

// A pausable server: once paused, it holds each request it gets, until it
// is resumed. False when the server did not say it did.
inline bool pause_nbd_server(const nbd_server* server) { return nbd_server_detail::control(server, 'p'); }
inline bool resume_nbd_server(const nbd_server* server) { return nbd_server_detail::control(server, 'r'); }

// qemu-nbd serving image (of the given format) to any number of clients,
// read-only when asked.
inline bool start_qemu_nbd(nbd_server* server, const std::string& image, const std::string& format,
                           bool read_only) {
  server->dir = make_server_dir();
  if (server->dir.empty()) return false;
  server->socket = server->dir + "/socket";
  server->uri = "nbd+unix:///?socket=" + server->socket;
  std::vector<std::string> argv{"qemu-nbd", "--persistent", "--shared=0", "--format=" + format,
                                "--socket=" + server->socket};
  if (read_only) argv.push_back("--read-only");
  argv.push_back(image);
  return nbd_server_detail::start(server, argv);
}

// Stops the server, waits for it and removes its directory.
inline void stop_nbd_server(nbd_server* server) {
  if (server->pid > 0) {
    kill(server->pid, SIGTERM);
    int status;
    waitpid(server->pid, &status, 0);
    server->pid = -1;
  }
  if (!server->dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(server->dir, ignored);
    server->dir.clear();
  }
}

// What the log filter saw: the most requests between their start and
// their answer at once, and the requests of each kind.
struct nbd_requests {
  unsigned peak = 0;
  unsigned reads = 0;
  unsigned writes = 0;
  unsigned zeros = 0;
  unsigned freeing_zeros = 0;  // zeroings that let the server free the range
  unsigned flushes = 0;
  unsigned extents = 0;
};

// Reads the log: a request's start is "connection=N Verb id=M ... ..."
// and its answer "connection=N ...Verb id=M return=...".
inline nbd_requests count_nbd_requests(const std::string& log) {
  nbd_requests counted;
  std::ifstream in(log);
  std::string line;
  unsigned open = 0;
  while (std::getline(in, line)) {
    size_t at = line.find("connection=");
    if (at == std::string::npos) continue;
    size_t verb = line.find(' ', at);
    if (verb == std::string::npos) continue;
    verb++;
    if (line.compare(verb, 3, "...") == 0) {
      if (open > 0) open--;
      continue;
    }
    if (line.size() < 4 || line.compare(line.size() - 4, 4, " ...") != 0) continue;
    open++;
    if (open > counted.peak) counted.peak = open;
    std::string kind = line.substr(verb, line.find(' ', verb) - verb);
    if (kind == "Read") counted.reads++;
    if (kind == "Write") counted.writes++;
    if (kind == "Zero") counted.zeros++;
    if (kind == "Zero" && line.find(" trim=1 ") != std::string::npos) counted.freeing_zeros++;
    if (kind == "Flush") counted.flushes++;
    if (kind == "Extents") counted.extents++;
  }
  return counted;
}

// A watch for run_options::signal_when while the program works on paused
// servers with logs: it waits until each has held at least requests at
// once, or until 30 seconds have passed, and then resumes them all. A
// program that keeps fewer in flight is let go at the deadline, and its
// peak tells. *resumed says whether every server took its resume.
inline std::function<bool(pid_t, const std::string&)> resume_once_held(const std::vector<const nbd_server*>& servers,
                                                                       unsigned requests, bool* resumed) {
  *resumed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  return [servers, requests, resumed, deadline](pid_t, const std::string&) {
    bool held = true;
    for (const nbd_server* server : servers)
      if (count_nbd_requests(server->log).peak < requests) held = false;
    if (!held && std::chrono::steady_clock::now() < deadline) return false;
    *resumed = true;
    for (const nbd_server* server : servers)
      if (!resume_nbd_server(server)) *resumed = false;
    return true;
  };
}

// Skips the test (fails it in a strict run) when program is missing.
#define NEEDS_NBD_PROGRAM(program)                                                                     \
  do {                                                                                                 \
    if (!have_program(program))                                                                        \
      SKIP_OR_FAIL_IN_STRICT_RUNS(std::string("needs ") + (program) +                                 \
                                  " (Debian: nbdkit qemu-utils; scripts/test installs them)");          \
  } while (0)

// A server stopped at the end of the test, however it ends.
struct server_guard {
  nbd_server server;
  ~server_guard() { stop_nbd_server(&server); }
};

// The server's standard error says why it did not start.
#define START_OR_FAIL(guard, ...) \
  ASSERT_TRUE(__VA_ARGS__) << "server did not start: " << read_file((guard).server.errors)
