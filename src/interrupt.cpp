// SPDX-License-Identifier: MIT
#include "interrupt.hpp"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "console.hpp"

namespace {

// Text appended piece by piece into room bytes, as snprintf writes: cut
// short where it does not fit, always ended by a NUL, its whole length
// counted.
struct appender {
  char* text;
  size_t room;
  size_t length;
};

void append(appender* a, const char* piece, size_t bytes) {
  for (size_t i = 0; i < bytes; i++, a->length++)
    if (a->length + 1 < a->room) a->text[a->length] = piece[i];
}

void append(appender* a, const char* piece) { append(a, piece, std::strlen(piece)); }

// Characters that no shell gives a meaning to in a word.
bool plain_word(const char* word) {
  if (word[0] == '\0') return false;
  for (const char* c = word; *c != '\0'; c++) {
    bool plain = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                 std::strchr("_./:=@%+,-", *c) != nullptr;
    if (!plain) return false;
  }
  return true;
}

// The word as it is, or in single quotes, inside which only a quote itself
// needs care: the quotes end, an escaped quote, and they begin again.
void append_shell_word(appender* a, const char* word) {
  if (plain_word(word)) {
    append(a, word);
    return;
  }
  append(a, "'");
  for (const char* c = word; *c != '\0'; c++) {
    if (*c == '\'')
      append(a, "'\\''");
    else
      append(a, c, 1);
  }
  append(a, "'");
}

const int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The signals and the lines, set by watch_interrupts before the waiting
// thread starts and only read from then on, but for after_line, which
// use_line_after_start may set again; stage is set by workers_starting and
// run_reported, and read by the waiting thread.
sigset_t watched;
const char* before_line = nullptr;
const char* after_line = nullptr;
enum { before_workers_stage, workers_stage, reported_stage };
int stage = before_workers_stage;
// Set by the waiting thread once it has a signal.
bool heard = false;

const char* line_of_stage() {
  switch (__atomic_load_n(&stage, __ATOMIC_ACQUIRE)) {
    case workers_stage:
      return __atomic_load_n(&after_line, __ATOMIC_ACQUIRE);
    case reported_stage:
      return interrupted_after_report;
    default:
      return before_line;
  }
}

// Waits for a watched signal, says its line and ends the process of it: with
// its default action, so that the parent sees the death by that signal.
// The output can wait long (a terminal held with ^S, a pipe to a pager that
// reads no more), so the signals get their default action back first: a
// second one ends the process at once.
void* wait_for_interrupt(void*) {
  int number = 0;
  while (sigwait(&watched, &number) != 0) {
  }
  __atomic_store_n(&heard, true, __ATOMIC_SEQ_CST);
  for (int n : interrupt_signals)
    if (sigismember(&watched, n) == 1) std::signal(n, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
  end_output_with(line_of_stage());
  raise(number);
  // Not reached: the signal ends the process.
  _exit(128 + number);
}

}  // namespace

size_t format_resume_line(char* text, size_t room, int count, const char* const* operands, bool stream) {
  appender a = {text, room, 0};
  // A stream's command, typed as it is, would read the keyboard: the
  // stream is named as what must come before it.
  append(&a, stream ? "Interrupted: the target holds part of the image; `\u2026 | zerohop-mend"
                    : "Interrupted: the target holds part of the image; `zerohop-mend");
  for (int i = 0; i < count; i++) {
    append(&a, " ");
    append_shell_word(&a, operands[i]);
  }
  append(&a, stream ? "`, fed the same stream, finishes it.\n" : "` finishes it.\n");
  if (room > 0) text[a.length < room ? a.length : room - 1] = '\0';
  return a.length;
}

char* make_resume_line(int count, const char* const* operands, bool stream) {
  size_t length = format_resume_line(nullptr, 0, count, operands, stream);
  char* text = static_cast<char*>(std::malloc(length + 1));
  if (text != nullptr) format_resume_line(text, length + 1, count, operands, stream);
  return text;
}

void watch_interrupts(const char* before_workers, const char* after_start) {
  before_line = before_workers;
  after_line = after_start;
  sigemptyset(&watched);
  for (int number : interrupt_signals) {
    struct sigaction now;
    if (sigaction(number, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&watched, number);
  }
  sigset_t before;
  if (pthread_sigmask(SIG_BLOCK, &watched, &before) != 0) return;
  // The thread only waits and prints one line: a small stack is plenty.
  pthread_attr_t attributes;
  pthread_t thread;
  int rc = pthread_attr_init(&attributes);
  if (rc == 0) {
    size_t stack = 64 * 1024;
    if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = static_cast<size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attributes, stack);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    rc = pthread_create(&thread, &attributes, wait_for_interrupt, nullptr);
    pthread_attr_destroy(&attributes);
  }
  // No thread to hear them: the signals end the process as they always did.
  if (rc != 0) pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void use_line_after_start(const char* line) { __atomic_store_n(&after_line, line, __ATOMIC_RELEASE); }

void workers_starting() { __atomic_store_n(&stage, workers_stage, __ATOMIC_RELEASE); }

void run_reported() {
  int started = workers_stage;
  __atomic_compare_exchange_n(&stage, &started, reported_stage, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void end_with_any_interrupt() {
  // The waiting thread ends the process once it has printed its line; main's
  // return would race it to the end, and might end the process first with a
  // status that hides the interrupt. Main has the signals blocked: pause
  // returns for none of them.
  if (!__atomic_load_n(&heard, __ATOMIC_SEQ_CST)) return;
  for (;;) pause();
}
