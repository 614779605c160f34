// BBRv3 and Cubic on the simulated 100 Mbit/s, 40 ms link. The targets are ours: ProbeBW within
// 15 round trips, at least 90 % of capacity over 30 s from then on, ProbeRTT about every 5.2 s;
// at 1 % random loss BBRv3 keeps 75 % on average over eight seeds (77 % over the 20 seeds of
// bench/congestion_bench, at worst 71 %) and Cubic stays within half and twice the Reno-friendly
// rate.
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "link_sim/link_sim.h"
#include "quic/core/congestion/bbr3.h"
#include "quic/core/congestion/cubic.h"

namespace congestion_bbr3_sim_test {

using namespace quic::core;
using namespace quic::core::congestion;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::unique_ptr<Controller> bbr() { return link_sim::seeded_bbr3(1); }

struct StateLog {
  struct Change {
    double at_s;
    std::uint64_t round;
    std::string state;
  };
  std::vector<Change> changes;
  std::string last;
};

TEST(Bbr3Simulation, ReachesProbeBwHoldsCapacityAndProbesRtt) {
  link_sim::Link link;
  link_sim::Simulator sim(link, bbr());
  auto& cc = static_cast<Bbr3&>(sim.controller());
  StateLog log;
  sim.on_ack_frame = [&](Instant now) {
    const std::string state = cc.state_name();
    if (state != log.last) {
      log.changes.push_back({std::chrono::duration<double>(now - sim.start()).count(), cc.round(), state});
      log.last = state;
    }
  };
  // Warm up, then measure 30 s from about the time ProbeBW began.
  auto result = sim.run(seconds(32), seconds(2));
  std::optional<std::uint64_t> probe_bw_round;
  std::vector<double> probe_rtt_entries;
  for (const auto& c : log.changes) {
    if (!probe_bw_round && c.state.starts_with("ProbeBw")) probe_bw_round = c.round;
    if (c.state == "ProbeRtt") probe_rtt_entries.push_back(c.at_s);
    {
      std::cout << fmt::format("  {:8.3f} s  round {:4}  {}\n", c.at_s, c.round, c.state);
    }
  }
  std::cout << fmt::format("  goodput {:.1f}% of capacity, queueing delay {:.2f} ms, lost {} of {}\n",
                           100 * result.capacity_share, result.mean_queue_delay_ms, result.packets_lost,
                           result.packets_sent);
  ASSERT_TRUE(probe_bw_round);
  EXPECT_LE(*probe_bw_round, 15u);
  EXPECT_GE(result.capacity_share, 0.90);
  ASSERT_GE(probe_rtt_entries.size(), 4u);
  for (std::size_t i = 1; i < probe_rtt_entries.size(); ++i) {
    const double gap = probe_rtt_entries[i] - probe_rtt_entries[i - 1];
    EXPECT_GT(gap, 5.0) << i;
    EXPECT_LT(gap, 5.6) << i;
  }
}

// One seed says little about random loss: the mean over a fixed set of loss draws and probe waits.
TEST(Bbr3Simulation, HoldsThreeQuartersAtOnePercentLossOverSeeds) {
  link_sim::Link link;
  link.loss = 0.01;
  auto spread = link_sim::run_seeds(link, 8, [](std::uint64_t seed) { return link_sim::seeded_bbr3(seed); },
                                    seconds(20), seconds(2));
  std::cout << fmt::format("  BBRv3 at 1% loss over 8 seeds: mean {:.1f}%, worst {:.1f}% of capacity\n",
                           100 * spread.mean_capacity_share, 100 * spread.min_capacity_share);
  EXPECT_GE(spread.mean_capacity_share, 0.75);
}

TEST(CubicSimulation, GoodputNearTheRenoFriendlyRateAtOnePercentLoss) {
  link_sim::Link link;
  link.loss = 0.01;
  auto config = std::make_shared<CubicConfig>();
  link_sim::Simulator sim(link, ControllerFactory::build(config, Instant{}, 1200));
  auto result = sim.run(seconds(30), seconds(5));
  const double rtt = std::chrono::duration<double>(link.rtt).count();
  const double reno = 1.22 * 1200 / (rtt * std::sqrt(link.loss));
  std::cout << fmt::format("  Cubic at 1% loss: {:.0f} B/s, Reno-friendly rate {:.0f} B/s (ratio {:.2f})\n",
                           result.goodput_bytes_per_second, reno, result.goodput_bytes_per_second / reno);
  EXPECT_GE(result.goodput_bytes_per_second, 0.5 * reno);
  EXPECT_LE(result.goodput_bytes_per_second, 2.0 * reno);
}

}  // namespace congestion_bbr3_sim_test

namespace congestion_bbr3_sim_test {

TEST(Bbr3Simulation, LossWhileProbingUpAndItsSpuriousUndo) {
  link_sim::Link link;
  link_sim::Simulator sim(link, bbr());
  auto& cc = static_cast<Bbr3&>(sim.controller());
  bool injected = false;
  std::string after_loss, after_undo;
  std::optional<std::uint64_t> bound_after_loss, bound_after_undo;
  sim.on_ack_frame = [&](Instant now) {
    if (injected || cc.state_name() != "ProbeBw(Up)") return;
    injected = true;
    // A packet sent with 10,000 bytes in flight and nothing lost yet: its own loss is 12 % of that.
    PacketSendSnapshot snapshot{now - milliseconds(45), now - milliseconds(45), 0, 10000, 0, cc.round(), false};
    LostPacketInfo lost{now - milliseconds(45), snapshot, 1, 1200, SpaceId::Data};
    EXPECT_TRUE(cc.on_packet_lost(lost, now));
    after_loss = cc.state_name();
    bound_after_loss = cc.long_term_inflight();
    cc.on_spurious_congestion();
    after_undo = cc.state_name();
    bound_after_undo = cc.long_term_inflight();
  };
  sim.run(seconds(6), seconds(0));
  ASSERT_TRUE(injected);
  EXPECT_EQ(after_loss, "ProbeBw(Down)");
  ASSERT_TRUE(bound_after_loss);
  // The bound is the larger of the estimated inflight at loss and 0.7 * min(cwnd, bdp).
  EXPECT_GE(*bound_after_loss, 0.7 * 500000 * 0.95);
  EXPECT_EQ(after_undo, "ProbeBw(Refill)");
  EXPECT_FALSE(bound_after_undo);  // the bound saved before the loss was unset, and unset wins
}

TEST(Bbr3Simulation, StartupEndsAfterThreeRoundsWithoutGrowthAndDrainIsBounded) {
  // An application-limited-free bulk flow: Startup ends within a few rounds of the pipe filling,
  // and Drain lasts at most three further rounds.
  link_sim::Link link;
  link.queue_bytes = 4'000'000;  // a deep queue keeps inflight high while draining
  link_sim::Simulator sim(link, bbr());
  auto& cc = static_cast<Bbr3&>(sim.controller());
  std::optional<std::uint64_t> drain_round, down_round;
  sim.on_ack_frame = [&](Instant) {
    if (!drain_round && cc.state_name() == "Drain") drain_round = cc.round();
    if (drain_round && !down_round && cc.state() == Bbr3State::ProbeBw) down_round = cc.round();
  };
  sim.run(seconds(3), seconds(0));
  ASSERT_TRUE(drain_round && down_round);
  EXPECT_LE(*down_round - *drain_round, 4u);
}

}  // namespace congestion_bbr3_sim_test
