/*
 * Seals and opens payloads with AES-256-GCM under keys derived from X25519 agreements. Key pairs
 * go through agree, which passes the shared secret to payload_key_from_shared; the result keys a
 * PayloadCipher. The one-shot functions do this for each payload and report strings, while
 * prepared senders and receivers keep the cipher and report error kinds. Sealing writes the
 * header, ephemeral key then nonce, before the cipher appends ciphertext and tag, and opening
 * slices at the same offsets. Temporary secrets and raw payload keys are wiped as soon as they
 * have been used.
 */
#include "relay_lib/crypto/payload_encryption.h"

#include <openssl/aead.h>
#include <openssl/curve25519.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/mem.h>

#include <algorithm>
#include <new>

#include "common/random.h"
#include "common/result.h"

namespace relay_lib::crypto::asymmetric {
namespace {

using Kind = EncryptionError::Kind;

constexpr std::size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16, kHeaderLen = kKeyLen + kNonceLen;
// The GCM limit for one nonce: 2^32 − 2 blocks of 16 bytes. kMaxSealed is this plus header and
// tag, since −32 + 16 = −16.
constexpr std::uint64_t kGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;
constexpr std::uint64_t kMaxSealed = kHeaderLen + (std::uint64_t{1} << 36) - 16;
// The label feeds the key derivation, so both ends must use the same bytes or they derive
// different keys.
static_assert(kPayloadKeyLabel.size() == 21);

std::unexpected<EncryptionError> fail(Kind kind) { return std::unexpected(EncryptionError{kind}); }

// X25519 that refuses the all-zero shared secret of a small-order public key.
common::Result<PayloadKey, EncryptionError> agree(const X25519Key& secret, const X25519Key& public_key) {
  std::array<std::uint8_t, 32> shared{};
  // BoringSSL already fails on an all-zero output; the key derivation checks it once more.
  if (X25519(shared.data(), secret.data(), public_key.data()) != 1) {
    common::random::wipe(shared);
    return fail(Kind::NonContributoryKey);
  }
  auto key = payload_key_from_shared(shared);
  common::random::wipe(shared);
  return key;
}

std::string encrypt_failure(const EncryptionError& e) { return "Encrypt: " + e.text(); }
std::string decrypt_failure(const EncryptionError& e) { return "Decrypt: " + e.text(); }

// The cipher's opaque failure descriptions, told apart only by direction.
constexpr std::string_view kSealFailure = "AES-GCM sealing failed";
constexpr std::string_view kOpenFailure = "AES-GCM opening failed";

}  // namespace

std::optional<std::uint64_t> take_sequence(std::atomic<std::uint64_t>& counter, std::uint64_t max) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the limit is tested again before each attempt. With
  // max 4,194,303, that value is the last one returned and the counter rests at 4,194,304. Relaxed
  // order is enough because only the uniqueness of the number matters.
  while (current <= max) {
    if (counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) return current;
  }
  return std::nullopt;
}

// Zeroing first makes the cleanup valid even if the context was never initialised or its
// initialisation failed.
struct PayloadCipher::State {
  EVP_AEAD_CTX ctx;
  State() { EVP_AEAD_CTX_zero(&ctx); }
  ~State() { EVP_AEAD_CTX_cleanup(&ctx); }
};

PayloadCipher::PayloadCipher() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is complete, as unique_ptr needs for its destructor. A move leaves
// the source without a state, so it must not seal or open afterwards.
PayloadCipher::PayloadCipher(PayloadCipher&&) noexcept = default;
PayloadCipher& PayloadCipher::operator=(PayloadCipher&&) noexcept = default;
PayloadCipher::~PayloadCipher() = default;

common::Result<PayloadCipher, EncryptionError> PayloadCipher::from_key(std::span<const std::uint8_t, 32> key) {
  PayloadCipher cipher;
  if (EVP_AEAD_CTX_init(&cipher.state_->ctx, EVP_aead_aes_256_gcm(), key.data(), key.size(), kTagLen, nullptr) != 1)
    return fail(Kind::KeyDerivationFailed);
  return cipher;
}

// `plaintext` must not point into `out`: the resize can move the buffer. On failure `out` is cut
// back to its earlier length, so a header already written stays and the caller decides what to do
// with it.
bool PayloadCipher::seal(const Nonce& nonce, std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) const {
  std::size_t start = out.size();
  out.resize(start + plaintext.size() + kTagLen);
  std::size_t written = 0;
  if (EVP_AEAD_CTX_seal(&state_->ctx, out.data() + start, &written, plaintext.size() + kTagLen, nonce.data(), nonce.size(),
                        plaintext.data(), plaintext.size(), nullptr, 0) != 1 ||
      written != plaintext.size() + kTagLen) {
    out.resize(start);
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> PayloadCipher::open(std::span<const std::uint8_t> nonce,
                                                             std::span<const std::uint8_t> sealed) const {
  // Keeps the subtraction below from wrapping. Exactly 16 bytes is a sealed empty plaintext and
  // opens to an empty vector, which differs from nullopt.
  if (sealed.size() < kTagLen) return std::nullopt;
  std::vector<std::uint8_t> out(sealed.size() - kTagLen);
  std::size_t written = 0;
  if (EVP_AEAD_CTX_open(&state_->ctx, out.data(), &written, out.size(), nonce.data(), nonce.size(), sealed.data(),
                        sealed.size(), nullptr, 0) != 1)
    return std::nullopt;
  out.resize(written);
  return out;
}

common::Result<PayloadKey, EncryptionError> payload_key_from_shared(std::span<const std::uint8_t, 32> shared_secret) {
  static const std::array<std::uint8_t, 32> zero{};
  if (CRYPTO_memcmp(shared_secret.data(), zero.data(), zero.size()) == 0) return fail(Kind::NonContributoryKey);
  PayloadKey key;
  // 32 zero bytes are what HKDF-SHA-256 uses when no salt is given.
  if (HKDF(key.data(), key.size(), EVP_sha256(), shared_secret.data(), shared_secret.size(), zero.data(), zero.size(),
           reinterpret_cast<const std::uint8_t*>(kPayloadKeyLabel.data()), kPayloadKeyLabel.size()) != 1) {
    common::random::wipe(key);
    return fail(Kind::KeyDerivationFailed);
  }
  return key;
}

common::Result<PayloadKey, EncryptionError> derive_checked_payload_key(const X25519Key& secret, const X25519Key& public_key) {
  return agree(secret, public_key);
}

common::Result<std::vector<std::uint8_t>, std::string> seal_with_key(const PayloadKey& key, const X25519Key& ephemeral_public,
                                                                    std::span<const std::uint8_t> plaintext) {
  auto cipher = PayloadCipher::from_key(key);
  if (!cipher) return std::unexpected(encrypt_failure(cipher.error()));
  Nonce nonce = common::random::bytes<kNonceLen>();
  std::vector<std::uint8_t> out;
  // Makes room for everything at once, so the seal does not reallocate: 100 bytes of plaintext
  // give 160.
  out.reserve(plaintext.size() + kSealOverhead);
  out.insert(out.end(), ephemeral_public.begin(), ephemeral_public.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  if (!cipher->seal(nonce, plaintext, out)) return std::unexpected("Encrypt: " + std::string(kSealFailure));
  return out;
}

common::Result<std::vector<std::uint8_t>, std::string> open_with_key(const PayloadKey& key, std::span<const std::uint8_t> sealed) {
  // Guards the subspans below. From 44 to 59 bytes the header is there but the tag is cut short,
  // and the cipher's opening failure is reported instead.
  if (sealed.size() < kHeaderLen) return std::unexpected(std::string("Payload too short"));
  auto cipher = PayloadCipher::from_key(key);
  if (!cipher) return std::unexpected(decrypt_failure(cipher.error()));
  auto plain = cipher->open(sealed.subspan(kKeyLen, kNonceLen), sealed.subspan(kHeaderLen));
  if (!plain) return std::unexpected("Decrypt: " + std::string(kOpenFailure));
  return std::move(*plain);
}

common::Result<std::vector<std::uint8_t>, std::string> encrypt_to_recipient(const IdentityKey& recipient,
                                                                           std::span<const std::uint8_t> plaintext) {
  X25519Key ephemeral_secret = common::random::bytes<32>();
  X25519Key ephemeral_public;
  X25519_public_from_private(ephemeral_public.data(), ephemeral_secret.data());
  auto key = agree(ephemeral_secret, recipient.montgomery());
  // Wiped before the result is checked, so the failure path leaves no secret behind; the public
  // half had to be computed earlier.
  common::random::wipe(ephemeral_secret);
  if (!key) return std::unexpected(encrypt_failure(key.error()));
  auto sealed = seal_with_key(*key, ephemeral_public, plaintext);
  common::random::wipe(*key);
  return sealed;
}

common::Result<std::vector<std::uint8_t>, std::string> decrypt_from_sender(const LocalSigningKey& local,
                                                                          std::span<const std::uint8_t> sealed) {
  // Must come before the copy, which reads the first 32 bytes.
  if (sealed.size() < kHeaderLen) return std::unexpected(std::string("Payload too short"));
  X25519Key secret = x25519_secret_from_signing_key(local);
  X25519Key ephemeral;
  std::copy_n(sealed.begin(), kKeyLen, ephemeral.begin());
  auto key = agree(secret, ephemeral);
  common::random::wipe(secret);
  if (!key) return std::unexpected(decrypt_failure(key.error()));
  auto plain = open_with_key(*key, sealed);
  common::random::wipe(*key);
  return plain;
}

// Counter mode starts at sequence 0, so the same recipient and ephemeral secret must not be
// prepared twice in that mode: both senders would use the same key with the same nonces, which
// breaks AES-GCM. The caller keeps ownership of the secret and wipes it.
common::Result<PreparedSender, EncryptionError> prepare_sender(const IdentityKey& recipient, const X25519Key& ephemeral_secret,
                                                              NonceMode mode) {
  auto key = agree(ephemeral_secret, recipient.montgomery());
  if (!key) return std::unexpected(key.error());
  auto cipher = PayloadCipher::from_key(*key);
  common::random::wipe(*key);
  if (!cipher) return std::unexpected(cipher.error());
  X25519Key ephemeral_public;
  X25519_public_from_private(ephemeral_public.data(), ephemeral_secret.data());
  return PreparedSender(mode, ephemeral_public, std::move(*cipher));
}

common::Result<PreparedSender, EncryptionError> prepare_sender_with_fresh_key(const IdentityKey& recipient) {
  X25519Key secret = common::random::bytes<32>();
  // Counter nonces fit here because the key is new and belongs to this sender alone.
  auto sender = prepare_sender(recipient, secret, NonceMode::Counter);
  common::random::wipe(secret);
  return sender;
}

common::Result<std::vector<std::uint8_t>, EncryptionError> seal_prepared(const PreparedSender& sender,
                                                                        std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out;
  if (auto sealed = seal_prepared_into(sender, plaintext, out); !sealed) return std::unexpected(sealed.error());
  return out;
}

common::Result<void, EncryptionError> seal_prepared_into(const PreparedSender& sender, std::span<const std::uint8_t> plaintext,
                                                         std::vector<std::uint8_t>& out) {
  // Keeps the capacity for reuse. `plaintext` must therefore not be a view of `out`.
  out.clear();
  // Checked before a sequence is taken, so an oversized payload does not use one up. Counter mode
  // accepts 524,288 bytes and refuses 524,289.
  if ((sender.mode_ == NonceMode::Counter && plaintext.size() > kCounterModeMaxPlaintext) ||
      plaintext.size() > kGcmMaxPlaintext)
    return fail(Kind::PayloadTooLarge);
  Nonce nonce{};
  if (sender.mode_ == NonceMode::Counter) {
    // A taken sequence is not given back if a later step fails; that leaves a gap but never
    // repeats a nonce.
    auto sequence = take_sequence(sender.counter_);
    if (!sequence) return fail(Kind::NonceExhausted);
    // Four zero bytes, then the sequence in big-endian order: sequence 258 ends in 01 02.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(*sequence >> (56 - 8 * i));
  } else {
    nonce = common::random::bytes<kNonceLen>();
  }
  try {
    // Covers header, ciphertext and tag, so the inserts and the seal's resize below need no
    // further allocation, and running out of memory is caught here.
    out.reserve(plaintext.size() + kSealOverhead);
  } catch (const std::bad_alloc&) {
    return fail(Kind::AllocationFailed);
  }
  out.insert(out.end(), sender.ephemeral_public_.begin(), sender.ephemeral_public_.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  if (!sender.cipher_.seal(nonce, plaintext, out)) {
    out.clear();
    return fail(Kind::EncryptionFailed);
  }
  return {};
}

std::optional<common::Result<std::vector<std::uint8_t>, std::string>> open_under_sender_key(
    const PreparedSender& sender, std::span<const std::uint8_t> sealed) {
  // No value means the payload is not under this sender's key, so the caller can try another way;
  // a failed opening is a value holding an error.
  if (sealed.size() < kHeaderLen || CRYPTO_memcmp(sealed.data(), sender.ephemeral_public_.data(), kKeyLen) != 0)
    return std::nullopt;
  auto plain = sender.cipher_.open(sealed.subspan(kKeyLen, kNonceLen), sealed.subspan(kHeaderLen));
  if (!plain) return common::Result<std::vector<std::uint8_t>, std::string>(std::unexpected("Decrypt: " + std::string(kOpenFailure)));
  return common::Result<std::vector<std::uint8_t>, std::string>(std::move(*plain));
}

PreparedReceiver prepare_receiver(const PayloadKey& key, const X25519Key& sender_ephemeral) {
  auto cipher = PayloadCipher::from_key(key);
  // Does not fail itself: the error is stored and comes back from open_prepared.
  if (!cipher) return PreparedReceiver(cipher.error(), sender_ephemeral);
  return PreparedReceiver(std::move(*cipher), sender_ephemeral);
}

common::Result<std::vector<std::uint8_t>, EncryptionError> open_prepared(const PreparedReceiver& receiver,
                                                                        std::span<const std::uint8_t> sealed) {
  // 60 bytes is the smallest valid payload, an empty plaintext. The order of the checks decides
  // the error: a payload from another sender gives WrongSender even when the receiver holds a
  // recorded error.
  if (sealed.size() < kSealOverhead) return fail(Kind::MalformedPayload);
  if (CRYPTO_memcmp(sealed.data(), receiver.sender_ephemeral_.data(), kKeyLen) != 0) return fail(Kind::WrongSender);
  if (sealed.size() > kMaxSealed) return fail(Kind::PayloadTooLarge);
  if (receiver.error_) return std::unexpected(*receiver.error_);
  // Each constructor sets either the error or the cipher, so the cipher is present once the error
  // has been ruled out. The nonce comes from the payload, so both nonce modes open here.
  auto plain = receiver.cipher_->open(sealed.subspan(kKeyLen, kNonceLen), sealed.subspan(kHeaderLen));
  if (!plain) return fail(Kind::AuthenticationFailed);
  return std::move(*plain);
}

}  // namespace relay_lib::crypto::asymmetric
