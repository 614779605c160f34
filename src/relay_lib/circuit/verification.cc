#include "relay_lib/circuit/verification.h"

#include <openssl/mem.h>

#include <algorithm>
#include <mutex>

#include "common/blake3.h"
#include "common/log.h"
#include "circuit_verification_tables.h"
#include "flatbuf/table_reader.h"
#include "flatbuf/verifier.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/circuit_verification.h"

namespace relay_lib::circuit::verification {
namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
namespace asymmetric = crypto::asymmetric;
namespace block = schema::block;
namespace {

using EndpointProofTable = schema::generated::tables::EndpointProof;
using ChallengeResponseTable = schema::generated::tables::HopChallengeResponse;
using ChallengeBodyTable = schema::generated::tables::HopChallengeBody;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

bool equal_secret(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Prefixed to every endpoint-proof digest; the same at every node.
constexpr std::string_view kEndpointProofLabel = "vantorlink circuit endpoint proof v1";
static_assert(kEndpointProofLabel.size() == 36);

void update_length(common::Blake3& h, std::size_t n) {
  std::array<std::uint8_t, 8> le;
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i));
  h.update(le);
}

}  // namespace

Digest endpoint_proof_digest(const Digest& request_block_digest, const Digest& challenge, std::string_view circuit_id,
                             std::string_view endpoint) {
  common::Blake3 h;
  h.update(kEndpointProofLabel);
  h.update(request_block_digest);
  h.update(challenge);
  update_length(h, circuit_id.size());
  h.update(circuit_id);
  update_length(h, endpoint.size());
  h.update(endpoint);
  return h.finalize();
}

bool reserve(CircuitManager& manager, std::string_view circuit_id) {
  common::PoisonGuard lock(*manager.insertion_lock);
  if (lock.poisoned()) {
    common::log::warn("relay_lib::circuit::verification", "Circuit insertion lock unavailable; refusing verification reservation",
                      {{"circuit_id", circuit_id}});
    return false;
  }
  return manager.verification_reservations->try_insert(std::string(circuit_id), std::monostate{});
}

bool accept_response(CircuitManager& manager, std::span<const std::uint8_t> data,
                     std::span<const std::uint8_t> circuit_proof) {
  auto carrier = block::verify(data);
  if (!carrier) return false;
  auto answer = carrier->data();
  if (!answer) return false;
  return complete(*manager.pending_exchanges, circuit_proof, *answer);
}

bool complete(PendingCircuitVerification& pending, std::span<const std::uint8_t> request_block,
              std::span<const std::uint8_t> answer) {
  auto block_view = block::verify(request_block);
  if (!block_view) return false;
  auto request = schema::circuit_verification::decode_request(block_view->data().value_or(std::span<const std::uint8_t>()));
  if (!request) return false;

  std::span<const std::uint8_t> proof_bytes;
  std::vector<HopSetupReceipt> receipts;
  switch (request->setup_phase) {
    case SetupPhase::None: proof_bytes = answer; break;
    case SetupPhase::Offer:
    case SetupPhase::Finish: {
      auto response = schema::circuit_verification::decode_response(answer);
      if (!response || !response->endpoint_proof) return false;
      proof_bytes = *response->endpoint_proof;
      receipts = std::move(response->receipts);
      break;
    }
    default: return false;
  }

  auto proof_root = verifier::verify_root(proof_bytes, EndpointProofTable::kDescriptor, {});
  if (!proof_root) return false;
  EndpointProofTable proof(table_reader::Table(proof_bytes, *proof_root));
  auto signature = proof.signature();
  if (proof.endpoint() != request->endpoint || signature.size() != 64) return false;
  auto endpoint_key = asymmetric::parse_verifying_key(request->endpoint);
  if (!endpoint_key) return false;
  auto block_digest = block::circuit_digest_of(*block_view);
  if (!block_digest) return false;
  auto digest = endpoint_proof_digest(*block_digest, request->challenge, request->circuit_id,
                                                             request->endpoint);
  if (!asymmetric::signature_is_valid(*endpoint_key, digest, std::span<const std::uint8_t, 64>(signature.data(), 64))) return false;

  auto entry = pending.take_matching(request->challenge, request->endpoint, request->setup_phase,
                                     common::Blake3::hash(request_block));
  if (!entry) return false;
  if (entry->deliver) entry->deliver(std::move(receipts));
  return true;
}

common::Result<Digest, std::string> open_hop_challenge(std::span<const std::uint8_t> ciphertext,
                                                       const asymmetric::LocalSigningKey& local, const asymmetric::IdentityKey& hop,
                                                       const Digest& request_id, const Digest& context,
                                                       const Digest& block_digest) {
  auto plain = asymmetric::decrypt_from_sender(local, ciphertext);
  if (!plain) return fail(std::move(plain.error()));
  auto root = verifier::verify_root(*plain, ChallengeResponseTable::kDescriptor, {});
  if (!root) return fail(root.error().text());
  ChallengeResponseTable response(table_reader::Table(*plain, *root));
  auto signature = response.signature();
  if (signature.size() != 64) return fail("Invalid challenge signature length");
  auto body_bytes = response.challenge();
  if (auto ok = asymmetric::verify_signature(hop, body_bytes, std::span<const std::uint8_t, 64>(signature.data(), 64)); !ok)
    return fail(std::move(ok.error()));
  auto body_root = verifier::verify_root(body_bytes, ChallengeBodyTable::kDescriptor, {});
  if (!body_root) return fail(body_root.error().text());
  ChallengeBodyTable body(table_reader::Table(body_bytes, *body_root));
  if (!equal_secret(body.request_id(), request_id) || !equal_secret(body.context(), context) ||
      !equal_secret(body.block_digest(), block_digest))
    return fail("Hop challenge does not match its offer");
  return schema::circuit_verification::session_setup_token(body.challenge());
}

}  // namespace relay_lib::circuit::verification
