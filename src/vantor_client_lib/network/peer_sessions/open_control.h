// A peer-session control received for a local identity (a session control frame of command 37
// whose envelope the receive path has authenticated): checked against the identity's access
// policy and the routing rules of controls, its block's signer, route, timestamp and proof of
// work checked, its payload decrypted with the identity's key and handed to the identity's
// peer-session endpoint.
//
//   auto opened = peer_sessions::open_control(endpoint, envelope, *entry.access_policy);
//   if (!opened) diagnostic("SESSION DROP: control rejected: " + opened.error().full_text());
//   else if (*opened) send_back(**opened);           // the endpoint's answer
//
// The cheap checks come first: a refused control costs no hashing, no key parsing and no
// decryption. A claimed proof of work is checked against the command's requirement and the
// ceiling on its cost before it is hashed, and then its nonce must meet the claim.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "relay_lib/access_control.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/pow/policy.h"
#include "relay_lib/schema/wire_envelope.h"
#include "relay_lib/signed_timestamp.h"

namespace vantor_client_lib::network::peer_sessions {

class PeerSessionEndpoint;

inline constexpr std::uint16_t kPeerSessionControlCommand = 37;

// The local identity a control is addressed to, as the receive path resolved it.
struct ReceivingEndpoint {
  std::string identity;  // its identity text
  std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> signing;
  // The per-command proof-of-work rules in force, or why they could not be built (the circuit
  // manager's `command_difficulty`).
  std::variant<std::shared_ptr<const relay_lib::pow::policy::PowPolicy>, std::string> difficulty;
  std::shared_ptr<PeerSessionEndpoint> peer_sessions;
};

// The endpoint's answer to send back to the sender, none when it has nothing to send, or why the
// control was refused: "peer session control owner is denied by access policy", "peer session
// control routing or identity is invalid", the rules' text, "Missing difficulty", a
// PowClaimError's text, "peer session control proof of work is invalid", a key text, "peer
// session control payload is missing", "peer session control decryption failed" (with the
// decryption's error as its cause) or the endpoint's PeerSessionError. The claim and endpoint
// errors carry their values (common::Error::find).
common::Result<std::optional<std::vector<std::uint8_t>>, common::Error> open_control(
    const ReceivingEndpoint& endpoint, const relay_lib::schema::wire_envelope::EnvelopeView& frame,
    const relay_lib::access_control::AccessControl& policy,
    const relay_lib::signed_timestamp::WallClock& wall = relay_lib::signed_timestamp::Clocks{}.wall);

// The one place that asks the rules whether a claimed difficulty suffices for command 37.
common::Result<void, relay_lib::pow::policy::PowClaimError> check_control_claim(
    const relay_lib::pow::policy::PowPolicy& rules, const relay_lib::pow::difficulty::Difficulty& claimed);

}  // namespace vantor_client_lib::network::peer_sessions
