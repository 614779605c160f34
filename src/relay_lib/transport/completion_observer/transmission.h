// What the QUIC connection recorded about a sampled stream, folded into the connection's
// cumulative TransmissionAggregate once the observer knows the stream's fate: registration
// failures by kind, missing records, the recorded flags and counters summed, eight distributions,
// and the worst acknowledged sample. The figures describe a busy-biased subset: a connection
// follows one stream at a time.
//
//   transmission::record_observation(aggregate, connection, sample, CompletionOutcome::Acknowledged, now);
//   transmission::log_summary(aggregate, connection.stable_connection_id());
//
// Counters saturate at 2^64 - 1 and set `overflowed`; an instant out of order never gives a
// negative duration: it is left out and counted as `invalid_clock`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "quic/core/streams/transmission_sample.h"
#include "quic/core/time.h"
#include "quic/runtime/connection/connection.h"
#include "quic/runtime/stream_errors.h"

namespace relay_lib::transport::completion_observer {

// What became of an observed stream, in the order of the outcome counters.
enum class CompletionOutcome : std::uint8_t { Acknowledged, PeerStopped, ConnectionLost, ZeroRttRejected, OwnerCancelled };
inline constexpr std::size_t kOutcomeCount = 5;
// "acknowledged", "peer_stopped", "connection_lost", "zero_rtt_rejected", "owner_cancelled"
std::string_view label(CompletionOutcome outcome);

using Registration = common::Result<std::uint64_t, ::quic::runtime::TransmissionSampleError>;
// "registration_busy", "stream_unavailable", "generation_exhausted", "registration_zero_rtt_rejected"
std::string_view label(::quic::runtime::TransmissionSampleError error);

// One handed-over stream as the record step sees it.
struct SampleRecord {
  ::quic::core::Instant finished_at;
  Registration registration;
  std::uint64_t stream_id = 0;
  bool traced = false;
};

}  // namespace relay_lib::transport::completion_observer

namespace relay_lib::transport::completion_observer::transmission {

using ::quic::core::streams::TransmissionObservation;

struct Distribution {
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  std::uint64_t max = 0;
  friend bool operator==(const Distribution&, const Distribution&) = default;
};

struct WorstAcknowledged {
  ::quic::core::Duration finish_to_ack{0};
  ::quic::core::Duration finish_to_registration{0};
  std::optional<::quic::core::Duration> registration_to_initial_data;
  std::optional<::quic::core::Duration> registration_to_initial_fin;
  TransmissionObservation transmission;
};

struct TransmissionAggregate {
  std::uint64_t registered = 0;
  std::uint64_t unavailable_at_registration = 0;
  std::uint64_t busy = 0;
  std::uint64_t generation_exhausted = 0;
  std::uint64_t zero_rtt_rejected_at_registration = 0;
  std::uint64_t missing_snapshot = 0;
  std::uint64_t censored = 0;
  std::uint64_t data_already_transmitted = 0;
  std::uint64_t fin_already_transmitted = 0;
  std::uint64_t data_completion_unobserved = 0;
  std::uint64_t fin_completion_unobserved = 0;
  std::uint64_t recovery_pending_at_registration = 0;
  std::uint64_t zero_rtt_replayed = 0;
  std::uint64_t zero_rtt_rejected_censored = 0;
  std::uint64_t invalid_clock = 0;
  std::uint64_t retransmission_frames_since_registration = 0;
  std::uint64_t retransmission_bytes_since_registration = 0;
  std::uint64_t retransmission_fins_since_registration = 0;
  std::uint64_t congestion_refusals_with_unsent_data = 0;
  std::uint64_t pacing_refusals_with_unsent_data = 0;
  Distribution unsent_bytes_at_registration;
  Distribution in_flight_bytes_at_registration;
  Distribution congestion_window_bytes_at_registration;
  Distribution rtt_micros_at_registration;
  Distribution registration_to_initial_data_micros;
  Distribution registration_to_initial_fin_micros;
  Distribution registration_to_first_refusal_micros;
  Distribution registration_to_last_refusal_micros;
  std::optional<WorstAcknowledged> worst_acknowledged_sample;
  bool overflowed = false;
};

// Takes the connection's record of the sample's registration (once) and folds it in.
void record_observation(TransmissionAggregate& aggregate, const ::quic::runtime::Connection& connection,
                        const SampleRecord& sample, CompletionOutcome outcome, ::quic::core::Instant now);
// The fold itself, given what the connection returned (none: the record was not available).
void fold(TransmissionAggregate& aggregate, std::uint64_t stable_connection_id, const SampleRecord& sample,
          CompletionOutcome outcome, ::quic::core::Instant now, const std::optional<TransmissionObservation>& record);

// INFO "QUIC sampled transmission summary; ..." with every aggregate value, cumulative.
void log_summary(const TransmissionAggregate& aggregate, std::uint64_t stable_connection_id);

// The Debug forms the summaries write.
std::string debug_text(const Distribution& d);
std::string debug_text(const std::optional<WorstAcknowledged>& w);
std::string debug_instant(::quic::core::Instant t);

}  // namespace relay_lib::transport::completion_observer::transmission
