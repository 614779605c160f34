// SendError: the failure of one relay send step, with its exact text. Steps below the sender (the
// emission gate, the stream batch encoder, the QUIC connection and stream) keep their own texts;
// the kind tells the failures apart without reading the text.
//
//   if (auto e = check_payload_size(n); !e) co_return std::unexpected(e.error());
//   if (error.kind == SendError::Kind::Expired) retry_with_a_fresh_packet();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error_format.h"

namespace relay_lib::transport {

struct SendError {
  enum class Kind : std::uint8_t {
    EmptyPayload,          // "empty batch sender payload"
    PayloadTooLarge,       // "batch sender payload exceeds receive limit"
    Expired,               // "signed packet expired before transport emission"
    SessionPacketExpired,  // "signed peer session packet expired before emission"
    TimedOut,              // the caller's timeout text
    SenderCapacity,        // "batch sender capacity exhausted"
    PreparationCapacity,   // "managed sender preparation capacity exhausted"
    Emission,              // an emission gate failure (its text)
    Reservation,           // a managed payload's reservation could not be kept or changed
    Envelope,              // the packet's envelope was refused (the check's text)
    Encoding,              // the stream batch encoder's text
    Connection,            // the connection's terminal error
    Stream,                // a QUIC stream write or finish failed
    Stopped,               // the batched sender let a member go without an outcome, or was closed
  };
  Kind kind;
  std::string message;

  static SendError of(Kind kind, std::string_view message) { return {kind, std::string(message)}; }
  const std::string& text() const { return message; }
  friend bool operator==(const SendError&, const SendError&) = default;
};

}  // namespace relay_lib::transport

template <>
inline constexpr bool common::kFormatsAsText<relay_lib::transport::SendError> = true;
