// SPDX-License-Identifier: MIT
#include "progress_line.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console.hpp"
#include "stream_ring.hpp"
#include "test_support.hpp"

namespace {

const int64_t ms = 1000000;
const int64_t second = 1000 * ms;

TEST(TerminalProgress, PercentageIsRoundedDownAndReaches100OnlyAtTheEnd) {
  const struct {
    uint64_t done, total;
    int percent;
  } cases[] = {
      {0, 1, 0},
      {0, UINT64_MAX, 0},
      {1, 3, 33},
      {2, 3, 66},
      {99, 100, 99},
      {999, 1000, 99},
      {100, 100, 100},
      {101, 100, 100},
      {UINT64_MAX / 100, UINT64_MAX, 0},      // 100 times it is just below the total
      {UINT64_MAX / 100 + 1, UINT64_MAX, 1},  // and just above it
      {UINT64_MAX / 2, UINT64_MAX, 49},
      {UINT64_MAX / 2 + 1, UINT64_MAX, 50},
      {UINT64_MAX - 1, UINT64_MAX, 99},
      {UINT64_MAX, UINT64_MAX, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(progress_percentage(c.done, c.total), c.percent) << c.done << " of " << c.total;
  for (uint64_t total : {uint64_t{7}, uint64_t{1000}})
    for (uint64_t done = 0; done <= total; done++)
      EXPECT_EQ(progress_percentage(done, total), static_cast<int>(done * 100 / total)) << done << " of " << total;
}

TEST(TerminalProgress, TimeLeftIsRoundedUpAndGetsHoursFromAnHourOn) {
  const struct {
    uint64_t remaining;
    double rate;
    const char* text;
  } cases[] = {
      {0, 1, "0:00"},
      {1, 5, "0:01"},      // 0.2 s
      {7, 1, "0:07"},
      {59, 1, "0:59"},
      {119, 2, "1:00"},    // 59.5 s
      {3599, 1, "59:59"},
      {3600, 1, "1:00:00"},
      {100000, 1, "27:46:40"},
      {uint64_t{1} << 40, 1 << 20, "291:16:16"},
      {UINT64_MAX, 0.5, "5124095576030431:00:15"},  // past 64 bits of seconds: the most there are
      {UINT64_MAX, 1, "5124095576030431:00:15"},    // 2^64 seconds, the first count that does not fit
  };
  for (const auto& c : cases) {
    char text[time_left_bytes];
    format_time_left(seconds_left(c.remaining, c.rate), text);
    EXPECT_STREQ(text, c.text) << c.remaining << " bytes at " << c.rate << " B/s";
  }
}

TEST(TerminalProgress, SecondsLeftAreRoundedUpAndSaturateAt64Bits) {
  const struct {
    uint64_t remaining;
    double rate;
    uint64_t seconds;
  } cases[] = {
      {0, 1, 0},
      {1, 3, 1},
      {6, 3, 2},
      {7, 3, 3},
      {uint64_t{1} << 53, 1, uint64_t{1} << 53},
      {UINT64_MAX, 2, uint64_t{1} << 63},
      {UINT64_MAX, 1.0, UINT64_MAX},  // 2^64 seconds as a double: the first value past 64 bits
      {UINT64_MAX, 0.5, UINT64_MAX},
      {UINT64_MAX, 1e-300, UINT64_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(seconds_left(c.remaining, c.rate), c.seconds) << c.remaining << " bytes at " << c.rate << " B/s";
}

// The workers do not end together. Without a rate of all, the one with the
// most time left decides; with one, the time is the geometric mean of that
// and of all bytes left at the rate of all.
TEST(TerminalProgress, TimeLeftLiesBetweenTheSlowestWorkersAndThatOfAllBytesAtTheRateOfAll) {
  const uint64_t MB = 1000000;
  const struct {
    const char* name;
    std::vector<worker_pace> workers;
    double all_rate;
    bool known;
    uint64_t seconds;
  } cases[] = {
      {"one worker", {{MiB, 4 * MiB, MiB}}, MiB, true, 3},
      {"unequal rates: the slower one's", {{0, 10 * MiB, MiB}, {0, 10 * MiB, 2 * MiB}}, 0, true, 10},
      {"the same, the other way round", {{0, 10 * MiB, 2 * MiB}, {0, 10 * MiB, MiB}}, 0, true, 10},
      {"more left but faster", {{0, 100 * MiB, 50 * MiB}, {0, 10 * MiB, MiB}}, 0, true, 10},
      // 10 s for the slower one alone, 20 MiB at 4 MiB/s: 5 s; 7.07 s between.
      {"between the two bounds", {{0, 10 * MiB, MiB}, {0, 10 * MiB, 3 * MiB}}, 4 * MiB, true, 8},
      {"the bounds agree", {{0, 10 * MiB, MiB}, {0, 10 * MiB, MiB}}, 2 * MiB, true, 10},
      // Eight workers onto a target of 50 MB/s: the ranges that are mostly
      // zero are done or nearly so, one range of data goes on. On a device
      // of its own it would take 14 s; over all bytes the rest, 104 MB, at
      // 63 MB/s would say 1.65 s: 4.81 s between.
      {"eight workers, one of data",
       {{125 * MB, 125 * MB, 0},
        {125 * MB, 125 * MB, 0},
        {120 * MB, 125 * MB, 20 * MB},
        {125 * MB, 125 * MB, 0},
        {125 * MB, 125 * MB, 0},
        {124 * MB, 125 * MB, 30 * MB},
        {27 * MB, 125 * MB, 7 * MB},
        {125 * MB, 125 * MB, 6 * MB}},
       63 * MB, true, 5},
      {"a finished worker's slow rate does not count", {{100, 100, 1}, {0, 100, 50}}, 0, true, 2},
      {"a running worker with no known rate is left out", {{0, 100, 0}, {0, 100, 10}}, 0, true, 10},
      // Its bytes are still left: 10 s alone, 200 bytes at 10 B/s 20 s.
      {"and its bytes count for all", {{0, 100, 0}, {0, 100, 10}}, 10, true, 15},
      {"no running worker has a known rate", {{0, 100, 0}, {100, 100, 10}}, 10, false, 0},
      {"none has started", {{0, 100, 0}, {0, 100, 0}}, 0, false, 0},
      {"every worker has finished: nothing is left", {{100, 100, 10}, {4, 4, 0}}, 10, true, 0},
      {"a worker with nothing to do", {{0, 0, 0}, {1, 7, 3}}, 0, true, 2},
      {"past 64 bits of seconds", {{0, UINT64_MAX, 0.5}, {0, 100, 1}}, 0, true, UINT64_MAX},
      {"past 64 bits between the bounds", {{0, UINT64_MAX, 0.5}, {0, 100, 1}}, 1, true, UINT64_MAX},
      {"no workers", {}, 1, true, 0},
  };
  for (const auto& c : cases) {
    const uint64_t untouched = 12345;
    uint64_t seconds = untouched;
    EXPECT_EQ(copy_time_left(c.workers.data(), static_cast<int>(c.workers.size()), c.all_rate, &seconds), c.known)
        << c.name;
    EXPECT_EQ(seconds, c.known ? c.seconds : untouched) << c.name;
  }
}

// A run as the drawer sees it: when each worker finished each of its
// blocks, and the work the block was (a MiB, or none for a hole).
struct block_done {
  int64_t ns;
  uint64_t work;
};
using recorded_run = std::vector<std::vector<block_done>>;

// A range of blocks, 'd' for data and '0' for zeros, with a share of data
// blocks spread evenly (0.4: two of every five).
std::string spread(int blocks, double share) {
  std::string range;
  for (int j = 0; j < blocks; j++) range += std::floor((j + 1) * share) > std::floor(j * share) ? 'd' : '0';
  return range;
}
std::vector<std::string> spread(int blocks, const std::vector<double>& shares) {
  std::vector<std::string> ranges;
  for (double share : shares) ranges.push_back(spread(blocks, share));
  return ranges;
}

// Workers whose data blocks share one device of mib_per_second, in equal
// parts among those on a data block at the time; a zero block takes each
// its own zero_ns, as a read from a faster source does, and is work
// (read) unless zero_is_hole. Stepped every 100 us.
recorded_run shared_device(const std::vector<std::string>& ranges, double mib_per_second, int64_t zero_ns,
                           bool zero_is_hole) {
  const int64_t step = 100000;
  size_t n = ranges.size();
  recorded_run run(n);
  std::vector<double> into(n, 0);  // of the current block: MiB of the device's, or ns of its own
  for (int64_t t = step;; t += step) {
    int on_device = 0, running = 0;
    for (size_t i = 0; i < n; i++) {
      size_t j = run[i].size();
      if (j == ranges[i].size()) continue;
      running++;
      on_device += ranges[i][j] == 'd';
    }
    if (running == 0) return run;
    for (size_t i = 0; i < n; i++) {
      size_t j = run[i].size();
      if (j == ranges[i].size()) continue;
      bool data = ranges[i][j] == 'd';
      into[i] += data ? mib_per_second * static_cast<double>(step) / 1e9 / on_device : static_cast<double>(step);
      if (into[i] < (data ? 1.0 : static_cast<double>(zero_ns))) continue;
      into[i] = 0;
      run[i].push_back({t, data || !zero_is_hole ? MiB : 0});
    }
  }
}

// Workers on devices of their own, each block block_ns.
recorded_run own_devices(const std::vector<int>& blocks, int64_t block_ns) {
  recorded_run run;
  for (int b : blocks) {
    run.emplace_back();
    for (int j = 1; j <= b; j++) run.back().push_back({j * block_ns, MiB});
  }
  return run;
}

// Shown from a fifth of the work on, at every tick of 100 ms up to the
// last, the time left is within 1.5 times the real one, before it is
// rounded up to whole seconds. The counts go through the windows as the
// drawer keeps them. The same rates can come from workers on devices of
// their own and from workers sharing one; the line's time is off from the
// real one by at most the square root of its bounds' ratio, and where that
// ratio passes 2.25 for long, as with eight ranges from all data to a tenth,
// by more than 1.5 times.
TEST(TerminalProgress, TimeLeftOfRecordedRunsIsWithinHalfAgainOfTheRealOne) {
  const std::vector<double> from_all_to_a_tenth = {1, 0.9, 0.7, 0.5, 0.4, 0.3, 0.2, 0.1};
  const struct {
    const char* name;
    recorded_run run;
    double within;
  } cases[] = {
      // 200 MiB of data onto a card at 10 MiB/s, then a hole of 100 MiB,
      // which the copy passes over without a read.
      {"one worker, the last third a hole", shared_device({std::string(200, 'd') + std::string(100, '0')}, 10, 0, true),
       1.5},
      // A card of 16 MiB/s, and a zero block read in 2 ms.
      {"eight workers sharing one card, the zero blocks read",
       shared_device(spread(64, from_all_to_a_tenth), 16, 2 * ms, false), 1.5},
      {"seven ranges of data and one mostly zero sharing one card",
       shared_device(spread(40, {1, 1, 1, 1, 1, 1, 1, 0.1}), 16, 2 * ms, false), 1.5},
      {"two workers sharing one card", shared_device(spread(60, {1, 0.3}), 10, 2 * ms, false), 1.5},
      // Unequal ranges, 50 and 30 MiB, each worker on a device of its own.
      {"two workers on devices of their own", own_devices({50, 30}, 100 * ms), 1.5},
      // Every worker's data rate is a share of the card's: the rates are
      // those of eight devices of 2 MiB/s.
      {"eight workers sharing one card, the zero blocks in holes",
       shared_device(spread(64, from_all_to_a_tenth), 16, 0, true), 1.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t n = c.run.size();
    int64_t end = 0;
    uint64_t total = 0;
    std::vector<uint64_t> lengths;
    for (const auto& blocks : c.run) {
      end = std::max(end, blocks.back().ns);
      lengths.push_back(0);
      for (const auto& b : blocks) lengths.back() += b.work;
      total += lengths.back();
    }
    std::vector<rate_window> each(n);
    rate_window all;
    start_rate_window(&all, 0);
    for (auto& w : each) start_rate_window(&w, 0);
    std::vector<size_t> next(n, 0);
    std::vector<uint64_t> done(n, 0);
    int checked = 0;
    for (int64_t t = 100 * ms; t < end - 100 * ms; t += 100 * ms) {
      std::vector<worker_pace> paces;
      uint64_t work = 0;
      for (size_t i = 0; i < n; i++) {
        while (next[i] < c.run[i].size() && c.run[i][next[i]].ns <= t) done[i] += c.run[i][next[i]++].work;
        add_rate_sample(&each[i], t, done[i]);
        paces.push_back({done[i], lengths[i], window_rate(&each[i])});
        work += done[i];
      }
      add_rate_sample(&all, t, work);
      uint64_t seconds = 0;
      bool known = copy_time_left(paces.data(), static_cast<int>(n), window_rate(&all), &seconds);
      if (work * 5 < total || !known) continue;
      double real = static_cast<double>(end - t) / 1e9, shown = static_cast<double>(seconds);
      EXPECT_GE(shown, real / c.within) << "at " << t / ms << " ms";
      EXPECT_LT(shown - 1, real * c.within) << "at " << t / ms << " ms";
      checked++;
    }
    EXPECT_GT(checked, 10);
  }
}

// Workers that share one stream take its blocks in turn and have no range
// of their own: the time left is the rest of the total at the rate of all,
// whatever each one's count and rate.
TEST(TerminalProgress, TimeLeftOfASharedStreamIsTheRestOfTheTotalAtTheRateOfAll) {
  const worker_pace paces[] = {{3 * MiB, 0, MiB}, {MiB, 0, 0}, {0, 0, 0}};
  const struct {
    const char* name;
    bool shared_stream;
    uint64_t done, total;
    double rate;
    bool known;
    uint64_t seconds;
  } cases[] = {
      {"a shared stream: 6 MiB left at 2 MiB/s", true, 4 * MiB, 10 * MiB, 2 * MiB, true, 3},
      {"rounded up", true, 4 * MiB, 10 * MiB, 4 * MiB, true, 2},
      {"all done", true, 10 * MiB, 10 * MiB, 0, true, 0},
      {"no rate yet", true, 0, 10 * MiB, 0, false, 0},
      // Ranges of their own: the paces' lengths of 0 say that every worker
      // has done its range.
      {"ranges: the slowest worker's", false, 4 * MiB, 10 * MiB, 2 * MiB, true, 0},
  };
  for (const auto& c : cases) {
    progress_counter counters[3] = {};
    const progress_view view = {"Copied", counters, 3, c.total, true, c.shared_stream};
    const uint64_t untouched = 12345;
    uint64_t seconds = untouched;
    EXPECT_EQ(view_time_left(view, paces, c.done, c.rate, &seconds), c.known) << c.name;
    EXPECT_EQ(seconds, c.known ? c.seconds : untouched) << c.name;
  }
}

// A window started at the first sample's time, with the others added.
double rate_of(const std::vector<progress_sample>& samples) {
  rate_window window;
  start_rate_window(&window, samples[0].ns);
  for (size_t i = 1; i < samples.size(); i++) add_rate_sample(&window, samples[i].ns, samples[i].bytes);
  return window_rate(&window);
}

// Samples every step from start to end, moving bytes_per_step until
// change_at and faster_per_step from there on.
std::vector<progress_sample> run(int64_t start, int64_t end, int64_t step, uint64_t bytes_per_step, int64_t change_at,
                                 uint64_t faster_per_step) {
  std::vector<progress_sample> samples = {{start, 0}};
  uint64_t bytes = 0;
  for (int64_t t = start + step; t <= end; t += step) {
    bytes += t <= change_at ? bytes_per_step : faster_per_step;
    samples.push_back({t, bytes});
  }
  return samples;
}

TEST(TerminalProgress, RateIsThatOfTheLastFiveSecondsOrSinceTheStart) {
  const int64_t t0 = 7 * second;  // the clock's zero is not the run's
  const struct {
    const char* name;
    std::vector<progress_sample> samples;
    double rate;
  } cases[] = {
      {"the start alone", {{t0, 0}}, 0},
      {"no time passed", {{t0, 0}, {t0, 4096}}, 0},
      {"nothing moved", {{t0, 0}, {t0 + 100 * ms, 0}, {t0 + 200 * ms, 0}}, 0},
      {"the first tick", {{t0, 0}, {t0 + 100 * ms, 1048576}}, 10485760},
      {"shorter than the window: since the start", run(t0, t0 + 3 * second, second, 900, t0 + 3 * second, 0), 900},
      {"a sample exactly 5 s old is in the window", {{t0, 0}, {t0 + 5 * second, 5000}}, 1000},
      {"stopped within the window", {{t0, 0}, {t0 + second, 5000}, {t0 + 5 * second, 5000}}, 1000},
      {"stopped for the whole window", {{t0, 0}, {t0 + second, 5000}, {t0 + 6 * second, 5000}}, 0},
      // Against the whole run's 550 B/s.
      {"sped up", run(t0, t0 + 10 * second, second, 100, t0 + 5 * second, 1000), 1000},
      {"slowed down", run(t0, t0 + 10 * second, second, 1000, t0 + 5 * second, 100), 100},
      // 200 samples at ten a second go round the ring three times.
      {"ten a second for 20 s", run(t0, t0 + 20 * second, 100 * ms, 1 << 20, t0 + 12 * second, 2 << 20),
       20 << 20},
      // Faster than the ring holds 5 s of: the window is the 64 samples it
      // holds, from 370 ms on, 33 steps of 1000 bytes and 30 of 3000.
      {"a hundred a second", run(t0, t0 + second, 10 * ms, 1000, t0 + 700 * ms, 3000), 123000 * 1e9 / 630e6},
      // Counts never go down; if one did, the rate would not be a wrapped one.
      {"a count below an earlier one", {{t0, 0}, {t0 + 3 * second, 5000}, {t0 + 7 * second, 4000}}, 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(rate_of(c.samples), c.rate) << c.name;
}

const int64_t not_known = -1;

// left: the time left in seconds, or not_known.
std::string line_of(const char* verb, uint64_t done, uint64_t total, bool total_known, double rate,
                    int64_t left = not_known) {
  char text[progress_line_bytes];
  uint64_t seconds = static_cast<uint64_t>(left);
  size_t length = format_progress_line(text, verb, done, total, total_known, rate, left >= 0 ? &seconds : nullptr);
  return std::string(text, length);
}

TEST(TerminalProgress, LineShowsSizesPercentageRateAndTimeLeft) {
  const uint64_t TiB = uint64_t{1} << 40;
  const struct {
    const char* verb;
    uint64_t done, total;
    bool total_known;
    double rate;
    int64_t left;
    const char* line;
  } cases[] = {
      {"Copied", MiB, 4 * MiB, true, MiB, 3, "\rCopied 1.00MiB of 4.00MiB (25%), 1.00MiB/s, 0:03 left\033[K"},
      // The time left is the slowest worker's, not the rest over the rate.
      {"Copied", MiB, 4 * MiB, true, MiB, 75, "\rCopied 1.00MiB of 4.00MiB (25%), 1.00MiB/s, 1:15 left\033[K"},
      {"Copied", MiB, 4 * MiB, true, MiB, not_known, "\rCopied 1.00MiB of 4.00MiB (25%), 1.00MiB/s\033[K"},
      {"Copied", 0, 4 * MiB, true, 0, not_known, "\rCopied 0B of 4.00MiB (0%), 0B/s\033[K"},
      {"Copied", 3 * MiB, 4 * MiB, true, 0, 5, "\rCopied 3.00MiB of 4.00MiB (75%), 0B/s\033[K"},
      {"Copied", 4 * MiB, 4 * MiB, true, 1536, 0, "\rCopied 4.00MiB of 4.00MiB (100%), 1.50KiB/s, 0:00 left\033[K"},
      {"Compared", TiB, 2 * TiB, true, 1 << 30, 1024,
       "\rCompared 1.00TiB of 2.00TiB (50%), 1.00GiB/s, 17:04 left\033[K"},
      {"Compared", UINT64_MAX - 1, UINT64_MAX, true, 1, 1,
       "\rCompared 16777216.00TiB of 16777216.00TiB (99%), 1B/s, 0:01 left\033[K"},
      {"Copied", 1536, 0, false, 512, 7, "\rCopied 1.50KiB, 512B/s\033[K"},
      {"Copied", 0, 0, false, 0, not_known, "\rCopied 0B, 0B/s\033[K"},
      {"Copied", 0, 0, true, MiB, 0, ""},  // a total of 0: nothing to draw
      {"Copied", 5, 0, true, MiB, 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(line_of(c.verb, c.done, c.total, c.total_known, c.rate, c.left), c.line) << c.verb << " " << c.done;
  // A line that would not fit is not drawn cut short.
  std::string long_verb(progress_line_bytes, 'v');
  EXPECT_EQ(line_of(long_verb.c_str(), MiB, 4 * MiB, true, MiB, 3), "");
}

// One of the process's descriptors sent elsewhere for the scope.
struct redirect {
  int fd, saved;
  redirect(int fd, int to) : fd(fd), saved(dup(fd)) {
    std::fflush(stdout);
    dup2(to, fd);
  }
  ~redirect() {
    std::fflush(stdout);
    dup2(saved, fd);
    close(saved);
  }
};

// A terminal whose output is kept as it comes: raw, so that the bytes are
// the ones written.
struct terminal {
  int master = -1, slave = -1;
  std::string seen;
  terminal() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) return;
    termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
  }
  ~terminal() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

// Reads from the terminal until it has shown text after from, for at most
// ten seconds. False when it did not.
bool read_until(terminal* t, const std::string& text, size_t from = 0) {
  for (int waited = 0; waited < 10000; waited += 10) {
    if (t->seen.find(text, from) != std::string::npos) return true;
    pollfd p{t->master, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    char buf[4096];
    ssize_t n = read(t->master, buf, sizeof buf);
    if (n > 0) t->seen.append(buf, static_cast<size_t>(n));
  }
  return false;
}

// The rest, once every writer has closed its side.
std::string read_rest(terminal* t) {
  close(t->slave);
  t->slave = -1;
  char buf[4096];
  ssize_t n;
  while ((n = read(t->master, buf, sizeof buf)) > 0) t->seen.append(buf, static_cast<size_t>(n));
  return t->seen;
}

// A file's text, for at most ten seconds until it holds text.
bool file_shows(const std::string& path, const std::string& text) {
  for (int waited = 0; waited < 10000; waited++) {
    if (read_file(path).find(text) != std::string::npos) return true;
    usleep(1000);
  }
  return false;
}

timespec now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * second + t.tv_nsec; }

// The loop sleeps ten seconds between ticks here: it returns within five,
// so the last worker's end woke it, not a tick. The reported end lies
// within that worker's call, and nothing is drawn before the first tick.
TEST(TerminalProgress, WaitReturnsWhenTheLastWorkerFinishesNotAtTheNextTick) {
  for (bool draw : {false, true}) {
    temp_dir dir;
    std::string err_path = dir / "err";
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(err, 0);
    redirect to_file(2, err);
    close(err);

    progress_counter counters[3] = {};
    progress_wait wait;
    ASSERT_EQ(init_progress_wait(&wait, 3), 0);
    wait.tick_ns = 10 * second;
    std::atomic<bool> returned{false};
    bool returned_early = true;
    timespec before{}, after{};
    std::thread workers([&] {
      publish_progress(&counters[0], MiB);
      worker_finished(&wait);
      worker_finished(&wait);
      usleep(20000);  // time for a wait that returned too soon to show it
      returned_early = returned.load();
      before = now();
      worker_finished(&wait);
      after = now();
    });
    timespec start = now(), last_end{};
    show_progress_while_waiting(&wait, draw, {"Copied", counters, 3, 4 * MiB, true}, &last_end);
    returned = true;
    int64_t waited = nanoseconds(now()) - nanoseconds(start);
    workers.join();

    EXPECT_FALSE(returned_early) << "draw " << draw;
    // Woken by the end, not by the tick: well within one, however slow the threads.
    EXPECT_LT(waited, wait.tick_ns / 2) << "draw " << draw;
    EXPECT_LE(nanoseconds(before), nanoseconds(last_end)) << "draw " << draw;
    EXPECT_LE(nanoseconds(last_end), nanoseconds(after)) << "draw " << draw;
    EXPECT_EQ(read_file(err_path), "") << "draw " << draw;
  }
}

// The segments of what was drawn, each after its carriage return.
std::vector<std::string> segments(const std::string& drawn) {
  std::vector<std::string> parts;
  for (size_t at = drawn.find('\r'); at != std::string::npos;) {
    size_t next = drawn.find('\r', at + 1);
    parts.push_back(drawn.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next;
  }
  return parts;
}

// A worker that moves on only once the line has shown each of its counts:
// every line is then one of those, whatever the ticks' timing.
TEST(TerminalProgress, DrawsTheCountsAtEachTickAndClearsTheLineAtTheEnd) {
  const struct {
    bool total_known;
    const char* shown[3];  // what the line shows at 1, 3 and 4 MiB
    const char* pattern;
  } cases[] = {
      {true,
       {"Copied 1.00MiB of 4.00MiB (25%), ", "Copied 3.00MiB of 4.00MiB (75%), ", "Copied 4.00MiB of 4.00MiB (100%), "},
       R"(Copied [1-4]\.00MiB of 4\.00MiB \((\d+)%\), [0-9.]+[KMGT]?i?B/s(, \d+:\d\d(:\d\d)? left)?\x1b\[K)"},
      {false,
       {"Copied 1.00MiB, ", "Copied 3.00MiB, ", "Copied 4.00MiB, "},
       R"(Copied [1-4]\.00MiB, [0-9.]+[KMGT]?i?B/s\x1b\[K)"},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    std::string err_path = dir / "err";
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(err, 0);
    redirect to_file(2, err);
    close(err);

    progress_counter counters[2] = {};
    counters[1].length = 4 * MiB;  // the other worker has nothing to do
    progress_wait wait;
    ASSERT_EQ(init_progress_wait(&wait, 2), 0);
    wait.tick_ns = 2 * ms;
    bool all_shown = true;
    // The first count is there before the first tick, however late the
    // worker's thread starts.
    publish_progress(&counters[1], MiB);
    std::thread workers([&] {
      worker_finished(&wait);  // a worker with nothing to do
      const uint64_t counts[] = {MiB, 3 * MiB, 4 * MiB};
      for (int i = 0; i < 3; i++) {
        publish_progress(&counters[1], counts[i]);
        all_shown = file_shows(err_path, c.shown[i]) && all_shown;
      }
      worker_finished(&wait);
    });
    timespec start = now(), last_end;
    show_progress_while_waiting(&wait, true, {"Copied", counters, 2, 4 * MiB, c.total_known}, &last_end);
    int64_t waited = nanoseconds(now()) - nanoseconds(start);
    workers.join();
    EXPECT_TRUE(all_shown) << c.total_known;

    std::string drawn = read_file(err_path);
    ASSERT_GE(drawn.size(), 4u);
    EXPECT_EQ(drawn.substr(drawn.size() - 4), "\r\033[K") << c.total_known;
    std::vector<std::string> lines = segments(drawn);
    lines.pop_back();  // the clear
    // A tick apart at the least, the first a tick after the start.
    EXPECT_LE(static_cast<int64_t>(lines.size()), waited / wait.tick_ns) << c.total_known;
    int last_percent = 0;
    bool time_left_shown = false;
    for (const auto& l : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, std::regex(c.pattern))) << l;
      if (!c.total_known) continue;
      int percent = std::stoi(m[1].str());
      EXPECT_GE(percent, last_percent) << l;
      last_percent = percent;
      time_left_shown = time_left_shown || m[2].matched;
    }
    EXPECT_EQ(time_left_shown, c.total_known);
  }
}

// A worker that has done its range no longer counts for the time left,
// however fast it went: with the other one still at its start, no time
// left is known, while the rate over all bytes is not 0.
TEST(TerminalProgress, NoTimeLeftWhileNoRunningWorkerHasARate) {
  temp_dir dir;
  std::string err_path = dir / "err";
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err, 0);
  redirect to_file(2, err);
  close(err);

  progress_counter counters[2] = {};
  counters[0].length = counters[1].length = 4 * MiB;
  publish_progress(&counters[0], 4 * MiB);
  progress_wait wait;
  ASSERT_EQ(init_progress_wait(&wait, 2), 0);
  wait.tick_ns = 2 * ms;
  bool drawn = false;
  std::thread workers([&] {
    for (int waited = 0; waited < 10000 && !drawn; waited++) {
      std::string so_far = read_file(err_path);
      drawn = so_far.find("\rCopied", so_far.find("\rCopied", so_far.find("\rCopied") + 1) + 1) != std::string::npos;
      usleep(1000);
    }
    worker_finished(&wait);
    worker_finished(&wait);
  });
  timespec last_end;
  show_progress_while_waiting(&wait, true, {"Copied", counters, 2, 8 * MiB, true}, &last_end);
  workers.join();
  ASSERT_TRUE(drawn) << "fewer than three lines drawn";
  std::vector<std::string> lines = segments(read_file(err_path));
  lines.pop_back();  // the clear
  for (const auto& l : lines)
    EXPECT_TRUE(std::regex_match(l, std::regex(R"(Copied 4\.00MiB of 8\.00MiB \(50%\), [0-9.]+[KMGT]?i?B/s\x1b\[K)")))
        << l;
}

// The dispatch's workers on a stream: their counters have no ranges, and
// the line's time left is that of the rest of the total at the rate of
// all, never nothing left before the total is done.
TEST(TerminalProgress, TheDispatchsLineOfAStreamShowsTheTimeLeftOfTheTotal) {
  temp_dir dir;
  std::string err_path = dir / "err";
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err, 0);
  redirect to_file(2, err);
  close(err);

  dispatch d{};  // a stream's: its counters' lengths are 0
  stream_ring ring{};
  d.workers = 2;
  d.copy_size = 8 * MiB;
  d.total_known = true;
  d.stream = &ring;
  ASSERT_EQ(init_progress_wait(&d.wait, 2), 0);
  d.wait.tick_ns = 2 * ms;
  const std::regex with_time_left(R"(\rCopied [0-9.]+MiB of 8\.00MiB \(\d+%\), [0-9.]+[KMGT]?i?B/s, (\d+:\d\d) left)");
  std::string line, time_left;  // the first line drawn with a time left
  std::thread workers([&] {
    uint64_t bytes = 0;
    for (int waited = 0; waited < 10000; waited++) {
      std::string so_far = read_file(err_path);
      std::smatch shown;
      if (std::regex_search(so_far, shown, with_time_left)) {
        line = shown[0].str();
        time_left = shown[1].str();
        break;
      }
      // A MiB more every few ticks, up to half the total.
      if (waited % 5 == 0 && bytes < 4 * MiB) {
        bytes += MiB;
        publish_progress(&d.counters[0], bytes);
      }
      usleep(1000);
    }
    worker_finished(&d.wait);
    worker_finished(&d.wait);
  });
  timespec last_end;
  watch_workers(&d, "Copied", true, &last_end);
  workers.join();
  ASSERT_FALSE(line.empty()) << read_file(err_path);
  EXPECT_NE(time_left, "0:00") << line;
}

TEST(TerminalProgress, NothingIsDrawnForATotalOf0) {
  temp_dir dir;
  std::string err_path = dir / "err";
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err, 0);
  redirect to_file(2, err);
  close(err);

  progress_counter counter = {};
  progress_wait wait;
  ASSERT_EQ(init_progress_wait(&wait, 1), 0);
  wait.tick_ns = 1 * ms;
  std::thread worker([&] {
    usleep(30000);  // many ticks
    worker_finished(&wait);
  });
  timespec last_end;
  show_progress_while_waiting(&wait, true, {"Copied", &counter, 1, 0, true}, &last_end);
  worker.join();
  EXPECT_EQ(read_file(err_path), "");
}

// Standard output and standard error on one terminal, as a user has them:
// a row on standard output and a perror-style message each take the line
// away first, and the row puts it back after itself.
TEST(TerminalProgress, RowsAndMessagesClearTheLineFirst) {
  terminal t;
  ASSERT_GE(t.slave, 0);
  const std::string message = "write: No space left on device\n";
  bool all_read = true;
  {
    redirect out_to_terminal(1, t.slave);
    redirect err_to_terminal(2, t.slave);
    progress_counter counter = {};
    publish_progress(&counter, MiB);
    progress_wait wait;
    ASSERT_EQ(init_progress_wait(&wait, 1), 0);
    wait.tick_ns = 2 * ms;
    std::thread worker([&] {
      all_read = read_until(&t, "Compared 1.00MiB of 4.00MiB (25%), ");
      print_clean_row("Differs: block %d\n", 7);
      errno = ENOSPC;
      perror_clean("write");
      // Drawn again by a tick, so that the end has a line to clear.
      all_read = read_until(&t, message) && all_read;
      all_read = read_until(&t, "\rCompared", t.seen.find(message)) && all_read;
      worker_finished(&wait);
    });
    timespec last_end;
    show_progress_while_waiting(&wait, true, {"Compared", &counter, 1, 4 * MiB, true}, &last_end);
    worker.join();
  }
  EXPECT_TRUE(all_read);
  std::string shown = read_rest(&t);

  const std::string row = "\r\033[KDiffers: block 7\n";
  size_t at = shown.find(row);
  ASSERT_NE(at, std::string::npos) << shown;
  // After the row comes the very line it took away.
  size_t line_start = shown.rfind('\r', at - 1);
  ASSERT_NE(line_start, std::string::npos);
  std::string line = shown.substr(line_start, at - line_start);
  EXPECT_EQ(shown.compare(at + row.size(), line.size(), line), 0) << shown;
  EXPECT_NE(shown.find("\r\033[K" + message), std::string::npos) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K");
}

// Before the first draw there is no line on the terminal: a row shares it
// and comes as it is, with nothing cleared before it or at the end.
TEST(TerminalProgress, RowsBeforeTheFirstDrawComeAsTheyAre) {
  terminal t;
  ASSERT_GE(t.slave, 0);
  {
    redirect out_to_terminal(1, t.slave);
    redirect err_to_terminal(2, t.slave);
    progress_counter counter = {};
    counter.length = 4 * MiB;
    publish_progress(&counter, MiB);
    progress_wait wait;
    ASSERT_EQ(init_progress_wait(&wait, 1), 0);
    wait.tick_ns = 100 * second;  // never a tick
    std::thread worker([&] {
      print_clean_row("Differs: block %d\n", 7);
      worker_finished(&wait);
    });
    timespec last_end;
    show_progress_while_waiting(&wait, true, {"Compared", &counter, 1, 4 * MiB, true}, &last_end);
    worker.join();
  }
  EXPECT_EQ(read_rest(&t), "Differs: block 7\n");
}

// Where standard output is a file, its rows leave the line alone; with no
// line drawn, rows and messages are printed as they are.
TEST(TerminalProgress, RowsIntoAFileOrWithNoLineLeaveTheTerminalAlone) {
  temp_dir dir;
  std::string out_path = dir / "out";
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  terminal t;
  ASSERT_GE(t.slave, 0);
  bool all_read = true;
  {
    redirect out_to_file(1, out);
    redirect err_to_terminal(2, t.slave);
    close(out);
    progress_counter counter = {};
    publish_progress(&counter, MiB);
    progress_wait wait;
    ASSERT_EQ(init_progress_wait(&wait, 1), 0);
    wait.tick_ns = 2 * ms;
    std::thread worker([&] {
      all_read = read_until(&t, "Compared 1.00MiB of 4.00MiB (25%), ");
      print_clean_row("Differs: block %d\n", 7);
      worker_finished(&wait);
    });
    timespec last_end;
    show_progress_while_waiting(&wait, true, {"Compared", &counter, 1, 4 * MiB, true}, &last_end);
    worker.join();
    // The loop is over: nothing is drawn, nothing to clear.
    print_clean_row("Identical: %d\n", 1);
    errno = ENOSPC;
    perror_clean("write");
  }
  EXPECT_TRUE(all_read);
  std::string shown = read_rest(&t);
  EXPECT_EQ(read_file(out_path), "Differs: block 7\nIdentical: 1\n");
  // Only the end cleared the line, and the message came after it as it is.
  const std::string end = "\r\033[Kwrite: No space left on device\n";
  ASSERT_GE(shown.size(), end.size());
  EXPECT_EQ(shown.substr(shown.size() - end.size()), end) << shown;
  EXPECT_EQ(shown.find("\r\033[K"), shown.size() - end.size()) << shown;
}

}  // namespace
