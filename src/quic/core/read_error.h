// ReadError: why reading a receive stream failed: the peer reset it (with its code), the
// connection was lost (with its terminal error), the stream is closed, an ordered read followed
// an unordered one, or the server rejected the 0-RTT data it belonged to.
//
//   auto e = quic::core::ReadError::reset(VarInt::from_u32(7));
//   e.text();                       // "stream reset by peer: error 7"
//   quic::core::debug_string(e);    // "Reset(7)"
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error_format.h"
#include "quic/core/connection_error.h"
#include "quic/core/varint.h"

namespace quic::core {

struct ReadError {
  enum class Kind : std::uint8_t { Reset, ConnectionLost, ClosedStream, IllegalOrderedRead, ZeroRttRejected };
  Kind kind = Kind::ClosedStream;
  VarInt error_code;                      // Reset
  std::optional<ConnectionError> reason;  // ConnectionLost

  static ReadError reset(VarInt code) { return {Kind::Reset, code, std::nullopt}; }
  static ReadError connection_lost(ConnectionError e) { return {Kind::ConnectionLost, {}, std::move(e)}; }
  static ReadError of(Kind kind) { return {kind, {}, std::nullopt}; }

  std::string text() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// "Reset(7)", "ConnectionLost(TimedOut)", "ClosedStream", ...
std::string debug_string(const ReadError& e);

}  // namespace quic::core

template <>
inline constexpr bool common::kFormatsAsText<quic::core::ReadError> = true;
