#include "mesh_vpn/wire/vpn_batch.h"

#include <fmt/format.h>

#include "common/result.h"
#include "flatbuf/holes.h"
#include "flatbuf/verifier.h"
#include "vpn_generated.h"
#include "vpn_tables.h"

namespace mesh_vpn::wire::vpn_batch {
namespace {

namespace gen = mesh_vpn::generated;
namespace v = flatbuf::verifier;
using BatchTable = generated::tables::VpnPacketBatch;

constexpr std::size_t kMinPacket = 20, kMaxPacket = 1500, kMaxPayload = 49152;

const v::Options kOptions{.max_depth = 4, .max_tables = 33, .max_apparent_size = kMaxFrame};

VpnError count_error() { return VpnError::protocol(fmt::format("VPN batch must contain 1-{} packets", kMaxPackets)); }
VpnError length_error(std::size_t n) { return VpnError::protocol(fmt::format("VPN packet length {} is invalid", n)); }
VpnError payload_error() { return VpnError::protocol("VPN batch payload exceeds hard limit"); }
VpnError encoded_error() { return VpnError::protocol("encoded VPN batch exceeds hard limit"); }

// What a thread keeps for its encodes. The builder is never asked to hold more than a frame's
// estimate (at most kMaxFrame, checked before it starts), so it keeps at most that room and the
// growth beyond it.
struct BatchRoom {
  flatbuffers::FlatBufferBuilder builder{1024};
  std::vector<flatbuffers::Offset<gen::VpnPacket>> tables;
  BatchRoom() { tables.reserve(kMaxPackets); }
};

BatchRoom& this_thread_room() {
  thread_local BatchRoom room;
  return room;
}

}  // namespace

namespace {

common::Result<void, VpnError> read_views(std::span<const std::uint8_t> frame,
                                          std::vector<std::span<const std::uint8_t>>& packets) {
  if (frame.size() < 8 || frame.size() > kMaxFrame || !v::has_identifier(frame, "VLVP")) {
    return std::unexpected(VpnError::protocol("invalid or oversized VPN batch"));
  }
  auto root = v::verify_root(frame, BatchTable::kDescriptor, kOptions);
  if (!root) return std::unexpected(VpnError::protocol("malformed VPN batch: " + root.error().text()));
  auto batch = BatchTable(flatbuf::table_reader::Table(frame, *root)).packets();
  packets.reserve(batch.size());
  for (auto p : batch) packets.push_back(p.data());
  if (packets.empty() || packets.size() > kMaxPackets) return std::unexpected(count_error());
  std::size_t sum = 0;
  for (const auto& p : packets) {
    if (sum > kMaxPayload) return std::unexpected(payload_error());
    if (p.size() < kMinPacket || p.size() > kMaxPacket) return std::unexpected(length_error(p.size()));
    sum += p.size();
  }
  if (sum > kMaxPayload) return std::unexpected(payload_error());
  return {};
}

}  // namespace

common::Result<void, VpnError> decode_into(std::span<const std::uint8_t> frame,
                                           std::vector<std::span<const std::uint8_t>>& packets) {
  packets.clear();
  auto read = read_views(frame, packets);
  // A refused frame leaves no view behind, not even of its own first packets.
  if (!read) packets.clear();
  return read;
}

common::Result<std::vector<std::span<const std::uint8_t>>, VpnError> decode(std::span<const std::uint8_t> frame) {
  std::vector<std::span<const std::uint8_t>> packets;
  if (auto decoded = decode_into(frame, packets); !decoded) return std::unexpected(std::move(decoded.error()));
  return packets;
}

common::Result<std::vector<std::uint8_t>, VpnError> encode(std::span<const std::vector<std::uint8_t>> packets) {
  if (packets.empty() || packets.size() > kMaxPackets) return std::unexpected(count_error());
  std::size_t sum = 0;
  for (const auto& p : packets) {
    if (p.size() < kMinPacket || p.size() > kMaxPacket) return std::unexpected(length_error(p.size()));
    sum += p.size();
    if (sum > kMaxPayload) return std::unexpected(payload_error());
  }
  const std::size_t estimate = sum + 32 * packets.size() + 64;
  if (estimate > kMaxFrame) return std::unexpected(encoded_error());
  // A sender encodes batch after batch: this thread's builder and offset lists keep their room, so
  // a batch costs only its frame. The builder's bytes do not depend on the room it starts with.
  // Nothing waits between here and the copy, so no other encode on this thread can come between.
  BatchRoom& room = this_thread_room();
  flatbuffers::FlatBufferBuilder& b = room.builder;
  b.Clear();
  room.tables.clear();
  // The builder lays out every table and leaves each packet's bytes a hole of their size; the
  // packets go straight from their buffers into the frame, so each byte is copied once.
  flatbuf::Holes<kMaxPackets> holes(b);
  for (const auto& p : packets) room.tables.push_back(gen::CreateVpnPacket(b, holes.bytes(p)));
  b.Finish(gen::CreateVpnPacketBatch(b, b.CreateVector(room.tables)), "VLVP");
  if (b.GetSize() > kMaxFrame) return std::unexpected(encoded_error());
  std::vector<std::uint8_t> frame;
  holes.finish_into(frame);
  return frame;
}

}  // namespace mesh_vpn::wire::vpn_batch
