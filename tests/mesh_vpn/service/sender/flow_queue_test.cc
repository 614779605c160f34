#include "mesh_vpn/service/sender/flow_queue.h"

#include <cmath>
#include <deque>
#include <map>

#include <gtest/gtest.h>

#include "common/internet_checksum.h"
#include "common/log.h"
#include "common/rt/clock.h"
#include "mesh_vpn/service/sender/queue.h"
#include "mesh_vpn/status.h"

namespace service_sender_flow_queue_test {

using namespace std::chrono_literals;
using mesh_vpn::service::sender::QueuedPacket;
using mesh_vpn::service::sender::SelectedBatch;
using mesh_vpn::service::sender::SharedBytes;
using mesh_vpn::service::sender::VpnOutboundQueue;
namespace flow_queue = mesh_vpn::service::sender::flow_queue;
namespace ip = boost::asio::ip;

SharedBytes identity(std::uint8_t n) { return std::make_shared<const std::vector<std::uint8_t>>(32, n); }

// An IPv4 UDP packet of `size` bytes with a valid header checksum and the given ECN bits.
std::vector<std::uint8_t> udp4(std::size_t size, std::uint16_t sport, std::uint16_t dport, std::uint8_t ecn = 0) {
  if (size < 20) return std::vector<std::uint8_t>(size, 0x45);  // no room for a header
  std::vector<std::uint8_t> p(size, 0);
  p[0] = 0x45;
  p[1] = ecn & 3;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  p[12] = 10, p[15] = 2;
  p[16] = 10, p[19] = 1;
  if (size >= 28) {
    p[20] = static_cast<std::uint8_t>(sport >> 8), p[21] = static_cast<std::uint8_t>(sport);
    p[22] = static_cast<std::uint8_t>(dport >> 8), p[23] = static_cast<std::uint8_t>(dport);
  }
  common::write_ipv4_header_checksum(std::span(p).first(20));
  return p;
}

std::vector<std::uint8_t> ipv6(std::size_t size, std::uint8_t ecn) {
  std::vector<std::uint8_t> p(size, 0);
  p[0] = 0x60;
  p[1] = static_cast<std::uint8_t>((ecn & 3) << 4);
  p[6] = 17;
  return p;
}

struct Fixture {
  std::shared_ptr<common::rt::ManualClock> clock = std::make_shared<common::rt::ManualClock>();
  std::shared_ptr<mesh_vpn::status::VpnRuntimeState> runtime = mesh_vpn::status::VpnRuntimeState::create();
  std::shared_ptr<VpnOutboundQueue> queue;

  explicit Fixture(std::uint16_t mtu = 1500, std::size_t max_packet = 1500)
      : queue(VpnOutboundQueue::create(mtu, clock, max_packet).value()) {}

  QueuedPacket packet(const SharedBytes& to, std::uint16_t flow, std::size_t size = 100, std::uint8_t cls = 0) {
    return packet_bytes(to, flow, udp4(size, flow, 9), cls);
  }
  QueuedPacket packet_bytes(const SharedBytes& to, std::uint16_t flow, std::vector<std::uint8_t> bytes,
                            std::uint8_t cls = 0) {
    QueuedPacket p;
    p.data = std::move(bytes);
    p.enqueued_at = clock->now();
    p.destination = to;
    p.flow.ports = {{flow, 9}};
    p.flow.protocol = 17;
    p.flow.source = ip::make_address("10.0.0.2");
    p.flow.destination = ip::make_address("10.0.0.1");
    p.traffic_class = cls;
    return p;
  }
  std::uint64_t insert(QueuedPacket p) { return flow_queue::insert(*queue, std::move(p)).value(); }
  std::unique_ptr<SelectedBatch> select(std::uint8_t cls = 0) {
    return flow_queue::select_batch(queue, cls, runtime).value();
  }
  mesh_vpn::service::sender::QueueSnapshot stats() { return queue->snapshot().value(); }
};

TEST(OutboundQueue, MtuBoundsTheQueueAndItsPackets) {
  auto zero = VpnOutboundQueue::create(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "VPN queue MTU byte bound is invalid");
  Fixture f;
  EXPECT_EQ(f.queue->byte_bound(), 768'000u);

  struct Case {
    std::uint16_t mtu;
    std::size_t max_packet;
    std::size_t size;
    std::uint64_t dropped;
  };
  for (Case c : {Case{1500, 1500, 1501, 1}, Case{1500, 1500, 1500, 0}, Case{1400, 1500, 1401, 1},
                 Case{9000, 1500, 1501, 1}, Case{9000, 1500, 1500, 0}, Case{9000, 9000, 9000, 0},
                 Case{1500, 1500, 19, 1}, Case{1500, 1500, 20, 0}}) {
    Fixture g(c.mtu, c.max_packet);
    EXPECT_EQ(g.insert(g.packet(identity(1), 1, c.size)), c.dropped) << c.mtu << " " << c.size;
    EXPECT_EQ(g.stats().overlimit_drops, c.dropped);
    // A refused packet leaves the run going: the next one is taken.
    EXPECT_EQ(g.insert(g.packet(identity(1), 1, 100)), 0u);
  }
}

TEST(OutboundQueue, A513thPacketOfOneFlowDropsItsOldestSixtyFour) {
  Fixture f;
  auto a = identity(1);
  for (int i = 0; i < 512; ++i) {
    auto p = f.packet(a, 7);
    p.data[30] = static_cast<std::uint8_t>(i);  // numbered in the payload
    p.data[31] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_EQ(f.insert(std::move(p)), 0u);
  }
  EXPECT_EQ(f.insert(f.packet(a, 7)), 64u);
  auto s = f.stats();
  EXPECT_EQ(s.overlimit_drops, 64u);
  EXPECT_EQ(s.queued_packets, 449u);
  EXPECT_EQ(s.peak_packets, 512u);
  auto batch = f.select();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->packets.front()[30] | batch->packets.front()[31] << 8, 64);  // oldest first
}

TEST(OutboundQueue, AFullQueueOfOnePacketFlowsRefusesALargerNewFlowAndEvictsTheHighestBucketForAnEqualOne) {
  Fixture f;
  auto a = identity(1);
  for (std::uint16_t i = 0; i < 512; ++i) ASSERT_EQ(f.insert(f.packet(a, i, 40)), 0u);
  EXPECT_EQ(f.insert(f.packet(a, 1000, 41)), 1u);
  EXPECT_EQ(f.stats().queued_packets, 512u);
  EXPECT_EQ(f.insert(f.packet(a, 1001, 40)), 1u);  // bucket 1,022 (flow 511) gave its packet
  auto s = f.stats();
  EXPECT_EQ(s.overlimit_drops, 2u);
  EXPECT_EQ(s.queued_packets, 512u);
  EXPECT_EQ(s.active_buckets, 512u);
  // Flow 511 is gone and the new flow took its bucket: the new flow is served last, after 511
  // flows that arrived before it.
  std::vector<std::uint16_t> order;
  for (;;) {
    auto batch = f.select();
    if (!batch) break;
    for (const auto& p : batch->packets) order.push_back(static_cast<std::uint16_t>(p[20] << 8 | p[21]));
    batch->delivered = true;
  }
  ASSERT_EQ(order.size(), 512u);
  EXPECT_EQ(std::count(order.begin(), order.end(), 511), 0);
  EXPECT_EQ(order.back(), 1001);
}

TEST(OutboundQueue, AFlowOfTheOtherClassMakesRoomInTheFattestBucketOfAnyClass) {
  Fixture f;
  auto a = identity(1);
  for (std::uint16_t i = 0; i < 512; ++i) ASSERT_EQ(f.insert(f.packet(a, i, 40, 0)), 0u);
  EXPECT_EQ(f.insert(f.packet(a, 1, 40, 1)), 1u);  // no room: evicts a class-0 packet
  EXPECT_EQ(f.stats().active_buckets, 512u);
  auto dns = f.select(1);
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->traffic_class, 1);
  EXPECT_EQ(dns->packets.size(), 1u);
}

// The batch limits of one class: 16 destinations and 48 packets out, one packet kept in reserve
// for every further batch that could still start.
TEST(OutboundQueue, BatchLimitsFollowWhatIsOutstanding) {
  struct Case {
    const char* name;
    std::vector<std::size_t> out;  // sizes of the batches already out, one destination each
    std::size_t next;              // size of the next batch (0: none)
  };
  for (const Case& c : {Case{"none out", {}, 32}, Case{"10 in 2 batches", {5, 5}, 25},
                        Case{"35 in 3 batches", {32, 2, 1}, 1},
                        Case{"16 destinations", std::vector<std::size_t>(16, 1), 0}}) {
    Fixture f;
    std::vector<std::unique_ptr<SelectedBatch>> out;
    for (std::size_t i = 0; i < c.out.size(); ++i) {
      for (std::size_t k = 0; k < c.out[i]; ++k) f.insert(f.packet(identity(static_cast<std::uint8_t>(i)), 1, 40));
      out.push_back(f.select());
      ASSERT_TRUE(out.back()) << c.name;
      ASSERT_EQ(out.back()->packets.size(), c.out[i]) << c.name;
    }
    for (int k = 0; k < 40; ++k) f.insert(f.packet(identity(99), 1, 40));
    auto next = f.select();
    EXPECT_EQ(next ? next->packets.size() : 0, c.next) << c.name;
  }
}

TEST(OutboundQueue, LargePacketsStopBeforeTheBatchByteLimit) {
  Fixture f(9000, 9000);
  for (int k = 0; k < 10; ++k) f.insert(f.packet(identity(1), 1, 9000));
  auto batch = f.select();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->packets.size(), 5u);
  EXPECT_EQ(batch->ip_bytes, 45'000u);
}

TEST(OutboundQueue, DestinationsNeverShareABatchAndABusyDestinationWaitsForItsRetirement) {
  Fixture f;
  auto a = identity(1), b = identity(2);
  f.insert(f.packet(a, 1));
  f.insert(f.packet(b, 1));
  f.insert(f.packet(a, 2));
  auto first = f.select();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->destination, *a);
  EXPECT_EQ(first->packets.size(), 1u);  // b's bucket stands between a's two flows
  f.insert(f.packet(a, 3));               // a new flow of a parks while a's batch is out
  auto second = f.select();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->destination, *b);
  EXPECT_FALSE(f.select());               // only a is left, and a is busy
  auto notified = f.stats().notifications;
  first.reset();                          // a retires: its buckets return, new ones first
  EXPECT_EQ(f.stats().notifications, notified + 1);
  auto third = f.select();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third->destination, *a);
  ASSERT_EQ(third->packets.size(), 2u);
  EXPECT_EQ(third->packets[0][21], 2);
  EXPECT_EQ(third->packets[1][21], 3);
  // Retirement wakes the class only while packets of it are queued.
  notified = f.stats().notifications;
  second.reset();
  third.reset();
  EXPECT_EQ(f.stats().notifications, notified);
}

TEST(OutboundQueue, ASparseFlowIsServedAheadOfTheBulkFlowsOldTurn) {
  Fixture f;
  auto a = identity(1);
  for (int k = 0; k < 60; ++k) f.insert(f.packet(a, 1, 100));
  auto bulk = f.select();
  ASSERT_TRUE(bulk);
  EXPECT_EQ(bulk->packets.size(), 32u);  // alone, it takes its old-list turns back to back
  bulk.reset();
  f.insert(f.packet(a, 2, 100));
  auto next = f.select();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->packets.front()[21], 2);
}

TEST(OutboundQueue, RetirementCountsUndeliveredBatchesAsDrops) {
  Fixture f;
  for (int k = 0; k < 3; ++k) f.insert(f.packet(identity(1), 1));
  for (int k = 0; k < 2; ++k) f.insert(f.packet(identity(2), 1));
  auto delivered = f.select();
  auto lost = f.select();
  ASSERT_TRUE(delivered && lost);
  delivered->delivered = true;
  f.clock->advance(3ms);
  delivered.reset();
  lost.reset();
  auto s = f.stats();
  EXPECT_EQ(s.selected_drops, 2u);
  EXPECT_EQ(s.selected_packets, 0u);
  EXPECT_EQ(s.selected_bytes, 0u);
  EXPECT_EQ(s.selected_residence.count, 2u);
  EXPECT_EQ(s.selected_residence.max_nanoseconds, 3'000'000u);
  EXPECT_EQ(f.runtime->snapshot().dropped_packets, 2u);
}

TEST(OutboundQueue, ResidenceBucketsByBitLength) {
  mesh_vpn::service::sender::ResidenceSnapshot r;
  r.record(0ns);
  r.record(1ns);
  r.record(1000ns);
  EXPECT_EQ(r.logarithmic_nanoseconds[0], 1u);
  EXPECT_EQ(r.logarithmic_nanoseconds[1], 1u);
  EXPECT_EQ(r.logarithmic_nanoseconds[10], 1u);
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.nanoseconds, 1001u);
  EXPECT_EQ(r.max_nanoseconds, 1000u);
}

TEST(OutboundQueue, StopAndCloseDiscardEverythingAndRefuseFurtherPackets) {
  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("info"), {capture});
  for (bool close : {false, true}) {
    Fixture f;
    for (int k = 0; k < 5; ++k) f.insert(f.packet(identity(1), static_cast<std::uint16_t>(k)));
    auto out = f.select();
    ASSERT_TRUE(out);
    for (int k = 0; k < 3; ++k) f.insert(f.packet(identity(2), 1));
    if (close) {
      ASSERT_TRUE(f.queue->close(*f.runtime));
      EXPECT_EQ(f.runtime->snapshot().dropped_packets, 3u);  // counted as activity
    } else {
      f.queue->stop();
      EXPECT_TRUE(capture->contains("VPN outbound queue stopped"));
    }
    EXPECT_TRUE(f.queue->is_stopped().value());
    EXPECT_EQ(f.insert(f.packet(identity(1), 1)), 1u);
    EXPECT_FALSE(f.select());
    auto s = f.stats();
    EXPECT_EQ(s.cancelled_packets, 4u);
    EXPECT_EQ(s.queued_packets, 0u);
    EXPECT_EQ(s.active_buckets, 0u);
    // The batch that was out still retires.
    auto notified = s.notifications;
    out.reset();
    EXPECT_EQ(f.stats().selected_packets, 0u);
    EXPECT_EQ(f.stats().notifications, notified);
  }
  auto records = capture->records();
  auto stopped = std::find_if(records.begin(), records.end(),
                              [](const auto& r) { return r.message == "VPN outbound queue stopped"; });
  ASSERT_NE(stopped, records.end());
  EXPECT_EQ(stopped->target, "mesh_vpn::service::sender::queue");
  ASSERT_NE(stopped->field("queue"), nullptr);
  EXPECT_EQ(stopped->field("queue")->rfind("QueueSnapshot { queued_packets: 0, queued_bytes: 0, selected_packets: 5,", 0), 0u)
      << *stopped->field("queue");
  common::log::install(*common::log::Filter::parse("off"), {});
}

// A standing queue of one bulk flow: every packet has waited 20 ms, the queue holds many MTUs;
// one batch of 32 is selected and retired every step. Records when CoDel dropped or marked.
struct StandingQueue {
  Fixture f;
  std::function<std::vector<std::uint8_t>()> make;
  std::function<void(const SelectedBatch&)> inspect = [](const SelectedBatch&) {};
  std::vector<double> event_ms;  // since the first dequeue above target

  void run(std::chrono::nanoseconds step, std::chrono::nanoseconds length) {
    auto a = identity(1);
    auto start = f.clock->now();
    auto offer = [&](int n) {
      for (int k = 0; k < n; ++k) {
        auto p = f.packet_bytes(a, 1, make());
        p.enqueued_at = f.clock->now() - 20ms;
        f.insert(std::move(p));
      }
    };
    offer(100);
    std::uint64_t seen = 0;
    for (auto t = 0ns; t < length; t += step) {
      offer(32);
      auto batch = f.select();
      ASSERT_TRUE(batch);
      inspect(*batch);
      batch->delivered = true;
      auto s = f.stats();
      for (; seen < s.codel_drops + s.ecn_marks; ++seen) {
        event_ms.push_back(std::chrono::duration<double, std::milli>(f.clock->now() - start).count());
      }
      batch.reset();
      f.clock->advance(step);
    }
  }

  // 100 ms after the first dequeue above target, then 100 / sqrt(n) ms apart.
  void expect_control_law() {
    ASSERT_GE(event_ms.size(), 5u);
    double at = 100;
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_NEAR(event_ms[i], at, 0.11) << "event " << i;
      at += 100 / std::sqrt(static_cast<double>(i + 1));
    }
  }
};

TEST(OutboundQueue, CodelDropsNotEctPacketsAtTheControlLawsPace) {
  StandingQueue q;
  q.make = [] { return udp4(100, 1, 9); };
  q.run(100us, 420ms);
  q.expect_control_law();  // 100, 200, 270.7, 328.4, 378.4 ms
  EXPECT_EQ(q.f.stats().ecn_marks, 0u);
  EXPECT_EQ(q.f.runtime->snapshot().dropped_packets, q.f.stats().codel_drops);
}

TEST(OutboundQueue, CodelMarksEcnCapablePacketsInsteadOfDroppingThem) {
  for (bool v6 : {false, true}) {
    StandingQueue q;
    q.make = [v6] { return v6 ? ipv6(100, 2) : udp4(100, 1, 9, 2); };  // ECT(0)
    std::size_t marked = 0;
    q.inspect = [&](const SelectedBatch& batch) {
      for (const auto& p : batch.packets) {
        if (v6) {
          marked += (p[1] & 0x30) == 0x30;
        } else {
          marked += (p[1] & 3) == 3;
          EXPECT_EQ(common::internet_sum(std::span(p).first(20)), 0xFFFF);  // marked or not
        }
      }
    };
    q.run(100us, 420ms);
    q.expect_control_law();
    auto s = q.f.stats();
    EXPECT_EQ(s.codel_drops, 0u) << v6;
    EXPECT_EQ(marked, s.ecn_marks) << v6;
    EXPECT_EQ(q.f.runtime->snapshot().dropped_packets, 0u);
  }
}

// Marking follows the IPv4 header checksum incrementally: the header it leaves equals the same
// header with the bits set and its checksum summed afresh, also where the old or the new
// checksum is a zero of one's complement (0x0000, or 0xFFFF as some senders write it), with
// options, with DSCP bits beside the ECN field and with CE already set.
TEST(OutboundQueue, MarkingUpdatesTheHeaderChecksumAsAFullRecomputationWould) {
  enum class Edge { None, NewSumsToZero, OldSumsToZero, OldWrittenAsNegativeZero };
  struct Case {
    const char* name;
    std::uint8_t tos;
    std::size_t words;
    Edge edge;
  };
  const Case cases[] = {
      {"ECT(0)", 0x02, 5, Edge::None},
      {"ECT(1)", 0x01, 5, Edge::None},
      {"CE already", 0x03, 5, Edge::None},
      {"DSCP EF with ECT(0)", 0xB8 | 0x02, 5, Edge::None},
      {"one option word", 0x02, 6, Edge::None},
      {"the longest header", 0x01, 15, Edge::None},
      {"new checksum 0x0000", 0x02, 5, Edge::NewSumsToZero},
      {"old checksum 0x0000", 0x02, 5, Edge::OldSumsToZero},
      {"old checksum 0xFFFF", 0x02, 5, Edge::OldWrittenAsNegativeZero},
      {"old checksum 0xFFFF with options", 0x01, 7, Edge::OldWrittenAsNegativeZero},
  };
  const auto sum_without_checksum = [](std::vector<std::uint8_t> h) {
    h[10] = h[11] = 0;
    return common::internet_sum(h);
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> p = udp4(c.words * 4 + 8, 7, 9);
    p[0] = static_cast<std::uint8_t>(0x40 | c.words);
    p[1] = c.tos;
    for (std::size_t i = 20; i < c.words * 4; ++i) p[i] = static_cast<std::uint8_t>(0x11 * i);
    // The identification word steers the header's sum onto the edge.
    for (std::uint32_t id = 0; c.edge != Edge::None && id <= 0xFFFF; ++id) {
      p[4] = static_cast<std::uint8_t>(id >> 8), p[5] = static_cast<std::uint8_t>(id);
      auto marked = p;
      marked[1] |= 3;
      const auto h = std::span(c.edge == Edge::NewSumsToZero ? marked : p).first(c.words * 4);
      if (sum_without_checksum({h.begin(), h.end()}) == 0xFFFF) break;
    }
    const auto header = std::span(p).first(c.words * 4);
    common::write_ipv4_header_checksum(header);
    if (c.edge == Edge::OldSumsToZero) {
      ASSERT_EQ(p[10] << 8 | p[11], 0x0000) << c.name;
    }
    if (c.edge == Edge::OldWrittenAsNegativeZero) {
      ASSERT_EQ(p[10] << 8 | p[11], 0x0000) << c.name;
      p[10] = p[11] = 0xFF;
      ASSERT_EQ(common::internet_sum(header), 0xFFFF) << c.name;  // still a valid header
    }
    auto expected = p;
    expected[1] |= 3;
    common::write_ipv4_header_checksum(std::span(expected).first(c.words * 4));
    if (c.edge == Edge::NewSumsToZero) {
      ASSERT_EQ(expected[10] << 8 | expected[11], 0x0000) << c.name;
    }
    if (c.tos == 0x03) expected = p;  // nothing to change, the checksum included

    ASSERT_TRUE(flow_queue::mark_congestion(p)) << c.name;
    EXPECT_EQ(p, expected) << c.name;
    EXPECT_EQ(common::internet_sum(header), 0xFFFF) << c.name;
  }
}

// A drain that selects every 0.5 ms and retires at 6 MB/s, four bulk flows offering twice that and
// a sparse flow to another destination: the bulk flows share the link evenly and the sparse
// packets barely wait.
TEST(OutboundQueue, GeneratedLoadSharesFairlyAndKeepsSparseWaitsShort) {
  Fixture f;
  auto bulk_to = identity(1), sparse_to = identity(2);
  constexpr double kLinkBytesPerNs = 6e6 / 1e9;
  struct Out {
    std::unique_ptr<SelectedBatch> batch;
    std::chrono::steady_clock::time_point done;
  };
  std::deque<Out> link;
  auto link_free = f.clock->now();
  std::map<std::uint16_t, std::uint64_t> bytes_by_flow;
  std::chrono::nanoseconds worst_sparse{0};
  std::size_t sparse_seen = 0;
  const auto step = 500us;
  for (auto t = 0ns; t < 10s; t += step) {
    auto now = f.clock->now();
    // Each bulk flow offers 3 MB/s: one 1,500-byte packet every 0.5 ms.
    for (std::uint16_t flow = 1; flow <= 4; ++flow) f.insert(f.packet(bulk_to, flow, 1500));
    if ((t / step) % 40 == 0) {  // 50 packets a second
      auto p = f.packet(sparse_to, 77, 200);
      f.insert(std::move(p));
    }
    while (!link.empty() && link.front().done <= now) {
      link.front().batch->delivered = true;
      link.pop_front();
    }
    for (std::uint8_t cls : {0, 1}) {
      while (auto batch = f.select(cls)) {
        for (const auto& p : batch->packets) {
          auto flow = static_cast<std::uint16_t>(p[20] << 8 | p[21]);
          bytes_by_flow[flow] += p.size();
          if (flow == 77) {
            ++sparse_seen;
            worst_sparse = std::max(worst_sparse, std::chrono::nanoseconds(batch->selected_at - batch->oldest_enqueued_at));
          }
        }
        link_free = std::max(link_free, now) +
                    std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(batch->ip_bytes) / kLinkBytesPerNs));
        link.push_back(Out{std::move(batch), link_free});
      }
    }
    f.clock->advance(step);
  }
  std::uint64_t bulk_total = 0;
  for (std::uint16_t flow = 1; flow <= 4; ++flow) bulk_total += bytes_by_flow[flow];
  for (std::uint16_t flow = 1; flow <= 4; ++flow) {
    double share = static_cast<double>(bytes_by_flow[flow]) / static_cast<double>(bulk_total);
    EXPECT_NEAR(share, 0.25, 0.02) << "flow " << flow;
  }
  EXPECT_GE(sparse_seen, 499u);
  EXPECT_LT(worst_sparse, 1ms);
  auto s = f.stats();
  EXPECT_LE(s.peak_packets, 512u);
  EXPECT_LE(s.peak_bytes, 768'000u);
  EXPECT_GT(s.overlimit_drops + s.codel_drops, 0u);  // the offer was twice the link
}

}  // namespace service_sender_flow_queue_test
