// The one check a received plain envelope passes before anything in it is used: decoded with its
// block, its block's author the envelope's signer, the envelope signature, the command binding,
// then the block's proof of work, gated by its declared difficulty before any hashing.
//
//   auto verified = envelope::verify_signed(bytes);   // or with {.required = difficulty}
//   if (!verified) drop(verified.error());             // the first failing check's text
//   else if (verified->kind == envelope::Kind::Command) handle(verified->envelope.cmd);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "relay_lib/pow/difficulty.h"
#include "relay_lib/pow/policy.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/wire_envelope.h"

namespace relay_lib::schema::envelope {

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

}  // namespace relay_lib::schema::envelope
