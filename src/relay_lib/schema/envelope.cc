#include "relay_lib/schema/envelope.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/result.h"
#include "common/utf8.h"
#include "flatbuf/builder.h"
#include "relay_envelope_tables.h"
#include "relay_lib/crypto/command_signature.h"
#include "relay_lib/schema/table_builders.h"

namespace relay_lib::schema::envelope {
namespace builder = flatbuf::builder;
namespace asymmetric = crypto::asymmetric;

namespace builder = flatbuf::builder;

common::Result<std::size_t, std::string> envelope_capacity(std::size_t pub_key, std::size_t sig, std::size_t data,
                                                          std::size_t target, std::size_t csig, std::size_t cpub,
                                                          std::size_t circuit_hop) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto overflow = [] { return std::unexpected(std::string("envelope builder capacity overflow")); };
  std::uint64_t total = pub_key;
  if (total > kMax - 320) return overflow();
  total += 320;
  for (std::uint64_t part : {sig, data, target, csig, cpub, circuit_hop}) {
    if (part > kMax - total) return overflow();
    total += part;
  }
  if (total > (std::uint64_t{1} << 31)) return overflow();
  return static_cast<std::size_t>(total);
}

std::vector<std::uint8_t> write_envelope(const Fields& f) {
  std::size_t capacity = f.pub_key.size() + f.sig.size() + f.data.size() + f.target.value_or("").size() +
                         (f.csig ? f.csig->size() : 0) + f.cpub.value_or("").size() +
                         (f.circuit_hop ? f.circuit_hop->size() : 0) + (f.circuit_proof ? f.circuit_proof->size() : 0) +
                         256;
  flatbuffers::FlatBufferBuilder fbb(capacity);
  auto pub_key = builder::string(fbb, f.pub_key);
  auto sig = builder::bytes(fbb, f.sig);
  auto data = builder::bytes(fbb, f.data);
  std::optional<table_builders::StringRef> target, cpub;
  std::optional<table_builders::BytesRef> csig, hop, proof;
  if (f.target) target = builder::string(fbb, *f.target);
  if (f.csig) csig = builder::bytes(fbb, *f.csig);
  if (f.cpub) cpub = builder::string(fbb, *f.cpub);
  if (f.circuit_hop) hop = builder::bytes(fbb, *f.circuit_hop);
  if (f.circuit_proof) proof = builder::bytes(fbb, *f.circuit_proof);
  fbb.Finish(table_builders::envelope(fbb, {.pub_key = pub_key,
                                            .sig = sig,
                                            .data = data,
                                            .target = target,
                                            .cmd = f.cmd,
                                            .csig = csig,
                                            .cpub = cpub,
                                            .ttl = f.ttl,
                                            .circuit_hop = hop,
                                            .circuit_proof = proof}));
  return builder::finished(fbb);
}

asymmetric::Signature command_signature(const asymmetric::LocalSigningKey& signer, const common::Blake3::Digest& block_digest,
                                        std::uint16_t command) {
  return asymmetric::sign(signer, asymmetric::command_digest(block_digest, command));
}

common::Result<std::vector<std::uint8_t>, std::string> build_signed(const BuildRequest& request) {
  const block_record::BlockRecord& record = *request.record;
  std::int32_t ttl = request.ttl ? static_cast<std::int32_t>(std::min(*request.ttl, wire_envelope::kMaxTtl)) : 0;
  bool routed = !record.route.empty();
  std::optional<std::string_view> target = routed ? std::nullopt : request.target;
  std::optional<std::span<const std::uint8_t>> hop;
  if (routed) hop = std::span<const std::uint8_t>(record.route.front());
  if (request.command && request.skip_signing) return std::unexpected(std::string("command envelopes cannot skip signing"));

  std::string signer_text;
  if (!request.skip_signing) {
    if (!request.signer) return std::unexpected(std::string("envelope signing identity is unavailable"));
    signer_text = asymmetric::encode_identity(request.signer->identity());
    if (signer_text != record.pub_key) return std::unexpected(std::string("block author does not match envelope signer"));
  }

  auto serialized = record.serialize();
  if (!serialized) return std::unexpected(std::move(serialized.error()));
  if (serialized->size() > wire_envelope::kBlockLimit)
    return std::unexpected(fmt::format("Serialized block exceeds maximum size: {} > {} bytes", serialized->size(),
                                       wire_envelope::kBlockLimit));
  std::size_t target_len = target ? target->size() : 0;
  std::size_t hop_len = hop ? hop->size() : 0;

  if (request.skip_signing) {
    auto bound = envelope_capacity(record.pub_key.size(), 0, serialized->size(), target_len, 0, 0, hop_len);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return write_envelope(
        {.pub_key = record.pub_key, .sig = {}, .data = *serialized, .target = target, .ttl = ttl, .circuit_hop = hop});
  }

  if (request.mode == Mode::Mined) {
    if (auto ok = block::check_mined_bytes(record, *serialized); !ok) return std::unexpected(std::move(ok.error()));
  } else {
    auto view = block::verify(*serialized);
    if (!view || !block::decode_express(*view))
      return std::unexpected(std::string("signed block does not contain valid proof-of-work"));
  }

  auto digest = common::Blake3::hash(*serialized);
  auto sig = asymmetric::sign(*request.signer, digest);
  std::optional<asymmetric::Signature> csig;
  if (request.command) csig = command_signature(*request.signer, digest, *request.command);

  auto bound = envelope_capacity(signer_text.size(), sig.size(), serialized->size(), target_len, csig ? 64 : 0,
                                           csig ? signer_text.size() : 0, hop_len);
  if (!bound) return std::unexpected(std::move(bound.error()));
  Fields fields{.pub_key = signer_text, .sig = sig, .data = *serialized, .target = target, .ttl = ttl, .circuit_hop = hop};
  if (csig) {
    fields.cmd = *request.command;
    fields.csig = std::span<const std::uint8_t>(*csig);
    fields.cpub = signer_text;
  }
  return write_envelope(fields);
}

common::Result<std::vector<std::uint8_t>, std::string> build_signed_raw(BuildRequest request) {
  request.mode = Mode::Raw;
  return build_signed(request);
}


common::Result<VerifiedEnvelope, std::string> verify_signature(const wire_envelope::EnvelopeView& envelope) {
  if (envelope.sig.size() != 64) return std::unexpected(std::string("Invalid signature length"));
  auto key = asymmetric::parse_verifying_key(envelope.pub_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto digest = common::Blake3::hash(envelope.data);
  auto ok = asymmetric::verify_signature(*key, digest, std::span<const std::uint8_t, 64>(envelope.sig.data(), 64));
  if (!ok) return std::unexpected(std::move(ok.error()));
  return VerifiedEnvelope(envelope, *key, digest);
}

common::Result<bool, std::string> check_command_binding(const VerifiedEnvelope& verified) {
  const auto& env = verified.envelope();
  // The command signer must be the envelope signer: a binding made with any other key would let
  // a third party re-bind a signed block to a command of its choice.
  auto verdict = asymmetric::check_command_signature(
      {.cmd = env.has_cmd ? std::optional<std::uint16_t>(env.cmd) : std::nullopt, .csig = env.csig, .cpub = env.cpub},
      verified.signing_key(), verified.data_digest());
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  return *verdict != asymmetric::CommandVerdict::Invalid;
}

namespace {

constexpr std::size_t kQuotedKeyBytes = 50;
constexpr std::size_t kSignatureLength = 64;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

common::Result<VerifiedView, std::string> verify_signed(std::span<const std::uint8_t> bytes, const VerifyOptions& options) {
  auto decoded = wire_envelope::decode_block(bytes);
  if (!decoded) return fail("Serializer error: " + decoded.error());
  const wire_envelope::EnvelopeView& env = *decoded;

  auto block = block::verify(env.data);
  if (!block) return fail(std::move(block.error()));

  if (block->pub_key() != std::optional<std::string_view>(env.pub_key))
    return fail("block author does not match envelope signer");

  // The text is the peer's: cut at a character boundary, then shown escaped so that no byte of it
  // can break a log line or pass for something else.
  if (auto key = asymmetric::parse_verifying_key(env.pub_key); !key) {
    auto shown = common::utf8::escape_untrusted(common::utf8::truncate(env.pub_key, kQuotedKeyBytes));
    return fail(fmt::format("Failed to parse public key '{}': {}", shown, key.error()));
  }
  if (env.sig.size() != kSignatureLength)
    return fail(fmt::format("Invalid signature length: expected {}, got {}", kSignatureLength, env.sig.size()));

  auto signed_by = verify_signature(env);
  if (!signed_by) return fail("Invalid envelope signature");

  auto bound = check_command_binding(*signed_by);
  if (!bound) return fail(std::move(bound.error()));
  if (!*bound) return fail("command signature is missing, invalid, or unexpected");

  VerifiedView verified{.envelope = env, .block = *block, .kind = env.has_cmd ? Kind::Command : Kind::Plain};
  if (options.before_proof) return verified;
  auto proof = block::check_proof(*block, options.required, options.limits);
  if (!proof || !*proof) return fail("signed block does not contain valid proof-of-work");
  return verified;
}

ReceivedEnvelope into_received(const VerifiedView& view) {
  return ReceivedEnvelope{.view = view, .verified = true, .kind = view.kind};
}

common::Result<wire_envelope::OwnedEnvelope, std::string> decode_owned(std::span<const std::uint8_t> bytes, bool plain) {
  if (plain) return wire_envelope::decode_owned_plain(bytes);
  auto verified = verify_signed(bytes);
  if (!verified) return std::unexpected(std::move(verified.error()));
  wire_envelope::OwnedEnvelope owned = verified->envelope.to_owned();
  owned.pow_verdict = wire_envelope::PowVerdict::Valid;
  return owned;
}

}  // namespace relay_lib::schema::envelope
