/*
 * Builds and checks sealed address tokens. encode writes a type byte, the address, the fields of
 * that type and the issue time, seals them and appends the nonce in the clear. decode derives the
 * same key from that nonce and reads the fields back in the same order, so the two must change
 * together. InitialTokenCheck::from_header then weighs the result against the client's address,
 * the lifetimes and, for validation tokens, the replay log.
 */
#include "quic/core/token.h"

#include <openssl/aead.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>

#include <algorithm>
#include <string_view>

#include "common/random.h"
#include "common/result.h"
#include "quic/core/assert.h"
#include "quic/core/server_config.h"
#include "quic/core/varint.h"

namespace quic::core {
namespace {

constexpr std::uint8_t kRetryType = 0;
// Also the upper bound of the type check in decode, so a further type needs that check and the
// branches after it extended.
constexpr std::uint8_t kValidationType = 1;
// Passed to HKDF as the info input. Changing it changes every derived key, and tokens already
// handed out would no longer open and would count as none.
constexpr std::string_view kTokenKeyLabel = "ostrevane quic address token key";

// A key derived for one token only, so a fixed nonce never repeats under it.
class OneOffAesGcmKey final : public AeadKey {
 public:
  // The key has to be 32 bytes long, the AES-256 key size; any other length makes the
  // initialisation fail.
  explicit OneOffAesGcmKey(std::span<const std::uint8_t> key) {
    check(EVP_AEAD_CTX_init(&ctx_, EVP_aead_aes_256_gcm(), key.data(), key.size(), EVP_AEAD_DEFAULT_TAG_LENGTH,
                            nullptr) == 1,
          "token key rejected");
  }
  ~OneOffAesGcmKey() override {
    EVP_AEAD_CTX_cleanup(&ctx_);
    // Cleaning up leaves the key schedule in the context.
    common::random::wipe({reinterpret_cast<std::uint8_t*>(&ctx_), sizeof ctx_});
  }
  OneOffAesGcmKey(const OneOffAesGcmKey&) = delete;
  OneOffAesGcmKey& operator=(const OneOffAesGcmKey&) = delete;

  void seal(std::vector<std::uint8_t>& data, std::span<const std::uint8_t> associated) const override {
    const std::size_t len = data.size();
    // Makes room for the 16-byte tag before sealing in place: 25 bytes of plaintext become 41. The
    // data pointer is taken after the resize, which may move the buffer.
    data.resize(len + EVP_AEAD_max_overhead(EVP_aead_aes_256_gcm()));
    std::size_t out_len = 0;
    check(EVP_AEAD_CTX_seal(&ctx_, data.data(), &out_len, data.size(), kNonce.data(), kNonce.size(), data.data(), len,
                            associated.data(), associated.size()) == 1,
          "token sealing failed");
    data.resize(out_len);
  }

  common::Result<void, crypto::CryptoError> open(std::vector<std::uint8_t>& data,
                                                std::span<const std::uint8_t> associated) const override {
    std::size_t out_len = 0;
    // The tag is verified here. After a failure the contents of data must not be used as
    // plaintext; decode drops them.
    if (EVP_AEAD_CTX_open(&ctx_, data.data(), &out_len, data.size(), kNonce.data(), kNonce.size(), data.data(),
                          data.size(), associated.data(), associated.size()) != 1) {
      return std::unexpected(crypto::CryptoError{});
    }
    data.resize(out_len);
    return {};
  }

 private:
  static constexpr std::array<std::uint8_t, 12> kNonce{};
  mutable EVP_AEAD_CTX ctx_{};
};

std::uint64_t unix_seconds(WallTime t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A time before 1970 becomes 0, as a cast of the negative count would give a huge value.
  // Fractions are cut, so 1.9 seconds is stored as 1.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::optional<IpAddress> read_ip(Reader& r) {
  auto family = r.u8();
  // Family bytes other than 0 and 1 are refused, so the octet count is either 4 or 16, matching
  // encode_ip.
  if (!family || *family > 1) return std::nullopt;
  if (*family == 0) {
    auto octets = r.bytes(4);
    if (!octets) return std::nullopt;
    std::array<std::uint8_t, 4> v4{};
    std::ranges::copy(*octets, v4.begin());
    return IpAddress::v4(v4);
  }
  auto octets = r.bytes(16);
  if (!octets) return std::nullopt;
  std::array<std::uint8_t, 16> v6{};
  std::ranges::copy(*octets, v6.begin());
  return IpAddress::v6(v6);
}

// The issue time closes every token: exactly eight bytes must remain.
std::optional<WallTime> read_issued(Reader& r) {
  // The exact count refuses both truncated and trailing bytes, and guarantees that the read below
  // has its eight bytes.
  if (r.remaining() != 8) return std::nullopt;
  const auto seconds = *r.uint_be(8);
  // Checked before the conversion, which would overflow for larger values. With a 64-bit
  // nanosecond clock the bound is 9223372036 seconds.
  if (seconds > static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                    WallTime::duration::max()).count())) {
    return std::nullopt;
  }
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(seconds)));
}

// issued + lifetime < now, without overflowing for a far-future issue time.
bool expired(WallTime issued, Duration lifetime, WallTime now) {
  const auto life = std::chrono::duration_cast<WallTime::duration>(lifetime);
  // The sum would pass the largest WallTime, which now cannot exceed, so such a token is not
  // expired.
  if (issued > WallTime::max() - life) return false;
  // The last instant still counts: issued at 1000 s with a lifetime of 15 s, a token is accepted
  // at 1015 s and expired at 1016 s.
  return issued + life < now;
}

}  // namespace

HkdfTokenKey::HkdfTokenKey(std::span<const std::uint8_t> secret) : secret_(secret.begin(), secret.end()) {}

HkdfTokenKey::~HkdfTokenKey() { common::random::wipe(secret_); }

std::unique_ptr<AeadKey> HkdfTokenKey::derive_aead_key(const TokenNonce& input) const {
  std::array<std::uint8_t, 32> key{};
  check(HKDF(key.data(), key.size(), EVP_sha256(), secret_.data(), secret_.size(), input.data(), input.size(),
             reinterpret_cast<const std::uint8_t*>(kTokenKeyLabel.data()), kTokenKeyLabel.size()) == 1,
        "token key derivation failed");
  auto aead = std::make_unique<OneOffAesGcmKey>(key);
  // The AEAD context has set up its own key state by now, so the copy on the stack can be erased.
  common::random::wipe(key);
  return aead;
}

namespace token {

void encode_ip(const IpAddress& ip, std::vector<std::uint8_t>& out) {
  out.push_back(ip.is_v4() ? 0 : 1);
  out.insert(out.end(), ip.octets().begin(), ip.octets().end());
}

std::vector<std::uint8_t> encode(const AddressToken& token, const TokenKey& key) {
  std::vector<std::uint8_t> out;
  if (const auto* retry = std::get_if<AddressToken::Retry>(&token.payload)) {
    out.push_back(kRetryType);
    encode_ip(retry->address.ip, out);
    put_uint_be(retry->address.port, 2, out);
    // The connection ID varies in length and needs this prefix for decode to find its end. With
    // IPv4 and an 8-byte ID the plaintext is 1+1+4+2+1+8+8 = 25 bytes, and the token 57 with tag
    // and nonce.
    out.push_back(static_cast<std::uint8_t>(retry->orig_dst_cid.size()));
    out.insert(out.end(), retry->orig_dst_cid.span().begin(), retry->orig_dst_cid.span().end());
    put_uint_be(unix_seconds(retry->issued), 8, out);
  } else {
    const auto& validation = std::get<AddressToken::Validation>(token.payload);
    out.push_back(kValidationType);
    encode_ip(validation.ip, out);
    put_uint_be(unix_seconds(validation.issued), 8, out);
  }
  // The caller must supply a fresh nonce for each token, since a repeated one would give the same
  // key with the same fixed AEAD nonce. It needs no place in the associated data: altering it
  // derives another key, and opening fails.
  key.derive_aead_key(token.nonce)->seal(out, {});
  out.insert(out.end(), token.nonce.begin(), token.nonce.end());
  return out;
}

std::optional<AddressToken> decode(const TokenKey& key, std::span<const std::uint8_t> raw) {
  // Keeps the length subtraction below from wrapping. Exactly 16 bytes pass, but leave nothing
  // sealed, and opening fails for lack of a tag.
  if (raw.size() < std::tuple_size_v<TokenNonce>) return std::nullopt;
  AddressToken token;
  const auto sealed = raw.first(raw.size() - token.nonce.size());
  std::ranges::copy(raw.last(token.nonce.size()), token.nonce.begin());
  std::vector<std::uint8_t> plain(sealed.begin(), sealed.end());
  if (!key.derive_aead_key(token.nonce)->open(plain, {})) return std::nullopt;

  Reader r(plain);
  auto type = r.u8();
  if (!type || *type > kValidationType) return std::nullopt;
  auto ip = read_ip(r);
  if (!ip) return std::nullopt;
  if (*type == kRetryType) {
    auto port = r.uint_be(2);
    auto cid_len = r.u8();
    // The length is checked against both the largest connection ID and the bytes left before
    // ConnectionId::read relies on it.
    if (!port || !cid_len || *cid_len > ConnectionId::kMaxSize || r.remaining() < *cid_len) return std::nullopt;
    const auto cid = ConnectionId::read(r, *cid_len);
    auto issued = read_issued(r);
    if (!issued) return std::nullopt;
    token.payload = AddressToken::Retry{SocketAddress{*ip, static_cast<std::uint16_t>(*port), 0, 0}, cid, *issued};
  } else {
    auto issued = read_issued(r);
    if (!issued) return std::nullopt;
    token.payload = AddressToken::Validation{*ip, *issued};
  }
  return token;
}

}  // namespace token

common::Result<InitialTokenCheck, InvalidRetryToken> InitialTokenCheck::from_header(const Header::Initial& header,
                                                                                   const ServerConfig& server,
                                                                                   const SocketAddress& remote) {
  // The answer for a missing, unreadable or unusable validation token: the handshake goes on with
  // the client's address unproven.
  const InitialTokenCheck unvalidated{std::nullopt, header.dst_cid, false};
  if (header.token.empty() || !server.token_key) return unvalidated;
  auto token = token::decode(*server.token_key, header.token.span());
  // A token of another server or key counts as none.
  if (!token) return unvalidated;
  const WallTime now = server.time_source->now();

  if (const auto* retry = std::get_if<AddressToken::Retry>(&token->payload)) {
    // The full address must match, port included, because a retry token answers the same
    // connection attempt. A mismatch is an error, not a fallback to unvalidated.
    if (retry->address != remote || expired(retry->issued, server.retry_token_lifetime, now)) {
      return std::unexpected(InvalidRetryToken{});
    }
    // After a Retry the client addresses the server by the connection ID from that Retry, so the
    // header holds the Retry's source ID and only the token still knows the original one.
    return InitialTokenCheck{header.dst_cid, retry->orig_dst_cid, true};
  }
  const auto& validation = std::get<AddressToken::Validation>(token->payload);
  // Only the IP address is compared, as the token holds no port and a later connection may come
  // from another one.
  if (validation.ip != remote.ip || expired(validation.issued, server.validation_token_lifetime, now)) {
    return unvalidated;
  }
  // Comes last because it records the nonce: a token refused for its address or age is not marked
  // as used. Without a log, no validation token is accepted.
  if (!server.validation_token_log ||
      !server.validation_token_log->check_and_insert(token->nonce, validation.issued,
                                                     server.validation_token_lifetime)) {
    return unvalidated;
  }
  return InitialTokenCheck{std::nullopt, header.dst_cid, true};
}

}  // namespace quic::core
