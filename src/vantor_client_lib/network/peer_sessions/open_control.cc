#include "vantor_client_lib/network/peer_sessions/open_control.h"

#include "common/random.h"
#include "common/result.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/block.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"

namespace vantor_client_lib::network::peer_sessions {
namespace {

namespace block = relay_lib::schema::block;
namespace pow_policy = relay_lib::pow::policy;
using Refusal = std::unexpected<common::Error>;

Refusal refuse(std::string text) { return Refusal(common::Error(std::move(text))); }
Refusal routing_invalid() { return refuse("peer session control routing or identity is invalid"); }

}  // namespace

common::Result<void, pow_policy::PowClaimError> check_control_claim(const pow_policy::PowPolicy& rules,
                                                                   const relay_lib::pow::difficulty::Difficulty& claimed) {
  return rules.check_claim(claimed, kPeerSessionControlCommand, std::nullopt);
}

common::Result<std::optional<std::vector<std::uint8_t>>, common::Error> open_control(
    const ReceivingEndpoint& endpoint, const relay_lib::schema::wire_envelope::EnvelopeView& frame,
    const relay_lib::access_control::AccessControl& policy, const relay_lib::signed_timestamp::WallClock& wall) {
  const std::string_view sender = frame.pub_key;
  if (!policy.admits_pub_key(sender)) return refuse("peer session control owner is denied by access policy");

  // A control comes as a plain session control addressed to its target, never routed.
  const bool routed = (frame.has_ttl && frame.ttl != 0) || frame.circuit_hop || frame.circuit_proof;
  if (!frame.has_cmd || frame.cmd != kPeerSessionControlCommand || !frame.target || *frame.target != endpoint.identity ||
      routed)
    return routing_invalid();

  auto view = block::verify(frame.data);
  if (!view) return refuse(std::move(view.error()));
  const auto route_entry = view->first_route_entry();
  if (view->pub_key() != sender || view->route_len() != 1 || !route_entry || route_entry->empty() ||
      !relay_lib::signed_timestamp::within_skew(view->timestamp(), wall))
    return routing_invalid();

  const auto* rules = std::get_if<std::shared_ptr<const pow_policy::PowPolicy>>(&endpoint.difficulty);
  if (!rules) return refuse(std::get<std::string>(endpoint.difficulty));
  auto claimed = view->diff();
  if (!claimed) return refuse(std::move(claimed.error()));
  if (auto enough = check_control_claim(**rules, *claimed); !enough) {
    auto text = enough.error().text();
    return Refusal(common::Error::of(std::move(enough.error()), std::move(text)));
  }
  // The claim alone costs the sender nothing: its nonce must meet it.
  if (!block::decode_express(*view)) return refuse("peer session control proof of work is invalid");

  auto sender_key = relay_lib::crypto::asymmetric::parse_verifying_key(sender);
  if (!sender_key) return refuse(std::move(sender_key.error()));
  const auto payload = view->data();
  if (!payload) return refuse("peer session control payload is missing");
  auto plain = relay_lib::crypto::asymmetric::decrypt_from_sender(*endpoint.signing, *payload);
  if (!plain) return Refusal(common::Error("peer session control decryption failed").caused_by(common::Error(plain.error())));

  auto answer = endpoint.peer_sessions->handle_control(*sender_key, *plain);
  common::random::wipe(*plain);
  if (!answer) {
    auto text = answer.error().text();
    return Refusal(common::Error::of(std::move(answer.error()), std::move(text)));
  }
  return std::move(*answer);
}

}  // namespace vantor_client_lib::network::peer_sessions
