#include "relay_lib/circuit/health.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "common/blake3.h"
#include "common/rt/notify.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/route/eligibility.h"

namespace relay_lib::circuit {
namespace {

using common::Duration;
using common::Instant;

constexpr Duration kMillisecond = Duration::from_millis(1);
constexpr Duration kSecond = Duration::from_secs(1);
constexpr Duration kRecentWindow = Duration::from_secs(30);
constexpr std::uint64_t kFreshVerificationSecs = 600;

std::uint32_t saturating_increment(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

// 2 s, 4 s, then 8 s for the n-th consecutive failure (2 s for none).
Duration failure_backoff(std::uint32_t n) {
  return Duration::from_secs(2).saturating_mul(1u << std::min<std::uint32_t>(n == 0 ? 0 : n - 1, 2));
}

Duration absolute_difference(Duration a, Duration b) { return a > b ? a - b : b - a; }

// `now` minus 30 s, or `now` when that instant does not exist.
Instant recent_cutoff(Instant now) { return now.checked_sub(kRecentWindow).value_or(now); }

bool serviceable(const Path& path, const ServiceabilitySets& sets) {
  if (path.empty() || !sets.local_identities.contains(path[0].identity)) return false;
  return path.size() < 2 || sets.relay_identities.contains(path[1].identity);
}

// A probe's time-out: the configured base, or for an urgent request with a round trip its bound
// (at least 1 s, at most the base).
Duration probe_timeout(const CircuitHealth& h, Duration base) {
  if (h.probe_request != ProbeRequest::Urgent) return base;
  auto rto = h.probe_rto();
  if (!rto) return base;
  return *rto < kSecond ? kSecond : std::min(base, *rto);
}

bool cooling_down(const CircuitHealth& h, Instant now) {
  return h.probe_started_at && now.saturating_duration_since(*h.probe_started_at) < h.probe_cooldown;
}

}  // namespace

// ---- the record ----

void RttEstimate::fold(Duration sample) {
  rttvar = rttvar - rttvar.div(4) + absolute_difference(srtt, sample).div(4);
  srtt = srtt - srtt.div(8) + sample.div(8);
}

void fold_rtt(std::optional<RttEstimate>& estimate, Duration sample) {
  if (estimate) estimate->fold(sample);
  else estimate = RttEstimate::first(sample);
}

std::optional<Duration> CircuitHealth::probe_rto() const {
  if (!circuit_rtt) return std::nullopt;
  return circuit_rtt->srtt + std::max(circuit_rtt->rttvar.saturating_mul(4), kMillisecond);
}

// ---- failures and probes ----

bool record_failure(CircuitManager& manager, std::string_view id, Instant now, std::optional<std::string_view> unreachable) {
  return health_entry(manager, *manager.health, id, [&](CircuitHealth& h) {
    h.consecutive_failures = saturating_increment(h.consecutive_failures);
    h.last_failure_at = now;
    h.retry_at = now.saturating_add(failure_backoff(h.consecutive_failures));
    if (unreachable) h.unreachable_identities.emplace(*unreachable);
    h.probe_misses = 0;
    h.rerouted_targets.clear();
    h.suspect_targets.clear();
    h.discard_pending();
  });
}

void record_probe_miss(CircuitManager& manager, std::string_view id) {
  bool escalate = false;
  const Duration base = Duration::from_secs(manager.setup_margin());
  const Instant at = manager.now();
  bool found = health_entry(manager, *manager.health, id, [&](CircuitHealth& h) {
    h.probe_misses = saturating_increment(h.probe_misses);
    const std::uint32_t misses = h.probe_misses;
    if (misses >= 3 && !h.suspect_targets.empty()) {
      escalate = true;
      return;
    }
    Duration step = base;
    if (auto rto = h.probe_rto()) step = *rto < kSecond ? kSecond : std::min(step, *rto);
    h.probe_cooldown = step.saturating_mul(1u << std::min<std::uint32_t>(misses, 4));
    h.probe_started_at = at;
    h.probe_request = ProbeRequest::Urgent;
  });
  if (!found) return;
  if (escalate) {
    if (record_failure(manager, id, manager.now())) {
      manager.probe_wanted->notify_one();
      manager.health_changed->notify_one();
    }
    return;
  }
  manager.health_deadline_changed->notify_one();
}

void record_probe_failure(CircuitManager& manager, std::string_view id, Instant probe_started) {
  std::optional<Instant> last;
  {
    std::lock_guard lock(manager.last_verification_success.mutex);
    last = manager.last_verification_success.at;
  }
  // Only a success of some circuit during the probe shows that the network itself worked.
  if (!last || *last < probe_started) {
    record_probe_miss(manager, id);
    return;
  }
  if (record_failure(manager, id, manager.now())) {
    manager.probe_wanted->notify_one();
    manager.health_changed->notify_one();
  }
}

void record_verification_success(CircuitManager& manager, std::string_view id, LatencyMicros round_trip_us,
                                                 bool owner_newly_verified) {
  constexpr LatencyMicros kMaxMicros = std::numeric_limits<std::uint64_t>::max();
  const Duration sample = Duration::from_micros(static_cast<std::uint64_t>(std::min(round_trip_us, kMaxMicros)));
  std::optional<Duration> published;
  manager.circuits->with(id, [&](const CircuitRecord& r) {
    if (r.latency_us && *r.latency_us < kMaxMicros) published = Duration::from_micros(static_cast<std::uint64_t>(*r.latency_us));
  });

  bool publish = false;
  bool found = health_entry(manager, *manager.health, id, [&](CircuitHealth& h) {
    fold_rtt(h.circuit_rtt, sample);
    h.verification_successes = saturating_increment(h.verification_successes);
    h.last_verified_at = manager.now();
    for (auto& [target, tracker] : h.ack_trackers)
      if (tracker.ack_rtt) tracker.residual_delay = tracker.ack_rtt->srtt - sample;
    if (!published) {
      h.latency_baseline = sample;
      publish = true;
      return;
    }
    Duration slack = std::max(published->div(4), h.circuit_rtt->rttvar.saturating_mul(4));
    if (slack < Duration::from_millis(5)) slack = Duration::from_millis(5);
    if (absolute_difference(sample, *published) > slack) {
      h.latency_baseline = sample;
      publish = true;
    } else if (!h.latency_baseline) {
      h.latency_baseline = published;
    }
  });
  if (!found) {
    if (owner_newly_verified) manager.quality_changed();
    return;
  }
  if (publish) manager.circuits->with_mut(id, [&](CircuitRecord& r) { r.latency_us = sample.as_micros(); });
  if (publish || owner_newly_verified) manager.quality_changed();

  const Instant t8 = manager.now();
  bool lifted = false, quarantine_cleared = false, suspects_cleared = false, failures_cleared = false;
  if (!health_entry(manager, *manager.health, id, [&](CircuitHealth& h) {
        lifted = h.lift_expired_reroutes(t8);
        quarantine_cleared = h.retry_at.has_value();
        h.retry_at.reset();
        suspects_cleared = !h.suspect_targets.empty();
        h.suspect_targets.clear();
        h.unreachable_identities.clear();
        h.probe_misses = 0;
        h.probe_started_at.reset();
        h.probe_cooldown = Duration::zero();
        // One failure decays for each success a whole backoff period after the last failure.
        const std::uint32_t n = h.consecutive_failures;
        if (!h.last_failure_at ||
            t8.saturating_duration_since(*h.last_failure_at).secs() >= failure_backoff(n).secs()) {
          h.consecutive_failures = n == 0 ? 0 : n - 1;
        }
        failures_cleared = n != 0 && h.consecutive_failures == 0;
        h.probe_request = ProbeRequest::None;
      }))
    return;
  {
    std::lock_guard lock(manager.last_verification_success.mutex);
    manager.last_verification_success.at = t8;
  }

  // This circuit may now carry the targets other circuits are suspect for.
  std::vector<std::pair<std::string, std::string>> suspects;
  manager.health->for_each([&](const std::string& circuit, const CircuitHealth& h) {
    if (circuit == id) return;
    for (const auto& target : h.suspect_targets) suspects.emplace_back(circuit, target);
  });
  bool rerouted = false;
  if (!suspects.empty()) {
    auto self = manager.circuits->get(id);
    for (const auto& [circuit, target] : suspects) {
      if (!self) break;
      std::optional<std::string> owner;
      manager.circuits->with(std::string_view(circuit), [&](const CircuitRecord& r) {
        if (!r.path.empty()) owner = r.path[0].identity;
      });
      if (!owner) continue;
      auto relays = target_relays(manager, target);
      if (!relays || route_ineligibility(manager, *self, *owner, target, *relays)) continue;
      rerouted = reroute_target(manager, circuit, target, t8) || rerouted;
    }
  }
  if (lifted || quarantine_cleared || suspects_cleared || failures_cleared || rerouted) {
    manager.quality_changed();
    manager.probe_wanted->notify_one();
  } else if (owner_newly_verified) {
    manager.probe_wanted->notify_one();
  }
}

bool request_probe(CircuitManager& manager, std::string_view id, bool urgent) {
  bool recorded = false;
  const Instant at = manager.now();
  health_entry(manager, *manager.health, id, [&](CircuitHealth& h) {
    if (cooling_down(h, at)) return;
    if (h.probe_request == ProbeRequest::None) {
      h.probe_request = urgent ? ProbeRequest::Urgent : ProbeRequest::Normal;
      recorded = true;
    } else if (urgent && h.probe_request == ProbeRequest::Normal) {
      h.probe_request = ProbeRequest::Urgent;
      recorded = true;
    }
  });
  if (recorded) manager.probe_wanted->notify_one();
  return recorded;
}

std::vector<ProbeJob> select_probes(CircuitManager& manager, const ServiceabilitySets& sets, std::uint64_t min_age_secs,
                                                    Instant now) {
  const Instant cutoff = recent_cutoff(now);
  TargetSet recent_targets;
  manager.health->for_each([&](const std::string&, const CircuitHealth& h) {
    for (const auto& [target, tracker] : h.ack_trackers)
      if (tracker.last_send_at && *tracker.last_send_at >= cutoff) recent_targets.insert(target);
  });
  TargetSet recent_relays;
  for (const auto& target : recent_targets)
    if (auto relays = target_relays(manager, target)) recent_relays.insert(relays->begin(), relays->end());

  struct Candidate {
    std::string id;
    std::string source, first_relay, terminal;
    bool owner_verified = false;
    Instant created_at;
  };
  std::vector<Candidate> candidates;
  manager.circuits->for_each([&](const std::string& id, const CircuitRecord& r) {
    if (r.draining || r.path.size() < 2 || !serviceable(r.path, sets)) return;
    candidates.push_back({.id = id, .source = r.path[0].identity, .first_relay = r.path[1].identity,
                          .terminal = r.path.back().identity,
                          .owner_verified = r.verified_identities && r.verified_identities->contains(r.path[0].identity),
                          .created_at = r.created_at});
  });

  const Duration base = Duration::from_secs(manager.setup_margin());
  std::vector<ProbeJob> jobs;
  for (auto& c : candidates) {
    if (manager.verification_reservations->contains(std::string_view(c.id))) continue;
    const bool flag = c.owner_verified
                          ? recent_relays.contains(c.terminal) && !manager.has_live_session(c.id)
                          : now.saturating_duration_since(c.created_at) >= Duration::from_secs(min_age_secs);
    std::optional<Duration> timeout;
    health_entry(manager, *manager.health, c.id, [&](CircuitHealth& h) {
      if (cooling_down(h, now)) return;
      if (h.retry_at) {
        if (now < *h.retry_at) return;
      } else if (h.probe_request == ProbeRequest::None) {
        auto reroute = h.earliest_reroute_deadline();
        if (!flag && !(reroute && *reroute <= now)) return;
      }
      timeout = probe_timeout(h, base);
      h.probe_started_at = now;
      h.probe_cooldown = *timeout;
      h.probe_request = ProbeRequest::None;
    });
    if (timeout)
      jobs.push_back({.circuit_id = std::move(c.id), .source = std::move(c.source),
                      .first_relay = std::move(c.first_relay), .timeout = *timeout});
  }
  return jobs;
}

std::optional<Instant> next_health_deadline(CircuitManager& manager, Instant now, const ServiceabilitySets& sets) {
  struct Due {
    std::string id;
    std::optional<Instant> ack, probe;
  };
  std::vector<Due> dues;
  manager.health->for_each([&](const std::string& id, const CircuitHealth& h) {
    Due due{.id = id, .ack = std::nullopt, .probe = std::nullopt};
    for (const auto& [target, tracker] : h.ack_trackers) {
      auto deadline = CircuitHealth::ack_deadline(tracker, target_backoff_level(manager, target));
      if (deadline && (!due.ack || *deadline < *due.ack)) due.ack = deadline;
    }
    Instant probe = now;
    if (h.probe_started_at) probe = std::max(probe, h.probe_started_at->saturating_add(h.probe_cooldown));
    if (h.retry_at) {
      due.probe = std::max(probe, *h.retry_at);
    } else if (h.probe_request == ProbeRequest::None) {
      if (auto reroute = h.earliest_reroute_deadline()) due.probe = std::max(probe, *reroute);
    } else {
      due.probe = probe;
    }
    if (due.ack || due.probe) dues.push_back(std::move(due));
  });
  std::optional<Instant> earliest;
  for (const auto& due : dues) {
    std::optional<Instant> candidate = due.ack;
    if (due.probe && !manager.verification_reservations->contains(std::string_view(due.id))) {
      bool eligible = false;
      manager.circuits->with(std::string_view(due.id),
                     [&](const CircuitRecord& r) { eligible = !r.draining && serviceable(r.path, sets); });
      if (eligible && (!candidate || *due.probe < *candidate)) candidate = due.probe;
    }
    if (candidate && (!earliest || *candidate < *earliest)) earliest = candidate;
  }
  return earliest;
}

void store_next_health_deadline(CircuitManager& manager, std::optional<Instant> deadline) {
  std::lock_guard lock(manager.health_deadline.mutex);
  manager.health_deadline.at = deadline;
}

bool is_live_and_fresh(CircuitManager& manager, std::string_view id, Instant now) {
  if (!manager.has_live_session(id)) return false;
  const Instant cutoff = recent_cutoff(now);
  bool fresh = false;
  manager.health->with(id, [&](const CircuitHealth& h) {
    bool acknowledged = std::ranges::any_of(h.ack_trackers, [&](const auto& entry) {
      return entry.second.last_ack_at && *entry.second.last_ack_at >= cutoff;
    });
    fresh = acknowledged && h.last_verified_at &&
            now.saturating_duration_since(*h.last_verified_at).secs() < kFreshVerificationSecs;
  });
  return fresh;
}

bool has_eligible_circuit(CircuitManager& manager, std::string_view owner, std::string_view target) {
  auto relays = target_relays(manager, target);
  if (!relays) return false;
  return !manager.circuits->for_each([&](const std::string&, const CircuitRecord& r) {
    return route_ineligibility(manager, r, owner, target, *relays).has_value();  // an eligible one ends the walk
  });
}

std::size_t report_unreachable_via_relay(CircuitManager& manager, std::string_view relay, std::string_view unreachable) {
  common::Blake3 hasher;
  const std::uint8_t separator = 0;
  hasher.update(relay).update(std::span(&separator, 1)).update(unreachable);
  const auto key = hasher.finalize();
  if (manager.relay_report_dedup.contains(key)) return 0;
  manager.relay_report_dedup.insert(key, {});

  std::vector<std::string> affected;
  bool alternative = false;
  manager.circuits->for_each([&](const std::string& id, const CircuitRecord& r) {
    if (!r.draining && r.path.size() >= 3 && r.path[1].identity == relay && r.path[2].identity == unreachable) {
      affected.push_back(id);
      return;
    }
    if (alternative || r.draining || r.path.empty() || !r.verified_identities ||
        !r.verified_identities->contains(r.path[0].identity))
      return;
    bool quarantined = false;
    manager.health->with(std::string_view(id), [&](const CircuitHealth& h) { quarantined = h.retry_at.has_value(); });
    alternative = !quarantined;
  });
  if (!alternative) {
    // Nothing else to fall back on: find out first instead of quarantining the only way out.
    for (const auto& id : affected) (void)request_probe(manager, id, true);
    return 0;
  }
  std::size_t failed = 0;
  for (const auto& id : affected)
    if (record_failure(manager, id, manager.now(), unreachable)) ++failed;
  if (failed != 0) {
    manager.probe_wanted->notify_one();
    manager.health_changed->notify_one();
  }
  return failed;
}

std::size_t record_relay_departure(CircuitManager& manager, std::string_view departed, std::optional<std::string_view> first_relay) {
  std::vector<std::string> affected;
  manager.circuits->for_each([&](const std::string& id, const CircuitRecord& r) {
    if (r.draining || r.path.size() < 3) return;
    if (first_relay && r.path[1].identity != *first_relay) return;
    if (std::any_of(r.path.begin() + 2, r.path.end(), [&](const RoutingEntry& e) { return e.identity == departed; }))
      affected.push_back(id);
  });
  std::size_t failed = 0;
  for (const auto& id : affected)
    if (record_failure(manager, id, manager.now())) ++failed;
  if (failed != 0) {
    manager.probe_wanted->notify_one();
    manager.health_changed->notify_one();
  }
  return failed;
}

bool is_identity_failed_elsewhere(const CircuitManager& manager, std::string_view identity, std::string_view relay) {
  return !manager.circuits->for_each([&](const std::string& id, const CircuitRecord& r) {
    if (r.draining || r.path.size() < 3 || r.path[1].identity == relay) return true;
    if (std::none_of(r.path.begin() + 2, r.path.end(), [&](const RoutingEntry& e) { return e.identity == identity; }))
      return true;
    bool failed = false;
    manager.health->with(std::string_view(id), [&](const CircuitHealth& h) { failed = h.unreachable_identities.contains(identity); });
    return !failed;
  });
}

}  // namespace relay_lib::circuit
