// StreamId, Dir and Side: QUIC stream identifiers (bit 0 the initiator, bit 1 the direction, the
// index above them), stream directions and connection sides.
//
//   auto id = quic::core::StreamId::make(Side::Client, Dir::Bi, 3);   // value 12
//   quic::core::to_string(id);   // "client bidirectional stream 3"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quic::core {

enum class Side : std::uint8_t { Client = 0, Server = 1 };
enum class Dir : std::uint8_t { Bi = 0, Uni = 1 };

struct StreamId {
  std::uint64_t value = 0;

  // The most streams of one kind a peer may open or allow: the ids of 2^60 streams fill the
  // 62 bits an id may take on the wire.
  static constexpr std::uint64_t kMaxCount = std::uint64_t{1} << 60;

  static constexpr StreamId make(Side initiator, Dir dir, std::uint64_t index) {
    return {index << 2 | static_cast<std::uint64_t>(dir) << 1 | static_cast<std::uint64_t>(initiator)};
  }
  constexpr Side initiator() const { return (value & 1) ? Side::Server : Side::Client; }
  constexpr Dir dir() const { return (value & 2) ? Dir::Uni : Dir::Bi; }
  constexpr std::uint64_t index() const { return value >> 2; }
  friend constexpr auto operator<=>(StreamId, StreamId) = default;
};

std::string to_string(StreamId id);     // "client bidirectional stream 3"
std::string debug_string(StreamId id);  // "StreamId(12)"
std::string_view to_string(Dir dir);    // "bidirectional", "unidirectional"
std::string_view debug_string(Dir dir);   // "Bi", "Uni"
std::string_view debug_string(Side side);  // "Client", "Server"

}  // namespace quic::core
