// The stream transmission sample: a connection follows one finished stream from its registration
// until its data and FIN have all been put in packets once, and records why that took as long as
// it did: what was in flight and unsent at registration, refusals by the congestion window or
// the pacer while the stream still had unsent data, and what had to be sent again.
//
//   auto g = table.register_sample(id, now, in_flight, cwnd, rtt);   // after finish()
//   ...
//   if (auto obs = table.take_sample(*g)) report(*obs);
#pragma once

#include <cstdint>
#include <optional>

#include "common/error_format.h"
#include "quic/core/stream_id.h"
#include "quic/core/time.h"

namespace quic::core::streams {

enum class SampleRefusal : std::uint8_t { Busy = 0, StreamUnavailable = 1, GenerationExhausted = 2 };
// "a transmission sample is already registered", "stream unavailable", "sample generation exhausted"
std::string_view text(SampleRefusal r);

struct TransmissionRefusalSnapshot {
  Instant at;
  std::uint64_t accepted_unacknowledged_stream_bytes = 0;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t congestion_window = 0;
  std::uint64_t attempted_bytes = 0;
  std::optional<std::uint64_t> model_rate_bytes_per_second;
  std::optional<Instant> pacing_deadline;
  friend bool operator==(const TransmissionRefusalSnapshot&, const TransmissionRefusalSnapshot&) = default;
};

struct TransmissionObservation {
  Instant registered_at;
  std::uint64_t unsent_bytes_at_registration = 0;
  std::uint64_t accepted_unacknowledged_stream_bytes_at_registration = 0;
  std::uint64_t bytes_in_flight_at_registration = 0;
  std::uint64_t congestion_window_at_registration = 0;
  Duration rtt_at_registration{0};
  std::optional<Instant> initial_data_completed_at;
  std::optional<Instant> initial_fin_completed_at;
  bool data_already_transmitted = false;
  bool fin_already_transmitted = false;
  bool recovery_pending_at_registration = false;
  std::uint64_t retransmission_frames = 0;
  std::uint64_t retransmission_bytes = 0;
  std::uint64_t retransmission_fins = 0;
  std::uint64_t congestion_refusals = 0;
  std::uint64_t pacing_refusals = 0;
  std::optional<Instant> first_refusal_at;
  std::optional<Instant> last_refusal_at;
  std::optional<TransmissionRefusalSnapshot> first_congestion_refusal;
  std::optional<TransmissionRefusalSnapshot> last_congestion_refusal;
  std::optional<TransmissionRefusalSnapshot> first_pacing_refusal;
  std::optional<TransmissionRefusalSnapshot> last_pacing_refusal;
  bool overflowed = false;
  bool zero_rtt_replayed = false;
  bool zero_rtt_rejected = false;
  bool clock_reversed = false;
  friend bool operator==(const TransmissionObservation&, const TransmissionObservation&) = default;
};

struct StreamTransmissionSample {
  TransmissionObservation observation;
  Instant last_now;
  std::uint64_t generation = 0;
  StreamId stream_id;
  std::uint64_t end_at_registration = 0;
  std::uint64_t sent_high_water = 0;
  bool fin_seen = false;

  // Adds `n` to `counter`, saturating and then marking the overflow.
  void add(std::uint64_t& counter, std::uint64_t n);
  // The writer put [start, end) with `fin` of the followed stream in a packet; `high_water` is
  // the stream's max(unsent, max_sent) before the frame.
  void on_frame_written(std::uint64_t start, std::uint64_t end, bool fin, std::uint64_t high_water);
  // A refusal while the followed stream still had unsent data.
  void on_refusal(const TransmissionRefusalSnapshot& snapshot, bool pacing);
};

}  // namespace quic::core::streams

template <>
inline constexpr bool common::kFormatsAsText<quic::core::streams::SampleRefusal> = true;
