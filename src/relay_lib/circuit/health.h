// The health record of one circuit: quarantine after failures, probe requests and their
// cooldown, the round trip of verification probes with a latency baseline, and per target the
// acknowledgement tracker, suspicion and rerouting. The circuit manager holds one record per
// circuit that was used, verified or probed (its `health`) and the targets' backoff levels; the
// operations here (health.cc, ack_timeouts.cc) take the manager by reference. Route selection
// reads the records to skip quarantined circuits and rerouted targets.
//
//   record_send(manager, circuit, target, now);                 // an acknowledgement is now due
//   for (auto& s : collect_ack_timeouts(manager, now)) log(s);  // suspects, urgent probes, reroutes
//   for (auto& job : select_probes(manager, sets, min_age, now)) verify(job);
//
// Each operation holds one record at a time and raises its wake signals only after releasing it.
// Every duration step saturates; an instant past the clock's range is taken as its largest.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/instant.h"
#include "common/sharded_map.h"
#include "relay_lib/circuit/table.h"

namespace relay_lib::circuit {

class CircuitManager;

// A smoothed round trip with its variation (RFC 6298 weights 1/8 and 1/4).
struct RttEstimate {
  common::Duration srtt;
  common::Duration rttvar;
  // The first sample sets srtt and half of it as rttvar; later ones move both.
  static RttEstimate first(common::Duration sample) { return {sample, sample.div(2)}; }
  void fold(common::Duration sample);
  friend bool operator==(const RttEstimate&, const RttEstimate&) = default;
};
// The estimate folded with `sample`, or its first value.
void fold_rtt(std::optional<RttEstimate>& estimate, common::Duration sample);

enum class ProbeRequest : std::uint8_t { None, Normal, Urgent };

// One target's acknowledgements over one circuit.
struct TargetAckTracker {
  std::optional<common::Instant> last_ack_at;
  std::optional<common::Instant> acked_through;  // pending sends at or before it no longer count
  std::optional<common::Instant> last_send_at;
  std::optional<common::Duration> residual_delay;  // the part of the round trip beyond the circuit's own
  std::optional<RttEstimate> ack_rtt;
  std::map<common::Instant, std::uint32_t> pending_sends;  // send instant -> count
  bool acked_once = false;  // round-trip samples are taken from the second acknowledgement on

  // The earliest pending send after acked_through (any, without one).
  std::optional<common::Instant> first_unacknowledged() const;
  // Removes one count of the send; a missing one is ignored.
  void remove_send(common::Instant at);
  // 3 s without a round trip; else max(srtt + max(4 rttvar, 1 ms), 1.5 srtt) within 1 to 30 s.
  common::Duration ack_timeout() const;
};

struct Reroute {
  common::Instant since;
  std::uint32_t attempt = 0;
};

template <typename V>
using TargetMap = std::map<std::string, V, std::less<>>;
using TargetSet = std::set<std::string, std::less<>>;

struct CircuitHealth {
  static constexpr std::size_t kTrackerLimit = 256;
  static constexpr std::size_t kRerouteAttemptLimit = 256;

  common::Duration probe_cooldown;
  std::optional<common::Instant> retry_at;  // quarantine end
  std::optional<common::Instant> last_failure_at;
  std::optional<common::Duration> latency_baseline;
  std::optional<common::Instant> last_verified_at;
  std::optional<common::Instant> probe_started_at;
  std::optional<RttEstimate> circuit_rtt;
  TargetMap<TargetAckTracker> ack_trackers;
  TargetMap<Reroute> rerouted_targets;  // the circuit is unusable for these
  TargetMap<std::uint32_t> reroute_attempts;
  TargetSet suspect_targets;
  TargetSet unreachable_identities;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t verification_successes = 0;
  std::uint32_t probe_misses = 0;
  ProbeRequest probe_request = ProbeRequest::None;

  // The probe round-trip bound: srtt + max(4 rttvar, 1 ms); none without an estimate.
  std::optional<common::Duration> probe_rto() const;
  // The tracker's deadline at backoff level `level`: its first unacknowledged send plus its
  // time-out × 2^min(level, 5), at most 30 s; none without such a send.
  static std::optional<common::Instant> ack_deadline(const TargetAckTracker& tracker, std::uint32_t level);
  // The earliest since + 8 s × 2^min(attempt, 4) of the reroutes.
  std::optional<common::Instant> earliest_reroute_deadline() const;
  // Lifts every reroute whose deadline is not after `now`, keeping its attempt count.
  bool lift_expired_reroutes(common::Instant now);
  // Forgets the target's reroute and its attempts; whether it was rerouted.
  bool clear_reroute(std::string_view target);
  void discard_pending();
  // The target's tracker, created when missing; beyond kTrackerLimit the idle tracker
  // acknowledged longest ago gives way first (none does while every tracker waits).
  TargetAckTracker& tracker_for(std::string_view target);
};

// One target's stretched acknowledgement time-outs, on every circuit.
struct TargetBackoff {
  common::Instant expires_at;
  std::uint32_t level = 0;
};

// A probe to run: a setup verification of the circuit within `timeout`.
struct ProbeJob {
  std::string circuit_id;
  std::string source;       // path element 0
  std::string first_relay;  // path element 1
  common::Duration timeout;
  friend bool operator==(const ProbeJob&, const ProbeJob&) = default;
};

// Which local identities are registered and which relays are connected: a circuit is
// serviceable when its owner is in the first and its first relay (if any) in the second.
struct ServiceabilitySets {
  std::set<std::string, std::less<>> local_identities;
  std::set<std::string, std::less<>> relay_identities;
};

// A circuit whose acknowledgements for the target timed out.
struct RouteSuspect {
  std::string circuit_id;
  std::string target;
  bool rerouted = false;  // moved to an alternative that acknowledged the target lately
  friend bool operator==(const RouteSuspect&, const RouteSuspect&) = default;
};

// Every circuit's health record, by circuit id.
struct HealthRecords : common::ShardedMap<std::string, CircuitHealth> {};

// The targets' stretched time-outs, with their number.
struct TargetBackoffs : common::ShardedMap<std::string, TargetBackoff> {
  std::atomic<std::uint64_t> count{0};
};

// Runs f(CircuitHealth&) under the record's exclusive hold, creating the record for a circuit of
// the table; false (and nothing created) for any other id. The circuit's table entry is held
// shared meanwhile: circuit table shard, then health shard.
template <typename F>
bool health_entry(const CircuitTable& table, HealthRecords& health, std::string_view id, F&& f) {
  bool found = false;
  bool route_changed = false;
  table.circuits->with(id, [&](const CircuitRecord&) {
    found = true;
    health.upsert(std::string(id), [] { return CircuitHealth{}; }, [&](CircuitHealth& h) {
      // What route eligibility reads of the record: a quarantine begun or lifted, a reroute added
      // or dropped, moves the route revision (a send's own bookkeeping here does not).
      const bool quarantined = h.retry_at.has_value();
      const std::size_t reroutes = h.rerouted_targets.size();
      f(h);
      route_changed = quarantined != h.retry_at.has_value() || reroutes != h.rerouted_targets.size();
    });
  });
  if (route_changed) table.note_route_change();
  return found;
}

// Quarantines the circuit for 2, 4, then 8 s a failure; drops its reroutes, suspects and pending
// acknowledgements. True when the circuit has a record. The caller raises the signals.
bool record_failure(CircuitManager& manager, std::string_view id, common::Instant now,
                    std::optional<std::string_view> unreachable = std::nullopt);
// A verification probe that did not finish: a longer cooldown and an urgent request; the third
// miss in a row with suspect targets is a failure.
void record_probe_miss(CircuitManager& manager, std::string_view id);
// A verification probe that failed: a failure when some circuit verified since it started, else
// a miss.
void record_probe_failure(CircuitManager& manager, std::string_view id, common::Instant probe_started);
// A setup or probe that verified, with its round trip.
void record_verification_success(CircuitManager& manager, std::string_view id, LatencyMicros round_trip_us,
                                 bool owner_newly_verified);
// True when the request was recorded (not cooling down, not already as urgent).
bool request_probe(CircuitManager& manager, std::string_view id, bool urgent);
std::vector<ProbeJob> select_probes(CircuitManager& manager, const ServiceabilitySets& sets,
                                    std::uint64_t min_age_secs, common::Instant now);
std::optional<common::Instant> next_health_deadline(CircuitManager& manager, common::Instant now,
                                                    const ServiceabilitySets& sets);
void store_next_health_deadline(CircuitManager& manager, std::optional<common::Instant> deadline);
bool is_live_and_fresh(CircuitManager& manager, std::string_view id, common::Instant now);
bool has_eligible_circuit(CircuitManager& manager, std::string_view owner, std::string_view target);
// The number of circuits marked failed.
std::size_t report_unreachable_via_relay(CircuitManager& manager, std::string_view relay, std::string_view unreachable);
std::size_t record_relay_departure(CircuitManager& manager, std::string_view departed,
                                   std::optional<std::string_view> first_relay);
bool is_identity_failed_elsewhere(const CircuitManager& manager, std::string_view identity, std::string_view relay);

// Acknowledgement time-outs (ack_timeouts.cc).
void record_send(CircuitManager& manager, std::string_view id, std::string_view target, common::Instant sent_at);
void record_ack(CircuitManager& manager, std::string_view id, std::string_view target, common::Instant sent_at,
                common::Instant arrived_at, bool sample_allowed);
void forget_send(CircuitManager& manager, std::string_view id, std::string_view target, common::Instant sent_at);
std::vector<RouteSuspect> collect_ack_timeouts(CircuitManager& manager, common::Instant now);
std::uint32_t target_backoff_level(CircuitManager& manager, std::string_view target);
bool reroute_target(CircuitManager& manager, std::string_view id, std::string_view target, common::Instant now);

}  // namespace relay_lib::circuit
