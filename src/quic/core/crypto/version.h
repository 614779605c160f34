// The QUIC version families and what they select: the Initial salt, from which both sides derive
// the Initial keys out of the client's first destination connection ID, and the key and nonce of
// the Retry integrity tag. Drafts 29 to 32 share the draft-29 values; drafts 33, 34 and version 1
// use the final ones.
//
//   auto family = crypto::family_of(0xff00001d);                   // Family::Draft
//   auto keys = crypto::initial_keys(*family, dst_cid, Side::Client);
//   crypto::is_valid_retry(*family, original_dst_cid, header, payload);
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quic/core/connection_id.h"
#include "quic/core/crypto/keys.h"
#include "quic/core/stream_id.h"

namespace quic::core::crypto {

enum class Family : std::uint8_t { Draft, V1 };

// None for a version outside both families.
std::optional<Family> family_of(std::uint32_t version);

// The Initial keys of `side` for the client's first destination connection ID: the local keys
// protect what `side` sends.
Keys initial_keys(Family family, const ConnectionId& dst_cid, Side side);

// Whether the Retry's integrity tag (the last 16 bytes of `payload`, after the token) verifies for
// the destination connection ID of the client's first Initial. `header` runs from the first byte
// through the source connection ID.
bool is_valid_retry(Family family, const ConnectionId& original_dst_cid, std::span<const std::uint8_t> header,
                    std::span<const std::uint8_t> payload);

}  // namespace quic::core::crypto
