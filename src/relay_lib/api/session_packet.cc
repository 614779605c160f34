#include "relay_lib/api/session_packet.h"

#include <atomic>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/kind_table.h"
#include "common/log.h"
#include "common/result.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/telemetry/packet_path.h"

namespace relay_lib::api::session_packet::endpoint_envelope {

namespace kind_table = common::kind_table;

namespace {

using ErrorKind = EndpointSessionError::Kind;
constexpr kind_table::Entry<ErrorKind> kErrorKinds[] = {
    {ErrorKind::OwnerMismatch, "OwnerMismatch", "Endpoint session owner does not match the packet owner"},
    {ErrorKind::InvalidEndpointRole, "InvalidEndpointRole", "Endpoint session has an invalid role"},
    {ErrorKind::RecipientMismatch, "RecipientMismatch", "Endpoint session recipient does not match the route target"},
    {ErrorKind::Route, "Route", "Session route construction failed: "},
    {ErrorKind::Authentication, "Authentication", ""},  // the establishment error's text
    {ErrorKind::Envelope, "Envelope", ""},              // the envelope error's text
    {ErrorKind::Producer, "Producer", ""},              // the producer error's text
    {ErrorKind::Retired, "Retired", "Circuit sessions are retired"},
};
static_assert(kind_table::complete(kErrorKinds, ErrorKind::Retired));

}  // namespace

std::string EndpointSessionError::text() const {
  switch (kind) {
    case ErrorKind::Route: return kind_table::text(kErrorKinds, kind) + detail;
    case ErrorKind::Authentication: return authentication ? authentication->text() : std::string();
    case ErrorKind::Envelope: return envelope ? envelope->text() : std::string();
    case ErrorKind::Producer: return producer ? producer->text() : std::string();
    default: return kind_table::text(kErrorKinds, kind);
  }
}

std::string EndpointSessionError::debug() const {
  switch (kind) {
    case ErrorKind::Route: return kind_table::name_of_carrying(kErrorKinds, kind, kind_table::quoted(detail));
    case ErrorKind::Authentication:
      return kind_table::name_of_carrying(kErrorKinds, kind, authentication ? authentication->debug() : "");
    case ErrorKind::Envelope: return kind_table::name_of_carrying(kErrorKinds, kind, envelope ? envelope->debug() : "");
    case ErrorKind::Producer: return kind_table::name_of_carrying(kErrorKinds, kind, producer ? producer->debug() : "");
    default: return kind_table::name(kErrorKinds, kind);
  }
}

std::optional<std::string> EndpointSessionError::source() const {
  return kind == ErrorKind::Producer && producer ? producer->source() : std::nullopt;
}

std::optional<std::uint8_t> EndpointSessionError::job_kind() const {
  switch (kind) {
    case ErrorKind::OwnerMismatch:
    case ErrorKind::InvalidEndpointRole: return 0;
    case ErrorKind::Retired: return 1;
    case ErrorKind::RecipientMismatch: return 2;
    case ErrorKind::Route: return 3;
    case ErrorKind::Authentication: return 4;
    case ErrorKind::Envelope: return 5;
    case ErrorKind::Producer: return std::nullopt;
  }
  return std::nullopt;
}


namespace {

namespace se = schema::session_envelope;
namespace routed_envelope = circuit::session_envelope;
namespace sa = crypto::asymmetric::session_authentication;
namespace packet_path = telemetry::packet_path;
using Kind = EndpointSessionError::Kind;
using SessionError = relay_lib::crypto::errors::SessionEstablishmentError;
using Built = common::Result<std::vector<std::uint8_t>, EndpointSessionError>;

std::unexpected<EndpointSessionError> fail(Kind kind) { return std::unexpected(EndpointSessionError{kind}); }
std::unexpected<EndpointSessionError> route_failed(std::string text) {
  return std::unexpected(EndpointSessionError{.kind = Kind::Route, .detail = std::move(text)});
}
std::unexpected<EndpointSessionError> authentication_failed(SessionError error) {
  return std::unexpected(EndpointSessionError{.kind = Kind::Authentication, .authentication = std::move(error)});
}
std::unexpected<EndpointSessionError> envelope_failed(relay_lib::schema::wire_envelope::SessionEnvelopeError error) {
  return std::unexpected(EndpointSessionError{
      .kind = Kind::Envelope, .envelope = std::make_shared<const relay_lib::schema::wire_envelope::SessionEnvelopeError>(std::move(error))});
}

// The session's next sequence number and the payload sealed under it. Once a number is taken it
// stays used, whatever happens after.
struct Sealed {
  std::vector<std::uint8_t> payload;
  std::uint64_t sequence;
};
common::Result<Sealed, SessionError> seal_next(const sa::LiveSession& session, std::span<const std::uint8_t> plaintext,
                                              common::Instant now) {
  if (now >= session.deadline()) return std::unexpected(SessionError{SessionError::Kind::Expired});
  auto sequence = crypto::asymmetric::take_sequence(session.uses(), sa::kMaxSequence);
  if (!sequence) return std::unexpected(SessionError{SessionError::Kind::SequenceExhausted});
  // Sealed over the room of the last record's payload: it becomes this record's payload.
  std::vector<std::uint8_t> out = circuit::session_envelope::take_data_room();
  if (auto sealed = crypto::asymmetric::seal_prepared_into(session.sender(), plaintext, out); !sealed)
    return std::unexpected(SessionError{.kind = SessionError::Kind::Cipher, .cipher = sealed.error()});
  return Sealed{std::move(out), *sequence};
}

void trace_built(const common::Blake3::Digest& block_digest, std::span<const std::uint8_t> plaintext) {
  if (!packet_path::sampled_digest(block_digest)) return;
  auto stamp = packet_path::record_stage();
  if (!stamp) return;
  common::log::trace(packet_path::kTarget, "endpoint envelope built",
                     {{"trace_sequence", stamp->trace_sequence},
                      {"trace_us", stamp->trace_us},
                      {"stage", "endpoint_envelope_built"},
                      {"batch_digest", common::hex::encode(common::Blake3::hash(plaintext))},
                      {"block_digest", common::hex::encode(block_digest)},
                      {"plaintext_bytes", plaintext.size()}});
}

}  // namespace

common::Result<SignedEnvelope, EndpointSessionError> build_signed_blocking(
    std::shared_ptr<sa::LiveSession> session, SessionPacket packet, const PacketRoute& route,
    std::span<const std::uint8_t> payload, const common::MonotonicClock& clock, std::shared_ptr<const std::atomic<bool>> abandon) {
  if (session->owner() != packet.owner) return fail(Kind::OwnerMismatch);
  // The recipient's form of a session answers; it never builds endpoint envelopes.
  if (session->responder_state() != nullptr) return fail(Kind::InvalidEndpointRole);
  // Retired hop sessions are refused before a sequence number is spent on them.
  if (route.sessions && !route.sessions->active.load()) return fail(Kind::Retired);
  if (route.target.size() != 43 || crypto::asymmetric::IdentityText(session->recipient()) != route.target)
    return fail(Kind::RecipientMismatch);

  auto sealed = seal_next(*session, payload, clock());
  if (!sealed) return authentication_failed(std::move(sealed.error()));

  const routed_envelope::Route hops{.entries = route.entries, .target = route.target, .sessions = route.sessions};
  auto routed = routed_envelope::build_routed(hops, std::move(sealed->payload), packet.owner, packet.difficulty, clock);
  if (!routed) return route_failed(std::move(routed.error()));
  static const std::atomic<bool> kNever{false};
  auto transfer = routed_envelope::build_for_transfer(std::move(*routed), abandon ? *abandon : kNever, route.hop_tags);
  if (!transfer) return route_failed(std::move(transfer.error()));

  auto proof = sa::authenticate_packet(*session, sealed->sequence, nullptr);
  if (!proof) return authentication_failed(std::move(proof.error()));
  // The hop tags first, then this session's own proof: the receiver takes the last one as the
  // endpoint's.
  std::vector<se::SessionProofEntry> proofs = std::move(transfer->tags);
  proofs.push_back({.session_id = proof->session_id, .tag = proof->tag, .sequence = proof->sequence});

  // The block was read under the session limits as it was checked against its record: that
  // reading serves the envelope's block rules.
  auto prepared = transfer->reading ? se::prepare(packet.owner, transfer->block, proofs, *transfer->reading)
                                    : se::prepare(packet.owner, transfer->block, proofs);
  if (!prepared) return envelope_failed(std::move(prepared.error()));
  auto encoded = se::encode(*prepared);
  if (!encoded) return envelope_failed(std::move(encoded.error()));
  trace_built(transfer->digest, payload);
  const std::int64_t signed_at = prepared->block_timestamp;
  routed_envelope::give_back_block(std::move(*transfer));
  routed_envelope::give_back_tags(std::move(proofs));
  return SignedEnvelope{.bytes = std::move(*encoded), .signed_at = signed_at};
}

Built build_blocking(std::shared_ptr<sa::LiveSession> session, SessionPacket packet, const PacketRoute& route,
                     std::span<const std::uint8_t> payload, const common::MonotonicClock& clock,
                     std::shared_ptr<const std::atomic<bool>> abandon) {
  auto built = build_signed_blocking(std::move(session), std::move(packet), route, payload, clock, std::move(abandon));
  if (!built) return std::unexpected(std::move(built.error()));
  return std::move(built->bytes);
}

}  // namespace relay_lib::api::session_packet::endpoint_envelope
