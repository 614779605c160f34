// The stack's steady state without allocations, counted by the replaced global operator new.
#include <memory>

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

}  // namespace ipstack_alloc_device_test
