/*
 * Turns acknowledgements and losses into a model of the path (bandwidth, minimum RTT, inflight
 * bounds) and derives from it a pacing rate, a send quantum and a congestion window.
 * on_packet_sent hands out a snapshot of the delivery counters; on_ack turns the snapshot of the
 * newest acknowledged packet into one pending sample, and on_end_acks runs the model steps once
 * over that sample. Those steps talk through shared members, so their order is part of the
 * algorithm. Losses enter beside this path through loss_bound_check, which can lower the long-term
 * bound and end a bandwidth probe before the next sample. Sizes are bytes and rates bytes per
 * second; an absent bound, or an infinite one for the short-term bandwidth, means no limit.
 */
#include "quic/core/congestion/bbr3.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/log.h"
#include "common/random.h"
#include "quic/core/congestion/convert.h"

namespace quic::core::congestion {
namespace {

constexpr std::string_view kBbr3Target = "quic::core::congestion::bbr3::model";
// Compared with the bytes lost since a packet was sent, relative to the bytes in flight at its
// sending: with 100,000 in flight, 2,000 lost bytes are still tolerated and 2,001 are not.
constexpr double kLossThreshold = 0.02;
constexpr double kBeta = 0.7;
constexpr double kStartupGrowthTarget = 1.25;
constexpr std::uint64_t kFullBwRounds = 3;
constexpr std::uint64_t kStartupLossEvents = 6;
constexpr std::uint64_t kDrainMaxRounds = 3;
constexpr std::uint64_t kStaleRounds = 10;
constexpr Duration kProbeRttDuration = std::chrono::milliseconds(200);
constexpr Duration kProbeRttInterval = std::chrono::seconds(5);
constexpr Duration kMinRttWindow = std::chrono::seconds(10);

// Clamping before the narrowing cast keeps the value in 16 bits, and the lower limit keeps mtu_
// nonzero, which check_time_to_probe and update_probe_bw need for their divisions.
std::uint16_t clamp_mtu(std::uint64_t m) { return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(m, 1200, 65527)); }

std::array<std::uint8_t, 16> seed_of(const Bbr3Config& config) {
  if (config.rng_seed) return *config.rng_seed;
  return common::random::bytes<16>();
}

// Duration counts nanoseconds; the result is cut to whole microseconds, so 1,999 ns gives 1, and a
// negative duration gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t us(Duration d) { return static_cast<std::uint64_t>(std::max<Duration::rep>(0, d.count() / 1000)); }

// Adds a duration to an instant unless the sum would not be representable.
Instant plus(Instant t, Duration d) {
  // The test subtracts because t + d could itself overflow; the subtraction needs d not to be
  // negative. When the sum does not fit, t comes back unchanged, so a deadline built this way
  // passes as soon as the clock moves beyond t.
  if (t.time_since_epoch().count() > std::numeric_limits<Duration::rep>::max() - d.count()) return t;
  return t + d;
}

std::string optional_u64(std::optional<std::uint64_t> v) { return v ? fmt::to_string(*v) : "none"; }

}  // namespace

std::unique_ptr<Controller> Bbr3Config::make(std::shared_ptr<const ControllerFactory> self, Instant,
                                             std::uint16_t current_mtu) const {
  // The cast is unchecked: self must point to a Bbr3Config. The controller keeps a share of it,
  // which lets on_path_reset build a fresh model later.
  return std::make_unique<Bbr3>(std::static_pointer_cast<const Bbr3Config>(std::move(self)), current_mtu);
}

// Members are initialised in the order the class declares them, and several read earlier ones
// (min_pipe_cwnd_ needs mtu_, pacing_rate_ needs initial_window_ and startup_gain_), so reordering
// the declarations would read unset values. With no RTT known, the first pacing rate assumes 1 ms:
// a 12,000-byte window at gain 2.773 gives 33,276,000 bytes per second. init_pacing_rate replaces
// it once an RTT exists.
Bbr3::Bbr3(std::shared_ptr<const Bbr3Config> config, std::uint16_t mtu)
    : config_(std::move(config)),
      startup_gain_(config_->startup_pacing_gain.value_or(2.773)),
      cruise_gain_(config_->cruise_pacing_gain.value_or(1.0)),
      down_gain_(config_->down_pacing_gain.value_or(0.9)),
      up_gain_(config_->up_pacing_gain.value_or(1.25)),
      up_cwnd_gain_(config_->up_cwnd_gain.value_or(2.25)),
      probe_rtt_cwnd_gain_(config_->probe_rtt_cwnd_gain.value_or(0.5)),
      drain_gain_(config_->drain_pacing_gain.value_or(0.5)),
      margin_percent_(config_->pacing_margin_percent.value_or(1.0)),
      configured_cwnd_gain_(config_->cwnd_gain.value_or(2.0)),
      mtu_(clamp_mtu(mtu)),
      initial_window_(config_->initial_window),
      min_pipe_cwnd_(4 * mtu_),
      cwnd_(initial_window_),
      pacing_rate_(static_cast<double>(initial_window_) / 0.001 * startup_gain_),
      send_quantum_(2 * mtu_),
      pacing_gain_(startup_gain_),
      cwnd_gain_(configured_cwnd_gain_),
      rng_(seed_of(*config_)) {
  // Replaces the two-packet placeholder by a quantum derived from the initial pacing rate.
  set_send_quantum();
}

std::string Bbr3::state_name() const {
  switch (state_) {
    case Bbr3State::Startup: return "Startup";
    case Bbr3State::Drain: return "Drain";
    case Bbr3State::ProbeRtt: return "ProbeRtt";
    case Bbr3State::ProbeBw: break;
  }
  // The table is indexed by the numeric value of phase_. The assertion checks just the length, so
  // the names must be kept in the order of the enumerators by hand.
  static constexpr const char* kPhases[] = {"ProbeBw(Down)", "ProbeBw(Cruise)", "ProbeBw(Refill)", "ProbeBw(Up)"};
  static_assert(std::size(kPhases) == static_cast<std::size_t>(ProbeBwPhase::Up) + 1);
  return kPhases[static_cast<int>(phase_)];
}

PacingHint Bbr3::pacing_hint() const {
  const std::uint64_t rate = round_u64(pacing_rate_);
  // A rate of zero is reported as no hint, so that the sender is not told to pace at zero.
  if (rate == 0) return {PacingHint::None{}};
  return {PacingHint::Rate{rate}};
}

// Everything learned about the old path is dropped, including the peer's ACK-frequency values; the
// configuration and the current MTU carry over. The cast loses nothing because mtu_ has been
// clamped to 65527.
void Bbr3::on_path_reset(Instant) { *this = Bbr3(config_, static_cast<std::uint16_t>(mtu_)); }

void Bbr3::on_app_limited(std::uint64_t bytes_in_flight) {
  // The mark is the delivered count at which all bytes now in flight will have been acknowledged;
  // samples are treated as application-limited until delivery passes it. Zero means not limited,
  // hence the lower limit of 1. If the window is already full, the window is the limit and no mark
  // is set.
  if (bytes_in_flight < cwnd_) app_limited_until_ = std::max<std::uint64_t>(sat_add(delivered_, bytes_in_flight), 1);
}

void Bbr3::on_ack_frequency(std::uint64_t ack_eliciting_threshold, Duration max_ack_delay) {
  // The two values just wait for the next compute_offload_budget; the window is not recomputed
  // here.
  peer_ack_eliciting_threshold_ = ack_eliciting_threshold;
  peer_max_ack_delay_ = max_ack_delay;
}

// These bytes count neither as delivered nor as lost, so they leave the rate and loss samples
// alone.
void Bbr3::on_inflight_removed(std::uint16_t size, std::uint64_t, SpaceId) { inflight_ = sat_sub(inflight_, size); }

ControllerMetrics Bbr3::metrics() const {
  ControllerMetrics m;
  // The metrics report bits per second while the model works in bytes, hence the factor 8. The
  // bandwidth below is the long-term maximum without the short-term bound, and stays unset until a
  // sample has produced one.
  m.pacing_rate = sat_mul(round_u64(pacing_rate_), 8);
  if (max_bandwidth_ > 0) m.bandwidth = round_u64(max_bandwidth_ * 8);
  m.send_quantum = send_quantum_;
  m.congestion_window = cwnd_;
  return m;
}

// ---- per packet --------------------------------------------------------------------------------

std::optional<PacketSendSnapshot> Bbr3::on_packet_sent(Instant now, std::uint16_t size, std::uint64_t, SpaceId) {
  // Sending resumes after an application-limited idle period. The aggregation interval restarts so
  // that the silent time does not count as expected delivery, and idle_restart_ keeps
  // check_probe_rtt from entering ProbeRtt merely because the RTT filter aged while nothing was
  // sent.
  if (inflight_ == 0 && app_limited_until_ != 0) {
    idle_restart_ = true;
    extra_acked_interval_start_ = now;
    extra_acked_delivered_ = 0;
    if (state_ == Bbr3State::ProbeRtt) {
      // With nothing in flight no ACK is due to end ProbeRtt, so its exit is also tried on
      // sending.
      if (probe_rtt_round_done_) check_probe_rtt_done(now);
    } else if (state_ == Bbr3State::ProbeBw) {
      init_pacing_rate();
      // The restart is paced at the estimated bandwidth, whatever gain the current phase has; the
      // next sample applies the phase gain again.
      set_pacing_rate(1.0);
    }
  }
  // Both sample clocks start at the first packet of a flight; otherwise the idle gap would
  // lengthen the spans and lower the measured rate.
  if (inflight_ == 0) first_send_time_ = delivered_time_ = now;
  // Added before the snapshot is taken, so tx_in_flight includes this packet; loss_bound_check
  // relies on that when it subtracts the packet's size again.
  inflight_ = sat_add(inflight_, size);
  return PacketSendSnapshot{delivered_time_.value_or(now), first_send_time_.value_or(now), delivered_, inflight_,
                            lost_, round_, app_limited_until_ != 0};
}

void Bbr3::on_ack(Instant now, Instant sent, std::uint16_t size, std::uint64_t packet_number, SpaceId space, bool,
                  const RttEstimate&, const PacketSendSnapshot* snapshot) {
  // Acknowledging a packet sent after recovery began shows that the path delivers again: recovery
  // ends and the window returns to at least the value kept by save_for_undo.
  if (recovery_start_ && sent > *recovery_start_) {
    cwnd_ = std::max(cwnd_, prior_cwnd_);
    in_recovery_ = false;
  }
  delivered_ = sat_add(delivered_, size);
  delivered_time_ = now;
  newly_acked_ = sat_add(newly_acked_, size);
  // Up to here the packet counts as delivered whatever its age. Without a snapshot, or with one
  // from a round below the floor, it cannot supply a rate sample.
  if (!snapshot || snapshot->round < stale_round_floor_) return;
  // Of the packets acknowledged in one batch the latest sent one supplies the sample. On equal
  // send times the higher packet number wins, but just within one space, since numbers of
  // different spaces cannot be compared.
  if (sample_pending_) {
    const bool later = first_send_time_ && sent > *first_send_time_;
    const bool same_instant_higher = first_send_time_ && sent == *first_send_time_ && space == sample_.space &&
                                     packet_number > sample_.packet_number;
    if (!later && !same_instant_higher) return;
  }
  sample_pending_ = true;
  sample_taken_ = true;
  // This serves twice: as the send time the next candidate of this batch is compared with, and as
  // the start of the send span for packets sent from now on, through their snapshots.
  first_send_time_ = sent;
  sample_.send_elapsed = since(sent, snapshot->first_send_time);
  sample_.ack_elapsed = since(now, snapshot->delivered_time);
  sample_.rtt = since(now, sent);
  // Rate and delivered bytes stay zero until finish_rate_sample, because more packets of the same
  // batch may still raise delivered_.
  sample_.delivery_rate = 0;
  sample_.delivered = 0;
  sample_.prior_delivered = snapshot->delivered;
  sample_.tx_in_flight = snapshot->tx_in_flight;
  sample_.lost = sat_sub(lost_, snapshot->lost);
  sample_.packet_number = packet_number;
  sample_.space = space;
  sample_.app_limited = snapshot->is_app_limited;
}

bool Bbr3::on_packet_lost(const LostPacketInfo& lost, Instant now) {
  // lost_ must grow before loss_bound_check runs, which takes the loss of the sample as lost_
  // minus the value in the snapshot. The return value tells whether the packet was recent enough
  // to feed the model.
  lost_ = sat_add(lost_, lost.size);
  inflight_ = sat_sub(inflight_, lost.size);
  loss_bound_check(lost, now);
  return lost.snapshot && lost.snapshot->round >= stale_round_floor_;
}

void Bbr3::loss_bound_check(const LostPacketInfo& info, Instant now) {
  if (!info.snapshot || info.snapshot->round < stale_round_floor_) return;
  // A packet sent before the current recovery began belongs to the same congestion episode.
  // Skipping it keeps the saved undo state from being overwritten by values that the first loss
  // has already reduced.
  if (!recovery_start_ || info.send_time > *recovery_start_) {
    save_for_undo();
    recovery_start_ = now;
    recovery_round_ = round_;
    in_recovery_ = true;
  }
  // The first loss of a loss round sets its end: the round closes when a packet sent after this
  // delivered count is acknowledged.
  if (!loss_in_round_) loss_round_delivered_ = delivered_;
  loss_in_round_ = true;
  // A run of consecutive packet numbers in one space is one loss event: losing 10, 11, 12 and then
  // 15 counts two. check_startup_high_loss uses the count to tell scattered loss from a single
  // burst.
  const bool contiguous =
      last_lost_ && last_lost_->first == info.space && last_lost_->second + 1 == info.packet_number;
  if (!contiguous) loss_events_in_round_ = sat_add(loss_events_in_round_, 1);
  last_lost_ = std::pair{info.space, info.packet_number};

  // From here on the loss can lower the long-term bound, which is allowed while samples of a
  // bandwidth probe arrive and after a first rate sample was taken.
  if (!bw_probe_samples_ || !sample_taken_) return;
  const std::uint64_t tx_in_flight = info.snapshot->tx_in_flight;
  const std::uint64_t sample_lost = sat_sub(lost_, info.snapshot->lost);
  const bool app_limited = info.snapshot->is_app_limited;
  if (static_cast<double>(sample_lost) <= kLossThreshold * static_cast<double>(tx_in_flight)) return;

  // Estimates how much was in flight when the loss rate crossed 2 %, by finding the part of this
  // packet that reaches the threshold. With 100,000 in flight, 3,000 lost and a packet of 1,200:
  // 98,800 and 1,800 before it, prefix (1,976 - 1,800) / 0.98, about 180, so the bound is about
  // 98,980. The prefix is negative when the threshold had been passed before this packet.
  const double before = static_cast<double>(sat_sub(tx_in_flight, info.size));
  const double lost_before = static_cast<double>(sat_sub(sample_lost, info.size));
  const double prefix = (kLossThreshold * before - lost_before) / (1 - kLossThreshold);
  const std::uint64_t inflight_at_loss = to_u64(before + prefix);

  // One probe lowers the bound at most once; start_up opens the next chance.
  bw_probe_samples_ = false;
  probe_bound_hit_ = true;
  reprobe_pending_ = false;
  const std::optional<std::uint64_t> previous_bound = long_term_inflight_;
  // An application-limited flight says little about the path's capacity, so it leaves the bound
  // alone, though it still ends the Up phase below. The floor limits a cut: with a window of
  // 200,000 and a bdp_ of 150,000 the bound does not fall below about 105,000.
  if (!app_limited) {
    long_term_inflight_ =
        std::max(inflight_at_loss, to_u64(kBeta * static_cast<double>(std::min(cwnd_, bdp_))));
  }
  if (in_phase(ProbeBwPhase::Up)) {
    // Set after save_for_undo, which clears it; on_spurious_congestion uses it to resume the probe
    // if the loss proves false.
    undo_state_ = UndoState::Up;
    start_down(now);
  }
  if (common::log::enabled(common::log::Level::Debug, kBbr3Target)) {
    common::log::debug(kBbr3Target, "BBRv3 loss inflight bound",
                       {{"controller_instance_id", instance_id(*this)},
                        {"state", state_name()},
                        {"round", round_},
                        {"space", debug_string(info.space)},
                        {"packet_number", info.packet_number},
                        {"packet_bytes", info.size},
                        {"packet_age_us", us(since(now, info.send_time))},
                        {"send_inflight_bytes", tx_in_flight},
                        {"send_lost_bytes", info.snapshot->lost},
                        {"cumulative_lost_bytes", lost_},
                        {"loss_sample_bytes", sample_lost},
                        {"loss_prefix_inflight_bytes", inflight_at_loss},
                        {"sample_app_limited", app_limited},
                        {"target_inflight_bytes", std::min(cwnd_, bdp_)},
                        {"previous_bound_bytes", optional_u64(previous_bound)},
                        {"resulting_bound_bytes", optional_u64(long_term_inflight_)}});
  }
}

void Bbr3::on_congestion_event(Instant now, Instant, bool is_persistent_congestion, bool is_ecn,
                               std::uint64_t lost_bytes, std::uint64_t, SpaceId, const LostPacketInfo& trigger) {
  if (is_ecn) {
    // Marked bytes enter the loss count but stay in inflight_, since the packets did arrive. Plain
    // losses need nothing here because on_packet_lost has handled them one by one.
    lost_ = sat_add(lost_, lost_bytes);
    loss_bound_check(trigger, now);
  }
  if (is_persistent_congestion) {
    // Must come before the window is cut, because it copies cwnd_ into prior_cwnd_, from which the
    // window is restored later.
    save_for_undo();
    cwnd_ = min_pipe_cwnd_;
  }
}

void Bbr3::on_mtu_update(std::uint16_t new_mtu) {
  mtu_ = clamp_mtu(new_mtu);
  min_pipe_cwnd_ = 4 * mtu_;
  set_send_quantum();
  // Zero acknowledged bytes: the window gains nothing for delivery but is fitted to the new packet
  // size, such as the four-packet minimum. That minimum and the quantum must be updated first, as
  // set_cwnd reads both.
  set_cwnd(0);
}

// ---- shared steps ------------------------------------------------------------------------------

void Bbr3::pick_probe_wait() {
  // The random start, wait and round cap keep flows sharing a bottleneck from probing in step. The
  // wait is at least 2 s, and the cap is 62 or 63 rounds.
  rounds_since_bw_probe_ = rng_.bit() ? 1 : 0;
  bw_probe_wait_ = std::chrono::milliseconds(2000 + rng_.uniform(1000));
  reno_round_cap_ = 62 + (rng_.bit() ? 1 : 0);
}

void Bbr3::start_down(Instant now) {
  loss_in_round_ = false;
  latest_bandwidth_ = 0;
  latest_inflight_ = 0;
  // The largest count switches off growth of the long-term bound until raise_probe_slope sets a
  // real one.
  bw_probe_up_cnt_ = std::numeric_limits<std::uint64_t>::max();
  pick_probe_wait();
  cycle_stamp_ = now;
  // Acknowledgements of the next round still describe packets sent during the probe;
  // update_probe_bw stops treating them as probe samples at the next round start.
  ack_phase_ = AckPhase::ProbeStopping;
  state_ = Bbr3State::ProbeBw;
  phase_ = ProbeBwPhase::Down;
  start_round();
  pacing_gain_ = down_gain_;
  cwnd_gain_ = configured_cwnd_gain_;
}

void Bbr3::start_refill() {
  // The short-term bounds from earlier losses would hide new capacity, so they go before a probe;
  // the long-term bound stays. Refill then runs at the cruise gain until a round starts, filling
  // the pipe before start_up raises the gain.
  short_term_bandwidth_ = kInf;
  short_term_inflight_.reset();
  bw_probe_up_rounds_ = 0;
  bw_probe_up_acks_ = 0;
  reprobe_pending_ = false;
  ack_phase_ = AckPhase::Refilling;
  state_ = Bbr3State::ProbeBw;
  phase_ = ProbeBwPhase::Refill;
  start_round();
  cwnd_gain_ = configured_cwnd_gain_;
  pacing_gain_ = cruise_gain_;
}

void Bbr3::start_up() {
  // Lets loss_bound_check act on losses of this probe.
  bw_probe_samples_ = true;
  ack_phase_ = AckPhase::ProbeStarting;
  start_round();
  // The latest rate becomes the baseline for growth, so that the full-bandwidth test can tell when
  // the probe stops paying off.
  reset_full_bandwidth(sample_.delivery_rate);
  state_ = Bbr3State::ProbeBw;
  phase_ = ProbeBwPhase::Up;
  pacing_gain_ = up_gain_;
  cwnd_gain_ = up_cwnd_gain_;
  raise_probe_slope();
}

void Bbr3::enter_startup() {
  state_ = Bbr3State::Startup;
  pacing_gain_ = startup_gain_;
  cwnd_gain_ = configured_cwnd_gain_;
}

void Bbr3::reset_full_bandwidth(double rate) {
  // filled_pipe_ is left alone: it records that Startup is over, while these fields describe the
  // current growth test.
  full_bw_now_ = false;
  full_bw_count_ = 0;
  full_bw_ = rate;
}

void Bbr3::raise_probe_slope() {
  // bw_probe_up_cnt_ is the number of acknowledged bytes that raise the long-term bound by one
  // packet. Its divisor doubles with each call: a window of 120,000 gives 120,000, then 60,000,
  // then 30,000. The floor of one MTU limits growth to one packet per packet acknowledged and
  // keeps the later division away from zero.
  const std::uint64_t growth =
      bw_probe_up_rounds_ >= 64 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{1} << bw_probe_up_rounds_;
  bw_probe_up_rounds_ = std::min<std::uint32_t>(bw_probe_up_rounds_ + 1, 30);
  bw_probe_up_cnt_ = std::max(cwnd_ / growth, mtu_);
}

bool Bbr3::check_time_to_probe(Instant now) {
  // Returns true once start_refill has changed the phase, so that the caller stops acting on the
  // old one. The first trigger is time since the cycle began.
  if (!cycle_stamp_ || now > plus(*cycle_stamp_, bw_probe_wait_)) {
    start_refill();
    return true;
  }
  const std::uint64_t target = std::min(bdp_, cwnd_);
  // The second trigger counts rounds, one per packet of the target window: 36,000 bytes at an MTU
  // of 1,200 wait 30 rounds, while 120,000 would wait 100 and are capped at 62 or 63. A target
  // below one packet is excluded because it would give zero rounds and probe at once.
  if (target >= mtu_ && rounds_since_bw_probe_ >= std::min(target / mtu_, reno_round_cap_)) {
    start_refill();
    return true;
  }
  return false;
}

void Bbr3::check_probe_rtt_done(Instant now) {
  if (!probe_rtt_done_stamp_ || now <= *probe_rtt_done_stamp_) return;
  // Restarts the 5 s interval, so ProbeRtt is not entered again straight away; the window and
  // short-term bounds held during it are then released.
  probe_rtt_min_stamp_ = now;
  cwnd_ = std::max(cwnd_, prior_cwnd_);
  short_term_bandwidth_ = kInf;
  short_term_inflight_.reset();
  if (!filled_pipe_) {
    enter_startup();
  } else {
    // start_down sets up the whole probe cycle; phase and gain are overridden afterwards because
    // the flight is already drained and a Down phase would only lower it further.
    start_down(now);
    phase_ = ProbeBwPhase::Cruise;
    pacing_gain_ = cruise_gain_;
  }
}

void Bbr3::save_for_undo() {
  // In ProbeRtt cwnd_ is deliberately small, so the larger earlier value must survive. Callers set
  // undo_state_ after this call, which clears it.
  prior_cwnd_ = state_ == Bbr3State::ProbeRtt ? std::max(prior_cwnd_, cwnd_) : cwnd_;
  undo_state_ = UndoState::None;
  saved_probe_bound_hit_ = probe_bound_hit_;
  saved_short_term_bandwidth_ = short_term_bandwidth_;
  saved_short_term_inflight_ = short_term_inflight_;
  saved_long_term_inflight_ = long_term_inflight_;
}

std::uint64_t Bbr3::compute_bdp() {
  // Without an RTT the initial window stands in and bdp_ keeps its old value. Otherwise bdp_ is
  // refreshed for its other readers: 50 ms at 2,000,000 bytes per second is 100,000 bytes.
  if (!min_rtt_) return initial_window_;
  bdp_ = round_u64(seconds(*min_rtt_) * bandwidth_);
  return bdp_;
}

std::uint64_t Bbr3::compute_offload_budget() {
  // Room for the data a peer may receive before it sends an ACK, the smaller of its count and its
  // delay limit. A threshold of 10 at 1,200 bytes gives 12,000, and 25 ms at 2,000,000 bytes per
  // second gives 50,000, so 12,000 are added to the quantum.
  const std::uint64_t by_count = sat_mul(peer_ack_eliciting_threshold_, mtu_);
  const std::uint64_t by_delay = round_u64(seconds(peer_max_ack_delay_) * max_bandwidth_);
  offload_budget_ = sat_add(send_quantum_, std::min(by_count, by_delay));
  return offload_budget_;
}

std::uint64_t Bbr3::quantized_inflight_gain1() {
  const std::uint64_t bdp = compute_bdp();
  std::uint64_t v = std::max({bdp, compute_offload_budget(), min_pipe_cwnd_});
  if (in_phase(ProbeBwPhase::Up)) v = sat_add(v, 2 * mtu_);
  return v;
}

std::uint64_t Bbr3::headroom_target() const {
  // Leaves 15 %, and at least one packet, free below the long-term bound: 100,000 gives 85,000. A
  // bound of 4,000 at an MTU of 1,200 gives 2,800, which the four-packet minimum raises to 4,800.
  // The test of headroom against the bound avoids an unsigned wrap.
  if (!long_term_inflight_) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t lt = *long_term_inflight_;
  const std::uint64_t headroom = std::max(to_u64(0.15 * static_cast<double>(lt)), mtu_);
  if (headroom > lt) return min_pipe_cwnd_;
  return std::max(lt - headroom, min_pipe_cwnd_);
}

std::uint64_t Bbr3::probe_rtt_window() const {
  if (!min_rtt_) return initial_window_;
  return to_u64(static_cast<double>(bdp_) * probe_rtt_cwnd_gain_);
}

void Bbr3::init_pacing_rate() {
  // Runs once, when the first RTT is known. An RTT of 1 µs or less is taken as 1 µs to avoid
  // dividing by zero; 12,000 bytes at gain 2.773 over 50 ms give 665,520 bytes per second.
  if (pacing_rate_initialized_ || !min_rtt_) return;
  pacing_rate_initialized_ = true;
  const double rtt = *min_rtt_ <= Duration{1000} ? 0.000001 : seconds(*min_rtt_);
  pacing_rate_ = static_cast<double>(initial_window_) * startup_gain_ / rtt;
}

void Bbr3::set_pacing_rate(double gain) {
  // The margin keeps pacing slightly below the estimate so that queues can drain: 2,000,000 at
  // gain 1.25 and 1 % margin gives 2,475,000. Until the pipe is full the rate may only rise, since
  // early samples underestimate the path.
  const double rate = (100 - margin_percent_) * gain * bandwidth_ / 100;
  if (filled_pipe_ || rate > pacing_rate_) pacing_rate_ = rate;
}

void Bbr3::set_send_quantum() {
  // About one millisecond of pacing, at most 64 KiB; the two-packet floor is applied last and
  // therefore wins.
  send_quantum_ = std::max(std::min<std::uint64_t>(to_u64(pacing_rate_ / 1000), 65536), 2 * mtu_);
}

void Bbr3::set_cwnd(std::uint64_t acked) {
  std::uint64_t target = initial_window_;
  // compute_bdp refreshes bdp_, which the ProbeRtt limit below reads. The offload budget in turn
  // uses send_quantum_, so callers set the quantum first.
  if (min_rtt_) target = to_u64(static_cast<double>(compute_bdp()) * cwnd_gain_);
  compute_offload_budget();
  max_inflight_ = std::max({sat_add(target, extra_acked_), offload_budget_, min_pipe_cwnd_});
  if (in_phase(ProbeBwPhase::Up)) max_inflight_ = sat_add(max_inflight_, 2 * mtu_);
  // With a full pipe the window grows by the acknowledged bytes but is also pulled down to
  // max_inflight_. Before that it is not cut here, since the estimate it would be cut to is still
  // growing.
  if (filled_pipe_) {
    cwnd_ = std::min(sat_add(cwnd_, acked), max_inflight_);
  } else if (cwnd_ < max_inflight_ || delivered_ < initial_window_) {
    cwnd_ = sat_add(cwnd_, acked);
  }
  cwnd_ = std::max(cwnd_, min_pipe_cwnd_);
  if (state_ == Bbr3State::ProbeRtt) cwnd_ = std::min(cwnd_, std::max(probe_rtt_window(), min_pipe_cwnd_));
  // Down, Refill and Up may use the whole long-term bound, Cruise and ProbeRtt keep headroom below
  // it, and Startup and Drain obey just the short-term bound. The last maximum ensures that no
  // bound pushes the window under four packets.
  std::uint64_t cap = std::numeric_limits<std::uint64_t>::max();
  if (in_phase(ProbeBwPhase::Down) || in_phase(ProbeBwPhase::Refill) || in_phase(ProbeBwPhase::Up)) {
    cap = long_term_inflight_.value_or(cap);
  } else if (in_phase(ProbeBwPhase::Cruise) || state_ == Bbr3State::ProbeRtt) {
    cap = headroom_target();
  }
  cap = std::max(std::min(cap, short_term_inflight_.value_or(cap)), min_pipe_cwnd_);
  cwnd_ = std::min(cwnd_, cap);
}

// ---- model update ------------------------------------------------------------------------------

void Bbr3::on_end_acks(Instant now, std::uint64_t in_flight, bool app_limited,
                       std::optional<std::uint64_t> largest_packet_num, SpaceId) {
  // The caller's count replaces the running tally, and must do so before note_ack_frame, which
  // computes the application-limited mark from it.
  inflight_ = in_flight;
  if (largest_packet_num) note_ack_frame(app_limited);
  const std::uint64_t acked = newly_acked_;
  newly_acked_ = 0;
  const bool pending = sample_pending_;
  sample_pending_ = false;
  // Without a new sample the model and the controls stay as they are.
  if (!pending) return;
  const Bbr3State state_before = state_;
  const ProbeBwPhase phase_before = phase_;

  // The rate comes first because the steps after it use it. The next two set loss_round_start_ and
  // round_start_, which later steps test. The latest signals are advanced after
  // adapt_short_term_bounds has used those of the finished round, and the controls come last, from
  // the completed model.
  const double rate = finish_rate_sample();
  update_latest_delivery_signals(rate);
  update_round();
  update_max_bandwidth(rate);
  adapt_short_term_bounds();
  update_ack_aggregation(now, acked);
  check_full_bandwidth(rate);
  check_startup_high_loss();
  check_startup_and_drain_done(now);
  if (filled_pipe_) update_probe_bw(now, rate, acked);
  update_min_rtt(now);
  check_probe_rtt(now, rate);
  advance_latest_delivery_signals(rate);
  update_control_parameters(acked);

  if (round_start_ || state_ != state_before || (state_ == Bbr3State::ProbeBw && phase_ != phase_before)) {
    log_model_round();
  }
}

// Once per ACK frame: whether the application-limited span ended or began, and the round below
// which a packet's acknowledgement or loss is too old to feed the model.
void Bbr3::note_ack_frame(bool app_limited) {
  if (app_limited_until_ != 0 && delivered_ > app_limited_until_) {
    app_limited_until_ = 0;
  } else if (app_limited) {
    app_limited_until_ = std::max<std::uint64_t>(sat_add(delivered_, inflight_), 1);
  }
  // The floor in force is the one computed at the previous ACK frame: in round 25 the next frame
  // will ignore packets from before round 15. In the first ten rounds it is zero and excludes
  // nothing.
  stale_round_floor_ = next_stale_round_floor_;
  next_stale_round_floor_ = sat_sub(round_, kStaleRounds);
}

// The delivery rate of the pending sample: delivered bytes over the longer of its send and ACK
// spans; 0 when that span is shorter than the minimum RTT.
double Bbr3::finish_rate_sample() {
  // The longer span guards against bursts: 60,000 bytes sent over 20 ms but acknowledged over 30
  // ms count as 2,000,000 bytes per second, not 3,000,000.
  sample_.interval = std::max(sample_.send_elapsed, sample_.ack_elapsed);
  sample_.delivered = sat_sub(delivered_, sample_.prior_delivered);
  // min_rtt_ is updated later in the sequence, so the RTT of this sample may be lower and has to
  // be considered here.
  const Duration rtt_floor = min_rtt_ ? std::min(sample_.rtt, *min_rtt_) : sample_.rtt;
  if (sample_.interval > Duration{0} && sample_.interval >= rtt_floor) {
    sample_.delivery_rate = static_cast<double>(sample_.delivered) / seconds(sample_.interval);
  }
  return sample_.delivery_rate;
}

// The latest bandwidth and inflight seen in this loss round, and whether a loss round starts.
void Bbr3::update_latest_delivery_signals(double rate) {
  latest_bandwidth_ = std::max(latest_bandwidth_, rate);
  latest_inflight_ = std::max(latest_inflight_, sample_.delivered);
  // The sampled packet was sent after the mark, so a full round trip has passed since the loss
  // round began.
  loss_round_start_ = sample_.prior_delivered >= loss_round_delivered_;
  if (loss_round_start_) loss_round_delivered_ = delivered_;
}

// A round trip ends when a packet sent after the previous round's end is acknowledged.
void Bbr3::update_round() {
  // With the mark at 50,000, a packet sent when at least 50,000 bytes had been delivered ends the
  // round; the new mark is the current count, which makes a round last about one RTT.
  if (sample_.prior_delivered >= next_round_delivered_) {
    next_round_delivered_ = delivered_;
    cwnd_limited_last_round_ = cwnd_limited_in_round_;
    cwnd_limited_in_round_ = false;
    round_ = sat_add(round_, 1);
    rounds_since_bw_probe_ = sat_add(rounds_since_bw_probe_, 1);
    round_start_ = true;
  } else {
    round_start_ = false;
  }
}

// Application-limited samples count only when they raise the estimate.
void Bbr3::update_max_bandwidth(double rate) {
  if (rate > 0 && (rate >= max_bandwidth_ || !sample_.app_limited)) {
    // Entries are keyed by the probe cycle, not by the round, so the estimate does not age merely
    // because ACKs arrive.
    max_bw_filter_.update(round_u64(rate), cycle_count_);
    max_bandwidth_ = static_cast<double>(max_bw_filter_.best());
  }
}

// At the start of a loss round after a round with loss, outside bandwidth probing: the short-term
// bounds fall to the latest signals, but by at most the factor beta.
void Bbr3::adapt_short_term_bounds() {
  if (!loss_round_start_) return;
  if (!probing_bandwidth() && loss_in_round_) {
    // An infinite bound means none is set, so the first cut starts from the maximum estimate. From
    // 2,000,000 with a latest rate of 1,200,000 the bound becomes 1,400,000.
    const double prev_bw = std::isinf(short_term_bandwidth_) ? max_bandwidth_ : short_term_bandwidth_;
    short_term_bandwidth_ = std::max(latest_bandwidth_, kBeta * prev_bw);
    const std::uint64_t prev_inflight = short_term_inflight_.value_or(cwnd_);
    short_term_inflight_ = std::max(latest_inflight_, to_u64(kBeta * static_cast<double>(prev_inflight)));
    log_short_term_bound(prev_bw, prev_inflight);
  }
  loss_in_round_ = false;
}

// The bytes acknowledged beyond what the bandwidth estimate explains since the interval began.
void Bbr3::update_ack_aggregation(Instant now, std::uint64_t acked) {
  const Duration elapsed = extra_acked_interval_start_ ? since(now, *extra_acked_interval_start_) : Duration{0};
  std::uint64_t expected = to_u64(seconds(elapsed) * bandwidth_);
  // Once delivery no longer runs ahead of the estimate the interval restarts. Otherwise the
  // surplus grows: 10 ms at 2,000,000 bytes per second explain 20,000 bytes, so 25,000 delivered
  // before plus 3,000 now give 8,000 extra. set_cwnd adds the result so that bunched ACKs do not
  // stall sending.
  if (extra_acked_delivered_ <= expected) {
    extra_acked_interval_start_ = now;
    extra_acked_delivered_ = 0;
    expected = 0;
  }
  extra_acked_delivered_ = sat_add(extra_acked_delivered_, acked);
  const std::uint64_t extra = std::min(sat_sub(extra_acked_delivered_, expected), cwnd_);
  if (filled_pipe_) {
    extra_acked_filter_.update(extra, round_);
    extra_acked_ = extra_acked_filter_.best();
  } else {
    extra_acked_ = round_start_ ? extra : std::max(extra_acked_, extra);
  }
}

// The pipe is full after three rounds without 25 % growth.
void Bbr3::check_full_bandwidth(double rate) {
  // One test per round, skipping application-limited samples, whose flat rate says nothing about
  // the path.
  if (!round_start_ || full_bw_now_ || sample_.app_limited) return;
  // The baseline moves just on sufficient growth: from 1,000,000, rounds at 1,100,000, 1,200,000
  // and 1,240,000 are all counted as stalls and fill the pipe, although the rate rose in each.
  if (rate >= kStartupGrowthTarget * full_bw_) {
    reset_full_bandwidth(rate);
  } else {
    ++full_bw_count_;
    full_bw_now_ = full_bw_count_ >= kFullBwRounds;
    if (full_bw_now_) filled_pipe_ = true;
  }
}

// Startup also ends on heavy loss: enough loss events in a round of recovery and a loss rate
// above the threshold.
void Bbr3::check_startup_high_loss() {
  if (filled_pipe_ || !loss_round_start_) return;
  // Recovery must have begun in an earlier round, so that the loss has lasted into a new one. The
  // bound set here is the largest flight known to have been supported.
  if (in_recovery_ && recovery_round_ < round_ && loss_events_in_round_ >= kStartupLossEvents &&
      static_cast<double>(sample_.lost) > kLossThreshold * static_cast<double>(sample_.tx_in_flight)) {
    long_term_inflight_ = std::max({bdp_, latest_inflight_, sample_.delivered});
    undo_state_ = UndoState::Startup;
    filled_pipe_ = full_bw_now_ = true;
  }
  loss_events_in_round_ = 0;
  last_lost_.reset();
}

// Startup gives way to Drain once the pipe is full; Drain to ProbeBW(Down) once the queue it
// built is gone, or after at most three rounds.
void Bbr3::check_startup_and_drain_done(Instant now) {
  if (filled_pipe_ && state_ == Bbr3State::Startup) {
    state_ = Bbr3State::Drain;
    pacing_gain_ = drain_gain_;
    cwnd_gain_ = configured_cwnd_gain_;
    drain_start_round_ = round_;
  }
  // A separate test, not an else: if little is in flight, one sample can pass from Startup through
  // Drain to Down. Entered in round 10, Drain is left in round 14 at the latest sample count,
  // whatever is in flight.
  if (state_ == Bbr3State::Drain &&
      (inflight_ <= quantized_inflight_gain1() || round_ > drain_start_round_ + kDrainMaxRounds)) {
    start_down(now);
  }
}

// With the pipe full: the ACK phase of a bandwidth probe, the growth of the long-term bound while
// probing up, and the ProbeBW phase transitions.
void Bbr3::update_probe_bw(Instant now, double rate, std::uint64_t acked) {
  if (round_start_) {
    if (ack_phase_ == AckPhase::ProbeStarting) {
      ack_phase_ = AckPhase::ProbeFeedback;
    } else if (ack_phase_ == AckPhase::ProbeStopping) {
      bw_probe_samples_ = false;
      ack_phase_ = AckPhase::Init;
      // The probe's samples are complete, so a new cycle begins for the bandwidth filter.
      if (state_ == Bbr3State::ProbeBw && rate > 0 && !sample_.app_limited) cycle_count_ = sat_add(cycle_count_, 1);
      // The last probe stopped at the long-term bound without a further loss cutting it, so
      // another probe follows without the usual wait. The return keeps this sample from also
      // driving the new Refill phase in the switch below.
      if (reprobe_pending_ && !probe_bound_hit_) {
        start_refill();
        return;
      }
    }
  }
  if (static_cast<double>(sample_.lost) <= kLossThreshold * static_cast<double>(sample_.tx_in_flight)) {
    // A flight that got through with tolerable loss proves the bound can be at least that large.
    if (long_term_inflight_) long_term_inflight_ = std::max(*long_term_inflight_, sample_.tx_in_flight);
    // The bound is raised further just when the window was used up and the bound is what holds it.
    if (in_phase(ProbeBwPhase::Up) && cwnd_limited_last_round_ && long_term_inflight_ &&
        *long_term_inflight_ <= cwnd_) {
      bw_probe_up_acks_ = sat_add(bw_probe_up_acks_, acked);
      if (bw_probe_up_acks_ >= bw_probe_up_cnt_) {
        // With a count of 30,000, 65,000 acknowledged bytes add two packets and carry 5,000 over.
        const std::uint64_t delta = bw_probe_up_acks_ / bw_probe_up_cnt_;
        bw_probe_up_acks_ -= delta * bw_probe_up_cnt_;
        long_term_inflight_ = sat_add(*long_term_inflight_, sat_mul(delta, mtu_));
      }
      if (round_start_) raise_probe_slope();
    }
  }
  if (state_ != Bbr3State::ProbeBw) return;
  switch (phase_) {
    case ProbeBwPhase::Down:
      if (check_time_to_probe(now)) break;
      // Both limits must hold: room left below the long-term bound, and no queue beyond what the
      // path itself carries.
      if (inflight_ <= headroom_target() && inflight_ <= quantized_inflight_gain1()) {
        phase_ = ProbeBwPhase::Cruise;
        pacing_gain_ = cruise_gain_;
        cwnd_gain_ = configured_cwnd_gain_;
      }
      break;
    case ProbeBwPhase::Cruise:
      check_time_to_probe(now);
      break;
    case ProbeBwPhase::Refill:
      if (round_start_) start_up();
      break;
    case ProbeBwPhase::Up:
      // The flight is back at a bound set by earlier loss. The probe pauses in Down and is marked
      // for a quick repeat; clearing probe_bound_hit_ lets a new loss cancel that repeat.
      if (probe_bound_hit_ && long_term_inflight_ && *long_term_inflight_ <= sat_add(inflight_, acked)) {
        reprobe_pending_ = true;
        probe_bound_hit_ = false;
        start_down(now);
      } else if (cwnd_limited_last_round_ && long_term_inflight_ && *long_term_inflight_ <= cwnd_) {
        // While the bound holds the window the rate cannot grow, so the stall must not be counted
        // as a full pipe.
        reset_full_bandwidth(rate);
      } else if (full_bw_now_) {
        probe_bound_hit_ = false;
        start_down(now);
      }
      break;
  }
}

// The ProbeRTT filter keeps the lowest RTT of the last 5 s; the minimum RTT follows it when lower
// or when its own 10 s window ran out.
void Bbr3::update_min_rtt(Instant now) {
  // Remembered before the filter is refreshed below, because check_probe_rtt needs to know that it
  // had expired.
  probe_rtt_expired_ = probe_rtt_min_stamp_ && now > plus(*probe_rtt_min_stamp_, kProbeRttInterval);
  if (!probe_rtt_min_delay_ || sample_.rtt < *probe_rtt_min_delay_ || probe_rtt_expired_) {
    probe_rtt_min_delay_ = sample_.rtt;
    probe_rtt_min_stamp_ = now;
  }
  if (!min_rtt_ || *probe_rtt_min_delay_ < *min_rtt_ || !min_rtt_stamp_ ||
      now > plus(*min_rtt_stamp_, kMinRttWindow)) {
    min_rtt_ = probe_rtt_min_delay_;
    // Copies the time the RTT was measured, not now, so the 10 s window runs from the measurement.
    min_rtt_stamp_ = probe_rtt_min_stamp_;
  }
}

// ProbeRTT starts when the ProbeRTT filter expired (not after an idle restart) and lasts 200 ms
// and one round at the reduced window.
void Bbr3::check_probe_rtt(Instant now, double rate) {
  if (state_ != Bbr3State::ProbeRtt && probe_rtt_expired_ && !idle_restart_) {
    // ProbeRtt cuts the probe short, and update_probe_bw counts cycles just in ProbeBw, so the
    // cycle is closed here.
    if (state_ == Bbr3State::ProbeBw &&
        (ack_phase_ == AckPhase::ProbeStarting || ack_phase_ == AckPhase::ProbeStopping ||
         ack_phase_ == AckPhase::ProbeFeedback) &&
        rate > 0 && !sample_.app_limited) {
      cycle_count_ = sat_add(cycle_count_, 1);
    }
    reprobe_pending_ = false;
    pacing_gain_ = cruise_gain_;
    cwnd_gain_ = probe_rtt_cwnd_gain_;
    // Kept before set_cwnd shrinks the window; check_probe_rtt_done restores it.
    prior_cwnd_ = std::max(prior_cwnd_, cwnd_);
    probe_rtt_done_stamp_.reset();
    ack_phase_ = AckPhase::ProbeStopping;
    state_ = Bbr3State::ProbeRtt;
    start_round();
  }
  if (state_ == Bbr3State::ProbeRtt) {
    // Samples taken at the reduced window are marked application-limited, so their low rates
    // cannot lower the bandwidth estimate.
    app_limited_until_ = std::max<std::uint64_t>(sat_add(inflight_, delivered_), 1);
    if (!probe_rtt_done_stamp_) {
      // The 200 ms start when the flight has drained to the reduced window, since RTTs measured
      // earlier still include the queue.
      if (inflight_ <= std::max(probe_rtt_window(), min_pipe_cwnd_)) {
        probe_rtt_done_stamp_ = plus(now, kProbeRttDuration);
        probe_rtt_round_done_ = false;
        start_round();
      }
    } else {
      if (round_start_) probe_rtt_round_done_ = true;
      if (probe_rtt_round_done_) check_probe_rtt_done(now);
    }
  }
}

// A delivering ACK ends an idle restart; a new loss round starts its latest signals afresh.
void Bbr3::advance_latest_delivery_signals(double rate) {
  if (sample_.delivered > 0) idle_restart_ = false;
  if (loss_round_start_) {
    latest_bandwidth_ = rate;
    latest_inflight_ = sample_.delivered;
  }
}

// The bandwidth the controls use (the model's maximum under the short-term bound), then pacing
// rate, send quantum and window from it.
void Bbr3::update_control_parameters(std::uint64_t acked) {
  // Pacing follows from this bandwidth, the quantum from pacing, and the window from the quantum
  // through the offload budget, so the calls below depend on their order.
  bandwidth_ = std::min(max_bandwidth_, short_term_bandwidth_);
  if (std::isnan(bandwidth_)) bandwidth_ = max_bandwidth_;
  init_pacing_rate();
  set_pacing_rate(pacing_gain_);
  set_send_quantum();
  set_cwnd(acked);
}

void Bbr3::on_spurious_congestion() {
  cwnd_ = std::max(cwnd_, prior_cwnd_);
  if (state_ == Bbr3State::ProbeRtt) cwnd_ = std::min(cwnd_, std::max(probe_rtt_window(), min_pipe_cwnd_));
  full_bw_now_ = false;
  full_bw_ = 0;
  full_bw_count_ = 0;
  probe_bound_hit_ = saved_probe_bound_hit_;
  reprobe_pending_ = false;
  loss_in_round_ = false;
  short_term_bandwidth_ = std::max(short_term_bandwidth_, saved_short_term_bandwidth_);
  // An absent bound means unlimited and is the widest, so the result is absent if either input is.
  auto widest = [](std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) -> std::optional<std::uint64_t> {
    if (!a || !b) return std::nullopt;
    return std::max(*a, *b);
  };
  short_term_inflight_ = widest(short_term_inflight_, saved_short_term_inflight_);
  long_term_inflight_ = widest(long_term_inflight_, saved_long_term_inflight_);
  const UndoState undo = undo_state_;
  undo_state_ = UndoState::None;
  // In ProbeRtt clearing filled_pipe_ is enough: check_probe_rtt_done then returns to Startup by
  // itself.
  if (undo == UndoState::Startup && state_ != Bbr3State::Startup) {
    filled_pipe_ = false;
    if (state_ != Bbr3State::ProbeRtt) enter_startup();
  } else if (undo == UndoState::Up && !in_phase(ProbeBwPhase::Up) && state_ != Bbr3State::ProbeRtt) {
    // A falsely ended probe is resumed through Refill, which leads back to Up.
    start_refill();
  }
}

// ---- logging -----------------------------------------------------------------------------------

void Bbr3::log_model_round() const {
  if (!common::log::enabled(common::log::Level::Debug, kBbr3Target)) return;
  // Infinity has no integer form, so an unset short-term bandwidth is logged as text.
  auto bw = [](double v) { return std::isinf(v) ? std::string("inf") : fmt::to_string(round_u64(v)); };
  common::log::debug(kBbr3Target, "BBRv3 model round",
                     {{"controller_instance_id", instance_id(*this)},
                      {"state", state_name()},
                      {"round", round_},
                      {"delivered_bytes", delivered_},
                      {"lost_bytes", lost_},
                      {"inflight_bytes", inflight_},
                      {"cwnd_bytes", cwnd_},
                      {"extra_acked_bytes", extra_acked_},
                      {"extra_acked_delivered_bytes", extra_acked_delivered_},
                      {"max_inflight_bytes", max_inflight_},
                      {"offload_budget_bytes", offload_budget_},
                      {"pacing_bytes_per_second", bw(pacing_rate_)},
                      {"bandwidth_bytes_per_second", bw(bandwidth_)},
                      {"max_bandwidth_bytes_per_second", bw(max_bandwidth_)},
                      {"short_term_bandwidth_bytes_per_second", bw(short_term_bandwidth_)},
                      {"min_rtt_us", min_rtt_ ? fmt::to_string(us(*min_rtt_)) : "none"},
                      {"long_term_inflight_bytes", optional_u64(long_term_inflight_)},
                      {"short_term_inflight_bytes", optional_u64(short_term_inflight_)},
                      {"app_limited_until_bytes", app_limited_until_},
                      {"sample_app_limited", sample_.app_limited},
                      {"sample_rtt_us", us(sample_.rtt)},
                      {"sample_delivery_bytes_per_second", bw(sample_.delivery_rate)},
                      {"sample_lost_bytes", sample_.lost},
                      {"sample_send_inflight_bytes", sample_.tx_in_flight}});
}

// The earlier values arrive as parameters because adapt_short_term_bounds has already overwritten
// the members.
void Bbr3::log_short_term_bound(double prev_bw, std::uint64_t prev_inflight) const {
  if (!common::log::enabled(common::log::Level::Debug, kBbr3Target)) return;
  common::log::debug(kBbr3Target, "BBRv3 short-term loss bound",
                     {{"controller_instance_id", instance_id(*this)},
                      {"state", state_name()},
                      {"round", round_},
                      {"delivered_bytes", delivered_},
                      {"maximum_bandwidth_bytes_per_second", round_u64(max_bandwidth_)},
                      {"latest_bandwidth_bytes_per_second", round_u64(latest_bandwidth_)},
                      {"latest_inflight_bytes", latest_inflight_},
                      {"previous_bandwidth_bytes_per_second", round_u64(prev_bw)},
                      {"resulting_bandwidth_bytes_per_second", round_u64(short_term_bandwidth_)},
                      {"previous_inflight_bytes", prev_inflight},
                      {"resulting_inflight_bytes", optional_u64(short_term_inflight_)},
                      {"cwnd_limited", cwnd_limited_last_round_},
                      {"sample_delivered_bytes", sample_.delivered},
                      {"sample_interval_us", us(sample_.interval)},
                      {"sample_send_elapsed_us", us(sample_.send_elapsed)},
                      {"sample_ack_elapsed_us", us(sample_.ack_elapsed)},
                      {"sample_packet_number", sample_.packet_number},
                      {"sample_packet_space", debug_string(sample_.space)},
                      {"sample_app_limited", sample_.app_limited}});
}

}  // namespace quic::core::congestion
