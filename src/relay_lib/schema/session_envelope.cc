#include "relay_lib/schema/session_envelope.h"

#include <algorithm>
#include <limits>

#include "common/blake3.h"
#include "common/result.h"
#include "flatbuf/builder.h"
#include "relay_lib/schema/in_place_builder.h"
#include "relay_envelope_generated.h"
#include "relay_lib/schema/table_builders.h"

namespace relay_lib::schema::session_envelope {
namespace builder = flatbuf::builder;
namespace {

using Kind = SessionEnvelopeError::Kind;
constexpr std::size_t kMinProofs = 2, kMaxProofs = 13;

std::unexpected<SessionEnvelopeError> error(Kind kind, std::uint64_t number = 0) {
  return std::unexpected(SessionEnvelopeError{.kind = kind, .number = number});
}
std::unexpected<SessionEnvelopeError> too_large(std::uint64_t actual) {
  return std::unexpected(
      SessionEnvelopeError{.kind = Kind::EnvelopeTooLarge, .actual = actual, .limit = wire_envelope::kReceiveLimit});
}

}  // namespace

namespace {

common::Result<PreparedSessionEnvelope, SessionEnvelopeError> prepare_with(const crypto::asymmetric::IdentityKey& owner,
                                                                           std::span<const std::uint8_t> block_bytes,
                                                                           std::span<const SessionProofEntry> proofs,
                                                                           const block::SessionReading* reading) {
  const crypto::asymmetric::IdentityText owner_text(owner);
  auto view = reading ? wire_envelope::check_session_block(owner_text.view(), block_bytes, *reading)
                      : wire_envelope::check_session_block(owner_text.view(), block_bytes);
  if (!view) return std::unexpected(std::move(view.error()));
  auto hop = view->first_route_entry();
  if (!hop || hop->empty()) return error(Kind::EmptyOriginalRoute);
  if (proofs.size() < kMinProofs || proofs.size() > kMaxProofs) return error(Kind::InvalidProofCount, proofs.size());
  for (std::size_t i = 0; i < proofs.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (proofs[i].session_id == proofs[j].session_id) return error(Kind::DuplicateSessionId);
  return PreparedSessionEnvelope{
      .owner = owner_text,
      .block_bytes = block_bytes,
      .proofs = proofs,
      .target = std::nullopt,
      .circuit_hop = hop,
      .block_timestamp = view->timestamp()};
}

}  // namespace

common::Result<PreparedSessionEnvelope, SessionEnvelopeError> prepare(const crypto::asymmetric::IdentityKey& owner,
                                                                     std::span<const std::uint8_t> block_bytes,
                                                                     std::span<const SessionProofEntry> proofs) {
  return prepare_with(owner, block_bytes, proofs, nullptr);
}

common::Result<PreparedSessionEnvelope, SessionEnvelopeError> prepare(const crypto::asymmetric::IdentityKey& owner,
                                                                     std::span<const std::uint8_t> block_bytes,
                                                                     std::span<const SessionProofEntry> proofs,
                                                                     const block::SessionReading& reading) {
  return prepare_with(owner, block_bytes, proofs, &reading);
}

common::Result<std::vector<std::uint8_t>, SessionEnvelopeError> encode(const PreparedSessionEnvelope& p) {
  bool recipient_ok = p.target ? !p.target->empty() && !p.circuit_hop : p.circuit_hop && !p.circuit_hop->empty();
  if (!recipient_ok) return error(Kind::InvalidRecipientStage);
  if (p.proofs.size() < kMinProofs || p.proofs.size() > kMaxProofs) return error(Kind::InvalidProofCount, p.proofs.size());

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t estimate = 0;
  auto add = [&](std::uint64_t more) {
    if (more > kMax - estimate) return false;
    estimate += more;
    return true;
  };
  std::uint64_t proof_bytes = 64 * std::uint64_t{p.proofs.size()};
  if (!add(p.owner.view().size()) || !add(p.block_bytes.size()) || !add(p.target ? p.target->size() : 0) ||
      !add(p.circuit_hop ? p.circuit_hop->size() : 0) || !add(proof_bytes))
    return error(Kind::SizeOverflow);
  if (estimate > wire_envelope::kReceiveLimit) return too_large(estimate);

  namespace gen = relay_lib::schema::generated;
  // The block, the envelope's bulk, goes from its buffer straight into the envelope's.
  std::vector<std::uint8_t> out;
  in_place_builder::build_with_holes(out, [&](flatbuffers::FlatBufferBuilder& fbb, in_place_builder::Holes& holes) {
    auto owner = builder::string(fbb, p.owner.view());
    auto data = holes.bytes(p.block_bytes);
    std::optional<table_builders::StringRef> target;
    std::optional<table_builders::BytesRef> hop;
    if (p.target) target = builder::string(fbb, *p.target);
    if (p.circuit_hop) hop = builder::bytes(fbb, *p.circuit_hop);
    // The proofs' offsets in place: a handful, bounded by kMaxProofs.
    std::array<flatbuffers::Offset<gen::SessionProof>, kMaxProofs> proofs{};
    for (std::size_t i = 0; i < p.proofs.size(); ++i) {
      auto id = builder::bytes(fbb, p.proofs[i].session_id);
      auto tag = builder::bytes(fbb, p.proofs[i].tag);
      proofs[i] = gen::CreateSessionProof(fbb, id, p.proofs[i].sequence, tag);
    }
    auto proof_vector = table_builders::TablesRef(fbb.CreateVector(proofs.data(), p.proofs.size()).o);
    auto auth = table_builders::session_authentication(fbb, {.version = 1, .proofs = proof_vector});
    fbb.Finish(table_builders::envelope(
        fbb, {.pub_key = owner, .data = data, .target = target, .circuit_hop = hop, .session_authentication = auth}));
  });
  if (out.size() > wire_envelope::kReceiveLimit) return too_large(out.size());
  return out;
}

}  // namespace relay_lib::schema::session_envelope
