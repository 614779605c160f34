// The send of one Home admission request (or renewal) to the Home host: the VPN payload send to
// the host over the relay network, and the sent attempt recorded in the engine's admission
// evidence, so that a host that stops answering is told from a route that was lost.
//
//   auto sent = co_await mesh::send_admission_request(*engine, host_identity, frame, first);
//   if (!sent) next_attempt();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::mesh {

namespace engine {
class MeshEngine;
}

// The send's errors as mesh::send_vpn_payload gives them; nothing is recorded for a failed send.
// `first`: no send of this admission has succeeded before.
boost::asio::awaitable<common::Result<void, VpnError>> send_admission_request(const engine::MeshEngine& engine,
                                                                             std::string gateway_identity,
                                                                             std::vector<std::uint8_t> frame, bool first);

}  // namespace mesh_vpn::mesh
