// Cubic: the congestion controller of the plain transport defaults. The window follows CUBIC
// with a Reno-friendly estimate; slow start ends through HyStart++ (HyStart).
//
//   auto factory = std::make_shared<quic::core::congestion::CubicConfig>();
//   auto cc = quic::core::congestion::ControllerFactory::build(factory, now, 1200);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "quic/core/congestion/controller.h"

namespace quic::core::congestion {

// Pairs a small settings factory with a window-based controller and the slow-start monitor it
// owns. ControllerFactory::build leads to make, which hands the controller shared ownership of the
// settings. After that on_ack and on_congestion_event move the window, while on_ack_frame feeds
// HyStart. The controller paces nothing itself and keeps no per-packet state, so many interface
// calls are empty.
class CubicConfig final : public ControllerFactory {
 public:
  std::uint64_t initial_window = 12000;

 protected:
  std::unique_ptr<Controller> make(std::shared_ptr<const ControllerFactory> self, Instant now,
                                   std::uint16_t current_mtu) const override;
};

// HyStart++ slow-start exit: rounds tracked by packet number, 8 RTT samples per round, the
// conservative slow start of 5 rounds.
class HyStart {
 public:
  // ConservativeSlowStart can fall back to SlowStart, but Done is final: on_ack_frame returns at
  // once from then on.
  enum class Phase : std::uint8_t { SlowStart, ConservativeSlowStart, Done };
  static constexpr std::uint8_t kRttSamplesPerRound = 8;
  static constexpr std::uint8_t kCssRounds = 5;
  static constexpr std::uint64_t kCssGrowthDivisor = 16;

  // Whether slow start must end.
  bool on_ack_frame(const AckFrameSample& sample);
  Phase phase() const { return phase_; }
  void set_done() { phase_ = Phase::Done; }
  void enter_css(Duration baseline);
  // Bytes left over from dividing by kCssGrowthDivisor, always below 16 between ACKs.
  // Cubic::on_ack updates it, which is why it is public.
  std::uint64_t css_carry = 0;
  std::uint8_t css_rounds = 0;
  std::uint8_t rtt_sample_count = 0;

 private:
  Phase phase_ = Phase::SlowStart;
  // Packet number whose acknowledgement ends the current round; empty when the next frame must
  // choose one.
  std::optional<std::uint64_t> window_end_;
  std::optional<std::uint64_t> last_largest_acked_;
  std::optional<Duration> last_round_min_rtt_;
  std::optional<Duration> current_round_min_rtt_;
  // Lowest RTT of the round at the moment conservative slow start began. A later minimum below it
  // cancels the exit.
  Duration css_baseline_min_rtt_{0};
};

class Cubic final : public Controller {
 public:
  // Share of the window kept after a congestion event: 120000 bytes become 84000.
  static constexpr double kBeta = 0.7;
  static constexpr double kC = 0.4;
  // Equals 3 * (1 - kBeta) / (1 + kBeta), or 0.9 / 1.7: the packets per RTT at which a Reno-like
  // flow with this milder cut keeps its usual average.
  static constexpr double kRenoSlope = 0.5294117647058825;

  Cubic(std::shared_ptr<const CubicConfig> config, std::uint16_t mtu);

  PacingHint pacing_hint() const override { return {PacingHint::None{}}; }
  void on_app_limited_since(Instant) override {}
  void on_path_reset(Instant) override {}
  void on_ack_frame(const AckFrameSample& sample) override;
  void on_sent(Instant, std::uint64_t, std::uint64_t) override {}
  // No snapshot is needed, as on_ack works from the send time and size alone.
  std::optional<PacketSendSnapshot> on_packet_sent(Instant, std::uint16_t, std::uint64_t, SpaceId) override {
    return std::nullopt;
  }
  void on_window_limited() override {}
  void on_app_limited(std::uint64_t) override {}
  void on_ack(Instant now, Instant sent, std::uint16_t size, std::uint64_t packet_number, SpaceId space,
              bool app_limited, const RttEstimate& rtt, const PacketSendSnapshot* snapshot) override;
  void on_end_acks(Instant, std::uint64_t, bool, std::optional<std::uint64_t>, SpaceId) override {}
  void on_congestion_event(Instant now, Instant sent, bool is_persistent_congestion, bool is_ecn,
                           std::uint64_t lost_bytes, std::uint64_t largest_packet_number, SpaceId space,
                           const LostPacketInfo& trigger) override;
  bool on_packet_lost(const LostPacketInfo&, Instant) override { return false; }
  // Nothing is saved for an undo, so the window stays reduced and has to grow back.
  void on_spurious_congestion() override {}
  void on_mtu_update(std::uint16_t new_mtu) override;
  void on_ack_frequency(std::uint64_t, Duration) override {}
  std::uint64_t window() const override { return cwnd_; }
  ControllerMetrics metrics() const override;
  // The clone keeps window, threshold and curve, since on_path_reset leaves them alone.
  std::unique_ptr<Controller> clone_box() const override { return std::make_unique<Cubic>(*this); }
  std::uint64_t initial_window() const override { return config_->initial_window; }
  std::any into_any(std::unique_ptr<Controller> self) override { return erase_controller<Cubic>(std::move(self)); }
  void on_inflight_removed(std::uint16_t, std::uint64_t, SpaceId) override {}

  std::uint64_t ssthresh() const { return ssthresh_; }
  double w_max() const { return w_max_; }
  double k() const { return k_; }
  std::uint64_t cwnd_inc() const { return cwnd_inc_; }
  std::optional<Instant> recovery_start() const { return recovery_start_; }
  // Mutable access to the live monitor: changes made through it affect the next ACK.
  HyStart& hystart() { return hystart_; }
  // For tests that start from a given window.
  void set_window(std::uint64_t cwnd) { cwnd_ = cwnd; }

 private:
  // Must stay declared before cwnd_, whose initialiser reads the start window through it after the
  // constructor argument has been moved from.
  std::shared_ptr<const CubicConfig> config_;
  std::uint64_t cwnd_;
  // The maximum means no threshold yet, so a new controller begins in slow start.
  std::uint64_t ssthresh_ = UINT64_MAX;
  // Serves as both the time of the last cut and the zero point of the cubic curve. Empty means
  // that neither applies.
  std::optional<Instant> recovery_start_;
  double w_max_ = 0;
  double k_ = 0;
  // Bytes of growth earned but not yet granted. The window rises by a whole MTU once this reaches
  // one, and the excess is dropped.
  std::uint64_t cwnd_inc_ = 0;
  // 64 bits wide so that 2 * mtu_ matches the other argument of std::max.
  std::uint64_t mtu_;
  HyStart hystart_;
};

}  // namespace quic::core::congestion
