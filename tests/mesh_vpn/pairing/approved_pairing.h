// A pairing in its comparison, approved on the device, with a session bound to it: what the
// enrollment's commit starts from. Shared by the pairing host's and the enrollment's tests.
//
//   auto guard = pairing::lock_state(*host);
//   pairing_testing::install_approved(*guard, device, pair_id, deadline, transport);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "mesh_vpn/pairing/host.h"

namespace pairing_testing {

// Replaces the active pairing and the session binding of `state` (the caller holds its lock): the
// device `identity` ("Phone") compares `pair_id` until `deadline`, its approval given; the session
// bound is that of `bound` (the device itself when none), the invitation `invitation` (the pair
// id's bytes when none).
inline void install_approved(mesh_vpn::pairing::host::PairingHostState& state, const std::string& identity,
                             const mesh_vpn::pairing::host::PairId& pair_id, mesh_vpn::pairing::host::Instant deadline,
                             std::shared_ptr<const mesh_vpn::pairing::host::SessionTransport> transport,
                             std::optional<std::string> bound = std::nullopt,
                             std::optional<mesh_vpn::pairing::host::InvitationId> invitation = std::nullopt) {
  namespace host = mesh_vpn::pairing::host;
  host::ActivePairing active;
  active.invitation_id = invitation.value_or(pair_id);
  active.deadline = deadline;
  host::PairingClient client;
  client.identity = identity;
  client.name = "Phone";
  client.pair_id = pair_id;
  client.approved = true;
  active.client = std::move(client);
  state.active = std::move(active);
  state.binding = host::SessionBinding{
      .device_identity = bound.value_or(identity), .session = {}, .transport = std::move(transport), .pair_id = pair_id};
}

}  // namespace pairing_testing
