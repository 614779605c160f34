#include "mesh_vpn/mesh/home_send.h"

#include <utility>

#include "mesh_vpn/admission/guard_send.h"
#include "mesh_vpn/mesh/send.h"

namespace mesh_vpn::mesh {

boost::asio::awaitable<common::Result<void, VpnError>> send_to_home_device(
    std::vector<std::uint8_t> payload, const engine::MeshEngine& engine, std::string target,
    admission::home_authorization::HomeAuthorization authorization) {
  using admission::home_authorization::guard_send;
  using Prepared = vantor_client_lib::network::peer_sessions::PreparedLiveSend;
  auto preparing = prepare_live_send(engine, std::move(target), std::move(payload));
  auto prepared = co_await guard_send<Prepared>(authorization, std::move(preparing));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // The prepared packet lives in this frame: a phase dropped unfinished gives its reservation back
  // when the frame goes.
  auto sending = send_owned_payload(engine, std::move(prepared->session), prepared->payload);
  co_return co_await guard_send<void>(authorization, std::move(sending));
}

}  // namespace mesh_vpn::mesh
