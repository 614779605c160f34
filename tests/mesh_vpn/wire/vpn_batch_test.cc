#include "mesh_vpn/wire/vpn_batch.h"

#include <gtest/gtest.h>

#include "common/result.h"
#include "vpn_generated.h"

namespace mesh_vpn::wire::vpn_batch {
namespace mesh_vpn_vpn_batch_test {

namespace gen = mesh_vpn::generated;
using Bytes = std::vector<std::uint8_t>;

std::string error_of(const common::Result<std::vector<std::span<const std::uint8_t>>, VpnError>& r) {
  return r ? "decoded" : r.error().text();
}

// A batch written directly with the generated builders, bypassing the encoder's bounds.
Bytes raw_batch(const std::vector<Bytes>& packets) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<gen::VpnPacket>> tables;
  for (const Bytes& p : packets) tables.push_back(gen::CreateVpnPacket(b, b.CreateVector(p)));
  b.Finish(gen::CreateVpnPacketBatch(b, b.CreateVector(tables)), "VLVP");
  return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

TEST(VpnBatch, ThirtyTwoFullPacketsDecodeToViewsIntoTheFrame) {
  std::vector<Bytes> packets;
  for (int i = 0; i < 32; ++i) packets.emplace_back(1500, static_cast<std::uint8_t>(i));
  auto frame = encode(packets);
  ASSERT_TRUE(frame) << frame.error().text();
  auto views = decode(*frame);
  ASSERT_TRUE(views) << views.error().text();
  ASSERT_EQ(views->size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) {
    const auto& view = (*views)[i];
    EXPECT_TRUE(std::equal(view.begin(), view.end(), packets[i].begin(), packets[i].end())) << i;
    EXPECT_GE(view.data(), frame->data());
    EXPECT_LE(view.data() + view.size(), frame->data() + frame->size());
  }
}

TEST(VpnBatch, BoundsOnBothSides) {
  const std::string count = "VPN protocol error: VPN batch must contain 1-32 packets";
  std::vector<Bytes> thirty_three(33, Bytes(20, 1));
  EXPECT_EQ(encode(thirty_three).error().text(), count);
  auto thirty_three_frame = decode(raw_batch(thirty_three));
  ASSERT_FALSE(thirty_three_frame);
  EXPECT_EQ(thirty_three_frame.error().text(), "VPN protocol error: malformed VPN batch: Too many tables.\n");
  EXPECT_EQ(error_of(decode(raw_batch({}))), count);
  EXPECT_EQ(encode(std::vector<Bytes>{}).error().text(), count);

  for (std::size_t size : {std::size_t{19}, std::size_t{1501}}) {
    std::vector<Bytes> list{Bytes(100, 1), Bytes(size, 2)};
    std::string text = "VPN protocol error: VPN packet length " + std::to_string(size) + " is invalid";
    EXPECT_EQ(encode(list).error().text(), text);
    EXPECT_EQ(error_of(decode(raw_batch(list))), text);
  }
  EXPECT_EQ(error_of(decode(raw_batch({Bytes(20, 1), Bytes(1500, 2)}))), "decoded");

  Bytes frame = encode(std::vector<Bytes>{Bytes(40, 4)}).value();
  Bytes oversized = frame;
  oversized.resize(kMaxFrame + 1);
  EXPECT_EQ(error_of(decode(oversized)), "VPN protocol error: invalid or oversized VPN batch");
  Bytes padded = frame;
  padded.resize(kMaxFrame);
  EXPECT_EQ(error_of(decode(padded)), "decoded");
  Bytes other = frame;
  other[7] = 'C';
  EXPECT_EQ(error_of(decode(other)), "VPN protocol error: invalid or oversized VPN batch");

  flatbuffers::FlatBufferBuilder b;
  b.Finish(flatbuffers::Offset<void>(b.EndTable(b.StartTable())), "VLVP");  // no `packets`
  EXPECT_EQ(error_of(decode(Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()))),
            "VPN protocol error: malformed VPN batch: Missing required field `packets`.\n\n");
}

}  // namespace mesh_vpn_vpn_batch_test
}  // namespace mesh_vpn::wire::vpn_batch
