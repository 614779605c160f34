// A device's pairing messages on the pairing host: the begin that turns an invitation into a
// comparison (the challenge with the host's nonce, the transcript digest both ends derive their
// 8-digit code from), the device's approval that queues the pair id for enrollment, its reject
// and its cancel; and the state view that answers or pushes the pairing as it stands.
//
//   auto answer = pairing::host::handle_message(*pairing, transport, sender, session, frame);
//   if (answer) co_await send(sender, std::move(*answer));   // an error is answered with nothing
//
// The device's identity is always the authenticated sender of the secure session, never a field
// of a message. Every handled frame ends in one line of the pairing activity log.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/pairing/frame.h"
#include "mesh_vpn/pairing/host.h"

namespace mesh_vpn::pairing::host {

// What a device message comes with: the run's transport, the authenticated sender, its session.
struct DeviceContext {
  std::shared_ptr<SessionTransport> transport;
  std::string device_identity;
  SecureSessionRef session;
};

// The device's own decision on the comparison.
struct DeviceApprove {
  Bytes32 digest{};
};
struct DeviceReject {};
using DeviceDecision = std::variant<DeviceApprove, DeviceReject>;

// One pairing frame of `device_identity` over `session`: the answer frame, or the refusal (the
// endpoint's, the frame's decoding, "message is not a pairing request", "pairing invitation is
// invalid", "pairing transcript changed", the random source's, the transcript's, the peer
// session drop's, the encoding's), after which nothing may be sent. A stale code, a code taken by
// another device, a decision or cancel that is not the sender's are answered with the state
// `expired`. Records the activity answered or refused.
common::Result<std::vector<std::uint8_t>, VpnError> handle_message(PairingHost& host,
                                                                    const std::shared_ptr<SessionTransport>& transport,
                                                                    const std::string& device_identity,
                                                                    const SecureSessionRef& session,
                                                                    std::span<const std::uint8_t> frame);

// Approve or reject of the comparison `pair_id` by the device of `context`, with the state
// locked; the answer (a state view) or "pairing transcript changed".
common::Result<PairingMessage, VpnError> device_decision(PairingHost& host, PairingHostState& state,
                                                         const DeviceContext& context, const PairId& pair_id,
                                                         const DeviceDecision& decision);

// The state message of a pairing state (the view the device reads), and its label ("idle",
// "inviting", "comparing", "paired", "rejected", "expired", "failed").
PairingMessage state_message(const PairingAuthorizationState& state);
std::string_view state_label(const PairingAuthorizationState& state);

}  // namespace mesh_vpn::pairing::host
