#include "relay_lib/circuit/route/observation.h"

#include <mutex>

#include <fmt/format.h>

#include "common/log.h"
#include "common/result.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/route/candidate.h"
#include "relay_lib/circuit/route/lease.h"

namespace relay_lib::circuit {

namespace route::observation {
namespace {

__extension__ using U128 = unsigned __int128;

template <typename T, typename F>
std::string debug_optional(const std::optional<T>& value, F&& show) {
  return value ? fmt::format("Some({})", show(*value)) : std::string("None");
}
std::string quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

}  // namespace

RouteLease report_lease_change(std::optional<RouteObservation> observation, RouteLease lease, common::Instant now) {
  if (!observation) return lease;
  const RouteObservation& o = *observation;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(o.published_wall.time_since_epoch());
  const std::optional<U128> unix_ns =
      since_epoch.count() < 0 ? std::nullopt : std::optional<U128>(static_cast<U128>(since_epoch.count()));
  const common::Duration waited = now.saturating_duration_since(o.published_at);
  const U128 to_emission = U128{waited.secs()} * common::Duration::kNanosPerSecond + waited.subsec_nanos();
  auto number = [](auto v) { return fmt::to_string(v); };
  auto variant_name = [](auto v) { return std::string(name(v)); };
  auto score = [](const CandidateScore& s) { return fmt::format("{}", s); };
  const auto& old_view = o.old_view;
  auto old_field = [&](auto member, auto show) {
    return old_view ? debug_optional(std::optional(member(*old_view)), show) : std::string("None");
  };
  common::log::info(
      kTarget, kLeaseChanged,
      {{"publication_unix_ns", debug_optional(unix_ns, number)},
       {"publication_to_emission_ns", fmt::to_string(to_emission)},
       {"reason", std::string(name(o.reason))},
       {"ineligibility", debug_optional(o.ineligibility, variant_name)},
       {"old_circuit_id", old_field([](const RouteLeaseView& v) { return v.circuit_id; }, quoted)},
       {"old_first_hop", old_view ? debug_optional(old_view->first_hop, quoted) : std::string("None")},
       {"old_topology_generation", old_field([](const RouteLeaseView& v) { return v.topology_generation; }, number)},
       {"old_quality_generation", old_field([](const RouteLeaseView& v) { return v.quality_generation; }, number)},
       {"cached_old_circuit_id", debug_optional(o.cached_old_circuit_id, quoted)},
       {"new_circuit_id", o.new_view.circuit_id},
       {"new_first_hop", debug_optional(o.new_view.first_hop, quoted)},
       {"topology_generation", o.new_view.topology_generation},
       {"quality_generation", o.new_view.quality_generation},
       {"old_score", debug_optional(o.old_score, score)},
       {"new_score", debug_optional(o.new_score, score)}});
  return lease;
}

}  // namespace route::observation

route::RouteLeaseView route_lease_view(const CircuitManager& manager, const RouteLease& lease) {
  route::RouteLeaseView view{.circuit_id = lease.circuit_id,
                             .first_hop = std::nullopt,
                             .topology_generation = lease.topology_generation,
                             .quality_generation = lease.quality_generation};
  manager.circuits->with(std::string_view(lease.circuit_id), [&](const CircuitRecord& r) {
    if (r.path.size() >= 2) view.first_hop = r.path[1].identity;
  });
  return view;
}

common::Result<PublishedLease, std::string> publish_route_lease(CircuitManager& manager,
    const RouteKey& key, RouteLease lease, std::optional<route::RouteChange> change) {
  // Under the insertion lock: the circuit cannot leave between the check and the store.
  std::lock_guard lock(*manager.insertion_lock);
  if (!manager.circuits->contains(std::string_view(lease.circuit_id)))
    return std::unexpected(std::string("selected circuit was removed before lease publication"));
  std::optional<route::RouteObservation> observation;
  if (change) {
    auto cached = manager.route_leases->get(key);
    if (!cached || cached->circuit_id != lease.circuit_id) {
      observation = route::RouteObservation{
          .reason = change->reason,
          .ineligibility = change->ineligibility,
          .old_view = change->old_lease ? std::optional(route_lease_view(manager, *change->old_lease)) : std::nullopt,
          .cached_old_circuit_id = cached ? std::optional(cached->circuit_id) : std::nullopt,
          .new_view = route_lease_view(manager, lease),
          .old_score = std::move(change->old_score),
          .new_score = std::move(change->new_score),
          .published_wall = {},
          .published_at = {},
      };
    }
  }
  manager.route_leases->insert(key, lease);
  manager.note_route_change();
  if (observation) {
    observation->published_wall = manager.wall_clock();
    observation->published_at = manager.now();
  }
  return PublishedLease{std::move(observation), std::move(lease)};
}

}  // namespace relay_lib::circuit
