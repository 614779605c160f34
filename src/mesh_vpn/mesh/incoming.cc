#include "mesh_vpn/mesh/incoming.h"

#include <limits>
#include <utility>

#include "common/rt/race.h"
#include "common/rt/select.h"

namespace mesh_vpn::mesh {

namespace {

using engine::MeshIncomingMessage;

std::uint64_t saturating_increment(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

// A message leaves its slot for the loop: its time in the lane ends as a success, and it goes
// out without its timer. (One still in a slot when the block goes ends as cancelled.)
MeshIncomingMessage take(std::optional<MeshIncomingMessage>& slot) {
  auto message = std::move(*slot);
  slot.reset();
  leave_lane(message);
  return message;
}

}  // namespace

void leave_lane(MeshIncomingMessage& message) {
  if (message.receive_phase) {
    message.receive_phase->finish(relay_lib::metrics::Outcome::Succeeded);
    message.receive_phase.reset();
  }
}

std::optional<MeshIncomingMessage> choose_incoming(IncomingBlock& block, bool control_hint) {
  auto& control = block.control_slot;
  auto& default_slot = block.default_slot;
  if (control && default_slot && default_slot->sequence < control->sequence) {
    if (control_hint && block.control_streak < kControlOvertakes) {
      block.control_streak = saturating_increment(block.control_streak);
      return take(control);
    }
    block.control_streak = 0;
    return take(default_slot);
  }
  if (control_hint && control) {
    block.control_streak = default_slot ? saturating_increment(block.control_streak) : 0;
    return take(control);
  }
  if (default_slot) {
    block.control_streak = 0;
    return take(default_slot);
  }
  return std::nullopt;
}

IncomingLook look_incoming(IncomingBlock& block, bool control_hint) {
  if (control_hint && !block.control_slot) block.control_slot = block.control.try_receive();
  if (!block.default_slot) block.default_slot = block.default_lane.try_receive();
  if (auto chosen = choose_incoming(block, control_hint)) return {.message = std::move(chosen)};
  // Queued messages go out before a closed lane is seen; the control lane counts only while it
  // would be waited on.
  return {.message = std::nullopt, .closed = block.default_lane.drained() || (control_hint && block.control.drained())};
}

boost::asio::awaitable<std::optional<MeshIncomingMessage>> next_incoming(IncomingBlock& block, bool control_hint) {
  for (;;) {
    auto look = look_incoming(block, control_hint);
    if (look.message) co_return std::move(look.message);
    if (look.closed) co_return std::nullopt;
    // Nothing to hand out: wait for a lane, the control lane first (only while the hint lets
    // control messages through). The waits take nothing; the message is taken by the next look,
    // so a lost select loses no message.
    if (control_hint) {
      namespace arm = common::rt::arm;
      auto first = common::rt::select_biased(arm::ready(block.control), arm::ready(block.default_lane));
      (void)co_await std::move(first);
    } else {
      co_await block.default_lane.ready();
    }
  }
}

}  // namespace mesh_vpn::mesh
