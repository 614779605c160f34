// FrameType: a QUIC frame type code with its display name ("ACK", "<unknown 40>") and debug form.
//
//   quic::core::to_string(FrameType::ACK);   // "ACK"
#pragma once

#include <cstdint>
#include <string>

namespace quic::core {

struct FrameType {
  std::uint64_t value = 0;

  static const FrameType PADDING, PING, ACK, ACK_ECN, RESET_STREAM, STOP_SENDING, CRYPTO, NEW_TOKEN,
      MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS_BIDI, MAX_STREAMS_UNI, DATA_BLOCKED, STREAM_DATA_BLOCKED,
      STREAMS_BLOCKED_BIDI, STREAMS_BLOCKED_UNI, NEW_CONNECTION_ID, RETIRE_CONNECTION_ID, PATH_CHALLENGE,
      PATH_RESPONSE, CONNECTION_CLOSE, APPLICATION_CLOSE, HANDSHAKE_DONE, IMMEDIATE_ACK, ACK_FREQUENCY;
  // STREAM occupies 0x08..0x0f (offset 0x04, length 0x02, fin 0x01); DATAGRAM 0x30 and 0x31.
  static constexpr std::uint64_t kStreamBase = 0x08;
  static constexpr std::uint64_t kDatagramBase = 0x30;

  constexpr bool is_stream() const { return value >= 0x08 && value <= 0x0f; }
  constexpr bool is_datagram() const { return value == 0x30 || value == 0x31; }
  friend constexpr auto operator<=>(FrameType, FrameType) = default;
};

inline constexpr FrameType FrameType::PADDING{0x00}, FrameType::PING{0x01}, FrameType::ACK{0x02},
    FrameType::ACK_ECN{0x03}, FrameType::RESET_STREAM{0x04}, FrameType::STOP_SENDING{0x05},
    FrameType::CRYPTO{0x06}, FrameType::NEW_TOKEN{0x07}, FrameType::MAX_DATA{0x10},
    FrameType::MAX_STREAM_DATA{0x11}, FrameType::MAX_STREAMS_BIDI{0x12}, FrameType::MAX_STREAMS_UNI{0x13},
    FrameType::DATA_BLOCKED{0x14}, FrameType::STREAM_DATA_BLOCKED{0x15}, FrameType::STREAMS_BLOCKED_BIDI{0x16},
    FrameType::STREAMS_BLOCKED_UNI{0x17}, FrameType::NEW_CONNECTION_ID{0x18},
    FrameType::RETIRE_CONNECTION_ID{0x19}, FrameType::PATH_CHALLENGE{0x1a}, FrameType::PATH_RESPONSE{0x1b},
    FrameType::CONNECTION_CLOSE{0x1c}, FrameType::APPLICATION_CLOSE{0x1d}, FrameType::HANDSHAKE_DONE{0x1e},
    FrameType::IMMEDIATE_ACK{0x1f}, FrameType::ACK_FREQUENCY{0xaf};

// "ACK", "STREAM", "DATAGRAM", or "<unknown 40>" for codes the stack does not know.
std::string to_string(FrameType ty);
// The single-code names; STREAM, DATAGRAM and unknown codes as "Type(08)".
std::string debug_string(FrameType ty);

}  // namespace quic::core
