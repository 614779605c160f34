// The admission decision of a classic VPN client: the access policy, the two default routes,
// the VPN host password when one is set, then the client's lease renewed or a new one with a
// tunnel IPv4 address from the pool and its IPv6 twin.
//
//   classic::ConnectionRequest request{.routes = routes, .password = std::string(offered)};
//   auto addresses = co_await classic::admit(*state, runtime, sender, request);
//
// The password is the client's secret: the request overwrites it in place with zeros as soon as
// its credential is computed, and every copy made to verify it is wiped the same way.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/error.h"

namespace common::rt {
class Runtime;
}
namespace mesh_vpn::home_runtime::password_access {
class VerificationObserver;
}

namespace mesh_vpn::admission::classic {

// A connection request as its admission job owns it. Moving wipes the source's password.
struct ConnectionRequest {
  std::vector<common::ip_network::IpNetwork> routes;
  std::string password;  // secret; empty when the request carries none

  ConnectionRequest() = default;
  ConnectionRequest(std::vector<common::ip_network::IpNetwork> r, std::string p);
  ConnectionRequest(ConnectionRequest&& other) noexcept;
  ConnectionRequest& operator=(ConnectionRequest&&) = delete;
  ConnectionRequest(const ConnectionRequest&) = delete;
  ~ConnectionRequest();
  // Overwrites the password's bytes with zeros where they lie (its length stays).
  void wipe_password();
};

struct TunnelAddresses {
  std::array<std::uint8_t, 4> ipv4{};
  std::array<std::uint8_t, 16> ipv6{};
};

// The client lease's addresses, or the first failing step's error: `Security` "identity is not
// allowed", "client must request IPv4 and IPv6 default routes", "authentication required; enter
// the VPN host password", "authentication failed; check the VPN host password", "too many failed
// password attempts; try again later", "identity already owns a different tunnel lease"; `State`
// "VPN host password verifier is unavailable", "Home password verification gate closed", "Home
// password verification worker failed", "VPN host address pool is exhausted", "VPN host
// generated an invalid lease". `runtime`'s blocking pool verifies (none: "Home password
// verification worker failed" when a verification is due). `observer` (tests) is told of each password verification.
boost::asio::awaitable<common::Result<TunnelAddresses, VpnError>> admit(
    AdmissionState& state, common::rt::Runtime* runtime, std::string sender, ConnectionRequest& request,
    std::shared_ptr<const home_runtime::password_access::VerificationObserver> observer = nullptr);

}  // namespace mesh_vpn::admission::classic
