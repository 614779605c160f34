/*
 * Binds a command number to the data digest with a labelled BLAKE3 hash and checks the signature
 * over it. The check sorts out missing fields first, then malformed ones, and compares the signer
 * and verifies last. So badly formed fields give an error text, while a wrong key or signature
 * gives a verdict.
 */
#include "relay_lib/crypto/command_signature.h"

#include "common/blake3.h"
#include "common/result.h"

namespace relay_lib::crypto::asymmetric {
namespace {

// Prefixed to the hashed data of every command signature; the same at every node.
constexpr std::string_view kCommandLabel = "vantorlink cmd sig v1";
static_assert(kCommandLabel.size() == 21);

}  // namespace

Digest command_digest(const Digest& data_digest, std::uint16_t command) {
  // Split by hand so the hash is the same on any host: command 300 (0x012c) gives 2c, 01.
  std::array<std::uint8_t, 2> le{static_cast<std::uint8_t>(command), static_cast<std::uint8_t>(command >> 8)};
  common::Blake3 h;
  h.update(kCommandLabel);
  h.update(data_digest);
  h.update(le);
  return h.finalize();
}

std::string invalid_command_signature_length() { return "Invalid csig length"; }

common::Result<CommandVerdict, std::string> check_command_signature(const CommandFields& envelope, const IdentityKey& signer,
                                                                   const Digest& data_digest) {
  if (!envelope.cmd) return envelope.csig || envelope.cpub ? CommandVerdict::Invalid : CommandVerdict::Absent;
  if (!envelope.csig || !envelope.cpub) return CommandVerdict::Invalid;
  auto cpub = parse_verifying_key(*envelope.cpub);
  if (!cpub) return std::unexpected(std::move(cpub.error()));
  if (envelope.csig->size() != 64) return std::unexpected(invalid_command_signature_length());
  auto digest = command_digest(data_digest, *envelope.cmd);
  // Compared after parsing, so a malformed `cpub` is reported as an error, not as Invalid.
  if (*cpub != signer) return CommandVerdict::Invalid;
  return signature_is_valid(*cpub, digest, std::span<const std::uint8_t, 64>(envelope.csig->data(), 64)) ? CommandVerdict::Valid
                                                                                                         : CommandVerdict::Invalid;
}

}  // namespace relay_lib::crypto::asymmetric
