// ACK processing: one received ACK frame settles the packets it newly acknowledges, samples the
// RTT, drives the congestion controller, shows earlier losses spurious, runs loss detection and
// validates the peer's ECN counts. The frame's ranges are matched against the ordered sent map,
// never expanded: a range of 2^40 numbers costs what the packets in flight inside it cost.
#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "common/log.h"
#include "common/result.h"
#include "quic/core/assert.h"
#include "quic/core/congestion/convert.h"
#include "quic/core/connection/connection.h"
#include "quic/core/connection/log_targets.h"
#include "quic/core/connection/loss_detection.h"

namespace quic::core {
namespace {

namespace log = common::log;

// Used for both proofs of a false acknowledgement: a number not yet assigned, and a number that
// was skipped.
TransportError unsent_packet_acked() { return TransportError::PROTOCOL_VIOLATION("unsent packet acked"); }

// The peer's ACK delay field in time: delay x 2^exponent microseconds, saturating.
Duration ack_delay_of(std::uint64_t delay, std::uint64_t exponent) {
  // The largest microsecond count that still fits a signed 64-bit nanosecond count.
  constexpr std::uint64_t kMaxMicros = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  std::uint64_t us = kMaxMicros;
  // The limit is shifted down instead of the delay up, so the test itself cannot overflow, and
  // exponents of 64 or more never reach a shift. Delay 1,000 with exponent 3 gives 8,000
  // microseconds.
  if (exponent < 64 && delay <= (kMaxMicros >> exponent)) us = delay << exponent;
  return std::chrono::microseconds(static_cast<std::int64_t>(us));
}

congestion::LostPacketInfo report_of(const SentPacketRecord& record, std::uint64_t pn, SpaceId space) {
  return {record.time_sent, record.delivery_state, pn, record.size, space};
}

}  // namespace

// Both rejections return before any connection state changes. After that the order matters: facts
// about the largest packet are read before settlement removes its record, the controller hears of
// acknowledgements before losses, and ECN counts are validated last against the packets settled
// here.
common::Result<void, TransportError> Connection::on_ack_received(Instant now, SpaceId id, const frame::Ack& ack) {
  PacketSpace& s = space(id);
  const bool data = id == SpaceId::Data;
  // 1.
  if (ack.largest >= s.next_packet_number) return std::unexpected(unsent_packet_acked());

  // 2. The newly acknowledged packets, found by range in the sent map.
  ArrayRangeSet newly_acked;
  for (frame::AckRanges ranges(ack); auto range = ranges.next();) {
    const auto [lo, hi] = *range;
    // A skipped number was never sent, so a range covering it shows the peer acknowledging what it
    // did not receive. Only the Data space is checked.
    if (data && packet_number_filter.prev_skipped && lo <= *packet_number_filter.prev_skipped &&
        *packet_number_filter.prev_skipped <= hi) {
      return std::unexpected(unsent_packet_acked());
    }
    for (auto it = s.sent_packets.lower_bound(lo); it != s.sent_packets.end() && it->packet_number <= hi; ++it) {
      newly_acked.insert(it->packet_number, it->packet_number + 1);
    }
  }

  // 3.
  run_admission_step(now);

  // 4.
  const std::optional<std::uint64_t> previous_largest = s.largest_acked_packet;
  const bool new_largest = !previous_largest || ack.largest > *previous_largest;
  if (new_largest) {
    s.largest_acked_packet = ack.largest;
    // Without a record for the largest number, the earlier send time stays in place.
    if (const SentPacketRecord* r = s.sent_packets.find(ack.largest)) s.largest_acked_packet_sent = r->time_sent;
  }

  // 5-6. Loss evidence: old entries expire; more CE marks mean the congestion was real.
  // Evidence older than twice the RTT with its variation term (a probe timeout without ACK delay).
  lost_packets.expire(now, 2 * pto(SpaceId::Initial));
  // The stored counts are still those of the last accepted frame here; validate_ecn replaces them
  // further down.
  if (ack.ecn && ack.ecn->ce > s.ecn_feedback.ce) lost_packets.new_epoch_with_incomplete_evidence(now);

  // 7. Losses this frame shows spurious, over every range of it.
  SpuriousLossSummary summary;
  // Walks the frame's full ranges instead of newly_acked, which holds only numbers that still have
  // a record in the sent map.
  for (frame::AckRanges ranges(ack); auto range = ranges.next();) {
    summary.fold(lost_packets::on_spurious_loss(lost_packets, id, range->first, range->second, now, side.side()));
  }
  if (summary.all_spurious) path.congestion->on_spurious_congestion();

  // 8.
  if (newly_acked.empty()) {
    // A frame that acknowledges nothing new can still move the loss thresholds. Only then are loss
    // detection and the timer run again; RTT, ECN validation and the probe count stay untouched.
    if (loss_detection::update_adaptive_thresholds(*this, id, summary, previous_largest, now)) {
      detect_lost_packets(now, id, true);
      set_loss_detection_timer(now);
    }
    return {};
  }

  // 9. What the largest acknowledged packet can tell.
  std::optional<congestion::LostPacketInfo> largest_report;
  std::optional<Instant> sample_sent;
  // Must precede the settlement loop, whose take() removes this record. The two results have
  // different conditions: the report needs a path without a pending challenge and a counted
  // packet, the send time needs the sample floor in the Data space.
  if (const SentPacketRecord* r = s.sent_packets.find(ack.largest)) {
    const bool current = r->path_generation == path.generation;
    if (!path.challenge && current && ack.largest >= s.first_counted_packet) {
      largest_report = report_of(*r, ack.largest, id);
    }
    if (current && (!data || ack.largest >= rtt_sample_floor)) sample_sent = r->time_sent;
  }

  // 10. Settlement, lowest number first.
  const bool app_limited_now = app_limited == AppLimitedState::Limited;
  bool counted_any = false;
  bool sampled_any = false;
  bool sampled_ack_eliciting = false;
  bool any_ack_eliciting = false;
  std::uint64_t highest_counted = 0;
  std::uint64_t acked_bytes = 0;
  std::uint64_t newly_acked_count = 0;
  for (const Range& range : newly_acked) {
    for (std::uint64_t pn = range.start; pn < range.end; ++pn) {
      std::optional<SentPacketRecord> record = s.take(pn);
      if (!record) continue;
      ++newly_acked_count;
      // Packets sent on an earlier path generation or below the first counted number are still
      // settled, but tell the controller nothing about the current path.
      const bool counted = record->path_generation == path.generation && pn >= s.first_counted_packet;
      counted_any = counted_any || counted;
      if (counted && (!data || pn >= rtt_sample_floor)) {
        sampled_any = true;
        // Numbers ascend through the loop, so the last assignment leaves the highest.
        highest_counted = pn;
        sampled_ack_eliciting = sampled_ack_eliciting || record->ack_eliciting;
        if (record->ack_eliciting && !app_limited_now) acked_bytes = congestion::sat_add(acked_bytes, record->size);
      }
      // The peer has now seen an ACK of ours reaching this number, so the ranges up to it need no
      // further reporting. With acked_up_to at 41, the call is remove(0, 42).
      if (record->frames.acked_up_to) s.pending_acks.ranges.remove(0, *record->frames.acked_up_to + 1);
      any_ack_eliciting = any_ack_eliciting || record->ack_eliciting;
      if (path.mtud.on_acked(id, pn, record->size)) path.congestion->on_mtu_update(path.mtud.current_mtu);
      // The requested delay takes effect once the packet that asked for it is acknowledged. Doing
      // this inside the loop lets the RTT sample below already be capped by the new value.
      if (ack_frequency.in_flight && ack_frequency.in_flight->packet_number == pn) {
        ack_frequency.peer_max_ack_delay = ack_frequency.in_flight->requested_max_ack_delay;
        ack_frequency.in_flight.reset();
      }
      // Comes last because it moves the record away; the checks above still read it.
      settle_acked_packet(now, id, pn, std::move(*record));
    }
  }

  // 11.
  if (counted_any) {
    // Closes the batch of on_ack calls made during settlement, with the bytes in flight already
    // reduced by them.
    path.congestion->on_end_acks(now, path.in_flight_bytes, app_limited_now, s.largest_acked_packet, id);
  }

  // 12. The RTT sample.
  std::optional<Duration> adjusted_sample;
  // A repeated largest number would measure the wait for a later ACK, and packets that elicit no
  // ACK may be acknowledged late, so neither yields a sample.
  if (new_largest && any_ack_eliciting && sample_sent) {
    Duration ack_delay{0};
    if (data) ack_delay = std::min(ack_delay_of(ack.delay, peer_params.ack_delay_exponent.value()), ack_frequency.peer_max_ack_delay);
    const Duration rtt_sample = congestion::since(now, *sample_sent);
    path.rtt.update(ack_delay, rtt_sample);
    if (sampled_ack_eliciting) {
      // The delay is subtracted only if the result does not fall below the minimum RTT. With a
      // minimum of 20 ms and a delay of 5 ms, a 30 ms sample becomes 25 ms, while a 22 ms sample
      // stays 22 ms.
      adjusted_sample = path.rtt.min() + ack_delay <= rtt_sample ? rtt_sample - ack_delay : rtt_sample;
    }
    // Set by the first sample while empty; later samples leave it alone.
    if (!post_rtt_sample_mark) post_rtt_sample_mark = std::pair{id, s.next_packet_number};
  }

  // 13.
  if (data && !path.challenge && sampled_any) {
    // Lower packets may count even when the largest gave no send time; the current time then
    // stands in for it.
    path.congestion->on_ack_frame(congestion::AckFrameSample{
        now, path.rtt.current(), sample_sent.value_or(now), adjusted_sample, highest_counted,
        space(SpaceId::Data).next_packet_number, path.in_flight_bytes, acked_bytes, app_limited_now});
  }

  // 14-15.
  (void)loss_detection::update_adaptive_thresholds(*this, id, summary, previous_largest, now);
  // Runs whatever the threshold update returned, since newly acknowledged packets alone can reveal
  // losses.
  detect_lost_packets(now, id, true);

  // 16. After loss detection, which still used the old backoff (RFC 9002 section 6.2.2.1).
  if (state.is_closed() || peer_completed_address_validation()) pto_count = 0;

  // 17.
  if (path.sending_ecn) {
    if (ack.ecn) {
      // ACK frames can arrive out of order, and an older one carries lower counts that would look
      // like a regression. Only a frame that raises the largest number is validated.
      if (new_largest) {
        validate_ecn(now, id, newly_acked_count, *ack.ecn, s.largest_acked_packet_sent, ack.largest, largest_report);
      }
    } else {
      log::debug(kConnectionTarget, "ECN not acknowledged by peer");
      path.sending_ecn = false;
    }
  }

  // 18.
  set_loss_detection_timer(now);
  // Repeated because settlement, the RTT sample and loss detection may have changed the window and
  // RTT that the pacer works from.
  run_admission_step(now);
  settle_never_first_packetized();
  return {};
}

// Every record leaves the flight accounting and releases its stream data, whichever path it was
// sent on; only the controller's part depends on the path.
void Connection::settle_acked_packet(Instant now, SpaceId id, std::uint64_t pn, SentPacketRecord record) {
  remove_from_flight(record);
  if (record.ack_eliciting && record.path_generation == path.generation && pn >= space(id).first_counted_packet) {
    if (!path.challenge) {
      path.congestion->on_ack(now, record.time_sent, record.size, pn, id, app_limited == AppLimitedState::Limited,
                              path.rtt, record.delivery_state ? &*record.delivery_state : nullptr);
    } else {
      // While a path challenge is pending, the controller learns that the bytes left the network
      // but gets no delivery signal from them.
      path.congestion->on_inflight_removed(record.size, pn, id);
    }
  }
  if (const auto& frames = record.frames.retransmittable_frames) {
    for (const auto& [stream, code] : frames->reset_stream) streams.on_reset_acked(stream);
  }
  const auto& metas = record.frames.stream_frames;
  for (std::size_t i = 0; i < metas.size(); ++i) streams.on_stream_frame_acked(metas[i]);
}

// Compares the growth of each counter since the last accepted frame with the number of packets
// just settled. A failure only stops ECN on this path; the connection carries on.
void Connection::validate_ecn(Instant now, SpaceId id, std::uint64_t newly_acked, const EcnCounts& counts,
                              Instant largest_sent_time, std::uint64_t largest,
                              const std::optional<congestion::LostPacketInfo>& report) {
  EcnCounts& feedback = space(id).ecn_feedback;
  const char* failure = nullptr;
  if (counts.ect0 < feedback.ect0) {
    failure = "peer ECT(0) count regression";
  } else if (counts.ect1 < feedback.ect1) {
    failure = "peer ECT(1) count regression";
  } else if (counts.ce < feedback.ce) {
    failure = "peer CE count regression";
  } else {
    const std::uint64_t ect0 = counts.ect0 - feedback.ect0;
    const std::uint64_t ect1 = counts.ect1 - feedback.ect1;
    const std::uint64_t ce = counts.ce - feedback.ce;
    // With 3 packets newly acknowledged, growth of 2 ECT(0) and 1 CE passes. Growth of 2 in total
    // means a mark was erased.
    if (congestion::sat_add(congestion::sat_add(ect0, ect1), ce) < newly_acked) {
      // Any ECT(1) growth fails too, even if the total suffices: 2 ECT(0) and 1 ECT(1) add up to
      // 3, but one mark was altered.
      failure = "ECN bleaching";
    } else if (ect1 != 0 || congestion::sat_add(ect0, ce) < newly_acked) {
      failure = "ECN corruption";
    }
  }
  if (failure) {
    log::debug(kConnectionTarget, fmt::format("halting ECN due to verification failure: {}", failure));
    path.sending_ecn = false;
    feedback = EcnCounts{};
    return;
  }
  // Must be computed before the stored counts are overwritten, or the increase would be lost.
  const bool ce_increased = counts.ce > feedback.ce;
  // Taken even when more packets were counted than acknowledged: later reordered acknowledgements
  // cannot fake CE marks.
  feedback = counts;
  if (!ce_increased) return;
  path.pacing.refill(now);
  counters.path.congestion_events = congestion::sat_add(counters.path.congestion_events, 1);
  const congestion::LostPacketInfo trigger =
      report.value_or(congestion::LostPacketInfo{largest_sent_time, std::nullopt, largest, 0, id});
  path.congestion->on_congestion_event(now, largest_sent_time, false, true, 0, largest, id, trigger);
}

}  // namespace quic::core
