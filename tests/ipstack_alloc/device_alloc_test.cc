// The stack's steady state without allocations, counted by the replaced global operator new.
#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/rt/channel.h"
#include "ipstack_bridge/device.h"
#include "ipstack/wire/address.h"
#include "ipstack_bridge/stack/build.h"
#include "ipstack_bridge/udp.h"
#include "support/allocation_counter.h"

namespace ipstack_alloc_device_test {
namespace wire = ipstack::wire;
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

// A stack's packets leave it for good, each batch of them sent onwards as plain byte vectors: given
// back on the sending thread once sent, they are the buffers the stack's next packets are built in,
// so the steady state allocates nothing, and a packet built in a reused buffer holds only its own
// zeroed bytes. A thread keeps at most kSpentBuffers and no buffer of a read's room; those it does
// not keep are left to their owner, whole.
TEST(PacketPool, PacketsSentOnwardAreGivenBackThroughTheSendingThread) {
  constexpr std::size_t kBatch = 32;
  PacketPool pool(8, 1504);
  std::vector<std::vector<std::uint8_t>> sent;
  sent.reserve(kBatch);
  bool all_zero = true;
  auto round = [&](int i) {
    for (std::size_t k = 0; k < kBatch; ++k) {
      Packet packet = pool.take((k + static_cast<std::size_t>(i)) % 3 == 0 ? 52 : 1500);
      all_zero = all_zero && std::ranges::all_of(packet, [](std::uint8_t b) { return b == 0; });
      std::ranges::fill(packet, 0xAB);  // the stack writes the whole packet
      sent.push_back(std::move(packet));
    }
    ipstack_bridge::device::give_back_spent(sent);
    EXPECT_TRUE(std::ranges::all_of(sent, [](const auto& b) { return b.empty() && b.capacity() == 0; }));
    sent.clear();
  };
  round(0);
  const auto before = support::allocations();
  for (int i = 1; i <= 200; ++i) round(i);
  EXPECT_EQ(support::allocations() - before, 0u);
  EXPECT_TRUE(all_zero) << "a reused buffer showed the bytes of the packet it held before";

  // The bounds, on a thread of its own (whose list starts empty).
  std::thread([] {
    std::vector<std::vector<std::uint8_t>> many(ipstack_bridge::device::kSpentBuffers + 10,
                                                std::vector<std::uint8_t>(100, 1));
    many.emplace_back(PacketPool::kReadRoom, 2);  // a read's room: never kept
    ipstack_bridge::device::give_back_spent(many);
    std::size_t kept = 0;
    for (const auto& b : many) kept += b.capacity() == 0 ? 1 : 0;
    EXPECT_EQ(kept, ipstack_bridge::device::kSpentBuffers);
    EXPECT_EQ(many.back().size(), PacketPool::kReadRoom) << "a buffer not kept is left as it was";
  }).join();
}

// The device side's packets into a built stack: the sink copies each into a buffer of the stack's
// pool, which the TCP part's packets were given back to, so a steady stream of them allocates
// nothing, and each packet the TCP part takes holds its own bytes alone, whatever its buffer held.
TEST(PacketSink, PacketsWrittenInReuseTheBuffersTheStackGaveBack) {
  auto options = ipstack_bridge::stack::default_options();
  options.enable_tcp = true;
  auto built = ipstack_bridge::stack::build(std::move(options));
  ASSERT_TRUE(built);
  auto& sink = built->stack.sink;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(1500);
  int wrong = 0;
  auto round = [&](int i) {
    // A TCP packet's IPv4 header (the sink reads it), then bytes that tell the round.
    const std::size_t payload = 1 + static_cast<std::size_t>(i * 53) % 1400;
    const auto ip = wire::IpRepr::make(wire::Ipv4Address{{10, 0, 0, 2}}, wire::Ipv4Address{{10, 0, 0, 1}},
                                       wire::IpProtocol::Tcp, payload, 64);
    bytes.assign(ip.buffer_len(), static_cast<std::uint8_t>(i));
    ip.emit(std::span(bytes).first(ip.header_len()), wire::ChecksumModes{});
    ASSERT_TRUE(sink.start_send(sink.take(bytes)));
    ASSERT_TRUE(*sink.poll_flush());
    auto taken = built->tcp->runner.queue.try_receive();
    ASSERT_TRUE(taken);
    wrong += std::equal(taken->begin(), taken->end(), bytes.begin(), bytes.end()) ? 0 : 1;
    built->stack.stream.recycle(std::move(*taken));  // as the TCP part gives a read packet back
  };
  round(1);
  const auto before = support::allocations();
  for (int i = 0; i < 1000; ++i) round(i);
  EXPECT_EQ(support::allocations() - before, 0u);
  EXPECT_EQ(wrong, 0);
}


// A device's UDP datagram is read out of the packet that carried it: its payload takes the
// packet's buffer (moved to its front) and, given back once sent, is the buffer the sink's next
// packet is copied into, so the steady state allocates nothing; each payload holds its own bytes
// only. A packet of a device's read room keeps its room: the payload is copied out of it.
TEST(UdpDatagramReader, APayloadTakesItsPacketsBufferAndGoesBackToThePool) {
  auto options = ipstack_bridge::stack::default_options();
  options.enable_udp = true;
  auto built = ipstack_bridge::stack::build(std::move(options));
  ASSERT_TRUE(built);
  auto& sink = built->stack.sink;
  auto& reader = built->udp->reader;
  const wire::IpEndpoint device{wire::Ipv4Address{{10, 0, 0, 2}}, 5000};
  const wire::IpEndpoint remote{wire::Ipv4Address{{198, 51, 100, 7}}, 9};
  auto packet_of = [&](std::size_t length, std::uint8_t fill) {
    ipstack_bridge::udp::Datagram d{std::vector<std::uint8_t>(length, fill), device, remote};
    std::vector<std::uint8_t> bytes(ipstack_bridge::udp::reply_length(d));
    ipstack_bridge::udp::build_reply(d, bytes);
    return bytes;
  };
  const auto small = packet_of(64, 0xab), large = packet_of(1200, 0xcd);
  const std::vector<std::uint8_t> small_payload(64, 0xab), large_payload(1200, 0xcd);
  bool intact = true;
  auto round = [&](const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& payload) {
    ASSERT_TRUE(sink.start_send(sink.take(bytes)));
    ASSERT_TRUE(sink.poll_flush());
    auto d = reader.try_next();
    ASSERT_TRUE(d);
    intact = intact && d->payload == payload && d->source == device && d->destination == remote;
    reader.give_back(std::move(d->payload));
  };
  round(large, large_payload);
  const auto before = support::allocations();
  for (int i = 0; i < 500; ++i) {
    if (i % 2 == 0) {
      round(small, small_payload);
    } else {
      round(large, large_payload);
    }
  }
  EXPECT_EQ(support::allocations() - before, 0u);
  EXPECT_TRUE(intact);

  // A read-room packet: the datagram is a copy, and the packet goes back to the room's buffers.
  auto room = ipstack_bridge::device::PacketPool(1).take_for_read(small.size());
  std::copy(small.begin(), small.end(), room.begin());
  room.resize(small.size());
  ASSERT_TRUE(sink.start_send(std::move(room)));
  ASSERT_TRUE(sink.poll_flush());
  auto d = reader.try_next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, small_payload);
  EXPECT_LT(d->payload.capacity(), ipstack_bridge::device::PacketPool::kReadRoom);
}

}  // namespace ipstack_alloc_device_test
