// The signature checks of a plain envelope: the author's signature over the block it carries,
// then the command binding, which must be made with that same key.
//
//   auto verified = envelope::verify_signature(view);          // sig, pub_key and the signature
//   if (!verified) drop(verified.error());
//   auto bound = envelope::check_command_binding(*verified);    // false: a forged or stray binding
#pragma once

#include <string>

#include "common/blake3.h"
#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/wire_envelope.h"

namespace relay_lib::schema::envelope {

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

}  // namespace relay_lib::schema::envelope
