// The packet-path records of the relay transport's send side: where a sampled signed envelope is
// on its way to the relay (queued, stream opening, placed on a stream) and what happens to the
// stream that carries it (write started, accepted, finished, failed). TRACE events on the target
// "vantorlink::packet_path", sequenced and sampled by the process-wide trace budget.
//
//   bool traced = trace_encrypted_envelope(connection_id, envelope, Stage::StreamMember, {{stream, i}});
//   StreamTraceContext context = traced ? std::optional(connection_id) : std::nullopt;
//   trace_stream_buffer(context, stream, bytes.size(), Stage::WriteStarted);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace relay_lib::transport::batched_uni_sender {

enum class Stage : std::uint8_t {
  QueueInsertionStarted,  // "transport_queue_insertion_started"
  AdmissionStarted,       // "transport_admission_started"
  OpenStarted,            // "transport_open_started"
  StreamMember,           // "transport_stream_member"
  WriteStarted,           // "transport_write_started"
  WriteAccepted,          // "transport_write_accepted"
  FinAccepted,            // "transport_fin_accepted"
  WriteFailed,            // "transport_write_failed"
};
std::string_view stage_name(Stage stage);

struct StreamPosition {
  std::uint64_t stream_id;
  std::size_t member_index;
};

// The connection's stable identifier when at least one envelope of the stream was sampled; none
// switches the stream's records off.
using StreamTraceContext = std::optional<std::uint64_t>;

// Whether the envelope is sampled (its block digest's first byte has a zero low nibble); a record
// is written when the trace budget still gives a stamp. With tracing off nothing is decoded.
bool trace_encrypted_envelope(std::uint64_t stable_connection_id, std::span<const std::uint8_t> envelope, Stage stage,
                              std::optional<StreamPosition> position = std::nullopt);
void trace_stream_buffer(const StreamTraceContext& context, std::uint64_t stream_id, std::size_t encoded_bytes,
                         Stage stage);

}  // namespace relay_lib::transport::batched_uni_sender
