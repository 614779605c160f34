// FrameStats: per-kind counts of the frames a connection sent or received (PADDING is not
// counted). HANDSHAKE_DONE has an 8-bit counter that saturates instead of wrapping.
//
//   quic::core::FrameStats tx;
//   tx.count(frame);   // ++tx.max_data for a MAX_DATA frame
#pragma once

#include <cstdint>

#include "quic/core/frame.h"
#include "quic/core/stream_id.h"

namespace quic::core {

struct FrameStats {
  std::uint64_t acks = 0;
  std::uint64_t ack_frequency = 0;
  std::uint64_t crypto = 0;
  std::uint64_t connection_close = 0;
  std::uint64_t data_blocked = 0;
  std::uint64_t datagram = 0;
  std::uint64_t immediate_ack = 0;
  std::uint64_t max_data = 0;
  std::uint64_t max_stream_data = 0;
  std::uint64_t max_streams_bidi = 0;
  std::uint64_t max_streams_uni = 0;
  std::uint64_t new_connection_id = 0;
  std::uint64_t new_token = 0;
  std::uint64_t path_challenge = 0;
  std::uint64_t path_response = 0;
  std::uint64_t ping = 0;
  std::uint64_t reset_stream = 0;
  std::uint64_t retire_connection_id = 0;
  std::uint64_t stream_data_blocked = 0;
  std::uint64_t streams_blocked_bidi = 0;
  std::uint64_t streams_blocked_uni = 0;
  std::uint64_t stop_sending = 0;
  std::uint64_t stream = 0;
  std::uint8_t handshake_done = 0;

  std::uint64_t& max_streams(Dir dir) { return dir == Dir::Bi ? max_streams_bidi : max_streams_uni; }
  std::uint64_t& streams_blocked(Dir dir) { return dir == Dir::Bi ? streams_blocked_bidi : streams_blocked_uni; }
  void count_handshake_done() {
    if (handshake_done != 0xff) ++handshake_done;
  }
  // One more frame of the kind of `frame` (PADDING is not counted).
  void count(const frame::Frame& frame);
  friend bool operator==(const FrameStats&, const FrameStats&) = default;
};

}  // namespace quic::core
