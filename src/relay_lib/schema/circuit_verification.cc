#include "relay_lib/schema/circuit_verification.h"

#include <algorithm>

#include "circuit_verification_generated.h"
#include "circuit_verification_tables.h"
#include "common/result.h"
#include "flatbuf/builder.h"
#include "flatbuf/table_reader.h"
#include "flatbuf/verifier.h"

namespace relay_lib::schema::circuit_verification {
namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
namespace builder = flatbuf::builder;
namespace {

using RequestTable = generated::tables::CircuitVerificationRequest;
using ResponseTable = generated::tables::CircuitVerificationResponse;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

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

}  // namespace relay_lib::schema::circuit_verification
