/*
 * Checks how transport parameters are written, read back and compared for resumption. Sets built
 * from the default configurations go through write and read, while hand-written hex blocks probe
 * the reader's limits, where each entry is an identifier, a length and a value. The side given to
 * read is the peer that sent the block, and some parameters are legal only from a server. An
 * absent parameter takes its default on reading, and a value equal to the default is left out on
 * writing.
 */
#include "quic/core/transport_parameters.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace core_transport_parameters_test {

using namespace quic::core;
namespace tp = quic::core::transport_parameters;
using quic_test::unhex;

// Two calls give the same settings, so their encodings can differ only through what is chosen
// afresh, such as the grease parameter and the writing order.
TransportParameters local() {
  auto transport = TransportConfig::defaults();
  auto endpoint = EndpointConfig::defaults();
  return TransportParameters::make(transport, endpoint, 8, ConnectionId(unhex("0102030405060708")), std::nullopt);
}

// Collects the identifiers by stepping over each value by its length. The reads are dereferenced
// unchecked, so the input must be a well-formed block such as write produces.
std::vector<std::uint64_t> ids_in_order(const std::vector<std::uint8_t>& encoded) {
  std::vector<std::uint64_t> ids;
  Reader r(encoded);
  while (!r.empty()) {
    ids.push_back(*varint::read(r));
    r.skip(static_cast<std::size_t>(*varint::read(r)));
  }
  return ids;
}

TEST(TransportParameters, LocalSetsRoundTripWithGreaseInRandomOrders) {
  auto a = local();
  auto b = local();
  ASSERT_TRUE(a.grease && b.grease);
  // Identifiers of the form 31 * N + 27 (27, 58, 89 and so on) are reserved for exercising the
  // rule that unknown parameters are ignored.
  EXPECT_EQ(a.grease->id % 31, 27u);
  EXPECT_EQ(b.grease->id % 31, 27u);
  EXPECT_LT(a.grease->payload.size(), 16u);
  std::vector<std::uint8_t> ea, eb;
  tp::write(a, ea);
  tp::write(b, eb);
  auto ia = ids_in_order(ea), ib = ids_in_order(eb);
  // The settings are equal, so the lists differ by the grease identifier or by the order.
  EXPECT_NE(ia, ib);
  EXPECT_NE(std::find(ia.begin(), ia.end(), a.grease->id), ia.end());
  // Defaults are not written: exponent, max_ack_delay, payload size 65527 is not at its default here.
  for (std::uint64_t id : {0x0aull, 0x0bull}) EXPECT_EQ(std::find(ia.begin(), ia.end(), id), ia.end()) << id;

  // The block is read as a client's, which is allowed because it holds no server-only parameter.
  auto decoded = tp::read(Side::Client, ea);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->max_idle_timeout.value(), 30000u);
  EXPECT_EQ(decoded->max_udp_payload_size.value(), 1472u);
  EXPECT_EQ(decoded->initial_max_data.value(), VarInt::kMax);
  EXPECT_EQ(decoded->initial_max_stream_data_uni.value(), 1250000u);
  EXPECT_EQ(decoded->initial_max_streams_bidi.value(), 100u);
  EXPECT_EQ(decoded->active_connection_id_limit.value(), 5u);
  EXPECT_EQ(decoded->max_datagram_frame_size->value(), 65535u);
  EXPECT_EQ(decoded->min_ack_delay->value(), 1000u);
  EXPECT_TRUE(decoded->grease_quic_bit);
  EXPECT_FALSE(decoded->disable_active_migration);
  EXPECT_EQ(decoded->initial_source_connection_id, ConnectionId(unhex("0102030405060708")));
  EXPECT_FALSE(decoded->grease);  // reserved identifiers are skipped

  auto defaults = TransportParameters{};
  // 65527 is what a reader assumes when the parameter is absent, so with it set nothing at all is
  // left to write.
  defaults.max_udp_payload_size = VarInt::from_u32(65527);
  std::vector<std::uint8_t> none;
  tp::write(defaults, none);
  EXPECT_TRUE(none.empty());
}

TEST(TransportParameters, EmptyBlockGivesTheDefaults) {
  // An empty block is accepted from both sides: the reader does not demand a source connection ID,
  // so a caller that needs one has to check for it.
  for (Side side : {Side::Client, Side::Server}) {
    auto p = tp::read(side, {});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->max_idle_timeout.value(), 0u);
    EXPECT_EQ(p->max_udp_payload_size.value(), 65527u);
    EXPECT_EQ(p->ack_delay_exponent.value(), 3u);
    EXPECT_EQ(p->max_ack_delay.value(), 25u);
    EXPECT_EQ(p->active_connection_id_limit.value(), 2u);
  }
}

// Reading a case: "0b0119" is identifier 0x0b, length 1, value 0x19 = 25. Integers carry their
// size in the top two bits, so "7fff" is two bytes holding 0x3fff = 16383, and "80004000" is four
// bytes holding 0x4000 = 16384. Malformed covers broken framing, wrong value sizes and repeats;
// IllegalValue covers values that parse but are out of range or come from the wrong side.
TEST(TransportParameters, ReaderRefusals) {
  struct Case {
    const char* hex;
    Side peer;
    // Empty when the block must be accepted.
    std::optional<TransportParameterError> error;
  } cases[] = {
      {"0102" "0005", Side::Server, TransportParameterError::Malformed},   // 2-byte length, 1-byte value
      {"01014005", Side::Server, TransportParameterError::Malformed},     // size does not match length
      {"0104" "05", Side::Server, TransportParameterError::Malformed},     // length beyond the input
      {"0101050101" "06", Side::Server, TransportParameterError::Malformed},  // repeated
      {"0b0119", Side::Server, std::nullopt},
      {"0b04" "80004000", Side::Server, TransportParameterError::IllegalValue},   // max_ack_delay 16384
      {"0b02" "7fff", Side::Server, std::nullopt},                              // 16383
      {"0302" "44af", Side::Server, TransportParameterError::IllegalValue},     // max_udp_payload_size 1199
      {"0302" "44b0", Side::Server, std::nullopt},                              // 1200
      {"0a0115", Side::Server, TransportParameterError::IllegalValue},         // ack_delay_exponent 21
      {"0e0101", Side::Server, TransportParameterError::IllegalValue},         // active_connection_id_limit 1
      {"0208" "0011223344556677", Side::Server, TransportParameterError::Malformed},
      {"0210" "00112233445566778899aabbccddeeff", Side::Server, std::nullopt},
      {"0210" "00112233445566778899aabbccddeeff", Side::Client, TransportParameterError::IllegalValue},
      {"0000", Side::Client, TransportParameterError::IllegalValue},           // original DCID from a client
      {"0f15" "000102030405060708090a0b0c0d0e0f1011121314", Side::Server, TransportParameterError::Malformed},
      {"0c0100", Side::Server, TransportParameterError::Malformed},             // disable_active_migration with data
      {"1b00" "4bb700", Side::Server, std::nullopt},                           // reserved 27 and 31 * 97 + 27 skipped
      {"c0000000ff04de1b02" "4001", Side::Server, std::nullopt},
      {"c0000000ff04de1b04" "80006978", Side::Server, TransportParameterError::IllegalValue},  // above 25 ms
      {"0102" "4005", Side::Server, std::nullopt},  // an integer written longer than needed
      // Each parameter at most once; integer values without trailing bytes.
      {"c0000000ff04de1b0101" "c0000000ff04de1b0101", Side::Server, TransportParameterError::Malformed},
      {"6ab200", Side::Server, std::nullopt},
      {"6ab200" "6ab200", Side::Server, TransportParameterError::Malformed},
      {"0c00" "0c00", Side::Server, TransportParameterError::Malformed},
      {"2002" "4005", Side::Server, std::nullopt},
      {"2002" "0500", Side::Server, TransportParameterError::Malformed},
      {"2001" "05" "2001" "05", Side::Server, TransportParameterError::Malformed},
      {"c0000000ff04de1b02" "0100", Side::Server, TransportParameterError::Malformed},
  };
  for (const auto& c : cases) {
    // The strings are split in the table only for reading; the compiler joins adjacent literals
    // into one.
    auto r = tp::read(c.peer, unhex(c.hex));
    if (c.error) {
      ASSERT_FALSE(r) << c.hex;
      EXPECT_EQ(r.error(), *c.error) << c.hex;
    } else {
      EXPECT_TRUE(r) << c.hex;
    }
  }
  EXPECT_EQ(to_transport_error(TransportParameterError::IllegalValue).text(),
            to_string(Code::TRANSPORT_PARAMETER_ERROR) + ": illegal value");
}

TEST(TransportParameters, PreferredAddressRoundTrip) {
  TransportParameters p;
  PreferredAddress pa;
  // Only the IPv4 address is set, which is enough as long as one family is present.
  pa.address_v4 = SocketAddressV4{{127, 0, 0, 1}, 4433};
  pa.connection_id = ConnectionId(unhex("aabb"));
  pa.stateless_reset_token.bytes.fill(7);
  p.preferred_address = pa;
  std::vector<std::uint8_t> out;
  tp::write(p, out);
  auto back = tp::read(Side::Server, out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->preferred_address, pa);
  // The same bytes are refused from a client, since only a server may offer a preferred address.
  EXPECT_EQ(tp::read(Side::Client, out).error(), TransportParameterError::IllegalValue);
  // One byte past the reset token inside the value.
  auto trailing = out;
  // The value is 6 bytes of IPv4 address and port, 18 of IPv6, 1 of ID length and 16 of reset
  // token, 41 in all, plus the 2-byte ID. Below 64 the length takes one byte, so it sits at index
  // 1.
  ASSERT_EQ(trailing[1], 41 + 2);
  // The length grows together with the data, from 43 to 44, so the outer framing stays valid and
  // the surplus byte can be noticed only inside the value.
  trailing[1] += 1;
  trailing.push_back(0);
  EXPECT_EQ(tp::read(Side::Server, trailing).error(), TransportParameterError::Malformed);

  // An empty connection ID parses but is not allowed here, hence IllegalValue.
  p.preferred_address->connection_id = ConnectionId();
  out.clear();
  tp::write(p, out);
  EXPECT_EQ(tp::read(Side::Server, out).error(), TransportParameterError::IllegalValue);
  // The ID is made valid again so that the lack of both addresses is the only fault left.
  p.preferred_address->address_v4.reset();
  p.preferred_address->connection_id = ConnectionId(unhex("aabb"));
  out.clear();
  tp::write(p, out);
  EXPECT_EQ(tp::read(Side::Server, out).error(), TransportParameterError::Malformed);
}

TEST(TransportParameters, ResumptionCheck) {
  auto remembered = local();
  auto fresh = remembered;
  EXPECT_TRUE(TransportParameters::validate_resumption(fresh, remembered));
  // The remembered limit is VarInt::kMax. A client may already have sent 0-RTT data under the
  // remembered limits, so a server that accepts it must not lower them.
  fresh.initial_max_data = VarInt::from_u32(10);
  auto e = TransportParameters::validate_resumption(fresh, remembered);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, Code::PROTOCOL_VIOLATION);
  EXPECT_EQ(e.error().reason, "0-RTT accepted with incompatible transport parameters");
  // Starting again from the remembered set keeps each change on its own; withdrawing an extension
  // is refused just like a lowered limit.
  fresh = remembered;
  fresh.max_datagram_frame_size.reset();
  EXPECT_FALSE(TransportParameters::validate_resumption(fresh, remembered));
  fresh = remembered;
  fresh.grease_quic_bit = false;
  EXPECT_FALSE(TransportParameters::validate_resumption(fresh, remembered));
}

}  // namespace core_transport_parameters_test
