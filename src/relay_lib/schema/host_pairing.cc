/*
 * Checks a pairing challenge and writes it as a VLHP frame if the rules hold. `encode` runs
 * `validate` itself, so a caller need not do so first, and it uses a builder of its own for each
 * call.
 */
#include "relay_lib/schema/host_pairing.h"

#include <algorithm>

#include "common/utf8.h"
#include "flatbuf/builder.h"
#include "flatbuf/verifier.h"
#include "host_pairing_generated.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace relay_lib::schema::host_pairing {
namespace {

// Counted in code points: 64 four-byte characters (256 bytes) still fit.
constexpr std::size_t kMaxDisplayName = 64;

}  // namespace

bool validate(const Input& in) {
  if (!in.pin.empty() && (in.pin.size() != 4 || !std::ranges::all_of(in.pin, [](char c) { return c >= '0' && c <= '9'; })))
    return false;
  if (std::ranges::all_of(in.registration_id, [](std::uint8_t b) { return b == 0; })) return false;
  auto chars = common::utf8::code_points(in.display_name);
  if (!chars || chars->empty() || chars->size() > kMaxDisplayName ||
      std::ranges::any_of(*chars, common::utf8::is_control))
    return false;
  // Only zero is refused; the time is not compared with a clock.
  if (in.expires_at == 0) return false;
  return crypto::asymmetric::parse_verifying_key(in.host_identity).has_value();
}

std::optional<std::vector<std::uint8_t>> encode(const Input& in) {
  if (!validate(in)) return std::nullopt;
  // `validate` has just parsed this same text, so the key is present and is used below without
  // another test.
  auto key = crypto::asymmetric::parse_verifying_key(in.host_identity);
  namespace gen = relay_lib::schema::generated;
  namespace builder = flatbuf::builder;
  flatbuffers::FlatBufferBuilder fbb;
  auto registration = builder::bytes(fbb, in.registration_id);
  // Writes the parsed key's bytes, not the identity text, so spellings that parse to the same key
  // give the same field.
  auto identity = builder::bytes(fbb, key->as_span());
  auto receipt = builder::bytes(fbb, in.receipt_digest);
  auto name = builder::string(fbb, in.display_name);
  auto pin = builder::string(fbb, in.pin);
  fbb.Finish(gen::CreateHostPairingMessage(fbb, registration, identity, receipt, name, in.expires_at, pin),
             gen::HostPairingMessageIdentifier());
  return builder::finished(fbb);
}

bool has_identifier(std::span<const std::uint8_t> bytes) { return flatbuf::verifier::has_identifier(bytes, "VLHP"); }

}  // namespace relay_lib::schema::host_pairing
