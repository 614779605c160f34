// The one consumer of the control and default incoming lanes: each call hands the host loop one
// message in the order the engine received them, except that control messages may overtake an
// earlier packet batch at most 8 times in a row, and only while the loop lets control messages
// through (its control hint: false while its admission lanes are saturated).
//
//   mesh::IncomingBlock block{.control = std::move(lanes.control), .default_lane = std::move(lanes.default_lane)};
//   while (auto message = co_await mesh::next_incoming(block, admission_has_room)) handle(*message);
//   // none: a lane closed ("mesh incoming queue closed")
//
// The block belongs to one task; a message taken from a lane waits in its slot until a call hands
// it out, so a call dropped while it waits loses nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/rt/channel.h"
#include "mesh_vpn/mesh/engine.h"

namespace mesh_vpn::mesh {

inline constexpr std::uint64_t kControlOvertakes = 8;

struct IncomingBlock {
  common::rt::Receiver<engine::MeshIncomingMessage> control;
  common::rt::Receiver<engine::MeshIncomingMessage> default_lane;
  std::optional<engine::MeshIncomingMessage> control_slot{};
  std::optional<engine::MeshIncomingMessage> default_slot{};
  // Control messages handed out in a row while the default slot held one (saturating).
  std::uint64_t control_streak = 0;
  // The consumer's turn the sink may take while the consumer waits (none: never).
  std::shared_ptr<engine::IncomingTurns> turns = nullptr;
};

// One message, or none once either lane has closed (every sender gone, nothing queued).
boost::asio::awaitable<std::optional<engine::MeshIncomingMessage>> next_incoming(IncomingBlock& block, bool control_hint);

// One look at the lanes that never waits: the message a call would hand out now, else whether
// a lane it would wait on has closed (none and not closed: a call would wait, for the control
// lane while the hint lets control messages through, and for the default lane). A loop that
// waits on other things beside the lanes looks with this and waits on all of them in one race.
struct IncomingLook {
  std::optional<engine::MeshIncomingMessage> message;
  bool closed = false;
};
IncomingLook look_incoming(IncomingBlock& block, bool control_hint);

// A message leaves the lanes for the consumer: its time in the lane ends as a success (the
// consumer then holds it without its timer).
void leave_lane(engine::MeshIncomingMessage& message);

// The choice of a call over its slots (after the top-up), for its own tests: the message handed
// out, or none when nothing may be handed out; updates the streak.
std::optional<engine::MeshIncomingMessage> choose_incoming(IncomingBlock& block, bool control_hint);

}  // namespace mesh_vpn::mesh
