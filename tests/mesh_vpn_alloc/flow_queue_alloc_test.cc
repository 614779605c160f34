// The outbound flow queue costs no allocation per packet once warm: a packet offered, selected
// into a batch and the batch retired, whether the destination's flow empties between packets (a
// ping-pong: its bucket and its destination's entry come and go each time) or a packet waits
// parked behind its destination's batch in flight. The packets' own buffers are made before the
// count. Counted with the replaced global operator new (this executable alone) and, under the
// address sanitizer, every allocation of the thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "common/rt/clock.h"
#include "mesh_vpn/service/sender/flow_queue.h"
#include "mesh_vpn/service/sender/queue.h"
#include "mesh_vpn/status.h"
#include "support/allocation_counter.h"

namespace mesh_vpn::service::sender {
namespace flow_queue_alloc_test {

using Bytes = std::vector<std::uint8_t>;

struct Row {
  const char* name;
  int packets_per_round;  // offered before the first batch retires: from the second on, parked
  friend void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
};

class FlowQueueAllocations : public ::testing::TestWithParam<Row> {};

TEST_P(FlowQueueAllocations, APacketThroughTheQueueAllocatesNothingOnceWarm) {
  constexpr int kWarmUp = 500, kCounted = 5'000;
  const int per_round = GetParam().packets_per_round;
  auto clock = std::make_shared<common::rt::ManualClock>();
  auto runtime = status::VpnRuntimeState::create();
  auto queue = VpnOutboundQueue::create(1500, clock).value();
  const SharedBytes to = std::make_shared<const Bytes>(32, 7);
  const auto source = boost::asio::ip::make_address("10.0.0.2");
  const auto destination = boost::asio::ip::make_address("10.0.0.1");

  std::vector<QueuedPacket> packets(static_cast<std::size_t>((kWarmUp + kCounted) * per_round));
  for (auto& p : packets) {
    p.data = Bytes(64, 0x45);
    p.destination = to;
    p.flow.ports = {{4000, 7}};
    p.flow.protocol = 17;
    p.flow.source = source;
    p.flow.destination = destination;
  }

  std::atomic<std::uint64_t> tally{0}, every{0};
  support::count_thread_into(&tally, &every);
  std::uint64_t before = 0, before_every = 0, selected = 0;
  std::size_t next = 0;
  for (int round = 0; round < kWarmUp + kCounted; ++round) {
    if (round == kWarmUp) {
      before = support::allocations();
      before_every = every.load();
    }
    packets[next].enqueued_at = clock->now();
    ASSERT_EQ(flow_queue::insert(*queue, std::move(packets[next++])).value(), 0u);
    auto batch = flow_queue::select_batch(queue, 0, runtime).value();
    ASSERT_NE(batch, nullptr);
    // The rest arrive while the destination's batch is out: they wait parked.
    for (int i = 1; i < per_round; ++i) {
      packets[next].enqueued_at = clock->now();
      ASSERT_EQ(flow_queue::insert(*queue, std::move(packets[next++])).value(), 0u);
      ASSERT_EQ(flow_queue::select_batch(queue, 0, runtime).value(), nullptr);
    }
    for (;;) {
      selected += batch->packets.size();
      batch->delivered = true;
      batch.reset();
      batch = flow_queue::select_batch(queue, 0, runtime).value();
      if (!batch) break;
    }
  }
  const std::uint64_t allocated = support::allocations() - before;
  const std::uint64_t allocated_every = every.load() - before_every;
  support::count_thread_into(nullptr);

  EXPECT_EQ(selected, packets.size());
  const auto snapshot = queue->snapshot().value();
  EXPECT_EQ(snapshot.queued_packets, 0u);
  EXPECT_EQ(snapshot.selected_packets, 0u);
  EXPECT_EQ(snapshot.selected_drops + snapshot.overlimit_drops + snapshot.codel_drops, 0u);
  EXPECT_EQ(allocated, 0u);
  if (support::counts_every_allocation()) {
    EXPECT_EQ(allocated_every, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Rounds, FlowQueueAllocations,
                         ::testing::Values(Row{"OneAtATime", 1}, Row{"OthersParkedBehindTheBatchInFlight", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace flow_queue_alloc_test
}  // namespace mesh_vpn::service::sender
