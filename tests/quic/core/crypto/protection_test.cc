// Packet protection against the published samples: the RFC 9001 and draft-29 appendices (keys,
// client and server Initials, Retry, the ChaCha20 short-header packet).
#include "quic/core/crypto/protection.h"

#include <malloc.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <string>

#include "quic/core/crypto/version.h"
#include "quic/core/frame_encode.h"
#include "quic/core/packet.h"
#include "quic/core/test_util.h"
#include "quic/core/token.h"
#include "support/paths.h"

namespace crypto_protection_test {

using namespace quic::core;
using namespace quic::core::crypto;
using quic_test::bytes;
using quic_test::hex;
using quic_test::unhex;

// Works from small pieces to whole packets: label expansion first, then Initial, Retry and 1-RTT
// packets built or opened with the derived keys, then the properties of single keys, versions and
// comparisons, and last the key memory itself. Sealing and opening run in opposite orders, payload
// then header mask against header mask then payload, and several tests do both. The Initial and
// Retry tests share this connection ID, the one the client first sent to. Both sides derive their
// Initial keys from it and a Retry tag covers it, so changing a byte here invalidates those
// samples.
const ConnectionId kClientDcid(unhex("8394c8f03e515708"));

// The rows form a chain: the output of "client in", c00cf1..., is the input of the client's "quic
// key", "quic iv" and "quic hp" rows, and 3c1998... does the same for the server. A wrong first
// step therefore shows up apart from a wrong second one.
TEST(ExpandLabel, ReproducesTheSampleSecretsAndKeys) {
  struct Case {
    const char* secret;
    const char* label;
    std::size_t length;
    const char* expected;
  };
  const Case cases[] = {
      // RFC 9001: the Initial secrets and the keys of both sides.
      {"7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44", "client in", 32,
       "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"},
      {"7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44", "server in", 32,
       "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b"},
      {"c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea", "quic key", 16,
       "1f369613dd76d5467730efcbe3b1a22d"},
      {"c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea", "quic iv", 12, "fa044b2f42a3fd3b46fb255c"},
      {"c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea", "quic hp", 16,
       "9f50449e04a0e810283a1e9933adedd2"},
      {"3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b", "quic key", 16,
       "cf3a5331653c364c88f0f379b6067e37"},
      {"3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b", "quic iv", 12, "0ac1493ca1905853b0bba03e"},
      {"3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b", "quic hp", 16,
       "c206b8d9b9f0f37644430b490eeaa314"},
      // The ChaCha20 sample: 32-byte key and header key.
      {"9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1", "quic key", 32,
       "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8"},
      {"9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1", "quic hp", 32,
       "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4"},
  };
  for (const auto& c : cases) {
    // The labels stand here without the "tls13 " prefix that TLS 1.3 puts before every label;
    // expand_label has to add it to reach these values.
    EXPECT_EQ(hex(expand_label(Hash::Sha256, unhex(c.secret), c.label, c.length)), c.expected)
        << c.secret << " " << c.label;
  }
}

// Reads a hex dump from the test data, dropping line breaks and spaces. A file that cannot be
// opened reads as empty text, so the comparison with a built packet fails instead of passing.
std::vector<std::uint8_t> file_hex(const std::string& name) {
  std::ifstream in(support::test_data_dir() / "quic" / name);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::erase_if(text, [](char c) { return c == '\n' || c == ' '; });
  return unhex(text);
}

// The client Initial of RFC 9001 A.2, rebuilt from its parts: header at packet-number width 4,
// the CRYPTO frame with the ClientHello, PADDING to a 1162-byte payload, then protection with the
// client's Initial keys.
TEST(InitialPackets, ClientInitialIsRebuiltByteForByte) {
  const auto client_hello = unhex(
      "010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c000004130113"
      "02010000c000000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
      "04616c706e0005000501000000000033 00260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce1"
      "5d43e994ec74d748002b0003020304000d0010000e0403050306030203080408050806002d00020101001c0002400100"
      "3900320408ffffffffffffffff05048000ffff07048000ffff0801100104800075300901100f088394c8f03e51570806"
      "048000ffff");
  // The encoded header is 22 bytes: 1 first byte, 4 version, 1 + 8 destination ID, 1 empty source
  // ID, 1 empty token length, 2 Length and 4 packet number. The Length value can only be filled in
  // once the payload size is known.
  Header header{Header::Initial{kClientDcid, ConnectionId(), Bytes(), PacketNumber{4, 2}, 1}};
  std::vector<std::uint8_t> packet;
  const auto layout = header.encode(packet);
  ASSERT_EQ(layout.header_len, 22u);
  frame::encode_crypto(0, client_hello, packet);
  // Zero bytes are PADDING frames, so growing the buffer is enough. With header and tag the packet
  // comes to 22 + 1162 + 16 = 1200 bytes, the least a client's Initial datagram may have.
  packet.resize(layout.header_len + 1162, 0);  // PADDING
  packet.resize(packet.size() + 16, 0);        // room for the tag
  const std::size_t length = packet.size() - layout.header_len + 4;  // packet number through tag
  // Length is a two-byte variable-length integer whose top bits 01 mark its width. Here 1162 + 16
  // + 4 = 1182 = 0x049e, which gives the bytes 44 9e. They sit just before the four packet-number
  // bytes, hence the offsets 6 and 5 back from the header's end.
  packet[layout.header_len - 6] = static_cast<std::uint8_t>(0x40 | length >> 8);
  packet[layout.header_len - 5] = static_cast<std::uint8_t>(length);
  EXPECT_EQ(hex(std::span(packet).first(22)), "c300000001088394c8f03e5157080000449e00000002");

  auto keys = initial_keys(Family::V1, kClientDcid, Side::Client);
  // The payload must be sealed first: the tag authenticates the header in its unmasked form, and
  // the header mask is computed from a sample of the ciphertext. The header key is given the
  // offset of the packet number, 22 - 4 = 18.
  keys.packet.local->encrypt(2, packet, layout.header_len);
  keys.header.local->encrypt(layout.header_len - 4, packet);
  EXPECT_EQ(hex(packet), hex(file_hex("rfc9001-a2-client-initial.hex")));

  // The server opens it with its own Initial keys.
  auto server = initial_keys(Family::V1, kClientDcid, Side::Server);
  // The 8 is the connection ID length expected in short headers; a long header such as this one
  // carries its own lengths.
  auto parsed = PartialDecode::parse(Bytes::adopt(packet), 8, std::array<std::uint32_t, 1>{1}, false);
  ASSERT_TRUE(parsed.has_value());
  auto opened = std::move(parsed->decode).finish(server.header.remote.get());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->header.number(), (PacketNumber{4, 2}));
  ASSERT_TRUE(server.packet.remote->decrypt(2, opened->header_data.span(), opened->payload).has_value());
  EXPECT_EQ(opened->payload.size(), 1162u);
  // The CRYPTO frame puts 4 bytes before its data: type, offset 0, and a two-byte length, since
  // the 241-byte ClientHello is too long for a one-byte one.
  EXPECT_EQ(hex(opened->payload.span().subspan(4, client_hello.size())), hex(client_hello));
}

// One sample set for each salt family. `version` has to match the version field inside the
// packets, as the tests pass it to the parser as the only supported one.
struct FamilySample {
  const char* name;
  Family family;
  std::uint32_t version;
  const char* server_initial;
  const char* server_payload;
  const char* retry;
};

// In both sets the server's packets answer the same client Initial, so kClientDcid is the input
// for each of them. The connection ID visible in their headers, f067a5502a4262b5, is the server's
// own and plays no part in the keys.
const FamilySample kFamilySamples[] = {
    {"v1", Family::V1, 1,
     "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb3"
     "8cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84"
     "022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee",
     "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200"
     "130100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00"
     "020304",
     "ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba"},
    {"draft29", Family::Draft, 0xff00001d,
     "caff00001d0008f067a5502a4262b5004074aaf2f007823a5d3a1207c86ee49132824f0465243d082d868b107a38092b"
     "c80528664cbf9456ebf27673fb5fa5061ab573c9f001b81da028a00d52ab00b15bebaa70640e106cf2acd043e9c6b441"
     "1c0a79637134d8993701fe779e58c2fe753d14b0564021565ea92e57bc6faf56dfc7a40870e6",
     "0d0000000018410a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a120013"
     "0100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b0002"
     "0304",
     "ffff00001d0008f067a5502a4262b5746f6b656ed16926d81f6f9ca2953a8aa4575e1e49"},
};

TEST(InitialPackets, ServerInitialOpensWithTheFamilySalt) {
  for (const auto& s : kFamilySamples) {
    SCOPED_TRACE(s.name);
    // The keys are made for the client side, so `remote` is the server's direction, the one that
    // sealed these packets.
    auto keys = initial_keys(s.family, kClientDcid, Side::Client);
    auto parsed = PartialDecode::parse(bytes(s.server_initial), 8, std::array<std::uint32_t, 1>{s.version}, false);
    ASSERT_TRUE(parsed.has_value());
    auto packet = std::move(parsed->decode).finish(keys.header.remote.get());
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->header.number(), (PacketNumber{2, 1}));
    ASSERT_TRUE(keys.packet.remote->decrypt(1, packet->header_data.span(), packet->payload).has_value());
    EXPECT_EQ(hex(packet->payload.span()), s.server_payload);

    // The other family's salt gives other keys: the same packet does not open.
    const Family other = s.family == Family::V1 ? Family::Draft : Family::V1;
    auto wrong = initial_keys(other, kClientDcid, Side::Client);
    auto again = PartialDecode::parse(bytes(s.server_initial), 8, std::array<std::uint32_t, 1>{s.version}, false);
    auto unmasked = std::move(again->decode).finish(wrong.header.remote.get());
    // A wrong header key unmasks the first byte and packet number to arbitrary bits, so `finish`
    // may already refuse the packet. Either outcome is accepted; what must not happen is that the
    // payload opens.
    if (unmasked) {
      EXPECT_FALSE(wrong.packet.remote->decrypt(1, unmasked->header_data.span(), unmasked->payload).has_value());
    }
  }
}

TEST(Retry, TagVerifiesOnlyUnderItsFamilyAndItsOriginalDestination) {
  for (const auto& s : kFamilySamples) {
    SCOPED_TRACE(s.name);
    auto parsed = PartialDecode::parse(bytes(s.retry), 0, std::array<std::uint32_t, 1>{s.version}, false);
    ASSERT_TRUE(parsed.has_value());
    // A Retry has no packet number and no header protection, so no header key is needed.
    auto packet = std::move(parsed->decode).finish(nullptr);
    ASSERT_TRUE(packet.has_value());
    const auto header = packet->header_data.span();
    const auto payload = packet->payload.span();
    const Family other = s.family == Family::V1 ? Family::Draft : Family::V1;
    EXPECT_TRUE(is_valid_retry(s.family, kClientDcid, header, payload));
    EXPECT_FALSE(is_valid_retry(other, kClientDcid, header, payload));
    // The client's original destination ID is not in the Retry packet but is part of what the tag
    // covers. One changed last byte, 09 for 08, must therefore be enough to fail.
    EXPECT_FALSE(is_valid_retry(s.family, ConnectionId(unhex("8394c8f03e515709")), header, payload));
    // The payload is the 5-byte token followed by the 16-byte tag, 21 bytes in all, so index 0
    // lies in the token and the tag stays as it was.
    auto tampered = std::vector<std::uint8_t>(payload.begin(), payload.end());
    tampered[0] ^= 1;  // the token
    EXPECT_FALSE(is_valid_retry(s.family, kClientDcid, header, tampered));
    // Shorter than a tag: invalid before any cryptography.
    EXPECT_FALSE(is_valid_retry(s.family, kClientDcid, header, payload.last(15)));
    EXPECT_FALSE(is_valid_retry(s.family, kClientDcid, header, {}));
  }
}

// RFC 9001 A.5: a 1-RTT packet under ChaCha20-Poly1305 with a 3-byte packet number.
TEST(ShortHeader, ChaChaPacketAndItsKeyUpdateSecret) {
  const auto secret = unhex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  const auto suite = Suite::from_protocol_id(0x1303).value();
  const std::uint64_t pn = 654360564;
  // The number 654360564 is 0x2700bff4, and three bytes of it, 00bff4, go on the wire. The first
  // byte 0x42 is the fixed bit 0x40 plus the number's width less one, with the two flags clear.
  Header header{Header::Short{false, false, ConnectionId(), PacketNumber::truncate(pn, 3)}};
  std::vector<std::uint8_t> packet;
  const auto layout = header.encode(packet);
  EXPECT_EQ(hex(packet), "4200bff4");
  packet.push_back(0x01);  // PING
  packet.resize(packet.size() + 16, 0);
  // The full packet number goes in here, not the truncated one, because the nonce is built from
  // all of its bits.
  make_packet_key(suite, secret)->encrypt(pn, packet, layout.header_len);
  EXPECT_EQ(hex(std::span(packet).subspan(4)), "655e5cd55c41f69080575d7999c25a5bfb");
  const auto header_key = make_header_key(suite, secret);
  // The packet number starts at offset 1, and the sample is taken 4 bytes after that whatever the
  // number's real width. It covers bytes 5 to 20, exactly the end of this 21-byte packet, so a
  // shorter payload would leave no full sample.
  header_key->encrypt(1, packet);
  EXPECT_EQ(hex(packet), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");

  // And back.
  auto parsed = PartialDecode::parse(Bytes::adopt(packet), 0, std::array<std::uint32_t, 1>{1}, false);
  auto opened = std::move(parsed->decode).finish(header_key.get());
  ASSERT_TRUE(opened.has_value());
  // Unmasking only yields the three bytes sent. A receiver has to expand them to the full number
  // before it can decrypt, which is why the next step passes `pn` itself.
  EXPECT_EQ(opened->header.number(), PacketNumber::truncate(pn, 3));
  ASSERT_TRUE(make_packet_key(suite, secret)->decrypt(pn, opened->header_data.span(), opened->payload).has_value());
  EXPECT_EQ(hex(opened->payload.span()), "01");

  const auto ku = next_secret(suite, secret);
  EXPECT_EQ(hex(ku), "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");

  // The 1-RTT secrets advance to exactly that secret: the next server key seals like a key made
  // from it, and the client key of the next phase does not.
  Secrets secrets(suite, Side::Server, unhex("00000000000000000000000000000000000000000000000000000000000000aa"), secret);
  // The constructor takes the client's secret and then the server's. With Side::Server the local
  // key follows the second one, the sample secret, and the remote key follows the filler secret.
  auto next = secrets.next_packet_keys();
  // Of the 20 bytes, 4 are header and 16 are room for the tag, so the plaintext is empty and the
  // comparisons below come down to the tags.
  std::vector<std::uint8_t> a(20, 7), b(20, 7), c(20, 7);
  next.local->encrypt(9, a, 4);
  make_packet_key(suite, ku)->encrypt(9, b, 4);
  next.remote->encrypt(9, c, 4);
  EXPECT_EQ(hex(a), hex(b));
  EXPECT_NE(hex(c), hex(b));
}

TEST(PacketKey, OpeningFailsForAnyChangedByteOrNumber) {
  // 48 bytes suit the longest secret in use, that of the SHA-384 suite 0x1302; the other suites
  // take the first 32.
  const auto secret = std::vector<std::uint8_t>(48, 0x5a);
  for (std::uint16_t id : {0x1301, 0x1302, 0x1303}) {
    SCOPED_TRACE(id);
    const auto suite = Suite::from_protocol_id(id).value();
    const auto key = make_packet_key(suite, std::span(secret).first(suite.secret_len()));
    std::vector<std::uint8_t> sealed = {1, 2, 3, 4, 5, 6, 7, 8};
    sealed.resize(sealed.size() + key->tag_len());
    key->encrypt(77, sealed, 3);
    // The packet is taken by value, so an attempt to open it cannot disturb the bytes that the
    // next attempt starts from.
    auto open = [&](std::vector<std::uint8_t> packet, std::uint64_t pn) {
      Bytes payload = Bytes::adopt(packet).slice(3, packet.size());
      return key->decrypt(pn, std::span(packet).first(3), payload).has_value();
    };
    EXPECT_TRUE(open(sealed, 77));
    EXPECT_FALSE(open(sealed, 78));
    // The 24 bytes are 3 of header, 5 of ciphertext and 16 of tag. The loop thus also shows that
    // the header, though sent unencrypted by this step, is authenticated.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      auto changed = sealed;
      changed[i] ^= 0x80;
      EXPECT_FALSE(open(changed, 77)) << "byte " << i;
    }
  }
}

TEST(PacketKey, UsageLimitsFollowTheAead) {
  struct Case {
    std::uint16_t id;
    std::uint64_t confidentiality, integrity;
  };
  // The limits count packets: those sealed with one key for confidentiality, those that failed to
  // open for integrity. 8388608 is 2^23, and the largest 64-bit value stands for no limit in
  // practice.
  const Case cases[] = {
      {0x1301, 8388608, std::uint64_t{1} << 52},
      {0x1302, 8388608, std::uint64_t{1} << 52},
      {0x1303, std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 36},
  };
  const auto secret = std::vector<std::uint8_t>(48, 1);
  for (const auto& c : cases) {
    const auto suite = Suite::from_protocol_id(c.id).value();
    const auto key = make_packet_key(suite, std::span(secret).first(suite.secret_len()));
    EXPECT_EQ(key->confidentiality_limit(), c.confidentiality) << c.id;
    EXPECT_EQ(key->integrity_limit(), c.integrity) << c.id;
    EXPECT_EQ(key->tag_len(), 16u);
    EXPECT_EQ(make_header_key(suite, std::span(secret).first(suite.secret_len()))->sample_size(), 16u);
  }
  EXPECT_FALSE(Suite::from_protocol_id(0x1304).has_value());  // CCM is not used
}

TEST(Version, FamiliesOfTheSupportedVersions) {
  struct Case {
    std::uint32_t version;
    std::optional<Family> family;
  };
  // The edges of the ranges matter: drafts 29 to 32 share one salt and drafts 33 and 34 already
  // use that of version 1, while the neighbours 28 and 35 belong to no family. Version 0 marks
  // Version Negotiation and must not get keys.
  const Case cases[] = {
      {0xff00001c, std::nullopt}, {0xff00001d, Family::Draft}, {0xff000020, Family::Draft},
      {0xff000021, Family::V1},   {0xff000022, Family::V1},    {0x00000001, Family::V1},
      {0xff000023, std::nullopt}, {0x00000002, std::nullopt},  {0x00000000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(family_of(c.version), c.family) << std::hex << c.version;
}

TEST(ConstantTimeEq, ComparesEveryByte) {
  std::array<std::uint8_t, 16> a{}, b{};
  a.fill(0x33);
  b.fill(0x33);
  EXPECT_TRUE(constant_time_eq(a, b));
  // The differences tried are the lowest bit of the last byte and the highest bit of the first, so
  // a comparison that skips an end or drops a bit is caught.
  b[15] ^= 1;
  EXPECT_FALSE(constant_time_eq(a, b));
  b[15] ^= 1;
  b[0] ^= 0x80;
  EXPECT_FALSE(constant_time_eq(a, b));
  // Different lengths are a caller's error that ends the process; they are not reported as
  // unequal.
  EXPECT_DEATH((void)constant_time_eq(std::span(a).first(15), b), "constant-time comparison of different lengths");
}

// Destroys a heap object and tells whether `secret` was in its storage just before and still
// is just after its destructor ran (the storage is released only then).
struct Residue {
  bool before = false, after = false;
};
// `T` must be polymorphic with a virtual destructor, and the object must come from plain operator
// new, since its storage is released by hand. `secret` must not be empty, because an empty
// sequence is found everywhere. Only the object's own block is searched, not memory it points to.
template <typename T>
Residue destroy_and_search(std::unique_ptr<T> object, std::span<const std::uint8_t> secret) {
  T* raw = object.release();
  // The cast to void* gives the start of the most derived object, which is the address the
  // allocator handed out even if `T` is a base at some offset.
  auto* storage = static_cast<std::uint8_t*>(dynamic_cast<void*>(raw));
  const std::span<const std::uint8_t> bytes(storage, malloc_usable_size(storage));
  auto holds = [&] { return std::search(bytes.begin(), bytes.end(), secret.begin(), secret.end()) != bytes.end(); };
  Residue residue;
  residue.before = holds();
  // Running the destructor apart from the release leaves a moment in which the block still belongs
  // to the test and can be searched.
  raw->~T();
  residue.after = holds();
  ::operator delete(storage);
  return residue;
}

// The key objects are the last holders of their key bytes: whatever a cipher's context keeps of
// the key must not survive them in freed memory.
TEST(PacketKey, KeyBytesDoNotSurviveTheKey) {
  const auto secret = std::vector<std::uint8_t>(32, 0x6b);
  for (std::uint16_t id : {0x1301, 0x1303}) {
    SCOPED_TRACE(id);
    const auto suite = Suite::from_protocol_id(id).value();
    // The expected bytes are derived independently of the key objects. AEAD and header keys have
    // the same length within a suite, 16 bytes for 0x1301 and 32 for 0x1303.
    const auto key = expand_label(suite.hash, secret, "quic key", suite.key_len());
    const auto hp = expand_label(suite.hash, secret, "quic hp", suite.key_len());
    const Residue packet = destroy_and_search(make_packet_key(suite, secret), key);
    const Residue header = destroy_and_search(make_header_key(suite, secret), hp);
    // ChaCha20 contexts hold the key as it is; AES ones (with AES instructions) as round key 0.
    if (id == 0x1303) {
      // Finding the key beforehand shows that the search looks in the right place, which gives the
      // two checks below their meaning.
      EXPECT_TRUE(packet.before && header.before);
    }
    EXPECT_FALSE(packet.after);
    EXPECT_FALSE(header.after);
  }

  // The one-off AES-256-GCM key of an address token.
  const TokenNonce nonce{1, 2, 3};
  constexpr std::string_view kLabel = "ostrevane quic address token key";
  std::array<std::uint8_t, 32> token_key{};
  // This must stay the same derivation as in HkdfTokenKey, with the nonce as salt and the label as
  // info. With any other input the search would look for bytes that were never in the object.
  ASSERT_EQ(HKDF(token_key.data(), token_key.size(), EVP_sha256(), secret.data(), secret.size(), nonce.data(),
                 nonce.size(), reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size()),
            1);
  // Only the first 16 bytes are searched for, as an AES-256 key schedule is made of 16-byte round
  // keys and the first of them is the first half of the key.
  EXPECT_FALSE(destroy_and_search(HkdfTokenKey(secret).derive_aead_key(nonce), std::span(token_key).first(16)).after);
}

}  // namespace crypto_protection_test
