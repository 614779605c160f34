// The administrator's answers to an open device pairing: POST /api/devices/pairing/cancel
// {"invitation_id"} closes the open invitation, POST /api/devices/pairing/decision
// {"pair_id", "reject" | "digest"} declines the device that is comparing, or approves the
// transcript digest the owner compared. Both answer the pairing view afterwards.
//
//   case Handler::CancelPairing: co_return co_await devices::cancel_pairing(std::move(request));
//   case Handler::DecidePairing: co_return co_await devices::decide_pairing(std::move(request));
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "mesh_vpn/pairing/host.h"
#include "ostrevane_host/web_admin/api_frame.h"
#include "ostrevane_host/web_admin/request_body.h"

namespace ostrevane_host::web_admin::devices {

// The decision a body asks for: `reject` true alone declines; a `digest` alone (64 hexadecimal
// digits, not all zero) approves that transcript. Anything else is no decision.
std::optional<mesh_vpn::pairing::host::PairingDecision> decision_of(const Decision& body);

// In this order: the body (refused before anything else, as its reader answers); the write
// session (its refusal status, error null and the reason phrase); the host action lock, tried
// (409 "busy"); the identifiers and the decision (422, error null, "Unprocessable Entity"); the
// pairing host (409 "host_stopped"), which may refuse (409 "changed"); 200 with the pairing view
// of the snapshot afterwards. The lock is held until the answer is built.
boost::asio::awaitable<Response> cancel_pairing(ApiRequest request);
boost::asio::awaitable<Response> decide_pairing(ApiRequest request);

}  // namespace ostrevane_host::web_admin::devices
