#include "quic/core/ack_tracker.h"

#include <algorithm>

namespace quic::core {
namespace {

// The smallest number in [lo, hi] that has not arrived.
std::optional<std::uint64_t> first_missing(std::uint64_t lo, std::uint64_t hi, const ReceivedWindow& w) {
  for (std::uint64_t n = lo; n <= hi; ++n) {
    if (!w.arrived(n)) return n;
  }
  return std::nullopt;
}

}  // namespace

bool ReceivedWindow::insert(std::uint64_t n) {
  if (!largest) {
    largest = n;
    return true;
  }
  if (n > *largest) {
    const std::uint64_t shift = n - *largest;
    if (shift > 128) {
      below.reset();
    } else {
      below <<= static_cast<std::size_t>(shift);
      below.set(static_cast<std::size_t>(shift - 1));
    }
    largest = n;
    return true;
  }
  if (n == *largest || *largest - n > 128) return false;
  const auto bit = static_cast<std::size_t>(*largest - 1 - n);
  if (below.test(bit)) return false;
  below.set(bit);
  return true;
}

bool ReceivedWindow::arrived(std::uint64_t n) const {
  if (!largest || n > *largest) return false;
  if (n == *largest) return true;
  if (*largest - n > 128) return false;  // unknown: treated as not arrived
  return below.test(static_cast<std::size_t>(*largest - 1 - n));
}

bool AckTracker::reordering_makes_due(std::uint64_t previous, std::uint64_t pn, std::uint64_t largest,
                                      const ReceivedWindow& window) const {
  const std::uint64_t t = reordering_threshold;
  if (t == 0) return false;
  if (t == 1) {
    if (pn < previous) return true;
    // Numbers strictly between the previous largest and this one, at most the 128 below it: due
    // when the first of them (previous + 1) is missing.
    const std::uint64_t lo = std::max(previous + 1, pn >= 128 ? pn - 128 : 0);
    if (pn == 0 || lo > pn - 1) return false;
    auto missing = first_missing(lo, pn - 1, window);
    return missing && *missing == previous + 1;
  }
  if (!largest_acked || *largest_acked < t) return false;
  if (window.largest && *window.largest > largest && *window.largest - largest > 128) return false;
  const std::uint64_t lo = std::max(*largest_acked - t + 2, largest >= 128 ? largest - 128 : 0);
  if (largest == 0 || lo > largest - 1) return false;
  auto missing = first_missing(lo, largest - 1, window);
  return missing && largest - *missing >= t;
}

void AckTracker::insert_received(Instant now, std::uint64_t pn) {
  ranges.insert(pn, pn + 1);
  if (!largest_received || pn > *largest_received) {
    largest_received = pn;
    largest_received_at = now;
  }
  if (ranges.len() > kMaxRanges) ranges.keep_newest(kMaxRanges);
}

bool AckTracker::on_packet_received(Instant now, std::uint64_t pn, bool ack_eliciting,
                                    const ReceivedWindow& window) {
  if (!ack_eliciting) {
    ++non_ack_eliciting_since_last_ack;
    return false;
  }
  const std::uint64_t previous = largest_ack_eliciting.value_or(0);
  const std::uint64_t largest = largest_ack_eliciting ? std::max(previous, pn) : pn;
  largest_ack_eliciting = largest;
  ++ack_eliciting_since_last_ack;
  bool due = immediate_ack_required || ack_eliciting_since_last_ack > ack_eliciting_threshold;
  if (reordering_makes_due(previous, pn, largest, window)) due = true;
  immediate_ack_required = due;
  if (earliest_ack_eliciting) return false;
  if (immediate_ack_required && !ranges.empty()) return false;
  earliest_ack_eliciting = now;
  return true;
}

}  // namespace quic::core
