// Loss detection and probe timeouts (RFC 9002 sections 6 and 7.6), with the connection's own
// additions: adaptive thresholds per space, the counting gate by path generation and
// first_counted_packet, per-packet loss reports with the loss evidence, and the black-hole
// detector of MTU discovery.
#include "quic/core/connection/loss_detection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "quic/core/assert.h"
#include "quic/core/congestion/convert.h"
#include "quic/core/connection/connection.h"
#include "quic/core/connection/durations.h"
#include "quic/core/connection/log_targets.h"

namespace quic::core {
namespace {

namespace log = common::log;
constexpr std::string_view kEvidenceTarget = "quic::core::connection::loss_evidence";
// Caps the backoff at 2^16 = 65536 and keeps the 64-bit shift in range however high pto_count
// climbs.
constexpr std::uint32_t kMaxPtoBackoffExponent = 16;

// RTT x threshold in floating-point seconds, as the standard duration-from-seconds conversion
// does it (truncating to nanoseconds); an unusable product counts as zero.
Duration scaled(Duration rtt, float threshold) {
  // For example, 80 ms with a threshold of 1.125 gives 90 ms.
  const double secs = std::chrono::duration<double>(rtt).count() * static_cast<double>(threshold);
  if (!std::isfinite(secs) || secs <= 0) return Duration{0};
  const double ns = secs * 1e9;
  // Tested before the cast, because converting a double that does not fit the integer type is
  // undefined.
  if (ns >= static_cast<double>(Duration::max().count())) return Duration::max();
  return Duration{static_cast<Duration::rep>(ns)};
}

std::int64_t signed_micros(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

}  // namespace

namespace loss_detection {

// Both rules yield a delay of at least kGranularity: the adaptive one raises the RTT before adding
// slack, the fixed one raises the finished product.
Rule rule_of(const Connection& c, SpaceId id) {
  const PacketSpace& s = c.space(id);
  if (const auto& adaptive = s.loss_thresholds) {
    const Duration rtt = c.path.rtt.loss_adaptation_rtt();
    const Duration r = std::max(rtt, kGranularity);
    // The slack is the RTT divided by a power of two: 80 ms with a time_fraction of 3 adds 10 ms,
    // for a delay of 90 ms. The remainder keeps the shift below 32.
    const Duration slack{r.count() >> (adaptive->time_fraction % 32)};
    return Rule{rtt, saturating_add(r, slack), adaptive->packet_threshold};
  }
  const Duration rtt = std::max(c.path.rtt.latest(), c.path.rtt.current());
  return Rule{rtt, std::max(scaled(rtt, c.config->time_threshold), kGranularity), c.config->packet_threshold};
}

bool update_adaptive_thresholds(Connection& c, SpaceId id, const SpuriousLossSummary& summary,
                                std::optional<std::uint64_t> previous_largest_acked, Instant now) {
  if (!summary.earliest_sent || !summary.smallest_packet_number) return false;
  // A path being validated may be a new one: its reordering says nothing about this path.
  if (c.path.challenge) return false;
  auto& thresholds = c.space(id).loss_thresholds;
  if (!thresholds) return false;
  // A copy, because adapt changes the thresholds in place and the log shows old and new values.
  const LossThresholds before = *thresholds;
  // The flag goes along with the number because 0 is also a valid packet number.
  const bool changed = thresholds->adapt(*summary.smallest_packet_number, *summary.earliest_sent,
                                         previous_largest_acked.has_value(), previous_largest_acked.value_or(0),
                                         c.path.rtt.loss_adaptation_rtt(), now);
  if (changed) {
    log::debug(kEvidenceTarget, "adaptive_loss_thresholds_updated",
               {{"local_side", debug_string(c.side.side())},
                {"space", debug_string(id)},
                {"old_packet_threshold", before.packet_threshold},
                {"packet_threshold", thresholds->packet_threshold},
                {"old_time_fraction", before.time_fraction},
                {"time_fraction", thresholds->time_fraction}});
  }
  return changed;
}

}  // namespace loss_detection

// On equal times the earlier space wins, since only a strictly smaller time replaces the choice.
// The result is empty when no space has a packet waiting for its loss delay.
std::optional<std::pair<Instant, SpaceId>> Connection::earliest_loss_time() const {
  std::optional<std::pair<Instant, SpaceId>> earliest;
  for (SpaceId id : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data}) {
    const auto& t = space(id).loss_time;
    if (t && (!earliest || *t < earliest->first)) earliest = std::pair{*t, id};
  }
  return earliest;
}

std::optional<std::pair<Instant, SpaceId>> Connection::earliest_pto(Instant now) const {
  // Doubles with each count: a pto_count of 3 multiplies the timeout by 8.
  const std::uint64_t backoff = std::uint64_t{1} << std::min(pto_count, kMaxPtoBackoffExponent);
  // The probe timeout of the Initial and Handshake spaces has no ACK delay term.
  Duration duration = checked_mul(pto(SpaceId::Initial), backoff);
  // Nothing ack-eliciting in flight: only a client that still waits for address validation gets
  // here, and it probes so that the server may send again.
  if (path.in_flight_ack_eliciting == 0) {
    // With nothing in flight there is no send time to count from, so the deadline is set from now.
    return std::pair{checked_at(now, duration), highest_space == SpaceId::Handshake ? SpaceId::Handshake : SpaceId::Initial};
  }
  std::optional<std::pair<Instant, SpaceId>> earliest;
  for (SpaceId id : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data}) {
    const PacketSpace& s = space(id);
    if (s.in_flight_count == 0) continue;
    if (id == SpaceId::Data) {
      // 1-RTT probes wait for the handshake to complete.
      if (state.is_handshake()) return earliest;
      // duration is shared by all rounds of the loop, so Data must stay last or the ACK delay
      // would leak into the other spaces. With a timeout of 100 ms, an ACK delay of 25 ms and a
      // backoff of 4, it goes from 400 to 500 ms.
      duration = checked_add(duration, checked_mul(ack_frequency.max_ack_delay_for_pto(), backoff));
    }
    if (!s.time_of_last_ack_eliciting_packet) continue;
    const Instant at = checked_at(*s.time_of_last_ack_eliciting_packet, duration);
    if (!earliest || at < earliest->first) earliest = std::pair{at, id};
  }
  return earliest;
}

// Each packet is taken off the path it was sent on, recognised by generation. One that belongs to
// neither the current nor the previous path changes no count.
void Connection::remove_from_flight(const SentPacketRecord& record) {
  if (record.path_generation == path.generation) {
    path.remove_in_flight(record.size, record.ack_eliciting);
  } else if (prev_path && prev_path->generation == record.path_generation) {
    prev_path->remove_in_flight(record.size, record.ack_eliciting);
  }
}

// Works in two passes: the first walks sent_packets and only notes what is lost, the second takes
// the records out, which would disturb the walk. due_to_ack is needed for persistent congestion to
// be found at all.
void Connection::detect_lost_packets(Instant now, SpaceId id, bool due_to_ack) {
  PacketSpace& s = space(id);
  check(s.largest_acked_packet.has_value(), "loss detection in a space with nothing acknowledged");
  const std::uint64_t largest = *s.largest_acked_packet;
  // Probes are Data-space packets; the number means nothing in the other spaces.
  const std::optional<std::uint64_t> probe = id == SpaceId::Data ? path.mtud.in_flight_probe() : std::nullopt;
  const loss_detection::Rule rule = loss_detection::rule_of(*this, id);
  const Duration congestion_period = saturating_mul(pto(SpaceId::Data), config->persistent_congestion_threshold);
  // Rebuilt by the walk from the packets that are not lost yet; it stays empty if there are none.
  s.loss_time.reset();

  // Only packets of the current path from first_counted_packet on may influence the congestion
  // controller. Others still leave the flight and give their frames back.
  auto counts = [&](std::uint64_t pn, const SentPacketRecord& r) {
    return r.path_generation == path.generation && pn >= s.first_counted_packet;
  };

  lost_scratch_.clear();
  std::optional<std::uint64_t> lost_probe;
  std::uint64_t lost_bytes = 0;
  bool persistent_congestion = false;
  std::optional<Instant> run_start;  // send time of the first lost packet of the current run
  std::optional<std::uint64_t> previous;
  // Relies on ascending packet numbers. Stopping below the largest acknowledged packet also keeps
  // largest - pn from wrapping.
  for (auto it = s.sent_packets.begin(); it != s.sent_packets.end() && it->packet_number < largest; ++it) {
    const std::uint64_t pn = it->packet_number;
    const SentPacketRecord& r = it->record;
    // Either test suffices. With a largest acknowledged packet of 10 and a threshold of 3, packet
    // 7 is lost at once, while packet 8 has to reach the loss delay.
    const bool lost = now - r.time_sent >= rule.loss_delay || largest - pn >= rule.packet_threshold;
    // A gap means that a packet between the two is no longer tracked, so the run cannot span it:
    // with 4, 5 and 7 left, 7 starts a new run.
    const bool consecutive = previous && *previous + 1 == pn;
    previous = pn;
    if (lost && probe && pn == *probe) {
      lost_probe = pn;  // no congestion response, and the run goes on past it
      continue;
    }
    if (!consecutive || !counts(pn, r)) run_start.reset();
    if (!lost) {
      // Gives the moment this packet would count as lost; the earliest such moment becomes the
      // space's loss time.
      const Instant at = saturating_at(r.time_sent, rule.loss_delay);
      s.loss_time = s.loss_time ? std::min(*s.loss_time, at) : at;
      run_start.reset();
      continue;
    }
    lost_scratch_.push_back(pn);
    lost_bytes = congestion::sat_add(lost_bytes, r.size);
    // Persistent congestion: lost ack-eliciting packets without an acknowledgement between them,
    // spanning more than the period, all sent after the path's first RTT sample.
    if (due_to_ack && r.ack_eliciting && counts(pn, r)) {
      if (!run_start) {
        // Pairs compare by space first, then by number. Without an RTT sample mark no run starts.
        if (post_rtt_sample_mark && *post_rtt_sample_mark < std::pair{id, pn}) run_start = r.time_sent;
      } else if (r.time_sent - *run_start > congestion_period) {
        persistent_congestion = true;
      }
    }
  }

  if (!lost_scratch_.empty()) {
    counters.path.lost_packets = congestion::sat_add(counters.path.lost_packets, lost_scratch_.size());
    counters.path.lost_bytes = congestion::sat_add(counters.path.lost_bytes, lost_bytes);
    if (log::enabled(log::Level::Trace, kConnectionTarget)) {
      log::trace(kConnectionTarget, fmt::format("packets lost: [{}], bytes lost: {}", fmt::join(lost_scratch_, ", "), lost_bytes));
    }
    const bool evidence_logged = log::enabled(log::Level::Debug, kEvidenceTarget);
    const bool data = id == SpaceId::Data;
    auto& detector = path.mtud.black_hole_detector;
    std::optional<congestion::LostPacketInfo> largest_counted;
    bool counted_ack_eliciting = false;
    std::uint64_t counted_bytes = 0;
    for (const std::uint64_t pn : lost_scratch_) {
      auto record = s.take(pn);
      check(record.has_value(), "lost packet without a record");
      if (counts(pn, *record)) {
        const Duration age = now - record->time_sent;
        if (evidence_logged) {
          log::debug(kEvidenceTarget, "packet_declared_lost",
                     {{"local_side", debug_string(side.side())},
                      {"space", debug_string(id)},
                      {"packet_number", pn},
                      {"packet_bytes", record->size},
                      {"sent_age_us", signed_micros(age)},
                      {"loss_delay_us", signed_micros(rule.loss_delay)},
                      {"rtt_us", signed_micros(rule.rtt)},
                      {"largest_acked_packet", largest},
                      {"packet_threshold", rule.packet_threshold},
                      {"time_threshold_reached", age >= rule.loss_delay},
                      {"packet_threshold_reached", largest - pn >= rule.packet_threshold},
                      {"due_to_ack", due_to_ack}});
        }
        counted_ack_eliciting = counted_ack_eliciting || record->ack_eliciting;
        counted_bytes = congestion::sat_add(counted_bytes, record->size);
        const congestion::LostPacketInfo info{record->time_sent, record->delivery_state, pn, record->size, id};
        const bool undoable = path.congestion->on_packet_lost(info, now);
        if (record->size != 0) {
          // A loss the controller can undo is recorded so that it may later be recognised as
          // spurious; one it cannot undo marks the evidence as incomplete.
          if (undoable) {
            lost_packets.record_loss(id, pn, record->time_sent, now);
          } else {
            lost_packets.new_epoch_with_incomplete_evidence(now);
          }
        }
        // The numbers are in ascending order, so the last one assigned is the largest.
        largest_counted = info;
      }
      remove_from_flight(*record);
      const auto& metas = record->frames.stream_frames;
      for (std::size_t i = 0; i < metas.size(); ++i) streams.on_stream_frame_lost(metas[i]);
      if (auto& frames = record->frames.retransmittable_frames) {
        // Has to run before the merge, which moves the frames into the pending queue that
        // fill_packet sends from.
        retain_wanted_stream_credit(*frames, streams);
        s.pending.merge(std::move(*frames));
      }
      if (data) detector.on_regular_packet_lost(pn, record->size);
    }
    // Closed only after every loss of this call has been reported, and before the detector is
    // asked for its verdict.
    if (data) detector.close_loss_burst();

    if (data && detector.black_hole_detected()) {
      path.mtud.on_black_hole(now);
      counters.path.black_holes_detected = congestion::sat_add(counters.path.black_holes_detected, 1);
      // Must follow on_black_hole so that the controller gets the MTU now in force. Queued
      // datagrams over the new limit are then dropped.
      path.congestion->on_mtu_update(path.mtud.current_mtu);
      if (auto max = datagram_max_size()) datagrams.drop_oversized(*max);
    }

    // However many packets were lost, one call raises at most one congestion event, and none if no
    // counted packet was ack-eliciting.
    if (largest_counted && counted_ack_eliciting) {
      path.pacing.refill(now);
      counters.path.congestion_events = congestion::sat_add(counters.path.congestion_events, 1);
      path.congestion->on_congestion_event(now, largest_counted->send_time, persistent_congestion, false,
                                           counted_bytes, largest_counted->packet_number, id, *largest_counted);
    }
  }

  // A lost MTU probe leaves the flight but is kept out of the lost-packet counters, the black-hole
  // detector and the congestion event: its size may be the only reason it was lost.
  if (lost_probe) {
    auto record = s.take(*lost_probe);
    check(record.has_value(), "lost probe without a record");
    remove_from_flight(*record);
    if (counts(*lost_probe, *record)) path.congestion->on_inflight_removed(record->size, *lost_probe, SpaceId::Data);
    path.mtud.on_probe_lost();
    counters.path.lost_plpmtud_probes = congestion::sat_add(counters.path.lost_plpmtud_probes, 1);
  }
}

}  // namespace quic::core
