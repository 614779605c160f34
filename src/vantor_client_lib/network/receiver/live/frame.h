// What the live receive engine moves between its stages: the authenticated live frame, the lane
// state a staging engine shares with the identity worker of one recipient, the worker's queued
// message and the batch of frames one stream hands to its connection's staging actor.
//
//   auto frame = live::frame_of(std::move(recipient), std::move(opened), envelope.size());
//   batch.push_back(std::move(frame));
//   live::dispatch_frames(sender, std::move(batch), stream_handle);   // never waits
//
// The limits of one staging engine are here too: 16 workers, 64 queued messages and 1,049,088
// bytes per worker, 16 batches on the frames channel, 16 readiness notices.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/instant.h"
#include "common/rt/channel.h"
#include "common/rt/notify.h"
#include "common/rt/semaphore.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "vantor_client_lib/network/receiver/live/lane.h"
#include "vantor_client_lib/network/receiver/session_packet.h"

namespace vantor_client_lib::network::receiver::live {

inline constexpr std::size_t kWorkerLimit = 16;
inline constexpr std::size_t kWorkerFrameCapacity = 64;
inline constexpr std::size_t kLaneByteBudget = 1'049'088;
inline constexpr std::size_t kFrameBatchCapacity = 16;
inline constexpr std::size_t kReadinessCapacity = 16;
// The receive phase of a frame from its classification to its admission, and of its delivery.
inline constexpr std::size_t kClassifiedToAdmission = 4;
using client::session::receive::kDownloadAdmissionCommit;

using Bytes32 = std::array<std::uint8_t, 32>;

// One authenticated live frame: the recipient's text and registration as they were when the
// packet was opened (its `active` watch is the registration's handle), the opened packet, the
// running measurement from classification on, and the envelope's length.
struct LiveFrame {
  relay_lib::crypto::asymmetric::IdentityText recipient;
  IdentityEntry entry;
  OpenedSessionPacket packet;
  std::optional<relay_lib::metrics::receive_phases::ReceivePhaseTimer> timer;
  std::uint32_t byte_size = 0;

  const Bytes32& session_key() const;
};
LiveFrame frame_of(Recipient recipient, OpenedSessionPacket packet, std::size_t envelope_length);
// The frame as its download delivery reads it; the frame outlives the delivery.
client::session::receive::DownloadFrame download_of(LiveFrame& frame);

// The lane record a staging engine shares with its worker. The staging engine adds to
// `queued_frames` before a message becomes visible to the worker, the worker subtracts after the
// frame is finished: zero means the worker is idle with nothing queued. The readiness flag is
// the LiveLane's: a notice is on its way to the staging engine.
struct LiveLaneState : LiveLane {
  LiveLaneState(std::string id, std::uint64_t gen) : identity(std::move(id)), generation(gen) {}
  const std::string identity;
  const std::uint64_t generation;
  std::atomic<std::uint64_t> queued_frames{0};
  std::atomic<bool> routing_blocked{false};
};

// The staging actor's readiness channel, with the actor's wake-up.
struct ReadinessSender {
  LiveLane::ReadyQueue queue;
  std::shared_ptr<common::rt::Notify> actor_wake;
};
// The readiness notice of a lane: queued at most once at a time, never waiting (a refused
// offer is logged WARN "Live receive readiness invariant failed" and leaves the flag clear).
void signal_lane_ready(const std::shared_ptr<LiveLaneState>& lane, ReadinessSender& ready);

// One frame queued to a worker: its deadline when it waited in staging, and its share of the
// lane's byte budget (given back when the message is dropped).
struct LiveWorkerMessage {
  LiveFrame frame;
  std::optional<common::Instant> live_deadline;
  common::rt::Semaphore::Permit bytes;
};

// The frames of one stream on their way to the staging actor, with a handle the sender keeps
// alive until the batch is dropped.
struct LiveFrameBatch {
  std::vector<LiveFrame> frames;
  std::shared_ptr<const void> owner;
};

// Room for one stream's frames: the vector of a batch this thread accepted before, emptied, so
// that receiving stream after stream costs no allocation for it. The vector is the caller's from
// here on (it may be given back on any thread, or simply dropped).
std::vector<LiveFrame> take_frame_room();
// Empties `frames` and keeps its room for this thread's next take, unless the thread keeps as
// much already or it is larger than a batch of kFrameRoomKept frames.
inline constexpr std::size_t kFrameRoomKept = 64;
void give_back_frame_room(std::vector<LiveFrame>& frames) noexcept;

}  // namespace vantor_client_lib::network::receiver::live
