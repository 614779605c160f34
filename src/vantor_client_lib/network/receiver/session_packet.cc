#include "vantor_client_lib/network/receiver/session_packet.h"

#include "common/blake3.h"
#include "common/hex.h"
#include "common/log.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/pow/policy.h"
#include "relay_lib/schema/block.h"
#include "vantor_client_lib/network/identity_table.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"

namespace vantor_client_lib::network::receiver {
namespace {

namespace sa = relay_lib::crypto::asymmetric::session_authentication;
namespace wire_envelope = relay_lib::schema::wire_envelope;
namespace block = relay_lib::schema::block;
namespace packet_path = relay_lib::telemetry::packet_path;
using Opened = common::Result<OpenedSessionPacket, std::string>;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

void trace_decrypted(const packet_path::Digest& block_digest, std::span<const std::uint8_t> plaintext) {
  auto stamp = packet_path::record_stage();
  if (!stamp) return;
  common::log::trace(packet_path::kTarget, "endpoint decrypted",
                     {{"trace_sequence", stamp->trace_sequence},
                      {"trace_us", stamp->trace_us},
                      {"stage", "endpoint_decrypted"},
                      {"block_digest", common::hex::encode(block_digest)},
                      {"batch_digest", common::hex::encode(common::Blake3::hash(plaintext))}});
}

}  // namespace

std::optional<Recipient> recipient_of(const IdentityTable& manager, std::string_view identity) {
  auto entry = manager.identities.get(identity);
  if (!entry || !entry->identity || !entry->peer_sessions || !entry->active) return std::nullopt;
  // The registry's keys are encoded identities, so a text it holds is always one.
  auto text = relay_lib::crypto::asymmetric::IdentityText::of_text(identity);
  if (!text) return std::nullopt;
  return Recipient{.identity = *text, .entry = std::move(*entry)};
}

common::Result<ScreenedSessionPacket, std::string> screen_session_packet(const Recipient& recipient,
                                                                         const wire_envelope::SessionEnvelope& envelope,
                                                                         const relay_lib::signed_timestamp::Clocks& clocks) {
  const IdentityEntry& entry = recipient.entry;
  if (auto staged = wire_envelope::check_recipient_stage(envelope, wire_envelope::TargetStage{recipient.identity.view()}); !staged)
    return refuse(staged.error().text());
  if (entry.access_policy && !entry.access_policy->admits_pub_key(envelope.owner))
    return refuse("session packet owner is denied by access policy");
  const std::int64_t signed_at = envelope.block.timestamp();
  if (!relay_lib::signed_timestamp::within_skew(signed_at, clocks.wall))
    return refuse("session packet timestamp is outside tolerance");
  auto proof = wire_envelope::endpoint_proof(envelope);
  if (!proof) return refuse(proof.error().text());

  std::shared_ptr<const sa::LiveSession> session = entry.peer_sessions->sessions().session(proof->session_id);
  if (!session)
    return refuse(relay_lib::errors::PeerSessionRegistryError{relay_lib::errors::PeerSessionRegistryError::Kind::UnknownSession}
                      .text());
  if (session->owner() != envelope.owner_key || session->recipient() != entry.identity->identity() ||
      session->binding() != sa::peer_session_binding())
    return refuse("session packet binding does not match its owner or recipient");

  // The tag is cheap and needs the session's key: a packet that does not come from the session's
  // owner ends here, before its claimed difficulty costs anything. The window is only read.
  auto admitted = sa::verify_packet(*session, {.session_id = proof->session_id, .tag = proof->tag, .sequence = proof->sequence},
                                    nullptr, clocks.monotonic);
  if (!admitted) return refuse(admitted.error().text());

  auto difficulty = envelope.block.diff();
  if (!difficulty) return refuse(std::move(difficulty.error()));
  if (auto valid = difficulty->validate(); !valid) return refuse(std::move(valid.error()));
  // The claim's cost is bounded before anything is hashed.
  if (auto claim = relay_lib::pow::policy::check_claim(*difficulty, std::nullopt); !claim) return refuse(claim.error().text());
  return ScreenedSessionPacket{
      .session = std::move(session), .sequence = *admitted, .signed_timestamp = signed_at, .difficulty = *difficulty};
}

bool proof_is_cheap(const ScreenedSessionPacket& screened) { return screened.difficulty.express; }

Opened prove_session_packet(const Recipient& recipient, const wire_envelope::SessionEnvelope& envelope,
                            ScreenedSessionPacket screened) {
  // The claim passed its check in the screen, read from these bytes: the proof is checked under
  // it without reading and checking it once more.
  if (!block::proof_meets_claim(envelope.block, screened.difficulty)) return refuse("session packet proof of work is invalid");

  auto data = envelope.block.data();
  if (!data) return refuse("session packet payload is missing");
  auto plaintext = sa::decrypt_session_payload(*screened.session, *recipient.entry.identity, *data);
  if (!plaintext) return refuse(std::move(plaintext.error()));

  // The block's digest only for a trace: the receiver decodes without it.
  auto trace = packet_path::enabled() ? packet_path::sampled_digest(wire_envelope::block_digest_of(envelope)) : std::nullopt;
  if (trace) trace_decrypted(*trace, *plaintext);
  const common::Instant deadline = screened.session->deadline();
  return OpenedSessionPacket{.sender = std::string(envelope.owner),
                             .sender_key = envelope.owner_key.bytes(),
                             .payload = std::move(*plaintext),
                             .session = std::move(screened.session),
                             .sequence = screened.sequence,
                             .signed_timestamp = screened.signed_timestamp,
                             .session_deadline = deadline,
                             .trace = trace};
}

Opened open_session_packet(const Recipient& recipient, const wire_envelope::SessionEnvelope& envelope,
                           const relay_lib::signed_timestamp::Clocks& clocks) {
  auto screened = screen_session_packet(recipient, envelope, clocks);
  if (!screened) return refuse(std::move(screened.error()));
  return prove_session_packet(recipient, envelope, std::move(*screened));
}

}  // namespace vantor_client_lib::network::receiver
