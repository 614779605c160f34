// AckTracker: the receive-side acknowledgement state of one packet-number space: which packet
// numbers the next ACK reports, and whether an ACK is due at once or may wait for the delayed-ACK
// timer, under the ACK-frequency thresholds the peer may set.
//
//   bool start_timer = tracker.on_packet_received(now, pn, ack_eliciting, window);
//   if (start_timer) arm(now + max_ack_delay);
//   if (tracker.immediate_ack_required) send_ack();
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/core/array_range_set.h"
#include "quic/core/time.h"

namespace quic::core {

// The duplicate-detection record of a space: the largest packet number received and which of the
// 128 numbers just below it have arrived (bit i is largest - 1 - i).
struct ReceivedWindow {
  std::optional<std::uint64_t> largest;
  std::bitset<128> below;

  // Records `n`; false when it had already been recorded (or is too old to tell).
  bool insert(std::uint64_t n);
  bool arrived(std::uint64_t n) const;
};

struct AckTracker {
  // The most ranges an ACK frame reports; older ones are forgotten.
  static constexpr std::size_t kMaxRanges = 64;

  ArrayRangeSet ranges;
  std::optional<std::uint64_t> largest_received;
  std::optional<Instant> largest_received_at;  // arrival of largest_received
  std::optional<std::uint64_t> largest_ack_eliciting;
  std::optional<std::uint64_t> largest_acked;
  std::optional<Instant> earliest_ack_eliciting;
  std::uint64_t ack_eliciting_since_last_ack = 0;
  std::uint64_t non_ack_eliciting_since_last_ack = 0;
  std::uint64_t ack_eliciting_threshold = 1;
  std::uint64_t reordering_threshold = 1;
  bool immediate_ack_required = false;

  // An authenticated packet `pn` arrived at `now`: it is to be acknowledged.
  void insert_received(Instant now, std::uint64_t pn);
  // `window` already holds `pn`. True when the caller must start its delayed-ACK timer.
  bool on_packet_received(Instant now, std::uint64_t pn, bool ack_eliciting, const ReceivedWindow& window);

 private:
  bool reordering_makes_due(std::uint64_t previous, std::uint64_t pn, std::uint64_t largest,
                            const ReceivedWindow& window) const;
};

}  // namespace quic::core
