/*
 * Validates incoming stream data and resets before recording them. Both paths compare the frame
 * with any known final size, then use credit_for to check the stream and connection limits; a
 * failure in these checks returns before any field changes. The connection totals are passed by
 * value, so the caller has to add the reported new bytes itself.
 */
#include "quic/core/streams/recv_half.h"

#include <algorithm>

#include "common/log.h"
#include "common/result.h"
#include "quic/core/congestion/convert.h"

namespace quic::core::streams {
namespace {

constexpr std::string_view kRecvHalfTarget = "quic::core::connection::streams::recv";
constexpr std::uint64_t kMaxOffset = std::uint64_t{1} << 62;

}  // namespace

common::Result<std::uint64_t, TransportError> RecvHalf::credit_for(std::uint64_t end_offset, std::uint64_t received,
                                                                  std::uint64_t limit) const {
  // Only bytes above the highest offset seen count, so retransmissions are not charged twice: with
  // end at 100, a frame ending at 150 adds 50 and one ending at 80 adds 0.
  const std::uint64_t new_bytes = end_offset > end ? end_offset - end : 0;
  // The stream limit applies to the absolute offset, the connection limit to the running total.
  // The saturating sum cannot wrap round to a small value and pass.
  if (end_offset > stream_credit_sent || congestion::sat_add(received, new_bytes) > limit) {
    common::log::debug(kRecvHalfTarget, "flow control error",
                       {{"received", received},
                        {"new_bytes", new_bytes},
                        {"max_data", limit},
                        {"offset", end_offset},
                        {"stream_max_data", stream_credit_sent}});
    return std::unexpected(TransportError::FLOW_CONTROL_ERROR(""));
  }
  return new_bytes;
}

common::Result<RecvHalf::Ingested, TransportError> RecvHalf::ingest(const frame::Stream& frame, std::size_t payload_len,
                                                                  std::uint64_t received, std::uint64_t limit) {
  const std::uint64_t e = frame.offset + frame.data.size();
  // The highest end offset accepted is 2^62 - 1, the largest value a QUIC variable-length integer
  // can carry.
  if (e >= kMaxOffset) return std::unexpected(TransportError::FLOW_CONTROL_ERROR("maximum stream offset too large"));
  // A repeated FIN at the same size passes, as does late data that ends at or below it.
  if (final_size && (e > *final_size || (frame.fin && e != *final_size))) {
    common::log::debug(kRecvHalfTarget, "final size error", {{"end", e}, {"final_offset", *final_size}});
    return std::unexpected(TransportError::FINAL_SIZE_ERROR(""));
  }
  // A FIN below data already received would leave bytes beyond the final size: the stream could
  // never end, and a later reset of that size would count negative bytes.
  if (frame.fin && e < end) {
    common::log::debug(kRecvHalfTarget, "final size error", {{"end", end}, {"final_offset", e}});
    return std::unexpected(TransportError::FINAL_SIZE_ERROR(""));
  }
  // Has to run before end is raised below, otherwise the new bytes would come out as 0.
  auto n = credit_for(e, received, limit);
  if (!n) return std::unexpected(std::move(n.error()));
  if (frame.fin && !stopped) final_size = e;
  end = std::max(end, e);
  // After a stop the data is not stored, but its new bytes are still reported for connection
  // accounting, and a FIN is reported as closing the half.
  if (stopped) return Ingested{*n, frame.fin};
  if (!assembler.insert(frame.offset, frame.data, payload_len)) {
    return std::unexpected(TransportError::INTERNAL_ERROR("too many gaps in stream buffer"));
  }
  return Ingested{*n, false};
}

common::Result<bool, TransportError> RecvHalf::on_reset(VarInt code, std::uint64_t final_offset, std::uint64_t received,
                                                       std::uint64_t limit) {
  // This comes before the duplicate test, so a repeated reset that names a different size is still
  // an error.
  if (final_size && *final_size != final_offset) {
    return std::unexpected(TransportError::FINAL_SIZE_ERROR("inconsistent value"));
  }
  // Without a FIN, the reset must cover everything received: with end at 100, a final size of 80
  // is refused and 100 is accepted.
  if (!final_size && end > final_offset) {
    return std::unexpected(TransportError::FINAL_SIZE_ERROR("lower than high water mark"));
  }
  if (auto n = credit_for(final_offset, received, limit); !n) return std::unexpected(std::move(n.error()));
  if (phase == RecvPhase::ResetReceived) return false;
  phase = RecvPhase::ResetReceived;
  final_size = final_offset;
  reset_code = code;
  assembler.drop_stored();
  return true;
}

// The window becomes the credit already announced for the new stream, and end returns to 0 so that
// its first bytes count as new.
void RecvHalf::reset_for_reuse(std::uint64_t stream_receive_window) {
  phase = RecvPhase::Receiving;
  final_size.reset();
  reset_code = VarInt();
  assembler.reset();
  stream_credit_sent = stream_receive_window;
  end = 0;
  stopped = false;
}

}  // namespace quic::core::streams
