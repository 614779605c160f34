/*
 * Builds and checks the handshake that gives two identities a shared session. The owner's
 * establish makes a certificate, hashes it into the transcript digest, derives keys from an X25519
 * agreement salted with that digest, and adds a confirmation tag and a signature. The recipient's
 * accept compares the certificate with its pending offer, checks the signature, repeats the
 * derivation from its own side and compares tags. Both sides share derive_keys and confirmation,
 * so a change to either affects both ends at once.
 */
#include "relay_lib/crypto/asymmetric/session_authentication/establishment.h"

#include <openssl/curve25519.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/mem.h>

#include <algorithm>

#include "common/blake3.h"
#include "common/random.h"
#include "common/result.h"
#include "flatbuf/builder.h"
#include "flatbuf/table_reader.h"
#include "flatbuf/verifier.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "session_authentication_generated.h"
#include "session_authentication_tables.h"

namespace relay_lib::crypto::asymmetric::session_authentication {
namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
namespace builder = flatbuf::builder;
namespace {

using EKind = EncryptionError::Kind;
using SKind = SessionEstablishmentError::Kind;
using EstablishmentTable = schema::generated::tables::SessionEstablishment;
using CertificateTable = schema::generated::tables::SessionCertificate;

// HKDF label of the session-authentication MAC key, the same at every node; the AES key is the
// payload key of the payload encryption.
constexpr std::string_view kMacKeyLabel = "vantorlink session authentication mac v1";
// Pins the length, so a slip that adds or drops a character stops the build; a different label
// would give peers different MAC keys and every confirmation would fail.
static_assert(kMacKeyLabel.size() == 40);

// Written into each certificate, and so covered by both the signature and the transcript digest.
constexpr std::uint8_t kNetworkVersion[] = {0x00, 0x01, 0xA8};

std::unexpected<SessionEstablishmentError> fail(SKind kind) { return std::unexpected(SessionEstablishmentError{.kind = kind}); }

// Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides; its running
// time does not depend on where the contents differ.
bool equal_secret(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Table fields arrive with whatever length the sender chose, so the size is checked before copying
// into the fixed array; on false, out is untouched.
bool copy32(std::span<const std::uint8_t> in, Bytes32& out) {
  if (in.size() != 32) return false;
  std::ranges::copy(in, out.begin());
  return true;
}

bool hkdf(Bytes32& out, const Bytes32& secret, std::span<const std::uint8_t> salt, std::string_view info) {
  return HKDF(out.data(), out.size(), EVP_sha256(), secret.data(), secret.size(), salt.data(), salt.size(),
              reinterpret_cast<const std::uint8_t*>(info.data()), info.size()) == 1;
}

}  // namespace

// Each copy of the keys wipes itself, so temporaries and early returns leave no key behind in
// their own storage.
SessionKeys::~SessionKeys() {
  common::random::wipe(aes_key);
  common::random::wipe(mac_key);
}

// The owner is always the first route entry and the recipient is the entry after the hop. With
// route A, B, C, hop 0 pairs A with B, hop 1 pairs A with C, and hop 2 is refused for want of a
// recipient.
common::Result<SessionContext, std::string> hop_context(std::span<const std::string> route, std::string_view circuit_id,
                                                       std::uint64_t binding_u64, std::uint32_t binding_u32,
                                                       std::size_t hop_index) {
  if (route.empty()) return std::unexpected(std::string("Missing session owner"));
  if (hop_index + 1 >= route.size()) return std::unexpected(std::string("Missing session recipient"));
  // Keeps the cast to 16 bits below lossless. It also stops the largest size_t value, whose + 1
  // wraps to 0 and slips past the previous check.
  if (hop_index >= 65'536) return std::unexpected(std::string("Session hop index exceeds protocol range"));
  namespace gen = relay_lib::schema::generated;
  flatbuffers::FlatBufferBuilder fbb;
  // FlatBuffers needs strings and vectors finished before the table that refers to them. The
  // digest covers the serialized bytes, so reordering these calls changes it even when the values
  // stay the same.
  auto owner = builder::string(fbb, route.front());
  auto recipient = builder::string(fbb, route[hop_index + 1]);
  auto circuit = builder::string(fbb, circuit_id);
  std::vector<flatbuffers::Offset<flatbuffers::String>> entries;
  entries.reserve(route.size());
  for (const auto& e : route) entries.push_back(builder::string(fbb, e));
  auto path = fbb.CreateVector(entries);
  fbb.Finish(gen::CreateHopContext(fbb, owner, recipient, circuit, binding_u64, static_cast<std::uint16_t>(hop_index), path,
                                   binding_u32));
  return SessionContext{.role = 1, .digest = common::Blake3::hash(std::span(fbb.GetBufferPointer(), fbb.GetSize()))};
}

// The salt enters the MAC key only; the AES key depends on the shared secret alone.
common::Result<SessionKeys, EncryptionError> derive_keys(const Bytes32& shared_secret, const Bytes32& salt) {
  auto aes_key = asymmetric::payload_key_from_shared(shared_secret);
  if (!aes_key) return std::unexpected(aes_key.error());
  SessionKeys keys;
  keys.aes_key = *aes_key;
  common::random::wipe(*aes_key);
  if (!hkdf(keys.mac_key, shared_secret, salt, kMacKeyLabel)) return std::unexpected(EncryptionError{EKind::KeyDerivationFailed});
  return keys;
}

std::array<std::uint8_t, 160> confirmation_input(std::uint8_t role, Purpose purpose, const Bytes32& transcript_digest,
                                                 const Bytes32& session_id) {
  // Layout: version in bytes 0 and 1, role in 2, purpose in 3, digest in 4 to 35, session
  // identifier in 36 to 67. The rest stays zero except byte 157.
  std::array<std::uint8_t, 160> in{};
  in[0] = 1;  // input version, little-endian
  in[2] = role;
  in[3] = static_cast<std::uint8_t>(purpose);
  std::ranges::copy(transcript_digest, in.begin() + 4);
  std::ranges::copy(session_id, in.begin() + 36);
  in[157] = 1;  // the second 16-bit packet field is absent
  return in;
}

Bytes32 confirmation(const Bytes32& mac_key, std::uint8_t role, Purpose purpose, const Bytes32& transcript_digest,
                     const Bytes32& session_id) {
  // The purpose byte separates the two directions, so the owner's tag cannot be sent back as the
  // recipient's.
  return common::Blake3::keyed_hash(mac_key, confirmation_input(role, purpose, transcript_digest, session_id));
}

common::Result<Establishment, SessionEstablishmentError> establish(const asymmetric::LocalSigningKey& owner,
                                                                  const asymmetric::IdentityKey& recipient, std::uint8_t role,
                                                                  const Bytes32& context, const Bytes32& challenge) {
  Establishment out;
  Bytes32 ephemeral_secret = common::random::bytes<32>();
  X25519_public_from_private(out.ephemeral.data(), ephemeral_secret.data());
  out.session_id = common::random::bytes<32>();

  namespace gen = relay_lib::schema::generated;
  {
    flatbuffers::FlatBufferBuilder fbb(kMaxCertificate);
    auto network = builder::bytes(fbb, kNetworkVersion);
    auto owner_key = builder::bytes(fbb, owner.identity().as_span());
    auto recipient_key = builder::bytes(fbb, recipient.as_span());
    auto ephemeral = builder::bytes(fbb, out.ephemeral);
    auto challenge_bytes = builder::bytes(fbb, challenge);
    auto session_id = builder::bytes(fbb, out.session_id);
    auto context_bytes = builder::bytes(fbb, context);
    gen::SessionCertificateBuilder b(fbb);
    b.add_context(context_bytes);
    b.add_session_id(session_id);
    b.add_challenge(challenge_bytes);
    b.add_ephemeral(ephemeral);
    b.add_recipient(recipient_key);
    b.add_owner(owner_key);
    b.add_network_version(network);
    // FlatBuffers leaves out a scalar equal to the default passed with it, so passing 0 makes sure
    // the 1 is written.
    fbb.AddElement<std::uint16_t>(gen::SessionCertificate::VT_VERSION, 1, 0);
    b.add_role(role);
    fbb.Finish(b.Finish());
    out.certificate = builder::finished(fbb);
  }
  // Hashes the finished bytes, which travel unchanged inside the message; the recipient hashes
  // what it received and never has to serialize the table again.
  out.transcript_digest = common::Blake3::hash(out.certificate);

  Bytes32 shared{};
  auto recipient_x = recipient.montgomery();
  // X25519 reports failure when the result is all zero, as with a low-order peer point; that
  // becomes NonContributoryKey instead of a predictable key.
  bool agreed = X25519(shared.data(), ephemeral_secret.data(), recipient_x.data()) == 1;
  // Wiped before the result is examined, so the failure path below leaves no secret either.
  common::random::wipe(ephemeral_secret);
  auto keys = agreed ? derive_keys(shared, out.transcript_digest)
                     : common::Result<SessionKeys, EncryptionError>(std::unexpected(EncryptionError{EKind::NonContributoryKey}));
  common::random::wipe(shared);
  if (!keys) return std::unexpected(SessionEstablishmentError{.kind = SKind::Cipher, .cipher = keys.error()});
  out.keys = *keys;
  out.owner_confirmation = confirmation(out.keys.mac_key, role, Purpose::OwnerConfirmation, out.transcript_digest, out.session_id);
  // Signs the certificate alone; the owner confirmation is bound to it through the digest and the
  // MAC key.
  auto signature = asymmetric::sign(owner, out.certificate);

  flatbuffers::FlatBufferBuilder fbb(kMaxEstablishment);
  auto cert = builder::bytes(fbb, out.certificate);
  auto sig = builder::bytes(fbb, signature);
  auto conf = builder::bytes(fbb, out.owner_confirmation);
  fbb.Finish(gen::CreateSessionEstablishment(fbb, cert, sig, conf));
  out.bytes = builder::finished(fbb);
  return out;
}

// Cheap checks on time, size and binding come before the signature and the key agreement. The
// table readers view message, which must stay alive during the call, while the returned session
// holds copies.
common::Result<InboundSession, SessionEstablishmentError> accept(const Offer& offer, const asymmetric::LocalSigningKey& local,
                                                                std::span<const std::uint8_t> message, const Clock& clock) {
  // The deadline itself already counts as expired.
  if (clock() >= offer.deadline) return fail(SKind::Expired);
  if (!equal_secret(local.identity().as_span(), offer.recipient)) return fail(SKind::BindingMismatch);
  if (message.size() > kMaxEstablishment) return fail(SKind::EstablishmentTooLarge);
  // The structure is verified before any accessor follows an offset in received bytes; the
  // certificate is a buffer of its own and gets the same treatment below.
  auto root = verifier::verify_root(message, EstablishmentTable::kDescriptor, {});
  if (!root) return fail(SKind::MalformedEstablishment);
  EstablishmentTable establishment(table_reader::Table(message, *root));
  auto certificate = establishment.certificate();
  if (certificate.size() > kMaxCertificate) return fail(SKind::EstablishmentTooLarge);
  auto cert_root = verifier::verify_root(certificate, CertificateTable::kDescriptor, {});
  if (!cert_root) return fail(SKind::MalformedEstablishment);
  CertificateTable cert(table_reader::Table(certificate, *cert_root));

  InboundSession s;
  s.role = cert.role();
  if (s.role != offer.role) return fail(SKind::BindingMismatch);
  // A field of the wrong length is reported as a binding mismatch here, whereas the fields with no
  // counterpart in the offer are reported as malformed further down.
  if (!copy32(cert.owner(), s.owner) || !equal_secret(s.owner, offer.owner)) return fail(SKind::BindingMismatch);
  if (!copy32(cert.recipient(), s.recipient) || !equal_secret(s.recipient, offer.recipient))
    return fail(SKind::BindingMismatch);
  if (!copy32(cert.challenge(), s.challenge) || !equal_secret(s.challenge, offer.challenge))
    return fail(SKind::BindingMismatch);
  if (!copy32(cert.context(), s.context) || !equal_secret(s.context, offer.context)) return fail(SKind::BindingMismatch);

  auto signature = establishment.signature();
  Bytes32 owner_confirmation;
  // The 64-byte test is also what makes the fixed-size span over the signature valid below.
  if (!copy32(cert.ephemeral(), s.ephemeral) || !copy32(cert.session_id(), s.session_id) ||
      signature.size() != 64 || !copy32(establishment.owner_confirmation(), owner_confirmation))
    return fail(SKind::MalformedEstablishment);

  // Matching the offer does not prove that these bytes are a curve point, so the key can still be
  // refused here.
  auto owner_key = asymmetric::verifying_key_from_bytes(s.owner);
  if (!owner_key ||
      !asymmetric::signature_is_valid(*owner_key, certificate, std::span<const std::uint8_t, 64>(signature.data(), 64)))
    return fail(SKind::InvalidCertificate);

  // The owner agreed with the Montgomery form of this identity's public key, so the secret has to
  // come from the same signing key to reach the same shared value.
  auto static_secret = asymmetric::x25519_secret_from_signing_key(local);
  Bytes32 shared{};
  bool agreed = X25519(shared.data(), static_secret.data(), s.ephemeral.data()) == 1;
  common::random::wipe(static_secret);
  s.transcript_digest = common::Blake3::hash(certificate);
  auto keys = agreed ? derive_keys(shared, s.transcript_digest)
                     : common::Result<SessionKeys, EncryptionError>(std::unexpected(EncryptionError{EKind::NonContributoryKey}));
  common::random::wipe(shared);
  if (!keys) return std::unexpected(SessionEstablishmentError{.kind = SKind::Cipher, .cipher = keys.error()});
  s.keys = *keys;
  auto cipher = asymmetric::PayloadCipher::from_key(s.keys.aes_key);
  if (!cipher) return std::unexpected(SessionEstablishmentError{.kind = SKind::Cipher, .cipher = cipher.error()});
  s.cipher = std::make_shared<const asymmetric::PayloadCipher>(std::move(*cipher));

  // A matching tag shows that the sender derived the same MAC key for this transcript and session
  // identifier; only then is the recipient's own tag made.
  auto expected = confirmation(s.keys.mac_key, s.role, Purpose::OwnerConfirmation, s.transcript_digest, s.session_id);
  if (!equal_secret(expected, owner_confirmation)) return fail(SKind::AuthenticationFailed);
  s.recipient_confirmation =
      confirmation(s.keys.mac_key, s.role, Purpose::RecipientConfirmation, s.transcript_digest, s.session_id);
  // The clock is read again because the deadline may have passed during the work above.
  if (clock() >= offer.deadline) return fail(SKind::Expired);
  s.deadline = offer.deadline;
  return s;
}

}  // namespace relay_lib::crypto::asymmetric::session_authentication
