#include "relay_lib/schema/onion_layer.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "flatbuf/table_reader.h"
#include "onion_layer_generated.h"
#include "relay_lib/schema/fixtures.h"

namespace schema_onion_layer_test {
namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
namespace onion = relay_lib::schema::onion_layer;
using namespace fixtures;

std::vector<std::string> path(std::size_t nodes) {
  std::vector<std::string> p;
  for (std::size_t i = 0; i < nodes; ++i) p.push_back(identity().text);
  return p;
}

TEST(OnionLayer, PrepareHopsForThreeRelays) {
  auto p = path(5);
  auto hops = onion::prepare_hops(p);
  ASSERT_TRUE(hops) << hops.error();
  ASSERT_EQ(hops->size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& hop = (*hops)[k];
    std::size_t index = 2 - k;  // last relay first
    EXPECT_EQ(hop.hop_index, index);
    EXPECT_FALSE(hop.seeded);
    EXPECT_EQ(hop.relay.text(), p[index + 1]);
    EXPECT_EQ(hop.next_hop, p[index + 2]);
  }
  auto three = path(3);
  auto one = onion::prepare_hops(three).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].relay.text(), three[1]);
  EXPECT_EQ(one[0].next_hop, three[2]);
  EXPECT_TRUE(onion::prepare_hops(path(14)));
}

TEST(OnionLayer, PathRules) {
  EXPECT_EQ(onion::prepare_hops(path(2)).error(), "Circuit path must contain source, relay, and target (got 2 nodes)");
  EXPECT_EQ(onion::prepare_hops(path(15)).error(), "Circuit path must contain source, relay, and target (got 15 nodes)");
  auto bad_relay = path(4);
  bad_relay[1] = common::base64::encode(std::vector<std::uint8_t>(31, 1), common::base64::kUrlSafeNoPad);
  EXPECT_EQ(onion::prepare_hops(bad_relay).error(), "Invalid circuit relay ID: Invalid key length");
  auto bad_next = path(4);
  bad_next[3] = common::base64::encode(std::vector<std::uint8_t>(31, 1), common::base64::kUrlSafeNoPad);
  EXPECT_EQ(onion::prepare_hops(bad_next).error(), "Invalid next-hop ID: Invalid encryption key length");
  // A next hop needs 32 bytes, not a valid key.
  auto any_32 = path(3);
  any_32[2] = common::base64::encode(std::vector<std::uint8_t>(32, 0xff), common::base64::kUrlSafeNoPad);
  EXPECT_TRUE(onion::prepare_hops(any_32));
  // The hop index rule is unreachable with at most 14 nodes.
  EXPECT_EQ(onion::hop_index_of(65'535).value(), 65'535);
  EXPECT_EQ(onion::hop_index_of(65'536).error(), "Circuit hop index exceeds protocol range");

  Bytes seed = {1, 2, 3};
  auto a = onion::seeded_hop_scalar(seed, 0);
  EXPECT_EQ(a, onion::seeded_hop_scalar(seed, 0));
  EXPECT_NE(a, onion::seeded_hop_scalar(seed, 1));
  EXPECT_EQ(a[0] & 7, 0);
  EXPECT_EQ(a[31] & 0xc0, 0x40);
}

TEST(OnionLayer, LayersAndInstructionsRoundTrip) {
  Bytes sealed = filled(40, 3), signature(64, 9), session(32, 5);
  auto layer_bytes = onion::encode_layer({.encrypted_layer = sealed, .hop_signature = signature, .hop_index = 3});
  auto layer = onion::decode_layer(layer_bytes).value();
  EXPECT_TRUE(std::ranges::equal(layer.encrypted_layer, sealed));
  EXPECT_EQ(layer.hop_index, 3);
  EXPECT_FALSE(layer.hop_session);
  auto zero_bytes = onion::encode_layer({.encrypted_layer = sealed, .hop_index = 0, .hop_session = session});
  auto zero = onion::decode_layer(zero_bytes).value();
  EXPECT_EQ(zero.hop_index, 0);
  EXPECT_FALSE(zero.hop_signature);
  // hop_index 0 is not stored.
  auto root = verifier::verify_root(zero_bytes, {}, {}).value();
  EXPECT_FALSE(table_reader::Table(zero_bytes, root).has(gen::OnionLayer::VT_HOP_INDEX));

  auto target = identity().text;
  auto innermost_bytes = onion::encode_hop_instruction(target, {}, std::nullopt);
  auto innermost = onion::decode_hop_instruction(innermost_bytes).value();
  EXPECT_EQ(innermost.next_hop, target);
  EXPECT_FALSE(innermost.payload || innermost.hop_extra);
  Bytes empty;
  auto with_extra_bytes = onion::encode_hop_instruction(target, layer_bytes, std::span<const std::uint8_t>(empty));
  auto with_extra = onion::decode_hop_instruction(with_extra_bytes).value();
  ASSERT_TRUE(with_extra.payload && with_extra.hop_extra);
  EXPECT_TRUE(std::ranges::equal(*with_extra.payload, layer_bytes));
  EXPECT_TRUE(with_extra.hop_extra->empty());  // given, though empty, it is written
}

TEST(OnionLayer, ReadersRefuseMissingRequiredFieldsAndWritersStop) {
  flatbuffers::FlatBufferBuilder fbb;
  auto start = fbb.StartTable();
  fbb.AddElement<std::uint16_t>(gen::OnionLayer::VT_HOP_INDEX, 2, 0);
  fbb.Finish(flatbuffers::Offset<gen::OnionLayer>(fbb.EndTable(start)));
  auto layer = onion::decode_layer(finished(fbb));
  ASSERT_FALSE(layer);
  EXPECT_EQ(layer.error().text(), "Missing required field `encrypted_layer`.\n\n");

  flatbuffers::FlatBufferBuilder fbb2;
  auto start2 = fbb2.StartTable();
  fbb2.Finish(flatbuffers::Offset<gen::HopInstruction>(fbb2.EndTable(start2)));
  EXPECT_EQ(onion::decode_hop_instruction(finished(fbb2)).error().text(), "Missing required field `next_hop`.\n\n");

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(onion::encode_layer({.hop_index = 1}), "missing required field encrypted_layer");
}

}  // namespace schema_onion_layer_test
