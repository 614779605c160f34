// Whether a managed envelope that waited before its transmission may still go out, and until
// when: at most the receive limit of 1,049,088 bytes, and its block's signed timestamp less than
// 9 s old (and not more than 9 s ahead).
//
//   auto until = client::check_delayed_envelope(bytes, false, 0);   // the timestamp read from the block
//   if (!until) drop(until.error());
//   else if (clock.now() >= *until) drop("stale");
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/instant.h"
#include "common/result.h"
#include "relay_lib/signed_timestamp.h"

namespace vantor_client_lib::client {

inline constexpr std::size_t kDelayedEnvelopeLimit = 1'049'088;

// The monotonic instant at which the block's timestamp (Unix nanoseconds) is 9 s old. Unless the
// caller knows the timestamp, the envelope is decoded and its block verified to read it.
// Failures: "delayed managed envelope exceeds the receive limit", the envelope's and the
// block's decoding texts, "Signed packet timestamp is stale or too far in the future", "Signed
// timestamp clock is unavailable".
common::Result<common::Instant, std::string> check_delayed_envelope(
    std::span<const std::uint8_t> envelope, bool timestamp_known, std::int64_t timestamp,
    const relay_lib::signed_timestamp::Clocks& clocks = {});

}  // namespace vantor_client_lib::client
