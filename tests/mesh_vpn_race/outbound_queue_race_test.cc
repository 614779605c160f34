// The outbound queue with its three users on three threads (insert, select, retire) and a stop
// racing the last retirements; run under ThreadSanitizer by scripts/test.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "mesh_vpn/service/sender/queue.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn_race_outbound_queue_test {

using mesh_vpn::service::sender::QueuedPacket;
using mesh_vpn::service::sender::SelectedBatch;
using mesh_vpn::service::sender::VpnOutboundQueue;
namespace flow_queue = mesh_vpn::service::sender::flow_queue;

// A million packets pass from an inserter to the queue, from there in batches through a selector
// to a deque, and on to a retirer that marks most batches delivered. A stop is then set against
// the last retirements. Once the threads have ended, the queue's own counters and the delivered
// tally must add up to exactly the number inserted.
TEST(OutboundQueueRace, EveryOfferedPacketIsAccountedForOnce) {
  constexpr std::uint64_t kPackets = 1'000'000;
  auto runtime = mesh_vpn::status::VpnRuntimeState::create();
  auto queue = VpnOutboundQueue::create(1500).value();
  std::vector<mesh_vpn::service::sender::SharedBytes> destinations;
  for (std::uint8_t d = 0; d < 24; ++d) destinations.push_back(std::make_shared<const std::vector<std::uint8_t>>(32, d));

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::unique_ptr<SelectedBatch>> handed;
  std::atomic<bool> inserting{true}, selecting{true};
  std::atomic<std::uint64_t> delivered{0};

  std::thread inserter([&] {
    std::vector<std::uint8_t> bytes(60, 0);
    bytes[0] = 0x45;
    for (std::uint64_t i = 0; i < kPackets; ++i) {
      QueuedPacket p;
      p.data = bytes;
      p.data[1] = static_cast<std::uint8_t>(i % 3 == 0 ? 2 : 0);  // some ECN-capable
      p.enqueued_at = std::chrono::steady_clock::now();
      p.destination = destinations[i % destinations.size()];
      // 97 and 24 share no factor, so a pair of source port and destination comes back only after
      // 2,328 packets, which spreads the load over many flows.
      p.flow.ports = {{static_cast<std::uint16_t>(i % 97), 53}};
      p.flow.source = boost::asio::ip::make_address("10.0.0.2");
      p.flow.destination = boost::asio::ip::make_address("10.0.0.1");
      p.traffic_class = static_cast<std::uint8_t>(i % 5 == 0);
      // Every insert has to succeed, even with the queue at its limit: packets dropped for room
      // show in the snapshot's counters and not as an error here.
      ASSERT_TRUE(flow_queue::insert(*queue, std::move(p)));
    }
    inserting = false;
  });
  std::thread selector([&] {
    // The selector may leave packets behind when the inserter ends; the sum at the end finds them
    // among the queued or cancelled ones.
    while (inserting.load()) {
      for (std::uint8_t cls : {0, 1}) {
        auto batch = flow_queue::select_batch(queue, cls, runtime);
        ASSERT_TRUE(batch);
        if (!*batch) continue;
        std::lock_guard lock(mutex);
        handed.push_back(std::move(*batch));
        ready.notify_one();
      }
    }
    selecting = false;
    ready.notify_one();
  });
  std::thread retirer([&] {
    std::uint64_t n = 0;
    for (;;) {
      std::unique_ptr<SelectedBatch> batch;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !handed.empty() || !selecting.load(); });
        // Reached with an empty deque only after the selector has finished, so batches handed over
        // late are still retired.
        if (handed.empty()) break;
        batch = std::move(handed.front());
        handed.pop_front();
      }
      // Batches 4, 8, 12 and so on keep delivered unset. Each batch is retired when its pointer
      // leaves scope at the end of the pass, after the mutex has been released.
      if (++n % 4 != 0) {  // one in four is lost on its way
        batch->delivered = true;
        delivered += batch->slots.size();
      }
    }
  });

  inserter.join();
  selector.join();
  // The stop races the retirement of the batches still handed over.
  std::thread stopper([&] { queue->stop(); });
  retirer.join();
  stopper.join();

  auto s = queue->snapshot().value();
  // Each batch has been destroyed by now, so no packet may still count as selected.
  EXPECT_EQ(s.selected_packets, 0u);
  EXPECT_EQ(kPackets, s.queued_packets + s.selected_packets + s.overlimit_drops + s.codel_drops +
                          s.cancelled_packets + delivered.load() + s.selected_drops);
  EXPECT_GT(delivered.load(), 0u);
  EXPECT_LE(s.peak_packets, 512u);
}

}  // namespace mesh_vpn_race_outbound_queue_test
