// Gossip announcements: the connected relay tells, in a block it signed, that another identity is
// reachable through it. The caller has verified the envelope's and the block's signatures.
//
//   auto announced = relay_gossip::check_announcement({.signer = env.pub_key, .target = env.target,
//       .relay = relay_text}, block_bytes, seen, std::chrono::system_clock::now());
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace relay_lib::schema::relay_gossip {

enum class GossipAnnouncementError : std::uint8_t { SignerNotRelay, HasTarget, StaleTimestamp, Malformed };

struct EnvelopeFields {
  std::optional<std::string_view> signer;  // the envelope's `pub_key`
  std::optional<std::string_view> target;
  std::string_view relay;                  // the connected relay's identity text
};

// The routing state's de-duplication map: records the key, returns the map's result for it.
using Seen = std::function<bool(const std::array<std::uint8_t, 32>& key)>;

struct Announced {
  std::string identity;
  bool seen_result = false;
};

// A relay-signed block's timestamp may differ from the local clock by this much either way.
inline constexpr std::chrono::seconds kMaxSkew{9};

common::Result<Announced, GossipAnnouncementError> check_announcement(const EnvelopeFields& envelope,
                                                                    std::span<const std::uint8_t> block_bytes,
                                                                    const Seen& seen,
                                                                    std::chrono::system_clock::time_point now);

}  // namespace relay_lib::schema::relay_gossip
