/*
 * Drives a BBR controller by hand and checks the numbers it reports, such as window, pacing rate,
 * send quantum, minimum RTT and probe timing. The controllers come from ControllerFactory with a
 * fixed seed and start instant, so a run repeats exactly. RTT and bandwidth samples follow one
 * order: on_packet_sent returns a snapshot, on_ack takes it back with the send and receive times,
 * and on_end_acks closes the batch before the estimates are read.
 */
#include "quic/core/congestion/bbr3.h"

#include <gtest/gtest.h>

namespace congestion_bbr3_test {

using namespace quic::core;
using namespace quic::core::congestion;
using std::chrono::milliseconds;

const Instant t0 = Instant{} + std::chrono::seconds(100);

// Just the first seed byte depends on s, and that alone has to give two controllers different
// random draws.
std::shared_ptr<Bbr3Config> seeded(std::uint8_t s) {
  auto c = std::make_shared<Bbr3Config>();
  c->rng_seed = std::array<std::uint8_t, 16>{s, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  return c;
}

// The factory returns an owning base pointer. release() passes that ownership on to the new
// unique_ptr, and the unchecked static_cast holds because the config is a Bbr3Config.
std::unique_ptr<Bbr3> make(std::shared_ptr<Bbr3Config> c, std::uint16_t mtu = 1200) {
  auto box = ControllerFactory::build(c, t0, mtu);
  return std::unique_ptr<Bbr3>(static_cast<Bbr3*>(box.release()));
}

TEST(Bbr3, FreshControllerNumbers) {
  auto cc = make(seeded(1));
  EXPECT_EQ(cc->window(), 12000u);
  EXPECT_EQ(cc->initial_window(), 12000u);
  // Without an RTT sample the rate is worked out as if the RTT were 1 ms: 12000 * 2.773 / 0.001.
  EXPECT_DOUBLE_EQ(cc->pacing_rate(), 33276000.0);
  // The send quantum follows the pacing rate from the start: 33,276,000 / 1000, above 2 * MTU.
  EXPECT_EQ(cc->send_quantum(), 33276u);
  EXPECT_EQ(cc->min_pipe_cwnd(), 4800u);
  auto hint = cc->pacing_hint();
  ASSERT_TRUE(std::holds_alternative<PacingHint::Rate>(hint.hint));
  EXPECT_EQ(std::get<PacingHint::Rate>(hint.hint).bytes_per_second, 33276000u);
  // The metrics give the pacing rate in bits per second, hence the factor 8.
  EXPECT_EQ(cc->metrics(), (ControllerMetrics{std::nullopt, 33276000u * 8, std::nullopt, 33276u, 12000}));
  EXPECT_EQ(cc->state_name(), "Startup");
}

TEST(Bbr3, FirstMinRttDerivesThePacingRateOnce) {
  auto cc = make(seeded(1));
  RttEstimate rtt;
  auto snap = cc->on_packet_sent(t0, 1200, 0, SpaceId::Data);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->tx_in_flight, 1200u);
  const Instant acked = t0 + milliseconds(20);
  cc->on_ack(acked, t0, 1200, 0, SpaceId::Data, false, rtt, &*snap);
  cc->on_end_acks(acked, 0, false, 0, SpaceId::Data);
  EXPECT_EQ(cc->min_rtt(), milliseconds(20));
  // 12000 * 2.773 / 0.02; the gain rule (0.99 * 2.773 * 60,000 B/s) stays below it.
  EXPECT_NEAR(cc->pacing_rate(), 1663800.0, 1e-6);
  // 1200 bytes delivered over 20 ms.
  EXPECT_DOUBLE_EQ(cc->max_bandwidth(), 60000.0);

  auto tiny = make(seeded(1));
  auto s2 = tiny->on_packet_sent(t0, 1200, 0, SpaceId::Data);
  // An RTT of 500 ns is raised to 1 us before the division, which bounds the derived rate.
  tiny->on_ack(t0 + Duration{500}, t0, 1200, 0, SpaceId::Data, false, rtt, &*s2);
  tiny->on_end_acks(t0 + Duration{500}, 0, false, 0, SpaceId::Data);
  EXPECT_NEAR(tiny->pacing_rate(), 12000 * 2.773 / 0.000001, 1e-3);
}

TEST(Bbr3, AcksWithoutSnapshotsOnlyCountDelivery) {
  auto cc = make(seeded(1));
  RttEstimate rtt;
  const auto before = cc->metrics();
  cc->on_ack(t0 + milliseconds(20), t0, 1200, 0, SpaceId::Data, false, rtt, nullptr);
  cc->on_end_acks(t0 + milliseconds(20), 0, false, 0, SpaceId::Data);
  EXPECT_EQ(cc->metrics(), before);
  EXPECT_FALSE(cc->min_rtt());
  EXPECT_EQ(cc->round(), 0u);
}

TEST(Bbr3, MtuClampPersistentCongestionAndReset) {
  auto cc = make(seeded(1));
  cc->on_mtu_update(1000);
  EXPECT_EQ(cc->mtu(), 1200u);
  cc->on_mtu_update(65535);
  EXPECT_EQ(cc->mtu(), 65527u);
  EXPECT_EQ(cc->min_pipe_cwnd(), 4u * 65527u);

  auto p = make(seeded(1));
  LostPacketInfo info{t0, std::nullopt, 3, 1200, SpaceId::Data};
  // The first flag marks persistent congestion: the window drops to 4 * 1200, while prior_cwnd
  // keeps the 12000 that on_spurious_congestion restores.
  p->on_congestion_event(t0 + milliseconds(5), t0, true, false, 1200, 3, SpaceId::Data, info);
  EXPECT_EQ(p->window(), 4800u);
  EXPECT_EQ(p->prior_cwnd(), 12000u);
  p->on_spurious_congestion();
  EXPECT_EQ(p->window(), 12000u);

  // A clone reset for a new path is the same as a fresh controller.
  auto clone = p->clone_box();
  clone->on_path_reset(t0);
  auto fresh = make(seeded(1));
  EXPECT_EQ(clone->metrics(), fresh->metrics());
  EXPECT_EQ(static_cast<Bbr3&>(*clone).state_name(), "Startup");
}

TEST(Bbr3, SeededControllersDrawAlike) {
  auto a = make(seeded(7));
  auto b = make(seeded(7));
  auto c = make(seeded(8));
  bool differs = false;
  // The controllers draw in lockstep, since one extra draw would shift a stream. A single draw
  // could coincide between two seeds, so the difference is gathered over 16.
  for (int i = 0; i < 16; ++i) {
    a->pick_probe_wait();
    b->pick_probe_wait();
    c->pick_probe_wait();
    EXPECT_EQ(a->bw_probe_wait(), b->bw_probe_wait());
    EXPECT_EQ(a->reno_round_cap(), b->reno_round_cap());
    EXPECT_EQ(a->rounds_since_bw_probe(), b->rounds_since_bw_probe());
    EXPECT_GE(a->bw_probe_wait(), milliseconds(2000));
    EXPECT_LE(a->bw_probe_wait(), milliseconds(3000));
    EXPECT_TRUE(a->reno_round_cap() == 62 || a->reno_round_cap() == 63);
    differs = differs || a->bw_probe_wait() != c->bw_probe_wait();
  }
  EXPECT_TRUE(differs);
}

}  // namespace congestion_bbr3_test
