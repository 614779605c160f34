// Path MTU discovery: the probe sizes of a search, retries and shrinking on lost probes, the
// peer's limit, and the black-hole detector's bursts with the fallback to the base size.
#include "quic/core/connection/mtud.h"

#include <gtest/gtest.h>

#include <vector>

namespace connection_mtud_test {

using namespace quic::core;
using std::chrono::seconds;

const Instant t0{};

MtuSearch defaults(std::optional<std::uint16_t> peer = std::nullopt) {
  return MtuSearch(1200, 1200, peer, true, MtuSearchConfig{});
}

// Sends every probe the search asks for and acknowledges it, until it asks for none.
std::vector<std::uint16_t> probe_until_done(MtuSearch& mtu, Instant now, std::uint64_t& pn) {
  std::vector<std::uint16_t> sizes;
  while (auto size = mtu.poll_probe(now, pn)) {
    sizes.push_back(*size);
    EXPECT_TRUE(mtu.on_acked(SpaceId::Data, pn, *size));
    EXPECT_EQ(mtu.current_mtu, *size);
    ++pn;
  }
  return sizes;
}

TEST(MtuSearch, DefaultSearchProbesTowardsTheUpperBoundThenWaits) {
  MtuSearch mtu = defaults();
  EXPECT_EQ(mtu.current_mtu, 1200);
  std::uint64_t pn = 10;
  EXPECT_EQ(probe_until_done(mtu, t0, pn), (std::vector<std::uint16_t>{1326, 1389, 1420, 1452}));
  EXPECT_EQ(mtu.current_mtu, 1452);
  ASSERT_TRUE(std::holds_alternative<MtuSearch::Complete>(*mtu.phase()));
  EXPECT_EQ(std::get<MtuSearch::Complete>(*mtu.phase()).search_again_at, t0 + seconds(600));
  EXPECT_FALSE(mtu.poll_probe(t0 + seconds(599), pn));
  // The next search finds nothing left between 1452 and the bound.
  EXPECT_FALSE(mtu.poll_probe(t0 + seconds(600), pn));
  EXPECT_EQ(std::get<MtuSearch::Complete>(*mtu.phase()).search_again_at, t0 + seconds(1200));
}

TEST(MtuSearch, OnlyOneProbeInFlightAndThreeLossesMakeASizeTooLarge) {
  MtuSearch mtu = defaults();
  EXPECT_EQ(mtu.poll_probe(t0, 1), 1326);
  EXPECT_FALSE(mtu.poll_probe(t0, 2));  // in flight
  EXPECT_EQ(mtu.in_flight_probe(), 1u);
  mtu.on_probe_lost();
  EXPECT_EQ(mtu.poll_probe(t0, 3), 1326);
  mtu.on_probe_lost();
  EXPECT_EQ(mtu.poll_probe(t0, 4), 1326);
  mtu.on_probe_lost();
  // Upper bound 1325: (1200 + 1325) / 2.
  EXPECT_EQ(mtu.poll_probe(t0, 5), 1262);
  EXPECT_EQ(std::get<MtuSearch::Searching>(*mtu.phase()).upper_bound, 1325);
  EXPECT_EQ(mtu.current_mtu, 1200);
}

TEST(MtuSearch, PeerLimitBoundsTheSearch) {
  {
    MtuSearch mtu = defaults();
    mtu.on_peer_payload_limit(1250);
    EXPECT_EQ(mtu.current_mtu, 1200);
    EXPECT_EQ(mtu.poll_probe(t0, 0), 1225);
    EXPECT_EQ(std::get<MtuSearch::Searching>(*mtu.phase()).upper_bound, 1250);
  }
  {
    // Known at creation and below the base size: the path starts there; a limit above 65535
    // is capped and never raises the size.
    MtuSearch mtu = defaults(1100);
    EXPECT_EQ(mtu.current_mtu, 1100);
    mtu.on_peer_payload_limit(100000);
    EXPECT_EQ(mtu.current_mtu, 1100);
    EXPECT_EQ(mtu.search->peer_max_udp_payload_size, 65535);
  }
}

TEST(MtuSearch, OnlyDataSpaceAcknowledgementsCount) {
  MtuSearch mtu = defaults();
  ASSERT_EQ(mtu.poll_probe(t0, 7), 1326);
  EXPECT_FALSE(mtu.on_acked(SpaceId::Initial, 7, 1326));
  EXPECT_FALSE(mtu.on_acked(SpaceId::Handshake, 7, 1326));
  EXPECT_FALSE(mtu.on_acked(SpaceId::Data, 6, 1200));  // not the probe
  EXPECT_EQ(mtu.current_mtu, 1200);
  EXPECT_TRUE(mtu.on_acked(SpaceId::Data, 7, 1326));
}

TEST(MtuSearch, DisabledSearchKeepsTheBaseSize) {
  for (bool allowed : {false, true}) {
    MtuSearch mtu(1300, 1200, 1250, allowed, allowed ? std::nullopt : std::optional(MtuSearchConfig{}));
    EXPECT_EQ(mtu.current_mtu, 1300) << allowed;
    EXPECT_FALSE(mtu.search);
    EXPECT_FALSE(mtu.poll_probe(t0, 0));
    EXPECT_FALSE(mtu.on_acked(SpaceId::Data, 0, 1300));
  }
}

// Loses `sizes` as consecutive packet numbers from `first`, then ends the pass.
void lose_burst(BlackHoleMonitor& m, std::uint64_t first, std::vector<std::uint16_t> sizes) {
  for (std::size_t i = 0; i < sizes.size(); ++i) m.on_regular_packet_lost(first + i, sizes[i]);
  m.close_loss_burst();
}

TEST(BlackHoleMonitor, FourBurstsOfLargePacketsDropTheMtuAndPauseTheSearch) {
  MtuSearch mtu = defaults();
  std::uint64_t pn = 1;
  probe_until_done(mtu, t0, pn);
  ASSERT_EQ(mtu.current_mtu, 1452);
  BlackHoleMonitor& m = mtu.black_hole_detector;
  for (int burst = 0; burst < 4; ++burst) {
    EXPECT_FALSE(m.black_hole_detected()) << burst;
    lose_burst(m, 100 + 10 * burst, {1400, 1400});
  }
  ASSERT_TRUE(m.black_hole_detected());
  mtu.on_black_hole(t0 + seconds(5));
  EXPECT_EQ(mtu.current_mtu, 1200);
  EXPECT_FALSE(m.black_hole_detected());
  EXPECT_FALSE(mtu.poll_probe(t0 + seconds(64), 200));
  EXPECT_EQ(mtu.poll_probe(t0 + seconds(65), 200), 1326);
}

TEST(BlackHoleMonitor, WhichBurstsAreSuspicious) {
  {
    // Lost 10, 11 and 13: two bursts.
    BlackHoleMonitor m(1200);
    m.on_regular_packet_lost(10, 1300);
    m.on_regular_packet_lost(11, 1250);
    m.on_regular_packet_lost(13, 1400);
    m.close_loss_burst();
    ASSERT_EQ(m.burst_count, 2u);
    EXPECT_EQ(m.suspicious_loss_bursts[0], 1250);
    EXPECT_EQ(m.suspicious_loss_bursts[1], 1400);
  }
  {
    // A burst with a packet below the base size says nothing.
    BlackHoleMonitor m(1200);
    lose_burst(m, 1, {1400, 1100});
    EXPECT_EQ(m.burst_count, 0u);
  }
  {
    // A later acknowledged packet at least as large vouches for earlier bursts below its size.
    BlackHoleMonitor m(1200);
    m.on_larger_ack(50, 1400);
    lose_burst(m, 10, {1300});
    EXPECT_EQ(m.burst_count, 0u);
    lose_burst(m, 60, {1300});  // after the acknowledged packet: suspicious, and the mark resets
    EXPECT_EQ(m.burst_count, 1u);
    EXPECT_EQ(m.acked_mtu, 1200);
  }
  {
    // An acknowledgement removes the bursts it covers and keeps the order of the others.
    BlackHoleMonitor m(1200);
    lose_burst(m, 1, {1450});
    lose_burst(m, 5, {1300});
    lose_burst(m, 9, {1420});
    m.on_larger_ack(20, 1350);
    ASSERT_EQ(m.burst_count, 2u);
    EXPECT_EQ(m.suspicious_loss_bursts[0], 1450);
    EXPECT_EQ(m.suspicious_loss_bursts[1], 1420);
  }
  {
    // A fifth burst replaces the smallest entry only when larger.
    BlackHoleMonitor m(1200);
    for (std::uint16_t s : {1300, 1250, 1350, 1250}) lose_burst(m, s, {s});
    lose_burst(m, 5000, {1240});
    EXPECT_EQ(m.suspicious_loss_bursts, (std::array<std::uint16_t, 4>{1300, 1250, 1350, 1250}));
    lose_burst(m, 6000, {1260});
    EXPECT_EQ(m.suspicious_loss_bursts, (std::array<std::uint16_t, 4>{1300, 1260, 1350, 1250}));
  }
}

TEST(MtuSearch, ResetStartsOverWithAFreshDetector) {
  MtuSearch mtu = defaults();
  mtu.on_peer_payload_limit(1300);
  std::uint64_t pn = 0;
  probe_until_done(mtu, t0, pn);
  lose_burst(mtu.black_hole_detector, 100, {1290});
  mtu.reset(1250, 1200);
  EXPECT_EQ(mtu.current_mtu, 1250);
  EXPECT_TRUE(std::holds_alternative<MtuSearch::NotStarted>(*mtu.phase()));
  EXPECT_EQ(mtu.black_hole_detector.burst_count, 0u);
  EXPECT_EQ(mtu.black_hole_detector.acked_mtu, 1200);
}

}  // namespace connection_mtud_test
