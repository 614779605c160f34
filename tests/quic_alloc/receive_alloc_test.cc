// The receive path in steady state allocates nothing per datagram: the endpoint receives into its
// pool of buffers and hands each batch on as a view of it, and the channels to the connections
// reuse their queues. Counted with the replaced global operator new (this executable alone).
#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "quic/runtime/connection_fixture.h"
#include "quic/runtime/endpoint.h"
#include "quic/runtime/runtime/channel.h"
#include "support/allocation_counter.h"

namespace quic_alloc_receive_alloc_test {

using namespace quic_runtime_test;
using quic::runtime::Endpoint;

TEST(SteadyState, ChannelSendsAndTakesWithoutAllocating) {
  struct Message {
    quic::core::Bytes bytes;
    std::uint64_t sequence = 0;
  };
  auto [tx, rx] = rt::unbounded_channel<Message>();
  rt::WakeSignal signal;
  const rt::Waker waker = signal.waker();
  const auto payload = quic::core::Bytes::copy_of(std::string_view("datagram"));
  std::uint64_t sent = 0, taken = 0;
  // Bursts of up to 64 messages, then everything taken: the queues grow to the largest burst
  // once and are reused from then on.
  auto round = [&](std::uint64_t burst) {
    for (std::uint64_t i = 0; i < burst; ++i) ASSERT_TRUE(tx.send(Message{payload, sent++}));
    std::optional<Message> message;
    while (rx.poll_recv(waker, message) == rt::Received::Message) {
      ASSERT_EQ(message->sequence, taken++);  // in order across the swaps
      message.reset();
    }
  };
  for (std::uint64_t r = 0; r < 200; ++r) round(r % 65);
  const auto before = support::allocations();
  for (std::uint64_t r = 0; r < 10'000; ++r) round(r % 65);
  EXPECT_EQ(support::allocations() - before, 0u);
  EXPECT_EQ(taken, sent);
}

// A flood of single-datagram batches (short-header packets of no connection, which the endpoint
// drops) through the endpoint's receive loop.
TEST(SteadyState, TheEndpointReceivesIntoItsPoolWithoutAllocatingPerDatagram) {
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "quic-alloc", .worker_threads = 2}).value();
  auto adapter = std::make_shared<rt::RuntimeAdapter>(runtime->executor());
  auto socket = std::make_shared<ScriptedSocket>();
  auto config = core::EndpointConfig::defaults();
  config.min_reset_interval = std::chrono::hours(1);  // no answers after the first
  auto endpoint = Endpoint::create(std::move(config), nullptr, socket, adapter);
  ASSERT_TRUE(endpoint) << endpoint.error().text();

  std::array<std::uint8_t, 1200> datagram{};
  for (std::size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<std::uint8_t>(i * 7);
  datagram[0] = 0x40;
  std::atomic<std::uint64_t> received = 0;
  socket->flood([&received, &datagram](std::span<const std::span<std::uint8_t>> buffers,
                                       std::span<quic::udp::ReceiveMeta> meta) -> rt::Result<std::size_t> {
    std::memcpy(buffers[0].data(), datagram.data(), datagram.size());
    meta[0] = quic::udp::ReceiveMeta{.source = core::SocketAddress::v4({127, 0, 0, 1}, 5000), .len = datagram.size(),
                                     .stride = datagram.size()};
    received.fetch_add(1, std::memory_order_relaxed);
    return 1;
  });
  ASSERT_TRUE(eventually([&] { return received.load() > 2'000; }));
  const auto before = support::allocations();
  const auto from = received.load();
  ASSERT_TRUE(eventually([&] { return received.load() > from + 20'000; }, 60s));
  const auto allocated = support::allocations() - before;
  const auto datagrams = received.load() - from;
  socket->flood(nullptr);
  // Copying each batch out would cost two allocations a datagram, and each wake-up of the driver
  // (its work limiter yields every cycle) one or two before its waits reused their records.
  EXPECT_EQ(allocated, 0u) << allocated << " allocations for " << datagrams << " datagrams";
  {
    auto& inner = *endpoint->inner();
    std::lock_guard lock(inner.mutex);
    EXPECT_LE(inner.state.recv.recv_buffers.buffers(), 2u);
    EXPECT_EQ(inner.state.recv.recv_buffers.copies(), 0u);
  }
  { auto gone = std::move(*endpoint); }
  runtime->shutdown(std::chrono::seconds(5));
}

}  // namespace quic_alloc_receive_alloc_test
