// Address-validation tokens (encoding, the strict decoding, the Initial's token check) and
// stateless reset tokens.
#include "quic/core/token.h"

#include <gtest/gtest.h>

#include <set>

#include "common/result.h"
#include "quic/core/mac_key.h"
#include "quic/core/reset_token.h"
#include "quic/core/server_config.h"
#include "quic/core/test_util.h"
#include "support/temp_dir.h"

namespace core_token_test {

using namespace quic::core;
using namespace std::chrono_literals;
using quic_test::hex;
using quic_test::unhex;

const WallTime kIssued = WallTime(std::chrono::seconds(1'700'000'000));
// Fixed so that encodings are repeatable. Tokens built with it count as the same token for a
// replay log, so a test that needs an unused one must pass another nonce.
const TokenNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const SocketAddress kClient4 = SocketAddress::v4({192, 0, 2, 7}, 50000);
const SocketAddress kClient6 =
    SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443);
const ConnectionId kOrigDcid(unhex("8394c8f03e515708"));
const ConnectionId kRetryDcid(unhex("f067a5502a4262b5"));

// The fixture's server key has the same 32 bytes of 0x42; tokens sealed under other bytes must not
// decode.
HkdfTokenKey key() { return HkdfTokenKey(std::vector<std::uint8_t>(32, 0x42)); }

AddressToken retry(const SocketAddress& address, WallTime issued = kIssued) {
  return {AddressToken::Retry{address, kOrigDcid, issued}, kNonce};
}
AddressToken validation(const IpAddress& ip, WallTime issued = kIssued, TokenNonce nonce = kNonce) {
  return {AddressToken::Validation{ip, issued}, nonce};
}

// A plaintext sealed the way tokens are, for plaintexts the encoder never writes.
std::vector<std::uint8_t> seal(const TokenKey& k, std::vector<std::uint8_t> plain) {
  // The AEAD key is derived from the nonce, and the nonce then follows the sealed bytes in the
  // clear, where a decoder finds it in the last 16 bytes. The associated data is empty.
  k.derive_aead_key(kNonce)->seal(plain, {});
  plain.insert(plain.end(), kNonce.begin(), kNonce.end());
  return plain;
}

TEST(AddressToken, RoundTripsBothKindsAndFamilies) {
  const auto k = key();
  for (const auto& token : {retry(kClient4), retry(kClient6), validation(kClient4.ip), validation(kClient6.ip)}) {
    const auto raw = token::encode(token, k);
    // The nonce travels unencrypted at the end, since the key for the rest depends on it.
    EXPECT_EQ(hex(std::span(raw).last(16)), hex(kNonce));
    const auto back = token::decode(k, raw);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->nonce, kNonce);
    if (const auto* r = std::get_if<AddressToken::Retry>(&token.payload)) {
      const auto& got = std::get<AddressToken::Retry>(back->payload);
      EXPECT_EQ(got.address, r->address);
      EXPECT_EQ(got.orig_dst_cid, r->orig_dst_cid);
      EXPECT_EQ(got.issued, r->issued);
    } else {
      const auto& got = std::get<AddressToken::Validation>(back->payload);
      EXPECT_EQ(got.ip, std::get<AddressToken::Validation>(token.payload).ip);
      EXPECT_EQ(got.issued, kIssued);
    }
  }
  // A clock before the epoch is written as 0.
  const auto early = token::decode(k, token::encode(validation(kClient4.ip, WallTime(-5s)), k));
  EXPECT_EQ(std::get<AddressToken::Validation>(early->payload).issued, WallTime());
}

TEST(AddressToken, DecodesNothingButExactTokensOfItsKey) {
  const auto k = key();
  const auto good = token::encode(retry(kClient4), k);
  std::vector<std::uint8_t> ip4 = {0, 192, 0, 2, 7};
  // The issue time as eight big-endian bytes of seconds: 0x6553f100 is 1,700,000,000, the value of
  // kIssued.
  const std::vector<std::uint8_t> time = {0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x00};
  // Lays out a Retry plaintext by hand: kind 0, family 0 with the four address bytes, the port,
  // the connection ID behind its length byte, then the time. The last two parts are the caller's,
  // so each case can spoil one of them.
  auto retry_plain = [&](std::vector<std::uint8_t> cid_and_len, std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> p = {0};
    p.insert(p.end(), ip4.begin(), ip4.end());
    // Port 50000 in big-endian order: 0xc3 * 256 + 0x50 = 49920 + 80.
    p.insert(p.end(), {0xc3, 0x50});
    p.insert(p.end(), cid_and_len.begin(), cid_and_len.end());
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  auto with_extra = time;
  with_extra.push_back(0);
  auto short_time = time;
  short_time.pop_back();
  std::vector<std::uint8_t> cid21 = {21};
  // The resize gives 22 bytes in all: the length byte 21 and 21 bytes of ID. The length is
  // truthful, so the refusal is about an ID longer than the 20 bytes QUIC version 1 allows.
  cid21.resize(22, 7);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> raw;
  };
  // The first four inputs are too short to hold a nonce and a sealed part. The next three have the
  // right shape but fail authentication. The rest are sealed under the right key, so they open and
  // must be refused by the parsing of the plaintext.
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {0}},
      {"fifteen bytes", std::vector<std::uint8_t>(15, 1)},
      {"only the nonce", std::vector<std::uint8_t>(kNonce.begin(), kNonce.end())},
      {"seal changed", [&] { auto r = good; r[3] ^= 1; return r; }()},
      {"nonce changed", [&] { auto r = good; r.back() ^= 1; return r; }()},
      {"other key", token::encode(retry(kClient4), HkdfTokenKey(std::vector<std::uint8_t>(32, 0x43)))},
      {"empty plaintext", seal(k, {})},
      {"type 2", seal(k, {2, 0, 192, 0, 2, 7, 0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x00})},
      {"family 2", seal(k, {1, 2, 192, 0, 2, 7, 0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x00})},
      {"retry with a trailing byte", seal(k, retry_plain({1, 9}, with_extra))},
      {"retry a byte short", seal(k, retry_plain({1, 9}, short_time))},
      {"retry ID of 21 bytes", seal(k, retry_plain(cid21, time))},
      {"retry ID cut short", seal(k, retry_plain({8, 1, 2}, {}))},
      {"validation with a trailing byte", seal(k, {1, 0, 192, 0, 2, 7, 0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x00, 0})},
      {"IPv6 cut short", seal(k, {1, 1, 0x20, 0x01, 0x0d, 0xb8})},
  };
  for (const auto& c : cases) EXPECT_FALSE(token::decode(k, c.raw).has_value()) << c.name;
  // The hand-written plaintext is well formed: only the faults above are refused.
  EXPECT_TRUE(token::decode(k, seal(k, retry_plain({1, 9}, time))).has_value());
}

class FixedClock final : public WallClock {
 public:
  WallTime now() const override { return now_; }
  // Public so that a test can move the time between two checks.
  WallTime now_ = kIssued;
};

class MemoryReplayLog final : public TokenReplayLog {
 public:
  // The set's insert reports whether the nonce was new, so the test and the recording are one
  // step. Issue time and lifetime are ignored: a nonce stays recorded as long as the log lives.
  common::Result<void, TokenReused> check_and_insert(const TokenNonce& nonce, WallTime, Duration) override {
    if (!seen_.insert(nonce).second) return std::unexpected(TokenReused{});
    return {};
  }

 private:
  std::set<TokenNonce> seen_;
};

struct TokenCheckFixture : ::testing::Test {
  TokenCheckFixture() {
    server.token_key = std::make_shared<HkdfTokenKey>(std::vector<std::uint8_t>(32, 0x42));
    server.retry_token_lifetime = 15s;
    server.validation_token_lifetime = 3600s;
    server.validation_token_log = std::make_shared<MemoryReplayLog>();
    // The server and the fixture hold the same clock object, so a later change of clock->now_
    // reaches the next check. The clock exists here because member initializers run before this
    // body.
    server.time_source = clock;
  }
  common::Result<InitialTokenCheck, InvalidRetryToken> check(const std::vector<std::uint8_t>& raw,
                                                            const SocketAddress& remote) {
    // The Initial is addressed to kRetryDcid in every check. Whether that ID is reported as the
    // Retry's or as the original destination depends on the token.
    Header::Initial header{kRetryDcid, ConnectionId(), Bytes::copy_of(raw), PacketNumber{}, 1};
    return InitialTokenCheck::from_header(header, server, remote);
  }
  std::vector<std::uint8_t> encode(const AddressToken& t) { return token::encode(t, *server.token_key); }

  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  ServerConfig server;
  // The outcome for a client without a usable token: no Retry ID, the header's own destination ID
  // as the original one, and not validated. It is a normal result and not an error.
  const InitialTokenCheck unvalidated{std::nullopt, kRetryDcid, false};
};

TEST_F(TokenCheckFixture, TokensThatDoNotDecodeLeaveTheClientUnvalidated) {
  EXPECT_EQ(check({}, kClient4), unvalidated);
  EXPECT_EQ(check(std::vector<std::uint8_t>(15, 1), kClient4), unvalidated);
  EXPECT_EQ(check(token::encode(retry(kClient4), HkdfTokenKey(std::vector<std::uint8_t>(32, 9))), kClient4),
            unvalidated);
}

TEST_F(TokenCheckFixture, RetryTokenMustComeFromItsFullAddressWithinItsLifetime) {
  // A good Retry token moves the header's ID into the Retry place and restores the original
  // destination ID from inside the token.
  const InitialTokenCheck validated{kRetryDcid, kOrigDcid, true};
  // The Retry tokens here and below carry the same nonce and still pass, so the replay log does
  // not apply to them.
  EXPECT_EQ(check(encode(retry(kClient4)), kClient4), validated);
  EXPECT_EQ(check(encode(retry(kClient6)), kClient6), validated);

  auto other_port = kClient4;
  other_port.port += 1;
  auto scoped = kClient6;
  scoped.scope_id = 3;
  auto flowing = kClient6;
  flowing.flowinfo = 0x12345;
  struct Mismatch {
    SocketAddress token, remote;
  };
  // Each pair differs in one respect: port, IP, scope, flow information or family. A Retry token
  // from another address is an error, whereas a validation token from another IP merely leaves the
  // client unvalidated.
  const Mismatch mismatches[] = {
      {kClient4, other_port}, {kClient4, SocketAddress::v4({192, 0, 2, 8}, 50000)}, {kClient6, scoped},
      {kClient6, flowing},    {kClient4, kClient6}};
  for (const auto& m : mismatches) {
    EXPECT_FALSE(check(encode(retry(m.token)), m.remote).has_value()) << m.remote.to_string();
  }

  clock->now_ = kIssued + 15s;  // issue time plus lifetime: still good
  EXPECT_EQ(check(encode(retry(kClient4)), kClient4), validated);
  clock->now_ = kIssued + 16s;
  EXPECT_FALSE(check(encode(retry(kClient4)), kClient4).has_value());
}

TEST_F(TokenCheckFixture, ValidationTokenValidatesItsIpOnceWithinItsLifetime) {
  const InitialTokenCheck validated{std::nullopt, kRetryDcid, true};
  const auto raw = encode(validation(kClient4.ip));
  auto other_port = kClient4;
  other_port.port = 1;
  // The wrong address comes first on purpose: the next check accepts the same token, so a failed
  // address match must not record the nonce as used.
  EXPECT_EQ(check(raw, SocketAddress::v4({192, 0, 2, 99}, 50000)), unvalidated);
  EXPECT_EQ(check(raw, other_port), validated);  // the port is not part of it
  EXPECT_EQ(check(raw, kClient4), unvalidated);  // used before

  TokenNonce fresh = kNonce;
  // An unused nonce is needed, or the replay log would refuse the token and the expiry would go
  // untested.
  fresh[0] = 0xee;
  clock->now_ = kIssued + 3601s;
  EXPECT_EQ(check(encode(validation(kClient4.ip, kIssued, fresh)), kClient4), unvalidated);

  // Without a log, reuse cannot be detected, so even a token in time and with an unused nonce does
  // not validate.
  server.validation_token_log.reset();
  clock->now_ = kIssued;
  fresh[0] = 0xef;
  EXPECT_EQ(check(encode(validation(kClient4.ip, kIssued, fresh)), kClient4), unvalidated);
}

TEST(ResetToken, IsTheHmacOfTheConnectionIdCut) {
  // RFC 4231 test case 1: key 20 x 0x0b, data "Hi There".
  const MacKey rfc_key(std::vector<std::uint8_t>(20, 0x0b));
  const std::string hi = "Hi There";
  const ConnectionId hi_cid(std::span(reinterpret_cast<const std::uint8_t*>(hi.data()), hi.size()));
  // The 16 bytes are the first half of the 32-byte HMAC-SHA-256 output.
  EXPECT_EQ(hex(ResetToken::make(rfc_key, hi_cid).bytes), "b0344c61d8db38535ca8afceaf0bf12b");

  // A 4-byte ID, checked with the openssl command-line tool: only the ID's own bytes are MACed.
  const auto secret = unhex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");
  const MacKey k(secret);
  const ConnectionId cid(unhex("c0ffee42"));
  support::TempDir dir;
  support::write_file(dir.path() / "cid", std::string("\xc0\xff\xee\x42", 4));
  // Needs an openssl program that the command can find. The ID goes through a file because it is
  // raw binary.
  const auto out = support::run_command("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(secret) + " " +
                                        (dir.path() / "cid").string());
  // The digest follows the last "= " of the output, which keeps the file name printed before it
  // out of the way. 64 hex digits are 32 bytes, and the first 32 digits are the token's 16 bytes.
  const auto digest = out.substr(out.rfind("= ") + 2, 64);
  EXPECT_EQ(hex(ResetToken::make(k, cid).bytes), digest.substr(0, 32));

  // Equality sees every byte.
  auto a = ResetToken::make(k, cid);
  auto b = a;
  EXPECT_EQ(a, b);
  b.bytes[15] ^= 1;
  EXPECT_NE(a, b);
}

}  // namespace core_token_test
