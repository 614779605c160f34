/*
 * Builds both ends of an authenticated session and then tags, checks and opens the packets sent
 * over it. The owner gets a pending session from build_signed_challenge and must pass it through
 * check_state before use; the responder gets its session from accept_establishment. Both forms
 * share one record, and tags on either side come from compute_tag over a fixed input keyed by the
 * session's MAC key. An incoming packet goes through verify_packet, which leaves the replay window
 * as it was, and its number is recorded afterwards by replay::check_and_set or commit_live_frame.
 */
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"

#include <openssl/mem.h>

#include <algorithm>
#include <mutex>

#include "common/blake3.h"
#include "common/random.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "relay_lib/crypto/asymmetric/session_authentication/live_session_wait.h"

namespace relay_lib::crypto::asymmetric::session_authentication {

// Exists for responder sessions alone; a null pointer to it is how the functions below recognise
// the initiator form. The mutex guards highest, window and retired, while the token is used
// without it.
struct ResponderState {
  mutable std::mutex mutex;
  // Empty until the first number is committed, so that number passes whatever its value, 0
  // included.
  std::optional<std::uint64_t> highest;
  // One bit per sequence number, 2,048 bytes in all, used as a ring: number n lives in slot n %
  // 16,384, so n and n + 16,384 share a bit.
  std::array<std::uint8_t, kReplayWindow / 8> window{};
  bool retired = false;
  common::rt::CancellationToken retirement;

  // Taking n % 8 without reducing n first is right because the window size is a multiple of 8. For
  // n = 16,389 the slot is 5, which is byte 0, bit 5.
  bool bit(std::uint64_t n) const { return (window[(n % kReplayWindow) / 8] >> (n % 8)) & 1; }
  void set_bit(std::uint64_t n, bool on) {
    auto& byte = window[(n % kReplayWindow) / 8];
    auto mask = static_cast<std::uint8_t>(1u << (n % 8));
    byte = on ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
  }
  // The window check, the lock held.
  common::Result<void, SessionEstablishmentError> check(std::uint64_t n) const {
    if (retired) return std::unexpected(SessionEstablishmentError{.kind = SessionEstablishmentError::Kind::Retired});
    // Distance is tested before the bit, since the slot of a number that far back now belongs to a
    // newer one. With highest at 20,000, number 3,616 is 16,384 behind and refused outright, while
    // 3,617 is 16,383 behind and its bit decides. Numbers above highest skip both tests.
    if (highest && n <= *highest && (*highest - n >= kReplayWindow || bit(n)))
      return std::unexpected(SessionEstablishmentError{.kind = SessionEstablishmentError::Kind::Replay});
    return {};
  }
};

namespace {

using Kind = SessionEstablishmentError::Kind;

// The fixed label of the peer-session context, the same at every node (34 bytes).
constexpr std::string_view kPeerSessionContextLabel = "vantorlink peer session context v1";
// Pins the length but not the text: an edit of equal length still compiles, yet gives a different
// digest and so a different peer session context.
static_assert(kPeerSessionContextLabel.size() == 34);

std::unexpected<SessionEstablishmentError> fail(Kind kind) { return std::unexpected(SessionEstablishmentError{.kind = kind}); }

// Writes the low byte first whatever the host's byte order: a 16-bit 0x1234 at 114 puts 0x34 in
// byte 114 and 0x12 in byte 115. The offset is not checked, so at + sizeof(T) must stay within
// 160.
template <typename T>
void put_le(std::array<std::uint8_t, 160>& in, std::size_t at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) in[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The comparison takes the same time wherever the first difference lies, so timing does not tell
// how much of a tag matched.
bool equal_tags(const Bytes32& a, std::span<const std::uint8_t, 32> b) { return CRYPTO_memcmp(a.data(), b.data(), 32) == 0; }

// Gives writable state from a const session, because the constness of a unique_ptr does not extend
// to what it points at. That lets retire and check_and_set work through shared_ptr<const
// LiveSession>.
ResponderState* replay_state(const LiveSession& session) { return session.responder_state(); }

}  // namespace

LiveSession::LiveSession(asymmetric::PreparedSender sender, common::Instant deadline, const Bytes32& session_id,
                         const asymmetric::IdentityKey& owner, const asymmetric::IdentityKey& recipient,
                         const Bytes32& transcript_digest, const Bytes32& mac_key, const SessionBinding& binding)
    : sender_(std::move(sender)), deadline_(deadline), session_id_(session_id), owner_(owner), recipient_(recipient),
      transcript_digest_(transcript_digest), mac_key_(mac_key), binding_(binding) {}

std::shared_ptr<LiveSession> LiveSession::responder(asymmetric::PreparedSender sender, common::Instant deadline,
                                                    const Bytes32& session_id, const asymmetric::IdentityKey& owner,
                                                    const asymmetric::IdentityKey& recipient,
                                                    const Bytes32& transcript_digest, const Bytes32& mac_key,
                                                    const SessionBinding& binding) {
  auto s = std::make_shared<LiveSession>(std::move(sender), deadline, session_id, owner, recipient, transcript_digest,
                                         mac_key, binding);
  // Attached before the pointer is handed out and not replaced later, so the form of a session can
  // be read without a lock.
  s->responder_ = std::make_unique<ResponderState>();
  return s;
}

// Defined here, where ResponderState is complete, as the unique_ptr member needs in order to
// delete it. The key is wiped when the last owner lets go, which includes sessions dropped by a
// failed check_state.
LiveSession::~LiveSession() { common::random::wipe(mac_key_); }

// Both limits are exact: a counter of 4,194,303 is still fresh and 4,194,304 is not, and a `now`
// equal to the deadline is too late. Retirement plays no part here.
bool LiveSession::is_fresh(common::Instant now) const { return uses_.load() <= kMaxSequence && now < deadline_; }

const Bytes32& peer_session_context() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // returned reference stays valid and constant.
  static const Bytes32 context = common::Blake3::hash(std::span(
      reinterpret_cast<const std::uint8_t*>(kPeerSessionContextLabel.data()), kPeerSessionContextLabel.size()));
  return context;
}

SessionBinding peer_session_binding() { return SessionBinding{.role = 0, .context = peer_session_context()}; }

common::Result<PendingSession, SessionEstablishmentError> build_signed_challenge(
    const std::shared_ptr<const asymmetric::LocalSigningKey>& owner, const asymmetric::IdentityKey& recipient,
    const SessionBinding& binding, const Bytes32& challenge, common::Duration lifetime, const common::MonotonicClock& clock) {
  if (lifetime.is_zero()) return fail(Kind::InvalidLifetime);
  // The deadline is fixed before the key agreement, so the time spent there and waiting for the
  // confirmation counts against the lifetime.
  auto deadline = clock().checked_add(lifetime);
  if (!deadline) return fail(Kind::InvalidLifetime);
  // A missing signing key is reported as BindingMismatch, after the lifetime checks; past this
  // line owner may be dereferenced.
  if (!owner) return fail(Kind::BindingMismatch);

  auto sent = establish(*owner, recipient, binding.role, binding.context, challenge);
  if (!sent) return std::unexpected(sent.error());
  auto cipher = asymmetric::PayloadCipher::from_key(sent->keys.aes_key);
  if (!cipher) return std::unexpected(SessionEstablishmentError{.kind = Kind::Cipher, .cipher = cipher.error()});
  // Counter nonces suit the owner, and accept_establishment relies on this choice when it gives
  // the responder random ones under the same key. The MAC key is copied into the session, which
  // does its own wiping.
  auto session = std::make_shared<LiveSession>(
      asymmetric::PreparedSender(asymmetric::NonceMode::Counter, sent->ephemeral, std::move(*cipher)), *deadline,
      sent->session_id, owner->identity(), recipient, sent->transcript_digest, sent->keys.mac_key, binding);
  return PendingSession{.session = std::move(session), .establishment = std::move(sent->bytes)};
}

common::Result<std::shared_ptr<LiveSession>, SessionEstablishmentError> check_state(
    PendingSession pending, std::span<const std::uint8_t, 32> confirmation, const common::MonotonicClock& clock) {
  pending.establishment = {};
  // Taking the session out of pending means a failed return drops this reference, so the caller
  // cannot retry with the same pending value.
  auto session = std::move(pending.session);
  // A null session, such as one already moved out, is reported as Expired too.
  if (!session || clock() >= session->deadline()) return fail(Kind::Expired);
  // The confirmation is a tag with sequence 0 and no packet fields. Its purpose differs from that
  // of packets, so the role check in compute_tag is skipped.
  auto expected = compute_tag(*session, 0, nullptr, Purpose::RecipientConfirmation);
  if (!expected || !equal_tags(*expected, confirmation)) return fail(Kind::AuthenticationFailed);
  return session;
}

common::Result<AcceptedSession, SessionEstablishmentError> accept_establishment(const Offer& offer,
                                                                                const asymmetric::LocalSigningKey& local,
                                                                                std::span<const std::uint8_t> establishment,
                                                                                const common::MonotonicClock& clock) {
  auto in = accept(offer, local, establishment, clock);
  if (!in) return std::unexpected(in.error());
  auto owner = asymmetric::verifying_key_from_bytes(in->owner);
  auto cipher = asymmetric::PayloadCipher::from_key(in->keys.aes_key);
  // The owner's key is judged before the cipher, so if both failed the caller sees
  // InvalidCertificate.
  if (!owner) return fail(Kind::InvalidCertificate);
  if (!cipher) return std::unexpected(SessionEstablishmentError{.kind = Kind::Cipher, .cipher = cipher.error()});
  // The owner seals with counter nonces under the same payload key, so the responder's own
  // payloads take random nonces and can never repeat one of the owner's.
  auto session = LiveSession::responder(
      asymmetric::PreparedSender(asymmetric::NonceMode::Random, in->ephemeral, std::move(*cipher)), in->deadline,
      in->session_id, *owner, local.identity(), in->transcript_digest, in->keys.mac_key,
      SessionBinding{.role = in->role, .context = in->context});
  return AcceptedSession{.session = std::move(session), .confirmation = in->recipient_confirmation};
}

common::Result<void, SessionEstablishmentError> retire(const LiveSession& session) {
  auto* state = replay_state(session);
  if (!state) return fail(Kind::ReplayStateUnavailable);
  {
    // The flag is set before the token is cancelled, so a waiter that wakes and calls is_retired
    // gets true. The lock is released first, so that waiter does not find it held by this call.
    // Retiring twice succeeds both times.
    std::lock_guard lock(state->mutex);
    state->retired = true;
  }
  state->retirement.cancel();
  return {};
}

std::optional<common::rt::CancellationToken> retirement_token(const LiveSession& session) {
  auto* state = replay_state(session);
  if (!state) return std::nullopt;
  // No lock is needed, as the token member is never reassigned after construction.
  return state->retirement;
}

bool is_retired(const LiveSession& session) {
  auto* state = replay_state(session);
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  return state->retired;
}

common::Result<std::string, std::string> check_session_recipient(std::string_view target, const LiveSession& session) {
  // The length test comes first, so a target of the wrong size is refused without encoding the
  // recipient's key.
  if (target.size() == 43 && target == asymmetric::encode_identity(session.recipient())) return std::string(target);
  return std::unexpected(std::string("Session recipient does not match target identity"));
}

std::array<std::uint8_t, 160> authentication_input(const LiveSession& session, std::uint64_t sequence,
                                                   const PacketAuthenticationFields* fields, Purpose purpose) {
  // The confirmations' input, then the packet's own fields over its zeros.
  auto in = confirmation_input(session.binding().role, purpose, session.transcript_digest(), session.session_id());
  // Layout from here: sequence at 72 to 79, binding at 80 to 111, value16 at 114, value32 at 120,
  // value_bytes at 125 to 156, second16 at 158. Both ends must build identical bytes, so moving a
  // field breaks tags between them.
  put_le(in, 72, sequence);
  if (!fields) return in;
  std::ranges::copy(fields->binding, in.begin() + 80);
  // The mark at 112 keeps a present zero apart from an absent value: value16 = 0 sets byte 112 to
  // 1, while no value leaves it as it was. Bytes 116 and 124 do the same for value32 and
  // value_bytes.
  if (fields->value16) {
    in[112] = 1;
    put_le(in, 114, *fields->value16);
  }
  if (fields->value32) {
    in[116] = 1;
    put_le(in, 120, *fields->value32);
  }
  if (fields->value_bytes) {
    in[124] = 1;
    std::ranges::copy(*fields->value_bytes, in.begin() + 125);
  }
  // This value has no presence mark; byte 157 stays 0. For packets, compute_tag ties its presence
  // to the role instead.
  if (fields->second16) {
    in[157] = 0;
    put_le(in, 158, *fields->second16);
  }
  return in;
}

common::Result<Bytes32, SessionEstablishmentError> compute_tag(const LiveSession& session, std::uint64_t sequence,
                                                              const PacketAuthenticationFields* fields, Purpose purpose) {
  if (purpose == Purpose::Packet) {
    bool second = fields && fields->second16;
    bool bytes = fields && fields->value_bytes;
    // Null fields count as carrying neither value, so they pass for role 0 and give
    // BindingMismatch for other roles.
    bool suits = session.binding().role == 0 ? (!second && !bytes) : (second && bytes);
    if (!suits) return fail(Kind::BindingMismatch);
  }
  return common::Blake3::keyed_hash(session.mac_key(), authentication_input(session, sequence, fields, purpose));
}

// The sequence number is used as given: the caller takes it from uses(), and this call does not
// advance the counter.
common::Result<SessionProof, SessionEstablishmentError> authenticate_packet(const LiveSession& session,
                                                                           std::uint64_t sequence,
                                                                           const PacketAuthenticationFields* fields) {
  auto tag = compute_tag(session, sequence, fields, Purpose::Packet);
  if (!tag) return std::unexpected(tag.error());
  return SessionProof{.session_id = session.session_id(), .tag = *tag, .sequence = sequence};
}

common::Result<SessionProof, std::string> authenticate_hop(const HopAuthentication& hop, const Bytes32& binding) {
  if (!hop.session) return std::unexpected(SessionEstablishmentError{.kind = Kind::BindingMismatch}.text());
  // second16 and value_bytes are always filled in, which is what compute_tag demands of a nonzero
  // role. A hop whose session has role 0 therefore fails with BindingMismatch.
  PacketAuthenticationFields fields{.value32 = std::nullopt,
                                    .value16 = std::nullopt,
                                    .second16 = hop.value16,
                                    .binding = binding,
                                    .value_bytes = hop.value_bytes};
  auto proof = authenticate_packet(*hop.session, hop.sequence, &fields);
  if (!proof) return std::unexpected(proof.error().text());
  return *proof;
}

common::Result<std::vector<SessionProof>, std::string> authenticate_hops(std::span<const HopAuthentication> hops,
                                                                        const Bytes32& binding) {
  std::vector<SessionProof> out;
  out.reserve(hops.size());
  for (const auto& hop : hops) {
    auto proof = authenticate_hop(hop, binding);
    // Proofs already made for earlier hops are discarded, so the caller gets a full set or none.
    // An empty list of hops gives an empty result.
    if (!proof) return std::unexpected(std::move(proof.error()));
    out.push_back(*proof);
  }
  return out;
}

common::Result<void, SessionEstablishmentError> check_replay(const LiveSession& session, std::uint64_t sequence) {
  auto* state = replay_state(session);
  if (!state) return fail(Kind::ReplayStateUnavailable);
  std::lock_guard lock(state->mutex);
  return state->check(sequence);
}

common::Result<std::uint64_t, SessionEstablishmentError> verify_packet(const LiveSession& session, const SessionProof& proof,
                                                                      const PacketAuthenticationFields* fields,
                                                                      const common::MonotonicClock& clock) {
  if (clock() >= session.deadline()) return fail(Kind::Expired);
  if (CRYPTO_memcmp(proof.session_id.data(), session.session_id().data(), 32) != 0) return fail(Kind::BindingMismatch);
  // The highest number accepted is 4,194,303.
  if (proof.sequence >= kSequenceLimit) return fail(Kind::SequenceExhausted);
  // Testing the window first spares the hash for numbers already seen. It also means an
  // initiator-form session ends here with ReplayStateUnavailable.
  if (auto ok = check_replay(session, proof.sequence); !ok) return std::unexpected(ok.error());
  auto tag = compute_tag(session, proof.sequence, fields, Purpose::Packet);
  if (!tag) return std::unexpected(tag.error());
  // A mismatch leaves the window untouched, so a number that was never authenticated cannot push
  // highest forward and shut out genuine packets.
  if (!equal_tags(*tag, proof.tag)) return fail(Kind::AuthenticationFailed);
  return proof.sequence;
}

namespace replay {

// Two threads may both get the same packet through verify_packet; since the check is repeated here
// under the lock that also records, just one of them succeeds.
common::Result<void, SessionEstablishmentError> check_and_set(const LiveSession& session, std::uint64_t sequence) {
  auto* state = replay_state(session);
  if (!state) return fail(Kind::ReplayStateUnavailable);
  std::lock_guard lock(state->mutex);
  if (auto ok = state->check(sequence); !ok) return ok;
  // The window is still all zeros, so lower numbers in reach stay open: after a first 100, number
  // 40 is accepted once.
  if (!state->highest) {
    state->highest = sequence;
  } else if (sequence > *state->highest) {
    std::uint64_t ahead = sequence - *state->highest;
    // A jump of a whole window or more leaves no slot that is still valid, so the window is
    // cleared at once instead of number by number.
    if (ahead >= kReplayWindow) {
      state->window.fill(0);
    } else {
      // The skipped numbers take over slots that may still hold bits from 16,384 earlier; left
      // set, they would make late packets look like replays. Going from 10 to 13 clears 11 and 12,
      // and 13 is set below.
      for (std::uint64_t n = *state->highest + 1; n < sequence; ++n) state->set_bit(n, false);
    }
    state->highest = sequence;
  }
  // Also reached by a late number below highest, which marks its own slot and leaves highest
  // alone.
  state->set_bit(sequence, true);
  return {};
}

}  // namespace replay

common::Result<std::vector<std::uint8_t>, SessionEstablishmentError> commit_live_frame(std::vector<std::uint8_t> payload,
                                                                                    std::shared_ptr<const LiveSession> session,
                                                                                    std::uint64_t sequence,
                                                                                    const common::MonotonicClock& clock) {
  auto held = std::move(session);  // released on every path
  // The deadline is tested again because time may have passed since the packet was verified; an
  // expired frame leaves the window unchanged.
  if (!held || clock() >= held->deadline()) return fail(Kind::Expired);
  // If the number is refused, the payload is dropped with the error and does not reach the caller.
  if (auto ok = replay::check_and_set(*held, sequence); !ok) return std::unexpected(ok.error());
  return payload;
}

common::Result<std::vector<std::uint8_t>, std::string> decrypt_payload(const asymmetric::LocalSigningKey& recipient,
                                                                      std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() > kMaxSealedPayload)
    return std::unexpected(EncryptionError{.kind = EncryptionError::Kind::PayloadTooLarge}.text());
  return asymmetric::decrypt_from_sender(recipient, ciphertext);
}

common::Result<std::vector<std::uint8_t>, std::string> decrypt_session_payload(const LiveSession& session,
                                                                              const asymmetric::LocalSigningKey& recipient,
                                                                              std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() > kMaxSealedPayload)
    return std::unexpected(EncryptionError{.kind = EncryptionError::Kind::PayloadTooLarge}.text());
  // Only the responder form holds the recipient's side of the key; the owner's holds its own.
  if (session.responder_state() && session.recipient() == recipient.identity()) {
    // A failure here is not final: its error is ignored and the payload goes on to the full
    // decryption below, whose result or error text is what the caller sees.
    if (auto opened = asymmetric::open_under_sender_key(session.sender(), ciphertext)) return std::move(*opened);
  }
  return asymmetric::decrypt_from_sender(recipient, ciphertext);
}

}  // namespace relay_lib::crypto::asymmetric::session_authentication
