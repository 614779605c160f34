#include "quic/core/receive_assembler.h"

#include <algorithm>
#include <numeric>

#include <gtest/gtest.h>

namespace core_receive_assembler_test {

using namespace quic::core;

Bytes counting(std::uint64_t offset, std::size_t len) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(offset + i);
  return Bytes::adopt(std::move(v));
}

// A one-byte view into a datagram-sized buffer.
Bytes pinned_byte(std::uint64_t offset, std::size_t allocation) {
  std::vector<std::uint8_t> v(allocation, static_cast<std::uint8_t>(offset));
  return Bytes::adopt(std::move(v)).slice(0, 1);
}

TEST(ReceiveAssembler, OrderedReadsDropDuplicateFronts) {
  ReceiveAssembler a;
  ASSERT_TRUE(a.insert(0, counting(0, 10), 10));
  ASSERT_TRUE(a.insert(5, counting(5, 10), 10));
  auto first = a.read(SIZE_MAX, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->offset, 0u);
  EXPECT_EQ(first->bytes.size(), 10u);
  auto second = a.read(SIZE_MAX, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->offset, 10u);
  EXPECT_EQ(second->bytes, counting(10, 5));
  EXPECT_FALSE(a.read(SIZE_MAX, true));
  EXPECT_EQ(a.buffered_bytes(), 0u);
  EXPECT_EQ(a.allocated_bytes(), 0u);

  // Wholly below the read offset: nothing changes, no compaction.
  ASSERT_TRUE(a.insert(2, pinned_byte(2, 100000), 100000));
  EXPECT_EQ(a.piece_count(), 0u);
  EXPECT_EQ(a.allocated_bytes(), 0u);

  // A gap stops ordered reading; a zero-length read gives an empty chunk without progress.
  ASSERT_TRUE(a.insert(20, counting(20, 4), 4));
  EXPECT_FALSE(a.read(SIZE_MAX, true));
  ASSERT_TRUE(a.insert(15, counting(15, 5), 5));
  auto empty = a.read(0, true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->offset, 15u);
  EXPECT_TRUE(empty->bytes.empty());
  EXPECT_EQ(a.read_offset(), 15u);
  auto part = a.read(3, true);
  EXPECT_EQ(part->offset, 15u);
  EXPECT_EQ(part->bytes, counting(15, 3));
  EXPECT_EQ(a.read_offset(), 18u);
}

TEST(ReceiveAssembler, UnorderedStoresOnlyNewBytes) {
  ReceiveAssembler a;
  ASSERT_TRUE(a.set_order_mode(false));
  ASSERT_TRUE(a.insert(0, counting(0, 10), 10));
  ASSERT_TRUE(a.insert(5, counting(5, 15), 15));
  auto pieces = a.pieces();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].offset, 0u);
  EXPECT_EQ(pieces[0].bytes.size(), 10u);
  EXPECT_EQ(pieces[1].offset, 10u);
  EXPECT_EQ(pieces[1].bytes, counting(10, 10));
  ASSERT_TRUE(a.insert(0, counting(0, 20), 20));
  EXPECT_EQ(a.piece_count(), 2u);
  EXPECT_EQ(a.buffered_bytes(), 20u);

  EXPECT_FALSE(a.set_order_mode(true));
  EXPECT_TRUE(a.set_order_mode(false));
  EXPECT_FALSE(a.ordered());
}

TEST(ReceiveAssembler, SwitchToUnorderedRemembersWhatWasRead) {
  ReceiveAssembler a;
  ASSERT_TRUE(a.insert(0, counting(0, 10), 10));
  ASSERT_TRUE(a.read(4, true));
  ASSERT_TRUE(a.set_order_mode(false));
  ASSERT_TRUE(a.insert(0, counting(0, 12), 12));  // only [10, 12) is new
  std::size_t total = 0;
  while (auto c = a.read(SIZE_MAX, false)) total += c->bytes.size();
  EXPECT_EQ(total, 6u + 2u);
}

// Stored pieces that reach below what ordered reading already delivered: after the switch each
// byte comes out once and the offsets stay consistent.
TEST(ReceiveAssembler, SwitchToUnorderedNeverDeliversReadBytesAgain) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::size_t>> inserts;  // offset, length
    std::size_t first_read;
  } cases[] = {
      {"overlapping piece", {{0, 10}, {5, 10}}, 7},
      {"piece wholly read", {{0, 10}, {2, 3}}, SIZE_MAX},
      {"several, one split", {{0, 4}, {0, 12}, {3, 2}, {8, 6}}, 9},
  };
  for (const auto& c : cases) {
    ReceiveAssembler a;
    for (auto [offset, len] : c.inserts) ASSERT_TRUE(a.insert(offset, counting(offset, len), len)) << c.name;
    ASSERT_TRUE(a.read(c.first_read, true)) << c.name;
    const std::uint64_t read = a.read_offset();
    ASSERT_TRUE(a.set_order_mode(false));
    std::vector<int> seen(static_cast<std::size_t>(a.end_offset()), 0);
    for (std::uint64_t i = 0; i < read; ++i) seen[i] = 1;
    while (auto chunk = a.read(SIZE_MAX, false)) {
      for (std::size_t i = 0; i < chunk->bytes.size(); ++i) {
        ++seen[chunk->offset + i];
        EXPECT_EQ(chunk->bytes[i], static_cast<std::uint8_t>(chunk->offset + i)) << c.name;
      }
    }
    EXPECT_EQ(seen, std::vector<int>(seen.size(), 1)) << c.name;
    EXPECT_EQ(a.read_offset(), a.end_offset()) << c.name;
    EXPECT_EQ(a.buffered_bytes(), 0u) << c.name;
    EXPECT_EQ(a.allocated_bytes(), 0u) << c.name;
    // A retransmission of what ordered reading took is a duplicate too.
    ASSERT_TRUE(a.insert(0, counting(0, 3), 3));
    EXPECT_EQ(a.piece_count(), 0u) << c.name;
  }
}

// A peer leaving a one-byte hole after every byte of a 1.25 MB window: the received set stops at
// its bound instead of growing by a node per hole, and filling holes is still accepted.
TEST(ReceiveAssembler, UnorderedRangeSetIsBounded) {
  ReceiveAssembler a;
  ASSERT_TRUE(a.set_order_mode(false));
  const std::size_t bound = ReceiveAssembler::kMaxReceivedRanges;
  for (std::uint64_t i = 0; i < bound; ++i) {
    ASSERT_TRUE(a.insert(2 * i, Bytes::adopt({1}), 1)) << i;
    ASSERT_TRUE(a.read(SIZE_MAX, false));
  }
  EXPECT_EQ(a.received_range_count(), bound);
  std::size_t refused = 0;
  for (std::uint64_t offset = 2 * bound; offset < 1'250'000; offset += 2) {
    if (!a.insert(offset, Bytes::adopt({1}), 1)) ++refused;
  }
  EXPECT_EQ(refused, 625'000 - bound);
  EXPECT_EQ(a.received_range_count(), bound);
  EXPECT_EQ(a.piece_count(), 0u);  // refused bytes are not stored
  EXPECT_EQ(a.end_offset(), 2 * bound - 1);

  // Bytes that touch a received range add none: accepted at the bound.
  ASSERT_TRUE(a.insert(2 * bound - 1, Bytes::adopt({1}), 1));  // extends the last range
  ASSERT_TRUE(a.insert(0, Bytes::adopt({1, 1}), 2));           // [0, 1) is a duplicate, [1, 2) fills a hole
  EXPECT_EQ(a.received_range_count(), bound - 1);
  EXPECT_TRUE(a.insert(5000, Bytes::adopt({1}), 1));
  EXPECT_FALSE(a.insert(6000, Bytes::adopt({1}), 1));
}

TEST(ReceiveAssembler, CompactionOfPinnedPieces) {
  ReceiveAssembler a;
  for (std::uint64_t i = 0; i < 21; ++i) {
    ASSERT_TRUE(a.insert(2 * i, pinned_byte(2 * i, 1500), 1500));
  }
  EXPECT_EQ(a.allocated_bytes(), 21u * 1500u);  // 21 * 1,499 = 31,479: not yet
  ASSERT_TRUE(a.insert(42, pinned_byte(42, 1500), 1500));
  EXPECT_EQ(a.piece_count(), 22u);  // no two are contiguous
  EXPECT_EQ(a.allocated_bytes(), 22u);
  EXPECT_EQ(a.buffered_bytes(), 22u);
  for (const auto& p : a.pieces()) {
    EXPECT_TRUE(p.compacted);
    EXPECT_EQ(p.allocation_size, 1u);
    EXPECT_EQ(p.bytes[0], static_cast<std::uint8_t>(p.offset));
  }
}

TEST(ReceiveAssembler, CompactionMergesContiguousSmallPieces) {
  ReceiveAssembler a;
  ASSERT_TRUE(a.insert(0, pinned_byte(0, 20000), 20000));
  ASSERT_TRUE(a.insert(1, pinned_byte(1, 20000), 20000));  // 40,000 pinned for 2 bytes
  ASSERT_EQ(a.piece_count(), 1u);
  auto p = a.pieces()[0];
  EXPECT_EQ(p.offset, 0u);
  EXPECT_EQ(p.bytes.size(), 2u);
  EXPECT_EQ(p.bytes.allocation_size(), 2u);
  EXPECT_TRUE(p.compacted);
}

// Small pieces on both sides of pieces that own their buffers, an overlap and a duplicate:
// compaction rewrites them in place into one piece per contiguous run of small ones, keeps the
// others as they are, and every byte is read once with its own value after the switch to
// unordered reading.
TEST(ReceiveAssembler, CompactionAroundPiecesThatOwnTheirBuffers) {
  struct Piece {
    std::uint64_t offset;
    std::size_t len, allocation;
  };
  const Piece pieces[] = {
      {0, 10, 1000},   {10, 10, 1000},  // one run
      {20, 100, 100},                   // owns its buffer: kept
      {120, 5, 500},   {123, 7, 500},   // a run, its second piece overlapping the first
      {122, 2, 400},                    // wholly a duplicate
      {200, 10, 10},                    // owns its buffer
      {210, 3, 900},                    // a run of one after it
  };
  ReceiveAssembler a;
  for (const auto& p : pieces) ASSERT_TRUE(a.insert(p.offset, counting(p.offset, p.len), p.allocation));
  a.compact();
  ASSERT_TRUE(a.set_order_mode(false));

  struct Expected {
    std::uint64_t offset;
    std::size_t len;
  };
  const Expected expected[] = {{0, 20}, {20, 100}, {120, 10}, {200, 10}, {210, 3}};
  const auto stored = a.pieces();
  ASSERT_EQ(stored.size(), std::size(expected));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].offset, expected[i].offset) << i;
    EXPECT_EQ(stored[i].bytes.size(), expected[i].len) << i;
    EXPECT_TRUE(stored[i].compacted) << i;
    EXPECT_EQ(stored[i].allocation_size, expected[i].len) << i;
  }
  EXPECT_EQ(a.buffered_bytes(), 143u);
  EXPECT_EQ(a.allocated_bytes(), 143u);

  std::vector<int> seen(213, 0);
  while (auto chunk = a.read(SIZE_MAX, false)) {
    ASSERT_TRUE(chunk->bytes == counting(chunk->offset, chunk->bytes.size()).span()) << chunk->offset;
    for (std::size_t k = 0; k < chunk->bytes.size(); ++k) ++seen[chunk->offset + k];
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], (i < 130 || i >= 200) ? 1 : 0) << i;
}

// The switch to unordered reading (a stream read to its end) copies nothing while the buffers
// the pieces pin stay within the bound kept while receiving: a stream's one small piece beside
// an acknowledgement in its packet keeps that packet's buffer. Overlaps are cut all the same,
// and pieces whose cut leaves a large buffer pinning a few bytes are compacted.
TEST(ReceiveAssembler, SwitchToUnorderedCopiesOnlyPastTheBound) {
  struct Piece {
    std::uint64_t offset;
    std::size_t len, allocation;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    bool copied;
  } cases[] = {
      {"one small piece in a larger packet", {{0, 64, 100}}, false},
      {"overlapping small pieces", {{0, 10, 1000}, {5, 10, 1000}, {0, 3, 1000}}, false},
      {"21 bytes each pinning a datagram", {}, false},
      {"an overlap whose cut leaves 32 KB pinning a byte", {{100000, 1, 1}, {0, 1000, 1000}, {1, 1000, 33000}}, true},
  };
  for (std::uint64_t i = 0; i < 21; ++i) cases[2].pieces.push_back({2 * i, 1, 1500});
  for (const auto& c : cases) {
    ReceiveAssembler a;
    std::uint64_t end = 0;
    std::vector<Bytes> packets;
    for (const auto& p : c.pieces) {
      std::vector<std::uint8_t> packet(p.allocation);
      for (std::size_t k = 0; k < p.len; ++k) packet[k] = static_cast<std::uint8_t>(p.offset + k);
      packets.push_back(Bytes::adopt(std::move(packet)));
      ASSERT_TRUE(a.insert(p.offset, packets.back().slice(0, p.len), p.allocation)) << c.name;
      end = std::max(end, p.offset + p.len);
    }
    ASSERT_TRUE(a.set_order_mode(false)) << c.name;
    const std::size_t useful = a.buffered_bytes();
    EXPECT_LE(a.allocated_bytes() - useful, std::max(ReceiveAssembler::kMinOverAllocation, useful * 3 / 2)) << c.name;
    const auto in_a_packet = [&](const Bytes& b) {
      return std::ranges::any_of(packets, [&](const Bytes& packet) {
        return b.data() >= packet.data() && b.data() + b.size() <= packet.data() + packet.size();
      });
    };
    const auto stored = a.pieces();
    EXPECT_EQ(!std::ranges::all_of(stored, [&](const ReceivedPiece& p) { return in_a_packet(p.bytes); }), c.copied)
        << c.name;

    std::vector<int> seen(static_cast<std::size_t>(end), 0);
    while (auto chunk = a.read(SIZE_MAX, false)) {
      for (std::size_t k = 0; k < chunk->bytes.size(); ++k) {
        ++seen[chunk->offset + k];
        EXPECT_EQ(chunk->bytes[k], static_cast<std::uint8_t>(chunk->offset + k)) << c.name;
      }
    }
    for (const auto& p : c.pieces)
      for (std::size_t k = 0; k < p.len; ++k) EXPECT_EQ(seen[p.offset + k], 1) << c.name << " byte " << p.offset + k;
    EXPECT_EQ(a.buffered_bytes(), 0u) << c.name;
    EXPECT_EQ(a.allocated_bytes(), 0u) << c.name;
  }
}

// One lost datagram ahead of a window of full ones (an 8 MiB stream window holds ~7,000): each
// piece already owns about its own buffer, so compaction keeps them apart, but they are one gap.
TEST(ReceiveAssembler, FullPiecesBehindOneHoleAreOneGap) {
  constexpr std::size_t kPiece = 1200;
  constexpr std::uint64_t kPieces = 2500;
  ReceiveAssembler a;
  for (std::uint64_t i = 1; i <= kPieces; ++i) {
    ASSERT_TRUE(a.insert(i * kPiece, counting(i * kPiece, kPiece), kPiece + 30)) << i;
  }
  EXPECT_LE(a.piece_count(), ReceiveAssembler::kMaxGaps);
  EXPECT_EQ(a.buffered_bytes(), kPieces * kPiece);
  EXPECT_LE(a.allocated_bytes(), kPieces * (kPiece + 30));
  ASSERT_TRUE(a.insert(0, counting(0, kPiece), kPiece + 30));
  std::uint64_t at = 0;
  while (auto chunk = a.read(SIZE_MAX, true)) {
    ASSERT_EQ(chunk->offset, at);
    ASSERT_TRUE(chunk->bytes == counting(at, chunk->bytes.size()).span()) << at;
    at += chunk->bytes.size();
  }
  EXPECT_EQ(at, (kPieces + 1) * kPiece);
  EXPECT_EQ(a.piece_count(), 0u);
  EXPECT_EQ(a.buffered_bytes(), 0u);
  EXPECT_EQ(a.allocated_bytes(), 0u);
}

TEST(ReceiveAssembler, TooManyGapsAfterCompaction) {
  ReceiveAssembler a;
  for (std::uint64_t i = 0; i < 2048; ++i) {
    ASSERT_TRUE(a.insert(2 * i, Bytes::adopt({1}), 1)) << i;
  }
  EXPECT_EQ(a.piece_count(), 2048u);
  EXPECT_FALSE(a.insert(2 * 2048, Bytes::adopt({1}), 1));
  EXPECT_EQ(a.piece_count(), 2049u);  // the data stays stored

  const std::size_t capacity = a.piece_capacity();
  a.reset();
  EXPECT_EQ(a.piece_count(), 0u);
  EXPECT_EQ(a.piece_capacity(), capacity);
  EXPECT_TRUE(a.ordered());
  EXPECT_EQ(a.read_offset(), 0u);
  EXPECT_EQ(a.end_offset(), 0u);
  EXPECT_EQ(a.buffered_bytes(), 0u);
}

}  // namespace core_receive_assembler_test
