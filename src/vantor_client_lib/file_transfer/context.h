// The engine's way out for a frame: encoded once with the engine's reusable frame builder and put
// on the peer's lane, control frames under their kind (a newer one of the same kind replaces the
// one still waiting), chunks through the chunk queue.
//
//   context::FrameContext out{.builder = *state.frame_builder, .lanes = lanes};
//   context::send_control(out, peer, {.transfer_id = id, .payload = Accept{.window = 64}}, FrameOrigin::Transfer);
//   if (!context::send_chunk(out, peer, id, 3, bytes)) treat_as_sent();
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "relay_lib/schema/file_transfer.h"
#include "vantor_client_lib/file_transfer/lanes/queue.h"

namespace flatbuffers {
class FlatBufferBuilder;
}

namespace vantor_client_lib::file_transfer::lanes {
class TransferLanes;
}

namespace vantor_client_lib::file_transfer::context {

inline constexpr std::string_view kTarget = "vantor_client_lib::file_transfer::context";

// One file-transfer frame: its transfer and one of the nine kinds.
using TransferFrame = relay_lib::schema::file_transfer::Message;

struct FrameContext {
  flatbuffers::FlatBufferBuilder& builder;
  lanes::TransferLanes& lanes;
};

// The lane kind of a frame; none for a Chunk.
std::optional<lanes::ControlKind> control_kind(const TransferFrame& frame);

// Every kind but Chunk (WARN "file transfer chunk routed as a control frame", nothing sent); a
// frame that does not encode is logged at WARN and not queued.
void send_control(FrameContext& context, const std::string& peer, const TransferFrame& frame, lanes::FrameOrigin origin);
// True when the chunk was queued; false when it did not encode (WARN) or the lane refused it.
bool send_chunk(FrameContext& context, const std::string& peer, const lanes::TransferId& transfer, std::uint32_t chunk,
                std::span<const std::uint8_t> data);

}  // namespace vantor_client_lib::file_transfer::context
