// RttEstimate: a path's round-trip-time estimator (latest, smoothed, variation, minimum), with the
// optional second filter that adaptive loss thresholds read.
//
//   quic::core::RttEstimate rtt(std::chrono::milliseconds(333), false);
//   rtt.update(ack_delay, sample);
//   rtt.current();   // smoothed, or latest before the first sample
#pragma once

#include <optional>

#include "quic/core/time.h"

namespace quic::core {

struct LossThresholdRtt {
  Duration previous{0};
  Duration smoothed{0};
  Duration latest{0};
  Duration min{0};
  bool started = false;
};

class RttEstimate {
 public:
  // The transport settings' default initial RTT.
  static constexpr Duration kDefaultInitialRtt = std::chrono::milliseconds(333);

  explicit RttEstimate(Duration initial_rtt = kDefaultInitialRtt, bool adaptive_loss_thresholds = false);

  void update(Duration ack_delay, Duration rtt);
  Duration current() const { return smoothed_.value_or(latest_); }

  Duration latest() const { return latest_; }
  std::optional<Duration> smoothed() const { return smoothed_; }
  Duration var() const { return var_; }
  Duration min() const { return min_; }
  const std::optional<LossThresholdRtt>& loss_threshold_filter() const { return filter_; }
  // The RTT that loss-threshold adaptation uses.
  Duration loss_adaptation_rtt() const;

 private:
  Duration latest_;
  std::optional<Duration> smoothed_;
  Duration var_;
  Duration min_;
  std::optional<LossThresholdRtt> filter_;
};

}  // namespace quic::core
