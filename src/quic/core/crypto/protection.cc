/*
 * Turns traffic secrets into the keys that protect QUIC packets, and applies those keys. HKDF
 * labels derive an AEAD key, an IV and a header key from each secret. The packet key seals the
 * payload under a nonce made from the packet number, and the header key then hides that number
 * with a mask computed from a sample of the sealed bytes. A sender must therefore seal before it
 * masks, and a receiver must unmask before it opens. Secrets holds the secrets of both directions
 * and steps them forward for key updates.
 */
#include "quic/core/crypto/protection.h"

#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/chacha.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>

#include <algorithm>
#include <array>
#include <limits>

#include "common/random.h"
#include "common/result.h"
#include "quic/core/assert.h"

namespace quic::core::crypto {
namespace {

constexpr std::size_t kIvLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kSampleLen = 16;

const EVP_MD* digest(Hash hash) { return hash == Hash::Sha256 ? EVP_sha256() : EVP_sha384(); }

const EVP_AEAD* aead_of(Aead aead) {
  switch (aead) {
    case Aead::Aes128Gcm:
      return EVP_aead_aes_128_gcm();
    case Aead::Aes256Gcm:
      return EVP_aead_aes_256_gcm();
    case Aead::ChaCha20Poly1305:
      return EVP_aead_chacha20_poly1305();
  }
  assertion_failed("unknown AEAD");
}

// Masks or unmasks the first byte and the packet-number bytes with the 5-byte mask. The packet
// number's length is read from the first byte while it is unprotected: before masking, after
// unmasking.
void apply_mask(const std::array<std::uint8_t, 5>& mask, std::size_t pn_offset, std::span<std::uint8_t> packet,
                bool protect) {
  // A long header (top bit set) hides its low four bits; a short header hides five, because its
  // key phase bit is covered too.
  const std::uint8_t bits = (packet[0] & 0x80) ? 0x0f : 0x1f;
  // Protecting 0xc1 with mask[0] = 0x03 reads length 2 and sends 0xc2. The receiver would read 3
  // from 0xc2, so it reads again once the XOR has restored 0xc1.
  std::size_t pn_len = static_cast<std::size_t>(packet[0] & 3) + 1;
  packet[0] ^= mask[0] & bits;
  if (!protect) pn_len = static_cast<std::size_t>(packet[0] & 3) + 1;
  for (std::size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
}

std::span<const std::uint8_t> sample_of(std::size_t pn_offset, std::span<const std::uint8_t> packet) {
  // The sample starts four bytes after the packet number's offset whatever the number's real
  // length, which a receiver can't know yet. With pn_offset 18 the packet needs at least 38 bytes,
  // so short payloads must be padded before sealing.
  check(packet.size() >= pn_offset + 4 + kSampleLen, "packet too short for its header-protection sample");
  return packet.subspan(pn_offset + 4, kSampleLen);
}

// Header protection by a 5-byte mask computed from the sample.
class MaskingHeaderKey : public HeaderKey {
 public:
  void decrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const final {
    // The sample lies past the longest packet number, so masking leaves it unchanged and both ends
    // compute the same mask.
    apply_mask(mask(sample_of(pn_offset, packet)), pn_offset, packet, false);
  }
  void encrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const final {
    apply_mask(mask(sample_of(pn_offset, packet)), pn_offset, packet, true);
  }
  std::size_t sample_size() const final { return kSampleLen; }

 private:
  virtual std::array<std::uint8_t, 5> mask(std::span<const std::uint8_t> sample) const = 0;
};

class AesHeaderKey final : public MaskingHeaderKey {
 public:
  // Unmasking also uses the encryption schedule, since the mask is an AES encryption of the sample
  // in both directions.
  explicit AesHeaderKey(std::span<const std::uint8_t> key) {
    check(AES_set_encrypt_key(key.data(), static_cast<unsigned>(key.size() * 8), &key_) == 0,
          "AES header key rejected");
  }
  ~AesHeaderKey() override { common::random::wipe({reinterpret_cast<std::uint8_t*>(&key_), sizeof key_}); }

 private:
  std::array<std::uint8_t, 5> mask(std::span<const std::uint8_t> sample) const override {
    std::array<std::uint8_t, AES_BLOCK_SIZE> block{};
    AES_encrypt(sample.data(), block.data(), &key_);
    return {block[0], block[1], block[2], block[3], block[4]};
  }
  AES_KEY key_{};
};

class ChaChaHeaderKey final : public MaskingHeaderKey {
 public:
  explicit ChaChaHeaderKey(std::span<const std::uint8_t> key) {
    check(key.size() == key_.size(), "ChaCha20 header key of the wrong length");
    std::ranges::copy(key, key_.begin());
  }
  ~ChaChaHeaderKey() override { common::random::wipe(key_); }

 private:
  // The sample's first four bytes are the block counter (little-endian), the rest the nonce.
  std::array<std::uint8_t, 5> mask(std::span<const std::uint8_t> sample) const override {
    const std::uint32_t counter = std::uint32_t{sample[0]} | std::uint32_t{sample[1]} << 8 |
                                  std::uint32_t{sample[2]} << 16 | std::uint32_t{sample[3]} << 24;
    // Encrypting zeros yields the bare keystream, which is the mask.
    const std::array<std::uint8_t, 5> zeros{};
    std::array<std::uint8_t, 5> out{};
    CRYPTO_chacha_20(out.data(), zeros.data(), zeros.size(), key_.data(), sample.data() + 4, counter);
    return out;
  }
  std::array<std::uint8_t, 32> key_{};
};

class AeadPacketKey final : public PacketKey {
 public:
  AeadPacketKey(Aead aead, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) : aead_(aead) {
    check(iv.size() == kIvLen, "packet IV of the wrong length");
    std::ranges::copy(iv, iv_.begin());
    check(EVP_AEAD_CTX_init(&ctx_, aead_of(aead), key.data(), key.size(), kTagLen, nullptr) == 1,
          "AEAD key rejected");
  }
  ~AeadPacketKey() override {
    EVP_AEAD_CTX_cleanup(&ctx_);
    // The context keeps the key (or its schedule) inline, and cleaning up does not erase it.
    common::random::wipe({reinterpret_cast<std::uint8_t*>(&ctx_), sizeof ctx_});
    common::random::wipe(iv_);
  }
  // A copy would share the context's state and clean it up twice. Deleting these also rules out
  // moves, so the object stays where it was built.
  AeadPacketKey(const AeadPacketKey&) = delete;
  AeadPacketKey& operator=(const AeadPacketKey&) = delete;

  void encrypt(std::uint64_t packet_number, std::span<std::uint8_t> buffer, std::size_t header_len) const override {
    // Without this check the subtraction below could wrap around. A 1200-byte buffer with a
    // 20-byte header leaves 1164 bytes of payload, and sealing must then write 1180.
    check(buffer.size() >= header_len + kTagLen, "packet buffer without room for its tag");
    const auto n = nonce(packet_number);
    const std::size_t payload_len = buffer.size() - header_len - kTagLen;
    std::size_t out_len = 0;
    std::uint8_t* payload = buffer.data() + header_len;
    const bool ok = EVP_AEAD_CTX_seal(&ctx_, payload, &out_len, payload_len + kTagLen, n.data(), n.size(), payload,
                                      payload_len, buffer.data(), header_len) == 1;
    check(ok && out_len == payload_len + kTagLen, "packet sealing failed");
  }

  common::Result<void, CryptoError> decrypt(std::uint64_t packet_number, std::span<const std::uint8_t> header,
                                           Bytes& payload) const override {
    const auto n = nonce(packet_number);
    auto data = payload.mutable_span();
    std::size_t out_len = 0;
    // A payload shorter than the tag fails here as well, so it comes back as a CryptoError like a
    // forged one.
    if (EVP_AEAD_CTX_open(&ctx_, data.data(), &out_len, data.size(), n.data(), n.size(), data.data(), data.size(),
                          header.data(), header.size()) != 1) {
      return std::unexpected(CryptoError{});
    }
    // Drops the tag: 1180 sealed bytes become 1164 of plaintext.
    payload.truncate(out_len);
    return {};
  }

  std::size_t tag_len() const override { return kTagLen; }

  std::uint64_t confidentiality_limit() const override {
    // The maximum means no limit in practice, since QUIC packet numbers end below 2^62.
    return aead_ == Aead::ChaCha20Poly1305 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{1} << 23;
  }
  std::uint64_t integrity_limit() const override {
    return aead_ == Aead::ChaCha20Poly1305 ? std::uint64_t{1} << 36 : std::uint64_t{1} << 52;
  }

 private:
  // The IV with the packet number XORed into its last eight bytes.
  std::array<std::uint8_t, kIvLen> nonce(std::uint64_t packet_number) const {
    auto n = iv_;
    // Packet number 0x1234 changes only the last two bytes, by 0x12 and 0x34. Sealing two packets
    // with the same number under one key would repeat the nonce, which breaks the AEAD's
    // protection.
    for (std::size_t i = 0; i < 8; ++i) n[kIvLen - 1 - i] ^= static_cast<std::uint8_t>(packet_number >> (8 * i));
    return n;
  }
  Aead aead_;
  std::array<std::uint8_t, kIvLen> iv_{};
  // The BoringSSL calls take a const context for sealing and opening.
  mutable EVP_AEAD_CTX ctx_{};
};

}  // namespace

// Maps a TLS 1.3 cipher suite number; the caller must handle nullopt for any other.
std::optional<Suite> Suite::from_protocol_id(std::uint16_t id) {
  switch (id) {
    case 0x1301:
      return Suite{Aead::Aes128Gcm, Hash::Sha256};
    case 0x1302:
      return Suite{Aead::Aes256Gcm, Hash::Sha384};
    case 0x1303:
      return Suite{Aead::ChaCha20Poly1305, Hash::Sha256};
    default:
      return std::nullopt;
  }
}

// Serves the header key as well as the packet key.
std::size_t Suite::key_len() const { return aead == Aead::Aes128Gcm ? 16 : 32; }

std::size_t Suite::secret_len() const { return hash == Hash::Sha256 ? 32 : 48; }

std::vector<std::uint8_t> expand_label(Hash hash, std::span<const std::uint8_t> secret, std::string_view label,
                                       std::size_t length) {
  constexpr std::string_view kPrefix = "tls13 ";
  // The length has two bytes in the encoding and the prefixed label one, so larger values would be
  // cut off silently.
  check(length <= 0xffff && kPrefix.size() + label.size() <= 255, "HKDF label out of range");
  std::vector<std::uint8_t> info;
  info.push_back(static_cast<std::uint8_t>(length >> 8));
  info.push_back(static_cast<std::uint8_t>(length));
  // For "quic key" and length 16 the info is 00 10 0e, then "tls13 quic key", then 00: 18 bytes.
  info.push_back(static_cast<std::uint8_t>(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(0);  // empty context
  std::vector<std::uint8_t> out(length);
  check(HKDF_expand(out.data(), out.size(), digest(hash), secret.data(), secret.size(), info.data(), info.size()) == 1,
        "HKDF-Expand failed");
  return out;
}

std::unique_ptr<PacketKey> make_packet_key(Suite suite, std::span<const std::uint8_t> secret) {
  auto key = expand_label(suite.hash, secret, "quic key", suite.key_len());
  auto iv = expand_label(suite.hash, secret, "quic iv", kIvLen);
  auto result = std::make_unique<AeadPacketKey>(suite.aead, key, iv);
  // The key object holds its own copy by now, and freeing a vector does not erase its bytes.
  common::random::wipe(key);
  common::random::wipe(iv);
  return result;
}

std::unique_ptr<HeaderKey> make_header_key(Suite suite, std::span<const std::uint8_t> secret) {
  auto key = expand_label(suite.hash, secret, "quic hp", suite.key_len());
  std::unique_ptr<HeaderKey> result;
  if (suite.aead == Aead::ChaCha20Poly1305) {
    result = std::make_unique<ChaChaHeaderKey>(key);
  } else {
    result = std::make_unique<AesHeaderKey>(key);
  }
  common::random::wipe(key);
  return result;
}

// The result is as long as the hash output, so it can serve as the input of the next step.
std::vector<std::uint8_t> next_secret(Suite suite, std::span<const std::uint8_t> secret) {
  return expand_label(suite.hash, secret, "quic ku", suite.secret_len());
}

Secrets::Secrets(Suite suite, Side side, std::vector<std::uint8_t> client, std::vector<std::uint8_t> server)
    : suite_(suite), side_(side), client_(std::move(client)), server_(std::move(server)) {}

Secrets::~Secrets() {
  common::random::wipe(client_);
  common::random::wipe(server_);
}

Secrets::Secrets(Secrets&& other) noexcept = default;

// Written out because a defaulted assignment would release the old secrets without erasing them.
// The self-check keeps an object from wiping its own.
Secrets& Secrets::operator=(Secrets&& other) noexcept {
  if (this != &other) {
    common::random::wipe(client_);
    common::random::wipe(server_);
    suite_ = other.suite_;
    side_ = other.side_;
    client_ = std::move(other.client_);
    server_ = std::move(other.server_);
  }
  return *this;
}

KeyPair<PacketKey> Secrets::packet_keys() const {
  auto client = make_packet_key(suite_, client_);
  auto server = make_packet_key(suite_, server_);
  // Local keys send: a client seals with the client secret and opens with the server's, and a
  // server does the reverse.
  if (side_ == Side::Client) return {std::move(client), std::move(server)};
  return {std::move(server), std::move(client)};
}

// Each call moves both directions one generation on, and the old secrets can't be recovered, so
// call it once per key update. Header keys are not part of the result; QUIC keeps them across
// updates.
KeyPair<PacketKey> Secrets::next_packet_keys() {
  auto client = next_secret(suite_, client_);
  auto server = next_secret(suite_, server_);
  // Both successors are derived by now, so the old secrets can go; the moves below would free them
  // unerased.
  common::random::wipe(client_);
  common::random::wipe(server_);
  client_ = std::move(client);
  server_ = std::move(server);
  return packet_keys();
}

}  // namespace quic::core::crypto
