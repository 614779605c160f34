// Transmit: one datagram (or a run of equal-sized segments) written into a caller's buffer, with
// where it goes; EcnCodepoint: the ECN marking of a received or sent datagram.
//
//   quic::core::Transmit t{remote, std::nullopt, written, std::nullopt, local_ip};
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/core/socket_address.h"

namespace quic::core {

enum class EcnCodepoint : std::uint8_t { Ect0 = 0b10, Ect1 = 0b01, Ce = 0b11 };

struct Transmit {
  SocketAddress destination;
  std::optional<EcnCodepoint> ecn;
  std::size_t size = 0;                     // bytes written
  std::optional<std::size_t> segment_size;  // none: one datagram
  std::optional<IpAddress> src_ip;
  friend bool operator==(const Transmit&, const Transmit&) = default;
};

}  // namespace quic::core
