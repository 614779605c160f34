// What the native Home session decides around its main path without waiting: whether the admitted
// Home routes overlap this computer's current network (then it runs without Home routes), how the
// Home environment changed while it did, and the report of that change before it readmits.
//
//   if (session::home_route_overlap_only(policy, inventory)) run_without_home_routes();
//   auto change = session::compare_environment(held, co_await take_inventory());
//   if (change && *change) session::log_environment_change(**change);
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/home_policy.h"
#include "mesh_vpn/native_home/windows/inventory.h"

namespace mesh_vpn::native_home::session {

struct CountChange {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  friend bool operator==(const CountChange&, const CountChange&) = default;
};

// None for a list that did not change.
struct EnvironmentChange {
  std::optional<CountChange> networks;
  std::optional<CountChange> dns_servers;
  friend bool operator==(const EnvironmentChange&, const EnvironmentChange&) = default;
};

// INFO "Home environment fingerprint changed while running without Home routes; readmitting"
// with networks_changed, networks_added, networks_removed, dns_servers_changed,
// dns_servers_added and dns_servers_removed (counts 0 for an absent change).
void log_environment_change(const EnvironmentChange& change);

// True only when the Home route-policy check (home_policy::check_client_overlap) refuses the
// policy with HomeRouteOverlap in this environment; a pass or any other refusal is false (the
// helper service validates the policy itself then). `endpoints`: the relay addresses the
// session's transport uses.
bool home_route_overlap_only(const AdmittedHomePolicy& policy, const windows::HomeEnvironmentInventory& environment,
                             std::span<const common::ip_network::IpAddress> endpoints = {});

// The change from `previous` to `current`, none when both lists are equal entry by entry in
// order. A list that differs counts the entries only in the new one (added) and only in the old
// one (removed), so a mere reordering is a change of 0 and 0. A failed re-inspection: WARN "Home
// environment could not be re-inspected; readmitting" {error}, then HomeReadmissionRequired.
common::Result<std::optional<EnvironmentChange>, VpnError> compare_environment(
    const windows::HomeEnvironmentInventory& previous,
    const common::Result<windows::HomeEnvironmentInventory, VpnError>& current);

}  // namespace mesh_vpn::native_home::session
