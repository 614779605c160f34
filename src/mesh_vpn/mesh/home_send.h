// The send of one finished payload (an admission answer, a Home directory frame) to an admitted
// Home device over its live relay session, in two phases each run under the device's Home
// authorization (home_authorization::guard_send): the relay client's preparation (the session, its
// first hop and route, the sealed packet and its reservation), then the owned send of the prepared
// packet. The second phase starts only when the first succeeded and the authorization still holds.
//
//   auto sent = co_await mesh::send_to_home_device(std::move(frame), *engine, identity, authorization);
//   if (!sent) log(sent.error().text());   // "Home authorization needs to be renewed", "VPN send cancelled", ...
//
// Circuit-only like every VPN payload: a failure is returned, never retried another way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::mesh {

namespace engine {
class MeshEngine;
}

boost::asio::awaitable<common::Result<void, VpnError>> send_to_home_device(
    std::vector<std::uint8_t> payload, const engine::MeshEngine& engine, std::string target,
    admission::home_authorization::HomeAuthorization authorization);

}  // namespace mesh_vpn::mesh
