#include "mesh_vpn/wire/vpn_batch.h"

#include <thread>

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

// The encoder keeps its builder from batch to batch on a thread: whatever came before (a larger
// batch, more packets, a refused one), each frame is the bytes a fresh builder writes, and two
// threads encoding at once never see each other's.
// Decoded into kept room: a frame refused after some of its views were read (a packet too short)
// leaves the room empty, with decode's own error.
TEST(VpnBatch, ADecodeIntoKeptRoomThatIsRefusedLeavesItEmpty) {
  std::vector<std::span<const std::uint8_t>> room;
  ASSERT_TRUE(decode_into(raw_batch({Bytes(20, 1), Bytes(40, 2)}), room));
  ASSERT_EQ(room.size(), 2u);
  const Bytes short_packet = raw_batch({Bytes(20, 1), Bytes(1, 2)});
  auto refused = decode_into(short_packet, room);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), error_of(decode(short_packet)));
  EXPECT_TRUE(room.empty());
}

// Packets of different sizes, each byte telling its packet and place: a packet laid into
// another's place, cut short, left out or twice shows in the frame's bytes.
std::vector<Bytes> distinct_packets(std::size_t count) {
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes p(20 + (i * 331) % 1481);
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<std::uint8_t>(i * 37 + j);
    packets.push_back(std::move(p));
  }
  return packets;
}

TEST(VpnBatch, EncodesInARowOnOneThreadOrTwoAtOnceEachWriteAFreshBuildersBytes) {
  const std::vector<std::vector<Bytes>> batches{
      distinct_packets(32),
      distinct_packets(3),
      std::vector<Bytes>(32, Bytes(1500, 0xa1)),
      {Bytes(20, 0x01)},
      {Bytes(64, 0x02), Bytes(1500, 0x03), Bytes(21, 0x04)},
      std::vector<Bytes>(33, Bytes(20, 0x05)),  // refused between the others
      std::vector<Bytes>(32, Bytes(20, 0x06)),
      {Bytes(1500, 0x07)},
  };
  const auto encode_all = [&](int rounds, std::uint8_t salt) {
    int mismatches = 0;
    for (int round = 0; round < rounds; ++round) {
      for (auto batch : batches) {
        for (auto& p : batch) p.back() = salt;
        auto frame = encode(batch);
        if (batch.size() > kMaxPackets) {
          mismatches += frame ? 1 : 0;
          continue;
        }
        mismatches += frame && *frame == raw_batch(batch) ? 0 : 1;
      }
    }
    return mismatches;
  };
  EXPECT_EQ(encode_all(2, 0x10), 0);
  int first = -1, second = -1;
  std::thread a([&] { first = encode_all(200, 0x20); });
  std::thread b([&] { second = encode_all(200, 0x30); });
  a.join();
  b.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
}

}  // namespace mesh_vpn_vpn_batch_test
}  // namespace mesh_vpn::wire::vpn_batch
