// ResetToken: the 16-byte stateless reset token that accompanies a connection ID, derived from
// the endpoint's reset key so that the endpoint can compute it again without any state. Tokens
// compare in constant time.
//
//   auto token = quic::core::ResetToken::make(*config.reset_key, cid);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quic::core {

class ConnectionId;
class MacKey;

struct ResetToken {
  static constexpr std::size_t kSize = 16;
  std::array<std::uint8_t, kSize> bytes{};

  // The first 16 bytes of the key's MAC over the ID's bytes (no length prefix).
  static ResetToken make(const MacKey& key, const ConnectionId& cid);
  friend bool operator==(const ResetToken& a, const ResetToken& b);
};

}  // namespace quic::core
