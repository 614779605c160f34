/*
 * Turns what a connection recorded about one sampled stream into running totals, trace records and
 * a summary log line. record_observation fetches the record and passes it to fold, which ends in
 * one of three ways: a registration error counted by kind, a missing snapshot counted, or the
 * record's numbers added to the aggregate. The caller owns the aggregate and carries it from one
 * fold to the next; log_summary reads it without resetting it. Arithmetic saturates instead of
 * wrapping, and the aggregate's overflowed flag, once set, stays set. No lock is taken here, so
 * calls sharing an aggregate must not overlap.
 */
#include "relay_lib/transport/completion_observer/transmission.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "common/log.h"
#include "relay_lib/telemetry/packet_path.h"

namespace relay_lib::transport::completion_observer {

namespace {
// Indexed by the numeric value of CompletionOutcome, so the order here must follow the enum. A
// sixth string would not compile while the count is five, but a larger count without a new string
// would leave an empty label at the end.
constexpr std::array<std::string_view, kOutcomeCount> kOutcomeLabels = {"acknowledged", "peer_stopped", "connection_lost",
                                                                        "zero_rtt_rejected", "owner_cancelled"};
}  // namespace

// at() checks the index, so a value outside the table throws std::out_of_range instead of reading
// past the array.
std::string_view label(CompletionOutcome outcome) { return kOutcomeLabels.at(static_cast<std::size_t>(outcome)); }

std::string_view label(::quic::runtime::TransmissionSampleError error) {
  using Kind = ::quic::runtime::TransmissionSampleError::Kind;
  // There is no default case, which lets compilers that check enum switches warn when a new kind
  // has no label.
  switch (error.kind) {
    case Kind::RegistrationBusy: return "registration_busy";
    case Kind::StreamUnavailable: return "stream_unavailable";
    case Kind::GenerationExhausted: return "generation_exhausted";
    // The prefix keeps this refusal apart from the outcome label "zero_rtt_rejected", since both
    // can stand in the same trace record.
    case Kind::ZeroRttRejected: return "registration_zero_rtt_rejected";
  }
  // Reached only by a value that matches none of the cases above; its text is then the same as for
  // a busy registration.
  return "registration_busy";
}

}  // namespace relay_lib::transport::completion_observer

namespace relay_lib::transport::completion_observer::transmission {

namespace core = ::quic::core;
namespace log = common::log;
namespace packet_path = telemetry::packet_path;
using ::quic::runtime::TransmissionSampleError;

namespace {

constexpr std::string_view kTarget = "relay_lib::transport::completion_observer::transmission";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturating add. The builtin stores the wrapped sum even when it reports overflow, so the counter
// has to be overwritten: kMax - 1 plus 3 wraps to 1 and is replaced by kMax. The flag is only ever
// set here, never cleared, so one flag can serve many counters.
void add(std::uint64_t& counter, std::uint64_t n, bool& overflowed) {
  if (__builtin_add_overflow(counter, n, &counter)) {
    counter = kMax;
    overflowed = true;
  }
}

// Whole microseconds of a non-negative duration, saturating.
std::uint64_t micros(core::Duration d, bool& overflowed) {
  const auto nanos = d.count();
  // Negative durations become 0 before the casts below, which would otherwise turn them into huge
  // unsigned values.
  if (nanos <= 0) return 0;
  // Whole seconds and the remainder are converted apart, and fractions of a microsecond are
  // dropped: 1'500'000'999 ns gives 1 second and 500'000 us, so 1'500'000.
  const auto seconds = static_cast<std::uint64_t>(nanos / 1'000'000'000);
  const auto rest = static_cast<std::uint64_t>(nanos % 1'000'000'000) / 1'000;
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(seconds, 1'000'000u, &out) || __builtin_add_overflow(out, rest, &out)) {
    overflowed = true;
    return kMax;
  }
  return out;
}

// Count and total saturate separately, so a mean worked out from them holds only while neither has
// reached the limit. The maximum stays exact in any case.
void sample_into(Distribution& d, std::uint64_t value, bool& overflowed) {
  add(d.count, 1, overflowed);
  add(d.total, value, overflowed);
  d.max = std::max(d.max, value);
}

// An instant after the registration, as microseconds into the distribution; one before it counts
// as an invalid clock.
void instant_into(Distribution& d, const std::optional<core::Instant>& at, core::Instant registered_at,
                  TransmissionAggregate& a) {
  // A missing instant adds nothing, so the distribution's count is the number of samples that had
  // this instant and can be lower than the aggregate's registered count.
  if (!at) return;
  // An instant equal to the registration is valid and is sampled as 0.
  if (*at < registered_at) {
    add(a.invalid_clock, 1, a.overflowed);
    return;
  }
  sample_into(d, micros(*at - registered_at, a.overflowed), a.overflowed);
}

// Gives nothing both for a missing instant and for one before the base, and counts neither. It
// serves the trace and the worst sample; instant_into is the variant that counts reversed
// instants.
std::optional<core::Duration> since(const std::optional<core::Instant>& at, core::Instant base) {
  if (!at || *at < base) return std::nullopt;
  return *at - base;
}

// Keeps full nanoseconds, unlike the microsecond distributions, so values in the worst sample's
// text are not rounded.
std::string debug_duration(core::Duration d) { return fmt::format("{}ns", d.count()); }

// Prints Some(...) or None, so an absent value can't be mistaken for a zero. The function f
// formats the contained value and is not called when there is none.
template <typename T, typename F>
std::string debug_optional(const std::optional<T>& v, F f) {
  return v ? fmt::format("Some({})", f(*v)) : std::string("None");
}

// Names and values are paired by position alone: a field added or moved in the text needs the same
// change in the argument list. Doubled braces print as single ones. The same holds for
// debug_observation.
std::string debug_refusal(const core::streams::TransmissionRefusalSnapshot& r) {
  return fmt::format(
      "TransmissionRefusalSnapshot {{ at: {}, accepted_unacknowledged_stream_bytes: {}, bytes_in_flight: {}, "
      "congestion_window: {}, attempted_bytes: {}, model_rate_bytes_per_second: {}, pacing_deadline: {} }}",
      debug_instant(r.at), r.accepted_unacknowledged_stream_bytes, r.bytes_in_flight, r.congestion_window,
      r.attempted_bytes, debug_optional(r.model_rate_bytes_per_second, [](auto v) { return fmt::to_string(v); }),
      debug_optional(r.pacing_deadline, debug_instant));
}

// Renders the whole record on one line, with each refusal snapshot nested inside it. It is reached
// through the text of the worst acknowledged sample.
std::string debug_observation(const TransmissionObservation& o) {
  auto instant = [](const std::optional<core::Instant>& t) { return debug_optional(t, debug_instant); };
  auto refusal = [](const auto& r) { return debug_optional(r, debug_refusal); };
  return fmt::format(
      "TransmissionObservation {{ registered_at: {}, unsent_bytes_at_registration: {}, "
      "accepted_unacknowledged_stream_bytes_at_registration: {}, bytes_in_flight_at_registration: {}, "
      "congestion_window_at_registration: {}, rtt_at_registration: {}, initial_data_completed_at: {}, "
      "initial_fin_completed_at: {}, data_already_transmitted: {}, fin_already_transmitted: {}, "
      "recovery_pending_at_registration: {}, retransmission_frames: {}, retransmission_bytes: {}, "
      "retransmission_fins: {}, congestion_refusals: {}, pacing_refusals: {}, first_refusal_at: {}, "
      "last_refusal_at: {}, first_congestion_refusal: {}, last_congestion_refusal: {}, first_pacing_refusal: {}, "
      "last_pacing_refusal: {}, overflowed: {}, zero_rtt_replayed: {}, zero_rtt_rejected: {}, clock_reversed: {} }}",
      debug_instant(o.registered_at), o.unsent_bytes_at_registration,
      o.accepted_unacknowledged_stream_bytes_at_registration, o.bytes_in_flight_at_registration,
      o.congestion_window_at_registration, debug_duration(o.rtt_at_registration), instant(o.initial_data_completed_at),
      instant(o.initial_fin_completed_at), o.data_already_transmitted, o.fin_already_transmitted,
      o.recovery_pending_at_registration, o.retransmission_frames, o.retransmission_bytes, o.retransmission_fins,
      o.congestion_refusals, o.pacing_refusals, instant(o.first_refusal_at), instant(o.last_refusal_at),
      refusal(o.first_congestion_refusal), refusal(o.last_congestion_refusal), refusal(o.first_pacing_refusal),
      refusal(o.last_pacing_refusal), o.overflowed, o.zero_rtt_replayed, o.zero_rtt_rejected, o.clock_reversed);
}

// Writes a packet-path record of the sample when it is traced and the trace budget gives a stamp.
void trace(const SampleRecord& sample, std::string_view message, std::uint64_t stable_connection_id,
           CompletionOutcome outcome, std::vector<log::Field> more) {
  // Tested before record_stage(), so untraced samples don't draw on the trace budget.
  if (!sample.traced) return;
  auto stamp = packet_path::record_stage();
  if (!stamp) return;
  std::vector<log::Field> fields{{"trace_sequence", stamp->trace_sequence},
                                 {"trace_us", stamp->trace_us},
                                 {"stage", "transport_recovery_completed"},
                                 {"stable_connection_id", stable_connection_id},
                                 {"stream_id", sample.stream_id},
                                 {"outcome", label(outcome)}};
  // The caller's fields follow the common ones. They were built before this function could return
  // early, which is why fold guards its longest list itself.
  for (auto& f : more) fields.push_back(std::move(f));
  log::emit_fields(log::Level::Trace, packet_path::kTarget, message, std::move(fields));
}

std::string optional_micros(const std::optional<core::Duration>& d) {
  // Overflow while formatting a trace value must not mark the aggregate, so the flag is thrown
  // away.
  bool ignored = false;
  return d ? fmt::to_string(micros(*d, ignored)) : std::string("None");
}

}  // namespace

// The raw count since the clock's epoch, so two instants in the same log text can be subtracted by
// hand.
std::string debug_instant(core::Instant t) { return fmt::format("Instant({}ns)", t.time_since_epoch().count()); }

std::string debug_text(const Distribution& d) {
  return fmt::format("Distribution {{ count: {}, total: {}, max: {} }}", d.count, d.total, d.max);
}

// Yields "None" until fold has accepted a first acknowledged sample with consistent times.
std::string debug_text(const std::optional<WorstAcknowledged>& w) {
  return debug_optional(w, [](const WorstAcknowledged& v) {
    return fmt::format(
        "WorstAcknowledged {{ finish_to_ack: {}, finish_to_registration: {}, registration_to_initial_data: {}, "
        "registration_to_initial_fin: {}, transmission: {} }}",
        debug_duration(v.finish_to_ack), debug_duration(v.finish_to_registration),
        debug_optional(v.registration_to_initial_data, debug_duration),
        debug_optional(v.registration_to_initial_fin, debug_duration), debug_observation(v.transmission));
  });
}

// The connection is asked for a record only if registration succeeded, because a failed
// registration holds an error and no value to dereference. An empty record then reaches fold,
// which tells the two cases apart by looking at the registration first. Keeping fold free of the
// connection lets it run on plain values.
void record_observation(TransmissionAggregate& aggregate, const ::quic::runtime::Connection& connection,
                        const SampleRecord& sample, CompletionOutcome outcome, core::Instant now) {
  std::optional<TransmissionObservation> record;
  if (sample.registration) record = connection.take_recovery_sample(*sample.registration);
  fold(aggregate, connection.stable_connection_id(), sample, outcome, now, record);
}

void fold(TransmissionAggregate& a, std::uint64_t stable_connection_id, const SampleRecord& sample,
          CompletionOutcome outcome, core::Instant now, const std::optional<TransmissionObservation>& record) {
  // A refused registration moves just the counter for its kind. The return keeps it out of
  // registered, censored and the distributions, which describe folded records.
  if (!sample.registration) {
    using Kind = TransmissionSampleError::Kind;
    switch (sample.registration.error().kind) {
      case Kind::RegistrationBusy: add(a.busy, 1, a.overflowed); break;
      case Kind::StreamUnavailable: add(a.unavailable_at_registration, 1, a.overflowed); break;
      case Kind::GenerationExhausted: add(a.generation_exhausted, 1, a.overflowed); break;
      case Kind::ZeroRttRejected: add(a.zero_rtt_rejected_at_registration, 1, a.overflowed); break;
    }
    trace(sample, "QUIC recovery registration unavailable", stable_connection_id, outcome,
          {{"registration_error", debug_string(sample.registration.error())}, {"censored", true}});
    return;
  }
  // Registration succeeded but the connection returned no record. This has its own counter, so it
  // is not confused with a refusal.
  if (!record) {
    add(a.missing_snapshot, 1, a.overflowed);
    trace(sample, "QUIC recovery sample unavailable", stable_connection_id, outcome, {{"snapshot", "missing"}});
    return;
  }
  const TransmissionObservation& r = *record;
  const bool acknowledged = outcome == CompletionOutcome::Acknowledged;
  // An acknowledgement alone is not enough: after a 0-RTT rejection or a reversed clock, the times
  // can't be used for the worst sample.
  const bool clean = acknowledged && !r.zero_rtt_rejected && !r.clock_reversed;
  // trace() tests the flag too; testing it here avoids building the long field list for untraced
  // samples.
  if (sample.traced) {
    bool ignored = false;
    // micros() turns negative differences into 0, so a finish later than now shows as 0 in the
    // trace.
    trace(sample, "QUIC recovery sample since registration", stable_connection_id, outcome,
          {{"finish_to_observation_us", micros(now - sample.finished_at, ignored)},
           {"finish_to_registration_us", micros(r.registered_at - sample.finished_at, ignored)},
           {"registration_to_initial_data_us", optional_micros(since(r.initial_data_completed_at, r.registered_at))},
           {"registration_to_initial_fin_us", optional_micros(since(r.initial_fin_completed_at, r.registered_at))},
           {"data_already_transmitted", r.data_already_transmitted},
           {"fin_already_transmitted", r.fin_already_transmitted},
           {"pending_recovery_at_registration", r.recovery_pending_at_registration},
           {"unsent_bytes", r.unsent_bytes_at_registration},
           {"unacknowledged_stream_bytes", r.accepted_unacknowledged_stream_bytes_at_registration},
           {"in_flight_bytes", r.bytes_in_flight_at_registration},
           {"cwnd_bytes", r.congestion_window_at_registration},
           {"retransmission_bytes", r.retransmission_bytes},
           {"retransmission_frames", r.retransmission_frames},
           {"retransmission_fins", r.retransmission_fins},
           {"congestion_refusals", r.congestion_refusals},
           {"pacing_refusals", r.pacing_refusals},
           {"censored", !clean},
           {"overflowed", r.overflowed}});
  }
  // A record that overflowed on the connection's side marks the whole aggregate from here on, even
  // if no addition here saturates.
  a.overflowed |= r.overflowed;

  bool invalid = false;
  if (clean) {
    // A missing instant passes, as completion may have gone unobserved; one that is present must
    // lie between registration and now, both ends included.
    auto within = [&](const std::optional<core::Instant>& t) { return !t || (*t >= r.registered_at && *t <= now); };
    // Requires finish, registration and now in that order. With finish at 100 ms, registration at
    // 130, data completed at 150 and now at 400, the sample is valid and finish_to_ack is 300 ms.
    const bool valid = now >= r.registered_at && now >= sample.finished_at && r.registered_at >= sample.finished_at &&
                       within(r.initial_data_completed_at) && within(r.initial_fin_completed_at);
    if (valid) {
      const core::Duration finish_to_ack = now - sample.finished_at;
      // The strict comparison keeps the earlier sample on a tie. The whole record is copied along
      // with the durations, so the summary can show the conditions behind the longest wait.
      if (!a.worst_acknowledged_sample || finish_to_ack > a.worst_acknowledged_sample->finish_to_ack) {
        a.worst_acknowledged_sample = WorstAcknowledged{finish_to_ack, r.registered_at - sample.finished_at,
                                                        since(r.initial_data_completed_at, r.registered_at),
                                                        since(r.initial_fin_completed_at, r.registered_at), r};
      }
    } else {
      invalid = true;
      add(a.invalid_clock, 1, a.overflowed);
    }
  }
  add(a.registered, 1, a.overflowed);
  // Censored samples are a subset of registered: not acknowledged, rejected 0-RTT, a reversed
  // clock, or times out of order. They are still added to the counters and distributions below;
  // being censored excludes them only from the worst sample.
  if (!clean || invalid) add(a.censored, 1, a.overflowed);

  add(a.data_already_transmitted, r.data_already_transmitted ? 1 : 0, a.overflowed);
  add(a.fin_already_transmitted, r.fin_already_transmitted ? 1 : 0, a.overflowed);
  // Counts a sample whose data had not gone out before registration and for which no completion
  // instant was recorded either. The next line does the same for the FIN.
  add(a.data_completion_unobserved, !r.data_already_transmitted && !r.initial_data_completed_at ? 1 : 0, a.overflowed);
  add(a.fin_completion_unobserved, !r.fin_already_transmitted && !r.initial_fin_completed_at ? 1 : 0, a.overflowed);
  add(a.recovery_pending_at_registration, r.recovery_pending_at_registration ? 1 : 0, a.overflowed);
  add(a.zero_rtt_replayed, r.zero_rtt_replayed ? 1 : 0, a.overflowed);
  add(a.zero_rtt_rejected_censored, r.zero_rtt_rejected ? 1 : 0, a.overflowed);
  // invalid_clock counts findings, not samples: the instants checked by instant_into below can
  // each add one more for the same record.
  add(a.invalid_clock, r.clock_reversed ? 1 : 0, a.overflowed);
  // From here to the pacing refusals the record's own amounts are added, not one per sample, so
  // these totals can exceed registered.
  add(a.retransmission_frames_since_registration, r.retransmission_frames, a.overflowed);
  add(a.retransmission_bytes_since_registration, r.retransmission_bytes, a.overflowed);
  add(a.retransmission_fins_since_registration, r.retransmission_fins, a.overflowed);
  add(a.congestion_refusals_with_unsent_data, r.congestion_refusals, a.overflowed);
  add(a.pacing_refusals_with_unsent_data, r.pacing_refusals, a.overflowed);

  // These four take a value from every folded record, so their counts match registered until
  // saturation. The four instant distributions after them skip missing instants.
  sample_into(a.unsent_bytes_at_registration, r.unsent_bytes_at_registration, a.overflowed);
  sample_into(a.in_flight_bytes_at_registration, r.bytes_in_flight_at_registration, a.overflowed);
  sample_into(a.congestion_window_bytes_at_registration, r.congestion_window_at_registration, a.overflowed);
  sample_into(a.rtt_micros_at_registration, micros(r.rtt_at_registration, a.overflowed), a.overflowed);
  // With registration at 130 ms and data completed at 150 ms, 20'000 is sampled.
  instant_into(a.registration_to_initial_data_micros, r.initial_data_completed_at, r.registered_at, a);
  instant_into(a.registration_to_initial_fin_micros, r.initial_fin_completed_at, r.registered_at, a);
  instant_into(a.registration_to_first_refusal_micros, r.first_refusal_at, r.registered_at, a);
  instant_into(a.registration_to_last_refusal_micros, r.last_refusal_at, r.registered_at, a);
}

// Logs the totals gathered so far and leaves them in place, so a later summary includes the
// earlier ones; subtract two of them to get an interval. Distributions and the worst sample go out
// as text in one field each. When overflowed is true, totals may be lower bounds.
void log_summary(const TransmissionAggregate& a, std::uint64_t stable_connection_id) {
  log::info(kTarget,
            "QUIC sampled transmission summary; busy-biased subset, recovery counts since registration, refusal "
            "timestamps are observations",
            {{"stable_connection_id", stable_connection_id},
             {"cumulative", true},
             {"registered", a.registered},
             {"unavailable_at_registration", a.unavailable_at_registration},
             {"busy", a.busy},
             {"generation_exhausted", a.generation_exhausted},
             {"zero_rtt_rejected_at_registration", a.zero_rtt_rejected_at_registration},
             {"missing_snapshot", a.missing_snapshot},
             {"censored", a.censored},
             {"data_already_transmitted", a.data_already_transmitted},
             {"fin_already_transmitted", a.fin_already_transmitted},
             {"data_completion_unobserved", a.data_completion_unobserved},
             {"fin_completion_unobserved", a.fin_completion_unobserved},
             {"recovery_pending_at_registration", a.recovery_pending_at_registration},
             {"zero_rtt_replayed", a.zero_rtt_replayed},
             {"zero_rtt_rejected_censored", a.zero_rtt_rejected_censored},
             {"invalid_clock", a.invalid_clock},
             {"retransmission_frames_since_registration", a.retransmission_frames_since_registration},
             {"retransmission_bytes_since_registration", a.retransmission_bytes_since_registration},
             {"retransmission_fins_since_registration", a.retransmission_fins_since_registration},
             {"congestion_refusals_with_unsent_data", a.congestion_refusals_with_unsent_data},
             {"pacing_refusals_with_unsent_data", a.pacing_refusals_with_unsent_data},
             {"unsent_bytes_at_registration", debug_text(a.unsent_bytes_at_registration)},
             {"in_flight_bytes_at_registration", debug_text(a.in_flight_bytes_at_registration)},
             {"congestion_window_bytes_at_registration", debug_text(a.congestion_window_bytes_at_registration)},
             {"rtt_micros_at_registration", debug_text(a.rtt_micros_at_registration)},
             {"registration_to_initial_data_micros", debug_text(a.registration_to_initial_data_micros)},
             {"registration_to_initial_fin_micros", debug_text(a.registration_to_initial_fin_micros)},
             {"registration_to_first_refusal_micros", debug_text(a.registration_to_first_refusal_micros)},
             {"registration_to_last_refusal_micros", debug_text(a.registration_to_last_refusal_micros)},
             {"overflowed", a.overflowed},
             {"worst_acknowledged_sample", debug_text(a.worst_acknowledged_sample)}});
}

}  // namespace relay_lib::transport::completion_observer::transmission
