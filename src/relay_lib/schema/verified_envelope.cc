/*
 * Runs a received envelope through a fixed chain of checks and returns a view of it, or the text
 * of the first check that failed. Signature checks come before the proof of work, and a caller can
 * stop just short of the proof and do that step itself. Later steps rely on earlier ones, so the
 * order matters.
 */
#include "relay_lib/schema/verified_envelope.h"

#include <fmt/format.h>

#include "common/result.h"
#include "common/utf8.h"
#include "relay_lib/schema/envelope_signature.h"

namespace relay_lib::schema::envelope {
namespace {

namespace asymmetric = crypto::asymmetric;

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

  // Compared as optionals, so a block without an author doesn't match and is refused here as well.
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

  // The outer result fails when the command fields can't be read; the inner value is false when
  // they were read but the binding doesn't hold.
  auto bound = check_command_binding(*signed_by);
  if (!bound) return fail(std::move(bound.error()));
  if (!*bound) return fail("command signature is missing, invalid, or unexpected");

  VerifiedView verified{.envelope = env, .block = *block, .kind = env.has_cmd ? Kind::Command : Kind::Plain};
  // The view doesn't record that the proof was skipped, so a caller that sets this option has to
  // run block::check_proof itself.
  if (options.before_proof) return verified;
  auto proof = block::check_proof(*block, options.required, options.limits);
  if (!proof || !*proof) return fail("signed block does not contain valid proof-of-work");
  return verified;
}

// Marks the envelope as verified without testing anything, so the view must come from
// verify_signed. The copy still borrows the received bytes.
ReceivedEnvelope into_received(const VerifiedView& view) {
  return ReceivedEnvelope{.view = view, .verified = true, .kind = view.kind};
}

}  // namespace relay_lib::schema::envelope
