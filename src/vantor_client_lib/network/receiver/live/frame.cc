/*
 * Builds a live frame from an opened packet, recycles emptied frame vectors per thread, and queues
 * a lane's readiness notice before waking the staging actor.
 */
#include "vantor_client_lib/network/receiver/live/frame.h"

#include <limits>
#include <utility>

#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"

namespace vantor_client_lib::network::receiver::live {

namespace metrics = relay_lib::metrics;

const Bytes32& LiveFrame::session_key() const { return packet.session->session_id(); }

LiveFrame frame_of(Recipient recipient, OpenedSessionPacket packet, std::size_t envelope_length) {
  // Clamped before the narrowing cast: a length of 4,294,967,300 becomes 4,294,967,295 instead of
  // wrapping to 4.
  const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(envelope_length, std::numeric_limits<std::uint32_t>::max()));
  return LiveFrame{.recipient = std::move(recipient.identity),
                   .entry = std::move(recipient.entry),
                   .packet = std::move(packet),
                   .timer = metrics::receive_phases::start_phase(metrics::SendPhaseMetrics::global(), kClassifiedToAdmission),
                   .byte_size = size};
}

namespace {
thread_local std::vector<LiveFrame> frame_room;
}  // namespace

// The exchange empties the slot, so a second take before any give-back returns a vector without
// room.
std::vector<LiveFrame> take_frame_room() { return std::exchange(frame_room, {}); }

void give_back_frame_room(std::vector<LiveFrame>& frames) noexcept {
  frames.clear();
  // With room for 32 kept, a capacity of 32 stays with the caller, 48 replaces it and 100 is
  // refused.
  if (frames.capacity() > kFrameRoomKept || frames.capacity() <= frame_room.capacity()) return;
  frame_room = std::move(frames);
  frames = std::vector<LiveFrame>();
}

void signal_lane_ready(const std::shared_ptr<LiveLaneState>& lane, ReadinessSender& ready) {
  // Queued before the wake-up: in the other order the actor could wake, find no notice and wait
  // again.
  LiveLane::schedule(lane, ready.queue);
  if (ready.actor_wake) ready.actor_wake->notify_waiters();
}

// The pacing pointer is borrowed from the frame's entry, which must keep it alive while the result
// is used.
client::session::receive::DownloadFrame download_of(LiveFrame& frame) {
  return {.packet = frame.packet,
          .timer = frame.timer,
          .download_pacing = frame.entry.download_pacing.get(),
          .byte_size = frame.byte_size};
}

}  // namespace vantor_client_lib::network::receiver::live
