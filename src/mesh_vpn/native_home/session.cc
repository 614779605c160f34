#include "mesh_vpn/native_home/session.h"

#include "common/log.h"

namespace mesh_vpn::native_home::session {

void log_environment_change(const EnvironmentChange& change) {
  const CountChange none;
  const CountChange& networks = change.networks.value_or(none);
  const CountChange& dns = change.dns_servers.value_or(none);
  common::log::info("mesh_vpn::native_home::session",
                    "Home environment fingerprint changed while running without Home routes; readmitting",
                    {{"networks_changed", change.networks.has_value()},
                     {"networks_added", networks.added},
                     {"networks_removed", networks.removed},
                     {"dns_servers_changed", change.dns_servers.has_value()},
                     {"dns_servers_added", dns.added},
                     {"dns_servers_removed", dns.removed}});
}

}  // namespace mesh_vpn::native_home::session
