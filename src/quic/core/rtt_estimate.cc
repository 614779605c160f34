/*
 * Folds each round-trip sample into running averages, with an optional second filter that keeps
 * its own minimum and skips samples of zero. The first sample seeds the values, and later ones
 * weigh an eighth in the smoothed time.
 */
#include "quic/core/rtt_estimate.h"

#include <algorithm>

namespace quic::core {

RttEstimate::RttEstimate(Duration initial_rtt, bool adaptive_loss_thresholds)
    : latest_(initial_rtt), var_(initial_rtt / 2), min_(initial_rtt) {
  if (adaptive_loss_thresholds) {
    filter_ = LossThresholdRtt{Duration{0}, initial_rtt, initial_rtt, initial_rtt, false};
  }
}

void RttEstimate::update(Duration ack_delay, Duration rtt) {
  if (filter_ && rtt > Duration{0}) {
    LossThresholdRtt& f = *filter_;
    if (!f.started) {
      f.min = f.latest = f.smoothed = rtt;
      f.started = true;
    } else {
      f.min = std::min(f.min, rtt);
      const Duration adjusted = (rtt > ack_delay && rtt - f.min >= ack_delay) ? rtt - ack_delay : rtt;
      // Keeps the average from before this sample, so loss adaptation compares the latest value
      // with history that excludes it.
      f.previous = f.smoothed;
      f.latest = adjusted;
      f.smoothed = (7 * f.smoothed + adjusted) / 8;
    }
  }
  latest_ = rtt;
  min_ = std::min(min_, rtt);
  if (!smoothed_) {
    smoothed_ = rtt;
    var_ = rtt / 2;
    min_ = rtt;
    return;
  }
  // min_ <= rtt here; comparing the difference cannot overflow on a huge reported delay.
  const Duration adjusted = rtt - min_ >= ack_delay ? rtt - ack_delay : rtt;
  // Measured against the old average, so it must precede the smoothing: smoothed 80, adjusted 100
  // and variation 40 give variation 35.
  const Duration diff = *smoothed_ > adjusted ? *smoothed_ - adjusted : adjusted - *smoothed_;
  var_ = (3 * var_ + diff) / 4;
  smoothed_ = (7 * *smoothed_ + adjusted) / 8;
}

Duration RttEstimate::loss_adaptation_rtt() const {
  if (filter_) return std::max(filter_->previous, filter_->latest);
  if (smoothed_) return std::max(*smoothed_, latest_);
  return latest_;
}

}  // namespace quic::core
