// The stack's steady state without allocations, counted by the replaced global operator new.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/rt/channel.h"
#include "ipstack_bridge/device.h"
#include "support/allocation_counter.h"

namespace ipstack_alloc_device_test {
using ipstack_bridge::device::Packet;
using ipstack_bridge::device::PacketPool;
using ipstack_bridge::device::VirtDevice;

// Buffers go round: packets given back by the device side are the ones the next replies use.
TEST(VirtDevice, SteadyStateTransmitAllocatesNothing) {
  auto [out_tx, out_rx] = common::rt::bounded_channel<Packet>(4);
  auto pool = std::make_shared<PacketPool>(4);
  auto [device, feed] = VirtDevice::create(out_tx, 4, 1504, pool);
  auto round = [&](std::size_t length) {
    auto tx = device.transmit();
    ASSERT_TRUE(tx);
    std::move(*tx).consume(length, [](std::span<std::uint8_t> out) { out[0] = 0x60; });
    auto p = out_rx.try_receive();
    ASSERT_TRUE(p);
    pool->give_back(std::move(*p));
  };
  round(1500);
  const auto before = support::allocations();
  for (int i = 0; i < 1000; ++i) round(40 + static_cast<std::size_t>(i) % 1400);
  EXPECT_EQ(support::allocations() - before, 0u);
  EXPECT_EQ(pool->pooled(), 1u);
}

// A device side that writes what is queued in batches gives each batch back at once: the packets
// built next take those buffers again, and nothing is allocated in the steady state.
TEST(VirtDevice, BatchesGivenBackAtOnceServeTheNextBatchWithoutAllocating) {
  constexpr std::size_t kBatch = 8;
  auto [out_tx, out_rx] = common::rt::bounded_channel<Packet>(kBatch);
  auto pool = std::make_shared<PacketPool>(kBatch, 1504);
  auto [device, feed] = VirtDevice::create(out_tx, 4, 1504, pool);
  std::vector<Packet> written;
  written.reserve(kBatch);
  auto round = [&] {
    for (std::size_t i = 0; i < kBatch; ++i) {
      auto tx = device.transmit();
      ASSERT_TRUE(tx);
      std::move(*tx).consume(1500, [](std::span<std::uint8_t> out) { out[0] = 0x45; });
    }
    while (auto p = out_rx.try_receive()) written.push_back(std::move(*p));
    ASSERT_EQ(written.size(), kBatch);
    pool->give_back(std::span(written));
    written.clear();
  };
  round();
  const auto before = support::allocations();
  for (int i = 0; i < 200; ++i) round();
  EXPECT_EQ(support::allocations() - before, 0u);
  EXPECT_EQ(pool->pooled(), kBatch);
}

// Both sides trade buffers of one pool: the device side's copies of the ACKs it receives and the
// full segments the stack builds in reply. A buffer that last held an ACK has room for a full
// segment (the pool's room is the device MTU), so once the pool holds a buffer for each packet in
// flight nothing is allocated, whichever kind of packet a buffer carried last.
TEST(PacketPool, AcksAndFullSegmentsShareBuffersWithoutAllocating) {
  PacketPool pool(8, 1504);
  const std::vector<std::uint8_t> ack(52, 0x45);
  auto exchange = [&] {
    Packet in = pool.take_copy(ack);  // the device side's ACK into the sink
    Packet out = pool.take(1500);     // the stack's next full segment
    ASSERT_EQ(in, ack);
    ASSERT_EQ(out.size(), 1500u);
    pool.give_back(std::move(in));    // the interface has read the ACK
    pool.give_back(std::move(out));   // the device side has written the segment
  };
  exchange();
  const auto before = support::allocations();
  for (int i = 0; i < 1000; ++i) exchange();
  EXPECT_EQ(support::allocations() - before, 0u);
  EXPECT_EQ(pool.pooled(), 2u);
}

}  // namespace ipstack_alloc_device_test
