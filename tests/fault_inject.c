/* SPDX-License-Identifier: MIT */
/* Preloaded into the program under test (LD_PRELOAD) to make one chosen
 * call fail or come up short. Tests only; the program itself reads no
 * environment variable.
 *
 *   FAULT_OP        open, read, pread, write, pwrite, lseek, close, fsync, fdatasync,
 *                   fallocate, ioctl, poll, clock_gettime or mmap (poll: on
 *                   FAULT_PATH as the first descriptor polled)
 *   FAULT_PATH      every call but clock_gettime and mmap: the path whose
 *                   calls are affected
 *   FAULT_NTH       fire on the n-th matching call (default 1)
 *   FAULT_OFFSET    read, pread, write, pwrite and fallocate: fire instead at the first
 *                   matching call made at this file offset
 *   FAULT_TIMES     with FAULT_OFFSET: fire at the first this many such
 *                   calls (default 1), say a source's and a target's read
 *                   of one file
 *   FAULT_FROM      pread and pwrite: in place of FAULT_OFFSET, every matching
 *                   call at or past this offset fails, and one that reaches
 *                   it passes only the bytes before it (a disk that cannot
 *                   be read or written from there on); fires at every such
 *                   call, not once. read: the same, with the bytes that
 *                   read has passed on FAULT_PATH so far as the offset (a
 *                   stream's position, where it has no file offset)
 *   FAULT_ERRNO     fail the call with this error number (default EIO), or
 *   FAULT_COUNT     read, pread, write and pwrite: pass at most this many bytes (0 returns
 *                   0 without calling the system)
 *   FAULT_SIZE      mmap: only mappings of this many bytes match
 *   FAULT_WHENCE    lseek: only calls with this whence match (SEEK_SET,
 *                   SEEK_CUR, SEEK_END or SEEK_DATA)
 *   FAULT_THREAD    only calls made on this thread match: main or worker
 *   FAULT_DELAY_US  read, pread, write, pwrite: sleep this long before every
 *                   such call on FAULT_DELAY_PATH, or else FAULT_PATH (no
 *                   fault; makes a run slow enough to interrupt or to watch,
 *                   or holds one path's reads in flight while another fails)
 *   FAULT_NOTIFY_FD, FAULT_NOTIFY_AFTER
 *                   write, pwrite: after the n-th write to FAULT_PATH has
 *                   returned, write one byte to this descriptor (no fault;
 *                   tells a test that the copy has begun to change the target)
 *   FAULT_NOTIFY_READS
 *                   with FAULT_NOTIFY_FD: count the reads and preads of
 *                   FAULT_PATH that returned bytes instead of the writes
 *   FAULT_WAIT_FD   with FAULT_NOTIFY_FD: after the notice, wait until one
 *                   byte can be read from this descriptor, or its writer has
 *                   closed it (no fault; holds the program still while the
 *                   test looks at it)
 *   FAULT_HOLD_LATER
 *                   with FAULT_WAIT_FD: every later call that
 *                   FAULT_NOTIFY_AFTER counts waits so too, before it is
 *                   made (no fault; nothing more reaches the target)
 *   FAULT_LOG       append a line to this file for every open and close,
 *                   on any path: "open THREAD FLAGS FD PATH" with the flags
 *                   in hexadecimal and FD -1 for a failure, and
 *                   "close THREAD FD"; for every pread the bytes it
 *                   returned, "pread FD OFFSET COUNT"; and for every ioctl
 *                   its request, "ioctl FD REQUEST" in hexadecimal; THREAD
 *                   is main or worker (no fault); and, where FAULT_PATH is
 *                   set, "pwrite_peak N" each time the pwrite calls on
 *                   FAULT_PATH in progress at once (from the call's entry,
 *                   its FAULT_DELAY_US included, to its return) reach a new
 *                   highest number N: how many writes wait on the target
 *                   together. Lines of two new peaks may come out of order;
 *                   the largest N is the peak
 *   FAULT_GATHER    with FAULT_LOG: each pwrite on FAULT_PATH, once counted
 *                   among those in progress, waits until this many are in
 *                   progress at once (for ten seconds at most); from then on
 *                   none waits (no fault; writes that can wait on the target
 *                   together then do, however fast each thread comes)
 *
 * The fault fires once, or FAULT_TIMES times; every other call goes through
 * unchanged. A failed close still closes the descriptor, as the kernel
 * does. */
/* Built with 64-bit offsets, as the program is. Each function below is
 * defined under its plain name, which a C library's headers turn into the
 * entry point the program calls (glibc's lseek64 and friends, which on
 * 32-bit systems are other functions than lseek), and hands on to the next
 * function of that entry point. Fortified headers would define open and
 * friends themselves: the interposer takes none of them. */
#undef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static atomic_int calls;
static atomic_int fired;
static atomic_int path_calls;
static atomic_int pwrites_in_progress;
static atomic_int pwrite_peak;

/* The real functions, looked up once before the program runs, while it has
 * a single thread. */
static int (*real_open)(const char *, int, ...);
static int (*real___open64_2)(const char *, int);
static ssize_t (*real_read)(int, void *, size_t);
static ssize_t (*real_pread)(int, void *, size_t, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static ssize_t (*real_write)(int, const void *, size_t);
static off_t (*real_lseek)(int, off_t, int);
static int (*real_close)(int);
static int (*real_clock_gettime)(clockid_t, struct timespec *);
static void *(*real_mmap)(void *, size_t, int, int, int, off_t);
static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
static int (*real_fallocate)(int, int, off_t, off_t);
static int (*real_ioctl)(int, unsigned long, ...);
static int (*real_poll)(struct pollfd *, nfds_t, int);

/* The name under which the C library exports the entry point that the
 * headers give a call with an offset in it: glibc's 64-bit ones end in
 * 64, other C libraries have the plain name alone. */
#ifdef __GLIBC__
#define OFFSET_ENTRY(name) name "64"
#else
#define OFFSET_ENTRY(name) name
#endif

__attribute__((constructor)) static void resolve_real_functions(void) {
  real_open = dlsym(RTLD_NEXT, OFFSET_ENTRY("open"));
#ifdef __GLIBC__
  real___open64_2 = dlsym(RTLD_NEXT, "__open64_2");
#endif
  real_read = dlsym(RTLD_NEXT, "read");
  real_pread = dlsym(RTLD_NEXT, OFFSET_ENTRY("pread"));
  real_fsync = dlsym(RTLD_NEXT, "fsync");
  real_fdatasync = dlsym(RTLD_NEXT, "fdatasync");
  real_write = dlsym(RTLD_NEXT, "write");
  real_lseek = dlsym(RTLD_NEXT, OFFSET_ENTRY("lseek"));
  real_close = dlsym(RTLD_NEXT, "close");
  real_clock_gettime = dlsym(RTLD_NEXT, "clock_gettime");
  real_mmap = dlsym(RTLD_NEXT, OFFSET_ENTRY("mmap"));
  real_pwrite = dlsym(RTLD_NEXT, OFFSET_ENTRY("pwrite"));
  real_fallocate = dlsym(RTLD_NEXT, OFFSET_ENTRY("fallocate"));
  real_ioctl = dlsym(RTLD_NEXT, "ioctl");
  real_poll = dlsym(RTLD_NEXT, "poll");
}

/* A call made before the constructor ran (from another library's own
 * start-up, single-threaded still) resolves everything there and then. */
#define REAL(name) (real_##name ? real_##name : (resolve_real_functions(), real_##name))

/* 64 bits wide also on 32-bit systems: offsets and sizes past 4 GiB. */
static long long env_number(const char *name, long long fallback) {
  const char *v = getenv(name);
  return v && *v ? strtoll(v, NULL, 10) : fallback;
}

static int same_path(const char *a, const char *b) {
  char ra[PATH_MAX], rb[PATH_MAX];
  if (!realpath(a, ra) || !realpath(b, rb)) return strcmp(a, b) == 0;
  return strcmp(ra, rb) == 0;
}

static int fd_is_path(int fd, const char *path) {
  char link[64], target[PATH_MAX];
  if (!path) return 0;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  return same_path(path, target);
}

static int fd_is_fault_path(int fd) { return fd_is_path(fd, getenv("FAULT_PATH")); }

static int on_chosen_thread(void) {
  const char *want = getenv("FAULT_THREAD");
  if (!want || !*want) return 1;
  int main_thread = gettid() == getpid();
  return strcmp(want, "main") == 0 ? main_thread : !main_thread;
}

static int op_is(const char *op) {
  const char *want = getenv("FAULT_OP");
  return want && strcmp(want, op) == 0 && on_chosen_thread();
}

static int whence_is_chosen(int whence) {
  const char *want = getenv("FAULT_WHENCE");
  if (!want || !*want) return 1;
  const char *name = whence == SEEK_SET ? "SEEK_SET" : whence == SEEK_CUR ? "SEEK_CUR"
                   : whence == SEEK_END ? "SEEK_END" : whence == SEEK_DATA ? "SEEK_DATA"
                   : whence == SEEK_HOLE ? "SEEK_HOLE" : "";
  return strcmp(want, name) == 0;
}

/* Counts this matching call and says whether it is the one to break. */
static int nth_call_fires(void) {
  if (atomic_fetch_add(&calls, 1) + 1 != env_number("FAULT_NTH", 1)) return 0;
  return atomic_exchange(&fired, 1) == 0;
}

/* For calls on a descriptor (fd >= 0) or a path (open); at: the offset of
 * a positioned call, -1 for the file position. */
static int should_fire_at(const char *op, int fd, const char *path, long long at) {
  if (!op_is(op) || atomic_load(&fired) >= env_number("FAULT_TIMES", 1)) return 0;
  if (path) {
    if (!getenv("FAULT_PATH") || !same_path(getenv("FAULT_PATH"), path)) return 0;
  } else if (!fd_is_fault_path(fd)) {
    return 0;
  }
  long long offset = env_number("FAULT_OFFSET", -1);
  if (offset >= 0) {
    if ((at >= 0 ? at : REAL(lseek)(fd, 0, SEEK_CUR)) != offset) return 0;
    return atomic_fetch_add(&fired, 1) < env_number("FAULT_TIMES", 1);
  }
  return nth_call_fires();
}

static int should_fire(const char *op, int fd, const char *path) {
  return should_fire_at(op, fd, path, -1);
}

static int fail_with_errno(void) {
  errno = (int)env_number("FAULT_ERRNO", EIO);
  return -1;
}

static size_t short_count(size_t count) {
  long long limit = env_number("FAULT_COUNT", -1);
  return limit >= 0 && (unsigned long long)limit < count ? (size_t)limit : count;
}

/* One line to the FAULT_LOG file in one write, errno kept. */
static void log_line(const char *format, ...) {
  const char *log = getenv("FAULT_LOG");
  if (!log || !*log) return;
  int saved = errno;
  char line[PATH_MAX + 64];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n >= (int)sizeof line) n = (int)sizeof line - 1;
  int fd = REAL(open)(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && n > 0) (void)REAL(write)(fd, line, (size_t)n);
  if (fd >= 0) REAL(close)(fd);
  errno = saved;
}

static const char *thread_name(void) { return gettid() == getpid() ? "main" : "worker"; }

static int logged_open(const char *path, int flags, int fd) {
  log_line("open %s %#x %d %s\n", thread_name(), (unsigned)flags, fd, path);
  return fd;
}

/* The mode argument, present only when the flags create a file. */
#define OPEN_MODE(flags, mode)             \
  do {                                     \
    if ((flags) & (O_CREAT | O_TMPFILE)) { \
      va_list ap;                          \
      va_start(ap, flags);                 \
      (mode) = va_arg(ap, mode_t);         \
      va_end(ap);                          \
    }                                      \
  } while (0)

int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  OPEN_MODE(flags, mode);
  if (should_fire("open", -1, path)) return fail_with_errno();
  return logged_open(path, flags, REAL(open)(path, flags, mode));
}

#ifdef __GLIBC__
/* The checked entry point of open that glibc's fortified headers call,
 * with 64-bit offsets, where the flags are not known at compile time. */
int __open64_2(const char *path, int flags) {
  if (should_fire("open", -1, path)) return fail_with_errno();
  return logged_open(path, flags, REAL(__open64_2)(path, flags));
}
#endif

/* A call that FAULT_NOTIFY_AFTER counts, made once the n-th has returned,
 * with FAULT_HOLD_LATER. */
static void hold_later_call(int fd, int read_call) {
  long long after = env_number("FAULT_NOTIFY_AFTER", 0);
  if (after <= 0 || !getenv("FAULT_HOLD_LATER") || read_call != (getenv("FAULT_NOTIFY_READS") != NULL) ||
      atomic_load(&path_calls) < after || !fd_is_fault_path(fd))
    return;
  int wait_fd = (int)env_number("FAULT_WAIT_FD", -1);
  char byte;
  if (wait_fd >= 0) (void)REAL(read)(wait_fd, &byte, 1);
}

static void delay_on_fault_path(int fd) {
  long long delay = env_number("FAULT_DELAY_US", 0);
  const char *path = getenv("FAULT_DELAY_PATH");
  if (delay > 0 && fd_is_path(fd, path ? path : getenv("FAULT_PATH"))) usleep((useconds_t)delay);
}

/* Whether a read or write of count bytes at offset at (-1: at the file
 * position) goes on to the system, with count cut short where the fault
 * says so; where it ends here, *result is what the call returns. */
static int call_goes_on(const char *op, int fd, long long at, size_t *count, ssize_t *result) {
  hold_later_call(fd, strcmp(op, "read") == 0 || strcmp(op, "pread") == 0);
  delay_on_fault_path(fd);
  long long from = env_number("FAULT_FROM", -1);
  if (from >= 0 && at >= 0 && op_is(op) && fd_is_fault_path(fd)) {
    if (at >= from) {
      *result = fail_with_errno();
      return 0;
    }
    if ((unsigned long long)(from - at) < *count) *count = (size_t)(from - at);
    return 1;
  }
  if (!should_fire_at(op, fd, NULL, at)) return 1;
  if (!getenv("FAULT_COUNT")) {
    *result = fail_with_errno();
    return 0;
  }
  *count = short_count(*count);
  *result = 0;
  return *count != 0;
}

/* After a write that returned bytes, or a read with FAULT_NOTIFY_READS. */
static void notify_after_call(int fd, int read_call) {
  long long after = env_number("FAULT_NOTIFY_AFTER", 0);
  if (after <= 0 || read_call != (getenv("FAULT_NOTIFY_READS") != NULL) || !fd_is_fault_path(fd)) return;
  if (atomic_fetch_add(&path_calls, 1) + 1 == after) {
    int notify = (int)env_number("FAULT_NOTIFY_FD", -1);
    if (notify >= 0) (void)REAL(write)(notify, "w", 1);
    int wait_fd = (int)env_number("FAULT_WAIT_FD", -1);
    char byte;
    if (notify >= 0 && wait_fd >= 0) (void)REAL(read)(wait_fd, &byte, 1);
  }
}

/* The bytes read has passed on FAULT_PATH: the position of a stream. */
static atomic_llong stream_position;

ssize_t read(int fd, void *buf, size_t count) {
  ssize_t result;
  int counted = getenv("FAULT_FROM") && op_is("read") && fd_is_fault_path(fd);
  long long at = counted ? atomic_load(&stream_position) : -1;
  if (!call_goes_on("read", fd, at, &count, &result)) return result;
  ssize_t n = REAL(read)(fd, buf, count);
  if (counted && n > 0) atomic_fetch_add(&stream_position, n);
  if (n > 0) notify_after_call(fd, 1);
  return n;
}

static ssize_t logged_pread(int fd, long long offset, ssize_t result) {
  if (result > 0) log_line("pread %d %lld %lld\n", fd, offset, (long long)result);
  return result;
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
  ssize_t result;
  if (!call_goes_on("pread", fd, offset, &count, &result)) return result;
  ssize_t n = logged_pread(fd, offset, REAL(pread)(fd, buf, count, offset));
  if (n > 0) notify_after_call(fd, 1);
  return n;
}

int fsync(int fd) {
  if (should_fire("fsync", fd, NULL)) return fail_with_errno();
  return REAL(fsync)(fd);
}

int fdatasync(int fd) {
  if (should_fire("fdatasync", fd, NULL)) return fail_with_errno();
  return REAL(fdatasync)(fd);
}

/* The C library declares the descriptors as written by poll alone: here
 * they are read before the call, as the caller filled them. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
int poll(struct pollfd *fds, nfds_t count, int timeout) {
  if (count > 0 && should_fire("poll", fds[0].fd, NULL)) return fail_with_errno();
  return REAL(poll)(fds, count, timeout);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

ssize_t write(int fd, const void *buf, size_t count) {
  ssize_t result;
  if (!call_goes_on("write", fd, -1, &count, &result)) return result;
  ssize_t n = REAL(write)(fd, buf, count);
  if (n > 0) notify_after_call(fd, 0);
  return n;
}

/* Counts a pwrite on FAULT_PATH into those in progress, and logs a new
 * peak; returns whether it was counted. */
static int pwrite_begins(int fd) {
  const char *log = getenv("FAULT_LOG");
  if (!log || !*log || !fd_is_fault_path(fd)) return 0;
  int now = atomic_fetch_add(&pwrites_in_progress, 1) + 1;
  int peak = atomic_load(&pwrite_peak);
  while (now > peak)
    if (atomic_compare_exchange_weak(&pwrite_peak, &peak, now)) {
      log_line("pwrite_peak %d\n", now);
      break;
    }
  return 1;
}

static atomic_int gathered;

static void gather_pwrites(void) {
  long long want = env_number("FAULT_GATHER", 0);
  for (int waited = 0; want > 0 && !atomic_load(&gathered); waited++) {
    if (atomic_load(&pwrites_in_progress) >= want || waited == 10000)
      atomic_store(&gathered, 1);
    else
      usleep(1000);
  }
}

static void pwrite_ends(int counted) {
  if (counted) atomic_fetch_sub(&pwrites_in_progress, 1);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
  ssize_t result;
  int counted = pwrite_begins(fd);
  if (counted) gather_pwrites();
  if (!call_goes_on("pwrite", fd, offset, &count, &result)) {
    pwrite_ends(counted);
    return result;
  }
  ssize_t n = REAL(pwrite)(fd, buf, count, offset);
  pwrite_ends(counted);
  if (n > 0) notify_after_call(fd, 0);
  return n;
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  if (should_fire_at("fallocate", fd, NULL, offset)) return fail_with_errno();
  return REAL(fallocate)(fd, mode, offset, length);
}

/* Every request on the path matches, BLKZEROOUT and BLKSSZGET alike: pick
 * the call with FAULT_NTH. */
int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (should_fire("ioctl", fd, NULL)) return fail_with_errno();
  log_line("ioctl %d %#lx\n", fd, request);
  return REAL(ioctl)(fd, request, arg);
}

off_t lseek(int fd, off_t offset, int whence) {
  if (whence_is_chosen(whence) && should_fire("lseek", fd, NULL)) return fail_with_errno();
  return REAL(lseek)(fd, offset, whence);
}

int close(int fd) {
  /* Before the descriptor is free again for another thread's open. */
  log_line("close %s %d\n", thread_name(), fd);
  if (should_fire("close", fd, NULL)) {
    REAL(close)(fd);
    return fail_with_errno();
  }
  return REAL(close)(fd);
}

int clock_gettime(clockid_t clock, struct timespec *ts) {
  if (op_is("clock_gettime") && !atomic_load(&fired) && nth_call_fires()) return fail_with_errno();
  return REAL(clock_gettime)(clock, ts);
}

static int mmap_fails(size_t size) {
  if (!op_is("mmap") || atomic_load(&fired) || (long long)size != env_number("FAULT_SIZE", -1) || !nth_call_fires())
    return 0;
  errno = ENOMEM;
  return 1;
}

void *mmap(void *addr, size_t size, int prot, int flags, int fd, off_t offset) {
  if (mmap_fails(size)) return MAP_FAILED;
  return REAL(mmap)(addr, size, prot, flags, fd, offset);
}

