#include "relay_lib/schema/envelope_signature.h"

#include "common/result.h"
#include "relay_lib/crypto/command_signature.h"

namespace relay_lib::schema::envelope {
namespace asymmetric = crypto::asymmetric;

common::Result<VerifiedEnvelope, std::string> verify_signature(const wire_envelope::EnvelopeView& envelope) {
  if (envelope.sig.size() != 64) return std::unexpected(std::string("Invalid signature length"));
  auto key = asymmetric::parse_verifying_key(envelope.pub_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto digest = common::Blake3::hash(envelope.data);
  auto ok = asymmetric::verify_signature(*key, digest, std::span<const std::uint8_t, 64>(envelope.sig.data(), 64));
  if (!ok) return std::unexpected(std::move(ok.error()));
  return VerifiedEnvelope(envelope, *key, digest);
}

common::Result<bool, std::string> check_command_binding(const VerifiedEnvelope& verified) {
  const auto& env = verified.envelope();
  // The command signer must be the envelope signer: a binding made with any other key would let
  // a third party re-bind a signed block to a command of its choice.
  auto verdict = asymmetric::check_command_signature(
      {.cmd = env.has_cmd ? std::optional<std::uint16_t>(env.cmd) : std::nullopt, .csig = env.csig, .cpub = env.cpub},
      verified.signing_key(), verified.data_digest());
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  return *verdict != asymmetric::CommandVerdict::Invalid;
}

}  // namespace relay_lib::schema::envelope
