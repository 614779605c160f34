// SendHalf: what a connection keeps for sending on one stream: its phase, the peer's stop
// request, its buffer, its stream credit and priority, and the FIN and blocking flags.
//
//   SendHalf h;
//   h.max_data = 1000;
//   if (h.is_pending()) queue.push(id, h.priority, h.pending_class());
#pragma once

#include <cstdint>
#include <optional>

#include "quic/core/streams/pending_queue.h"
#include "quic/core/streams/send_buffer.h"
#include "quic/core/varint.h"

namespace quic::core::streams {

enum class SendPhase : std::uint8_t { Ready, Finishing, ResetSent };

struct SendHalf {
  SendPhase phase = SendPhase::Ready;
  bool fin_acked = false;  // meaningful in Finishing
  std::optional<VarInt> stop_reason;
  SendBuffer buffer;
  std::uint64_t max_data = 0;
  std::int32_t priority = 0;
  bool fin_pending = false;
  bool fin_sent = false;
  bool connection_blocked = false;

  bool has_unsent() const { return buffer.has_unsent(); }
  bool is_pending() const { return has_unsent() || fin_pending; }
  PendingClass pending_class() const {
    const bool recovery = !buffer.lost.empty() || buffer.max_sent > buffer.unsent || (fin_pending && fin_sent);
    return recovery ? PendingClass::Recovery : PendingClass::Fresh;
  }
  // Bytes accepted from writes and never yet put in a packet.
  std::uint64_t never_first_packetized() const { return buffer.offset - buffer.high_water(); }
};

}  // namespace quic::core::streams
