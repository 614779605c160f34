// ResetToken: the 16-byte stateless reset token that accompanies a connection ID.
//
//   quic::core::ResetToken token{bytes};
#pragma once

#include <array>
#include <cstdint>

namespace quic::core {

struct ResetToken {
  static constexpr std::size_t kSize = 16;
  std::array<std::uint8_t, kSize> bytes{};
  friend bool operator==(const ResetToken&, const ResetToken&) = default;
};

}  // namespace quic::core
