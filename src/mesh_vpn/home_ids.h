// Home identifiers: 16 opaque bytes that are never all zero.
//
//   auto id = HomeSessionId::create(bytes);   // `Protocol` "HomeSessionId is zero" when all zero
//   auto fresh = HomeAttemptId::draw();       // from the crypto random source
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn {

template <typename Tag>
class HomeIdentifier {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  static common::Result<HomeIdentifier, VpnError> create(std::span<const std::uint8_t, 16> bytes) {
    for (auto b : bytes) {
      if (b != 0) {
        HomeIdentifier id;
        std::copy(bytes.begin(), bytes.end(), id.bytes_.begin());
        return id;
      }
    }
    return std::unexpected(VpnError::protocol(std::string(Tag::kName) + " is zero"));
  }
  // 16 bytes from the crypto random source; an all-zero draw is refused like any other.
  static common::Result<HomeIdentifier, VpnError> draw();

  const Bytes& bytes() const { return bytes_; }
  friend bool operator==(const HomeIdentifier&, const HomeIdentifier&) = default;
  friend auto operator<=>(const HomeIdentifier&, const HomeIdentifier&) = default;

 private:
  HomeIdentifier() = default;
  Bytes bytes_{};
};

struct HomeAttemptTag {
  static constexpr std::string_view kName = "HomeAttemptId";
};
struct HomeSessionTag {
  static constexpr std::string_view kName = "HomeSessionId";
};
struct HomePresenceTag {
  static constexpr std::string_view kName = "HomePresenceNonce";
};

using HomeAttemptId = HomeIdentifier<HomeAttemptTag>;
using HomeSessionId = HomeIdentifier<HomeSessionTag>;
using HomePresenceNonce = HomeIdentifier<HomePresenceTag>;

extern template class HomeIdentifier<HomeAttemptTag>;
extern template class HomeIdentifier<HomeSessionTag>;
extern template class HomeIdentifier<HomePresenceTag>;
}  // namespace mesh_vpn
