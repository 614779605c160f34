// The round-trip estimate of one TCP connection and the retransmission timeout derived from it
// (RFC 6298 in whole milliseconds, with this stack's bounds: 700 ms before the first sample,
// then always within 200 to 10,000 ms). One segment at a time is timed.
//
//   RttEstimator rtt;
//   rtt.on_send(now, segment_end);
//   if (rtt.on_ack(later, ack)) ...;     // a sample was taken; rtt.rto() moved
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "ipstack/base/instant.h"
#include "ipstack/wire/tcp.h"

namespace ipstack::socket::tcp {

class RttEstimator {
 public:
  static constexpr std::uint16_t kInitialRto = 700;
  static constexpr std::uint16_t kMinRto = 200;
  static constexpr std::uint16_t kMaxRto = 10'000;

  // Records the end of a segment just sent; times it when nothing else is being timed.
  void on_send(base::Instant now, wire::SeqNumber end);
  // Takes a sample when `ack` covers the timed segment; true when it did.
  bool on_ack(base::Instant now, wire::SeqNumber ack);
  // A retransmission makes the timed segment's sample ambiguous: it is dropped.
  void abort_sampling();
  // The back-off after a retransmission timer armed with `delay_ms` expired.
  void back_off(std::int64_t delay_ms);

  std::uint16_t rto() const { return rto_; }
  base::Duration rto_duration() const { return std::int64_t{rto_} * base::kMillisecond; }
  std::optional<wire::SeqNumber> highest_sent() const { return highest_sent_; }
  std::uint32_t srtt() const { return srtt_; }
  std::uint32_t rttvar() const { return rttvar_; }
  bool have_measurement() const { return have_measurement_; }
  std::uint8_t rto_count() const { return rto_count_; }
  // When the timed segment was sent, if one is being timed.
  std::optional<base::Instant> sample_sent_at() const {
    return sample_at_ ? std::optional<base::Instant>(sample_at_->first) : std::nullopt;
  }

 private:
  std::optional<std::pair<base::Instant, wire::SeqNumber>> sample_at_;
  std::optional<wire::SeqNumber> highest_sent_;
  std::uint32_t srtt_ = 0;
  std::uint32_t rttvar_ = 0;
  bool have_measurement_ = false;
  std::uint16_t rto_ = kInitialRto;
  std::uint8_t rto_count_ = 0;
};

}  // namespace ipstack::socket::tcp
