// Circuit session authentication: the per-hop session context, the session keys derived from
// an X25519 shared secret, the confirmation tags over the fixed 160-byte input, the owner's
// signed certificate (`SessionEstablishment`) and the recipient's acceptance of it.
//
//   auto context = session_authentication::hop_context(route, circuit_id, 0, 0, hop);
//   auto sent = session_authentication::establish(owner_key, recipient, role, context->digest, challenge);
//   auto session = session_authentication::accept(offer, recipient_key, sent->bytes, clock);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/instant.h"
#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/crypto/errors.h"
#include "relay_lib/crypto/payload_encryption.h"

namespace relay_lib::crypto::asymmetric::session_authentication {

using Bytes32 = std::array<std::uint8_t, 32>;
using relay_lib::crypto::errors::EncryptionError;
using relay_lib::crypto::errors::SessionEstablishmentError;

inline constexpr std::size_t kMaxEstablishment = 2'048;
inline constexpr std::size_t kMaxCertificate = 1'024;

// The context of one hop: role 1 and the digest of the hop context table.
struct SessionContext {
  std::uint8_t role = 1;
  Bytes32 digest{};
};
common::Result<SessionContext, std::string> hop_context(std::span<const std::string> route, std::string_view circuit_id,
                                                       std::uint64_t binding_u64, std::uint32_t binding_u32,
                                                       std::size_t hop_index);

struct SessionKeys {
  Bytes32 aes_key{};
  Bytes32 mac_key{};
  ~SessionKeys();
};
common::Result<SessionKeys, EncryptionError> derive_keys(const Bytes32& shared_secret, const Bytes32& salt);

// The fixed 160-byte input of a session's authentication tags, with the fields of a confirmation.
enum class Purpose : std::uint8_t { Packet = 0, OwnerConfirmation = 1, RecipientConfirmation = 2 };
std::array<std::uint8_t, 160> confirmation_input(std::uint8_t role, Purpose purpose, const Bytes32& transcript_digest,
                                                 const Bytes32& session_id);
// The keyed BLAKE3 hash of that input under the MAC key.
Bytes32 confirmation(const Bytes32& mac_key, std::uint8_t role, Purpose purpose, const Bytes32& transcript_digest,
                     const Bytes32& session_id);

// What the owner sends, with what it keeps of the session.
struct Establishment {
  std::vector<std::uint8_t> bytes;  // the SessionEstablishment buffer
  std::vector<std::uint8_t> certificate;
  Bytes32 session_id{};
  Bytes32 transcript_digest{};
  Bytes32 ephemeral{};
  SessionKeys keys;
  Bytes32 owner_confirmation{};
};
// The owner's side: a fresh ephemeral key and session identifier, the certificate, the keys, the
// owner confirmation and the signature.
common::Result<Establishment, SessionEstablishmentError> establish(const crypto::asymmetric::LocalSigningKey& owner,
                                                                  const crypto::asymmetric::IdentityKey& recipient,
                                                                  std::uint8_t role, const Bytes32& context,
                                                                  const Bytes32& challenge);

// The monotonic clock: deadlines of sessions never follow changes of the wall clock.
using Clock = common::MonotonicClock;

// The recipient's pending offer.
struct Offer {
  common::Instant deadline;
  Bytes32 owner{};
  Bytes32 recipient{};
  Bytes32 challenge{};
  std::uint8_t role = 0;
  Bytes32 context{};
};

// The established inbound session.
struct InboundSession {
  SessionKeys keys;
  // AES-256-GCM keyed with `keys.aes_key`, for the session's payloads.
  std::shared_ptr<const crypto::asymmetric::PayloadCipher> cipher;
  Bytes32 session_id{};
  Bytes32 challenge{};
  Bytes32 context{};
  std::uint8_t role = 0;
  Bytes32 ephemeral{};
  Bytes32 owner{};
  Bytes32 recipient{};
  Bytes32 transcript_digest{};
  common::Instant deadline;
  Bytes32 recipient_confirmation{};
  std::array<std::uint8_t, 2'048> replay_window{};
  std::uint64_t uses = 0;
};

common::Result<InboundSession, SessionEstablishmentError> accept(const Offer& offer,
                                                                const crypto::asymmetric::LocalSigningKey& local,
                                                                std::span<const std::uint8_t> message, const Clock& clock);

}  // namespace relay_lib::crypto::asymmetric::session_authentication
