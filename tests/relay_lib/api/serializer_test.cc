/*
 * Round-trips values through hex ids, message envelopes and circuit verification requests, reading
 * back with each decoder what its encoder wrote. Changing one side of a format alone therefore
 * shows up here as a mismatch. Several checks concern zero scalars, which are left out of the
 * buffer and come back as absent or as the default. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "circuit_verification_generated.h"

#include "relay_lib/api/hex_id.h"
#include "relay_lib/schema/circuit_verification.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/wire_envelope.h"

namespace api_serializer_test {
namespace hex_id = relay_lib::api::hex_id;
namespace cv = relay_lib::schema::circuit_verification;
namespace envelope = relay_lib::schema::envelope;
namespace wire = relay_lib::schema::wire_envelope;

TEST(HexId, FormatAndStrictParse) {
  EXPECT_EQ(hex_id::format({}), std::string(32, '0'));
  hex_id::Id id{};
  // Multiplying by 17 repeats the hex digit: 1 gives 0x11 and 15 gives 0xff, so each digit appears
  // in both halves of a byte.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(hex_id::parse(hex_id::format(id)), id);
  auto upper = hex_id::format(id);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(hex_id::parse(upper), id);
  // The last two entries have the right length of 32 and fail only on the sign or the space, which
  // a lenient number parser could accept.
  for (std::string bad : {std::string(31, '0'), std::string(33, '0'), std::string(31, '0') + "g", std::string(),
                          std::string(30, '0') + "-1", std::string(30, '0') + " 1"}) {
    EXPECT_FALSE(hex_id::parse(bad)) << bad;
  }
}

TEST(EnvelopeWriter, CircuitProofAndZeroScalarsReadBack) {
  std::vector<std::uint8_t> data{1, 2, 3}, proof{9, 9}, hop{4};
  auto bytes = envelope::write_envelope({.pub_key = "author", .data = data, .cmd = 0, .ttl = 0, .circuit_hop = hop,
                                         .circuit_proof = proof});
  auto view = wire::decode_block(bytes);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->has_cmd);
  EXPECT_FALSE(view->has_ttl);
  ASSERT_TRUE(view->circuit_proof);
  EXPECT_EQ(std::vector<std::uint8_t>(view->circuit_proof->begin(), view->circuit_proof->end()), proof);
  auto expiring = envelope::write_envelope({.pub_key = "author", .data = data, .ttl = 1});
  EXPECT_TRUE(wire::envelope_expiry(expiring)->ttl);
  // Writing a negative ttl succeeds; the refusal comes from the reader.
  auto negative = envelope::write_envelope({.pub_key = "author", .data = data, .ttl = -1});
  EXPECT_EQ(wire::envelope_expiry(negative).error(), "negative envelope TTL");
}

TEST(CircuitVerificationRequest, BuiltRequestDecodesAndOmitsZeroPhase) {
  cv::Bytes32 challenge{};
  challenge[0] = 0xAB;
  auto bytes = cv::encode_request(1, challenge, "circuit-1", "endpoint-id", cv::SetupPhase::None);
  auto request = cv::decode_request(bytes);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->challenge, challenge);
  EXPECT_EQ(request->circuit_id, "circuit-1");
  EXPECT_EQ(request->setup_phase, cv::SetupPhase::None);
  auto with_phase = cv::encode_request(1, challenge, "circuit-1", "endpoint-id", cv::SetupPhase::Finish);
  // The phase slot is written only when non-zero.
  auto has_phase = [](const std::vector<std::uint8_t>& b) {
    auto* root = flatbuffers::GetRoot<relay_lib::schema::generated::CircuitVerificationRequest>(b.data());
    // Generated tables inherit flatbuffers::Table privately, hence the cast. The plain getter
    // would return the default for an absent slot and hide the difference.
    return reinterpret_cast<const flatbuffers::Table*>(root)->CheckField(
        relay_lib::schema::generated::CircuitVerificationRequest::VT_SETUP_PHASE);
  };
  EXPECT_FALSE(has_phase(bytes));
  EXPECT_TRUE(has_phase(with_phase));
  EXPECT_EQ(cv::decode_request(with_phase)->setup_phase, cv::SetupPhase::Finish);
  // A first argument of 0 still encodes; decode_request is what rejects it.
  EXPECT_EQ(cv::decode_request(cv::encode_request(0, challenge, "c", "e", cv::SetupPhase::Offer)).error(),
            "Circuit verification payload is not a request");
}

}  // namespace api_serializer_test
