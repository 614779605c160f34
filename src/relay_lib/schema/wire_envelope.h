// Reading relay envelopes: the envelope limits and the table's verifier, session envelopes decoded
// and checked rule by rule before any cryptographic work (`decode`, `check_signing`,
// `endpoint_proof`, `check_recipient_stage`), plain envelopes read as a view (`decode_block`),
// and the routed packet size bound. Signing and the signature checks are schema::envelope's.
//
//   auto env = wire_envelope::decode(bytes);
//   if (!env) drop(env.error().text());
//   else if (!*env) plain_path(wire_envelope::decode_block(bytes));
//   else check((*env)->block_digest, wire_envelope::endpoint_proof(**env));
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/blake3.h"
#include "common/error_format.h"
#include "common/result.h"
#include "flatbuf/table_reader.h"
#include "flatbuf/verifier.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/block_record.h"

namespace relay_lib::schema::wire_envelope {

using SessionId = std::array<std::uint8_t, 32>;

// The relay protocol's receive limit for an envelope, and the limit of the block it carries.
inline constexpr std::size_t kReceiveLimit = 1'049'088;
inline constexpr std::size_t kBlockLimit = 1'048'576;
// The limits of session decoding: the envelope, its session authentication and 13 proofs.
inline constexpr flatbuf::verifier::Options kSessionOptions{
    .max_depth = 4, .max_tables = 15, .max_apparent_size = kReceiveLimit};
// The largest time to live a writer puts into an envelope.
inline constexpr std::uint32_t kMaxTtl = 172'800;

// Verifies bytes as an `Envelope` under the given limits; the root table's position.
common::Result<std::size_t, flatbuf::verifier::Failure> run_verifier(const flatbuf::verifier::Options& options,
                                                                    std::span<const std::uint8_t> bytes);

// The error of decoding, preparing and encoding session envelopes.
struct SessionEnvelopeError {
  enum class Kind : std::uint8_t {
    EnvelopeTooLarge,
    MalformedEnvelope,
    MissingOwner,
    InvalidOwner,
    MissingBlock,
    BlockTooLarge,
    MalformedBlock,
    OwnerMismatch,
    InvalidOriginalRoute,
    EmptyOriginalRoute,
    InvalidProofCount,
    InvalidSessionIdLength,
    InvalidTagLength,
    DuplicateSessionId,
    MissingEndpointProof,
    LegacyAuthenticationFields,
    InvalidRecipientStage,
    FirstHopMismatch,
    SizeOverflow,
  };
  Kind kind;
  std::uint64_t actual = 0;  // EnvelopeTooLarge, BlockTooLarge
  std::uint64_t limit = 0;   // EnvelopeTooLarge, BlockTooLarge
  std::uint64_t number = 0;  // the count or length of the three proof variants
  std::string detail{};      // MalformedEnvelope, MalformedBlock

  std::string text() const;
  // The variant's name, with `actual` and `limit` for the two size variants.
  std::string debug() const;
  friend bool operator==(const SessionEnvelopeError&, const SessionEnvelopeError&) = default;
};

// A decoded session envelope; it borrows the input bytes.
struct SessionEnvelope {
  std::string_view owner;
  crypto::asymmetric::IdentityKey owner_key;
  block::View block;
  std::span<const std::uint8_t> block_bytes;
  // The BLAKE3 digest of `block_bytes`; all zero when decoded with BlockDigest::Deferred
  // (`block_digest_of` has it either way).
  common::Blake3::Digest block_digest;
  bool block_digest_computed = true;
  flatbuf::table_reader::Table session_authentication;
  flatbuf::table_reader::TableVector proofs;
  std::optional<std::string_view> target{};
  std::optional<std::span<const std::uint8_t>> circuit_hop{};
};

// What the receiver expects the recipient fields to say.
struct TargetStage {
  std::string_view identity;  // the receiving identity's text, held by the caller
};
struct HopStage {
  std::uint16_t index = 0;
};
using RecipientStage = std::variant<TargetStage, HopStage>;

struct EndpointProof {
  SessionId session_id;
  std::array<std::uint8_t, 32> tag;
  std::uint64_t sequence;
};

// Decodes a session envelope; none when it is valid but carries no session authentication.
common::Result<std::optional<SessionEnvelope>, SessionEnvelopeError> decode(std::span<const std::uint8_t> bytes);
// Whether `decode` hashes the block. A receiver that uses the digest only for the occasional
// trace defers it: hashing the whole block once more for every packet is wasted otherwise (its
// proof of work is checked over the same bytes anyway). The checks are the same either way.
enum class BlockDigest : std::uint8_t { Computed, Deferred };
common::Result<std::optional<SessionEnvelope>, SessionEnvelopeError> decode(std::span<const std::uint8_t> bytes,
                                                                            BlockDigest digest);
// The envelope's block digest: the one `decode` computed, else computed now.
common::Blake3::Digest block_digest_of(const SessionEnvelope& envelope);
// The timestamp of the block a session envelope carries (0 when absent); owner, route, recipient
// and proofs are not examined.
common::Result<std::int64_t, SessionEnvelopeError> check_signing(std::span<const std::uint8_t> bytes);
// The last proof of the envelope.
common::Result<EndpointProof, SessionEnvelopeError> endpoint_proof(const SessionEnvelope& envelope);
common::Result<void, SessionEnvelopeError> check_recipient_stage(const SessionEnvelope& envelope, const RecipientStage& stage);
// The block rules alone, for an owner's block that is about to be sent.
common::Result<block::View, SessionEnvelopeError> check_session_block(std::string_view owner, std::span<const std::uint8_t> bytes);
// The same for bytes whose session block verification was made as they were serialized
// (block::check_serialized_session_record): the size rules, then the owner and route rules on
// that reading, with no second pass of the verifier.
common::Result<block::View, SessionEnvelopeError> check_session_block(std::string_view owner, std::span<const std::uint8_t> bytes,
                                                                      const block::SessionReading& reading);
// 2 to 13 proofs with 32-byte session identifiers and tags, no identifier repeated.
common::Result<std::vector<SessionId>, SessionEnvelopeError> check_proofs(
    const flatbuf::table_reader::TableVector& proofs);
common::Result<void, SessionEnvelopeError> check_original_route(const block::View& view);

enum class PowVerdict : std::uint8_t { NotEvaluated, Valid, Invalid };

struct OwnedEnvelope {
  bool has_ttl = false;
  std::int32_t ttl = 0;
  std::string pub_key;
  std::vector<std::uint8_t> sig;
  std::vector<std::uint8_t> data;
  std::optional<std::string> target;
  std::optional<std::vector<std::uint8_t>> csig;
  std::optional<std::string> cpub;
  std::optional<std::vector<std::uint8_t>> circuit_hop;
  std::optional<std::vector<std::uint8_t>> circuit_proof;
  bool has_cmd = false;
  std::uint16_t cmd = 0;
  PowVerdict pow_verdict = PowVerdict::NotEvaluated;
};

// A plain (not session-authenticated) envelope's fields as found.
struct EnvelopeView {
  bool has_ttl = false;
  std::int32_t ttl = 0;
  std::string_view pub_key;
  std::span<const std::uint8_t> sig;
  std::span<const std::uint8_t> data;
  std::optional<std::string_view> target;
  std::optional<std::span<const std::uint8_t>> csig;
  std::optional<std::string_view> cpub;
  std::optional<std::span<const std::uint8_t>> circuit_hop;
  std::optional<std::span<const std::uint8_t>> circuit_proof;
  bool has_cmd = false;
  std::uint16_t cmd = 0;

  OwnedEnvelope to_owned() const;
};

// The BLAKE3 digest of the block an envelope of at most 1,049,088 bytes carries (its `data`), for
// plain and session envelopes alike; none when the bytes are no envelope or carry no block.
std::optional<common::Blake3::Digest> carried_block_digest(std::span<const std::uint8_t> bytes);

// "FlatBuffer envelope error: " and the verifier's text, or "session-authenticated envelope
// requires session validation".
common::Result<EnvelopeView, std::string> decode_block(std::span<const std::uint8_t> bytes);
// A plain envelope with its time to live: none when absent or 0, else positive.
struct ExpiringEnvelope {
  EnvelopeView envelope;
  std::optional<std::uint32_t> ttl;
};
// `decode_block` (its errors pass through), then "negative envelope TTL" for a negative `ttl`,
// which no writer of this system produces.
common::Result<ExpiringEnvelope, std::string> envelope_expiry(std::span<const std::uint8_t> bytes);
// The plain path of the owned decoder: `decode_block` with its error behind "Serializer error: ".
common::Result<OwnedEnvelope, std::string> decode_owned_plain(std::span<const std::uint8_t> bytes);
// The wire size bound of a signed routed packet carrying the record.
common::Result<std::uint64_t, std::string> routed_size_bound(const block_record::BlockRecord& record);

}  // namespace relay_lib::schema::wire_envelope

template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::wire_envelope::SessionEnvelopeError> = true;
