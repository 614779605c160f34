/*
 * Checks the QUIC frame codec against hand-written bytes in both directions. Payloads given in hex
 * run through decode_all, which collects what decode_next yields, and the tests then look into the
 * frame variants or at the error that ended decoding. The encoding tests compare exact bytes or
 * feed their output back through decode_all, so they rely on the decoder being right. The last
 * tests cover the texts of transport error codes and stream IDs. No state is shared between tests.
 */
#include "quic/core/frame.h"

#include <gtest/gtest.h>

#include "common/result.h"
#include "quic/core/frame_encode.h"
#include "test_util.h"

namespace core_frame_test {

using namespace quic::core;
using namespace quic::core::frame;
using quic_test::bytes;
using quic_test::hex;

// Collects frames until the iterator is empty. An error is collected like a frame but also empties
// the iterator, so it can only be the last item.
std::vector<common::Result<Frame, InvalidFrame>> decode_all(Bytes payload) {
  std::vector<common::Result<Frame, InvalidFrame>> out;
  Iter it(std::move(payload));
  while (auto item = decode_next(it)) out.push_back(std::move(*item));
  return out;
}

// Returns the error that ended decoding. It is the last item, and valid frames may come before it,
// as in the payload "0140", where a PING precedes the truncated type.
InvalidFrame only_error(std::string_view payload_hex) {
  auto items = decode_all(bytes(payload_hex));
  EXPECT_FALSE(items.empty());
  EXPECT_FALSE(items.back().has_value()) << payload_hex;
  return items.back().error();
}

// Expands an ACK into inclusive pairs of lowest and highest packet number, starting from the
// highest range.
std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_of(const Ack& ack) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  auto it = ack_ranges(ack);
  while (auto r = it.next()) out.push_back(*r);
  return out;
}

TEST(FrameDecode, PaddingStreamAndDatagramToTheEnd) {
  auto items = decode_all(bytes("000000"));
  // Each zero byte is a PADDING frame of its own; runs are not merged.
  ASSERT_EQ(items.size(), 3u);
  for (auto& i : items) EXPECT_TRUE(std::holds_alternative<Padding>(*i));

  // Type 08 has neither offset, length nor FIN bit, so the offset is 0 and the data runs to the
  // end. The last 00 is therefore data and not padding.
  auto payload = bytes("08" "04" "0102030400");
  auto s = decode_all(payload);
  ASSERT_EQ(s.size(), 1u);
  const auto& stream = std::get<Stream>(*s[0]);
  EXPECT_EQ(stream.id.value, 4u);
  EXPECT_EQ(stream.offset, 0u);
  EXPECT_FALSE(stream.fin);
  EXPECT_EQ(hex(stream.data.span()), "0102030400");
  EXPECT_EQ(stream.data.data(), payload.data() + 2);  // a view into the payload

  auto d = decode_all(bytes("30aabb"));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(hex(std::get<Datagram>(*d[0]).data.span()), "aabb");
  // Type 31 carries a length, here 1, so the datagram stops after aa and the final 01 is decoded
  // as a PING.
  auto dl = decode_all(bytes("3101aa01"));
  ASSERT_EQ(dl.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Ping>(*dl[1]));

  // Type 0f sets the offset, length and FIN bits. The offset 40c8 is a two-byte variable-length
  // integer: the top bits 01 give the size and the rest is 0xc8, or 200.
  auto full = decode_all(bytes("0f" "05" "40c8" "02" "abcd"));
  const auto& fs = std::get<Stream>(*full[0]);
  EXPECT_EQ(fs.offset, 200u);
  EXPECT_TRUE(fs.fin);
  EXPECT_EQ(hex(fs.data.span()), "abcd");
}

TEST(FrameDecode, RefusalsCarryTypeAndReason) {
  // Two ACK rows show the arithmetic. With largest 5 and a first range of 6, the range would reach
  // below packet 0. With a first range of 2 it covers 3 to 5, and a gap of 2 puts the next range's
  // top at 3 - 2 - 2 = -1. The type 18 rows fail on a retire-prior-to of 4 above sequence 3, then
  // on ID lengths of 0 and 21, outside 1 to 20.
  struct Case {
    const char* payload;
    std::uint64_t ty;
    const char* reason;
  } cases[] = {
      {"40", 0x40, "unexpected end"},       // truncated type of a first frame: no type yet
      {"4040", 0x40, "invalid frame ID"},
      {"18" "03" "04" "04" "01020304" "00112233445566778899aabbccddeeff", 0x18, "malformed"},
      {"18" "01" "00" "00" "00112233445566778899aabbccddeeff", 0x18, "malformed"},
      {"18" "01" "00" "15" "000102030405060708090a0b0c0d0e0f1011121314", 0x18, "malformed"},
      {"18" "01" "00" "01" "aa" "00112233445566778899aabbccddee", 0x18, "unexpected end"},
      {"02" "05" "00" "00" "06", 0x02, "malformed"},
      {"02" "05" "00" "01" "02" "02" "00", 0x02, "malformed"},
      {"02" "05" "00" "01" "02" "01", 0x02, "unexpected end"},
      {"03" "05" "00" "00" "02" "01" "00", 0x03, "unexpected end"},
      {"01" "40", 0x01, "unexpected end"},   // truncated type at the end: the type before it
      {"06" "00" "05" "aabb", 0x06, "unexpected end"},
      {"1a" "00112233", 0x1a, "unexpected end"},
      // Checks a receiver must make: data ending above 2^62 - 1, stream counts above 2^60, an
      // empty token.
      {"0e" "04" "ffffffffffffffff" "01" "aa", 0x0e, "malformed"},
      {"0c" "04" "fffffffffffffffe" "aabb", 0x0c, "malformed"},
      {"06" "ffffffffffffffff" "01" "aa", 0x06, "malformed"},
      {"12" "d000000000000001", 0x12, "malformed"},
      {"13" "ffffffffffffffff", 0x13, "malformed"},
      {"16" "d000000000000001", 0x16, "malformed"},
      {"07" "00", 0x07, "malformed"},
  };
  for (const auto& c : cases) {
    auto e = only_error(c.payload);
    // In this row the type itself cannot be read and no frame came before it, so the error has no
    // type to name. The string_view makes this a comparison of contents, not of pointers.
    if (std::string_view(c.payload) == "40") {
      EXPECT_FALSE(e.ty);
    } else {
      ASSERT_TRUE(e.ty) << c.payload;
      EXPECT_EQ(e.ty->value, c.ty) << c.payload;
    }
    EXPECT_STREQ(e.reason, c.reason) << c.payload;
  }
  // After an InvalidFrame the iterator is empty; earlier frames stay.
  auto items = decode_all(bytes("01" "4040" "01"));
  // The PING after the bad type is not decoded, so there are two items and not three.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].has_value());
  auto err = items[1].error().to_transport_error();
  EXPECT_EQ(err.code, Code::FRAME_ENCODING_ERROR);
  EXPECT_EQ(err.text(), "received a frame that was badly formatted in <unknown 40>: invalid frame ID");
  EXPECT_EQ(debug_string(FrameType{0x40}), "Type(40)");
  EXPECT_EQ(debug_string(FrameType{0x08}), "Type(08)");
  // All types from 08 to 0f are STREAM with different flag bits, so they share one name; the debug
  // form keeps the raw value.
  EXPECT_EQ(to_string(FrameType{0x0b}), "STREAM");
  EXPECT_EQ(to_string(FrameType::ACK_FREQUENCY), "ACK_FREQUENCY");
}

TEST(FrameDecode, AckRangesAndEcn) {
  auto items = decode_all(bytes("02" "05" "00" "01" "02" "01" "00"));
  ASSERT_TRUE(items[0]);
  const auto& ack = std::get<Ack>(*items[0]);
  // The first range is 5 - 2 = 3 up to 5. A gap of 1 puts the next top at 3 - 1 - 2 = 0, and its
  // length of 0 leaves packet 0 alone.
  EXPECT_EQ(ranges_of(ack), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 5}, {0, 0}}));
  EXPECT_EQ(debug_string(ack), "Ack { largest: 5, delay: 0, ecn: None, ranges: [3..=5,0..=0] }");
  auto ecn = decode_all(bytes("03" "05" "00" "00" "02" "01" "00" "02"));
  // Type 03 is an ACK followed by three ECN counts, here 1, 0 and 2.
  EXPECT_EQ(std::get<Ack>(*ecn[0]).ecn, (EcnCounts{1, 0, 2}));
}

TEST(FrameDecode, ClosesTokensAndControlFrames) {
  auto items = decode_all(bytes("1c" "0a" "00" "03" "616263"   // CONNECTION_CLOSE without frame type
                                "1c" "4128" "06" "00"        // crypto alert 40 in CRYPTO
                                "1d" "07" "02" "ff61"        // APPLICATION_CLOSE, invalid UTF-8
                                "1d" "09" "00"               //
                                "07" "01" "aa"               // NEW_TOKEN
                                "1b" "0102030405060708"      //
                                "40af" "01" "02" "4040" "03"   // ACK_FREQUENCY
                                "13" "07" "1e" "1f"));
  ASSERT_EQ(items.size(), 10u);
  const auto& c1 = std::get<ConnectionClose>(std::get<Close>(*items[0]).close);
  // A frame type of 0 on the wire means that none was given.
  EXPECT_FALSE(c1.frame_type);
  EXPECT_EQ(c1.to_string(),
            "detected an error with protocol compliance that was not covered by more specific error codes: abc");
  const auto& c2 = std::get<ConnectionClose>(std::get<Close>(*items[1]).close);
  // Code 4128 decodes to 0x128: crypto errors are 0x100 plus the TLS alert, here 0x28 or 40. The
  // close's own text leaves out the frame type, which the TransportError text below adds.
  EXPECT_EQ(c2.to_string(), "the cryptographic handshake failed: error 40");
  EXPECT_EQ((TransportError{c2.error_code, c2.frame_type, ""}.text()),
            "the cryptographic handshake failed: error 40 in CRYPTO");
  // The invalid byte ff becomes the replacement character U+FFFD, ef bf bd in UTF-8. The literal
  // is split because the following "a" would otherwise be read as part of the hex escape.
  EXPECT_EQ(std::get<ApplicationClose>(std::get<Close>(*items[2]).close).to_string(), "\xef\xbf\xbd" "a (code 7)");
  EXPECT_EQ(std::get<ApplicationClose>(std::get<Close>(*items[3]).close).to_string(), "9");
  EXPECT_EQ(hex(std::get<NewToken>(*items[4]).token.span()), "aa");
  // The eight token bytes are read in big-endian order.
  EXPECT_EQ(std::get<PathResponse>(*items[5]).token, 0x0102030405060708u);
  const auto& af = std::get<AckFrequency>(*items[6]);
  EXPECT_EQ(af.request_max_ack_delay.value(), 64u);
  EXPECT_EQ(af.reordering_threshold.value(), 3u);
  const auto& ms = std::get<MaxStreams>(*items[7]);
  EXPECT_EQ(ms.dir, Dir::Uni);
  EXPECT_EQ(ms.count, 7u);
  EXPECT_TRUE(std::holds_alternative<HandshakeDone>(*items[8]));
  EXPECT_TRUE(std::holds_alternative<ImmediateAck>(*items[9]));
}

// The largest values that must still be accepted, matching the refusals above that lie just past
// them.
TEST(FrameDecode, OffsetsAndCountsAtTheirBounds) {
  auto items = decode_all(bytes("0e" "04" "fffffffffffffffe" "01" "aa"   // data ends at 2^62 - 1
                                "06" "ffffffffffffffff" "00"             // empty, at 2^62 - 1
                                "12" "d000000000000000"                  // 2^60 streams
                                "17" "d000000000000000"));
  ASSERT_EQ(items.size(), 4u);
  for (const auto& item : items) EXPECT_TRUE(item.has_value());
  // One byte at offset 2^62 - 2 ends exactly at 2^62 - 1, the highest end allowed.
  EXPECT_EQ(std::get<Stream>(*items[0]).offset, VarInt::kMax - 1);
  EXPECT_EQ(std::get<Crypto>(*items[1]).offset, VarInt::kMax);
  EXPECT_EQ(std::get<MaxStreams>(*items[2]).count, StreamId::kMaxCount);
  EXPECT_EQ(std::get<StreamsBlocked>(*items[3]).limit, StreamId::kMaxCount);
}

TEST(FrameDecode, ReadLengthPrefixed) {
  // The prefix promises 3 bytes but only 2 follow, so the read must fail instead of returning a
  // shorter result.
  auto short_input = quic_test::unhex("034142");
  Reader a(short_input);
  EXPECT_FALSE(read_length_prefixed(a));
  auto ok_input = quic_test::unhex("024142");
  Reader b(ok_input);
  EXPECT_EQ(hex(read_length_prefixed(b).value()), "4142");
}

TEST(FrameEncode, AckBytesRoundTripThroughTheDecoder) {
  // The ranges are half-open, so {3, 6} means packets 3 to 5. It encodes as largest 05, delay 00,
  // no further ranges 00 and first range 02.
  struct Case {
    std::vector<Range> ranges;
    std::optional<EcnCounts> ecn;
    const char* hex;
  } cases[] = {
      {{{3, 6}}, std::nullopt, "0205000002"},
      {{{0, 1}, {3, 6}}, std::nullopt, "02050001020100"},
      {{{0, 1}, {3, 6}}, EcnCounts{1, 0, 2}, "03050001020100010002"},
  };
  for (const auto& c : cases) {
    ArrayRangeSet set;
    for (auto r : c.ranges) set.insert(r.start, r.end);
    std::vector<std::uint8_t> out;
    encode_ack(0, set, c.ecn, out);
    EXPECT_EQ(hex(out), c.hex);
    auto items = decode_all(Bytes::adopt(out));
    ASSERT_EQ(items.size(), 1u);
    const auto& ack = std::get<Ack>(*items[0]);
    EXPECT_EQ(ack.ecn, c.ecn);
    auto decoded = ranges_of(ack);
    ASSERT_EQ(decoded.size(), c.ranges.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      // The set is given in ascending order while an ACK lists its highest range first, so the
      // expected ranges are walked backwards.
      const Range& r = c.ranges[c.ranges.size() - 1 - i];
      EXPECT_EQ(decoded[i], std::pair(r.start, r.end - 1));
    }
  }
}

TEST(FrameEncode, StreamCryptoConnectionIdAndDatagram) {
  std::vector<std::uint8_t> out;
  encode_stream_header({StreamId{4}, 0, 10, false}, true, out);
  // 0a is 08 plus the length bit. Offset 0 is left out altogether, and the length is 10 - 0 = 0a.
  EXPECT_EQ(hex(out), "0a040a");
  out.clear();
  encode_stream_header({StreamId{4}, 100, 110, true}, true, out);
  // A nonzero offset and the FIN add their bits, making 0f. 4064 is the offset 100 in two bytes,
  // and the length is 110 - 100.
  EXPECT_EQ(hex(out), "0f0440640a");
  out.clear();
  encode_datagram(quic_test::unhex("aabb"), true, out);
  EXPECT_EQ(hex(out), "3102aabb");
  out.clear();
  encode_crypto(5, quic_test::unhex("0102"), out);
  ResetToken token;
  token.bytes.fill(0x77);
  // The encoders append to the buffer, so this frame follows the CRYPTO frame and both decode from
  // one payload.
  encode_new_connection_id(3, 1, ConnectionId(quic_test::unhex("c1c2")), token, out);
  auto items = decode_all(Bytes::adopt(out));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<Crypto>(*items[0]).offset, 5u);
  const auto& ncid = std::get<NewConnectionId>(*items[1]);
  EXPECT_EQ(ncid.sequence, 3u);
  EXPECT_EQ(ncid.retire_prior_to, 1u);
  EXPECT_EQ(ncid.id.hex(), "c1c2");
  EXPECT_EQ(ncid.reset_token, token);
}

TEST(FrameEncode, CloseReasonRoom) {
  auto reason = [](std::size_t n) { return Bytes::adopt(std::vector<std::uint8_t>(n, 'r')); };
  // Decodes the close frame again and returns how many reason bytes survived the cut.
  auto carried = [](const std::vector<std::uint8_t>& out) {
    auto items = decode_all(Bytes::adopt(out));
    auto& close = std::get<Close>(*items.at(0)).close;
    if (auto* c = std::get_if<ConnectionClose>(&close)) return c->reason.size();
    return std::get<ApplicationClose>(close).reason.size();
  };
  // Room for the reason is the maximum less the frame type, the code (at least 2 bytes), the named
  // frame type and the length field, sized for the uncut reason. Row one: 50 - 1 - 2 - 1 - 1 = 45.
  // A 100-byte reason needs a 2-byte length, giving 44. The last row has an 8-byte code and a
  // 2-byte frame type: 60 - 1 - 8 - 2 - 2 = 47.
  struct Case {
    std::uint64_t code;
    std::optional<FrameType> ty;
    std::size_t reason_len, max, carried;
  } cases[] = {
      {0x0a, std::nullopt, 60, 50, 45},
      {0x0a, std::nullopt, 100, 50, 44},
      {0x0a, std::nullopt, 10, 4, 0},             // saturates at 0 instead of wrapping
      {0x4000, std::nullopt, 100, 50, 42},        // a 4-byte code reserves its real size
      {1ull << 30, FrameType::ACK_FREQUENCY, 100, 60, 47},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    encode_connection_close({Code{c.code}, c.ty, reason(c.reason_len)}, out, c.max);
    EXPECT_EQ(carried(out), c.carried) << c.code << " " << c.max;
    EXPECT_LE(out.size(), c.max);
  }
  std::vector<std::uint8_t> app;
  encode_application_close({ApplicationClose{VarInt::from_u32(3), reason(60)}}, app, 50);
  // An application close names no frame type, so it reserves one byte less: 50 - 1 - 2 - 1 = 46.
  EXPECT_EQ(carried(app), 46u);
  std::vector<std::uint8_t> big;
  encode_application_close({ApplicationClose{VarInt::from_u32(1u << 20), reason(60)}}, big, 8);
  // The code 2^20 takes 4 bytes, leaving 8 - 1 - 4 - 1 = 2.
  EXPECT_EQ(carried(big), 2u);
  EXPECT_LE(big.size(), 8u);
}

TEST(FrameEncodeDeathTest, CloseMaximumBelowFixedFieldsStops) {
  std::vector<std::uint8_t> out;
  // Even with an empty reason the fixed fields need 1 + 4 + 1 + 1 = 7 bytes, one more than the
  // maximum.
  EXPECT_DEATH(encode_connection_close({Code{0x4000}, std::nullopt, Bytes()}, out, 6),
               "close frame maximum below its fixed fields");
}

TEST(TransportError, TextsAndDebugForms) {
  EXPECT_EQ(TransportError::PROTOCOL_VIOLATION("reserved bits set").text(),
            "detected an error with protocol compliance that was not covered by more specific error codes: "
            "reserved bits set");
  EXPECT_EQ(to_string(Code{0x128}), "the cryptographic handshake failed: error 40");
  // The debug form prints the alert in hex, so 28 here is the 40 of the text above.
  EXPECT_EQ(debug_string(Code{0x128}), "Code::crypto(28)");
  EXPECT_EQ(Code::crypto(40), Code{0x128});
  EXPECT_EQ(to_string(Code{0x11}), "unknown error");
  EXPECT_EQ(debug_string(Code{0x11}), "Code(11)");
  // 0x200 lies just past the crypto range of 0x100 to 0x1ff, so it prints as a plain code.
  EXPECT_EQ(debug_string(Code{0x200}), "Code(200)");
  EXPECT_EQ(debug_string(Code::NO_VIABLE_PATH), "NO_VIABLE_PATH");
  // An empty reason leaves no trailing colon after the frame name.
  EXPECT_EQ(TransportError::STREAM_STATE_ERROR("").with_frame(FrameType{0x08}).text(),
            "received a frame for a stream that was not in a state that permitted that frame in STREAM");
}

TEST(StreamId, DisplayAndDebug) {
  // The lowest bit of an ID tells the initiator, the next the direction, and the rest is the
  // index. 12 is binary 1100: client, bidirectional, index 3. 7 is 111: server, unidirectional,
  // index 1.
  EXPECT_EQ(to_string(StreamId{12}), "client bidirectional stream 3");
  EXPECT_EQ(to_string(StreamId{7}), "server unidirectional stream 1");
  EXPECT_EQ(debug_string(StreamId{12}), "StreamId(12)");
  EXPECT_EQ(StreamId::make(Side::Server, Dir::Uni, 1).value, 7u);
  EXPECT_EQ(to_string(Dir::Uni), "unidirectional");
  EXPECT_EQ(debug_string(Side::Server), "Server");
}

}  // namespace core_frame_test
