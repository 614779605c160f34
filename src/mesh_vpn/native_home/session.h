// What the native Home session reports when the Home environment changed while it ran without
// Home routes, before it readmits.
//
//   session::log_environment_change({.networks = session::CountChange{2, 0}});
#pragma once

#include <cstdint>
#include <optional>

namespace mesh_vpn::native_home::session {

struct CountChange {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
};

struct EnvironmentChange {
  std::optional<CountChange> networks;
  std::optional<CountChange> dns_servers;
};

// INFO "Home environment fingerprint changed while running without Home routes; readmitting"
// with networks_changed, networks_added, networks_removed, dns_servers_changed,
// dns_servers_added and dns_servers_removed (counts 0 for an absent change).
void log_environment_change(const EnvironmentChange& change);

}  // namespace mesh_vpn::native_home::session
