// The proof lanes of one relay connection: session packets whose proof of work is too costly to
// check on the connection's receiving task (anything above an express proof, which is one keyed
// hash) wait here in a lane of their sender's, and are checked on the blocking pool one at a time
// per sender; each lane's frames then go to the staging actor in the order they came. A sender
// with a lane has all its next frames join it, also the cheap ones, so that none overtakes one of
// its own; every other sender's frames flow past.
//
//   auto lanes = live::ProofLanes::create({.frames = frames, .slots = slots, .receiver = waker, .stop = stop,
//                                          .manager = manager});
//   if (lanes->holds(sender)) queued = lanes->submit(sender, std::move(frame));      // behind its own
//   else if (!receiver::proof_is_cheap(screened)) queued = lanes->submit(sender, live::PendingProof{...});
//
// A lane is bounded like a worker's queue (64 items, 1,049,088 bytes) and a connection holds 16
// lanes at most; past either an item is refused ("session packet proof queue is full"). A packet
// whose signed time has left the tolerance while it waited is refused unhashed. A lane's frames
// go to the staging actor under one of the connection's stream slots, borrowed until the actor
// has taken them, so that the actor's frames channel holds no more batches than there are slots.
// Every refusal is one "SESSION DROP: " diagnostic. A lane ends when it is empty or the stop watch
// changes; the proof being checked then finishes on its thread and is dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/semaphore.h"
#include "common/rt/watch.h"
#include "quic/runtime/runtime/poll.h"
#include "vantor_client_lib/network/receiver/live/dispatcher.h"
#include "vantor_client_lib/network/receiver/live/frame.h"
#include "vantor_client_lib/network/receiver/session_packet.h"

namespace vantor_client_lib::network {
class IdentityTable;
}

namespace vantor_client_lib::network::receiver::live {

inline constexpr std::size_t kProofLaneLimit = kWorkerLimit;
inline constexpr std::size_t kProofLaneItems = kWorkerFrameCapacity;
inline constexpr std::size_t kProofLaneBytes = kLaneByteBudget;

// A session packet that passed every check before its proof of work: its envelope's bytes as they
// were decoded (owned, decoded again where the proof is checked), its recipient and what the
// cheap checks found.
struct PendingProof {
  Recipient recipient;
  std::vector<std::uint8_t> envelope;
  ScreenedSessionPacket screened;
};

// What waits in a lane: a packet to prove, or a frame that was opened but came behind one.
using LaneItem = std::variant<PendingProof, LiveFrame>;

class ProofLanes : public std::enable_shared_from_this<ProofLanes> {
 public:
  struct Options {
    LiveFrameSender frames;
    std::shared_ptr<common::rt::Semaphore> slots;  // the connection's stream slots
    quic::runtime::runtime::Waker receiver;        // woken when a borrowed slot is given back
    std::shared_ptr<common::rt::Watch<bool>> stop;  // the receiver's: a change ends every lane
    std::weak_ptr<IdentityTable> manager;
  };
  static std::shared_ptr<ProofLanes> create(Options options);

  // True while the sender has items in its lane (or its last frames are on their way out of it).
  bool holds(std::string_view sender) const;
  // Queues the item behind the sender's others and starts the lane when it had none; never waits.
  common::Result<void, std::string> submit(const std::string& sender, LaneItem item);

 private:
  struct Lane {
    std::deque<LaneItem> items;
    std::size_t bytes = 0;
  };
  explicit ProofLanes(Options options) : options_(std::move(options)) {}
  // The lane's task; it keeps the lanes alive until it ends.
  static boost::asio::awaitable<void> run(std::shared_ptr<ProofLanes> self, std::string sender);
  // True when it ended finding the lane empty (and removed it).
  boost::asio::awaitable<bool> run_lane(std::string sender, std::uint64_t seen);
  std::optional<LaneItem> next(const std::string& sender);
  void refuse(const std::string& text) const;

  const Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, Lane, std::less<>> lanes_;  // guarded by mutex_
  std::atomic<std::size_t> count_{0};               // lanes_.size(), stored under mutex_
};

}  // namespace vantor_client_lib::network::receiver::live
