// The stack's storage: the byte ring, the packet buffer with its padding at the wrap, and the
// out-of-order assembler with its four contigs.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <deque>
#include <limits>
#include <random>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipstack/storage/assembler.h"
#include "ipstack/storage/packet_buffer.h"
#include "ipstack/storage/ring_buffer.h"

namespace ipstack_storage_test {

using namespace ipstack::storage;
using Bytes = std::vector<std::uint8_t>;

Bytes seq(std::size_t n, std::uint8_t from = 1) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), from);
  return b;
}

Bytes drain(RingBuffer& r) {
  Bytes out(r.len());
  EXPECT_EQ(r.dequeue_slice(out), out.size());
  return out;
}

// A ring of `capacity` whose read position sits at `read_at` with `len` bytes (100, 101, ...)
// stored; read_at + len stays within the capacity.
RingBuffer ring_at(std::size_t capacity, std::size_t read_at, std::size_t len) {
  RingBuffer r(capacity);
  r.enqueue_unallocated(read_at);
  r.enqueue_slice(seq(len, 100));
  r.dequeue_allocated(read_at);
  return r;
}

TEST(RingBuffer, EnqueueDequeueAcrossTheWrapFullEmptyAndZeroCapacity) {
  RingBuffer r = ring_at(8, 6, 0);
  // Empty with the read position in the middle: the next enqueue starts at index 0.
  EXPECT_EQ(r.contiguous_window(), 8u);
  EXPECT_EQ(r.enqueue_slice(seq(3)), 3u);
  EXPECT_EQ(r.contiguous_window(), 5u);  // stored at 0..2, not at 6, 7, 0
  EXPECT_EQ(r.get_allocated(0, 8).size(), 3u);

  r = ring_at(8, 5, 2);    // bytes at 5 and 6, write position 7
  EXPECT_EQ(r.window(), 6u);
  EXPECT_EQ(r.contiguous_window(), 1u);
  EXPECT_EQ(r.enqueue_slice(seq(10)), 6u);  // two pieces around the wrap, shortened to the window
  EXPECT_TRUE(r.is_full());
  EXPECT_EQ(r.window(), 0u);
  EXPECT_EQ(r.contiguous_window(), 0u);
  EXPECT_EQ(r.enqueue_slice(seq(1)), 0u);
  EXPECT_EQ(r.get_allocated(0, 100).size(), 3u);  // up to the end of the storage
  Bytes peek(8);
  EXPECT_EQ(r.read_allocated(2, peek), 6u);
  EXPECT_EQ(Bytes(peek.begin(), peek.begin() + 6), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(drain(r), (Bytes{100, 101, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(r.is_empty());
  EXPECT_EQ(r.dequeue_allocated(5), 0u);

  RingBuffer zero(0);
  EXPECT_EQ(zero.enqueue_slice(seq(4)), 0u);
  EXPECT_EQ(zero.write_unallocated(0, seq(4)), 0u);
  EXPECT_EQ(zero.enqueue_unallocated(4), 0u);
  EXPECT_TRUE(zero.enqueue_many(4).empty());
  Bytes out(4);
  EXPECT_EQ(zero.dequeue_slice(out), 0u);
  EXPECT_TRUE(zero.is_empty());
  EXPECT_TRUE(zero.is_full());
}

TEST(RingBuffer, WritePastTheEndAtAnOffset) {
  struct Case {
    std::size_t read_at, len, offset, data;
    std::size_t written;
  };
  const std::vector<Case> cases = {
      {0, 2, 0, 3, 3},       {0, 2, 3, 10, 3},  // limited by the window beyond the offset
      {5, 2, 0, 6, 6},       // wraps once: 7 and then 0..4
      {5, 2, 6, 5, 0},       // offset equal to the window: nothing
      {5, 2, 7, 1, 0},       // offset beyond the window: nothing
      {0, 8, 0, 1, 0},       // full
      {3, 0, 2, 4, 4},       // empty ring: from index 0
      {0, 0, std::numeric_limits<std::size_t>::max(), 4, 0},
      {0, 2, std::numeric_limits<std::size_t>::max() - 1, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.read_at << "+" << c.len << " @" << c.offset);
    RingBuffer r = ring_at(8, c.read_at, c.len);
    const Bytes data = seq(c.data);
    EXPECT_EQ(r.write_unallocated(c.offset, data), c.written);
    EXPECT_EQ(r.len(), c.len);  // the length never changes
    if (c.written == 0) continue;
    // Claim the gap and the written bytes and read them back in order.
    EXPECT_EQ(r.enqueue_unallocated(c.offset + c.written), c.offset + c.written);
    Bytes all = drain(r);
    EXPECT_EQ(Bytes(all.begin() + static_cast<std::ptrdiff_t>(c.len + c.offset), all.end()),
              Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.written)));
  }
}

// Out-of-order bytes written while the ring held data stay in place when the reader empties the
// ring before the gap is filled (a receive buffer drained between two segments).
TEST(RingBuffer, OutOfOrderBytesSurviveTheRingRunningEmpty) {
  RingBuffer r = ring_at(16, 5, 3);
  ASSERT_EQ(r.write_unallocated(4, seq(2, 50)), 2u);   // bytes 4 and 5 past the stored ones
  Bytes stored(3);
  ASSERT_EQ(r.dequeue_slice(stored), 3u);
  ASSERT_TRUE(r.is_empty());
  ASSERT_EQ(r.write_unallocated(1, seq(3, 41)), 3u);   // the gap before them
  ASSERT_EQ(r.write_unallocated(0, seq(1, 40)), 1u);
  ASSERT_EQ(r.enqueue_unallocated(6), 6u);
  EXPECT_EQ(drain(r), (Bytes{40, 41, 42, 43, 50, 51}));
}

// The free space in place: its runs cover the window from the write position on, a filled prefix
// counted stored reads back in order, and a dequeue meanwhile (the other side draining the
// ring, even to empty) leaves the runs where they were.
TEST(RingBuffer, FreeRunsInPlaceAroundTheWrapFullAndEmpty) {
  struct Case {
    std::size_t read_at, len;
    std::size_t first, second;  // the runs' sizes
  };
  const std::vector<Case> cases = {
      {0, 0, 8, 0},  // empty: all of it from index 0
      {6, 0, 8, 0},  // empty with the read position inside: moved to 0 first
      {2, 3, 3, 2},  // write position 5: 5..7, then 0..1
      {5, 2, 1, 5},  // write position 7
      {5, 3, 5, 0},  // stored 5..7: the write position has wrapped to 0
      {6, 4, 4, 0},  // stored 6..7 and 0..1: free 2..5, one run
      {0, 8, 0, 0},  // full
      {4, 8, 0, 0},  // full across the wrap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.read_at << "+" << c.len);
    RingBuffer r = ring_at(8, c.read_at, std::min(c.len, 8 - c.read_at));
    r.enqueue_slice(seq(c.len - r.len(), 100));  // the stored bytes that wrap
    ASSERT_EQ(r.len(), c.len);
    auto runs = r.free_runs();
    ASSERT_EQ(runs[0].size(), c.first);
    ASSERT_EQ(runs[1].size(), c.second);
    EXPECT_EQ(r.len(), c.len);
    const std::size_t fill = c.first + c.second == 0 ? 0 : c.first + c.second - 1;
    for (std::size_t i = 0; i < fill; ++i) (i < runs[0].size() ? runs[0][i] : runs[1][i - runs[0].size()]) = static_cast<std::uint8_t>(i + 1);
    Bytes old(c.len);
    ASSERT_EQ(r.dequeue_slice(old), c.len);  // the stored bytes go first, before the fill counts
    ASSERT_EQ(r.enqueue_unallocated(fill), fill);
    EXPECT_EQ(drain(r), seq(fill));
  }
  RingBuffer zero(0);
  EXPECT_TRUE(zero.free_runs()[0].empty());
}

TEST(RingBuffer, EnqueueFromAnotherCrossesTheSourceWrapButNotTheTarget) {
  // The source's 6 bytes wrap (indexes 6, 7, 0..3); one call moves them all.
  RingBuffer source = ring_at(8, 6, 2);
  source.enqueue_slice(seq(4));
  ASSERT_EQ(source.get_allocated(0, 8).size(), 2u);
  RingBuffer target(16);
  EXPECT_EQ(target.enqueue_from(source, 100), 6u);
  EXPECT_TRUE(source.is_empty());
  EXPECT_EQ(drain(target), (Bytes{100, 101, 1, 2, 3, 4}));

  // The target's free space wraps: one call fills only up to its end.
  source = ring_at(8, 0, 8);
  target = ring_at(8, 4, 2);  // write position 6, free 6..7 and 0..3
  EXPECT_EQ(target.enqueue_from(source, 100), 2u);
  EXPECT_EQ(source.len(), 6u);
  EXPECT_EQ(target.enqueue_from(source, 3), 3u);  // the limit
  EXPECT_EQ(target.enqueue_from(source, 100), 1u);
  EXPECT_TRUE(target.is_full());
  EXPECT_EQ(target.enqueue_from(source, 100), 0u);
  EXPECT_EQ(source.len(), 2u);
  EXPECT_EQ(drain(target), (Bytes{100, 101, 100, 101, 102, 103, 104, 105}));

  RingBuffer empty(4);
  EXPECT_EQ(target.enqueue_from(empty, 4), 0u);
}

struct Meta {
  int id = 0;
};

// How many of the `pages` pages from `at` are resident; -1 when the range is not mapped.
int resident_pages(const std::uint8_t* at, std::size_t pages) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in_core(pages);
  if (::mincore(const_cast<std::uint8_t*>(at), pages * page, in_core.data()) != 0) return -1;
  return static_cast<int>(std::count_if(in_core.begin(), in_core.end(), [](unsigned char c) { return c & 1; }));
}

// A connection's ring holds memory only where bytes were written, and gives it back to the system
// when it goes, also where the process freed large blocks before (the allocator would have handed
// those out again, zeroed and resident). The same ring moved keeps its storage.
TEST(RingBuffer, ALargeRingIsResidentOnlyWhereWrittenAndGoesBackToTheSystem) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < 4; ++i) std::free(std::calloc(819'200, 1));  // raises glibc's mapping threshold
  const std::uint8_t* storage = nullptr;
  {
    RingBuffer ring(819'200);
    storage = ring.enqueue_many(0).data();
    ASSERT_NE(storage, nullptr);
    const std::size_t pages = 819'200 / page;
    EXPECT_EQ(resident_pages(storage, pages), 0);
    const Bytes bytes(3 * page, 7);
    EXPECT_EQ(ring.enqueue_slice(bytes), bytes.size());
    EXPECT_EQ(resident_pages(storage, pages), 3);
    RingBuffer moved(std::move(ring));
    EXPECT_EQ(moved.len(), bytes.size());
    EXPECT_EQ(moved.enqueue_many(0).data(), storage);
  }
  EXPECT_EQ(resident_pages(storage, 1), -1) << "the storage is still mapped";

  // Below the mapping size a ring comes from the allocator and works the same.
  RingBuffer small(RingBuffer::kMappedBytes - 1);
  EXPECT_EQ(small.enqueue_slice(Bytes(RingBuffer::kMappedBytes, 1)), RingBuffer::kMappedBytes - 1);
  EXPECT_TRUE(small.is_full());
}

TEST(PacketBuffer, PaddingAtTheWrapFullAndMetadataLimits) {
  // 100 payload bytes: 10 free at the end and 30 at the front.
  PacketBuffer<Meta> buffer(8, 100);
  ASSERT_TRUE(buffer.enqueue(30, {1}).has_value());
  ASSERT_TRUE(buffer.enqueue(60, {2}).has_value());
  EXPECT_EQ(buffer.dequeue_with([](Meta& m, auto p) { return m.id == 1 && p.size() == 30; }), Dequeued::Taken);
  EXPECT_FALSE(buffer.enqueue(45, {3}).has_value());
  EXPECT_EQ(buffer.entry_count(), 1u);
  auto space = buffer.enqueue(25, {4});
  ASSERT_TRUE(space.has_value());
  EXPECT_EQ(space->size(), 25u);
  EXPECT_EQ(buffer.entry_count(), 3u);  // the packet, a 10-byte padding, the new packet
  std::fill(space->begin(), space->end(), 0xab);

  // A refusal leaves the head in place.
  EXPECT_EQ(buffer.dequeue_with([](Meta&, auto) { return false; }), Dequeued::Refused);
  EXPECT_EQ(buffer.dequeue_with([](Meta& m, auto p) { return m.id == 2 && p.size() == 60; }), Dequeued::Taken);
  EXPECT_EQ(buffer.dequeue_with([](Meta& m, std::span<const std::uint8_t> p) {
              return m.id == 4 && p.size() == 25 && p[0] == 0xab && p[24] == 0xab;
            }),
            Dequeued::Taken);
  EXPECT_EQ(buffer.dequeue_with([](Meta&, auto) { return true; }), Dequeued::Empty);
  // Empty again: the whole payload is one run from index 0.
  EXPECT_TRUE(buffer.enqueue(100, {5}).has_value());

  // Larger than the payload capacity, or no metadata entry left.
  PacketBuffer<Meta> small(2, 16);
  EXPECT_FALSE(small.enqueue(17, {1}).has_value());
  ASSERT_TRUE(small.enqueue(1, {1}).has_value());
  ASSERT_TRUE(small.enqueue(1, {2}).has_value());
  EXPECT_TRUE(small.is_full());
  EXPECT_FALSE(small.enqueue(1, {3}).has_value());

  // Zero capacities refuse everything but do not fail.
  PacketBuffer<Meta> none(0, 0);
  EXPECT_FALSE(none.enqueue(0, {1}).has_value());
  PacketBuffer<Meta> no_bytes(4, 0);
  EXPECT_TRUE(no_bytes.enqueue(0, {1}).has_value());
  EXPECT_FALSE(no_bytes.enqueue(1, {2}).has_value());
  EXPECT_EQ(no_bytes.dequeue_with([](Meta& m, auto p) { return m.id == 1 && p.empty(); }), Dequeued::Taken);
}

TEST(PacketBuffer, PaddingThatFillsTheLastMetadataEntryStaysAndIsSkippedLater) {
  PacketBuffer<Meta> buffer(2, 20);
  ASSERT_TRUE(buffer.enqueue(8, {1}).has_value());
  ASSERT_TRUE(buffer.enqueue(8, {2}).has_value());
  EXPECT_EQ(buffer.dequeue_with([](Meta&, auto) { return true; }), Dequeued::Taken);
  // 4 free at the end, 8 at the front; the padding takes the last entry and the packet is refused.
  EXPECT_FALSE(buffer.enqueue(6, {3}).has_value());
  EXPECT_TRUE(buffer.is_full());
  EXPECT_EQ(buffer.dequeue_with([](Meta& m, auto) { return m.id == 2; }), Dequeued::Taken);
  EXPECT_EQ(buffer.dequeue_with([](Meta&, auto) { return true; }), Dequeued::Empty);  // padding gone
  EXPECT_TRUE(buffer.is_empty());
  EXPECT_TRUE(buffer.enqueue(20, {4}).has_value());
}

TEST(PacketBuffer, ManyPacketsAroundTheWrapKeepOrderAndContents) {
  PacketBuffer<Meta> buffer(5, 64);
  int next_in = 0, next_out = 0;
  for (int round = 0; round < 500; ++round) {
    const std::size_t size = static_cast<std::size_t>((round * 7) % 23);
    if (auto space = buffer.enqueue(size, {next_in})) {
      std::fill(space->begin(), space->end(), static_cast<std::uint8_t>(next_in));
      ++next_in;
    }
    if (round % 3 == 0) continue;
    buffer.dequeue_with([&](Meta& m, std::span<const std::uint8_t> p) {
      EXPECT_EQ(m.id, next_out);
      for (auto b : p) EXPECT_EQ(b, static_cast<std::uint8_t>(next_out));
      ++next_out;
      return true;
    });
  }
  EXPECT_GT(next_out, 200);
}

std::string add_all(std::vector<std::pair<std::size_t, std::size_t>> ranges, bool* refused = nullptr) {
  Assembler a;
  for (auto [offset, size] : ranges) {
    if (!a.add(offset, size).has_value() && refused != nullptr) *refused = true;
  }
  return a.debug_string();
}

TEST(Assembler, ContigsHolesMergesAndTheFourContigLimit) {
  struct Case {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    const char* contigs;
    bool refused;
  };
  const std::vector<Case> cases = {
      {{}, "[ ]", false},
      {{{0, 0}}, "[ ]", false},
      {{{0, 10}}, "[ 10 ]", false},
      {{{10, 4}}, "[ (10) 4 ]", false},
      {{{10, 4}, {0, 4}}, "[ 4 (6) 4 ]", false},        // new contig inside the hole
      {{{10, 4}, {0, 10}}, "[ 14 ]", false},            // ends where the data starts: merged
      {{{10, 4}, {5, 20}}, "[ (5) 20 ]", false},        // covers and extends
      {{{10, 4}, {11, 2}}, "[ (10) 4 ]", false},        // inside present data
      {{{10, 4}, {12, 4}}, "[ (10) 6 ]", false},
      {{{0, 2}, {4, 2}, {8, 2}, {12, 2}}, "[ 2 (2) 2 (2) 2 (2) 2 ]", false},
      {{{0, 2}, {4, 2}, {8, 2}, {12, 2}, {2, 2}}, "[ 6 (2) 2 (2) 2 ]", false},      // fills a gap
      {{{0, 2}, {4, 2}, {8, 2}, {12, 2}, {1, 12}}, "[ 14 ]", false},                // merges all
      {{{0, 2}, {4, 2}, {8, 2}, {12, 2}, {20, 1}}, "[ 2 (2) 2 (2) 2 (2) 2 ]", true},  // fifth past the end
      {{{2, 2}, {6, 2}, {10, 2}, {14, 2}, {0, 1}}, "[ (2) 2 (2) 2 (2) 2 (2) 2 ]", true},  // fifth in a hole
      {{{2, 2}, {6, 2}, {10, 2}, {14, 2}, {0, 2}}, "[ 4 (2) 2 (2) 2 (2) 2 ]", false},   // touches: no hole
      {{{2, 2}, {6, 2}, {10, 2}, {14, 2}, {17, 3}}, "[ (2) 2 (2) 2 (2) 2 (2) 2 ]", true},
      {{{2, 2}, {6, 2}, {10, 2}, {14, 2}, {16, 3}}, "[ (2) 2 (2) 2 (2) 2 (2) 5 ]", false},
  };
  for (const auto& c : cases) {
    bool refused = false;
    EXPECT_EQ(add_all(c.ranges, &refused), c.contigs);
    EXPECT_EQ(refused, c.refused) << c.contigs;
  }
}

TEST(Assembler, FrontRemovalAndRangesNearTheOffsetLimit) {
  Assembler a;
  ASSERT_TRUE(a.add(0, 10).has_value());
  ASSERT_TRUE(a.add(20, 5).has_value());
  EXPECT_EQ(a.peek_front(), 10u);
  a.remove_front(4);
  EXPECT_EQ(a.debug_string(), "[ 6 (10) 5 ]");
  a.remove_front(6);
  EXPECT_EQ(a.debug_string(), "[ (10) 5 ]");
  EXPECT_EQ(a.peek_front(), 0u);
  EXPECT_DEATH(a.remove_front(1), "beyond the bytes present");

  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  Assembler huge;
  ASSERT_TRUE(huge.add(kMax - 10, 10).has_value());  // ends exactly at the limit
  EXPECT_FALSE(huge.add(kMax - 5, 6).has_value());   // would end past it
  EXPECT_FALSE(huge.add(1, kMax).has_value());
  EXPECT_EQ(huge.debug_string(), fmt::format("[ ({}) 10 ]", kMax - 10));
  ASSERT_TRUE(huge.add(0, kMax - 10).has_value());
  EXPECT_EQ(huge.peek_front(), kMax);
  // A range wholly inside present data beyond the in-order point changes nothing.
  EXPECT_TRUE(huge.add(kMax - 3, 3).has_value());
  EXPECT_EQ(huge.peek_front(), kMax);
}

// Random ranges against a bitmap of present bytes: an accepted range is present afterwards, a
// refused one changes nothing, and the contigs always describe exactly the bitmap.
TEST(Assembler, AgreesWithABitmapOnRandomRanges) {
  std::mt19937 rng(7801);
  for (int run = 0; run < 300; ++run) {
    Assembler a;
    std::vector<bool> present(96, false);
    for (int step = 0; step < 12; ++step) {
      const std::size_t offset = rng() % 80, size = rng() % 12;
      const auto before = a.contigs();
      if (a.add(offset, size).has_value()) {
        for (std::size_t i = offset; i < offset + size; ++i) present[i] = true;
      } else {
        ASSERT_EQ(a.contigs(), before);
      }
      std::vector<bool> described(96, false);
      std::size_t at = 0;
      for (const auto& c : a.contigs()) {
        if (c.is_empty()) break;
        at += c.hole_size;
        for (std::size_t i = 0; i < c.data_size; ++i) described[at + i] = true;
        at += c.data_size;
      }
      ASSERT_EQ(described, present) << a.debug_string();
    }
    if (a.peek_front() > 0) {
      const std::size_t n = a.peek_front();
      a.remove_front(n);
      ASSERT_EQ(a.contigs()[0].hole_size == 0, a.is_empty()) << a.debug_string();
    }
  }
}

// Random operations against a plain queue of bytes, on rings of several sizes including 0 and 1.
TEST(RingBuffer, AgreesWithAPlainQueueOnRandomOperations) {
  std::mt19937 rng(7802);
  for (std::size_t capacity : {0u, 1u, 2u, 7u, 64u}) {
    RingBuffer ring(capacity);
    std::deque<std::uint8_t> model;
    std::uint8_t next = 0;
    for (int step = 0; step < 4000; ++step) {
      const std::size_t n = rng() % (capacity + 3);
      switch (rng() % 4) {
        case 0: {
          Bytes in(n);
          for (auto& b : in) b = next++;
          const std::size_t done = ring.enqueue_slice(in);
          ASSERT_EQ(done, std::min(n, capacity - model.size()));
          model.insert(model.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(done));
          next = static_cast<std::uint8_t>(next - (n - done));
          break;
        }
        case 1: {
          Bytes out(n);
          const std::size_t done = ring.dequeue_slice(out);
          ASSERT_EQ(done, std::min(n, model.size()));
          for (std::size_t i = 0; i < done; ++i) {
            ASSERT_EQ(out[i], model.front());
            model.pop_front();
          }
          break;
        }
        case 2: {
          // Out-of-order bytes beyond the stored ones, then claimed.
          const std::size_t offset = rng() % (capacity + 2);
          Bytes in(n);
          for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<std::uint8_t>(next + offset + i);
          const std::size_t free = capacity - model.size();
          const std::size_t done = ring.write_unallocated(offset, in);
          ASSERT_EQ(done, offset > free ? 0 : std::min(n, free - offset));
          if (done > 0 && offset == 0) {
            ASSERT_EQ(ring.enqueue_unallocated(done), done);
            model.insert(model.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(done));
            next = static_cast<std::uint8_t>(next + done);
          }
          break;
        }
        default: {
          Bytes out(n);
          const std::size_t offset = rng() % (capacity + 1);
          const std::size_t done = ring.read_allocated(offset, out);
          ASSERT_EQ(done, offset >= model.size() ? 0 : std::min(n, model.size() - offset));
          for (std::size_t i = 0; i < done; ++i) ASSERT_EQ(out[i], model[offset + i]);
        }
      }
      ASSERT_EQ(ring.len(), model.size());
      ASSERT_LE(ring.contiguous_window(), ring.window());
    }
  }
}

}  // namespace ipstack_storage_test
