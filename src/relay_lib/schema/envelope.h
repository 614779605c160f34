// The relay `Envelope` table's writing, signing and checks: the builder's capacity estimate, the
// writer of envelope-signed (non-session) envelopes, the signed envelope built from a mined block
// record, the signature and command-binding checks, and the one check a received plain envelope
// passes before anything in it is used (decoded with its block, its block's author the envelope's
// signer, the envelope signature, the command binding, then the block's proof of work, gated by
// its declared difficulty before any hashing). Decoding is wire_envelope's.
//
//   auto bytes = envelope::build_signed({.signer = key.get(), .record = &mined});
//   auto verified = envelope::verify_signed(bytes);   // or with {.required = difficulty}
//   if (!verified) drop(verified.error());             // the first failing check's text
//   else if (verified->kind == envelope::Kind::Command) handle(verified->envelope.cmd);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/blake3.h"
#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/pow/difficulty.h"
#include "relay_lib/pow/policy.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/block_record.h"
#include "relay_lib/schema/wire_envelope.h"

namespace relay_lib::schema::envelope {

// The estimate of an envelope's size from its field lengths: `pub_key`, signature, `data`,
// `target`, command signature, `cpub`, `circuit_hop`, plus 320; "envelope builder capacity overflow"
// on overflow or above 2^31.
common::Result<std::size_t, std::string> envelope_capacity(std::size_t pub_key, std::size_t sig, std::size_t data,
                                                          std::size_t target, std::size_t csig, std::size_t cpub,
                                                          std::size_t circuit_hop);

// The fields of an envelope-signed envelope; `pub_key`, `sig` and `data` are always written.
struct Fields {
  std::string_view pub_key{};
  std::span<const std::uint8_t> sig{};
  std::span<const std::uint8_t> data{};
  std::optional<std::string_view> target{};
  std::uint16_t cmd = 0;  // 0 is not written
  std::optional<std::span<const std::uint8_t>> csig{};
  std::optional<std::string_view> cpub{};
  std::int32_t ttl = 0;  // 0 is not written
  std::optional<std::span<const std::uint8_t>> circuit_hop{};
  std::optional<std::span<const std::uint8_t>> circuit_proof{};
};
// Writes the table into a fresh builder sized from the fields (their lengths plus 256) and
// finishes it without identifier; the variable-size fields first, in the order pub_key, sig,
// data, target, csig, cpub, circuit_hop, circuit_proof.
std::vector<std::uint8_t> write_envelope(const Fields& fields);

// How `build_signed` knows the block's proof of work: from the record's mined copy, or read back
// from the serialized block.
enum class Mode : std::uint8_t { Mined, Raw };

struct BuildRequest {
  const crypto::asymmetric::LocalSigningKey* signer = nullptr;
  Mode mode = Mode::Mined;
  const block_record::BlockRecord* record = nullptr;
  std::optional<std::string_view> target{};  // dropped when the record has a route
  std::optional<std::uint16_t> command{};
  bool skip_signing = false;
  std::optional<std::uint32_t> ttl{};  // cut to 172,800
};
common::Result<std::vector<std::uint8_t>, std::string> build_signed(const BuildRequest& request);
common::Result<std::vector<std::uint8_t>, std::string> build_signed_raw(BuildRequest request);

// The command binding: the signature of `asymmetric::command_digest` of the block digest and the
// command.
crypto::asymmetric::Signature command_signature(const crypto::asymmetric::LocalSigningKey& signer,
                                                const common::Blake3::Digest& block_digest, std::uint16_t command);

// An envelope whose signature verified; only `verify_signature` makes one, so the signing key it
// holds is the one the signature was checked with. It borrows the envelope's bytes.
class VerifiedEnvelope {
 public:
  const wire_envelope::EnvelopeView& envelope() const { return envelope_; }
  const crypto::asymmetric::IdentityKey& signing_key() const { return signing_key_; }
  // The BLAKE3 digest of `data`, which the signature covers.
  const common::Blake3::Digest& data_digest() const { return data_digest_; }

 private:
  friend common::Result<VerifiedEnvelope, std::string> verify_signature(const wire_envelope::EnvelopeView& envelope);
  VerifiedEnvelope(const wire_envelope::EnvelopeView& envelope, const crypto::asymmetric::IdentityKey& key,
                   const common::Blake3::Digest& digest)
      : envelope_(envelope), signing_key_(key), data_digest_(digest) {}
  wire_envelope::EnvelopeView envelope_;
  crypto::asymmetric::IdentityKey signing_key_;
  common::Blake3::Digest data_digest_;
};

// "Invalid signature length" unless `sig` is 64 bytes; the key reading's text when `pub_key` is
// no key; "Signature verification failed" when the signature does not verify over the digest of
// `data`.
common::Result<VerifiedEnvelope, std::string> verify_signature(const wire_envelope::EnvelopeView& envelope);

// Whether the command binding holds. With `cmd`: `csig` and `cpub` present, `cpub` the envelope's
// signing key, and `csig` verifying over the command digest of `data` and `cmd`. Without `cmd`:
// `csig` and `cpub` both absent. With `cmd`, a check that cannot be made fails: `cpub` that reads
// as no key (the reading's text) or `csig` other than 64 bytes ("Invalid csig length"). The rules
// are `asymmetric::check_command_signature`'s.
common::Result<bool, std::string> check_command_binding(const VerifiedEnvelope& envelope);

// Command: the envelope carries `cmd` and its command signature verified; plain: neither `cmd`
// nor `cpub` nor `csig`.
enum class Kind : std::uint8_t { Plain, Command };

// A fully verified envelope; it borrows the bytes it was read from.
struct VerifiedView {
  wire_envelope::EnvelopeView envelope;
  block::View block;
  Kind kind = Kind::Plain;
};

struct VerifyOptions {
  // The difficulty the receiver requires of the block; none: only the ceiling bounds its claim.
  std::optional<pow::difficulty::Difficulty> required{};
  pow::policy::ClaimLimits limits{};
  // Every step but the last: for a receiver that checks who sent the envelope, and to whom,
  // before it spends anything on the block's proof, which it then checks itself.
  bool before_proof = false;
};

// In this order, the first failing step giving its text: "Serializer error: " and the envelope
// decoder's text; "FlatBuffer block error: " and the verifier's; "block author does not match
// envelope signer"; "Failed to parse public key '" with at most 50 bytes of the text (escaped),
// "': " and the reader's text; "Invalid signature length: expected 64, got N"; "Invalid envelope
// signature"; the `cpub` reading's text or "Invalid csig length" for a command; "command signature
// is missing, invalid, or unexpected"; "signed block does not contain valid proof-of-work" (a
// claim refused by the gate included, with no hash computed). Pure; no side effect.
common::Result<VerifiedView, std::string> verify_signed(std::span<const std::uint8_t> bytes,
                                                                     const VerifyOptions& options = {});

// The receive path's record of a verified envelope.
struct ReceivedEnvelope {
  VerifiedView view;
  bool verified = true;
  Kind kind = Kind::Plain;
};
ReceivedEnvelope into_received(const VerifiedView& view);

// The owned decoder: with `plain`, `wire_envelope::decode_owned_plain`; otherwise `verify_signed`
// with its default options (its text unchanged), copied with a valid proof-of-work verdict.
common::Result<wire_envelope::OwnedEnvelope, std::string> decode_owned(std::span<const std::uint8_t> bytes, bool plain);

}  // namespace relay_lib::schema::envelope
