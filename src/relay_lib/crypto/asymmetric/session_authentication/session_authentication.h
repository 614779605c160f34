// Authenticated sessions between a local identity (the owner) and one responder (a relay hop of a
// circuit, or a peer): the shared `LiveSession` record, its establishment from the responder's
// challenge, and the tags and replay window that authenticate every packet of the session.
//
//   auto pending = session_authentication::build_signed_challenge(key, relay, binding, challenge, lifetime);
//   send(pending->establishment);
//   auto live = session_authentication::check_state(std::move(*pending), confirmation);   // the LiveSession
//   auto proof = session_authentication::authenticate_packet(**live, sequence, fields);
//
// A LiveSession never changes after establishment except for its counters (atomic, only rising)
// and, in the responder form, its replay state (under its own lock).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/instant.h"
#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/crypto/errors.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/crypto/asymmetric/session_authentication/establishment.h"

namespace relay_lib::crypto::asymmetric::session_authentication {

using Bytes32 = std::array<std::uint8_t, 32>;

// A session stays usable for sequences 0 to kMaxSequence (4,194,304 uses).
inline constexpr std::uint64_t kMaxSequence = asymmetric::kMaxSequence;
inline constexpr std::uint64_t kSequenceLimit = kMaxSequence + 1;
inline constexpr std::uint64_t kReplayWindow = 16'384;

// Role 1: a circuit hop; role 0: a peer session. The context says what the session is for.
struct SessionBinding {
  std::uint8_t role = 0;
  Bytes32 context{};
  friend bool operator==(const SessionBinding&, const SessionBinding&) = default;
};

struct ResponderState;  // the responder form's retirement token and replay window

class LiveSession {
 public:
  // The initiator form (use counter at 0).
  LiveSession(asymmetric::PreparedSender sender, common::Instant deadline, const Bytes32& session_id,
              const asymmetric::IdentityKey& owner, const asymmetric::IdentityKey& recipient,
              const Bytes32& transcript_digest, const Bytes32& mac_key, const SessionBinding& binding);
  // The responder form: a replay window and a retirement token instead of the use counter.
  static std::shared_ptr<LiveSession> responder(asymmetric::PreparedSender sender, common::Instant deadline,
                                                const Bytes32& session_id, const asymmetric::IdentityKey& owner,
                                                const asymmetric::IdentityKey& recipient, const Bytes32& transcript_digest,
                                                const Bytes32& mac_key, const SessionBinding& binding);
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // The payload nonce source (a counter), the ephemeral public key and the payload cipher.
  const asymmetric::PreparedSender& sender() const { return sender_; }
  common::Instant deadline() const { return deadline_; }
  const Bytes32& session_id() const { return session_id_; }
  const asymmetric::IdentityKey& owner() const { return owner_; }
  const asymmetric::IdentityKey& recipient() const { return recipient_; }
  const Bytes32& transcript_digest() const { return transcript_digest_; }
  const Bytes32& mac_key() const { return mac_key_; }
  const SessionBinding& binding() const { return binding_; }

  // Initiator form: each routed envelope takes the next value as its sequence number.
  std::atomic<std::uint64_t>& uses() const { return uses_; }
  // True while the use counter is at most kMaxSequence and `now` is before the deadline.
  bool is_fresh(common::Instant now) const;
  bool is_fresh() const { return is_fresh(common::Instant::now()); }

  // Responder form only (null for the initiator form).
  ResponderState* responder_state() const { return responder_.get(); }

 private:
  asymmetric::PreparedSender sender_;
  common::Instant deadline_;
  Bytes32 session_id_;
  asymmetric::IdentityKey owner_;
  asymmetric::IdentityKey recipient_;
  Bytes32 transcript_digest_;
  Bytes32 mac_key_;
  SessionBinding binding_;
  mutable std::atomic<std::uint64_t> uses_{0};
  std::unique_ptr<ResponderState> responder_;
};

using relay_lib::crypto::errors::SessionEstablishmentError;

// The process-wide context of peer sessions (the BLAKE3 digest of a fixed label, computed on
// first use) and the binding of every peer session: role 0 with that context.
const Bytes32& peer_session_context();
SessionBinding peer_session_binding();

// ---- Establishment (the owner's side) ----

struct PendingSession {
  std::shared_ptr<LiveSession> session;    // not usable before check_state confirms it
  std::vector<std::uint8_t> establishment;  // the SessionEstablishment bytes for the responder
};

// Answers a responder's challenge: InvalidLifetime for a zero lifetime or a deadline the clock
// cannot represent (checked before anything else is done), Cipher when the key agreement fails
// (a small-order recipient key gives "Encryption key exchange is noncontributory").
common::Result<PendingSession, SessionEstablishmentError> build_signed_challenge(
    const std::shared_ptr<const asymmetric::LocalSigningKey>& owner, const asymmetric::IdentityKey& recipient,
    const SessionBinding& binding, const Bytes32& challenge, common::Duration lifetime,
    const common::MonotonicClock& clock = common::Instant::now);

// Confirms a pending session with the responder's 32-byte confirmation: Expired at or after the
// deadline (the confirmation is not examined), AuthenticationFailed when it does not match.
// The pending session is consumed either way.
common::Result<std::shared_ptr<LiveSession>, SessionEstablishmentError> check_state(
    PendingSession pending, std::span<const std::uint8_t, 32> confirmation,
    const common::MonotonicClock& clock = common::Instant::now);

// ---- The responder's side ----

struct AcceptedSession {
  std::shared_ptr<LiveSession> session;  // the responder form; its deadline is the offer's
  Bytes32 confirmation{};                // sent back to the owner
};
// Verifies an establishment against the pending offer (`accept`), into the shared session record.
common::Result<AcceptedSession, SessionEstablishmentError> accept_establishment(
    const Offer& offer, const asymmetric::LocalSigningKey& local,
    std::span<const std::uint8_t> establishment, const common::MonotonicClock& clock = common::Instant::now);

// Retires a responder-form session: later packets are refused with Retired, and waiters on its
// retirement are woken. ReplayStateUnavailable for an initiator-form session.
common::Result<void, SessionEstablishmentError> retire(const LiveSession& session);
bool is_retired(const LiveSession& session);

// The target when it names the session's recipient exactly (43 characters of URL-safe Base64
// without padding); otherwise "Session recipient does not match target identity".
common::Result<std::string, std::string> check_session_recipient(std::string_view target, const LiveSession& session);

// ---- Packet authentication ----

// The fields of one packet that its tag covers; absent optional values count as zeros.
struct PacketAuthenticationFields {
  std::optional<std::uint32_t> value32;
  std::optional<std::uint16_t> value16;
  std::optional<std::uint16_t> second16;
  Bytes32 binding{};
  std::optional<Bytes32> value_bytes;
};

struct SessionProof {
  Bytes32 session_id{};
  Bytes32 tag{};
  std::uint64_t sequence = 0;
  friend bool operator==(const SessionProof&, const SessionProof&) = default;
};

// The fixed 160-byte input of a tag (integers little-endian).
std::array<std::uint8_t, 160> authentication_input(const LiveSession& session, std::uint64_t sequence,
                                                   const PacketAuthenticationFields* fields, Purpose purpose);
// BLAKE3 keyed by the session's MAC key over that input. For packets (purpose 0) the fields must
// suit the role: a peer session (role 0) carries neither the second 16-bit value nor the 32-byte
// value, any other role both; otherwise BindingMismatch.
common::Result<Bytes32, SessionEstablishmentError> compute_tag(const LiveSession& session, std::uint64_t sequence,
                                                              const PacketAuthenticationFields* fields, Purpose purpose);
common::Result<SessionProof, SessionEstablishmentError> authenticate_packet(const LiveSession& session,
                                                                           std::uint64_t sequence,
                                                                           const PacketAuthenticationFields* fields);

struct HopAuthentication {
  std::shared_ptr<const LiveSession> session;
  std::uint64_t sequence = 0;
  std::uint16_t value16 = 0;
  Bytes32 value_bytes{};
};
// One hop's proof over `binding`, or the failure's display text.
common::Result<SessionProof, std::string> authenticate_hop(const HopAuthentication& hop, const Bytes32& binding);
// One proof per hop, in order; the first failure's display text.
common::Result<std::vector<SessionProof>, std::string> authenticate_hops(std::span<const HopAuthentication> hops,
                                                                        const Bytes32& binding);

// Checks an incoming proof in order: expiry, session id, sequence bound, replay window, tag
// (compared in constant time). Records nothing: the caller commits the sequence number once it
// accepted the packet (replay::check_and_set). The sequence number on success.
common::Result<std::uint64_t, SessionEstablishmentError> verify_packet(const LiveSession& session,
                                                                      const SessionProof& proof,
                                                                      const PacketAuthenticationFields* fields,
                                                                      const common::MonotonicClock& clock = common::Instant::now);
// Retired, or Replay for a number more than 16,383 below the highest accepted or already seen.
common::Result<void, SessionEstablishmentError> check_replay(const LiveSession& session, std::uint64_t sequence);

namespace replay {
// The check of check_replay and the recording of the number, in one hold of the replay lock.
common::Result<void, SessionEstablishmentError> check_and_set(const LiveSession& session, std::uint64_t sequence);
}  // namespace replay

// A received live frame: before the session's deadline its sequence number is committed to the
// replay window and the payload handed back; otherwise Expired. The session handle is released
// in every case.
common::Result<std::vector<std::uint8_t>, SessionEstablishmentError> commit_live_frame(
    std::vector<std::uint8_t> payload, std::shared_ptr<const LiveSession> session, std::uint64_t sequence,
    const common::MonotonicClock& clock = common::Instant::now);

// The largest sealed payload of a session packet: the largest plaintext a counter-mode sender
// seals, with its sealing overhead (524,348 bytes).
inline constexpr std::size_t kMaxSealedPayload = asymmetric::kCounterModeMaxPlaintext + asymmetric::kSealOverhead;

// A peer session's payload opened by its recipient with its identity key: a ciphertext longer
// than kMaxSealedPayload is refused without decrypting ("Encrypted payload exceeds the supported
// size"); otherwise the plaintext, or the decryption's text.
common::Result<std::vector<std::uint8_t>, std::string> decrypt_payload(const asymmetric::LocalSigningKey& recipient,
                                                                      std::span<const std::uint8_t> ciphertext);
// decrypt_payload for a payload that came over `session`, with the same outcome: at a session's
// responder (the recipient named by `recipient`) the session's payload key is the one that
// decrypt_payload derives for the owner's session ephemeral key, so a payload sealed under that
// key opens with it, with no key agreement per payload; any other is opened by decrypt_payload.
common::Result<std::vector<std::uint8_t>, std::string> decrypt_session_payload(const LiveSession& session,
                                                                              const asymmetric::LocalSigningKey& recipient,
                                                                              std::span<const std::uint8_t> ciphertext);

}  // namespace relay_lib::crypto::asymmetric::session_authentication
