// The peer session control frame "VLPS": the initiator opens, the responder challenges, the
// initiator sends its session establishment, the responder confirms; one request id pairs them.
//
//   auto frame = peer_session::encode(request_id, peer_session::Challenge{challenge});
//   auto message = peer_session::decode(frame);   // TooLarge above 4,096 bytes, else Malformed
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "common/result.h"

namespace relay_lib::schema::peer_session {

using Bytes32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxFrame = 4'096;
inline constexpr std::size_t kMaxEstablishment = 2'048;

enum class Phase : std::uint8_t { Open = 0, Challenge = 1, Establishment = 2, Confirmation = 3 };

struct Open {};
struct Challenge {
  Bytes32 challenge{};
};
struct Establishment {
  std::span<const std::uint8_t> bytes;  // borrowed from the frame when decoded
};
struct Confirmation {
  Bytes32 confirmation{};
};
using Payload = std::variant<Open, Challenge, Establishment, Confirmation>;

struct Message {
  Bytes32 request_id{};
  Payload payload;
  Phase phase() const { return static_cast<Phase>(payload.index()); }
};

enum class FrameError : std::uint8_t { TooLarge, Malformed };

// The writer does not bound the establishment; the reader does.
std::vector<std::uint8_t> encode(const Bytes32& request_id, const Payload& payload);
common::Result<Message, FrameError> decode(std::span<const std::uint8_t> frame);

}  // namespace relay_lib::schema::peer_session
