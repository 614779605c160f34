#include "relay_lib/schema/session_envelope.h"

#include <algorithm>
#include <limits>

#include "common/blake3.h"
#include "common/result.h"
#include "flatbuf/builder.h"
#include "relay_envelope_generated.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/onion_layer.h"
#include "relay_lib/schema/relay_errors.h"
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
      SessionEnvelopeError{.kind = Kind::EnvelopeTooLarge, .actual = actual, .limit = envelope::kReceiveLimit});
}

}  // namespace

common::Result<PreparedSessionEnvelope, SessionEnvelopeError> prepare(const crypto::asymmetric::IdentityKey& owner,
                                                                     std::span<const std::uint8_t> block_bytes,
                                                                     std::span<const SessionProofEntry> proofs) {
  std::string owner_text = crypto::asymmetric::encode_identity(owner);
  auto view = wire_envelope::check_session_block(owner_text, block_bytes);
  if (!view) return std::unexpected(std::move(view.error()));
  auto hop = view->first_route_entry();
  if (!hop || hop->empty()) return error(Kind::EmptyOriginalRoute);
  if (proofs.size() < kMinProofs || proofs.size() > kMaxProofs) return error(Kind::InvalidProofCount, proofs.size());
  for (std::size_t i = 0; i < proofs.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (proofs[i].session_id == proofs[j].session_id) return error(Kind::DuplicateSessionId);
  return PreparedSessionEnvelope{
      .owner = std::move(owner_text), .block_bytes = block_bytes, .proofs = proofs, .target = std::nullopt, .circuit_hop = hop};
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
  if (!add(p.owner.size()) || !add(p.block_bytes.size()) || !add(p.target ? p.target->size() : 0) ||
      !add(p.circuit_hop ? p.circuit_hop->size() : 0) || !add(proof_bytes))
    return error(Kind::SizeOverflow);
  if (estimate > envelope::kReceiveLimit) return too_large(estimate);

  namespace gen = relay_lib::schema::generated;
  std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(estimate + proof_bytes + 256, envelope::kReceiveLimit));
  flatbuffers::FlatBufferBuilder fbb(capacity);
  auto owner = builder::string(fbb, p.owner);
  auto data = builder::bytes(fbb, p.block_bytes);
  std::optional<table_builders::StringRef> target;
  std::optional<table_builders::BytesRef> hop;
  if (p.target) target = builder::string(fbb, *p.target);
  if (p.circuit_hop) hop = builder::bytes(fbb, *p.circuit_hop);
  std::vector<flatbuffers::Offset<gen::SessionProof>> proofs;
  proofs.reserve(p.proofs.size());
  for (const auto& proof : p.proofs) {
    auto id = builder::bytes(fbb, proof.session_id);
    auto tag = builder::bytes(fbb, proof.tag);
    proofs.push_back(gen::CreateSessionProof(fbb, id, proof.sequence, tag));
  }
  auto proof_vector = table_builders::TablesRef(fbb.CreateVector(proofs).o);
  auto auth = table_builders::session_authentication(fbb, {.version = 1, .proofs = proof_vector});
  fbb.Finish(table_builders::envelope(
      fbb, {.pub_key = owner, .data = data, .target = target, .circuit_hop = hop, .session_authentication = auth}));
  if (fbb.GetSize() > envelope::kReceiveLimit) return too_large(fbb.GetSize());
  return builder::finished(fbb);
}

common::Result<RoutedBlock, std::string> build_routed(const Route& route, std::span<const std::uint8_t> payload,
                                                     const crypto::asymmetric::IdentityKey& local,
                                                     const pow::difficulty::Difficulty& difficulty, const Clock& clock) {
  using SError = relay_errors::SessionEstablishmentError;
  const auto& set = *route.sessions;
  if (!set.active.load()) return std::unexpected(std::string("Circuit sessions are retired"));
  for (const auto& session : set.hops)
    if (session->owner() != local) return std::unexpected(std::string("Route session owner does not match block author"));

  std::vector<std::uint8_t> inner;
  std::vector<HopProof> proofs;
  proofs.reserve(set.hops.size());
  for (std::size_t i = set.hops.size(); i-- > 0;) {
    const auto& session = *set.hops[i];
    std::string_view next = i + 2 < route.entries.size() ? std::string_view(route.entries[i + 2]) : route.target;
    auto next_hop = onion_layer::encode_hop_instruction(next, inner, std::nullopt);
    if (clock() >= session.deadline()) return std::unexpected(SError{.kind = SError::Kind::Expired}.text());
    auto sequence = crypto::asymmetric::take_sequence(session.uses());
    if (!sequence) return std::unexpected(SError{.kind = SError::Kind::SequenceExhausted}.text());
    auto sealed = crypto::asymmetric::seal_prepared(session.sender(), next_hop);
    if (!sealed) return std::unexpected(sealed.error().text());
    if (i > 65'535) return std::unexpected(std::string("Route hop index exceeds protocol range"));
    auto index = static_cast<std::uint16_t>(i);
    inner = onion_layer::encode_layer(
        {.encrypted_layer = *sealed, .hop_index = index, .hop_session = std::span<const std::uint8_t>(session.session_id())});
    proofs.push_back({.session = set.hops[i], .sequence = *sequence, .hop_index = index, .layer_hash = common::Blake3::hash(inner)});
  }
  if (proofs.empty()) return std::unexpected(std::string("Route has no active session hops"));
  std::reverse(proofs.begin(), proofs.end());

  RoutedBlock out{.record = {}, .proofs = std::move(proofs), .sessions = route.sessions};
  auto& r = out.record;
  r.prev_hash.assign(32, 0);
  r.route.push_back(std::move(inner));
  r.data.assign(payload.begin(), payload.end());
  r.pub_key = local.text();
  r.difficulty = difficulty;
  auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  r.timestamp = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  return out;
}

common::Result<TransferBlock, std::string> build_for_transfer(RoutedBlock routed, const std::atomic<bool>& abandon,
                                                             const HopTags& hop_tags) {
  if (auto mined = routed.record.mine(abandon); !mined) return std::unexpected(std::move(mined.error()));
  auto bytes = routed.record.serialize();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto checked = block::check_mined_bytes(routed.record, *bytes); !checked) return std::unexpected(std::move(checked.error()));
  if (!routed.sessions->active.load()) return std::unexpected(std::string("Circuit sessions were invalidated during mining"));
  TransferBlock out{.block = std::move(*bytes), .digest = {}, .tags = {}};
  out.digest = common::Blake3::hash(out.block);
  auto tags = hop_tags(routed.proofs, out.digest);
  if (!tags) return std::unexpected(std::move(tags.error()));
  out.tags = std::move(*tags);
  return out;
}

}  // namespace relay_lib::schema::session_envelope
