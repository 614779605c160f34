// The endpoint's receive buffers: a buffer is received into again only once no view holds it, the
// views of one batch keep their bytes however many there are, small batches share a buffer and
// never overwrite each other, the pool stops growing at its bound (a batch is copied then), and
// views dropped on another thread while the pool goes on.
#include "quic/runtime/recv_buffer_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace runtime_recv_buffer_pool_test {

using quic::core::Bytes;
using quic::runtime::RecvBufferPool;

// Receives `len` bytes of `value` into the pool's next buffer.
Bytes receive(RecvBufferPool& pool, std::size_t len, std::uint8_t value) {
  auto into = pool.next();
  std::fill_n(into.begin(), len, value);
  return pool.take(len);
}

bool all_of(const Bytes& b, std::uint8_t value) {
  return std::ranges::all_of(b.span(), [value](std::uint8_t x) { return x == value; });
}

TEST(RecvBufferPool, ABufferComesBackOnceItsLastViewIsGone) {
  RecvBufferPool pool(4096, 8);
  Bytes first = receive(pool, 4096, 1);  // a batch filling the buffer
  EXPECT_EQ(first.size(), 4096u);
  const std::uint8_t* at = first.data();
  Bytes piece = first.slice(100, 200);
  first = Bytes();
  Bytes second = receive(pool, 10, 2);  // the piece still holds the first buffer
  EXPECT_NE(second.data(), at);
  EXPECT_TRUE(all_of(piece, 1));
  piece = Bytes();
  second = Bytes();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(all_of(receive(pool, 1200, 3), 3));  // no third buffer is made
  EXPECT_EQ(pool.buffers(), 2u);
  EXPECT_EQ(pool.copies(), 0u);
}

TEST(RecvBufferPool, ManyViewsOfOneBatchKeepTheirBytesWhileTheOthersAreReused) {
  RecvBufferPool pool(64 * 100, 4);
  auto into = pool.next();
  for (std::size_t i = 0; i < 64 * 100; ++i) into[i] = static_cast<std::uint8_t>(i / 100);
  Bytes batch = pool.take(64 * 100);
  std::vector<Bytes> datagrams;
  while (!batch.empty()) datagrams.push_back(batch.split_to(100));  // 64 views of one buffer
  for (int i = 0; i < 50; ++i) (void)receive(pool, 64 * 100, 0xee);
  EXPECT_EQ(pool.buffers(), 2u);
  for (std::size_t d = 0; d < datagrams.size(); ++d) EXPECT_TRUE(all_of(datagrams[d], static_cast<std::uint8_t>(d)));
  datagrams.resize(63);  // one view less still pins the buffer
  for (int i = 0; i < 10; ++i) (void)receive(pool, 64 * 100, 0xee);
  EXPECT_TRUE(all_of(datagrams[62], 62));
}

TEST(RecvBufferPool, PastItsBoundABatchIsCopiedAndThePoolDoesNotGrow) {
  RecvBufferPool pool(1500, 2);
  Bytes a = receive(pool, 1500, 1), b = receive(pool, 1500, 2);
  Bytes c = receive(pool, 700, 3), d = receive(pool, 1500, 4);  // from the spare buffer, copied out
  EXPECT_EQ(pool.buffers(), 2u);
  EXPECT_EQ(pool.copies(), 2u);
  EXPECT_EQ(c.size(), 700u);
  EXPECT_EQ(c.allocation_size(), 700u);
  EXPECT_TRUE(all_of(a, 1) && all_of(b, 2) && all_of(c, 3) && all_of(d, 4));
  b = Bytes();
  Bytes e = receive(pool, 100, 5);  // a buffer is free again: no copy
  EXPECT_EQ(pool.copies(), 2u);
  EXPECT_EQ(e.allocation_size(), 1500u);  // a pooled view pins the whole buffer
  EXPECT_TRUE(all_of(a, 1) && all_of(c, 3) && all_of(d, 4) && all_of(e, 5));
}

// A buffer with the room of four receives takes batches one behind the other while a whole
// receive's room is left; it starts over only once no view of any of its batches is left.
TEST(RecvBufferPool, SmallBatchesShareABufferThatStartsOverOnlyWhenAllItsViewsAreGone) {
  RecvBufferPool pool(1000, 2, 4);
  EXPECT_EQ(pool.buffer_size(), 1000u);
  EXPECT_EQ(pool.next().size(), 1000u);
  std::vector<Bytes> held;
  for (std::uint8_t v = 1; v <= 4; ++v) held.push_back(receive(pool, v == 1 ? 100 : 900, v));
  EXPECT_EQ(pool.buffers(), 1u);
  for (std::size_t i = 1; i < held.size(); ++i) {
    EXPECT_GE(held[i].data(), held[i - 1].data() + held[i - 1].size());  // behind, never over
    EXPECT_EQ(held[i].allocation_size(), 4000u);
  }
  Bytes fifth = receive(pool, 1000, 5);  // less than a receive's room is left: another buffer
  EXPECT_EQ(pool.buffers(), 2u);
  EXPECT_EQ(fifth.allocation_size(), 4000u);
  const std::uint8_t* second_start = fifth.data();
  fifth = Bytes();
  Bytes middle = held[2];
  held.clear();  // only a view of the first buffer's third batch is left
  // The second buffer starts over at once; the first is never taken while `middle` holds it.
  for (int i = 0; i < 40; ++i) {
    Bytes batch = receive(pool, 1000, 0xee);
    EXPECT_EQ(batch.data(), second_start);
    ASSERT_TRUE(all_of(middle, 3));
  }
  // Once the second buffer is held up to its end the pool copies, and does not grow.
  std::vector<Bytes> pins;
  for (int i = 0; i < 4; ++i) pins.push_back(receive(pool, i == 0 ? 10 : 1000, 6));
  EXPECT_EQ(pool.copies(), 0u);
  Bytes copied = receive(pool, 990, 7);
  EXPECT_EQ(pool.copies(), 1u);
  EXPECT_EQ(copied.allocation_size(), 990u);
  EXPECT_EQ(pool.buffers(), 2u);
  EXPECT_TRUE(all_of(middle, 3) && all_of(copied, 7));
  for (const Bytes& pin : pins) EXPECT_TRUE(all_of(pin, 6));
}

// The connections drop their views on their own threads: a buffer is never refilled while a view
// on another thread still reads it.
TEST(RecvBufferPool, ViewsDroppedOnAnotherThread) {
  for (std::size_t receives_per_buffer : {1u, 4u}) {
    SCOPED_TRACE(receives_per_buffer);
    RecvBufferPool pool(2048, 4, receives_per_buffer);
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<Bytes, std::uint8_t>> queue;
    bool done = false;
    std::atomic<int> corrupt = 0;
    std::thread reader([&] {
      for (;;) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        auto [bytes, value] = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        if (!all_of(bytes, value)) ++corrupt;
      }
    });
    for (int i = 0; i < 20'000; ++i) {
      const auto value = static_cast<std::uint8_t>(i);
      // Batches of every length, so that they pack into a buffer in ever other places.
      const std::size_t len = 2048 - static_cast<std::size_t>(i * 7) % 2000;
      Bytes batch = receive(pool, len, value);
      {
        std::lock_guard lock(mutex);
        queue.emplace_back(batch.slice(i % 40, len), value);
      }
      cv.notify_one();
    }
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_one();
    reader.join();
    EXPECT_EQ(corrupt.load(), 0);
    EXPECT_LE(pool.buffers(), 4u);
  }
}

// A receive of two batches in one call: each batch is its own view, the second received behind
// the first's room. Where the current buffer has only one receive's room left the call gets that
// one room, not a fresh buffer: a buffer left with room in it would pin as many buffers for
// fewer bytes, and under a bulk receive the pool would reach its bound and copy. Past the bound
// both rooms come from the spare buffer and are copied out.
TEST(RecvBufferPool, ACallForTwoBatchesGetsOneRoomWhereThatIsAllTheBufferHasLeft) {
  RecvBufferPool pool(1000, 2, 4);
  std::vector<std::pair<Bytes, std::uint8_t>> kept;
  std::uint8_t value = 0;
  // Fills `len` bytes at `offset` of the room and keeps the batch.
  const auto fill = [&](std::span<std::uint8_t> rooms, std::size_t offset, std::size_t len) {
    std::fill_n(rooms.begin() + static_cast<std::ptrdiff_t>(offset), len, ++value);
    kept.emplace_back(pool.take(offset, len), value);
  };

  auto rooms = pool.next(2);  // a fresh buffer: both rooms
  ASSERT_EQ(rooms.size(), 2000u);
  const std::uint8_t* first_buffer = rooms.data();
  fill(rooms, 0, 100);
  fill(rooms, 1000, 1000);  // the batches go up to 2,048 with their alignment
  EXPECT_EQ(kept[1].first.data(), first_buffer + 1000);

  rooms = pool.next(2);  // 1,952 bytes left: one receive's room, in the same buffer
  ASSERT_EQ(rooms.size(), 1000u);
  EXPECT_EQ(rooms.data(), first_buffer + 2048);
  fill(rooms, 0, 900);
  EXPECT_EQ(pool.buffers(), 1u);

  rooms = pool.next(2);  // less than a receive's room is left: the second buffer, whole
  ASSERT_EQ(rooms.size(), 2000u);
  EXPECT_EQ(pool.buffers(), 2u);
  fill(rooms, 0, 1000);
  fill(rooms, 1000, 1000);
  rooms = pool.next(2);
  ASSERT_EQ(rooms.size(), 1000u);
  fill(rooms, 0, 1000);
  EXPECT_EQ(pool.copies(), 0u);

  rooms = pool.next(2);  // both buffers held: the spare buffer, both rooms, copied out
  ASSERT_EQ(rooms.size(), 2000u);
  fill(rooms, 0, 700);
  fill(rooms, 1000, 1000);
  EXPECT_EQ(pool.copies(), 2u);
  EXPECT_EQ(pool.buffers(), 2u);
  EXPECT_EQ(kept.back().first.allocation_size(), 1000u);

  for (const auto& [batch, v] : kept) EXPECT_TRUE(all_of(batch, v)) << "batch " << int(v);
  kept.clear();
  EXPECT_EQ(pool.next(4).size(), 4000u);  // nothing held: a buffer from its start
  EXPECT_EQ(pool.buffers(), 2u);
}

}  // namespace runtime_recv_buffer_pool_test
