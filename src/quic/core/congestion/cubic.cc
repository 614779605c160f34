/*
 * Grows and cuts a byte window in answer to ACKs and congestion events. Below ssthresh_ on_ack
 * runs slow start, and HyStart watches round-trip times per ACK frame to end it early. From there
 * on the window follows the larger of a cubic curve and a Reno-like line, both timed from
 * recovery_start_. A congestion event restarts that clock and sets the curve's peak and offset for
 * the ACKs that follow.
 */
#include "quic/core/congestion/cubic.h"

#include <algorithm>
#include <cmath>

#include "quic/core/congestion/convert.h"

namespace quic::core::congestion {

std::unique_ptr<Controller> CubicConfig::make(std::shared_ptr<const ControllerFactory> self, Instant,
                                              std::uint16_t current_mtu) const {
  return std::make_unique<Cubic>(std::static_pointer_cast<const CubicConfig>(std::move(self)), current_mtu);
}

void HyStart::enter_css(Duration baseline) {
  phase_ = Phase::ConservativeSlowStart;
  css_baseline_min_rtt_ = baseline;
  css_carry = 0;
  css_rounds = 0;
}

bool HyStart::on_ack_frame(const AckFrameSample& sample) {
  if (phase_ == Phase::Done) return false;
  // Frames that don't advance the largest acknowledged number are ignored, so reordered ACKs can't
  // end a round twice.
  if (last_largest_acked_ && sample.largest_acked <= *last_largest_acked_) return false;
  last_largest_acked_ = sample.largest_acked;
  const std::uint64_t last_sent = sample.next_packet_number == 0 ? 0 : sample.next_packet_number - 1;
  if (!window_end_) window_end_ = last_sent;

  if (sample.rtt_sample && *sample.rtt_sample != Duration{0}) {
    const Duration rtt = *sample.rtt_sample;
    current_round_min_rtt_ = current_round_min_rtt_ ? std::min(*current_round_min_rtt_, rtt) : rtt;
    // Stops at 255 because the 8-bit counter would wrap to 0 and fall below the required 8
    // samples.
    if (rtt_sample_count < 255) ++rtt_sample_count;
    if (rtt_sample_count >= kRttSamplesPerRound) {
      if (phase_ == Phase::SlowStart && last_round_min_rtt_) {
        // An eighth of the last round's minimum, held within 4 to 16 ms. From 80 ms the trigger is
        // 90 ms; from 20 ms it is 24 ms, as 2.5 is raised to 4.
        const Duration threshold =
            std::clamp<Duration>(*last_round_min_rtt_ / 8, std::chrono::milliseconds(4), std::chrono::milliseconds(16));
        if (*current_round_min_rtt_ >= *last_round_min_rtt_ + threshold) enter_css(*current_round_min_rtt_);
      } else if (phase_ == Phase::ConservativeSlowStart && *current_round_min_rtt_ < css_baseline_min_rtt_) {
        // An RTT below the baseline shows that the rise was not a lasting queue, so normal slow
        // start resumes.
        phase_ = Phase::SlowStart;
      }
    }
  }

  if (sample.largest_acked >= *window_end_) {
    window_end_ = last_sent;
    // With everything sent already acknowledged there is no packet to end the next round, so the
    // next frame picks one.
    if (!(sample.largest_acked < last_sent)) window_end_.reset();
    last_round_min_rtt_ = current_round_min_rtt_;
    current_round_min_rtt_.reset();
    rtt_sample_count = 0;
    if (phase_ == Phase::ConservativeSlowStart) {
      ++css_rounds;
      if (css_rounds >= kCssRounds) {
        phase_ = Phase::Done;
        return true;
      }
    }
  }
  return false;
}

Cubic::Cubic(std::shared_ptr<const CubicConfig> config, std::uint16_t mtu)
    : config_(std::move(config)), cwnd_(config_->initial_window), mtu_(mtu) {}

void Cubic::on_ack_frame(const AckFrameSample& sample) {
  // HyStart sees frames only during slow start. Setting ssthresh_ to the current window ends it
  // without a cut.
  if (cwnd_ < ssthresh_ && hystart_.on_ack_frame(sample)) ssthresh_ = cwnd_;
}

void Cubic::on_ack(Instant now, Instant sent, std::uint16_t size, std::uint64_t, SpaceId, bool app_limited,
                   const RttEstimate& rtt, const PacketSendSnapshot*) {
  if (app_limited) return;
  // Packets sent before the last reduction say nothing about the reduced window, so they don't
  // grow it.
  if (recovery_start_ && sent <= *recovery_start_) return;
  if (cwnd_ < ssthresh_) {
    if (hystart_.phase() == HyStart::Phase::ConservativeSlowStart) {
      // Grows by a sixteenth and carries the remainder: 1210 bytes plus a carry of 5 add 75 and
      // leave 15.
      const std::uint64_t total = size + hystart_.css_carry;
      cwnd_ = sat_add(cwnd_, total / HyStart::kCssGrowthDivisor);
      hystart_.css_carry = total % HyStart::kCssGrowthDivisor;
    } else {
      cwnd_ = sat_add(cwnd_, size);
    }
    return;
  }
  // Avoidance was reached without a reduction in force, so the curve starts here with its plateau
  // at the current window.
  if (!recovery_start_) {
    recovery_start_ = now;
    w_max_ = static_cast<double>(cwnd_);
    k_ = 0;
  }
  const double t = seconds(since(now, *recovery_start_));
  const double r = seconds(rtt.smoothed().value_or(rtt.latest()));
  const double mtu = static_cast<double>(mtu_);
  const double w_cubic = mtu * (kC * std::pow(t + r - k_, 3) + w_max_ / mtu);
  const double w_est = mtu * (kBeta * w_max_ / mtu + kRenoSlope * t / r);
  std::uint64_t next = cwnd_;
  if (w_cubic >= w_est) {
    if (cwnd_ < to_u64(w_cubic)) {
      const double cwnd = static_cast<double>(cwnd_);
      // With a window of 120000, a target of 132000 and an MTU of 1200, each ACK earns 120 bytes,
      // so about ten ACKs add one packet.
      next = sat_add(cwnd_, to_u64((w_cubic - cwnd) / cwnd * mtu));
    }
  } else {
    next = std::max(to_u64(w_est), cwnd_);
  }
  cwnd_inc_ = sat_add(cwnd_inc_, next - cwnd_);
  if (cwnd_inc_ >= mtu_) {
    cwnd_ = sat_add(cwnd_, mtu_);
    cwnd_inc_ = 0;
  }
}

void Cubic::on_congestion_event(Instant now, Instant sent, bool is_persistent_congestion, bool, std::uint64_t,
                                std::uint64_t, SpaceId, const LostPacketInfo&) {
  // Losses among packets sent before the last cut belong to the same event, and the window is cut
  // once for all of them.
  if (recovery_start_ && sent <= *recovery_start_) return;
  recovery_start_ = now;
  hystart_.set_done();
  const double cwnd = static_cast<double>(cwnd_);
  // A cut below the previous peak lowers the remembered peak further, leaving room for other
  // flows: a window of 80000 under a peak of 100000 gives 68000.
  w_max_ = cwnd < w_max_ ? cwnd * 1.7 * 0.5 : cwnd;
  cwnd_ = std::max(to_u64(kBeta * cwnd), 2 * mtu_);
  ssthresh_ = cwnd_;
  // Seconds until the curve is back at w_max_. For 120000 bytes and an MTU of 1200 this is the
  // cube root of 75, about 4.2.
  k_ = std::cbrt(w_max_ / static_cast<double>(mtu_) * (1.0 - kBeta) / kC);
  cwnd_inc_ = to_u64(kBeta * static_cast<double>(cwnd_inc_));
  // Clearing recovery_start_ lets slow start grow at once from two packets. HyStart stays done, so
  // growth is by full packet size up to ssthresh_.
  if (is_persistent_congestion) {
    recovery_start_.reset();
    w_max_ = static_cast<double>(ssthresh_);
    ssthresh_ = std::max(to_u64(kBeta * w_max_), 2 * mtu_);
    cwnd_inc_ = 0;
    cwnd_ = 2 * mtu_;
  }
}

void Cubic::on_mtu_update(std::uint16_t new_mtu) {
  mtu_ = new_mtu;
  // Only keeps the floor of two packets; a larger window is not rescaled.
  cwnd_ = std::max(cwnd_, 2 * mtu_);
}

ControllerMetrics Cubic::metrics() const {
  ControllerMetrics m;
  m.ssthresh = ssthresh_;
  m.congestion_window = cwnd_;
  return m;
}

}  // namespace quic::core::congestion
