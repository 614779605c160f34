// The delivery-rate model: the record table and its handles, the target budget, rounds and the
// full-pipe test, the initial window, and the socket hooks through the segment harness (delivered
// bytes, rate and RTT samples, retransmission counters, D-SACK reports, sequence errors).
#include <gtest/gtest.h>

#include "ipstack/socket/tcp/delivery/record.h"
#include "ipstack/tcp_harness.h"

namespace ipstack_tcp_delivery_test {

namespace tcp = ipstack::socket::tcp;
namespace delivery = ipstack::socket::tcp::delivery;
namespace wire = ipstack::wire;
using delivery::DeliveryError;
using delivery::DeliveryRecord;
using delivery::DeliveryRecordTable;
using ipstack::base::Instant;
using ipstack::base::kMillisecond;
using ipstack::base::kSecond;
using ipstack_test::TcpHarness;

std::vector<std::uint8_t> bytes(std::size_t n) { return std::vector<std::uint8_t>(n, 0x5a); }

TEST(DeliveryModel, TargetFromBandwidthAndMinimumRtt) {
  struct Case {
    const char* name;
    bool startup;
    std::uint64_t byte_cap;
    std::uint64_t startup_window;
    std::uint64_t agg;
    std::uint64_t target;
  };
  const Case cases[] = {
      {"cruise: max(bdp + 49,152, 98,304)", false, 1 << 20, 0, 0, 98'304},
      {"cruise capped by the byte cap", false, 50'000, 0, 0, 50'000},
      // extra = min(60,000, bdp 25,000, 30 ms of bandwidth 37,500)
      {"cruise with aggregation: extra at most one bdp", false, 1 << 20, 0, 60'000, 25'000 + 25'000 + 49'152},
      {"startup: two bdp, then the startup window", true, 1 << 20, 300'000, 0, 2 * 25'000 + 49'152},
      {"startup window below it", true, 1 << 20, 20'000, 0, 20'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryRecord r;
    r.bandwidth = 1'250'000;
    r.min_rtt = 20 * kMillisecond;
    r.startup = c.startup;
    r.byte_cap = c.byte_cap;
    r.initial_window = 14'600;
    r.startup_window = c.startup_window;
    r.agg_slot = {c.agg, 0, 0};
    EXPECT_EQ(delivery::bdp(r), 25'000u);
    delivery::recompute_target(r);
    EXPECT_EQ(r.target_bytes, c.target);
  }
  // Frozen growth never raises the target.
  DeliveryRecord frozen;
  frozen.bandwidth = 1'250'000;
  frozen.min_rtt = 20 * kMillisecond;
  frozen.startup = false;
  frozen.byte_cap = 1 << 20;
  frozen.growth_frozen = true;
  frozen.target_bytes = 70'000;
  delivery::recompute_target(frozen);
  EXPECT_EQ(frozen.target_bytes, 70'000u);
}

TEST(DeliveryModel, StartupEndsInTheThirdRoundWithoutQuarterGrowth) {
  DeliveryRecord r;
  r.full_bw = 100;
  for (std::uint64_t bw : {100u, 110u}) {
    r.bandwidth = bw;
    delivery::start_round(r, false);
    EXPECT_TRUE(r.startup) << bw;
  }
  r.bandwidth = 120;
  delivery::start_round(r, false);
  EXPECT_FALSE(r.startup);
  EXPECT_EQ(r.round_count, 3u);
  // 25 % growth restarts the count; an app-limited round does not count.
  DeliveryRecord g;
  g.full_bw = 100;
  g.bandwidth = 110;
  delivery::start_round(g, false);
  g.bandwidth = 125;
  delivery::start_round(g, false);
  EXPECT_EQ(g.full_bw, 125u);
  EXPECT_EQ(g.full_bw_count, 0);
  delivery::start_round(g, true);
  EXPECT_EQ(g.full_bw_count, 0);
}

TEST(DeliveryRecordTable, HandlesCapacityReleaseAndStaleness) {
  DeliveryRecordTable table(2);
  auto a = table.new_record(1 << 20, Instant{});
  auto b = table.new_record(1 << 20, Instant{});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(table.new_record(1 << 20, Instant{}).error(), DeliveryError::Capacity);

  // The initial window: 10 × MSS unless 14,600 is larger and 2 × MSS below it.
  for (auto [mss, window] : {std::pair{1460u, 14'600u}, std::pair{536u, 5'360u}, std::pair{9000u, 18'000u}}) {
    auto s = table.update_and_snapshot(*a, Instant{}, 0, 1 << 20, ipstack::base::Duration{}, std::nullopt, mss);
    ASSERT_TRUE(s);
    EXPECT_EQ(table.find(*a)->initial_window, window) << mss;
    EXPECT_EQ(s->target_bytes, 14'600u) << "the startup window keeps the first initial window";
  }

  table.resolve(*a)->outstanding = 10;
  EXPECT_EQ(table.release(*a).error(), DeliveryError::Accounting);
  EXPECT_TRUE(table.find(*a));
  table.resolve(*a)->outstanding = 0;
  ASSERT_TRUE(table.release(*a));
  EXPECT_FALSE(table.first_error());
  // The old handle: StaleGroup, recorded by the group operations but not by release.
  EXPECT_EQ(table.release(*a).error(), DeliveryError::StaleGroup);
  EXPECT_FALSE(table.first_error());
  EXPECT_EQ(table.add_inflight_hint(*a, 5).error(), DeliveryError::StaleGroup);
  EXPECT_EQ(table.first_error(), DeliveryError::StaleGroup);
  // The freed slot is reused under a new generation; the old handle stays stale.
  auto c = table.new_record(1 << 20, Instant{});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->index, a->index);
  EXPECT_NE(c->generation, a->generation);
  EXPECT_FALSE(table.find(*a));
  EXPECT_TRUE(table.add_inflight_hint(*c, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(table.add_inflight_hint(*c, 1).error(), DeliveryError::Accounting);
}

// A harness socket attached to a group of its own.
struct Group {
  DeliveryRecordTable table{8};
  TcpHarness h{1 << 20};
  delivery::DeliveryHandle handle;
  Group() {
    h.deliveries = &table;
    handle = *table.new_record(1 << 22, Instant{});
    EXPECT_TRUE(delivery::attach(h.socket, table, handle, 1 << 20));
  }
  const DeliveryRecord& record() { return *table.find(handle); }
};

TEST(DeliveryHooks, DeliveredIsExactlyWhatWasAcknowledgedWithRateAndRttSamples) {
  Group g;
  g.h.open(true, 7, 20 * kMillisecond);
  EXPECT_EQ(g.record().min_rtt, 20 * kMillisecond) << "the handshake's sample";
  EXPECT_EQ(delivery::attach(g.h.socket, g.table, g.handle, 1).error(), DeliveryError::Accounting);
  ASSERT_TRUE(delivery::limited_update(g.h.socket, g.table, true, g.h.mtu));
  EXPECT_EQ(g.record().limited_sockets, 1u);

  std::uint64_t sent = 0;
  for (int round = 0; round < 5; ++round) {
    g.h.queue(bytes(40'000));
    auto out = g.h.drain();
    ASSERT_FALSE(out.empty());
    for (const auto& s : out) sent += s.payload.size();
    g.h.now += 25 * kMillisecond;
    EXPECT_FALSE(g.h.segment(g.h.ack(out.back().end())));
  }
  EXPECT_EQ(g.record().delivered, sent);
  EXPECT_EQ(g.record().outstanding, 0u);
  EXPECT_EQ(g.record().retransmitted_bytes, 0u);
  EXPECT_EQ(g.record().min_rtt, 20 * kMillisecond);
  EXPECT_GT(g.record().bandwidth, 0u);
  EXPECT_GT(g.record().round_count, 0u);
  EXPECT_FALSE(g.table.first_error());
  ASSERT_TRUE(delivery::detach(g.h.socket, g.table));
  EXPECT_EQ(g.record().limited_sockets, 0u);
  ASSERT_TRUE(g.table.release(g.handle));
}

TEST(DeliveryHooks, RetransmissionsAreCountedByTheirCause) {
  Group g;
  g.h.open(true, 7, 80 * kMillisecond);  // rto 240 ms
  g.h.queue(bytes(1460 * 6));
  auto flight = g.h.drain();
  ASSERT_EQ(flight.size(), 6u);
  // Three duplicate ACKs: a fast retransmit of the first segment.
  for (int i = 0; i < 4; ++i) g.h.segment(g.h.ack(g.h.isn + 1));
  ASSERT_TRUE(g.h.dispatch());
  EXPECT_EQ(g.record().fast_retransmit_transitions, 1u);
  EXPECT_EQ(g.record().fast_retransmitted_bytes, 1460u);
  EXPECT_FALSE(g.record().startup);
  // Then a time-out: the RTO of the armed timer is reported.
  const auto delay = g.h.socket.timer().delay();
  g.h.now = g.h.socket.timer().expires_at() + 3 * kMillisecond;
  ASSERT_TRUE(g.h.dispatch());
  EXPECT_EQ(g.record().timeout_retransmit_transitions, 1u);
  EXPECT_EQ(g.record().rto_last, delay);
  EXPECT_EQ(g.record().overdue_max, 3 * kMillisecond);
  EXPECT_EQ(g.record().timeout_retransmitted_bytes, 1460u);
  EXPECT_EQ(g.record().retransmitted_bytes, 2 * 1460u);
  // Everything acknowledged: delivered counts each original octet once.
  g.h.drain();
  g.h.segment(g.h.ack(flight.back().end()));
  EXPECT_EQ(g.record().delivered, 1460u * 6);
  EXPECT_EQ(g.record().outstanding, 0u);
  EXPECT_FALSE(g.table.first_error());
}

TEST(DeliveryHooks, AFirstSackBlockBelowTheAckIsOneDuplicateReport) {
  Group g;
  g.h.open();
  g.h.queue(bytes(3000));
  auto out = g.h.drain();
  auto ack = g.h.ack(g.h.isn + 2001);
  ack.sack_ranges[0] = {{(g.h.isn + 1).value(), (g.h.isn + 501).value()}};
  g.h.segment(ack);
  EXPECT_EQ(g.record().dsack_reports, 1u);
  EXPECT_EQ(g.record().dsack_bytes, 500u);
  // A first block inside a second one above the ACK is a report too; a plain SACK is not.
  auto inside = g.h.ack(g.h.isn + 2001);
  inside.sack_ranges[0] = {{(g.h.isn + 2101).value(), (g.h.isn + 2201).value()}};
  inside.sack_ranges[1] = {{(g.h.isn + 2101).value(), (g.h.isn + 2501).value()}};
  g.h.segment(inside);
  auto plain = g.h.ack(g.h.isn + 2001);
  plain.sack_ranges[0] = {{(g.h.isn + 2101).value(), (g.h.isn + 2201).value()}};
  g.h.segment(plain);
  EXPECT_EQ(g.record().dsack_reports, 2u);
  EXPECT_EQ(g.record().dsack_bytes, 600u);
}

TEST(DeliveryHooks, ASpanSentAfterNowIsASequenceError) {
  Group g;
  g.h.open();
  g.h.now = Instant{} + 5 * kSecond;
  g.h.queue(bytes(100));
  auto out = g.h.dispatch();
  ASSERT_TRUE(out);
  g.h.now = Instant{} + 4 * kSecond;  // a clock that went back
  g.h.segment(g.h.ack(out->end()));
  EXPECT_EQ(g.table.first_error(), DeliveryError::Sequence);
}

TEST(DeliveryHooks, ADetachedOrStaleGroupIsReported) {
  Group g;
  g.h.open();
  ASSERT_TRUE(delivery::detach(g.h.socket, g.table));
  EXPECT_EQ(delivery::detach(g.h.socket, g.table).error(), DeliveryError::Accounting);
  ASSERT_TRUE(g.table.release(g.handle));
  EXPECT_EQ(delivery::attach(g.h.socket, g.table, g.handle, 1 << 20).error(), DeliveryError::StaleGroup);
  // A socket whose group was released under it writes StaleGroup from its hooks.
  auto other = *g.table.new_record(1 << 20, Instant{});
  ASSERT_TRUE(delivery::attach(g.h.socket, g.table, other, 1 << 20));
  g.h.queue(bytes(10));
  g.table.resolve(other)->outstanding = 0;
  ASSERT_TRUE(g.table.release(other));
  EXPECT_TRUE(g.h.dispatch());
  EXPECT_EQ(g.table.first_error(), DeliveryError::StaleGroup);
}

}  // namespace ipstack_tcp_delivery_test
