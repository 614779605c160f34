// ConnectionId: a QUIC connection ID of 0 to 20 bytes, stored inline; usable as a hash-map key.
//
//   auto cid = quic::core::ConnectionId(bytes);   // bytes.size() <= 20, else the process stops
//   cid.size(); cid.span();
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "quic/core/varint.h"

namespace quic::core {

class ConnectionId {
 public:
  static constexpr std::size_t kMaxSize = 20;

  ConnectionId() = default;
  // Parsers refuse IDs longer than 20 bytes before they build one; a longer one is a bug.
  explicit ConnectionId(std::span<const std::uint8_t> bytes);
  // Takes exactly `n` bytes (n <= 20, at least n remaining: the caller has checked both).
  static ConnectionId read(Reader& r, std::size_t n);

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const std::uint8_t> span() const { return {bytes_.data(), len_}; }
  std::string hex() const;

  friend bool operator==(const ConnectionId&, const ConnectionId&) = default;

 private:
  std::uint8_t len_ = 0;
  std::array<std::uint8_t, kMaxSize> bytes_{};
};

}  // namespace quic::core

template <>
struct std::hash<quic::core::ConnectionId> {
  std::size_t operator()(const quic::core::ConnectionId& cid) const noexcept;
};
