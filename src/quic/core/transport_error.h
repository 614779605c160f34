// TransportError: the protocol error with which a connection is closed (a code, the offending
// frame's type when known, a reason), with the fixed texts of every code.
//
//   auto e = quic::core::TransportError::PROTOCOL_VIOLATION("reserved bits set");
//   e.text();   // "detected an error with protocol compliance ...: reserved bits set"
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error_format.h"
#include "quic/core/frame_type.h"

namespace quic::core {

struct Code {
  std::uint64_t value = 0;

  static const Code NO_ERROR, INTERNAL_ERROR, CONNECTION_REFUSED, FLOW_CONTROL_ERROR, STREAM_LIMIT_ERROR,
      STREAM_STATE_ERROR, FINAL_SIZE_ERROR, FRAME_ENCODING_ERROR, TRANSPORT_PARAMETER_ERROR,
      CONNECTION_ID_LIMIT_ERROR, PROTOCOL_VIOLATION, INVALID_TOKEN, APPLICATION_ERROR, CRYPTO_BUFFER_EXCEEDED,
      KEY_UPDATE_ERROR, AEAD_LIMIT_REACHED, NO_VIABLE_PATH;
  // The code of a TLS alert: 0x100 | alert.
  static constexpr Code crypto(std::uint8_t alert) { return {0x100 | std::uint64_t{alert}}; }
  friend constexpr auto operator<=>(Code, Code) = default;
};

inline constexpr Code Code::NO_ERROR{0x00}, Code::INTERNAL_ERROR{0x01}, Code::CONNECTION_REFUSED{0x02},
    Code::FLOW_CONTROL_ERROR{0x03}, Code::STREAM_LIMIT_ERROR{0x04}, Code::STREAM_STATE_ERROR{0x05},
    Code::FINAL_SIZE_ERROR{0x06}, Code::FRAME_ENCODING_ERROR{0x07}, Code::TRANSPORT_PARAMETER_ERROR{0x08},
    Code::CONNECTION_ID_LIMIT_ERROR{0x09}, Code::PROTOCOL_VIOLATION{0x0a}, Code::INVALID_TOKEN{0x0b},
    Code::APPLICATION_ERROR{0x0c}, Code::CRYPTO_BUFFER_EXCEEDED{0x0d}, Code::KEY_UPDATE_ERROR{0x0e},
    Code::AEAD_LIMIT_REACHED{0x0f}, Code::NO_VIABLE_PATH{0x10};

std::string to_string(Code code);     // the code's text
std::string debug_string(Code code);  // "PROTOCOL_VIOLATION", "Code::crypto(28)", "Code(11)"

struct TransportError {
  Code code;
  std::optional<FrameType> frame;
  std::string reason;

  static TransportError NO_ERROR(std::string reason) { return {Code::NO_ERROR, std::nullopt, std::move(reason)}; }
#define QUIC_CORE_TRANSPORT_ERROR(name) \
  static TransportError name(std::string reason) { return {Code::name, std::nullopt, std::move(reason)}; }
  QUIC_CORE_TRANSPORT_ERROR(INTERNAL_ERROR)
  QUIC_CORE_TRANSPORT_ERROR(CONNECTION_REFUSED)
  QUIC_CORE_TRANSPORT_ERROR(FLOW_CONTROL_ERROR)
  QUIC_CORE_TRANSPORT_ERROR(STREAM_LIMIT_ERROR)
  QUIC_CORE_TRANSPORT_ERROR(STREAM_STATE_ERROR)
  QUIC_CORE_TRANSPORT_ERROR(FINAL_SIZE_ERROR)
  QUIC_CORE_TRANSPORT_ERROR(FRAME_ENCODING_ERROR)
  QUIC_CORE_TRANSPORT_ERROR(TRANSPORT_PARAMETER_ERROR)
  QUIC_CORE_TRANSPORT_ERROR(CONNECTION_ID_LIMIT_ERROR)
  QUIC_CORE_TRANSPORT_ERROR(PROTOCOL_VIOLATION)
  QUIC_CORE_TRANSPORT_ERROR(INVALID_TOKEN)
  QUIC_CORE_TRANSPORT_ERROR(APPLICATION_ERROR)
  QUIC_CORE_TRANSPORT_ERROR(CRYPTO_BUFFER_EXCEEDED)
  QUIC_CORE_TRANSPORT_ERROR(KEY_UPDATE_ERROR)
  QUIC_CORE_TRANSPORT_ERROR(AEAD_LIMIT_REACHED)
  QUIC_CORE_TRANSPORT_ERROR(NO_VIABLE_PATH)
#undef QUIC_CORE_TRANSPORT_ERROR
  static TransportError crypto(std::uint8_t alert, std::string reason) {
    return {Code::crypto(alert), std::nullopt, std::move(reason)};
  }
  // The handshake completed without the peer's transport parameters (TLS alert 109,
  // missing_extension).
  static TransportError transport_parameters_missing() { return crypto(109, "transport parameters missing"); }
  TransportError with_frame(FrameType ty) && {
    frame = ty;
    return std::move(*this);
  }

  // The code's text, " in " and the frame type when present, ": " and the reason when non-empty.
  std::string text() const;
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

// TransportError { code: PROTOCOL_VIOLATION, frame: None, reason: "reserved bits set" }
std::string debug_string(const TransportError& e);

}  // namespace quic::core

template <>
inline constexpr bool common::kFormatsAsText<quic::core::TransportError> = true;
