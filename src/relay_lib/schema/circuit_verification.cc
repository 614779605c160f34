#include "relay_lib/schema/circuit_verification.h"

#include <openssl/mem.h>

#include <algorithm>

#include "circuit_verification_generated.h"
#include "common/blake3.h"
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

using verifier::Field;
using verifier::FieldType;

// Slots and verifier descriptors of circuit_verification.fbs, one namespace per table, named as
// the schema names them.
namespace request {
constexpr std::uint16_t kKind = 4, kChallenge = 6, kCircuitId = 8, kEndpoint = 10, kSetupPhase = 12;
constexpr Field kFields[] = {
    {.name = "kind", .slot = kKind, .type = FieldType::U8},
    {.name = "challenge", .slot = kChallenge, .type = FieldType::Bytes, .required = true},
    {.name = "circuit_id", .slot = kCircuitId, .type = FieldType::String, .required = true},
    {.name = "endpoint", .slot = kEndpoint, .type = FieldType::String, .required = true},
    {.name = "setup_phase", .slot = kSetupPhase, .type = FieldType::U8},
};
constexpr verifier::TableDescriptor kDescriptor{kFields};
}  // namespace request

namespace endpoint_proof {
constexpr std::uint16_t kEndpoint = 4, kSignature = 6;
constexpr Field kFields[] = {
    {.name = "endpoint", .slot = kEndpoint, .type = FieldType::String, .required = true},
    {.name = "signature", .slot = kSignature, .type = FieldType::Bytes, .required = true},
};
constexpr verifier::TableDescriptor kDescriptor{kFields};
}  // namespace endpoint_proof

namespace receipt {
constexpr std::uint16_t kRequestId = 4, kResponse = 6;
constexpr Field kFields[] = {
    {.name = "request_id", .slot = kRequestId, .type = FieldType::Bytes, .required = true},
    {.name = "response", .slot = kResponse, .type = FieldType::Bytes, .required = true},
};
constexpr verifier::TableDescriptor kDescriptor{kFields};
}  // namespace receipt

namespace response {
constexpr std::uint16_t kEndpointProof = 4, kReceipts = 6;
constexpr Field kFields[] = {
    {.name = "endpoint_proof", .slot = kEndpointProof, .type = FieldType::Bytes},
    {.name = "receipts", .slot = kReceipts, .type = FieldType::TableVector, .table = &receipt::kDescriptor},
};
constexpr verifier::TableDescriptor kDescriptor{kFields};
}  // namespace response

namespace challenge_response {
constexpr std::uint16_t kChallenge = 4, kSignature = 6;
constexpr Field kFields[] = {
    {.name = "challenge", .slot = kChallenge, .type = FieldType::Bytes, .required = true},
    {.name = "signature", .slot = kSignature, .type = FieldType::Bytes, .required = true},
};
constexpr verifier::TableDescriptor kDescriptor{kFields};
}  // namespace challenge_response

namespace challenge_body {
constexpr std::uint16_t kRequestId = 4, kContext = 6, kChallenge = 8, kBlockDigest = 10;
constexpr Field kFields[] = {
    {.name = "request_id", .slot = kRequestId, .type = FieldType::Bytes, .required = true},
    {.name = "context", .slot = kContext, .type = FieldType::Bytes, .required = true},
    {.name = "challenge", .slot = kChallenge, .type = FieldType::Bytes, .required = true},
    {.name = "block_digest", .slot = kBlockDigest, .type = FieldType::Bytes, .required = true},
};
constexpr verifier::TableDescriptor kDescriptor{kFields};
}  // namespace challenge_body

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

std::expected<Request, std::string> decode_request(std::span<const std::uint8_t> bytes) {
  auto root = verifier::verify_root(bytes, request::kDescriptor, {});
  if (!root) return fail("Invalid circuit verification request: " + root.error().description());
  table_reader::Table t(bytes, *root);
  if (!t.has(request::kKind) || t.scalar<std::uint8_t>(request::kKind) != 1)
    return fail("Circuit verification payload is not a request");
  auto challenge = *t.bytes(request::kChallenge);
  if (challenge.size() != 32) return fail("Circuit verification challenge must be 32 bytes");
  auto circuit_id = *t.string(request::kCircuitId);
  auto endpoint = *t.string(request::kEndpoint);
  if (circuit_id.empty() || endpoint.empty()) return fail("Circuit verification request has empty identity fields");
  return Request{.challenge = copy32(challenge),
                 .circuit_id = std::string(circuit_id),
                 .endpoint = std::string(endpoint),
                 .setup_phase = static_cast<SetupPhase>(t.scalar<std::uint8_t>(request::kSetupPhase))};
}

std::expected<Response, std::string> decode_response(std::span<const std::uint8_t> bytes) {
  auto root = verifier::verify_root(bytes, response::kDescriptor, {});
  if (!root) return fail(root.error().description());
  table_reader::Table t(bytes, *root);
  Response out{.endpoint_proof = t.bytes(response::kEndpointProof), .receipts = {}};
  auto receipts = t.tables(response::kReceipts);
  if (!receipts) return out;
  if (receipts->size() > kMaxReceipts) return fail("Too many hop setup receipts");
  out.receipts.reserve(receipts->size());
  for (std::size_t i = 0; i < receipts->size(); ++i) {
    auto r = receipts->at(i);
    auto id = *r.bytes(receipt::kRequestId);
    auto body = *r.bytes(receipt::kResponse);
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

  auto proof_root = verifier::verify_root(proof_bytes, endpoint_proof::kDescriptor, {});
  if (!proof_root) return false;
  table_reader::Table proof(proof_bytes, *proof_root);
  auto signature = *proof.bytes(endpoint_proof::kSignature);
  if (*proof.string(endpoint_proof::kEndpoint) != request->endpoint || signature.size() != 64) return false;
  auto endpoint_key = asymmetric::parse_verifying_key(request->endpoint);
  if (!endpoint_key) return false;
  auto block_digest = block::circuit_digest_of(*block_view);
  if (!block_digest) return false;
  auto digest = circuit::verification::endpoint_proof_digest(*block_digest, request->challenge, request->circuit_id,
                                                             request->endpoint);
  if (!asymmetric::signature_is_valid(*endpoint_key, digest, std::span<const std::uint8_t, 64>(signature.data(), 64))) return false;

  auto entry = pending.take_matching(request->challenge, request->endpoint, static_cast<std::uint8_t>(request->setup_phase),
                                     common::Blake3::hash(request_block));
  if (!entry) return false;
  if (entry->deliver) entry->deliver(std::move(receipts));
  return true;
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

std::expected<Bytes32, std::string> session_setup_token(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return fail("Invalid session setup token length");
  return copy32(bytes);
}

std::expected<Bytes32, std::string> open_hop_challenge(std::span<const std::uint8_t> ciphertext,
                                                       const asymmetric::LocalSigningKey& local, const asymmetric::IdentityKey& hop,
                                                       const Bytes32& request_id, const Bytes32& context,
                                                       const Bytes32& block_digest) {
  auto plain = asymmetric::decrypt_from_sender(local, ciphertext);
  if (!plain) return fail(std::move(plain.error()));
  auto root = verifier::verify_root(*plain, challenge_response::kDescriptor, {});
  if (!root) return fail(root.error().description());
  table_reader::Table response(*plain, *root);
  auto signature = *response.bytes(challenge_response::kSignature);
  if (signature.size() != 64) return fail("Invalid challenge signature length");
  auto body_bytes = *response.bytes(challenge_response::kChallenge);
  if (auto ok = asymmetric::verify_signature(hop, body_bytes, std::span<const std::uint8_t, 64>(signature.data(), 64)); !ok)
    return fail(std::move(ok.error()));
  auto body_root = verifier::verify_root(body_bytes, challenge_body::kDescriptor, {});
  if (!body_root) return fail(body_root.error().description());
  table_reader::Table body(body_bytes, *body_root);
  if (!equal_secret(*body.bytes(challenge_body::kRequestId), request_id) ||
      !equal_secret(*body.bytes(challenge_body::kContext), context) ||
      !equal_secret(*body.bytes(challenge_body::kBlockDigest), block_digest))
    return fail("Hop challenge does not match its offer");
  return session_setup_token(*body.bytes(challenge_body::kChallenge));
}

}  // namespace relay_lib::schema::circuit_verification
