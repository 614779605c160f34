// Writers of the frames the stack builds from structured values: ACK/ACK_ECN, STREAM headers,
// CRYPTO, NEW_CONNECTION_ID, DATAGRAM and the two close frames (whose reason is cut to a room).
//
//   std::vector<std::uint8_t> buf;
//   quic::core::frame::encode_ack(0, pending, std::nullopt, buf);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quic/core/array_range_set.h"
#include "quic/core/frame.h"

namespace quic::core::frame {

struct StreamMeta {
  StreamId id;
  std::uint64_t start = 0, end = 0;  // offsets of the data carried
  bool fin = false;
  friend bool operator==(const StreamMeta&, const StreamMeta&) = default;
};

// The set must not be empty.
void encode_ack(std::uint64_t delay, const ArrayRangeSet& ranges, std::optional<EcnCounts> ecn,
                std::vector<std::uint8_t>& out);
void encode_stream_header(const StreamMeta& meta, bool include_length, std::vector<std::uint8_t>& out);
void encode_crypto(std::uint64_t offset, std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);
void encode_new_connection_id(std::uint64_t sequence, std::uint64_t retire_prior_to, const ConnectionId& id,
                              const ResetToken& reset_token, std::vector<std::uint8_t>& out);
void encode_datagram(std::span<const std::uint8_t> data, bool include_length, std::vector<std::uint8_t>& out);

// Close frames take at most `max_len` bytes; the reason is cut at a byte boundary to fit. The
// caller passes at least the frame's fixed fields (type, code, frame type, a one-byte length).
void encode_connection_close(const ConnectionClose& close, std::vector<std::uint8_t>& out, std::size_t max_len);
void encode_application_close(const Close& close, std::vector<std::uint8_t>& out, std::size_t max_len);

}  // namespace quic::core::frame
