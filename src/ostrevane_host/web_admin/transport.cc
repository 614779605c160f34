#include "ostrevane_host/web_admin/transport.h"

namespace ostrevane_host::web_admin::transport {

std::shared_ptr<ConnectionLimits> new_connection_limits() { return std::make_shared<ConnectionLimits>(); }

ConnectionClass connection_class(const RemoteAddress& address, bool ipv6_loopback) {
  if (address) return address->to_bytes()[0] == 127 ? ConnectionClass::Loopback : ConnectionClass::Network;
  return ipv6_loopback ? ConnectionClass::Loopback : ConnectionClass::Network;
}

common::Result<common::rt::Semaphore::Permit, Refused> admit_connection(ConnectionLimits& limits,
                                                                        network::LanState& lan,
                                                                        const RemoteAddress& address,
                                                                        bool ipv6_loopback) {
  if (!source_allowed(lan, address)) return std::unexpected(Refused{kSourceRefused});
  auto& permits =
      connection_class(address, ipv6_loopback) == ConnectionClass::Loopback ? limits.loopback : limits.network;
  auto permit = permits.try_acquire();
  if (!permit) return std::unexpected(Refused{kCapacityReached});
  return std::move(*permit);
}

}  // namespace ostrevane_host::web_admin::transport
