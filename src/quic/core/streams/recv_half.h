// RecvHalf: what a connection keeps for receiving on one stream: its phase (receiving, with a
// final size once the FIN came, or reset by the peer), the reassembly of its data, the stream
// credit announced to the peer, the highest offset received and whether the application stopped
// reading. It checks each STREAM and RESET_STREAM frame against stream and connection credit and
// the final-size rules.
//
//   auto in = half.ingest(frame, payload_len, data_received, local_max_data);
//   if (!in) return close(in.error());
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/result.h"
#include "quic/core/frame.h"
#include "quic/core/receive_assembler.h"
#include "quic/core/transport_error.h"
#include "quic/core/varint.h"

namespace quic::core::streams {

enum class RecvPhase : std::uint8_t { Receiving, ResetReceived };

struct RecvHalf {
  explicit RecvHalf(std::uint64_t stream_receive_window = 0) : stream_credit_sent(stream_receive_window) {}

  RecvPhase phase = RecvPhase::Receiving;
  std::optional<std::uint64_t> final_size;  // known after a FIN, and always once reset
  VarInt reset_code;                        // meaningful in ResetReceived
  ReceiveAssembler assembler;
  std::uint64_t stream_credit_sent = 0;
  std::uint64_t end = 0;
  bool stopped = false;

  bool final_size_known() const { return final_size.has_value(); }
  // Receiving without a final size, and not stopped: a window update can still help the peer.
  bool is_open_ended() const { return phase == RecvPhase::Receiving && !final_size && !stopped; }

  // New connection-level bytes of a frame ending at `end_offset`, given the connection's bytes
  // received and limit; FLOW_CONTROL_ERROR when the stream or the connection credit is exceeded.
  common::Result<std::uint64_t, TransportError> credit_for(std::uint64_t end_offset, std::uint64_t received,
                                                          std::uint64_t limit) const;

  struct Ingested {
    std::uint64_t new_bytes = 0;
    bool closed = false;  // a stopped half got its FIN
  };
  common::Result<Ingested, TransportError> ingest(const frame::Stream& frame, std::size_t payload_len,
                                                 std::uint64_t received, std::uint64_t limit);
  // False when the half was already reset (nothing changes).
  common::Result<bool, TransportError> on_reset(VarInt code, std::uint64_t final_offset, std::uint64_t received,
                                               std::uint64_t limit);
  // Back to a fresh half for another stream, keeping the assembler's storage.
  void reset_for_reuse(std::uint64_t stream_receive_window);
};

}  // namespace quic::core::streams
