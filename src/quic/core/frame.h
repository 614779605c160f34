// Decoded QUIC frames and the decoder that walks a decrypted packet payload. Data, token and
// reason fields are views into the received buffer; an ACK keeps its range section undecoded.
//
//   quic::core::frame::Iter it(payload);
//   while (auto item = quic::core::frame::decode_next(it)) {
//     if (!*item) return close(item->error().to_transport_error());
//     handle(**item);
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/result.h"
#include "quic/core/bytes.h"
#include "quic/core/connection_id.h"
#include "quic/core/frame_type.h"
#include "quic/core/reset_token.h"
#include "quic/core/stream_id.h"
#include "quic/core/transport_error.h"
#include "quic/core/varint.h"

namespace quic::core {

struct EcnCounts {
  std::uint64_t ect0 = 0, ect1 = 0, ce = 0;
  friend bool operator==(const EcnCounts&, const EcnCounts&) = default;
};

namespace frame {

struct Padding {};
struct Ping {};
struct Ack {
  std::uint64_t largest = 0;
  std::uint64_t delay = 0;  // raw field, not yet scaled by the peer's ack_delay_exponent
  Bytes additional;         // First ACK Range through the last Gap/Length pair, validated
  std::optional<EcnCounts> ecn;
};
struct ResetStream {
  StreamId id;
  VarInt error_code;
  std::uint64_t final_offset = 0;
};
struct StopSending {
  StreamId id;
  VarInt error_code;
};
struct Crypto {
  std::uint64_t offset = 0;
  Bytes data;
  friend bool operator==(const Crypto&, const Crypto&) = default;
};
struct NewToken {
  Bytes token;
};
struct Stream {
  StreamId id;
  std::uint64_t offset = 0;
  bool fin = false;
  Bytes data;
};
struct MaxData {
  VarInt value;
};
struct MaxStreamData {
  StreamId id;
  std::uint64_t offset = 0;
};
struct MaxStreams {
  Dir dir;
  std::uint64_t count = 0;
};
struct DataBlocked {
  std::uint64_t offset = 0;
};
struct StreamDataBlocked {
  StreamId id;
  std::uint64_t offset = 0;
};
struct StreamsBlocked {
  Dir dir;
  std::uint64_t limit = 0;
};
struct NewConnectionId {
  std::uint64_t sequence = 0;
  std::uint64_t retire_prior_to = 0;
  ConnectionId id;
  ResetToken reset_token;
};
struct RetireConnectionId {
  std::uint64_t sequence = 0;
};
struct PathChallenge {
  std::uint64_t token = 0;
};
struct PathResponse {
  std::uint64_t token = 0;
};
struct ConnectionClose {
  Code error_code;
  std::optional<FrameType> frame_type;
  Bytes reason;
  // The code's text, then ": " and the reason (invalid UTF-8 replaced) when the reason is not empty.
  std::string to_string() const;
  friend bool operator==(const ConnectionClose&, const ConnectionClose&) = default;
};
struct ApplicationClose {
  VarInt error_code;
  Bytes reason;
  // The code in decimal when the reason is empty, else "<reason> (code N)".
  std::string to_string() const;
  friend bool operator==(const ApplicationClose&, const ApplicationClose&) = default;
};
struct Close {
  std::variant<ConnectionClose, ApplicationClose> close;
  friend bool operator==(const Close&, const Close&) = default;
};
struct Datagram {
  Bytes data;
};
struct AckFrequency {
  VarInt sequence;
  VarInt ack_eliciting_threshold;
  VarInt request_max_ack_delay;
  VarInt reordering_threshold;
};
struct ImmediateAck {};
struct HandshakeDone {};

using Frame = std::variant<Padding, Ping, Ack, ResetStream, StopSending, Crypto, NewToken, Stream, MaxData,
                           MaxStreamData, MaxStreams, DataBlocked, StreamDataBlocked, StreamsBlocked,
                           NewConnectionId, RetireConnectionId, PathChallenge, PathResponse, Close, Datagram,
                           AckFrequency, ImmediateAck, HandshakeDone>;

struct InvalidFrame {
  std::optional<FrameType> ty;
  const char* reason;  // "unexpected end", "invalid frame ID", "malformed"
  // FRAME_ENCODING_ERROR with this item's frame type and reason.
  TransportError to_transport_error() const;
  // The text of that transport error.
  std::string text() const { return to_transport_error().text(); }
};

class Iter {
 public:
  explicit Iter(Bytes payload) : bytes_(std::move(payload)) {}
  // Nothing once the payload is used up; after an InvalidFrame the iterator is empty.
  std::optional<common::Result<Frame, InvalidFrame>> next();

 private:
  common::Result<Frame, const char*> decode_body(FrameType ty, Reader& r);
  Bytes bytes_;
  std::optional<FrameType> last_ty_;
};

inline std::optional<common::Result<Frame, InvalidFrame>> decode_next(Iter& it) { return it.next(); }

// Walks an Ack's ranges as inclusive (start, end) pairs, largest first.
class AckRanges {
 public:
  explicit AckRanges(const Ack& ack);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> next();

 private:
  Reader r_;
  std::uint64_t next_end_;
  bool first_ = true;
};
inline AckRanges ack_ranges(const Ack& ack) { return AckRanges(ack); }

// A VarInt length followed by that many bytes.
common::Result<std::span<const std::uint8_t>, UnexpectedEnd> read_length_prefixed(Reader& r);

enum class AckScanError : std::uint8_t { UnexpectedEnd, Malformed };
// "unexpected end", "malformed": the reasons of the frame decoder.
std::string_view text(AckScanError e);
// Validates `range_count` ranges below `largest` from the First ACK Range on; the bytes they take.
common::Result<std::size_t, AckScanError> scan_ack_ranges(Reader& r, std::uint64_t largest,
                                                         std::uint64_t range_count);

// The type of a decoded frame, from its fields: STREAM is 0x08 plus 0x04 with a nonzero offset and
// 0x01 with FIN, DATAGRAM 0x30, ACK 0x03 with ECN counts (the length bits are not kept).
FrameType type_of(const Frame& frame);

std::string debug_string(const Ack& ack);  // Ack { largest: 5, delay: 0, ecn: None, ranges: [3..=5,0..=0] }
std::string debug_string(const Frame& frame);
// ConnectionClose { error_code: PROTOCOL_VIOLATION, frame_type: None, reason: 3 bytes }
std::string debug_string(const ConnectionClose& close);
// ApplicationClose { error_code: 7, reason: 0 bytes }
std::string debug_string(const ApplicationClose& close);

}  // namespace frame

}  // namespace quic::core

template <>
inline constexpr bool common::kFormatsAsText<quic::core::frame::InvalidFrame> = true;
template <>
inline constexpr bool common::kFormatsAsText<quic::core::frame::AckScanError> = true;
