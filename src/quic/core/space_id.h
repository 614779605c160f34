// SpaceId: the three packet-number spaces of a connection (Data holds 0-RTT and 1-RTT).
//
//   quic::core::debug_string(SpaceId::Handshake);   // "Handshake"
#pragma once

#include <cstdint>
#include <string_view>

namespace quic::core {

enum class SpaceId : std::uint8_t { Initial = 0, Handshake = 1, Data = 2 };

constexpr std::string_view debug_string(SpaceId id) {
  return id == SpaceId::Initial ? "Initial" : id == SpaceId::Handshake ? "Handshake" : "Data";
}

}  // namespace quic::core
