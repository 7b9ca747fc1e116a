// SPDX-License-Identifier: MIT
// The stream's ring: whole blocks in stream order from a pipe whose writer
// hands over pieces of any size, the skip and the limit, the failures in
// stream order, and a reader that stops wherever it waits.
#include "stream_ring.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

// A pipe whose writer thread writes bytes in pieces of the given sizes, in
// turn, and then closes its end (or holds it open until release).
struct fed_pipe {
  int read_fd = -1;
  int write_fd = -1;
  std::thread writer;
  std::atomic<bool> released{false};
  fed_pipe(std::string bytes, std::vector<size_t> pieces, bool hold_open = false) {
    // A test whose ring stopped reading leaves the writer writing into a
    // pipe that is gone: its write fails instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe(fds) < 0) return;
    read_fd = fds[0];
    write_fd = fds[1];
    writer = std::thread([this, bytes = std::move(bytes), pieces = std::move(pieces), hold_open] {
      size_t at = 0;
      for (size_t i = 0; at < bytes.size(); i++) {
        size_t n = std::min(pieces[i % pieces.size()], bytes.size() - at);
        ssize_t w = write(write_fd, bytes.data() + at, n);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      while (hold_open && !released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      close(write_fd);
    });
  }
  ~fed_pipe() {
    released = true;
    if (read_fd >= 0) close(read_fd);
    if (writer.joinable()) writer.join();
  }
};

// What the workers made of the ring.
struct drained {
  std::string image;  // every block's bytes at its offset
  std::vector<stream_block> blocks;  // by index
  std::vector<stream_take> ends;     // each worker's last take
  std::vector<stream_block> end_blocks;
  bool in_order = true;  // each worker took rising indexes
};

// Takes every block with workers threads and finishes each as treated.
drained drain(stream_ring* ring, int workers) {
  drained d;
  std::mutex lock;
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; w++) {
    threads.emplace_back([&] {
      uint64_t last = UINT64_MAX;
      for (;;) {
        stream_block b;
        stream_take t = take_stream_block(ring, &b);
        if (t != stream_block_taken) {
          std::lock_guard<std::mutex> g(lock);
          d.ends.push_back(t);
          d.end_blocks.push_back(b);
          return;
        }
        {
          std::lock_guard<std::mutex> g(lock);
          if (last != UINT64_MAX && b.index <= last) d.in_order = false;
          last = b.index;
          if (d.blocks.size() <= b.index) d.blocks.resize(b.index + 1);
          d.blocks[b.index] = b;
          if (d.image.size() < b.offset + b.length) d.image.resize(b.offset + b.length);
          d.image.replace(b.offset, b.length, reinterpret_cast<const char*>(b.bytes), b.length);
        }
        finish_stream_block(ring, b, false);
      }
    });
  }
  for (auto& t : threads) t.join();
  return d;
}

uint64_t blocks_filled(stream_ring* ring) {
  pthread_mutex_lock(&ring->lock);
  uint64_t filled = ring->filled;
  pthread_mutex_unlock(&ring->lock);
  return filled;
}

// Waits, within a minute, until the reader has filled blocks.
bool reaches(stream_ring* ring, uint64_t blocks) {
  for (int i = 0; i < 12000 && blocks_filled(ring) < blocks; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return blocks_filled(ring) >= blocks;
}

// Waits, within a minute, until the reader has ended; returns how.
stream_end reader_end(stream_ring* ring) {
  stream_end end = stream_reading;
  for (int i = 0; i < 12000 && end == stream_reading; i++) {
    pthread_mutex_lock(&ring->lock);
    end = ring->end;
    pthread_mutex_unlock(&ring->lock);
    if (end == stream_reading) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return end;
}

const std::vector<size_t> mixed = {65536 * 2 + 3, 1, 7, 4095, 65536, 1000};

TEST(StreamRing, BlocksComeWholeAndInOrder) {
  const struct {
    const char* name;
    size_t length;
    std::vector<size_t> pieces;
    uint64_t skip, limit;
    bool limit_is_size;
    stream_take end;        // the last outcome: stream_no_more or stream_ended_early
    uint64_t end_position;  // for stream_ended_early
    int goes_on;
  } cases[] = {
      {"1-byte pieces, one short block", 5000, {1}, 0, 4 * MiB, false, stream_no_more, 0, 0},
      {"pieces of 1 and 4095 across a boundary", MiB + 9000, {1, 4095}, 0, 4 * MiB, false, stream_no_more, 0, 0},
      {"4095-byte pieces, ends on a boundary", 3 * MiB, {4095}, 0, 4 * MiB, false, stream_no_more, 0, 0},
      {"64 KiB pieces, ends inside a block", 2 * MiB + 12345, {65536}, 0, 4 * MiB, false, stream_no_more, 0, 0},
      {"an odd mix", 3 * MiB + 77, mixed, 0, 4 * MiB, false, stream_no_more, 0, 0},
      {"a piece larger than the ring's block", 3 * MiB + 5, {3 * MiB + 5}, 0, 4 * MiB, false, stream_no_more, 0, 0},
      {"an empty stream", 0, {1}, 0, 4 * MiB, false, stream_no_more, 0, 0},
      {"an odd skip", 4 * MiB + 100, mixed, MiB + 3, 8 * MiB, false, stream_no_more, 0, 0},
      {"a skip past the end", 3 * MiB, mixed, 5 * MiB, 8 * MiB, false, stream_no_more, 0, 0},
      {"a limit inside the stream", 4 * MiB, mixed, 0, 2 * MiB + 7, false, stream_no_more, 0, 1},
      {"a limit at the stream's end", 3 * MiB, mixed, 0, 3 * MiB, false, stream_no_more, 0, 0},
      {"a limit of 0 with a skip", 3 * MiB, mixed, MiB, 0, false, stream_no_more, 0, 1},
      {"a size the stream ends inside", 2 * MiB + 5, mixed, 0, 4 * MiB, true, stream_ended_early, 2 * MiB + 5, 0},
      {"a size the stream ends before on a boundary", 2 * MiB, mixed, 0, 3 * MiB, true, stream_ended_early, 2 * MiB,
       0},
      {"a size the stream ends before in the skip", MiB, mixed, 2 * MiB, 3 * MiB, true, stream_ended_early, MiB, 0},
      {"a size the stream ends before after a skip", 3 * MiB, mixed, MiB + 3, 4 * MiB, true, stream_ended_early,
       3 * MiB, 0},
      {"a size the stream has", 3 * MiB, mixed, 0, 3 * MiB, true, stream_no_more, 0, 0},
  };
  for (const auto& c : cases) {
    for (int workers : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      const std::string bytes = random_bytes(c.length, 7);
      fed_pipe feed(bytes, c.pieces);
      stream_ring ring;
      ASSERT_EQ(open_stream_ring(&ring, feed.read_fd, {workers, c.skip, c.limit, c.limit_is_size, 1}), 0);
      drained d = drain(&ring, workers);
      const std::string expected =
          c.skip >= bytes.size() ? "" : bytes.substr(c.skip, std::min<uint64_t>(c.limit, bytes.size() - c.skip));
      EXPECT_TRUE(d.image == expected) << "image of " << d.image.size() << " bytes";
      EXPECT_TRUE(d.in_order);
      EXPECT_EQ(stream_bytes_treated(&ring), expected.size());
      for (size_t k = 0; k < d.blocks.size(); k++) {
        const stream_block& b = d.blocks[k];
        EXPECT_EQ(b.index, k);
        EXPECT_EQ(b.offset, k * MiB);
        EXPECT_EQ(b.request, std::min<uint64_t>(MiB, c.limit - k * MiB)) << "block " << k;
        bool last = k + 1 == d.blocks.size();
        // Whole blocks: only the last may be short, and only at the stream's end.
        EXPECT_EQ(b.length, last ? expected.size() - k * MiB : MiB) << "block " << k;
        EXPECT_EQ(b.stream_ended, b.length < b.request) << "block " << k;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.bytes) % 4096, 0u);
      }
      // One worker is told of the early end, with where the stream ended;
      // the others are told there is no more.
      ASSERT_EQ(d.ends.size(), static_cast<size_t>(workers));
      int early = 0;
      for (size_t w = 0; w < d.ends.size(); w++) {
        if (d.ends[w] == stream_no_more) continue;
        EXPECT_EQ(d.ends[w], stream_ended_early);
        EXPECT_EQ(d.end_blocks[w].index, d.blocks.size());
        EXPECT_EQ(d.end_blocks[w].position, c.end_position);
        EXPECT_EQ(d.end_blocks[w].error, 0);
        EXPECT_TRUE(first_failure_in_order(&ring, d.end_blocks[w].index));
        early++;
      }
      EXPECT_EQ(early, c.end == stream_ended_early ? 1 : 0);
      EXPECT_EQ(stream_goes_on(&ring), c.goes_on);
      close_stream_ring(&ring);
    }
  }
}

TEST(StreamRing, RaisesAPipesBufferToABlock) {
  fed_pipe feed("", {1});
  stream_ring ring;
  ASSERT_EQ(open_stream_ring(&ring, feed.read_fd, {1, 0, MiB, false, 1}), 0);
  EXPECT_GE(fcntl(feed.read_fd, F_GETPIPE_SZ), static_cast<int>(MiB));
  close_stream_ring(&ring);
}

// Reading /proc/self/mem in order over a mapping of 4 MiB of a file of
// 2 MiB fails where the file ends, after two whole blocks: a read failure
// in the middle of a stream, on demand.
TEST(StreamRing, AReadFailureComesAfterTheBlocksBeforeIt) {
  temp_dir dir;
  write_file(dir / "file", std::string(2 * MiB, 'a'));
  int file = open((dir / "file").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  void* map = mmap(nullptr, 4 * MiB, PROT_READ, MAP_PRIVATE, file, 0);
  close(file);
  ASSERT_NE(map, MAP_FAILED);
  int fd = open("/proc/self/mem", O_RDONLY);
  if (fd < 0) GTEST_SKIP() << "no /proc/self/mem";
  const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(map));
  ASSERT_EQ(lseek(fd, at, SEEK_SET), at);
  stream_ring ring;
  ASSERT_EQ(open_stream_ring(&ring, fd, {3, 0, 8 * MiB, true, 1}), 0);
  // The failure is known before any block is taken: the blocks before it
  // still come first.
  EXPECT_EQ(reader_end(&ring), stream_read_error);
  drained d = drain(&ring, 3);
  EXPECT_TRUE(d.image == std::string(2 * MiB, 'a'));
  int failed = 0;
  for (size_t w = 0; w < d.ends.size(); w++) {
    if (d.ends[w] != stream_read_failed) continue;
    failed++;
    EXPECT_EQ(d.end_blocks[w].index, 2u);
    EXPECT_EQ(d.end_blocks[w].error, EIO);
    EXPECT_EQ(d.end_blocks[w].position, 2 * MiB);
    EXPECT_TRUE(first_failure_in_order(&ring, 2));
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(stream_goes_on(&ring), 0);
  close_stream_ring(&ring);
  close(fd);
  munmap(map, 4 * MiB);
}

// Blocks 0, 1 and 2 in three workers' hands: 2 fails, then 1; only 1 is the
// first failure, and it is known so only once 0 is done.
TEST(StreamRing, OnlyTheFirstFailureInStreamOrderIsFirst) {
  fed_pipe feed(random_bytes(8 * MiB, 9), mixed);
  stream_ring ring;
  ASSERT_EQ(open_stream_ring(&ring, feed.read_fd, {3, 0, 8 * MiB, false, 1}), 0);
  stream_block b0, b1, b2;
  ASSERT_EQ(take_stream_block(&ring, &b0), stream_block_taken);
  ASSERT_EQ(take_stream_block(&ring, &b1), stream_block_taken);
  ASSERT_EQ(take_stream_block(&ring, &b2), stream_block_taken);
  ASSERT_EQ(b2.index, 2u);
  // Block 3 is there to take, but no longer after the failure.
  ASSERT_TRUE(reaches(&ring, 4));

  finish_stream_block(&ring, b2, true);
  std::atomic<int> answer2{-1}, answer1{-1};
  std::thread waits2([&] { answer2 = first_failure_in_order(&ring, 2) ? 1 : 0; });
  // A failure stops the ring: nothing more is handed out.
  stream_block next;
  EXPECT_EQ(take_stream_block(&ring, &next), stream_no_more);

  finish_stream_block(&ring, b1, true);
  std::thread waits1([&] { answer1 = first_failure_in_order(&ring, 1) ? 1 : 0; });
  // Both wait for block 0, which may still fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answer1, -1);
  finish_stream_block(&ring, b0, false);
  waits1.join();
  waits2.join();
  EXPECT_EQ(answer1, 1);
  EXPECT_EQ(answer2, 0);
  EXPECT_TRUE(first_failure_in_order(&ring, 0));
  EXPECT_EQ(stream_bytes_treated(&ring), MiB);
  // After a failure the stream is not read further.
  EXPECT_EQ(stream_goes_on(&ring), 0);
  close_stream_ring(&ring);
}

TEST(StreamRing, AfterAFailureTheStreamIsNotAskedWhetherItGoesOn) {
  // The reader has taken the limit, and the stream goes on past it.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "a failure" : "none");
    fed_pipe feed(random_bytes(4 * MiB, 13), {65536});
    stream_ring ring;
    ASSERT_EQ(open_stream_ring(&ring, feed.read_fd, {1, 0, 2 * MiB, false, 1}), 0);
    stream_block b0, b1;
    ASSERT_EQ(take_stream_block(&ring, &b0), stream_block_taken);
    ASSERT_EQ(take_stream_block(&ring, &b1), stream_block_taken);
    EXPECT_EQ(reader_end(&ring), stream_at_limit);
    finish_stream_block(&ring, b0, false);
    finish_stream_block(&ring, b1, fail);
    EXPECT_EQ(stream_goes_on(&ring), fail ? 0 : 1);
    close_stream_ring(&ring);
  }
}

TEST(StreamRing, ReadsAheadByTheRingAndNoFurther) {
  // One worker: a ring of 4 blocks, filled before anything is taken, and
  // one more block read for each block finished.
  fed_pipe feed(random_bytes(12 * MiB, 11), {65536});
  stream_ring ring;
  ASSERT_EQ(open_stream_ring(&ring, feed.read_fd, {1, 0, 12 * MiB, false, 1}), 0);
  ASSERT_TRUE(reaches(&ring, 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(blocks_filled(&ring), 4u);
  EXPECT_EQ(stream_bytes_treated(&ring), 0u);
  stream_block b;
  ASSERT_EQ(take_stream_block(&ring, &b), stream_block_taken);
  // Taken is not finished: its slot is still the worker's.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(blocks_filled(&ring), 4u);
  finish_stream_block(&ring, b, false);
  EXPECT_TRUE(reaches(&ring, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(blocks_filled(&ring), 5u);
  EXPECT_EQ(stream_bytes_treated(&ring), MiB);
  // The reader waits for a slot: closing stops and joins it.
  close_stream_ring(&ring);
}

// A worker that holds blocks takes the next only where it is ready: never
// does it wait for the reader, which may wait for one of its slots.
TEST(StreamRing, ATakeOfAReadyBlockDoesNotWaitForTheReader) {
  fed_pipe feed(random_bytes(2 * MiB, 16), {65536}, true);
  stream_ring ring;
  // Each of two workers holds up to four blocks: a ring of 2 * 5 + 2.
  ASSERT_EQ(open_stream_ring(&ring, feed.read_fd, {2, 0, 20 * MiB, false, 4}), 0);
  EXPECT_EQ(ring.slot_count, 12);
  ASSERT_TRUE(reaches(&ring, 2));
  stream_block b0, b1, none;
  ASSERT_EQ(take_ready_stream_block(&ring, &b0), stream_block_taken);
  ASSERT_EQ(take_ready_stream_block(&ring, &b1), stream_block_taken);
  EXPECT_EQ(b1.index, 1u);
  // The stream is open and brings nothing more.
  EXPECT_EQ(take_ready_stream_block(&ring, &none), stream_not_ready);
  feed.released = true;
  EXPECT_EQ(reader_end(&ring), stream_at_end);
  EXPECT_EQ(take_ready_stream_block(&ring, &none), stream_no_more);
  finish_stream_block(&ring, b0, false);
  finish_stream_block(&ring, b1, false);
  EXPECT_EQ(stream_bytes_treated(&ring), 2 * MiB);
  close_stream_ring(&ring);
  // However many blocks the workers hold, the ring's slots are bounded.
  fed_pipe empty("", {1});
  ASSERT_EQ(open_stream_ring(&ring, empty.read_fd, {max_workers, 0, MiB, false, max_stream_held}), 0);
  EXPECT_EQ(ring.slot_count, max_stream_slots);
  close_stream_ring(&ring);
}

TEST(StreamRing, AFailureStopsAReaderThatWaitsForASlot) {
  // One worker: the ring's 4 blocks are filled, and the reader waits for a
  // slot. A failed block stops it there, without another read.
  fed_pipe feed(random_bytes(12 * MiB, 15), {65536});
  stream_ring ring;
  ASSERT_EQ(open_stream_ring(&ring, feed.read_fd, {1, 0, 12 * MiB, false, 1}), 0);
  ASSERT_TRUE(reaches(&ring, 4));
  stream_block b;
  ASSERT_EQ(take_stream_block(&ring, &b), stream_block_taken);
  finish_stream_block(&ring, b, true);
  EXPECT_EQ(reader_end(&ring), stream_stopped);
  EXPECT_EQ(blocks_filled(&ring), 4u);
  EXPECT_EQ(stream_goes_on(&ring), 0);
  close_stream_ring(&ring);
}

TEST(StreamRing, ClosingStopsAReaderThatWaitsForTheStream) {
  // The writer falls silent at the end of block 0, or in the middle of
  // block 1, and keeps its end open: block 0 is handed out all the same,
  // and the reader waits for the stream. A signal that breaks into that
  // wait (its handler asks for no restart) leaves it waiting, and a
  // failure, or the close, must still end it.
  struct sigaction interrupt {}, saved{};
  interrupt.sa_handler = [](int) {};
  sigaction(SIGUSR1, &interrupt, &saved);
  for (uint64_t silent_at : {MiB, MiB + MiB / 2}) {
    for (bool fail_first : {true, false}) {
      SCOPED_TRACE(std::string(fail_first ? "after a failure" : "at the close") + ", silent at byte " +
                   std::to_string(silent_at));
      fed_pipe feed(random_bytes(silent_at, 12), {65536}, true);
      stream_ring ring;
      ASSERT_EQ(open_stream_ring(&ring, feed.read_fd, {2, 0, 8 * MiB, false, 1}), 0);
      stream_block b;
      ASSERT_EQ(take_stream_block(&ring, &b), stream_block_taken);
      EXPECT_EQ(b.length, MiB);
      // Time for the reader to wait for block 1's bytes, and for the signal
      // to break into that wait before anything else ends it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pthread_kill(ring.reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finish_stream_block(&ring, b, fail_first);
      if (fail_first) {
        EXPECT_EQ(take_stream_block(&ring, &b), stream_no_more);
        // The failure alone stops the reader, before the close.
        EXPECT_EQ(reader_end(&ring), stream_stopped);
      }
      close_stream_ring(&ring);
    }
  }
  sigaction(SIGUSR1, &saved, nullptr);
}

// A failure stops the reader also while the stream has bytes ready: it
// reads no further in the block it is filling. A pipe cannot show it: a
// read there takes every byte that is ready, and the reader's next wait
// finds none. A Unix socket with a low-water mark of a block holds the
// reader's read of block 1 in the system, past its wait, until bytes come
// from another writer: with the senders' credentials passed, the read
// returns what it has before them and leaves them ready. They are written
// only after the failure, and must stay unread.
TEST(StreamRing, AStopHoldsWhileTheStreamHasBytesReady) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const int one = 1, block = static_cast<int>(MiB);
  ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_PASSCRED, &one, sizeof one), 0);
  ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_RCVLOWAT, &block, sizeof block), 0);
  auto write_all = [](int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  };
  stream_ring ring;
  ASSERT_EQ(open_stream_ring(&ring, fds[0], {1, 0, 4 * MiB, false, 1}), 0);
  // Block 0, and the first byte of block 1: then the reader waits in its read.
  std::thread writer([&] { EXPECT_TRUE(write_all(fds[1], random_bytes(MiB + 1, 16))); });
  stream_block b;
  ASSERT_EQ(take_stream_block(&ring, &b), stream_block_taken);
  EXPECT_EQ(b.length, MiB);
  writer.join();
  finish_stream_block(&ring, b, true);
  const std::string later = random_bytes(65536, 17);
  pid_t other = fork();
  if (other == 0) _exit(write_all(fds[1], later) ? 0 : 1);
  int status = -1;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_EQ(status, 0);
  // The stream's end: a reader that reads on does not wait for more.
  shutdown(fds[1], SHUT_WR);
  close_stream_ring(&ring);
  std::string left;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fds[0], buf, sizeof buf, MSG_DONTWAIT)) > 0) left.append(buf, static_cast<size_t>(n));
  ASSERT_GE(left.size(), later.size());
  EXPECT_TRUE(left.substr(left.size() - later.size()) == later) << "the reader read on after the failure";
  close(fds[0]);
  close(fds[1]);
}

// Block 0 is finished before block 1 is taken: block 2's failure is known
// to be the first only once block 1, still in a worker's hands, is done.
TEST(StreamRing, ABlockTakenOnceAllBeforeItAreDoneStillComesBeforeTheFailuresAfterIt) {
  fed_pipe feed(random_bytes(8 * MiB, 14), mixed);
  stream_ring ring;
  ASSERT_EQ(open_stream_ring(&ring, feed.read_fd, {3, 0, 8 * MiB, false, 1}), 0);
  stream_block b0, b1, b2;
  ASSERT_EQ(take_stream_block(&ring, &b0), stream_block_taken);
  // Blocks filled and not yet taken when the last one taken is done are
  // unfinished still.
  ASSERT_TRUE(reaches(&ring, 4));
  finish_stream_block(&ring, b0, false);
  ASSERT_EQ(take_stream_block(&ring, &b1), stream_block_taken);
  ASSERT_EQ(take_stream_block(&ring, &b2), stream_block_taken);
  finish_stream_block(&ring, b2, true);
  std::atomic<int> answer2{-1};
  std::thread waits2([&] { answer2 = first_failure_in_order(&ring, 2) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answer2, -1) << "answered while block 1 is still in a worker's hands";
  finish_stream_block(&ring, b1, true);
  waits2.join();
  EXPECT_EQ(answer2, 0);
  EXPECT_TRUE(first_failure_in_order(&ring, 1));
  close_stream_ring(&ring);
}

}  // namespace
