#include "relay_lib/schema/envelope_signature.h"

namespace relay_lib::schema::envelope {
namespace asymmetric = crypto::asymmetric;

std::expected<VerifiedEnvelope, std::string> verify_signature(const wire_envelope::EnvelopeView& envelope) {
  if (envelope.sig.size() != 64) return std::unexpected(std::string("Invalid signature length"));
  auto key = asymmetric::parse_verifying_key(envelope.pub_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto digest = common::Blake3::hash(envelope.data);
  auto ok = asymmetric::verify_signature(*key, digest, std::span<const std::uint8_t, 64>(envelope.sig.data(), 64));
  if (!ok) return std::unexpected(std::move(ok.error()));
  return VerifiedEnvelope(envelope, *key, digest);
}

std::expected<bool, std::string> check_command_binding(const VerifiedEnvelope& verified) {
  const auto& env = verified.envelope();
  std::optional<asymmetric::IdentityKey> cpub;
  if (env.cpub) {
    auto key = asymmetric::parse_verifying_key(*env.cpub);
    if (!key) return std::unexpected(std::move(key.error()));
    cpub = *key;
  }
  if (env.csig && env.csig->size() != 64) return std::unexpected(std::string("Invalid csig length"));
  if (!env.has_cmd) return !env.csig && !cpub;
  // A binding made with any key but the envelope's own would let a third party re-bind a signed
  // block to a command of its choice.
  if (!env.csig || !cpub || *cpub != verified.signing_key()) return false;
  auto digest = wire_envelope::command_digest(verified.data_digest(), env.cmd);
  return asymmetric::signature_is_valid(*cpub, digest, std::span<const std::uint8_t, 64>(env.csig->data(), 64));
}

}  // namespace relay_lib::schema::envelope
