/*
 * Checks the two-stage decoding of QUIC packets, the encoding of their headers and the arithmetic
 * of truncated packet numbers. PartialDecode::parse reads what is visible without keys and returns
 * the first packet along with any rest of the datagram. finish() then takes that decode by move,
 * removes header protection where the packet type has it, and splits header from payload.
 * Header::encode goes the other way and returns a layout that says where the packet number lies,
 * which a caller needs to fill in the Length field and apply protection.
 */
#include "quic/core/packet.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/paths.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace core_packet_test {

using namespace quic::core;
using quic_test::bytes;
using quic_test::hex;
using quic_test::unhex;

// The versions handed to parse() as supported. Others, such as 7 and 0x00abcdef below, are
// refused, apart from version 0, which doesn't depend on the list.
const std::uint32_t kVersions[] = {1, 0xff00001d};

Bytes rfc9001_client_initial() {
  std::ifstream in(support::data_file("quic/rfc9001-a2-client-initial.hex"));
  std::stringstream text;
  text << in.rdbuf();
  return bytes(text.str());
}

// A long-header packet with a one-byte packet number and `payload_len` payload bytes, its Length
// field filled in the way the packet builder does.
std::vector<std::uint8_t> long_packet(Header header, std::size_t payload_len) {
  std::vector<std::uint8_t> out;
  auto layout = header.encode(out);
  // The header must be of a kind with a packet number, as layout.number is empty for others such
  // as Version Negotiation.
  const std::size_t width = layout.number->width;
  const std::size_t length = width + payload_len;
  // encode() leaves two bytes for Length just before the packet number. Length counts the number
  // and the payload, and the 0x40 prefix makes it a two-byte varint, good up to 16383. A 40-byte
  // payload with a one-byte number gives 41, written as 40 29.
  out[layout.start + layout.header_len - width - 2] = static_cast<std::uint8_t>(0x40 | (length >> 8));
  out[layout.start + layout.header_len - width - 1] = static_cast<std::uint8_t>(length);
  out.resize(out.size() + payload_len, 0xaa);
  return out;
}

TEST(PartialDecode, RfcClientInitialParsesAndUnprotects) {
  auto datagram = rfc9001_client_initial();
  ASSERT_EQ(datagram.size(), 1200u);
  auto parsed = PartialDecode::parse(datagram, 8, kVersions, false);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_FALSE(parsed->rest);
  const auto& decode = parsed->decode;
  EXPECT_TRUE(decode.is_initial());
  EXPECT_EQ(decode.space(), SpaceId::Initial);
  EXPECT_EQ(decode.dst_cid().hex(), "8394c8f03e515708");
  const auto& initial = std::get<InvariantHeader::Initial>(decode.header().kind);
  // The bytes before the packet number are 1 + 4 + 1 + 8 + 1 + 1 + 2 = 18, and 18 + 1182 = 1200.
  // The packet fills the datagram, which is why there is no rest.
  EXPECT_EQ(initial.length, 1182u);
  EXPECT_EQ(initial.version, 1u);
  EXPECT_TRUE(initial.src_cid.empty());
  EXPECT_EQ(initial.token_start, initial.token_end);
  EXPECT_EQ(decode.pn_offset(), 18u);
  EXPECT_EQ(decode.data().data(), datagram.data());  // a view, not a copy

  quic_test::AesHeaderKey key(unhex("9f50449e04a0e810283a1e9933adedd2"));
  // `initial` refers into parsed->decode, so it has to be read before this move.
  auto packet = PartialDecode(std::move(parsed->decode)).finish(&key);
  ASSERT_TRUE(packet) << packet.error().text();
  EXPECT_EQ(hex(packet->header_data.span()), "c300000001088394c8f03e5157080000449e00000002");
  // The unmasked first byte 0xc3 has 3 in its low two bits, which means a four-byte number. The
  // header is therefore 18 + 4 = 22 bytes long.
  EXPECT_EQ(packet->header.number(), (PacketNumber{4, 2}));
  EXPECT_EQ(packet->payload.size(), 1200u - 22u);
}

TEST(PartialDecode, CoalescedInitialAndHandshakeSplit) {
  auto initial = long_packet(Header{Header::Initial{ConnectionId(unhex("0102")), ConnectionId(unhex("0a0b0c")),
                                                    bytes("7788"), PacketNumber{1, 0}, 1}},
                             40);
  auto handshake = long_packet(
      Header{Header::Long{LongHeaderKind::Handshake, ConnectionId(unhex("0102")), ConnectionId(), PacketNumber{1, 1}, 1}},
      30);
  std::vector<std::uint8_t> datagram = initial;
  datagram.insert(datagram.end(), handshake.begin(), handshake.end());

  // The length 8 applies to short headers only. These long headers carry their own ID lengths, and
  // their destination ID has 2 bytes.
  auto first = PartialDecode::parse(Bytes::adopt(datagram), 8, kVersions, false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->decode.is_initial());
  // The Initial is an 18-byte header and 40 bytes of payload, 58 in all. Its Length of 41, counted
  // from the number at offset 17, ends there too, and the Handshake packet starts at the next
  // byte.
  EXPECT_EQ(first->decode.len(), initial.size());
  ASSERT_TRUE(first->rest);
  EXPECT_EQ(*first->rest, std::span<const std::uint8_t>(handshake));
  auto second = PartialDecode::parse(*first->rest, 8, kVersions, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->decode.space(), SpaceId::Handshake);
  EXPECT_FALSE(second->rest);

  // The Initial's token is a slice of its header bytes.
  struct XorKey final : HeaderKey {
    // Does nothing, because long_packet builds packets without protection. The sample size still
    // counts: finish() needs enough bytes after the packet number to take 16 from.
    void decrypt(std::size_t, std::span<std::uint8_t>) const override {}
    void encrypt(std::size_t, std::span<std::uint8_t>) const override {}
    std::size_t sample_size() const override { return 16; }
  } key;
  auto packet = PartialDecode(std::move(first->decode)).finish(&key);
  ASSERT_TRUE(packet);
  const auto& h = std::get<Header::Initial>(packet->header.kind);
  EXPECT_EQ(hex(h.token.span()), "7788");
  EXPECT_EQ(h.src_cid.hex(), "0a0b0c");
}

TEST(PartialDecode, StageOneRefusals) {
  // Each input breaks off or goes wrong at one point, and the exact text shows which check refused
  // it. "dcid 21" has 22 zero bytes after its length, so the length itself is refused, not a lack
  // of data. "bad lengths before version" has an unsupported version as well, which shows that the
  // connection IDs are checked first.
  struct Case {
    const char* name;
    std::string hex;
    const char* text;
  } cases[] = {
      {"empty", "", "invalid header: unexpected end of packet"},
      {"fixed bit", "80000000010000", "invalid header: fixed bit unset"},
      {"short too small", "40010203", "invalid header: packet too small"},
      {"long 1 byte", "c0", "invalid header: unexpected end of packet"},
      {"long 4 bytes", "c0000000", "invalid header: unexpected end of packet"},
      {"long 5 bytes", "c000000001", "invalid header: malformed cid"},
      {"dcid 21", "c00000000115" + std::string(44, '0'), "invalid header: malformed cid"},
      {"dcid beyond", "c0000000010401", "invalid header: malformed cid"},
      {"scid missing", "c00000000100", "invalid header: malformed cid"},
      {"bad lengths before version", "c0000000070415", "invalid header: malformed cid"},
      {"unsupported", "c000000007000012345678", "unsupported version 7"},
      {"token bounds", "c00000000100000501", "invalid header: token out of bounds"},
      {"token len missing", "c000000001000", "invalid header: unexpected end of packet"},
      {"length missing", "c000000001000000", "invalid header: unexpected end of packet"},
      {"length beyond", "c00000000100000005010203", "invalid header: packet too short to contain payload length"},
      {"handshake length beyond", "e00000000100000501", "invalid header: packet too short to contain payload length"},
  };
  for (const auto& c : cases) {
    std::string h = c.hex;
    // An odd number of digits is completed with a zero: c000000001000 becomes seven bytes that end
    // right after two empty connection IDs.
    if (h.size() % 2) h += "0";
    auto r = PartialDecode::parse(Bytes::adopt(unhex(h)), 4, kVersions, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  auto unsupported = PartialDecode::parse(bytes("c000abcdef01aa02bbcc"), 4, kVersions, false);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().kind, PacketParseError::Kind::UnsupportedVersion);
  EXPECT_EQ(unsupported.error().text(), "unsupported version abcdef");
  // The error carries both connection IDs, which a Version Negotiation answer has to echo.
  EXPECT_EQ(unsupported.error().dst_cid.hex(), "aa");
  EXPECT_EQ(unsupported.error().src_cid.hex(), "bbcc");
}

TEST(PartialDecode, VersionNegotiationRetryShortAndGrease) {
  // Version 0 is Version Negotiation whatever the list holds; with the fixed bit clear only
  // when greasing is allowed.
  auto vn = bytes("8500000000020102000000000100000002");
  EXPECT_EQ(PartialDecode::parse(vn, 4, {}, false).error().text(), "invalid header: fixed bit unset");
  auto parsed = PartialDecode::parse(vn, 4, {}, true);
  ASSERT_TRUE(parsed);
  const auto& v = std::get<InvariantHeader::VersionNegotiation>(parsed->decode.header().kind);
  // The low seven bits of the first byte: 0x85 without the long-header bit is 0x05.
  EXPECT_EQ(v.random, 0x05);
  // Version Negotiation has no header protection, so a null key is enough. The payload is the list
  // of versions, two of four bytes here.
  auto packet = PartialDecode(std::move(parsed->decode)).finish(nullptr);
  ASSERT_TRUE(packet);
  EXPECT_EQ(hex(packet->payload.span()), "0000000100000002");

  // Retry: no key needed, payload is token plus tag.
  std::vector<std::uint8_t> retry;
  Header{Header::Retry{ConnectionId(unhex("01")), ConnectionId(unhex("0203")), 1}}.encode(retry);
  const std::size_t header_len = retry.size();
  retry.resize(header_len + 4 + 16, 0x11);
  auto r = PartialDecode::parse(Bytes::adopt(retry), 4, kVersions, false);
  ASSERT_TRUE(r);
  // A Retry has no packet number, hence no number space either.
  EXPECT_FALSE(r->decode.space());
  auto rp = PartialDecode(std::move(r->decode)).finish(nullptr);
  ASSERT_TRUE(rp);
  EXPECT_EQ(rp->header_data.size(), header_len);
  EXPECT_EQ(rp->payload.size(), 20u);

  // A short header of exactly 1 + cid bytes parses, but has no room for the sample.
  auto s = PartialDecode::parse(bytes("6001020304"), 4, kVersions, false);
  ASSERT_TRUE(s);
  // 0x60 is the fixed bit 0x40 plus the spin bit 0x20.
  EXPECT_TRUE(std::get<InvariantHeader::Short>(s->decode.header().kind).spin);
  EXPECT_EQ(s->decode.pn_offset(), 5u);
  quic_test::AesHeaderKey key(unhex("9f50449e04a0e810283a1e9933adedd2"));
  EXPECT_EQ(PartialDecode(std::move(s->decode)).finish(&key).error().text(),
            "invalid header: packet too short to extract header protection sample");
}

TEST(HeaderEncode, LayoutsAndShortRoundTripThroughProtection) {
  // The byte already in the buffer shows that encode() appends and that layout.start counts from
  // the beginning of the buffer.
  std::vector<std::uint8_t> out{0xee};
  Header shortest{Header::Short{false, true, ConnectionId(unhex("a1a2a3a4")), PacketNumber::truncate(0x1234567, 3)}};
  auto layout = shortest.encode(out);
  EXPECT_EQ(layout.start, 1u);
  EXPECT_EQ(layout.header_len, 8u);
  EXPECT_EQ(layout.number->width, 3);
  EXPECT_FALSE(layout.number->has_length_field);
  // 0x46 is the fixed bit 0x40, the key phase 0x04 and the number's width less one, 2. Of
  // 0x1234567 the three low bytes 234567 remain.
  EXPECT_EQ(hex(std::span(out).subspan(1)), "46a1a2a3a4234567");

  std::vector<std::uint8_t> zero_rtt;
  auto l2 = Header{Header::Long{LongHeaderKind::ZeroRtt, ConnectionId(), ConnectionId(), PacketNumber{2, 7}, 1}}
                .encode(zero_rtt);
  // The two zero bytes after the empty connection IDs are the Length field, which encode() leaves
  // for the caller to fill in, as long_packet does.
  EXPECT_EQ(hex(zero_rtt), "d1000000010000" "0000" "0007");
  EXPECT_TRUE(l2.number->has_length_field);
  std::vector<std::uint8_t> vn;
  auto l3 = Header{Header::VersionNegotiation{0x2a, ConnectionId(unhex("01")), ConnectionId(unhex("02"))}}.encode(vn);
  // The destination ID goes first on the wire, so 02, given last in the initializer, is written
  // before 01. The first byte is 0x2a with the long-header bit added.
  EXPECT_EQ(hex(vn), "aa00000000" "0102" "0101");
  EXPECT_FALSE(l3.number);

  // Protect a short packet, then parse and unprotect it again.
  std::vector<std::uint8_t> pkt;
  Header{Header::Short{true, true, ConnectionId(unhex("a1a2a3a4")), PacketNumber{2, 0x0102}}}.encode(pkt);
  pkt.resize(pkt.size() + 30, 0x5c);
  quic_test::AesHeaderKey key(unhex("000102030405060708090a0b0c0d0e0f"));
  // The number starts at 1 + 4 = 5. The payload has to be in place by now, because the mask is
  // computed from a sample of the bytes that follow the number.
  key.encrypt(5, pkt);
  auto parsed = PartialDecode::parse(Bytes::adopt(pkt), 4, kVersions, false);
  ASSERT_TRUE(parsed);
  auto packet = PartialDecode(std::move(parsed->decode)).finish(&key);
  ASSERT_TRUE(packet);
  const auto& h = std::get<Header::Short>(packet->header.kind);
  EXPECT_TRUE(h.key_phase);
  EXPECT_TRUE(h.spin);
  EXPECT_EQ(h.number, (PacketNumber{2, 0x0102}));
  EXPECT_EQ(packet->payload.size(), 30u);
}

TEST(PacketNumber, SendWidthAndExpansion) {
  // RFC 9000 Appendix A.2: 29,519 numbers outstanding need 16 bits, 65,611 need 24.
  EXPECT_EQ(PacketNumber::for_send(0xac5c02, 0xabe8b3), (PacketNumber{2, 0x5c02}));
  // Twice 65,611 is 131,222, too much for 16 bits, while twice 29,519 is 59,038 and fits.
  EXPECT_EQ(PacketNumber::for_send(0xace8fe, 0xabe8b3), (PacketNumber{3, 0xace8fe}));
  // Twice the distance must fit: 127 ahead is one byte, 128 two; nothing acknowledged counts as 0.
  EXPECT_EQ(PacketNumber::for_send(127, 0).width, 1);
  EXPECT_EQ(PacketNumber::for_send(128, 0).width, 2);
  // The largest distance that four bytes can carry: twice 2^31 - 1 is just below 2^32.
  EXPECT_EQ(PacketNumber::for_send((1u << 31) - 1, 0).width, 4);

  // RFC 9000 Appendix A.3, then the edges of the window and of the number space.
  EXPECT_EQ((PacketNumber{2, 0x9b32}.expand(0xa82f30eb)), 0xa82f9b32u);
  struct Case {
    PacketNumber truncated;
    std::uint64_t expected;
    std::uint64_t full;
  };
  // The truncated value replaces the low bits of the expected number, and the result moves by one
  // window if it is too far off. For 0x81 at 0x100 the candidate 0x181 is above 0x180, so it drops
  // to 0x81. For 0x01 at 0x1fe the candidate 0x101 is too low and rises to 0x201. In the last case
  // a rise would give 2^62, outside the number space, so the candidate stays.
  const Case cases[] = {
      {{1, 0x00}, 0, 0},                // nothing received yet
      {{1, 0xff}, 1, 0xff},             // below the expected number without going negative
      {{1, 0x7f}, 0x100, 0x17f},        // expected - 128 < candidate <= expected + 128
      {{1, 0x80}, 0x100, 0x180},        // half a window above still belongs to the window
      {{1, 0x81}, 0x100, 0x81},
      {{1, 0x01}, 0x1fe, 0x201},        // ahead into the next window
      {{2, 0xffff}, 0x10000, 0xffff},
      {{4, 0xffffffff}, (std::uint64_t{1} << 62) - 1, (std::uint64_t{1} << 62) - 1},
      {{4, 0x00000000}, (std::uint64_t{1} << 62) - 1, (std::uint64_t{1} << 62) - (std::uint64_t{1} << 32)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.truncated.expand(c.expected), c.full) << c.truncated.width << " " << c.truncated.value;
  }
}

}  // namespace core_packet_test
