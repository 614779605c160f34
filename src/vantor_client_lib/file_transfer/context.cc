/*
 * Encodes transfer frames with the shared builder and passes the bytes to the peer's lane. Control
 * frames and chunks take separate ways in, because a waiting control frame is replaced by kind
 * while a chunk is queued by its index. Encoding failures are logged here.
 */
#include "vantor_client_lib/file_transfer/context.h"

#include "common/hex.h"
#include "common/log.h"
#include "vantor_client_lib/file_transfer/lanes/lanes.h"

namespace vantor_client_lib::file_transfer::context {
namespace schema = relay_lib::schema::file_transfer;

std::optional<lanes::ControlKind> control_kind(const TransferFrame& frame) {
  using K = lanes::ControlKind;
  // Indexed by the payload variant's position, so the entries must keep that variant's order.
  // Position 4 is the chunk and has no control kind; an alternative added or moved there without
  // the same change here would file frames under the wrong kind.
  static constexpr std::optional<K> kinds[] = {K::Offer, K::OfferReceived, K::Accept, K::Refuse, std::nullopt,
                                               K::Ack,   K::Finish,        K::Verdict, K::Stop};
  return kinds[frame.payload.index()];
}

void send_control(FrameContext& context, const std::string& peer, const TransferFrame& frame, lanes::FrameOrigin origin) {
  const auto kind = control_kind(frame);
  if (!kind) {
    common::log::warn(kTarget, "file transfer chunk routed as a control frame",
                      {{"transfer", common::hex::encode(frame.transfer_id)}});
    return;
  }
  auto bytes = schema::encode(context.builder, frame);
  if (!bytes) {
    common::log::warn(kTarget, "file transfer control frame encoding failed",
                      {{"transfer", common::hex::encode(frame.transfer_id)},
                       {"error", std::string(schema::text(bytes.error()))}});
    return;
  }
  context.lanes.enqueue_control(peer, frame.transfer_id, *kind, origin, std::move(*bytes));
}

bool send_chunk(FrameContext& context, const std::string& peer, const lanes::TransferId& transfer, std::uint32_t chunk,
                std::span<const std::uint8_t> data) {
  // The bytes are copied into the frame, so the caller's span need only last for this call.
  const TransferFrame frame{.transfer_id = transfer,
                            .payload = schema::Chunk{.index = chunk, .data = {data.begin(), data.end()}}};
  auto bytes = schema::encode(context.builder, frame);
  if (!bytes) {
    common::log::warn(kTarget, "file transfer chunk encoding failed",
                      {{"transfer", common::hex::encode(transfer)},
                       {"chunk", std::to_string(chunk)},
                       {"error", std::string(schema::text(bytes.error()))}});
    return false;
  }
  // A refusal by the lane reads the same to the caller as an encoding failure, except that nothing
  // is logged here.
  return context.lanes.enqueue_chunk(peer, transfer, chunk, std::move(*bytes));
}

}  // namespace vantor_client_lib::file_transfer::context
