// The one send of a finished VPN payload (a packet batch, a control message, a pairing frame) to
// one peer identity: circuit-only, over the authenticated session circuit that the relay client
// keeps to the peer. A failed send is never retried over another route here; the caller decides.
//
//   auto sent = co_await mesh::send_vpn_payload(*engine, device_identity, std::move(frame));
//   if (!sent) log::warn(target, "VPN batch send failed", {{"error", sent.error().text()}});
//
// The relay client's direct send comes in through DirectSend, installed on the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/now_or_rest.h"
#include "mesh_vpn/error.h"
#include "vantor_client_lib/client/owned_send.h"
#include "vantor_client_lib/client/prepared_live_session.h"
#include "vantor_client_lib/network/peer_sessions/owned_live.h"

namespace mesh_vpn::mesh {

namespace engine {
class MeshEngine;
}

// The relay client's circuit-only send of one payload from a registered identity to a peer:
// its success value (the text of the first hop the payload went to), or its error's display text.
class DirectSend {
 public:
  virtual ~DirectSend() = default;
  virtual boost::asio::awaitable<common::Result<std::string, std::string>> send_direct(
      std::string sender, std::string target, std::vector<std::uint8_t> payload) = 0;
  // The same send without a wait: nothing when it would wait first (`payload` left as it was,
  // for send_direct), else its outcome or its rest, begun (`payload` taken); nothing is all a
  // send without a quicker answer gives.
  virtual common::rt::NowOrRest<common::Result<std::string, std::string>> send_direct_now(
      const std::string&, const std::string&, std::vector<std::uint8_t>&) {
    return {};
  }
};

// The relay client's success value (the first hop's text); `Mesh` "circuit-only delivery failed closed: " and the relay
// client's text; `State` "VPN send cancelled" when the engine's token is cancelled first (the
// send in progress is dropped with the payload). Waits on the token and the send, in an order
// drawn at random each time; holds no lock; logs nothing.
boost::asio::awaitable<common::Result<std::string, VpnError>> send_vpn_payload(
    const engine::MeshEngine& engine, std::string target, std::vector<std::uint8_t> payload);

// send_vpn_payload without a wait: nothing when the engine's send would wait first (`payload`
// left as it was, for send_vpn_payload; also when the engine has no send installed); else its
// outcome, as send_vpn_payload gives it, or its rest, which races the engine's token as
// send_vpn_payload does (`payload` taken). A cancelled engine sends nothing.
common::rt::NowOrRest<common::Result<std::string, VpnError>> send_vpn_payload_now(
    const engine::MeshEngine& engine, const std::string& target, std::vector<std::uint8_t>& payload);

// The preparation of an owned send from the engine's registered identity to `target`, through
// the engine's network manager (the session, its route and first hop, the sealed packet and its
// reservation): `State` "VPN send cancelled" when the engine's token is cancelled (tried first),
// else `Mesh` "circuit-only delivery failed closed: " and the relay client's text.
boost::asio::awaitable<common::Result<vantor_client_lib::network::peer_sessions::PreparedLiveSend, VpnError>>
prepare_live_send(const engine::MeshEngine& engine, std::string target, std::vector<std::uint8_t> payload);

// The owned send of a prepared Home control payload over the live session prepared for its
// device, through the engine's network manager: `State` "VPN send cancelled" when the engine's
// token is cancelled (tried first, so a cancelled engine never sends), else `Mesh`
// "circuit-only delivery failed closed: " and the relay client's text. `payload` keeps its
// reservation taken once the send has begun.
boost::asio::awaitable<common::Result<void, VpnError>> send_owned_payload(
    const engine::MeshEngine& engine, vantor_client_lib::client::session::PreparedLiveSession prepared,
    vantor_client_lib::client::owned_send::ManagedPayload& payload);

}  // namespace mesh_vpn::mesh
