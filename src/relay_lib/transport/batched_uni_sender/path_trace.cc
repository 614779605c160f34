#include "relay_lib/transport/batched_uni_sender/path_trace.h"

#include <array>
#include <vector>

#include "common/hex.h"
#include "common/log.h"
#include "relay_lib/schema/wire_envelope.h"
#include "relay_lib/telemetry/packet_path.h"

namespace relay_lib::transport::batched_uni_sender {

namespace log = common::log;
namespace packet_path = telemetry::packet_path;

namespace {
constexpr std::array<std::string_view, 8> kStageNames = {
    "transport_queue_insertion_started", "transport_admission_started", "transport_open_started",
    "transport_stream_member",           "transport_write_started",     "transport_write_accepted",
    "transport_fin_accepted",            "transport_write_failed",
};
}  // namespace

std::string_view stage_name(Stage stage) { return kStageNames.at(static_cast<std::size_t>(stage)); }

bool trace_encrypted_envelope(std::uint64_t stable_connection_id, std::span<const std::uint8_t> envelope, Stage stage,
                              std::optional<StreamPosition> position) {
  if (!packet_path::enabled()) return false;
  auto digest = schema::wire_envelope::carried_block_digest(envelope);
  if (!digest || !packet_path::sampled_digest(*digest)) return false;
  auto stamp = packet_path::record_stage();
  if (!stamp) return true;  // sampled, but the budget is spent
  std::vector<log::Field> fields{{"trace_sequence", stamp->trace_sequence},
                                 {"trace_us", stamp->trace_us},
                                 {"stage", stage_name(stage)},
                                 {"block_digest", common::hex::encode(*digest)},
                                 {"stable_connection_id", stable_connection_id}};
  if (position) {
    fields.emplace_back("stream_id", position->stream_id);
    fields.emplace_back("member_index", position->member_index);
  }
  fields.emplace_back("encoded_bytes", envelope.size());
  log::emit_fields(log::Level::Trace, packet_path::kTarget, "encrypted envelope transport", std::move(fields));
  return true;
}

void trace_stream_buffer(const StreamTraceContext& context, std::uint64_t stream_id, std::size_t encoded_bytes,
                         Stage stage) {
  if (!context) return;
  auto stamp = packet_path::record_stage();
  if (!stamp) return;
  log::emit(log::Level::Trace, packet_path::kTarget, "QUIC stream buffer transition",
            {{"trace_sequence", stamp->trace_sequence},
             {"trace_us", stamp->trace_us},
             {"stage", stage_name(stage)},
             {"stable_connection_id", *context},
             {"stream_id", stream_id},
             {"encoded_bytes", encoded_bytes}});
}

}  // namespace relay_lib::transport::batched_uni_sender
