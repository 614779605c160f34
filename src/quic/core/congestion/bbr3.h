// Bbr3: the BBRv3 congestion controller that relay connections use. A model of the path's
// bottleneck bandwidth and minimum RTT (delivery-rate samples, Startup, Drain, ProbeBW with
// Down/Cruise/Refill/Up, ProbeRTT, long- and short-term inflight bounds, ACK aggregation) sets the
// pacing rate and the window. Deterministic given its inputs and its seed.
//
//   auto config = std::make_shared<quic::core::congestion::Bbr3Config>();
//   config->initial_window = 12000;
//   auto cc = quic::core::congestion::ControllerFactory::build(config, now, 1200);
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "quic/core/congestion/controller.h"
#include "quic/core/congestion/pcg32.h"
#include "quic/core/congestion/windowed_max.h"

namespace quic::core::congestion {

// Holds a factory with optional gain overrides and the controller it builds, which models one path
// from its own packet counts. The snapshot that on_packet_sent returns travels with the packet and
// comes back when it is acknowledged or lost, so a delivery rate can be taken as a difference of
// counters. At the end of an ACK frame the private steps from note_ack_frame to
// update_control_parameters run in declared order over shared fields. The getters then only read
// the results. Nothing here locks, so calls must be serialised.
class Bbr3Config final : public ControllerFactory {
 public:
  // Each gain or margin left empty takes the default shown.
  std::optional<double> startup_pacing_gain;    // 2.773
  std::optional<double> cruise_pacing_gain;     // 1.0
  std::optional<double> down_pacing_gain;       // 0.9
  std::optional<double> up_pacing_gain;         // 1.25
  std::optional<double> up_cwnd_gain;           // 2.25
  std::optional<double> probe_rtt_cwnd_gain;    // 0.5
  std::optional<double> drain_pacing_gain;      // 0.5
  // A percentage, unlike the gains around it, which are plain factors.
  std::optional<double> pacing_margin_percent;  // 1.0
  std::optional<double> cwnd_gain;              // 2.0
  // Bytes, not packets: 12000 is ten datagrams of 1200 bytes.
  std::uint64_t initial_window = 12000;
  // Fixing the seed makes the waits drawn by pick_probe_wait repeatable.
  std::optional<std::array<std::uint8_t, 16>> rng_seed;

 protected:
  // `self` owns the object this is called on. Passing it along lets the controller share ownership
  // of its settings through config_.
  std::unique_ptr<Controller> make(std::shared_ptr<const ControllerFactory> self, Instant now,
                                   std::uint16_t current_mtu) const override;
};

enum class Bbr3State : std::uint8_t { Startup, Drain, ProbeBw, ProbeRtt };
enum class ProbeBwPhase : std::uint8_t { Down, Cruise, Refill, Up };
// Says which part of the probe cycle the arriving ACKs describe. It trails phase_ by about a round
// trip, because ACKs report on packets sent earlier.
enum class AckPhase : std::uint8_t { Init, ProbeStarting, ProbeStopping, Refilling, ProbeFeedback };

class Bbr3 final : public Controller {
 public:
  Bbr3(std::shared_ptr<const Bbr3Config> config, std::uint16_t mtu);

  PacingHint pacing_hint() const override;
  // The application-limited signal is taken through on_app_limited, which brings the bytes in
  // flight that this call lacks.
  void on_app_limited_since(Instant) override {}
  // Needed right after clone_box, as the clone still carries the estimates of the old path.
  void on_path_reset(Instant now) override;
  void on_ack_frame(const AckFrameSample&) override {}
  void on_sent(Instant, std::uint64_t, std::uint64_t) override {}
  std::optional<PacketSendSnapshot> on_packet_sent(Instant now, std::uint16_t size, std::uint64_t packet_number,
                                                   SpaceId space) override;
  // Only latches the flag, so one blocked send marks the round however many follow.
  void on_window_limited() override { cwnd_limited_in_round_ = true; }
  void on_app_limited(std::uint64_t bytes_in_flight) override;
  void on_ack(Instant now, Instant sent, std::uint16_t size, std::uint64_t packet_number, SpaceId space,
              bool app_limited, const RttEstimate& rtt, const PacketSendSnapshot* snapshot) override;
  void on_end_acks(Instant now, std::uint64_t in_flight, bool app_limited,
                   std::optional<std::uint64_t> largest_packet_num, SpaceId space) override;
  void on_congestion_event(Instant now, Instant sent, bool is_persistent_congestion, bool is_ecn,
                           std::uint64_t lost_bytes, std::uint64_t largest_packet_number, SpaceId space,
                           const LostPacketInfo& trigger) override;
  bool on_packet_lost(const LostPacketInfo& lost, Instant now) override;
  void on_spurious_congestion() override;
  void on_mtu_update(std::uint16_t new_mtu) override;
  void on_ack_frequency(std::uint64_t ack_eliciting_threshold, Duration max_ack_delay) override;
  std::uint64_t window() const override { return cwnd_; }
  ControllerMetrics metrics() const override;
  // Member-wise copy that shares config_ but has its own model fields. A new member must therefore
  // stay meaningful when copied.
  std::unique_ptr<Controller> clone_box() const override { return std::make_unique<Bbr3>(*this); }
  std::uint64_t initial_window() const override { return initial_window_; }
  // Ownership moves into the std::any, and a reader must any_cast to std::shared_ptr<Bbr3>.
  // erase_controller uses static_cast, so `self` has to be a Bbr3.
  std::any into_any(std::unique_ptr<Controller> self) override { return erase_controller<Bbr3>(std::move(self)); }
  void on_inflight_removed(std::uint16_t size, std::uint64_t packet_number, SpaceId space) override;

  Bbr3State state() const { return state_; }
  ProbeBwPhase phase() const { return phase_; }
  // "Startup", "ProbeBw(Cruise)", ...
  std::string state_name() const;
  std::uint64_t round() const { return round_; }
  double pacing_rate() const { return pacing_rate_; }
  std::uint64_t send_quantum() const { return send_quantum_; }
  std::uint64_t min_pipe_cwnd() const { return min_pipe_cwnd_; }
  std::uint64_t mtu() const { return mtu_; }
  std::uint64_t prior_cwnd() const { return prior_cwnd_; }
  double max_bandwidth() const { return max_bandwidth_; }
  std::optional<Duration> min_rtt() const { return min_rtt_; }
  std::optional<std::uint64_t> long_term_inflight() const { return long_term_inflight_; }
  bool filled_pipe() const { return filled_pipe_; }
  Duration bw_probe_wait() const { return bw_probe_wait_; }
  std::uint64_t reno_round_cap() const { return reno_round_cap_; }
  std::uint64_t rounds_since_bw_probe() const { return rounds_since_bw_probe_; }
  // Draws a new probe wait, as entering ProbeBW(Down) does.
  void pick_probe_wait();

 private:
  // Names the probing state that a loss response cut short, so that on_spurious_congestion knows
  // where to resume. None means there is nothing to resume.
  enum class UndoState : std::uint8_t { None, Startup, Up };
  // BBR takes the longer of the send and ACK intervals, so that bunched ACKs don't inflate the
  // rate. With 24000 bytes sent over 20 ms and acknowledged within 10 ms, the rate is 1.2 MB/s,
  // not 2.4.
  struct Sample {
    Duration interval{0}, send_elapsed{0}, ack_elapsed{0}, rtt{0};
    double delivery_rate = 0;
    std::uint64_t delivered = 0, prior_delivered = 0, tx_in_flight = 0, lost = 0, packet_number = 0;
    SpaceId space = SpaceId::Data;
    bool app_limited = false;
  };

  // Tests both fields because phase_ keeps a value outside ProbeBw: it is Down from construction,
  // while state_ is still Startup.
  bool in_phase(ProbeBwPhase p) const { return state_ == Bbr3State::ProbeBw && phase_ == p; }
  bool probing_bandwidth() const {
    return state_ == Bbr3State::Startup || in_phase(ProbeBwPhase::Refill) || in_phase(ProbeBwPhase::Up);
  }
  // A packet sent from now on has at least this delivered count in its snapshot, so its ACK proves
  // that a round trip has passed. With delivered_ at 50000, the round lasts until a packet whose
  // snapshot says 50000 or more is acknowledged.
  void start_round() { next_round_delivered_ = delivered_; }
  void start_down(Instant now);
  void start_refill();
  void start_up();
  void enter_startup();
  void raise_probe_slope();
  void reset_full_bandwidth(double rate);
  bool check_time_to_probe(Instant now);
  void check_probe_rtt_done(Instant now);
  // Has to run before a loss response lowers the bounds, or the saved_ fields would hold the
  // reduced values.
  void save_for_undo();
  void loss_bound_check(const LostPacketInfo& info, Instant now);
  std::uint64_t compute_bdp();
  std::uint64_t compute_offload_budget();
  std::uint64_t quantized_inflight_gain1();
  std::uint64_t headroom_target() const;
  std::uint64_t probe_rtt_window() const;
  void init_pacing_rate();
  void set_pacing_rate(double gain);
  void set_send_quantum();
  void set_cwnd(std::uint64_t acked);
  // The phases of the model update at the end of an ACK frame, in their order.
  void note_ack_frame(bool app_limited);
  // Its result is the `rate` that later steps take, so it must run before them.
  double finish_rate_sample();
  void update_latest_delivery_signals(double rate);
  void update_round();
  void update_max_bandwidth(double rate);
  void adapt_short_term_bounds();
  void update_ack_aggregation(Instant now, std::uint64_t acked);
  void check_full_bandwidth(double rate);
  void check_startup_high_loss();
  void check_startup_and_drain_done(Instant now);
  void update_probe_bw(Instant now, double rate, std::uint64_t acked);
  void update_min_rtt(Instant now);
  void check_probe_rtt(Instant now, double rate);
  // Counterpart of update_latest_delivery_signals. It runs after the steps that read the latest
  // signals, so that restarting them for a new round doesn't hide the old values.
  void advance_latest_delivery_signals(double rate);
  // Comes last because pacing rate, send quantum and window derive from the state and estimates
  // that the earlier steps settle.
  void update_control_parameters(std::uint64_t acked);
  void log_model_round() const;
  void log_short_term_bound(double prev_bw, std::uint64_t prev_inflight) const;

  // Stands for "no bound" in bandwidth fields: a std::min with it leaves the other operand
  // unchanged.
  static constexpr double kInf = std::numeric_limits<double>::infinity();

  std::shared_ptr<const Bbr3Config> config_;
  // Plain doubles, so an empty optional in the config has to be resolved to its default before it
  // is stored here.
  double startup_gain_, cruise_gain_, down_gain_, up_gain_, up_cwnd_gain_, probe_rtt_cwnd_gain_, drain_gain_,
      margin_percent_, configured_cwnd_gain_;
  std::uint64_t mtu_;
  std::uint64_t initial_window_;
  std::uint64_t min_pipe_cwnd_;

  std::uint64_t delivered_ = 0, lost_ = 0, inflight_ = 0;
  std::uint64_t round_ = 0, next_round_delivered_ = 0;
  bool round_start_ = true;
  std::uint64_t cycle_count_ = 0;

  // This field and the next four without an initialiser get their value from the constructor
  // alone.
  std::uint64_t cwnd_;
  double pacing_rate_;
  std::uint64_t send_quantum_;
  double pacing_gain_;
  double cwnd_gain_;
  bool pacing_rate_initialized_ = false;

  WindowedMax max_bw_filter_{1};
  double max_bandwidth_ = 0;
  double short_term_bandwidth_ = kInf;
  double bandwidth_ = 0;
  double latest_bandwidth_ = 0;

  // Empty means no bound, which is not the same as 0: a bound of 0 would allow nothing in flight.
  std::optional<std::uint64_t> long_term_inflight_, short_term_inflight_;
  std::uint64_t latest_inflight_ = 0, bdp_ = 0, max_inflight_ = 0;

  WindowedMax extra_acked_filter_{10};
  std::uint64_t extra_acked_ = 0, extra_acked_delivered_ = 0;
  std::optional<Instant> extra_acked_interval_start_;
  std::uint64_t offload_budget_ = 0;
  std::uint64_t peer_ack_eliciting_threshold_ = 1;
  // 25 ms is QUIC's default max_ack_delay, and stands until on_ack_frequency brings another.
  Duration peer_max_ack_delay_ = std::chrono::milliseconds(25);

  std::optional<Duration> min_rtt_;
  std::optional<Instant> min_rtt_stamp_;
  // BBR keeps this second minimum with a shorter lifetime to schedule ProbeRTT, while min_rtt_
  // feeds the bandwidth-delay product.
  std::optional<Duration> probe_rtt_min_delay_;
  std::optional<Instant> probe_rtt_min_stamp_;
  bool probe_rtt_expired_ = false;
  std::optional<Instant> probe_rtt_done_stamp_;
  bool probe_rtt_round_done_ = false;

  double full_bw_ = 0;
  std::uint64_t full_bw_count_ = 0;
  // In BBR the first flag is cleared for each new bandwidth probe, while the second stays set once
  // Startup has found the pipe full.
  bool full_bw_now_ = false, filled_pipe_ = false;
  std::uint64_t drain_start_round_ = 0;

  std::optional<Instant> delivered_time_, first_send_time_;
  std::uint64_t app_limited_until_ = 0;
  bool sample_pending_ = false, sample_taken_ = false;
  Sample sample_;
  std::uint64_t newly_acked_ = 0;
  std::uint64_t stale_round_floor_ = 0, next_stale_round_floor_ = 0;

  std::uint64_t loss_round_delivered_ = 0;
  bool loss_round_start_ = false, loss_in_round_ = false;
  std::uint64_t loss_events_in_round_ = 0;
  // Packet numbers repeat across spaces, so the space is part of the key.
  std::optional<std::pair<SpaceId, std::uint64_t>> last_lost_;

  bool in_recovery_ = false;
  std::optional<Instant> recovery_start_;
  std::uint64_t recovery_round_ = 0;
  std::uint64_t prior_cwnd_ = 0;

  std::optional<Instant> cycle_stamp_;
  Duration bw_probe_wait_{0};
  std::uint64_t rounds_since_bw_probe_ = 0;
  std::uint64_t reno_round_cap_ = 62;
  // The maximum acts as "never": bw_probe_up_acks_ can't practically reach it, so the inflight
  // bound stays put until raise_probe_slope sets a real step.
  std::uint64_t bw_probe_up_cnt_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t bw_probe_up_acks_ = 0;
  std::uint32_t bw_probe_up_rounds_ = 0;
  bool bw_probe_samples_ = false;
  AckPhase ack_phase_ = AckPhase::Init;
  bool probe_bound_hit_ = false, reprobe_pending_ = false;

  bool cwnd_limited_in_round_ = false, cwnd_limited_last_round_ = false, idle_restart_ = false;

  UndoState undo_state_ = UndoState::None;
  double saved_short_term_bandwidth_ = kInf;
  std::optional<std::uint64_t> saved_short_term_inflight_, saved_long_term_inflight_;
  bool saved_probe_bound_hit_ = false;

  Pcg32 rng_;
  Bbr3State state_ = Bbr3State::Startup;
  ProbeBwPhase phase_ = ProbeBwPhase::Down;
};

}  // namespace quic::core::congestion
