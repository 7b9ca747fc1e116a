// SPDX-License-Identifier: MIT
#include "console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#if defined(__SANITIZE_THREAD__)
#define ZEROHOP_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEROHOP_THREAD_SANITIZER 1
#endif
#endif
#ifdef ZEROHOP_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace {

const char clear_line[] = "\r\033[K";

// What the terminal shows of the line. Guarded by standard error's lock,
// which every draw, clean row and perror-style message holds, so that none
// of them lands in the middle of another.
struct {
  bool shown;              // the line is on the terminal now
  bool rows_on_terminal;   // standard output shares the terminal: its rows clear the line
  size_t length;
  char text[drawn_line_bytes];
} line;

// Standard error's own lock, which its every stdio call takes too, so that
// no other text on it lands inside the line. The thread sanitizer does not
// see that lock, and is told of it.
void lock_terminal() {
  flockfile(stderr);
#ifdef ZEROHOP_THREAD_SANITIZER
  __tsan_acquire(&line);
#endif
}

void unlock_terminal() {
#ifdef ZEROHOP_THREAD_SANITIZER
  __tsan_release(&line);
#endif
  funlockfile(stderr);
}

// Under standard error's lock.
void clear_locked() {
  if (!line.shown) return;
  std::fputs(clear_line, stderr);
  line.shown = false;
}

}  // namespace

void start_drawn_line() {
  lock_terminal();
  line.rows_on_terminal = isatty(1) == 1 && isatty(2) == 1;
  unlock_terminal();
}

void draw_line(const char* text, size_t length) {
  lock_terminal();
  std::fwrite(text, 1, length, stderr);
  std::memcpy(line.text, text, length);
  line.length = length;
  line.shown = true;
  unlock_terminal();
}

void end_drawn_line() {
  lock_terminal();
  clear_locked();
  line.rows_on_terminal = false;
  unlock_terminal();
}

void print_clean_row(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  lock_terminal();
  if (line.shown && line.rows_on_terminal) {
    std::fputs(clear_line, stderr);
    std::vprintf(format, arguments);
    std::fflush(stdout);
    std::fwrite(line.text, 1, line.length, stderr);
  } else {
    std::vprintf(format, arguments);
  }
  unlock_terminal();
  va_end(arguments);
}

void perror_clean(const char* word) {
  const char* reason = std::strerror(errno);
  lock_terminal();
  clear_locked();
  std::fprintf(stderr, "%s: %s\n", word, reason);
  unlock_terminal();
}

void end_output_with(const char* text) {
  lock_terminal();
  flockfile(stdout);
  std::fflush(stdout);
  line.shown = false;
  std::fprintf(stderr, "%s%s", isatty(2) == 1 ? clear_line : "", text);
}
