/*
 * Appends QUIC frames to a caller's byte vector, fields in wire order and integers mostly as
 * varints, without clearing what is already there. The ACK, CRYPTO, NEW_CONNECTION_ID and DATAGRAM
 * writers know no size limit, so the caller must have room for their output. The two close writers
 * take a maximum length instead: they check that the fixed fields fit, then reason_room works out
 * what is left and put_reason cuts the reason to it.
 */
#include "quic/core/frame_encode.h"

#include <algorithm>

#include "quic/core/assert.h"

namespace quic::core::frame {
namespace {

// Room for the reason of a close frame whose type and code take `type_and_code` bytes on the
// wire and whose further fixed fields take `other` bytes. Codes below 2^14 keep the long-standing
// reservation of three bytes for type and code; larger codes reserve their real size. The room
// saturates at 0 rather than wrapping.
std::size_t reason_room(std::size_t max_len, std::uint64_t code, std::size_t other) {
  // Code 7 encodes in one byte yet reserves 1 + 2 = 3 with the type; code 16384 needs a four-byte
  // varint and reserves 5.
  const std::size_t type_and_code = 1 + std::max<std::size_t>(2, varint::size(code));
  const std::size_t reserved = type_and_code + other;
  return max_len > reserved ? max_len - reserved : 0;
}

// The length prefix is that of the cut reason, so it matches the bytes that follow; a cut can
// split a multi-byte character.
void put_reason(std::span<const std::uint8_t> reason, std::size_t room, std::vector<std::uint8_t>& out) {
  const std::size_t n = std::min(reason.size(), room);
  varint::encode(n, out);
  out.insert(out.end(), reason.begin(), reason.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

// Needs half-open ranges in ascending order, since it walks them from the top down. For [0,1) and
// [3,6) it writes largest 5, one further range, first length 2, then gap 1 and length 0.
void encode_ack(std::uint64_t delay, const ArrayRangeSet& ranges, std::optional<EcnCounts> ecn,
                std::vector<std::uint8_t>& out) {
  check(!ranges.empty(), "ACK frame of an empty range set");
  const std::size_t n = ranges.len();
  const Range& top = ranges[n - 1];
  varint::encode(ecn ? FrameType::ACK_ECN.value : FrameType::ACK.value, out);
  varint::encode(top.end - 1, out);
  varint::encode(delay, out);
  varint::encode(n - 1, out);
  varint::encode(top.end - 1 - top.start, out);
  for (std::size_t k = n - 1; k > 0; --k) {
    const Range& lower = ranges[k - 1];
    const Range& upper = ranges[k];
    // Gaps go out as one less than the missing packet count, so neighbouring ranges must be at
    // least one number apart or the subtraction wraps.
    varint::encode(upper.start - lower.end - 1, out);
    varint::encode(lower.end - 1 - lower.start, out);
  }
  if (ecn) {
    varint::encode(ecn->ect0, out);
    varint::encode(ecn->ect1, out);
    varint::encode(ecn->ce, out);
  }
}

// Writes the header only; the caller appends the end - start data bytes. Without a length the data
// runs to the end of the packet, so the frame must come last. Start 0 with length and FIN gives
// type 0x08 | 0x02 | 0x01 = 0x0b.
void encode_stream_header(const StreamMeta& meta, bool include_length, std::vector<std::uint8_t>& out) {
  std::uint64_t ty = FrameType::kStreamBase;
  if (meta.start != 0) ty |= 0x04;
  if (include_length) ty |= 0x02;
  if (meta.fin) ty |= 0x01;
  varint::encode(ty, out);
  varint::encode(meta.id.value, out);
  if (meta.start != 0) varint::encode(meta.start, out);
  if (include_length) varint::encode(meta.end - meta.start, out);
}

void encode_crypto(std::uint64_t offset, std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  varint::encode(FrameType::CRYPTO.value, out);
  varint::encode(offset, out);
  varint::encode(data.size(), out);
  out.insert(out.end(), data.begin(), data.end());
}

void encode_new_connection_id(std::uint64_t sequence, std::uint64_t retire_prior_to, const ConnectionId& id,
                              const ResetToken& reset_token, std::vector<std::uint8_t>& out) {
  varint::encode(FrameType::NEW_CONNECTION_ID.value, out);
  varint::encode(sequence, out);
  varint::encode(retire_prior_to, out);
  // The ID length is one plain byte, not a varint; the token needs no length because its size is
  // fixed.
  put_uint_be(id.size(), 1, out);
  out.insert(out.end(), id.span().begin(), id.span().end());
  out.insert(out.end(), reset_token.bytes.begin(), reset_token.bytes.end());
}

void encode_datagram(std::span<const std::uint8_t> data, bool include_length, std::vector<std::uint8_t>& out) {
  varint::encode(include_length ? 0x31 : 0x30, out);
  if (include_length) varint::encode(data.size(), out);
  out.insert(out.end(), data.begin(), data.end());
}

void encode_connection_close(const ConnectionClose& close, std::vector<std::uint8_t>& out, std::size_t max_len) {
  // A missing frame type goes out as 0, the same value as PADDING.
  const std::uint64_t ty = close.frame_type ? close.frame_type->value : 0;
  const std::size_t ty_size = varint::size(ty);
  check(max_len >= 1 + varint::size(close.error_code.value) + ty_size + 1,
        "close frame maximum below its fixed fields");
  varint::encode(FrameType::CONNECTION_CLOSE.value, out);
  varint::encode(close.error_code.value, out);
  varint::encode(ty, out);
  // The length field is reserved at the size the uncut reason would need, which is never less than
  // the cut one takes. With a maximum of 20, code 10, no frame type and a 100-byte reason, 3 + 1 +
  // 2 are reserved and 14 reason bytes are written.
  const std::size_t room = reason_room(max_len, close.error_code.value, ty_size + varint::size(close.reason.size()));
  put_reason(close.reason.span(), room, out);
}

void encode_application_close(const Close& close, std::vector<std::uint8_t>& out, std::size_t max_len) {
  // A transport close keeps its own frame type and layout, so both alternatives can be passed
  // here.
  if (auto* c = std::get_if<ConnectionClose>(&close.close)) return encode_connection_close(*c, out, max_len);
  const auto& a = std::get<ApplicationClose>(close.close);
  check(max_len >= 1 + a.error_code.size() + 1, "close frame maximum below its fixed fields");
  varint::encode(FrameType::APPLICATION_CLOSE.value, out);
  varint::encode(a.error_code, out);
  const std::size_t room = reason_room(max_len, a.error_code.value(), varint::size(a.reason.size()));
  put_reason(a.reason.span(), room, out);
}

}  // namespace quic::core::frame
