// The blocks span writes are copied into: chunks go one behind the other and keep their bytes
// while later writes fill other blocks, a block is written again only once no view holds it, and
// a second after a transfer was acknowledged the connection keeps two blocks. Through the harness:
// a stream that writes, sends and has acknowledged over and over makes no more blocks.
#include "quic/core/streams/send_chunk_pool.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "quic/core/streams/harness.h"

namespace streams_send_chunk_pool_test {

using namespace stream_harness;
constexpr std::size_t kBlock = SendChunkPool::kBlockSize;

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t value) { return std::vector<std::uint8_t>(n, value); }

bool all_of(const Bytes& b, std::uint8_t value) {
  return std::ranges::all_of(b.span(), [value](std::uint8_t x) { return x == value; });
}

TEST(SendChunkPool, ChunksFillABlockInTurnAndAreCutAtItsEnd) {
  SendChunkPool pool;
  EXPECT_TRUE(pool.copy({}).empty());
  EXPECT_EQ(pool.blocks(), 0u);
  const auto a_bytes = filled(1000, 1), b_bytes = filled(kBlock, 2);
  Bytes a = pool.copy(a_bytes);
  Bytes b = pool.copy(b_bytes);  // only the room left in the block
  EXPECT_EQ(a.size(), 1000u);
  EXPECT_EQ(b.size(), kBlock - 1000);
  EXPECT_EQ(b.data(), a.data() + 1000);
  EXPECT_EQ(pool.blocks(), 1u);
  Bytes c = pool.copy(std::span(b_bytes).subspan(b.size()));  // the rest, in a new block
  EXPECT_EQ(c.size(), 1000u);
  EXPECT_EQ(pool.blocks(), 2u);
  EXPECT_EQ(c.allocation_size(), kBlock);
  EXPECT_TRUE(all_of(a, 1) && all_of(b, 2) && all_of(c, 2));
}

TEST(SendChunkPool, ABlockIsWrittenAgainOnlyOnceNoViewHoldsIt) {
  SendChunkPool pool;
  const auto full = filled(kBlock, 0);
  Bytes held = pool.copy(filled(100, 7)).slice(40, 60);  // a view of the first block's middle
  for (int i = 0; i < 20; ++i) {
    Bytes chunk = pool.copy(full);  // dropped at once
    ASSERT_TRUE(all_of(held, 7));
  }
  const std::size_t made = pool.blocks();
  EXPECT_LE(made, 3u);  // the held block and a free one that takes turns
  held = Bytes();
  std::vector<Bytes> window;
  for (int i = 0; i < 200; ++i) {  // a window of 8 blocks in flight, the oldest freed first
    window.push_back(pool.copy(filled(kBlock, static_cast<std::uint8_t>(i))));
    if (window.size() > 8) {
      ASSERT_TRUE(all_of(window.front(), static_cast<std::uint8_t>(i - 8)));
      window.erase(window.begin());
    }
  }
  EXPECT_LE(pool.blocks(), 10u);
}

TEST(SendChunkPool, TrimKeepsHeldBlocksAndTwoMore) {
  SendChunkPool pool;
  std::vector<Bytes> views;
  for (int i = 0; i < 6; ++i) views.push_back(pool.copy(filled(kBlock, static_cast<std::uint8_t>(i))));
  EXPECT_EQ(pool.blocks(), 6u);
  Bytes second = views[1];
  views.clear();
  pool.trim();
  EXPECT_EQ(pool.blocks(), 3u);  // the held one, the current one and one other
  EXPECT_TRUE(all_of(second, 1));
  second = Bytes();
  pool.trim();
  EXPECT_EQ(pool.blocks(), 2u);
}

// Trimming waits until the blocks were out of use for a second on end.
TEST(SendChunkPool, SettleTrimsOnlyAfterASecondOutOfUse) {
  SendChunkPool pool;
  {
    std::vector<Bytes> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.copy(filled(kBlock, 1)));
  }
  const Instant t0{};
  pool.settle(t0, false);
  pool.settle(t0 + std::chrono::milliseconds(900), true);  // in use again: the wait starts over
  pool.settle(t0 + std::chrono::milliseconds(1100), false);
  pool.settle(t0 + std::chrono::milliseconds(2000), false);
  EXPECT_EQ(pool.blocks(), 5u);
  pool.settle(t0 + std::chrono::milliseconds(2100), false);
  EXPECT_EQ(pool.blocks(), 2u);
}

// A stream sends 4 MB through one connection's pool in writes of 100 KB, each acknowledged as it
// goes out, so that nothing is left unacknowledged between writes: the pool makes its blocks
// once, and only a second out of use lets them go.
TEST(SendChunkPool, AStreamThatWritesAndIsAcknowledgedKeepsReusingItsBlocks) {
  Peer client(Side::Client, {.stream_window = 1u << 30}), server(Side::Server, {.receive_window = 1u << 30,
                                                                                 .stream_window = 1u << 30});
  connect(client, server);
  const StreamId id = *client.table.open(Dir::Bi, false);
  const auto payload = filled(100 * 1024, 0x5a);
  Instant now{};
  std::size_t blocks_after_first = 0;
  for (int round = 0; round < 40; ++round) {
    ASSERT_EQ(client.send(id).write(payload), payload.size());
    client.table.send_chunks.settle(now, client.table.unacked_data != 0);
    while (auto p = client.build()) {
      ASSERT_TRUE(server.receive(*p));
      client.ack(p->pn);
    }
    EXPECT_EQ(client.table.unacked_data, 0u);
    now += std::chrono::milliseconds(100);
    client.table.send_chunks.settle(now, client.table.unacked_data != 0);
    if (round == 0) blocks_after_first = client.table.send_chunks.blocks();
    EXPECT_EQ(client.table.send_chunks.blocks(), blocks_after_first);
  }
  EXPECT_GT(blocks_after_first, 2u);
  client.table.send_chunks.settle(now + std::chrono::seconds(1), false);
  EXPECT_EQ(client.table.send_chunks.blocks(), 2u);
}

}  // namespace streams_send_chunk_pool_test
