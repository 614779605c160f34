#include "relay_lib/schema/circuit_verification.h"

#include <openssl/mem.h>

#include <algorithm>

#include "circuit_verification_generated.h"
#include "circuit_verification_tables.h"
#include "common/blake3.h"
#include "common/result.h"
#include "flatbuf/builder.h"
#include "flatbuf/table_reader.h"
#include "flatbuf/verifier.h"
#include "relay_lib/circuit/verification.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/block.h"

namespace relay_lib::schema::circuit_verification {
namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
namespace builder = flatbuf::builder;
namespace asymmetric = crypto::asymmetric;
namespace {

using RequestTable = generated::tables::CircuitVerificationRequest;
using ResponseTable = generated::tables::CircuitVerificationResponse;
using EndpointProofTable = generated::tables::EndpointProof;
using ChallengeResponseTable = generated::tables::HopChallengeResponse;
using ChallengeBodyTable = generated::tables::HopChallengeBody;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

bool equal_secret(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes32 copy32(std::span<const std::uint8_t> in) {
  Bytes32 out;
  std::ranges::copy(in.first(32), out.begin());
  return out;
}

}  // namespace

std::string debug(SetupPhase phase) {
  switch (phase) {
    case SetupPhase::None: return "None";
    case SetupPhase::Offer: return "Offer";
    case SetupPhase::Finish: return "Finish";
  }
  return "<UNKNOWN " + std::to_string(static_cast<unsigned>(phase)) + ">";
}

common::Result<Request, std::string> decode_request(std::span<const std::uint8_t> bytes) {
  auto root = verifier::verify_root(bytes, RequestTable::kDescriptor, {});
  if (!root) return fail("Invalid circuit verification request: " + root.error().text());
  RequestTable t(table_reader::Table(bytes, *root));
  if (t.kind() != 1) return fail("Circuit verification payload is not a request");
  auto challenge = t.challenge();
  if (challenge.size() != 32) return fail("Circuit verification challenge must be 32 bytes");
  if (t.circuit_id().empty() || t.endpoint().empty()) return fail("Circuit verification request has empty identity fields");
  return Request{.challenge = copy32(challenge),
                 .circuit_id = std::string(t.circuit_id()),
                 .endpoint = std::string(t.endpoint()),
                 .setup_phase = static_cast<SetupPhase>(t.setup_phase())};
}

common::Result<Response, std::string> decode_response(std::span<const std::uint8_t> bytes) {
  auto root = verifier::verify_root(bytes, ResponseTable::kDescriptor, {});
  if (!root) return fail(root.error().text());
  ResponseTable t(table_reader::Table(bytes, *root));
  Response out{.endpoint_proof = t.endpoint_proof(), .receipts = {}};
  auto receipts = t.receipts();
  if (!receipts) return out;
  if (receipts->size() > kMaxReceipts) return fail("Too many hop setup receipts");
  out.receipts.reserve(receipts->size());
  for (auto r : *receipts) {
    auto id = r.request_id();
    auto body = r.response();
    if (body.size() > kMaxReceiptResponse || id.size() != 32) return fail("Invalid hop setup receipt size");
    auto token = copy32(id);
    if (std::ranges::any_of(out.receipts, [&](const HopSetupReceipt& seen) { return seen.request_id == token; }))
      return fail("Duplicate hop setup receipt");
    out.receipts.push_back({.request_id = token, .response = std::vector<std::uint8_t>(body.begin(), body.end())});
  }
  return out;
}

bool complete(circuit::PendingCircuitVerification& pending, std::span<const std::uint8_t> request_block,
              std::span<const std::uint8_t> answer) {
  auto block_view = block::verify(request_block);
  if (!block_view) return false;
  auto request = decode_request(block_view->data().value_or(std::span<const std::uint8_t>()));
  if (!request) return false;

  std::span<const std::uint8_t> proof_bytes;
  std::vector<HopSetupReceipt> receipts;
  switch (request->setup_phase) {
    case SetupPhase::None: proof_bytes = answer; break;
    case SetupPhase::Offer:
    case SetupPhase::Finish: {
      auto response = decode_response(answer);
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
  auto digest = circuit::verification::endpoint_proof_digest(*block_digest, request->challenge, request->circuit_id,
                                                             request->endpoint);
  if (!asymmetric::signature_is_valid(*endpoint_key, digest, std::span<const std::uint8_t, 64>(signature.data(), 64))) return false;

  auto entry = pending.take_matching(request->challenge, request->endpoint, request->setup_phase,
                                     common::Blake3::hash(request_block));
  if (!entry) return false;
  if (entry->deliver) entry->deliver(std::move(receipts));
  return true;
}

std::vector<std::uint8_t> encode_request(std::uint8_t kind, const Bytes32& challenge, std::string_view circuit_id,
                                         std::string_view endpoint, SetupPhase setup_phase) {
  namespace gen = relay_lib::schema::generated;
  flatbuffers::FlatBufferBuilder fbb(160);
  auto c = builder::bytes(fbb, challenge);
  auto id = builder::string(fbb, circuit_id);
  auto ep = builder::string(fbb, endpoint);
  gen::CircuitVerificationRequestBuilder b(fbb);
  b.add_challenge(c);
  b.add_circuit_id(id);
  b.add_endpoint(ep);
  b.add_kind(kind);  // a default (0) scalar is not written
  b.add_setup_phase(static_cast<std::uint8_t>(setup_phase));
  fbb.Finish(b.Finish());
  return builder::finished(fbb);
}

std::vector<std::uint8_t> encode_hop_setup_request(SetupPhase phase, const Bytes32& request_id, const Bytes32& context,
                                                   std::optional<std::span<const std::uint8_t>> setup_data,
                                                   std::uint32_t binding_u32) {
  namespace gen = relay_lib::schema::generated;
  flatbuffers::FlatBufferBuilder fbb(1'024);
  auto id = builder::bytes(fbb, request_id);
  auto ctx = builder::bytes(fbb, context);
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> data;
  if (setup_data) data = builder::bytes(fbb, *setup_data);
  gen::HopSetupRequestBuilder b(fbb);
  b.add_binding_u32(binding_u32);
  if (setup_data) b.add_setup_data(data);
  b.add_context(ctx);
  b.add_request_id(id);
  b.add_phase(static_cast<std::uint8_t>(phase));
  fbb.Finish(b.Finish());
  return builder::finished(fbb);
}

common::Result<Bytes32, std::string> session_setup_token(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return fail("Invalid session setup token length");
  return copy32(bytes);
}

common::Result<Bytes32, std::string> open_hop_challenge(std::span<const std::uint8_t> ciphertext,
                                                       const asymmetric::LocalSigningKey& local, const asymmetric::IdentityKey& hop,
                                                       const Bytes32& request_id, const Bytes32& context,
                                                       const Bytes32& block_digest) {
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
  return session_setup_token(body.challenge());
}

}  // namespace relay_lib::schema::circuit_verification
