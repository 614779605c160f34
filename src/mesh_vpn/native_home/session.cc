#include "mesh_vpn/native_home/session.h"

#include <algorithm>
#include <vector>

#include "common/log.h"

namespace mesh_vpn::native_home::session {

namespace {

constexpr std::string_view kTarget = "mesh_vpn::native_home::session";

// Entries of `b` that `a` lacks, as sets.
template <typename T>
std::uint64_t missing_from(const std::vector<T>& a, const std::vector<T>& b) {
  return static_cast<std::uint64_t>(
      std::count_if(b.begin(), b.end(), [&](const T& entry) { return std::find(a.begin(), a.end(), entry) == a.end(); }));
}

template <typename T>
std::optional<CountChange> list_change(const std::vector<T>& previous, const std::vector<T>& current) {
  if (previous == current) return std::nullopt;
  return CountChange{.added = missing_from(previous, current), .removed = missing_from(current, previous)};
}

}  // namespace

void log_environment_change(const EnvironmentChange& change) {
  const CountChange none;
  const CountChange& networks = change.networks.value_or(none);
  const CountChange& dns = change.dns_servers.value_or(none);
  common::log::info(kTarget, "Home environment fingerprint changed while running without Home routes; readmitting",
                    {{"networks_changed", change.networks.has_value()},
                     {"networks_added", networks.added},
                     {"networks_removed", networks.removed},
                     {"dns_servers_changed", change.dns_servers.has_value()},
                     {"dns_servers_added", dns.added},
                     {"dns_servers_removed", dns.removed}});
}

bool home_route_overlap_only(const AdmittedHomePolicy& policy, const windows::HomeEnvironmentInventory& environment,
                             std::span<const common::ip_network::IpAddress> endpoints) {
  const HomeClientContext client{.current_networks = environment.networks,
                                 .dns_servers = environment.dns_servers,
                                 .transport_endpoints = {endpoints.begin(), endpoints.end()}};
  auto checked = home_policy::check_client_overlap(policy, client);
  return !checked && checked.error().kind() == VpnError::Kind::HomeRouteOverlap;
}

common::Result<std::optional<EnvironmentChange>, VpnError> compare_environment(
    const windows::HomeEnvironmentInventory& previous,
    const common::Result<windows::HomeEnvironmentInventory, VpnError>& current) {
  if (!current) {
    common::log::warn(kTarget, "Home environment could not be re-inspected; readmitting",
                      {{"error", current.error().text()}});
    return std::unexpected(VpnError::home_readmission_required());
  }
  EnvironmentChange change{.networks = list_change(previous.networks, current->networks),
                           .dns_servers = list_change(previous.dns_servers, current->dns_servers)};
  if (!change.networks && !change.dns_servers) return std::optional<EnvironmentChange>{};
  return std::optional<EnvironmentChange>{change};
}

}  // namespace mesh_vpn::native_home::session
