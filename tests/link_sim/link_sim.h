// A small deterministic link simulator for congestion controllers: a bulk sender paced by the
// core's pacer and windowed by a controller, one bottleneck (rate, drop-tail queue), a fixed
// propagation delay each way and random loss drawn from a seeded generator. The receiver
// acknowledges every second packet, at once after a gap, and otherwise after a 25 ms delayed-ACK
// timer; the sender runs packet- and time-threshold loss detection and feeds the controller
// through its interface, with the core's RttEstimate.
//
//   link_sim::Link link{.rate_bytes_per_second = 12'500'000, .rtt = 40ms, .loss = 0.01};
//   link_sim::Simulator sim(link, std::move(controller));
//   auto r = sim.run(30s, 5s);   // goodput and queueing delay after a 5 s warm-up
//   auto spread = link_sim::run_seeds(link, 20, link_sim::seeded_bbr3, 20s, 2s);
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "quic/core/congestion/controller.h"
#include "quic/core/pacing/rate_limiter.h"
#include "quic/core/rtt_estimate.h"

namespace link_sim {

using quic::core::Duration;
using quic::core::Instant;

struct Link {
  std::uint64_t rate_bytes_per_second = 12'500'000;  // 100 Mbit/s
  Duration rtt = std::chrono::milliseconds(40);      // propagation, both ways
  std::uint64_t queue_bytes = 0;                     // 0: one bandwidth-delay product
  double loss = 0;                                   // random loss on the forward path
  std::uint64_t seed = 1;
  std::uint16_t mtu = 1200;
};

struct Result {
  double goodput_bytes_per_second = 0;
  double capacity_share = 0;          // goodput over the link rate
  double mean_queue_delay_ms = 0;     // of the packets sent in the measured span
  std::uint64_t packets_sent = 0, packets_lost = 0;
};

class Simulator {
 public:
  Simulator(Link link, std::unique_ptr<quic::core::congestion::Controller> controller);

  // Runs `duration` of simulated time and measures from `measure_from` to its end.
  Result run(Duration duration, Duration measure_from);
  // Called after every ACK frame the sender processed.
  std::function<void(Instant now)> on_ack_frame;

  quic::core::congestion::Controller& controller() { return *controller_; }
  const quic::core::RttEstimate& rtt() const { return rtt_; }
  Instant start() const { return start_; }

 private:
  struct Sent {
    std::uint64_t pn;
    Instant time;
    std::optional<quic::core::congestion::PacketSendSnapshot> snapshot;
    bool acked = false, lost = false;
  };
  struct Ack {
    Instant at;
    std::vector<std::uint64_t> pns;
    Duration ack_delay{0};
  };
  void send_until_blocked(Instant now);
  void on_ack(Instant now, const Ack& ack);
  // The receiver: a packet arrives at `at`.
  void receive(Instant at, std::uint64_t pn);
  void emit_ack(Instant sent_at, Duration ack_delay);
  // When no later arrival can precede the delayed-ACK timer of the pending packets.
  std::optional<Instant> receiver_timer_final() const;
  void detect_losses(Instant now, bool all);
  Sent* find(std::uint64_t pn);

  Link link_;
  std::unique_ptr<quic::core::congestion::Controller> controller_;
  quic::core::RttEstimate rtt_;
  Instant start_;
  quic::core::pacing::RateLimiter pacer_;
  std::mt19937_64 rng_;
  std::deque<Sent> sent_;
  std::deque<Ack> acks_;
  std::optional<Instant> wake_;
  Instant link_free_;
  std::uint64_t next_pn_ = 0, inflight_ = 0, largest_acked_ = 0;
  std::vector<std::uint64_t> pending_acks_;
  std::optional<Instant> first_pending_arrival_;
  std::optional<std::uint64_t> last_received_;
  bool any_acked_ = false;
  // Measurement.
  Instant measure_from_;
  std::uint64_t measured_bytes_ = 0, sent_count_ = 0, lost_count_ = 0;
  double queue_delay_sum_ms_ = 0;
  std::uint64_t queue_delay_samples_ = 0;
};

// BBRv3 with its random source seeded from `seed`: the bytes seed, seed + 1, ..., seed + 15
// (seed 1 gives the seed 1 to 16 of the single-run tests).
std::unique_ptr<quic::core::congestion::Controller> seeded_bbr3(std::uint64_t seed, std::uint16_t mtu = 1200);

// One controller kind over seeds 1 to `count`: seed s draws the link's losses and seeds the
// controller `make(s)`. The worst and the mean share of the capacity.
struct SeedSpread {
  double min_capacity_share = 0;
  double mean_capacity_share = 0;
};
SeedSpread run_seeds(Link link, std::uint64_t count,
                     const std::function<std::unique_ptr<quic::core::congestion::Controller>(std::uint64_t)>& make,
                     Duration duration, Duration measure_from);

}  // namespace link_sim
