// SPDX-License-Identifier: MIT
#include "read_ahead.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// A reader of nothing: each read's outcome says where it was asked for,
// and the read counts on which thread it ran. A read of no bytes fails.
struct fake_source {
  pthread_t caller;
  useconds_t delay;
  std::atomic<int> started{0};
  std::atomic<int> on_caller{0};
  std::atomic<int> on_helper{0};
};

void fake_read(void* from, uint64_t offset, size_t length, read_outcome* out) {
  fake_source* f = static_cast<fake_source*>(from);
  f->started++;
  usleep(f->delay);
  (pthread_equal(pthread_self(), f->caller) ? f->on_caller : f->on_helper)++;
  *out = {offset, nullptr, offset + length, length == 0, length == 0 ? EIO : 0};
}

// With the helper and without it, the reads come back in the order asked,
// one or two ahead, each with its own outcome; the helper makes them all,
// or the caller makes each when it takes it.
TEST(ReadAhead, OutcomesComeInTheOrderAskedWithTheHelperOrWithout) {
  for (bool helper : {false, true}) {
    SCOPED_TRACE(helper ? "with the helper" : "without it");
    fake_source source;
    source.caller = pthread_self();
    source.delay = 1000;
    read_ahead r;
    init_read_ahead(&r, fake_read, &source);
    if (helper) start_read_ahead(&r);
    EXPECT_EQ(r.running, helper);
    ask_read(&r, 0, 10);
    ask_read(&r, 100, 20);
    read_outcome out{};
    take_read(&r, &out);
    EXPECT_EQ(out.begin, 0u);
    EXPECT_EQ(out.end, 10u);
    ask_read(&r, 200, 30);
    take_read(&r, &out);
    EXPECT_EQ(out.begin, 100u);
    EXPECT_EQ(out.end, 120u);
    ask_read(&r, 300, 0);
    take_read(&r, &out);
    EXPECT_EQ(out.begin, 200u);
    EXPECT_EQ(out.end, 230u);
    EXPECT_FALSE(out.failed);
    take_read(&r, &out);
    EXPECT_EQ(out.begin, 300u);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.error, EIO);
    close_read_ahead(&r);
    EXPECT_EQ(source.on_helper.load(), helper ? 4 : 0);
    EXPECT_EQ(source.on_caller.load(), helper ? 0 : 4);
  }
}

// Reads asked for and never taken are not waited for: the close waits for
// the read under way, then ends the helper before the next.
TEST(ReadAhead, CloseWaitsForTheReadUnderWayAndNoMore) {
  fake_source source;
  source.caller = pthread_self();
  source.delay = 50000;
  read_ahead r;
  init_read_ahead(&r, fake_read, &source);
  start_read_ahead(&r);
  ASSERT_TRUE(r.running);
  ask_read(&r, 0, 10);
  ask_read(&r, 10, 10);
  for (int waited = 0; waited < 10000 && source.started.load() == 0; waited++) usleep(1000);
  ASSERT_EQ(source.started.load(), 1);
  close_read_ahead(&r);
  EXPECT_FALSE(r.running);
  EXPECT_EQ(source.on_helper.load(), 1);
  EXPECT_EQ(source.started.load(), 1);
  EXPECT_EQ(source.on_caller.load(), 0);
}

}  // namespace
