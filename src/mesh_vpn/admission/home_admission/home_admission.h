// HomeGrant: what the Home admission of one device granted, immutable once built. A
// HomeAuthorization carries it, and the Home acceptance sent to the device is encoded from it.
//
//   HomeGrant grant{.route_set = routes, .attempt_id = request.attempt_id, .session_id = session,
//                   .tunnel_ipv6 = twin, .tunnel_ipv4 = address};
//   if (!grant.same_admission(acknowledged)) refuse();
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "mesh_vpn/home_ids.h"
#include "mesh_vpn/home_policy.h"

namespace mesh_vpn::admission::home_admission {

struct HomeGrant {
  std::optional<std::string> host_name{};  // the host's configured name, else the policy's display name
  AdmittedHomePolicy route_set{};          // routes, DNS addresses, policy generation, mode and DNS kind
  HomeAttemptId attempt_id;                // of the request that this copy answers
  HomeSessionId session_id;
  std::array<std::uint8_t, 16> tunnel_ipv6{};
  std::array<std::uint8_t, 4> tunnel_ipv4{};
  bool directory_available = false;

  // True when `other` grants the same admission: session, tunnel addresses, and of the route set
  // the generation, mode, routes (IPv4 then IPv6, each in order), DNS kind and DNS addresses. The
  // host name, the attempt, the directory flag and the home networks are not compared.
  bool same_admission(const HomeGrant& other) const;
};

}  // namespace mesh_vpn::admission::home_admission
