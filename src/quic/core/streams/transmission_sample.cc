/*
 * Follows the first transmission of one finishing stream through the single sample slot of the
 * table. Registration captures the starting state, then written frames, refusals and clock updates
 * change it until take_sample hands out the observation and frees the slot. Completion times are
 * taken from last_now, so update_sample_clock has to run before a frame is recorded for its time
 * to be current. Refusals carry their own time instead.
 */
#include "quic/core/streams/transmission_sample.h"

#include <algorithm>

#include "common/result.h"
#include "quic/core/congestion/convert.h"
#include "quic/core/streams/stream_table.h"

namespace quic::core::streams {

std::string_view text(SampleRefusal r) {
  switch (r) {
    case SampleRefusal::Busy:
      return "a transmission sample is already registered";
    case SampleRefusal::StreamUnavailable:
      return "stream unavailable";
    case SampleRefusal::GenerationExhausted:
      return "sample generation exhausted";
  }
  // Reached only by a value outside the enumerators, which then still gets a text instead of
  // running off the end of the function.
  return "sample generation exhausted";
}

void StreamTransmissionSample::add(std::uint64_t& counter, std::uint64_t n) {
  const std::uint64_t sum = congestion::sat_add(counter, n);
  // A saturated sum grew by less than n. With the counter 2 below the maximum and n 5, the
  // difference is 2, so the overflow is marked.
  if (sum - counter != n) observation.overflowed = true;
  counter = sum;
}

void StreamTransmissionSample::on_frame_written(std::uint64_t start, std::uint64_t end, bool fin,
                                                std::uint64_t high_water) {
  TransmissionObservation& o = observation;
  // End of the part of this frame that was sent before. With a mark of 1000, frame [800, 1200)
  // gives 1000 and 200 repeated bytes, while [200, 400) is capped at 400 and is repeated whole.
  const std::uint64_t already = std::min(std::max(sent_high_water, high_water), end);
  // The comparison guards the unsigned subtraction: a frame starting at 1200 above a mark of 1000
  // repeats nothing.
  const std::uint64_t repeated = already > start ? already - start : 0;
  const bool repeated_fin = fin && fin_seen;
  // A frame that repeats both data and FIN counts as one retransmitted frame.
  if (repeated > 0 || repeated_fin) add(o.retransmission_frames, 1);
  add(o.retransmission_bytes, repeated);
  if (repeated_fin) add(o.retransmission_fins, 1);
  // Moves only after the repeated bytes are counted. Moved earlier, it would make every new byte
  // look like a retransmission.
  sent_high_water = std::max(sent_high_water, end);
  // Set at most once, and not at all if everything had been sent before registration.
  if (!o.data_already_transmitted && !o.initial_data_completed_at && sent_high_water >= end_at_registration &&
      !o.clock_reversed) {
    o.initial_data_completed_at = last_now;
  }
  // fin_seen starts from the fin_sent of the stream, so a FIN sent before registration leaves this
  // time empty. The test has to come before fin_seen is updated.
  if (fin && !fin_seen && !o.clock_reversed) o.initial_fin_completed_at = last_now;
  fin_seen = fin_seen || fin;
}

void StreamTransmissionSample::on_refusal(const TransmissionRefusalSnapshot& snapshot, bool pacing) {
  TransmissionObservation& o = observation;
  add(pacing ? o.pacing_refusals : o.congestion_refusals, 1);
  auto& first = pacing ? o.first_pacing_refusal : o.first_congestion_refusal;
  // The first snapshot of each kind is kept while the last is overwritten. The two refusal times
  // below are shared by both kinds.
  if (!first) first = snapshot;
  (pacing ? o.last_pacing_refusal : o.last_congestion_refusal) = snapshot;
  if (!o.first_refusal_at) o.first_refusal_at = snapshot.at;
  o.last_refusal_at = snapshot.at;
}

common::Result<std::uint64_t, SampleRefusal> StreamTable::register_sample(StreamId id, Instant now,
                                                                        std::uint64_t bytes_in_flight,
                                                                        std::uint64_t congestion_window, Duration rtt) {
  if (sample) return std::unexpected(SampleRefusal::Busy);
  const SendHalf* h = find_send_half(id);
  if (!h || h->phase != SendPhase::Finishing) return std::unexpected(SampleRefusal::StreamUnavailable);
  // Refuses rather than wrapping to zero, so a generation number is never handed out twice and an
  // old one cannot match a newer sample.
  if (sample_generation == ~std::uint64_t{0}) return std::unexpected(SampleRefusal::GenerationExhausted);
  sample_generation += 1;

  StreamTransmissionSample s;
  const SendBuffer& b = h->buffer;
  const std::uint64_t high_water = b.high_water();
  TransmissionObservation& o = s.observation;
  o.registered_at = now;
  o.rtt_at_registration = rtt;
  o.bytes_in_flight_at_registration = bytes_in_flight;
  o.congestion_window_at_registration = congestion_window;
  o.accepted_unacknowledged_stream_bytes_at_registration = unacked_data;
  // With offset 5000 and a high-water mark of 3000, 2000 bytes are unsent. A stream without data
  // has both at 0 and counts as already transmitted.
  o.unsent_bytes_at_registration = b.offset - high_water;
  o.data_already_transmitted = b.offset == high_water;
  o.fin_already_transmitted = h->fin_sent;
  // Recovery means repeating something: a rewound send position, lost ranges, or a FIN that was
  // sent and is pending again. A FIN waiting for its first transmission does not count.
  o.recovery_pending_at_registration = b.unsent < b.max_sent || !b.lost.empty() || (h->fin_pending && h->fin_sent);
  s.last_now = now;
  s.generation = sample_generation;
  s.stream_id = id;
  s.end_at_registration = b.offset;
  s.sent_high_water = high_water;
  s.fin_seen = h->fin_sent;
  sample = s;
  return sample_generation;
}

void StreamTable::refusal(Instant now, const congestion::Controller& controller, std::uint64_t bytes_in_flight,
                          std::uint64_t attempted_bytes, std::optional<Instant> pacing_deadline) {
  if (!sample || sample->observation.zero_rtt_rejected || sample->observation.clock_reversed) return;
  // Once the mark reaches the end, the remaining data can only be retransmission, and refusals no
  // longer explain the first pass.
  if (sample->sent_high_water >= sample->end_at_registration) return;
  const SendHalf* h = find_send_half(sample->stream_id);
  if (!h || h->phase == SendPhase::ResetSent) return;
  TransmissionRefusalSnapshot snap;
  snap.at = now;
  snap.accepted_unacknowledged_stream_bytes = unacked_data;
  snap.bytes_in_flight = bytes_in_flight;
  snap.congestion_window = controller.window();
  snap.attempted_bytes = attempted_bytes;
  const congestion::PacingHint hint = controller.pacing_hint();
  if (const auto* rate = std::get_if<congestion::PacingHint::Rate>(&hint.hint)) {
    snap.model_rate_bytes_per_second = rate->bytes_per_second;
  }
  snap.pacing_deadline = pacing_deadline;
  // The presence of a deadline alone decides between a pacing and a congestion refusal, which is
  // why record_congestion_refusal passes none.
  sample->on_refusal(snap, pacing_deadline.has_value());
}

void StreamTable::record_congestion_refusal(Instant now, const congestion::Controller& controller,
                                            std::uint64_t bytes_in_flight, std::uint64_t attempted_bytes) {
  refusal(now, controller, bytes_in_flight, attempted_bytes, std::nullopt);
}

void StreamTable::record_pacing_refusal(Instant now, const congestion::Controller& controller,
                                        std::uint64_t bytes_in_flight, std::uint64_t attempted_bytes,
                                        Instant pacing_deadline) {
  refusal(now, controller, bytes_in_flight, attempted_bytes, pacing_deadline);
}

void StreamTable::update_sample_clock(Instant now) {
  if (!sample || sample->observation.zero_rtt_rejected) return;
  // The flag is never cleared here. From then on no completion time or refusal is recorded, while
  // the retransmission counters keep running.
  if (now < sample->last_now) sample->observation.clock_reversed = true;
  sample->last_now = now;
}

std::optional<TransmissionObservation> StreamTable::take_sample(std::uint64_t generation) {
  // A stale generation returns nothing and leaves the current sample in place. A matching one may
  // be taken before the stream has completed, with its completion times still empty.
  if (!sample || sample->generation != generation) return std::nullopt;
  TransmissionObservation o = sample->observation;
  sample.reset();
  return o;
}

}  // namespace quic::core::streams
