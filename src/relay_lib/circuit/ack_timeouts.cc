// Acknowledgement time-outs: the per-target trackers of a circuit's health record, the target
// backoff table, suspicion and rerouting.
#include <algorithm>
#include <limits>
#include <mutex>

#include "common/rt/notify.h"
#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/route/eligibility.h"

namespace relay_lib::circuit {
namespace {

using common::Duration;
using common::Instant;

constexpr Duration kMillisecond = Duration::from_millis(1);
constexpr Duration kNoRttTimeout = Duration::from_secs(3);
constexpr Duration kMinTimeout = Duration::from_secs(1);
constexpr Duration kMaxTimeout = Duration::from_secs(30);
constexpr Duration kBackoffSpan = Duration::from_secs(30);
constexpr Duration kVerifiedWindow = Duration::from_secs(30);
constexpr Duration kRerouteBase = Duration::from_secs(8);
constexpr std::uint32_t kMaxBackoffLevel = 5;
constexpr std::size_t kBackoffLimit = 1'024;

Duration reroute_span(std::uint32_t attempt) { return kRerouteBase.saturating_mul(1u << std::min<std::uint32_t>(attempt, 4)); }

struct RerouteCandidate {
  std::optional<LatencyMicros> latency_us;
  bool shares_first_relay = false;
  std::uint64_t shared_relays = 0;
  std::string circuit_id;
};

// False first, fewer shared relays, unmeasured before measured then faster, then the id.
bool ranks_before(const RerouteCandidate& a, const RerouteCandidate& b) {
  if (a.shares_first_relay != b.shares_first_relay) return !a.shares_first_relay;
  if (a.shared_relays != b.shared_relays) return a.shared_relays < b.shared_relays;
  if (a.latency_us.has_value() != b.latency_us.has_value()) return !a.latency_us.has_value();
  if (a.latency_us && *a.latency_us != *b.latency_us) return *a.latency_us < *b.latency_us;
  return a.circuit_id < b.circuit_id;
}

RerouteCandidate candidate_of(const std::string& id, const CircuitRecord& c, const Path& suspect) {
  RerouteCandidate out{.latency_us = c.latency_us, .shares_first_relay = false, .shared_relays = 0, .circuit_id = id};
  if (c.path.size() >= 2 && suspect.size() >= 2) {
    out.shares_first_relay = c.path[1].identity == suspect[1].identity;
    for (auto hop = c.path.begin() + 1; hop != c.path.end(); ++hop)
      if (std::any_of(suspect.begin() + 1, suspect.end(), [&](const RoutingEntry& e) { return e.identity == hop->identity; }))
        ++out.shared_relays;
  } else if (c.path.size() < 2) {
    out.shares_first_relay = suspect.size() < 2;
  }
  return out;
}

}  // namespace

// ---- the tracker and the record's reroutes ----

std::optional<Instant> TargetAckTracker::first_unacknowledged() const {
  auto it = acked_through ? pending_sends.upper_bound(*acked_through) : pending_sends.begin();
  if (it == pending_sends.end()) return std::nullopt;
  return it->first;
}

void TargetAckTracker::remove_send(Instant at) {
  auto it = pending_sends.find(at);
  if (it == pending_sends.end()) return;
  if (--it->second == 0) pending_sends.erase(it);
}

Duration TargetAckTracker::ack_timeout() const {
  if (!ack_rtt) return kNoRttTimeout;
  Duration a = ack_rtt->srtt + std::max(ack_rtt->rttvar.saturating_mul(4), kMillisecond);
  Duration b = ack_rtt->srtt.saturating_mul(3).div(2);
  return std::clamp(std::max(a, b), kMinTimeout, kMaxTimeout);
}

std::optional<Instant> CircuitHealth::ack_deadline(const TargetAckTracker& tracker, std::uint32_t level) {
  auto first = tracker.first_unacknowledged();
  if (!first) return std::nullopt;
  Duration timeout = std::min(tracker.ack_timeout().saturating_mul(1u << std::min(level, kMaxBackoffLevel)), kMaxTimeout);
  return first->saturating_add(timeout);
}

std::optional<Instant> CircuitHealth::earliest_reroute_deadline() const {
  std::optional<Instant> earliest;
  for (const auto& [target, reroute] : rerouted_targets) {
    Instant deadline = reroute.since.saturating_add(reroute_span(reroute.attempt));
    if (!earliest || deadline < *earliest) earliest = deadline;
  }
  return earliest;
}

bool CircuitHealth::lift_expired_reroutes(Instant now) {
  bool lifted = false;
  for (auto it = rerouted_targets.begin(); it != rerouted_targets.end();) {
    if (it->second.since.saturating_add(reroute_span(it->second.attempt)) > now) {
      ++it;
      continue;
    }
    if (auto kept = reroute_attempts.find(it->first); kept != reroute_attempts.end()) kept->second = it->second.attempt;
    else if (reroute_attempts.size() < kRerouteAttemptLimit) reroute_attempts.emplace(it->first, it->second.attempt);
    it = rerouted_targets.erase(it);
    lifted = true;
  }
  return lifted;
}

bool CircuitHealth::clear_reroute(std::string_view target) {
  if (auto it = reroute_attempts.find(target); it != reroute_attempts.end()) reroute_attempts.erase(it);
  auto it = rerouted_targets.find(target);
  if (it == rerouted_targets.end()) return false;
  rerouted_targets.erase(it);
  return true;
}

void CircuitHealth::discard_pending() {
  for (auto& [target, tracker] : ack_trackers) tracker.pending_sends.clear();
}

TargetAckTracker& CircuitHealth::tracker_for(std::string_view target) {
  if (auto it = ack_trackers.find(target); it != ack_trackers.end()) return it->second;
  if (ack_trackers.size() >= kTrackerLimit) {
    auto victim = ack_trackers.end();
    for (auto it = ack_trackers.begin(); it != ack_trackers.end(); ++it) {
      if (!it->second.pending_sends.empty()) continue;
      if (victim == ack_trackers.end() ||
          (victim->second.last_ack_at && (!it->second.last_ack_at || *it->second.last_ack_at < *victim->second.last_ack_at)))
        victim = it;
    }
    if (victim != ack_trackers.end()) ack_trackers.erase(victim);
  }
  return ack_trackers.emplace(std::string(target), TargetAckTracker{}).first->second;
}

// ---- the manager's operations ----

std::uint32_t target_backoff_level(CircuitManager& manager, std::string_view target) {
  if (manager.target_backoff->count.load() == 0) return 0;
  const Instant at = manager.now();
  std::uint32_t level = 0;
  manager.target_backoff->with(target, [&](const TargetBackoff& b) {
    if (b.expires_at > at) level = b.level;
  });
  return level;
}

void record_send(CircuitManager& manager, std::string_view id, std::string_view target, Instant sent_at) {
  const std::uint32_t level = target_backoff_level(manager, target);
  std::optional<Instant> deadline;
  if (!health_entry(manager, *manager.health, id, [&](CircuitHealth& h) {
        TargetAckTracker& tracker = h.tracker_for(target);
        const bool waiting = tracker.first_unacknowledged().has_value();
        ++tracker.pending_sends[sent_at];
        tracker.last_send_at = sent_at;
        if (!waiting) deadline = CircuitHealth::ack_deadline(tracker, level);
      }))
    return;
  if (!deadline) return;
  bool earlier = false;
  {
    std::lock_guard lock(manager.health_deadline.mutex);
    earlier = !manager.health_deadline.at || *manager.health_deadline.at > *deadline;
  }
  if (earlier) manager.health_deadline_changed->notify_one();
}

void record_ack(CircuitManager& manager, std::string_view id, std::string_view target, Instant sent_at, Instant arrived_at,
                                bool sample_allowed) {
  bool inflated = false;
  bool was_rerouted = false;
  bool found = health_entry(manager, *manager.health, id, [&](CircuitHealth& h) {
    // A flag and a plain value, not an optional: g++ 12 takes the optional's value for possibly
    // uninitialized in an optimized build.
    const bool has_circuit_srtt = h.circuit_rtt.has_value();
    const Duration circuit_srtt = has_circuit_srtt ? h.circuit_rtt->srtt : Duration{};
    const std::optional<Duration> baseline = h.latency_baseline;
    TargetAckTracker& t = h.tracker_for(target);
    t.remove_send(sent_at);
    t.last_ack_at = t.last_ack_at ? std::max(*t.last_ack_at, arrived_at) : arrived_at;
    t.acked_through = t.acked_through ? std::max(*t.acked_through, sent_at) : sent_at;
    if (sample_allowed && t.acked_once) fold_rtt(t.ack_rtt, arrived_at.saturating_duration_since(sent_at));
    t.acked_once = true;
    // Inflated: the acknowledgement round trip, less what lies beyond the circuit, has grown
    // clearly past the circuit's baseline.
    if (t.ack_rtt && (t.residual_delay || has_circuit_srtt)) {
      if (!t.residual_delay) t.residual_delay = t.ack_rtt->srtt - circuit_srtt;
      const Duration effective = t.ack_rtt->srtt - *t.residual_delay;
      if (baseline) {
        Duration slack = std::max(t.ack_rtt->rttvar.saturating_mul(4), baseline->div(4));
        if (slack < Duration::from_millis(5)) slack = Duration::from_millis(5);
        inflated = effective > *baseline + slack;
      }
    }
    h.suspect_targets.erase(std::string(target));
    was_rerouted = h.clear_reroute(target);
  });
  if (found) {
    if (inflated) (void)request_probe(manager, id, true);
    if (was_rerouted) manager.quality_changed();
  }
  if (manager.target_backoff->count.load() != 0 && manager.target_backoff->remove(target)) manager.target_backoff->count.fetch_sub(1);
}

void forget_send(CircuitManager& manager, std::string_view id, std::string_view target, Instant sent_at) {
  manager.health->with_mut(id, [&](CircuitHealth& h) {
    if (auto it = h.ack_trackers.find(target); it != h.ack_trackers.end()) it->second.remove_send(sent_at);
  });
}

bool reroute_target(CircuitManager& manager, std::string_view id, std::string_view target, Instant now) {
  bool changed = false;
  manager.health->with_mut(id, [&](CircuitHealth& h) {
    h.suspect_targets.erase(std::string(target));
    if (h.rerouted_targets.contains(target)) return;
    std::uint32_t attempt = 0;
    if (auto it = h.reroute_attempts.find(target); it != h.reroute_attempts.end()) {
      attempt = it->second == std::numeric_limits<std::uint32_t>::max() ? it->second : it->second + 1;
      h.reroute_attempts.erase(it);
    }
    h.rerouted_targets.emplace(std::string(target), Reroute{.since = now, .attempt = attempt});
    changed = true;
  });
  if (changed) manager.note_route_change();
  if (changed) manager.health_changed->notify_one();
  return changed;
}

namespace {

// One level more for the target for 30 s, at most 5; not stored while 1,024 live levels fill the
// table.
void raise_target_backoff(CircuitManager& manager, std::string_view target) {
  const std::uint32_t current = target_backoff_level(manager, target);
  const std::uint32_t level = std::min(current == std::numeric_limits<std::uint32_t>::max() ? current : current + 1,
                                       kMaxBackoffLevel);
  const Instant at = manager.now();
  if (!manager.target_backoff->contains(target) && manager.target_backoff->count.load() >= kBackoffLimit) {
    std::vector<std::string> expired;
    manager.target_backoff->for_each([&](const std::string& key, const TargetBackoff& b) {
      if (b.expires_at <= at) expired.push_back(key);
    });
    for (const auto& key : expired)
      (void)manager.target_backoff->remove_if(std::string_view(key), [&](const TargetBackoff& b) { return b.expires_at <= at; });
    const std::size_t left = manager.target_backoff->size();
    manager.target_backoff->count.store(left);
    if (left > kBackoffLimit - 1) return;  // full of live levels: this target's is not raised
  }
  if (!manager.target_backoff->insert(std::string(target), {.expires_at = at.saturating_add(kBackoffSpan), .level = level}))
    manager.target_backoff->count.fetch_add(1);
}

}  // namespace

std::vector<RouteSuspect> collect_ack_timeouts(CircuitManager& manager, Instant now) {
  std::vector<RouteSuspect> suspects;
  manager.health->for_each_mut([&](const std::string& id, CircuitHealth& h) {
    for (auto& [target, tracker] : h.ack_trackers) {
      auto deadline = CircuitHealth::ack_deadline(tracker, target_backoff_level(manager, target));
      if (!deadline || *deadline > now) continue;
      tracker.pending_sends.clear();
      h.suspect_targets.insert(target);
      suspects.push_back({.circuit_id = id, .target = target, .rerouted = false});
    }
  });

  TargetSet raised;
  const Instant cutoff = now.checked_sub(kVerifiedWindow).value_or(now);
  for (auto& suspect : suspects) {
    if (raised.insert(suspect.target).second) raise_target_backoff(manager, suspect.target);
    (void)request_probe(manager, suspect.circuit_id, true);
    auto record = manager.circuits->get(std::string_view(suspect.circuit_id));
    if (!record || record->path.empty()) continue;
    const std::string owner = record->path[0].identity;
    auto relays = target_relays(manager, suspect.target);
    if (!relays) continue;

    std::vector<RerouteCandidate> candidates;
    manager.circuits->for_each([&](const std::string& id, const CircuitRecord& c) {
      if (id == suspect.circuit_id || route_ineligibility(manager, c, owner, suspect.target, *relays)) return;
      candidates.push_back(candidate_of(id, c, record->path));
    });
    std::ranges::sort(candidates, ranks_before);
    bool verified_alternative = std::ranges::any_of(candidates, [&](const RerouteCandidate& c) {
      bool acknowledged = false;
      manager.health->with(std::string_view(c.circuit_id), [&](const CircuitHealth& h) {
        auto it = h.ack_trackers.find(suspect.target);
        acknowledged = it != h.ack_trackers.end() && it->second.last_ack_at && *it->second.last_ack_at >= cutoff;
      });
      return acknowledged;
    });
    for (std::size_t i = 0; i < std::min<std::size_t>(2, candidates.size()); ++i)
      (void)request_probe(manager, candidates[i].circuit_id, true);
    if (verified_alternative) suspect.rerouted = reroute_target(manager, suspect.circuit_id, suspect.target, now);
  }
  return suspects;
}

}  // namespace relay_lib::circuit
