// End-to-end protection of relay payloads: a payload sealed to an identity's X25519 form with an
// ephemeral key, HKDF-SHA-256 and AES-256-GCM, so that the relays that carry it cannot read it.
// Sealed layout: ephemeral public key (32) ‖ nonce (12) ‖ ciphertext ‖ tag (16).
//
//   auto sealed = asymmetric::encrypt_to_recipient(peer, plaintext);     // one-shot, fresh key
//   auto plain = asymmetric::decrypt_from_sender(*local_key, *sealed);
//   auto sender = asymmetric::prepare_sender_with_fresh_key(hop);        // many payloads, one key
//   auto layer = asymmetric::seal_prepared(*sender, bytes);
//
// Every key agreement refuses an all-zero shared secret (a small-order peer key would make the
// payload key public): the prepared paths with NonContributoryKey, the one-shot ones with its text.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/crypto/errors.h"

namespace relay_lib::crypto::asymmetric {

using relay_lib::crypto::errors::EncryptionError;
using PayloadKey = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;

// HKDF info of the payload key; also the AES-key label of circuit session keys.
inline constexpr std::string_view kPayloadKeyLabel = "vantorlink payload v1";
inline constexpr std::size_t kSealOverhead = 60;  // ephemeral key, nonce, tag
inline constexpr std::size_t kCounterModeMaxPlaintext = 524'288;
inline constexpr std::uint64_t kMaxSequence = 4'194'303;  // counter-mode senders seal at most 4,194,304 payloads

// Takes the next value of a use counter shared by many threads, never passing `max`: the value
// before the increment, or none once the counter has passed `max` (it then stays there).
std::optional<std::uint64_t> take_sequence(std::atomic<std::uint64_t>& counter, std::uint64_t max = kMaxSequence);

// AES-256-GCM keyed once with a payload key; sealing and opening are safe from many threads.
class PayloadCipher {
 public:
  static common::Result<PayloadCipher, EncryptionError> from_key(std::span<const std::uint8_t, 32> key);
  PayloadCipher(PayloadCipher&&) noexcept;
  PayloadCipher& operator=(PayloadCipher&&) noexcept;
  ~PayloadCipher();

  // ciphertext ‖ tag appended to `out`.
  [[nodiscard]] bool seal(const Nonce& nonce, std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) const;
  // The plaintext of ciphertext ‖ tag, or none when the tag does not verify.
  std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed) const;

 private:
  PayloadCipher();
  struct State;
  std::unique_ptr<State> state_;
};

// HKDF-SHA-256 (no salt, info kPayloadKeyLabel) over an X25519 shared secret; NonContributoryKey
// for an all-zero secret, compared in constant time.
common::Result<PayloadKey, EncryptionError> payload_key_from_shared(std::span<const std::uint8_t, 32> shared_secret);
// X25519(secret, public key), then the payload key.
common::Result<PayloadKey, EncryptionError> derive_checked_payload_key(const X25519Key& secret, const X25519Key& public_key);

// One-shot sealing: "Encrypt: " and the failure description on failure.
common::Result<std::vector<std::uint8_t>, std::string> encrypt_to_recipient(const IdentityKey& recipient,
                                                                           std::span<const std::uint8_t> plaintext);
// "Payload too short", or "Decrypt: " and the failure description.
common::Result<std::vector<std::uint8_t>, std::string> decrypt_from_sender(const LocalSigningKey& local,
                                                                          std::span<const std::uint8_t> sealed);
// The halves once the key is known: random nonce; "Encrypt: ..." / "Payload too short", "Decrypt: ...".
common::Result<std::vector<std::uint8_t>, std::string> seal_with_key(const PayloadKey& key, const X25519Key& ephemeral_public,
                                                                    std::span<const std::uint8_t> plaintext);
common::Result<std::vector<std::uint8_t>, std::string> open_with_key(const PayloadKey& key, std::span<const std::uint8_t> sealed);

enum class NonceMode : std::uint8_t { Counter = 0, Random = 1 };

// One protected channel's sending side (a circuit hop, a live session): the key derived once.
class PreparedSender {
 public:
  PreparedSender(NonceMode mode, const X25519Key& ephemeral_public, PayloadCipher cipher)
      : mode_(mode), ephemeral_public_(ephemeral_public), cipher_(std::move(cipher)) {}
  PreparedSender(PreparedSender&& other) noexcept
      : mode_(other.mode_), counter_(other.counter_.load()), ephemeral_public_(other.ephemeral_public_),
        cipher_(std::move(other.cipher_)) {}

  NonceMode mode() const { return mode_; }
  const X25519Key& ephemeral_public() const { return ephemeral_public_; }
  // The next sequence a counter-mode seal takes.
  std::uint64_t next_sequence() const { return counter_.load(); }
  // For tests that start a sender near its end.
  void set_next_sequence_for_testing(std::uint64_t value) { counter_.store(value); }

 private:
  friend common::Result<void, EncryptionError> seal_prepared_into(const PreparedSender&, std::span<const std::uint8_t>,
                                                                 std::vector<std::uint8_t>&);
  friend std::optional<common::Result<std::vector<std::uint8_t>, std::string>> open_under_sender_key(
      const PreparedSender&, std::span<const std::uint8_t>);
  NonceMode mode_;
  mutable std::atomic<std::uint64_t> counter_{0};
  X25519Key ephemeral_public_;
  PayloadCipher cipher_;
};

common::Result<PreparedSender, EncryptionError> prepare_sender(const IdentityKey& recipient, const X25519Key& ephemeral_secret,
                                                              NonceMode mode);
common::Result<PreparedSender, EncryptionError> prepare_sender_with_fresh_key(const IdentityKey& recipient);
// PayloadTooLarge, NonceExhausted, AllocationFailed or EncryptionFailed.
common::Result<std::vector<std::uint8_t>, EncryptionError> seal_prepared(const PreparedSender& sender,
                                                                        std::span<const std::uint8_t> plaintext);
// seal_prepared into `out`, whose bytes it replaces and whose room it reuses: a caller that seals
// one layer after another keeps one buffer. On failure `out` holds nothing of the seal.
common::Result<void, EncryptionError> seal_prepared_into(const PreparedSender& sender, std::span<const std::uint8_t> plaintext,
                                                         std::vector<std::uint8_t>& out);

// A payload that names `sender`'s own ephemeral key, opened with the sender's payload key: the two
// ends of a channel whose key was agreed over that ephemeral key hold the same payload key, so
// this gives what decrypt_from_sender gives its recipient, "Decrypt: ..." on failure. None when
// the payload is shorter than its header or names another ephemeral key.
std::optional<common::Result<std::vector<std::uint8_t>, std::string>> open_under_sender_key(
    const PreparedSender& sender, std::span<const std::uint8_t> sealed);

class PreparedReceiver {
 public:
  // A receiver whose every open fails with `error`.
  PreparedReceiver(EncryptionError error, const X25519Key& sender_ephemeral)
      : error_(std::move(error)), sender_ephemeral_(sender_ephemeral) {}
  PreparedReceiver(PayloadCipher cipher, const X25519Key& sender_ephemeral)
      : cipher_(std::move(cipher)), sender_ephemeral_(sender_ephemeral) {}

 private:
  friend common::Result<std::vector<std::uint8_t>, EncryptionError> open_prepared(const PreparedReceiver&,
                                                                                 std::span<const std::uint8_t>);
  std::optional<EncryptionError> error_;
  std::optional<PayloadCipher> cipher_;
  X25519Key sender_ephemeral_{};
};

PreparedReceiver prepare_receiver(const PayloadKey& key, const X25519Key& sender_ephemeral);
// MalformedPayload, WrongSender, PayloadTooLarge, the receiver's recorded error or AuthenticationFailed.
common::Result<std::vector<std::uint8_t>, EncryptionError> open_prepared(const PreparedReceiver& receiver,
                                                                        std::span<const std::uint8_t> sealed);

}  // namespace relay_lib::crypto::asymmetric
